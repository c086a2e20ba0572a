// Directories: the flagged slot files, the directory image and records, the
// directory objects through their manager (cache, pending uploads, failed
// uploads, deletes) and the replay of pending uploads after a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <future>
#include <map>
#include <random>

using namespace std::string_literals;

#include "CloudFileTest.h"
#include "DirectoryImage.h"
#include "FaultFs.h"
#include "Directory/DirectoryFormat.h"
#include "Directory/DirectoryObject.h"
#include "Directory/DirectoryObjectMgr.h"
#include "RecordFiles/SlotRecordFiles.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Taking the bytes as unsigned matters: a negative char shifted right would index before the
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The library's paths use backslashes, while the test's own file helpers need host paths. Other
// parts, such as a drive letter, pass through unchanged.
std::string HostPath(const std::wstring& path) {
    std::string host = plat::ToUtf8(path);
    for (char& c : host) {
        if (c == '\\') c = '/';
    }
    return host;
}

// The entries of a directory image, decoded independently of the library.

struct TestRecord : IRecord {
    explicit TestRecord(uint8_t fill = 0) : fill(fill) {}
    // The record is ten equal bytes, so one number tells the records apart and slot sizes are easy
    // to work out: 11 bytes in the record file and 12 in the shared file.
    uint32_t Serialize(uint8_t* buffer) override {
        std::memset(buffer, fill, 10);
        return 10;
    }
    uint32_t Deserialize(const uint8_t* buffer) override {
        fill = buffer[0];
        return 10;
    }
    uint32_t GetSize() override { return 10; }
    uint8_t fill;
};

}  // namespace

class SlotFileTest : public CloudHomeTest {
protected:
    std::wstring Path(const std::wstring& name) {
        return CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetCacheFolder(), name);
    }
};

TEST_F(SlotFileTest, RecordFileSlotsAreFlaggedAndScannedInIndexOrder) {
    const std::wstring path = Path(L"a.dir");
    CFileRecordManger file(CGLLog::Instance(), path, 10);
    TestRecord r;
    // A file that has not been written yet answers 1, the ordinary end of a scan and not an error.
    EXPECT_EQ(1, file.GetFirstRecord(r));
    TestRecord three(3), one(1), five(5);
    ASSERT_EQ(0, file.InsertRecord(3, three));
    // Inserting at index 3 makes the file reach through slot 3, so slots 0 to 2 exist as gaps: 4 *
    // 11 = 44 bytes.
    EXPECT_EQ(4u * 11, nox_test::ReadHostFile(HostPath(path)).size());
    ASSERT_EQ(0, file.InsertRecord(1, one));
    ASSERT_EQ(0, file.InsertRecord(5, five));
    ASSERT_EQ(0, file.DeleteRecord(3));
    std::string bytes = nox_test::ReadHostFile(HostPath(path));
    // Deleting slot 3 does not shrink the file; its length follows from the highest index used, 5,
    // so it has 6 slots.
    ASSERT_EQ(6u * 11, bytes.size());
    // Slots start with their flag, so byte 11 is the flag of slot 1, in use, and byte 33 is the
    // flag of slot 3, deleted.
    EXPECT_EQ(1, bytes[11]);
    EXPECT_EQ(2, bytes[33]);
    std::vector<int> seen;
    // The scan state lives in the file object: GetFirstRecord starts it, GetNextRecord continues
    // it and GetCloseRecord ends it. The gaps 0, 2 and 4 and the deleted 3 are passed over.
    for (int rc = file.GetFirstRecord(r); rc == 0; rc = file.GetNextRecord(r)) seen.push_back(r.fill);
    file.GetCloseRecord();
    EXPECT_EQ((std::vector<int>{1, 5}), seen);
    // A cut last slot ends the scan with -1 after the whole ones.
    nox_test::WriteHostFile(HostPath(path), bytes.substr(0, bytes.size() - 3));
    seen.clear();
    int rc = file.GetFirstRecord(r);
    while (rc == 0) {
        seen.push_back(r.fill);
        rc = file.GetNextRecord(r);
    }
    file.GetCloseRecord();
    // The file now has 63 bytes, and slot 5, starting at 55, has only 8 of its 11. The -1 lets a
    // caller tell a damaged end from a regular one, which answers something other than 0 as well.
    EXPECT_EQ(-1, rc);
    EXPECT_EQ((std::vector<int>{1}), seen);
}

