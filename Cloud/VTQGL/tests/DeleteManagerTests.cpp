// The delete manager: its queue record, queueing and immediate deletes
// against the test plug-in, the migration of the first-generation queue, and
// a queue of 200 deletes worked off across SIGKILLs through the file-share
// plug-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "CloudFileTest.h"
#include "DeleteManager/DeleteManager.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "InitDocumentForTests.h"
#include "Providers/CloudProviderManager.h"
#include "RecordFiles/VariableFileDB.h"

namespace {

// The provider registry a test gives: token -> record.
class ProviderTable : public CCloudProviderManager {
public:
    // A known token answers 1 and hands out a new heap copy, so what happens to that copy cannot
    // alter the table. An unknown token answers 0 with a null record, which is how the tests stage
    // a provider that is not there.
    int TryVendorInfo(const std::wstring& token, CCloudProviderRecord** record) override {
        *record = nullptr;
        auto it = records.find(token);
        if (it == records.end()) return 0;
        *record = new CCloudProviderRecord(it->second);
        return 1;
    }
    // Open to the tests, so that a provider can be added while a record is already waiting for it.
    std::map<std::wstring, CCloudProviderRecord> records;
};

class DeleteManagerTest : public CloudFileTest {
protected:
    // Only the token "prov" is registered here; a record naming another token stays queued until a
    // test adds it. The short retry delay is set before a test calls Init, so that the worker runs
    // with it from its start.
    void SetUp() override {
        CloudFileTest::SetUp();
        CCloudProviderRecord test;
        test.VendorType = kVendorAmazonS3;
        m_providers.records[L"prov"] = test;
        m_manager.SetRetryDelayForTests(10);
    }
    void TearDown() override {
        // The manager is stopped before the base fixture takes down the surroundings it works in.
        // This also runs when a test never called Init on it or has already called DeInit, so
        // DeInit must bear both.
        m_manager.DeInit();
        CloudFileTest::TearDown();
    }
    // A list file naming objects, and those objects in the test store.
    std::wstring MakeList(const std::vector<std::wstring>& names, bool storeObjects = true) {
        // The path lies in the cache folder, which matters: the worker does not follow a list that
        // is stored elsewhere.
        const std::wstring path = CCloudGlobals::GetInstance()->MakeMetaCacheFilePath();
        CVariableFileDB list;
        list.Init(CGLLog::Instance(), path, false);
        for (const std::wstring& n : names) {
            CDeleteFileEntry e(n);
            EXPECT_EQ(0, list.InsertRecord(e));
            if (storeObjects) tc::PutObjectBytes(n, "chunk");
        }
        list.StopDeleteTimer();
        return path;
    }
    // The account is the same for all these records, so two of them differ in identity by file
    // name alone.
    CFileDeleteData Record(const std::wstring& file, const std::wstring& list, const std::wstring& provider = L"prov") {
        return CFileDeleteData(L"TEST_ACCOUNT", file, provider, list);
    }
    std::vector<std::wstring> Names(const std::wstring& prefix, int n) {
        std::vector<std::wstring> names;
        for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_wstring(i));
        return names;
    }
    // Opens the queue file on its own and counts what a scan returns. Deleted slots are passed
    // over, so the count can be 0 while the file still has slots in it. The tests call it when the
    // worker is idle or has nothing to do, since a running worker would change the count.
    uint32_t LiveRecords() {
        CFixedFileDB queue;
        queue.Init(CGLLog::Instance(), CDeleteManager::GetDeleteQueueFileName(), CDeleteManager::kRecordSize);
        CFileDeleteData r;
        uint32_t index = 0, count = 0;
        while (queue.GetNextRecord(r, &index) == 0) ++count;
        queue.Close();
        return count;
    }

    ProviderTable m_providers;
    CDeleteManager m_manager;
};