TEST_F(SlotFileTest, SharedFileReusesFreeSlotsAndNeverOverwritesSlotsOfEarlierWriters) {
    const std::wstring path = Path(L"pending.cac");
    // Starts at a value that no insert here returns, so an index that was never written would be
    // noticed.
    uint32_t index = 99;
    {
        CSharedRecordFile file(CGLLog::Instance(), path, 10);
        TestRecord a(1), b(2), c(3);
        for (uint32_t want = 0; want < 3; ++want) {
            ASSERT_EQ(0, file.InsertRecord(want == 0 ? a : want == 1 ? b : c, &index));
            EXPECT_EQ(want, index);
        }
        ASSERT_EQ(0, file.DeleteRecord(1));
        TestRecord back;
        // A deleted slot answers -3 and an index past the end -2, so a caller can tell a free
        // place from one that does not exist.
        EXPECT_EQ(-3, file.GetRecord(1, back));
        EXPECT_EQ(-2, file.GetRecord(3, back));
        ASSERT_EQ(0, file.InsertRecord(b, &index));
        // The freed slot 1 is taken before the file grows; otherwise the index would be 3.
        EXPECT_EQ(1u, index);
        EXPECT_EQ(2, file.UpdateRecord(2, c));
        // Here a slot has 2 bytes in front of the 10-byte record, so three slots take 36 bytes.
        EXPECT_EQ(3u * 12, nox_test::ReadHostFile(HostPath(path)).size());
    }
    // A later run (or another process) opens the file: its slots in use stay.
    CSharedRecordFile later(CGLLog::Instance(), path, 10);
    // Both objects are open on the same file at once, standing in for two processes.
    CSharedRecordFile other(CGLLog::Instance(), path, 10);
    EXPECT_EQ(3u, later.GetSlotCount());
    TestRecord d(4), e(5);
    ASSERT_EQ(0, later.InsertRecord(d, &index));
    // The three slots in use belong to an earlier writer, so the new record goes behind them.
    EXPECT_EQ(3u, index);
    ASSERT_EQ(0, other.InsertRecord(e, &index));
    // This object was opened before the other one appended slot 3, so it must look at the file and
    // not at a count of its own to arrive at 4.
    EXPECT_EQ(4u, index);
    ASSERT_EQ(0, later.DeleteRecord(0));
    ASSERT_EQ(0, other.InsertRecord(e, &index));
    // A slot freed through one object can be reused through the other.
    EXPECT_EQ(0u, index);
    std::vector<int> fills;
    for (uint32_t i = 0; i < 5; ++i) {
        TestRecord r;
        EXPECT_EQ(0, later.GetRecord(i, r)) << i;
        fills.push_back(r.fill);
    }
    EXPECT_EQ((std::vector<int>{5, 2, 3, 4, 5}), fills);
}

// ---- Formats -----------------------------------------------------------------------------

class DirectoryTest : public CloudFileTest {
public:
    void SetUp() override {
        CloudFileTest::SetUp();
        UseSessionOf(&m_immediateDelete);
        m_mgr = std::make_unique<CDirectoryObjectMgr>();
        m_mgr->Init(m_context);
    }
    void TearDown() override {
        // The manager is shut down first, while the base fixture's store and error cache are still
        // there for its last work.
        if (m_mgr) m_mgr->DeInit();
        m_mgr.reset();
        CloudFileTest::TearDown();
    }
    // The image of a directory object in the store, or "" when missing.
    std::string Image(const std::wstring& path) {
        std::string bytes;
        // A missing object and an empty one both come back as an empty string, so tests that care
        // about existence ask Stored instead.
        return tc::GetObjectBytes(path + L".dir", &bytes) ? bytes : std::string();
    }
    bool Stored(const std::wstring& path) {
        std::string bytes;
        return tc::GetObjectBytes(path + L".dir", &bytes);
    }
    // The two numbers of an entry always differ, by 43, so mixing them up would show.
    CDirectoryObjectEntry File(uint64_t size) { return CDirectoryObjectEntry(kEntryTypeFile, size, size + 43); }
    // Stores the directory ROOT\d holding one file entry, nothing left open or cached.
    void StoreOneFileDirectory(const std::wstring& root, const std::wstring& file, uint64_t size) {
        // The root must not be stored yet, since opening a stored one answers 100. A failed ASSERT
        // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, m_mgr->OpenRootDirectory(root));
        ASSERT_EQ(0, m_mgr->CreateDirectory(root + L"\\d"));
        ASSERT_EQ(0, m_mgr->AddOrUpdateEntry(root + L"\\d", file, File(size)));
        ASSERT_EQ(0, m_mgr->CloseDirectory(root + L"\\d"));
        ASSERT_EQ(0, m_mgr->CloseDirectory(root));
        // Closing only moves the directories into the cache; freeing the cache is what uploads
        // them.
        m_mgr->FreeAllCachedDirObjs();
    }

    // Directory objects and the session are given the address of this flag. It is declared before
    // the manager and so destroyed after it.
    uint8_t m_immediateDelete = 0;
    std::unique_ptr<CDirectoryObjectMgr> m_mgr;
};