TEST(FileDeleteDataImage, FieldsAtTheirOffsets) {
    CFileDeleteData r(L"acct", L"file", L"prov", L"list");
    // The filler is not zero, so bytes that serializing fails to write would show up. The check of
    // the last byte, 14335, relies on this.
    std::vector<uint8_t> image(CFileDeleteData::kImageSize, 0xEE);
    ASSERT_EQ(14336u, r.SerializeToBuffer(image.data()));
    // Each field starts with its text length in bytes, little-endian and with the terminator
    // counted: "acct" is 5 units of 2 bytes, so 10 or 0x0a, and 4 + 10 = 14 bytes are compared.
    // The fields begin at 0, 4096, 8192 and 10240, and the image ends at 14336.
    EXPECT_EQ(0, std::memcmp("\x0a\x00\x00\x00"
                             "a\0c\0c\0t\0\0\0",
                             image.data(), 14));
    EXPECT_EQ(0, std::memcmp("\x0a\x00\x00\x00"
                             "f\0i\0l\0e\0\0\0",
                             image.data() + 4096, 14));
    EXPECT_EQ(0, std::memcmp("\x0a\x00\x00\x00"
                             "p\0r\0o\0v\0\0\0",
                             image.data() + 8192, 14));
    EXPECT_EQ(0, std::memcmp("\x0a\x00\x00\x00"
                             "l\0i\0s\0t\0\0\0",
                             image.data() + 10240, 14));
    EXPECT_EQ(0, image[14335]);
    CFileDeleteData back;
    ASSERT_EQ(14336u, back.DeserializeFromBuffer(image.data(), image.size()));
    // The numbers choose the fields to compare, in the order of the constructor: account, file,
    // provider, list. Choosing none is no match.
    EXPECT_TRUE(back.IsMatch(&r, {0, 1, 2, 3}));
    EXPECT_FALSE(back.IsMatch(&r, {}));
    CFileDeleteData other(L"acct", L"file", L"P", L"L");
    // Account and file alone make two records equal; provider and list differ here. That identity
    // is what keeps a repeated request from becoming a second record.
    EXPECT_TRUE(other.IsEqual(&r));
    EXPECT_FALSE(other.IsMatch(&r, {0, 2}));
    // The size counts the used bytes, 4 for the length and 10 for the text of each field, and not
    // the fixed image.
    EXPECT_EQ(4u * 14, r.GetSize());
    // A provider name too long for its 2,048 bytes does not fit.
    CFileDeleteData longName(L"a", L"f", std::wstring(1022, L'p'), L"l");
    // 1022 characters and the terminator take 2046 bytes; with the 4 bytes of length that makes
    // 2050, two more than the field has.
    EXPECT_FALSE(longName.Fits());
}

TEST_F(DeleteManagerTest, InvalidRecordsAndASwitchedOffManagerQueueNothing) {
    CDeleteManager off;
    ASSERT_EQ(0, off.Init(CGLLog::Instance(), &m_providers, 0));
    // The list comes with a stored object, so the empty store further down proves that the
    // immediate delete really reached it.
    CFileDeleteData r = Record(L"f", MakeList({L"x0"}));
    EXPECT_EQ(38, off.QueueFileDelete(r));
    EXPECT_FALSE(off.IsDeletePending(L"TEST_ACCOUNT", L"f"));
    // Switched off, an immediate delete still deletes (and records nothing).
    EXPECT_EQ(0, off.DeleteFileNow(r, &m_object));
    EXPECT_TRUE(tc::ObjectNames().empty());

    ASSERT_EQ(0, m_manager.Init(CGLLog::Instance(), &m_providers, 1));
    CFileDeleteData missing(L"acct", L"file", L"prov", L"");
    EXPECT_EQ(38, m_manager.QueueFileDelete(missing));
    // The message joins labels and values without separators, and the empty list path leaves
    // nothing after the last label. That missing path is what makes the record invalid.
    EXPECT_TRUE(LogHas(L"CDeleteManager:Error. AccountName: acctFileName:fileProviderName:provCacheFilePath:"));
    // The same invalid record gets 38 from queueing but -1 from the immediate delete, so the two
    // answers need separate handling.
    EXPECT_EQ(-1, m_manager.DeleteFileNow(missing, &m_object));
    EXPECT_EQ(0u, LiveRecords());
}