TEST_F(DirectoryTest, ImagesAreTheStoredBytes) {
    // An object without a manager or a pending file is enough here, as it is only filled and
    // serialized.
    CDirectoryObject dir(nullptr, nullptr, &m_object, &m_errorCache, nullptr, nullptr, &m_immediateDelete);
    EXPECT_EQ(8u, dir.GetSerializedSize());
    std::string bytes(8, '\0');
    dir.SerializeToBuffer(reinterpret_cast<uint8_t*>(bytes.data()));
    // The header is two little-endian 4-byte numbers, the version 1 and the entry count 0.
    EXPECT_EQ("0100000000000000", Hex(bytes));

    ASSERT_EQ(0, dir.AddOrUpdateEntry(L"a", CDirectoryObjectEntry(1, 5, 48)));
    bytes.assign(dir.GetSerializedSize(), '\0');
    dir.SerializeToBuffer(reinterpret_cast<uint8_t*>(bytes.data()));
    // After the header with its count of 1 come the name length in bytes, 4 for "a" and its
    // terminator, then the name, the type, the size 5 and the second number 48, which is 0x30.
    // That is 8 + 4 + 4 + 20 = 36 bytes.
    EXPECT_EQ(
        "01000000"
        "01000000"
        "04000000"
        "61000000"
        "01000000"
        "0500000000000000"
        "3000000000000000",
        Hex(bytes));

    CDirectoryObject names(nullptr, nullptr, &m_object, &m_errorCache, nullptr, nullptr, &m_immediateDelete);
    for (const wchar_t* n : {L"Zeta", L"alpha", L"Beta", L"_x"}) ASSERT_EQ(0, names.AddOrUpdateEntry(n, File(1)));
    // The name differs from "Beta" only in case, so the entry is updated and none is added: the
    // order below still shows the first spelling, and the size has become 7.
    ASSERT_EQ(0, names.AddOrUpdateEntry(L"beta", File(7)));
    std::vector<std::wstring> order;
    CloudFindData found;
    for (uint32_t i = 0; names.GetEntryAt(i, &found) == 0; ++i) order.push_back(found.name);
    EXPECT_EQ((std::vector<std::wstring>{L"_x", L"alpha", L"Beta", L"Zeta"}), order);
    ASSERT_EQ(0, names.GetEntryAt(2, &found));
    EXPECT_EQ(7u, found.FileSize);
    // 17 marks the end of the entries, which is how the loop above stops; removing a name that is
    // not there answers 7.
    EXPECT_EQ(17, names.GetEntryAt(4, &found));
    EXPECT_EQ(7, names.RemoveEntry(L"nothing"));

    // Version 7, a duplicate in another case, and a cut image read safely.
    std::string image = "\x07\0\0\0\x02\0\0\0"s;
    for (const char* n : {"Q", "q"}) {
        // The s suffix keeps the zero bytes inside the literals; without it each string would end
        // at its first zero and the image would be too short.
        image += "\x04\0\0\0"s + n + "\0\0\0"s + "\x01\0\0\0"s + std::string(16, '\x02');
    }
    CDirectoryObject read(nullptr, nullptr, &m_object, &m_errorCache, nullptr, nullptr, &m_immediateDelete);
    read.DeSerializeFromBuffer(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    ASSERT_EQ(0, read.GetEntryAt(0, &found));
    // Of two names equal but for case the first one stays, so a lookup by name has a single
    // answer.
    EXPECT_EQ(L"Q", found.name);
    EXPECT_EQ(17, read.GetEntryAt(1, &found));
    CDirectoryObject cut(nullptr, nullptr, &m_object, &m_errorCache, nullptr, nullptr, &m_immediateDelete);
    // Each entry takes 28 bytes, so the image has 64 and the cut one 59: the first entry ends at
    // 36 and is whole, the second is not. Reading a buffer directly keeps the whole entries,
    // whereas opening such an image from the store fails.
    cut.DeSerializeFromBuffer(reinterpret_cast<const uint8_t*>(image.data()), image.size() - 5);
    EXPECT_EQ(0, cut.GetEntryAt(0, &found));
    EXPECT_EQ(17, cut.GetEntryAt(1, &found));
    // Names the records cannot hold are refused before anything is written.
    EXPECT_EQ(26, names.AddOrUpdateEntry(std::wstring(1024, L'n'), File(1)));
    // 1023 characters and the terminator fill 1024 units, or 2048 bytes, which is all the room the
    // disk record has for a name.
    EXPECT_EQ(0, names.AddOrUpdateEntry(std::wstring(1023, L'n'), File(1)));
}

TEST_F(DirectoryTest, RecordImagesAreTheStoredBytes) {
    CDirectoryObjectEntryDiskCachedData x(L"x", CDirectoryObjectEntry(0, 0, 0));
    std::string bytes(2068, '\1');
    EXPECT_EQ(2068u, x.Serialize(reinterpret_cast<uint8_t*>(bytes.data())));
    // The name field takes 2048 bytes: the x, then 2046 zero bytes. Another 20 zero bytes hold the
    // type and the two numbers. The buffer started out as ones, so the padding must really be
    // written.
    EXPECT_EQ("7800" + std::string(2046 * 2, '0') + std::string(40, '0'), Hex(bytes));
    CDirectoryObjectEntryDiskCachedData longName(std::wstring(1023, L'n'), CDirectoryObjectEntry(1, 5, 6));
    longName.Serialize(reinterpret_cast<uint8_t*>(bytes.data()));
    // The last of the 1023 characters sits at byte 1022 * 2 = 2044, with the terminator right
    // behind it at 2046 and the numbers from 2048 on.
    EXPECT_EQ('n', bytes[2044]);
    EXPECT_EQ("0000", Hex(bytes.substr(2046, 2)));
    EXPECT_EQ(
        "01000000"
        "0500000000000000"
        "0600000000000000",
        Hex(bytes.substr(2048)));

    CDirectoryObjectMgrDiskCachedData_V2 pending;
    // A stamp of 2 bytes, two names of 4094 bytes each, the unchanged mark of 2 bytes and a second
    // stamp of 2 bytes make 8194.
    EXPECT_EQ(8194u, pending.GetSize());
    EXPECT_TRUE(pending.StampsMatch());
    pending.SetObjectName(L"ZQ_ROOT_B.dir");
    pending.SetLocalFile(L"C:\\c\\1.dir");
    pending.unchanged = 1;
    std::string image(8194, '\1');
    pending.Serialize(reinterpret_cast<uint8_t*>(image.data()));
    uint16_t s1 = 0, s2 = 0;
    std::memcpy(&s1, image.data(), 2);
    std::memcpy(&s2, image.data() + 8192, 2);
    EXPECT_EQ(pending.m_stamp1, s1);
    // The same stamp stands at both ends of the record, so a record whose beginning and end come
    // from different writes can be recognised.
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(plat::FromU16(std::u16string(reinterpret_cast<const char16_t*>(image.data() + 2), 13)), L"ZQ_ROOT_B.dir");
    EXPECT_EQ(0, image[2 + 26]);
    // The name has 13 characters, so its terminator is at byte 26 of the field and the rest, from
    // 28 on, must be zero and hold nothing left over from the buffer.
    EXPECT_EQ(std::string(4094 - 28, '\0'), image.substr(2 + 28, 4094 - 28));
    EXPECT_EQ('C', image[2 + 4094]);
    EXPECT_EQ("0100", Hex(image.substr(2 + 8188, 2)));
    CDirectoryObjectMgrDiskCachedData_V2 back;
    back.Deserialize(reinterpret_cast<const uint8_t*>(image.data()));
    EXPECT_EQ(L"C:\\c\\1.dir", back.GetLocalFile());
    // Changing one bit of the closing stamp stands in for a half-written record. Deserialize still
    // fills the fields, so the reader has to ask StampsMatch before using them.
    image[8192] ^= 1;
    back.Deserialize(reinterpret_cast<const uint8_t*>(image.data()));
    EXPECT_FALSE(back.StampsMatch());
}

// ---- Directory objects through the manager -------------------------------------------------

TEST_F(DirectoryTest, CreatedDirectoriesAreUploadedWhenTheyLeaveTheCache) {
    EXPECT_EQ(0, m_mgr->OpenRootDirectory(L"ZQ_ROOT_B"));
    // The parent "none" does not exist, and the manager does not create missing levels on the way.
    EXPECT_EQ(8, m_mgr->CreateDirectory(L"ZQ_ROOT_B\\none\\x"));
    EXPECT_EQ(0, m_mgr->CreateDirectory(L"ZQ_ROOT_B\\d"));
    EXPECT_EQ(0, m_mgr->AddOrUpdateEntry(L"ZQ_ROOT_B\\d", L"f.txt", File(5)));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_B\\d"));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_B"));
    // The root was opened once and closed once, so a further close finds nothing open and answers
    // 10.
    EXPECT_EQ(10, m_mgr->CloseDirectory(L"ZQ_ROOT_B"));
    EXPECT_FALSE(Stored(L"ZQ_ROOT_B"));  // uploads are late
    EXPECT_EQ(2u, m_mgr->CachedCount());
    // Back from the cache under another spelling, without a cloud read.
    const uint64_t reads = tc::CallCount(28);
    EXPECT_EQ(0, m_mgr->OpenDirectory(L"zq_root_b\\D"));
    EXPECT_EQ(reads, tc::CallCount(28));
    // Opening takes the object out of the cache, so only the root is left there; the path is
    // matched without regard to case.
    EXPECT_EQ(1u, m_mgr->CachedCount());
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_B\\d"));
    m_mgr->FreeAllCachedDirObjs();
    EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"d", {0, 0}}}),
              DecodeImage(Image(L"ZQ_ROOT_B")));
    EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"f.txt", {1, 5}}}),
              DecodeImage(Image(L"ZQ_ROOT_B\\d")));
    // Opened again from the cloud: unchanged, so closing uploads nothing.
    EXPECT_EQ(100, m_mgr->CreateDirectory(L"ZQ_ROOT_B\\D"));
    // The answer is 0 and not the 100 of a root read from the store, because creating "D" above
    // had already brought the parent in.
    EXPECT_EQ(0, m_mgr->OpenRootDirectory(L"ZQ_ROOT_B"));  // the parent is cached again
    const uint64_t writes = tc::CallCount(23);
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_B\\D"));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_B"));
    m_mgr->FreeAllCachedDirObjs();
    // The write count must not move although both directories were closed and freed: only changed
    // ones are sent.
    EXPECT_EQ(writes, tc::CallCount(23));
    EXPECT_EQ(7, m_mgr->OpenDirectory(L"ZQ_ROOT_B\\missing"));
    EXPECT_EQ(0u, m_mgr->OpenCount());
}

// A directory read from the cloud does not hold up the others: while one
// read waits on the service (its existence check stalled), another directory
// opens, and a second opener of the stalled one waits for it and shares its
// object.
TEST_F(DirectoryTest, DirectoriesAreReadSideBySideAndAPathOpensOnce) {
    ASSERT_NO_FATAL_FAILURE(StoreOneFileDirectory(L"ZQ_ROOT_S", L"f", 3));
    ASSERT_EQ(100, m_mgr->OpenRootDirectory(L"ZQ_ROOT_S"));  // stored already
    ASSERT_EQ(0, m_mgr->CreateDirectory(L"ZQ_ROOT_S\\e"));
    ASSERT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_S\\e"));
    m_mgr->FreeAllCachedDirObjs();
    ASSERT_TRUE(Stored(L"ZQ_ROOT_S\\e"));
    using namespace std::chrono_literals;
    auto within = [](std::future<int32_t>& f) { return f.wait_for(20s) == std::future_status::ready; };

    // The fault is set for the very next call of this kind, so it catches the first opener's check
    // and none of those that follow.
    tc::AddFault({28, tc::CallCount(28) + 1, tc::FaultKind::Stall});
    auto first = std::async(std::launch::async, [&] { return m_mgr->OpenDirectory(L"ZQ_ROOT_S\\d"); });
    // The other opens may start only when the first is known to be stalled; otherwise one of them
    // could run into the fault instead.
    tc::WaitForStalledCalls(1);
    auto other = std::async(std::launch::async, [&] { return m_mgr->OpenDirectory(L"ZQ_ROOT_S\\e"); });
    const bool otherEnded = within(other);
    auto second = std::async(std::launch::async, [&] { return m_mgr->OpenDirectory(L"zq_root_s\\D"); });
    // A short wait is enough to show that the second opener is held back while the first is still
    // reading.
    EXPECT_NE(std::future_status::ready, second.wait_for(200ms));
    // The stalls are released before the result for the other directory is asserted. An assertion
    // that left the test earlier would wait forever in the destructors of the async futures.
    tc::ReleaseStalls();
    ASSERT_TRUE(otherEnded);
    EXPECT_EQ(0, other.get());
    ASSERT_TRUE(within(first) && within(second));
    EXPECT_EQ(0, first.get());
    EXPECT_EQ(0, second.get());
    CloudFindData found;
    EXPECT_EQ(0, m_mgr->FindEntry(L"ZQ_ROOT_S\\d", L"f", &found));
    // The count is of objects and not of holders, so the directory opened twice counts once.
    EXPECT_EQ(3u, m_mgr->OpenCount());  // the root, d (twice held) and e
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_S\\d"));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_S\\d"));
    // Two opens need two closes; the third finds nothing open.
    EXPECT_EQ(10, m_mgr->CloseDirectory(L"ZQ_ROOT_S\\d"));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_S\\e"));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_S"));
    EXPECT_EQ(0u, m_mgr->OpenCount());
}