TEST_F(DeleteManagerTest, TheWorkerDeletesInPassesOfFourBatchesAndRemovesTheRecord) {
    ASSERT_EQ(0, m_manager.Init(CGLLog::Instance(), &m_providers, 1));
    const std::wstring list = MakeList(Names(L"n", 9));
    CFileDeleteData r = Record(L"nine", list);
    ASSERT_EQ(0, m_manager.QueueFileDelete(r));
    m_manager.WaitUntilIdle();
    EXPECT_TRUE(tc::ObjectNames().empty());
    EXPECT_EQ(9u, tc::CallCount(19));  // batch size 1: one name per call, passes of 4, 4 and 1
    EXPECT_FALSE(plat::PathExists(list));
    EXPECT_FALSE(m_manager.IsDeletePending(L"TEST_ACCOUNT", L"nine"));
    EXPECT_EQ(0u, LiveRecords());
    // Missing or empty list files: done at once.
    CFileDeleteData gone = Record(L"gone", CCloudGlobals::GetInstance()->MakeMetaCacheFilePath());
    // This list file exists but holds no names, whereas the path in "gone" never had a file
    // written to it. Both records must finish without a call to the store.
    CFileDeleteData empty = Record(L"empty", MakeList({}));
    ASSERT_EQ(0, m_manager.QueueFileDelete(gone));
    ASSERT_EQ(0, m_manager.QueueFileDelete(empty));
    m_manager.WaitUntilIdle();
    EXPECT_EQ(0u, LiveRecords());
    EXPECT_FALSE(plat::PathExists(empty.CacheFilePath));
    EXPECT_FALSE(plat::PathExists(gone.CacheFilePath));
    // A record naming a list outside the cache deletes nothing it names, and keeps the file.
    const std::wstring inCache = MakeList({L"kept1", L"kept2"});
    const std::wstring outside = plat::FromUtf8(nox_test::MakeTempFolder("outside")) + L"\\list";
    // A real list is moved out of the cache instead of writing a poor one, so its place is the one
    // thing wrong with it.
    ASSERT_EQ(0u, plat::Fs().Rename(inCache, outside, true));
    CFileDeleteData elsewhere = Record(L"outside", outside);
    ASSERT_EQ(0, m_manager.QueueFileDelete(elsewhere));
    m_manager.WaitUntilIdle();
    EXPECT_EQ(2u, tc::ObjectNames().size());
    EXPECT_TRUE(plat::PathExists(outside));
    // The record is dropped and not kept for another try, since its list would be refused again
    // each time.
    EXPECT_EQ(0u, LiveRecords());
}

TEST_F(DeleteManagerTest, ObjectsAlreadyGoneCountAsDeletedAndUnknownProvidersWait) {
    ASSERT_EQ(0, m_manager.Init(CGLLog::Instance(), &m_providers, 1));
    // The fault hits the first delete call only. With one name per call, the first object is
    // reported as not there and the second is deleted, and together they must still finish the
    // record.
    tc::AddFault({19, 1, tc::FaultKind::FailWithCode, 3});  // 416: not there
    CFileDeleteData r = Record(L"f", MakeList(Names(L"g", 2)));
    ASSERT_EQ(0, m_manager.QueueFileDelete(r));
    m_manager.WaitUntilIdle();
    EXPECT_EQ(0u, LiveRecords());

    CFileDeleteData lost = Record(L"lost", MakeList({L"l0"}), L"nobody");
    ASSERT_EQ(0, m_manager.QueueFileDelete(lost));
    // Idle means that the worker can do nothing more at present, not that the queue is empty: the
    // record without a provider is still in it.
    m_manager.WaitUntilIdle();
    EXPECT_TRUE(m_manager.HasPendingProviderDeletes(L"nobody"));
    EXPECT_TRUE(m_manager.IsDeletePending(L"TEST_ACCOUNT", L"lost"));
    EXPECT_FALSE(m_manager.IsDeletePending(L"another account", L"lost"));
    EXPECT_FALSE(m_manager.HasPendingProviderDeletes(L"prov"));
}

TEST_F(DeleteManagerTest, AnImmediateDeleteAnswersItsRealResultAndKeepsTheRecordWhileObjectsRemain) {
    ASSERT_EQ(0, m_manager.Init(CGLLog::Instance(), &m_providers, 1));
    // Every delete call fails: the share is tried a few times, then the code.
    tc::AddFault({19, 1, tc::FaultKind::FailWithCode, 27});
    tc::AddFault({19, 2, tc::FaultKind::FailWithCode, 27});
    tc::AddFault({19, 3, tc::FaultKind::FailWithCode, 27});
    // (The worker that resumes afterwards finds no provider for it yet.)
    CFileDeleteData r = Record(L"now", MakeList({L"d0"}), L"later");
    EXPECT_EQ(408, m_manager.DeleteFileNow(r, &m_object));
    m_manager.WaitUntilIdle();
    // Exactly the three failed calls: the worker resumed as well, but without a provider for
    // "later" it could not add a fourth.
    EXPECT_EQ(3u, tc::CallCount(19));
    EXPECT_TRUE(m_manager.IsDeletePending(L"TEST_ACCOUNT", L"now"));
    EXPECT_EQ(1u, tc::ObjectNames().size());
    // The caller's fallback queues it again: still one record. The pause is
    // lifted, so the worker runs and works it off.
    m_providers.records[L"later"] = m_providers.records[L"prov"];
    // The faults covered calls one to three, so the fourth call, made by the worker, goes through.
    ASSERT_EQ(0, m_manager.QueueFileDelete(r));
    m_manager.WaitUntilIdle();
    EXPECT_TRUE(tc::ObjectNames().empty());
    EXPECT_EQ(0u, LiveRecords());
    // A successful immediate delete removes its record.
    CFileDeleteData ok = Record(L"ok", MakeList(Names(L"o", 3)));
    EXPECT_EQ(0, m_manager.DeleteFileNow(ok, &m_object));
    EXPECT_TRUE(tc::ObjectNames().empty());
    EXPECT_FALSE(m_manager.IsDeletePending(L"TEST_ACCOUNT", L"ok"));
}

TEST_F(DeleteManagerTest, OneHundredFinishedRecordsCompactTheQueue) {
    ASSERT_EQ(0, m_manager.Init(CGLLog::Instance(), &m_providers, 1));
    // The manager is stopped before the test writes to the queue file itself, so that no worker
    // takes records while they are being added.
    m_manager.DeInit();
    // 110 records queued while no worker runs, then one run works them off.
    {
        CFixedFileDB queue;
        queue.Init(CGLLog::Instance(), CDeleteManager::GetDeleteQueueFileName(), CDeleteManager::kRecordSize);
        for (int i = 0; i < 110; ++i) {
            CFileDeleteData r = Record(L"f" + std::to_wstring(i), MakeList({L"c" + std::to_wstring(i)}));
            uint32_t index = 0;
            ASSERT_EQ(0, queue.InsertRecord(r, &index));
        }
        queue.Close();
    }
    // A second manager finds the records in the file at Init; nothing is handed to it through
    // QueueFileDelete.
    CDeleteManager manager;
    ASSERT_EQ(0, manager.Init(CGLLog::Instance(), &m_providers, 1));
    manager.WaitUntilIdle();
    manager.DeInit();
    EXPECT_TRUE(tc::ObjectNames().empty());
    uint64_t size = 0;
    EXPECT_EQ(0u, plat::GetFileSize64(CDeleteManager::GetDeleteQueueFileName(), &size));
    // The file has 4 bytes in front and then slots of 14336 + 16 bytes, so 10 slots come to
    // 143524. Compacting dropped the first 100 finished records; the last 10 are too few to start
    // it again and remain as deleted slots.
    EXPECT_EQ(4u + 10 * (14336 + 16), size);  // compacted after the first 100, 10 deleted slots since
    EXPECT_EQ(0u, LiveRecords());
}

TEST_F(DeleteManagerTest, AFirstGenerationQueueIsConvertedOnce) {
    {
        CVariableFileDB old;
        old.Init(CGLLog::Instance(), CDeleteManager::GetLegacyQueueFileName(), false);
        for (const wchar_t* f : {L"one", L"two"}) {
            // The provider is unknown on purpose: the converted records must stay pending long
            // enough to be looked at, and with "prov" the worker would have finished them.
            CFileDeleteData r = Record(f, MakeList({std::wstring(f) + L"0"}), L"nobody");
            ASSERT_EQ(0, old.InsertRecord(r));
        }
        old.StopDeleteTimer();
    }
    ASSERT_EQ(0, m_manager.Init(CGLLog::Instance(), &m_providers, 1));
    m_manager.WaitUntilIdle();
    // Removing the old file is what keeps a later Init from converting the same records again.
    EXPECT_FALSE(plat::PathExists(CDeleteManager::GetLegacyQueueFileName()));
    EXPECT_TRUE(m_manager.IsDeletePending(L"TEST_ACCOUNT", L"one"));
    EXPECT_TRUE(m_manager.IsDeletePending(L"TEST_ACCOUNT", L"two"));
    EXPECT_EQ(2u, LiveRecords());
}