// Reading a directory costs no flush of the cache folder: the record file
// of an unchanged directory is only ever deleted, also by a replay that
// finds it gone after a crash. The first change flushes the folder once.
TEST_F(DirectoryTest, OnlyAChangedDirectoryFlushesItsRecordFileName) {
    ASSERT_NO_FATAL_FAILURE(StoreOneFileDirectory(L"ZQ_ROOT_F", L"f", 3));
    const std::string stored = Image(L"ZQ_ROOT_F\\d");
    ASSERT_FALSE(stored.empty());
    {
        // Every flush of the cache folder fails (as before, that fails no
        // directory operation) and is counted so.
        nox_test::FaultFs fs;
        // The fault-injecting file system replaces the usual one only until the end of this block,
        // so the crash scene below runs without faults.
        nox_test::ScopedFs use(fs);
        nox_test::FaultSpec flushes;
        flushes.ops = nox_test::kOpSyncDirectory;
        flushes.count = nox_test::FaultSpec::kForever;
        // Limited to the cache folder, so that flushes of other folders do not enter the count.
        flushes.pathContains = CCloudGlobals::GetInstance()->GetCacheFolder();
        fs.InjectFault(flushes);
        ASSERT_EQ(0, m_mgr->OpenDirectory(L"ZQ_ROOT_F\\d"));
        CloudFindData found;
        EXPECT_EQ(0, m_mgr->FindEntry(L"ZQ_ROOT_F\\d", L"f", &found));
        ASSERT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_F\\d"));
        m_mgr->FreeAllCachedDirObjs();
        // Opening, searching, closing and freeing an unchanged directory must all have passed
        // without one flush.
        EXPECT_EQ(0u, fs.FaultsInjected());
        ASSERT_EQ(0, m_mgr->OpenDirectory(L"ZQ_ROOT_F\\d"));
        ASSERT_EQ(0, m_mgr->AddOrUpdateEntry(L"ZQ_ROOT_F\\d", L"g", File(4)));
        ASSERT_EQ(0, m_mgr->AddOrUpdateEntry(L"ZQ_ROOT_F\\d", L"h", File(5)));
        // Two changes but one flush: the name of the record file needs to reach the disk only
        // once, however many entries follow.
        EXPECT_EQ(1u, fs.FaultsInjected());
        ASSERT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_F\\d"));
        m_mgr->FreeAllCachedDirObjs();
    }
    EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"f", {1, 3}}, {L"g", {1, 4}}, {L"h", {1, 5}}}),
              DecodeImage(Image(L"ZQ_ROOT_F\\d")));

    // A run stops while it reads the directory, and its record file's name
    // never reached the disk: the next start drops the record and leaves the
    // stored directory alone.
    const std::string before = Image(L"ZQ_ROOT_F\\d");
    auto crashed = std::make_unique<CDirectoryObjectMgr>();
    CloudSessionContext context = m_context;
    // The pending file goes by the provider token, so the replay below must be given the same one.
    context.providerToken = L"lost";
    crashed->Init(context);
    ASSERT_EQ(0, crashed->OpenDirectory(L"ZQ_ROOT_F\\d"));
    const std::wstring pendingFile = crashed->GetPendingFileName();
    // The file is copied while the manager is still running, since an orderly shutdown would clear
    // up its records. One directory is open, so there is one slot of 2 + 8194 bytes.
    const std::string pending = nox_test::ReadHostFile(HostPath(pendingFile));
    ASSERT_EQ(8196u, pending.size());
    crashed->DeInit();
    crashed.reset();
    // Only the pending file is put back. The record file it names stays missing, which is the
    // state after such a crash.
    nox_test::WriteHostFile(HostPath(pendingFile), pending);
    EXPECT_EQ(
        0, CDirectoryObjectMgr::SyncPendingDirectories(L"lost", CGLLog::Instance(), &m_object, &m_errorCache, nullptr));
    EXPECT_EQ(before, Image(L"ZQ_ROOT_F\\d"));
    EXPECT_FALSE(FileExists(pendingFile));
}