// 200 queued deletes of real files; the process working them is killed at
// random points; the next run works off the rest: no chunk object, no list
// file and no live record is left.
TEST_F(DeleteManagerTest, AQueueOfTwoHundredSurvivesKillsAndIsWorkedOff) {
    const std::string root = nox_test::MakeTempFolder("share");
    CCloudProviderRecord share;
    share.VendorType = kVendorFileSystem;
    // For this plug-in the path field carries the folder that holds the objects, here with its
    // closing backslash.
    share.CertificatePath = plat::FromUtf8(root) + L"\\";
    m_providers.records[L"share"] = share;
    const int files = 200, chunks = 3;
    {
        // The queue is filled directly, with no manager running, so all 200 records are in place
        // before the first child starts.
        CFixedFileDB queue;
        ASSERT_EQ(
            0, queue.Init(CGLLog::Instance(), CDeleteManager::GetDeleteQueueFileName(), CDeleteManager::kRecordSize));
        for (int f = 0; f < files; ++f) {
            std::vector<std::wstring> names;
            for (int k = 0; k < chunks; ++k) {
                const std::string name = "file" + std::to_string(f) + "_" + std::to_string(k);
                nox_test::WriteHostFile(root + "/" + name, "chunk bytes");
                names.push_back(plat::FromUtf8(name));
            }
            // The chunks are real files in the share folder, so MakeList is told not to put
            // objects into the test store.
            CFileDeleteData r(L"NTFS_acct", L"file" + std::to_wstring(f), L"share", MakeList(names, false));
            uint32_t index = 0;
            ASSERT_EQ(0, queue.InsertRecord(r, &index));
        }
        queue.Close();
    }
    // A fixed seed gives the same series of delays in each run; where exactly a kill lands still
    // depends on the machine.
    std::mt19937 rng(2027);
    const int kills = nox_test::LongTests() ? 30 : 6;
    for (int i = 0; i < kills; ++i) {
        // Each child has its own manager and finds in the files whatever its killed predecessor
        // left. A child that finishes before the kill does no harm to the test.
        pid_t child = nox_test::RunInChild([&] {
            CDeleteManager manager;
            manager.SetRetryDelayForTests(10);
            manager.Init(CGLLog::Instance(), &m_providers, 1);
            manager.WaitUntilIdle();
            manager.DeInit();
            return 0;
        });
        // The delay lies between 20 and 419 milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
        kill(child, SIGKILL);
        // Waiting for the killed child ensures that two processes never work on the queue at once.
        nox_test::WaitChild(child);
    }
    CDeleteManager manager;
    ASSERT_EQ(0, manager.Init(CGLLog::Instance(), &m_providers, 1));
    // This last run is not interrupted. It meets lists whose objects are partly gone already,
    // which works only because a missing object counts as deleted.
    manager.WaitUntilIdle();
    manager.DeInit();
    std::vector<plat::DirEntry> left;
    plat::Fs().List(plat::FromUtf8(root), &left);
    EXPECT_TRUE(left.empty()) << left.size() << " objects left, e.g. "
                              << (left.empty() ? "" : plat::ToUtf8(left[0].name));
    std::vector<plat::DirEntry> lists;
    plat::Fs().List(CCloudGlobals::GetInstance()->GetCacheFolder(), &lists);
    size_t listFiles = 0;
    // List files are recognised by their five-character ending; the length test comes first so
    // that the subtraction cannot go below zero for a short name.
    for (const auto& e : lists)
        if (e.name.size() > 5 && e.name.substr(e.name.size() - 5) == L".meta") ++listFiles;
    EXPECT_EQ(0u, listFiles);
    EXPECT_EQ(0u, LiveRecords());
}

}  // namespace