// A damaged image in the store is an error of the open (15), never a
// directory with fewer entries, and the stored object stays as it was.
TEST_F(DirectoryTest, ADamagedImageFailsItsOpenAndIsNeverStoredOver) {
    ASSERT_NO_FATAL_FAILURE(StoreOneFileDirectory(L"ZQ_ROOT_B", L"f.txt", 5));
    const std::string image = Image(L"ZQ_ROOT_B\\d");
    // Header 8, name length 4, name 12 for the five characters of "f.txt" and the terminator, then
    // 20 for type and numbers: 44 bytes. The offsets in the cases follow from this: count at 4,
    // name at 12, type at 24.
    ASSERT_EQ(8u + 4 + 12 + 20, image.size());
    // Overwrites bytes in place and keeps the length, so each case changes one thing only.
    const auto with = [&](size_t at, const std::string& bytes) {
        std::string b = image;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"cut to 12", image.substr(0, 12)},
        {"cut by one", image.substr(0, image.size() - 1)},
        {"one entry more", with(4, "\x02"s)},
        {"no entries but bytes", with(4, "\x00"s)},
        {"unknown entry type", with(24, "\x07"s)},
        {"empty name", image.substr(0, 8) + "\x02\0\0\0\0\0\x01\0\0\0"s + image.substr(image.size() - 16)},
        {"name with a backslash", with(12, "\\"s)},
        {"a byte past the entries", image + '\0'},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        tc::PutObjectBytes(L"ZQ_ROOT_B\\d.dir", bytes);
        EXPECT_EQ(15, m_mgr->OpenDirectory(L"ZQ_ROOT_B\\d"));
        // The failed open left no object behind, so a change must be refused; if it were accepted,
        // a directory with just this entry could be uploaded over the stored one.
        EXPECT_NE(0, m_mgr->AddOrUpdateEntry(L"ZQ_ROOT_B\\d", L"g.txt", File(9)));
        m_mgr->FreeAllCachedDirObjs();
        // Checked after freeing the cache, because an upload would otherwise still be outstanding.
        EXPECT_EQ(bytes, Image(L"ZQ_ROOT_B\\d"));
        EXPECT_EQ(0u, m_mgr->OpenCount());
    }
    tc::PutObjectBytes(L"ZQ_ROOT_B\\d.dir", image);
    // With the good image back the open works again, so the failures before have left no lasting
    // mark on the path.
    EXPECT_EQ(0, m_mgr->OpenDirectory(L"ZQ_ROOT_B\\d"));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_B\\d"));
}

TEST_F(DirectoryTest, TheCacheKeepsAtMost251AndFreesIdleObjectsAfter300Seconds) {
    ASSERT_EQ(0, m_mgr->OpenRootDirectory(L"ZQ_ROOT_C"));
    for (int i = 0; i < 252; ++i) {
        wchar_t name[16];
        swprintf(name, 16, L"d%03d", i);
        ASSERT_EQ(0, m_mgr->CreateDirectory(std::wstring(L"ZQ_ROOT_C\\") + name));
        ASSERT_EQ(0, m_mgr->CloseDirectory(std::wstring(L"ZQ_ROOT_C\\") + name));
        if (i == 249) {
            // The root stays open throughout and is not counted, so after the round with i = 249
            // the cache holds exactly the 250 directories closed so far.
            EXPECT_EQ(250u, m_mgr->CachedCount());
        }
        if (i == 250) {
            EXPECT_EQ(251u, m_mgr->CachedCount());
        }
    }
    // The 252nd directory finds the cache full at 251. Twenty are freed to make room, so 251 - 20
    // + 1 = 232 remain.
    EXPECT_EQ(232u, m_mgr->CachedCount());
    EXPECT_TRUE(Stored(L"ZQ_ROOT_C\\d000"));
    // The longest unused go first, d000 to d019, and d020 is the oldest one kept.
    EXPECT_FALSE(m_mgr->IsCached(L"ZQ_ROOT_C\\d019"));
    EXPECT_TRUE(m_mgr->IsCached(L"ZQ_ROOT_C\\d020"));
    const uint32_t now = GetTickCount();
    m_mgr->FreeCachedDirObjs(now);
    EXPECT_EQ(232u, m_mgr->CachedCount());
    // The time is passed in, so the test can jump just past 300000 milliseconds without waiting
    // for it.
    m_mgr->FreeCachedDirObjs(now + 300001);
    EXPECT_EQ(0u, m_mgr->CachedCount());
    EXPECT_TRUE(Stored(L"ZQ_ROOT_C\\d251"));
}

TEST_F(DirectoryTest, FailedUploadsAreFiledExceptFor426And427) {
    struct Case {
        int pluginCode;
        int result;
        bool filed;
    };
    // Each case gives the plug-in's code, the result expected from the close and whether a local
    // copy is to be kept for later.
    for (const Case& c : {Case{32, 426, false}, Case{44, 427, false}, Case{25, 407, true}}) {
        SCOPED_TRACE(c.pluginCode);
        // The fault below is meant for the first call of its kind, so the counts of the previous
        // round must be gone.
        tc::Reset();
        const std::wstring root = L"ZQ_ROOT_F" + std::to_wstring(c.pluginCode);
        CDirectoryObject dir(m_mgr.get(), nullptr, &m_object, &m_errorCache, m_mgr->GetPendingFile(), nullptr,
                             &m_immediateDelete);
        ASSERT_EQ(0, dir.OpenRootDirectory(root, 0));
        ASSERT_EQ(0, dir.AddOrUpdateEntry(L"a", File(1)));
        // The path is fetched now because the close removes the record file, even when the upload
        // fails.
        const std::wstring recordFile = dir.GetRecordFilePath();
        tc::AddFault({6, 1, tc::FaultKind::FailWithCode, c.pluginCode});
        EXPECT_EQ(c.result, dir.CloseDirectory());
        EXPECT_FALSE(FileExists(recordFile));
        EXPECT_EQ(c.filed, m_errorCache.IsFileExist(root + L".dir"));
        if (c.filed) {
            // The local copy is the image the upload tried to send; the next
            // open reads it and uploads it at its close.
            CDirectoryObject again(m_mgr.get(), nullptr, &m_object, &m_errorCache, m_mgr->GetPendingFile(), nullptr,
                                   &m_immediateDelete);
            // The upload failed, yet the root answers 100 as one that exists: the copy filed in
            // the error cache stands in for the stored object.
            EXPECT_EQ(100, again.OpenRootDirectory(root, 0));
            EXPECT_EQ(0, again.CloseDirectory());
            EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"a", {1, 1}}}),
                      DecodeImage(Image(root)));
            // The filed copy must go once the upload has worked, or a later open would prefer it
            // to newer content.
            EXPECT_FALSE(m_errorCache.IsFileExist(root + L".dir"));
        }
    }
}

TEST_F(DirectoryTest, DeletesRemoveTheTreeAndItsEntries) {
    ASSERT_EQ(0, m_mgr->OpenRootDirectory(L"ZQ_ROOT_D"));
    ASSERT_EQ(0, m_mgr->CreateDirectory(L"ZQ_ROOT_D\\d"));
    ASSERT_EQ(0, m_mgr->CreateDirectory(L"ZQ_ROOT_D\\d\\e"));
    ASSERT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_D\\d\\e"));
    ASSERT_EQ(0, m_mgr->CreateDirectory(L"ZQ_ROOT_D\\empty"));
    ASSERT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_D\\empty"));
    ASSERT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_D\\d"));
    m_mgr->FreeAllCachedDirObjs();
    EXPECT_TRUE(Stored(L"ZQ_ROOT_D\\d\\e"));
    // With 0 as the last argument a directory that still has entries is refused with 23 and
    // nothing is removed; with 1 everything below it goes too.
    EXPECT_EQ(23, m_mgr->DeleteDirectory(L"ZQ_ROOT_D\\d", 0));
    EXPECT_EQ(0, m_mgr->DeleteDirectory(L"ZQ_ROOT_D\\empty", 0));
    EXPECT_FALSE(Stored(L"ZQ_ROOT_D\\empty"));
    EXPECT_EQ(0, m_mgr->DeleteDirectory(L"ZQ_ROOT_D\\d", 1));
    EXPECT_FALSE(Stored(L"ZQ_ROOT_D\\d"));
    EXPECT_FALSE(Stored(L"ZQ_ROOT_D\\d\\e"));
    CloudFindData found;
    // No entry is left at index 0: both deletes also took the name out of the open parent, not
    // just the objects out of the store.
    EXPECT_EQ(17, m_mgr->GetEntryAt(L"ZQ_ROOT_D", 0, &found));
    EXPECT_EQ(7, m_mgr->DeleteDirectory(L"ZQ_ROOT_D\\never", 1));
    EXPECT_EQ(0, m_mgr->CloseDirectory(L"ZQ_ROOT_D"));
    m_mgr->FreeAllCachedDirObjs();
    // The parent's loss of its entries is uploaded like any other change, leaving the bare header.
    EXPECT_EQ("0100000000000000", Hex(Image(L"ZQ_ROOT_D")));
    EXPECT_EQ(0, m_mgr->DeleteRootDirectory(L"ZQ_ROOT_D", 1));
    EXPECT_FALSE(Stored(L"ZQ_ROOT_D"));
    EXPECT_EQ(0u, m_mgr->OpenCount());
}

TEST_F(DirectoryTest, ReplayUploadsPendingDirectoriesAndDropsRecordsItCannotRead) {
    // A run that stops without its shutdown leaves its records behind.
    auto crashed = std::make_unique<CDirectoryObjectMgr>();
    CloudSessionContext context = m_context;
    context.providerToken = L"crash";
    crashed->Init(context);
    ASSERT_EQ(0, crashed->OpenRootDirectory(L"ZQ_ROOT_R"));
    ASSERT_EQ(0, crashed->CreateDirectory(L"ZQ_ROOT_R\\kept"));
    ASSERT_EQ(0, crashed->AddOrUpdateEntry(L"ZQ_ROOT_R\\kept", L"f", File(9)));
    ASSERT_EQ(0, crashed->CreateDirectory(L"ZQ_ROOT_R\\gone"));
    const std::wstring pendingFile = crashed->GetPendingFileName();
    // Read while the three directories are still open, so each has its record in the file: the
    // root, "kept" and "gone", in the order they were opened.
    std::string pending = nox_test::ReadHostFile(HostPath(pendingFile));
    // Simulate the crash: keep the files, forget the objects.
    std::string cacheFolder = HostPath(CCloudGlobals::GetInstance()->GetCacheFolder());
    std::vector<std::string> records;
    // A slot is 2 bytes in front and then the 8194 of the record, hence the step of 8196 and the
    // offset of 2 when reading it.
    for (size_t at = 0; at + 8196 <= pending.size(); at += 8196) {
        CDirectoryObjectMgrDiskCachedData_V2 r;
        r.Deserialize(reinterpret_cast<const uint8_t*>(pending.data() + at + 2));
        records.push_back(HostPath(r.GetLocalFile()));
    }
    ASSERT_EQ(3u, records.size());
    std::map<std::string, std::string> saved;
    // The record files are copied as well, because the shutdown that follows is orderly, unlike a
    // crash, and the files are written back after it.
    for (auto& p : records) saved[p] = nox_test::ReadHostFile(p);
    crashed->DeInit();
    crashed.reset();
    nox_test::WriteHostFile(HostPath(pendingFile), pending);
    for (auto& [p, bytes] : saved) nox_test::WriteHostFile(p, bytes);
    // The record file of "gone" is lost: its record is dropped, nothing uploaded.
    unlink(records[2].c_str());
    // A known empty image is stored for "gone", so an upload or a delete by the replay would be
    // seen.
    tc::PutObjectBytes(L"ZQ_ROOT_R\\gone.dir", "\x01\0\0\0\0\0\0\0"s);
    EXPECT_EQ(0, CDirectoryObjectMgr::SyncPendingDirectories(L"crash", CGLLog::Instance(), &m_object, &m_errorCache,
                                                             nullptr));
    // The root still lists "gone": dropping the record of a directory does not touch its parent,
    // whose own record was readable.
    EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"gone", {0, 0}}, {L"kept", {0, 0}}}),
              DecodeImage(Image(L"ZQ_ROOT_R")));
    EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"f", {1, 9}}}),
              DecodeImage(Image(L"ZQ_ROOT_R\\kept")));
    EXPECT_EQ("0100000000000000", Hex(Image(L"ZQ_ROOT_R\\gone")));
    EXPECT_FALSE(FileExists(pendingFile));
    // The replay removes the record files it has dealt with, so none of them is met again at the
    // next start.
    for (auto& p : records) EXPECT_NE(0, access(p.c_str(), F_OK)) << p;

    // Records whose record file lies outside the cache, or whose object
    // leaves the store's names, are dropped: nothing read, deleted or uploaded.
    const std::string outsideFolder = nox_test::MakeTempFolder("outside");
    // The file has valid content taken from a real record file, so its place outside the cache is
    // the only reason to refuse it.
    nox_test::WriteHostFile(outsideFolder + "/victim.dir", saved[records[0]]);
    std::string bad;
    // Builds a slot as the shared file would hold it: the first byte marks it as in use and the
    // record follows at byte 2. Its stamps match, so the record is not turned away before its
    // paths are looked at.
    const auto add = [&](const std::wstring& object, const std::wstring& local) {
        CDirectoryObjectMgrDiskCachedData_V2 r;
        r.SetObjectName(object);
        r.SetLocalFile(local);
        std::string slot(8196, '\0');
        slot[0] = 1;
        r.Serialize(reinterpret_cast<uint8_t*>(slot.data() + 2));
        bad += slot;
    };
    add(L"ZQ_ROOT_R\\evil.dir", plat::FromUtf8(outsideFolder) + L"\\victim.dir");
    const std::wstring inCache = CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetCacheFolder(), L"x.dir");
    nox_test::WriteHostFile(HostPath(inCache), saved[records[0]]);
    // Here the record file is in its proper place and the object name is at fault: it steps up out
    // of the root with two dots.
    add(L"ZQ_ROOT_R\\..\\evil.dir", inCache);
    nox_test::WriteHostFile(HostPath(pendingFile), bad);
    // Dropping records is not a failure of the replay, so the answer is still 0.
    EXPECT_EQ(0, CDirectoryObjectMgr::SyncPendingDirectories(L"crash", CGLLog::Instance(), &m_object, &m_errorCache,
                                                             nullptr));
    EXPECT_EQ(saved[records[0]], nox_test::ReadHostFile(outsideFolder + "/victim.dir"));
    // The file inside the cache is kept too: a refused record gives no right to delete what it
    // names.
    EXPECT_EQ(saved[records[0]], nox_test::ReadHostFile(HostPath(inCache)));
    EXPECT_FALSE(Stored(L"ZQ_ROOT_R\\evil"));
    // Both readings of the name with the dots are checked, the one below the root and the one it
    // would resolve to.
    EXPECT_FALSE(Stored(L"evil"));
}
