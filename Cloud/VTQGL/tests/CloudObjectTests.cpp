// The cloud object: loading plug-ins by vendor type from the cloud home
// folder, result-code mapping, and whole-object transfers against the test
// plug-in (scripted faults, call order) and the file-share plug-in (real files).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "CloudObject/CloudObject.h"
#include "CloudTestHome.h"
#include "Files.h"
#include "InitDocumentForTests.h"
#include "TestConnectorControl.h"

namespace tc = testconnector;

namespace {

// Runs a CCloudObject against plug-ins linked into the home folder. Tests steer and observe the
// test plug-in through tc: its calls are logged and counted by slot number, and a tc::Fault names
// the slot, which call to hit, the kind and, for FailWithCode, the plug-in's code.
class CloudObjectTest : public CloudHomeTest {
protected:
    void SetUp() override {
        CloudHomeTest::SetUp();
        tc::Reset();
        // The test plug-in serves the S3 vendor types; the real file-share plug-in type 4.
        Link("libTestConnector.so", "libS3Connector.so");
        Link("libShareConnector.so", "libShareConnector.so");
    }
    void TearDown() override {
        // The plug-in goes first, while the home folder it was loaded from is still in place.
        m_object.ReleasePlugin();
        CloudHomeTest::TearDown();
    }
    // ASSERT_EQ leaves only this helper, so SetUp carries on after a failed link, with the test
    // already marked as failed.
    void Link(const std::string& built, const std::string& as) {
        std::string target = nox_test::ProgramFolder() + "/" + built;
        ASSERT_EQ(0, symlink(target.c_str(), (m_home + "/" + as).c_str())) << as;
    }
    // This makes the first plug-in call, which is why the expected call logs below start with slot
    // 0.
    void InitTestPlugin() { ASSERT_EQ(0, m_object.InitWithDocument(kVendorAmazonS3, L"<doc/>")); }

    CCloudObject m_object;
};

TEST(MapPluginError, FollowsTheTable) {
    // Each pair is the plug-in's code, then the library's. Codes 601 to 606 pass through
    // unchanged, while their neighbours 600 and 607 fall to 15, the answer for codes without a
    // mapping of their own. Several codes may share an answer: 3 and 7 both give 416.
    const std::vector<std::pair<int, int>> table = {
        {0, 0},     {3, 416},  {7, 416},  {15, 406}, {16, 409},  {18, 404},  {25, 407},  {28, 407},  {30, 407},
        {26, 405},  {27, 408}, {32, 426}, {34, 419}, {35, 26},   {37, 412},  {38, 415},  {39, 417},  {42, 420},
        {43, 421},  {44, 427}, {45, 428}, {46, 429}, {601, 601}, {602, 602}, {603, 603}, {604, 604}, {605, 605},
        {606, 606}, {600, 15}, {607, 15}, {-1, 15},  {1, 15},    {24, 15},   {102, 15},  {40, 15},
    };
    for (const auto& [plugin, library] : table) EXPECT_EQ(library, CCloudObject::MapPluginError(plugin)) << plugin;
}

TEST(PluginFiles, ByVendorType) {
    // The name carries its own leading backslash because it is appended directly to the home
    // folder's path.
    EXPECT_STREQ(L"\\libS3Connector.so", CCloudObject::PluginFileForVendor(0));
    EXPECT_STREQ(CCloudObject::PluginFileForVendor(0), CCloudObject::PluginFileForVendor(5));
    EXPECT_STREQ(L"\\libAzureConnector.so", CCloudObject::PluginFileForVendor(1));
    EXPECT_STREQ(CCloudObject::PluginFileForVendor(1), CCloudObject::PluginFileForVendor(6));
    EXPECT_STREQ(CCloudObject::PluginFileForVendor(1), CCloudObject::PluginFileForVendor(7));
    EXPECT_STREQ(L"\\libShareConnector.so", CCloudObject::PluginFileForVendor(4));
    EXPECT_STREQ(L"\\libIrmConnector.so", CCloudObject::PluginFileForVendor(2));
    // A null name stands for a vendor type without a plug-in; the next test shows it ending in
    // answer 16.
    for (int none : {3, 8, -1}) EXPECT_EQ(nullptr, CCloudObject::PluginFileForVendor(none)) << none;
}

// The object must stay usable after the refusal: the plug-in pointer is null and ReleasePlugin
// still answers 0 with nothing loaded.
TEST_F(CloudObjectTest, VendorTypesWithoutAPluginAnswer16WithoutALoadAttempt) {
    for (int vendor : {3, 8, -1}) {
        CCloudObject object;
        EXPECT_EQ(16, object.InitWithDocument(vendor, L"<doc/>"));
        EXPECT_EQ(nullptr, object.GetPlugin());
        EXPECT_EQ(0, object.ReleasePlugin());
    }
    EXPECT_TRUE(LogHas(L":Plugin Library not available"));
    // A load attempt on an absent file would log this text, so its absence shows that the vendor
    // type was turned down beforehand.
    EXPECT_FALSE(LogHas(L"Failed to load library"));
}

TEST_F(CloudObjectTest, AMissingPluginFileIsLoggedWithItsPath) {
    EXPECT_EQ(16, m_object.InitWithDocument(kVendorAzure, L"<doc/>"));
    std::wstring path = plat::FromUtf8(m_home) + L"\\libAzureConnector.so";
    std::wstring text = LogText();
    // The path follows the message text without a space, and 2 is the system's code for a file
    // that was not found.
    size_t failed = text.find(L":Failed to load library" + path + L" LastError:2\r\n");
    ASSERT_NE(std::wstring::npos, failed) << plat::ToUtf8(text);
    // Searching from the first hit also checks the order: the load failure is logged before the
    // general message.
    EXPECT_NE(std::wstring::npos, text.find(L":Plugin Library not available", failed));
    CCloudObject other;
    // OpenPlugin gives the same answer as InitWithDocument, but its log line also names the vendor
    // type.
    EXPECT_EQ(16, other.OpenPlugin(kVendorAzure));
    EXPECT_TRUE(LogHas(L"Plugin Library not available. VendorType:1"));
}

TEST_F(CloudObjectTest, InitHandsTheDocumentOverAndReleaseEndsThePlugin) {
    EXPECT_EQ(0, m_object.InitWithDocument(kVendorWalrusS3, L"<the document/>"));
    EXPECT_EQ(L"<the document/>", tc::LastInitDocument());
    EXPECT_EQ(0, m_object.ReleasePlugin());
    EXPECT_EQ(1u, tc::CallCount(2));   // DeInit
    EXPECT_EQ(1u, tc::CallCount(48));  // Release

    // Clears the counters, so the counts below belong to the second object alone.
    tc::Reset();
    CCloudObject opened;
    // OpenPlugin loads without initialising, which is enough to ask for the size range. Release
    // then has to skip DeInit but still call the plug-in's Release.
    EXPECT_EQ(0, opened.OpenPlugin(kVendorAmazonS3));
    uint64_t minimum = 0, standard = 0, maximum = 0;
    EXPECT_EQ(0, opened.GetPlugin()->GetDefaultObjectSizeRange(&minimum, &standard, &maximum));
    opened.ReleasePlugin();
    EXPECT_EQ(0u, tc::CallCount(2));  // never initialised: no DeInit
    EXPECT_EQ(1u, tc::CallCount(48));
}

TEST_F(CloudObjectTest, AFailedInitIsMappedLoggedAndStillDeInitialised) {
    // Has to be in place before InitWithDocument, since it hits the first call of slot 0. The
    // plug-in's 3 becomes 416 through MapPluginError.
    tc::AddFault({0, 1, tc::FaultKind::FailWithCode, 3});
    EXPECT_EQ(416, m_object.InitWithDocument(kVendorAmazonS3, L"<doc/>"));
    EXPECT_TRUE(LogHas(L":CCloudObject::Init:416"));
    m_object.ReleasePlugin();
    // DeInit is owed once Init has been called, even if Init failed; only an object that was
    // merely opened goes without it.
    EXPECT_EQ(1u, tc::CallCount(2));
}

TEST_F(CloudObjectTest, UploadOfANewObjectCreatesWritesAndCloses) {
    InitTestPlugin();
    const std::string data = "metadata image";
    EXPECT_EQ(0, m_object.UploadCloudFile(L"ZQ_ROOT_\\a.meta", data.data(), data.size()));
    // In order: Init, the existence check (28), create (25), two metadata calls (7), write (6) and
    // close (8). The metadata is set before the bytes are written.
    EXPECT_EQ((std::vector<int>{0, 28, 25, 7, 7, 6, 8}), tc::CallLog());
    std::string stored;
    ASSERT_TRUE(tc::GetObjectBytes(L"ZQ_ROOT_\\a.meta", &stored));
    EXPECT_EQ(data, stored);
    std::wstring size, created;
    ASSERT_TRUE(tc::GetObjectProperty(L"ZQ_ROOT_\\a.meta", L"Size", &size));
    ASSERT_TRUE(tc::GetObjectProperty(L"ZQ_ROOT_\\a.meta", L"CreationTime", &created));
    // Size is kept as decimal text, 14 for the 14 characters of the data. The time has the form
    // 2014-03-09T17:05:00: 19 characters, with the T at index 10.
    EXPECT_EQ(L"14", size);
    EXPECT_EQ(19u, created.size());
    EXPECT_EQ(L'T', created[10]);
}

TEST_F(CloudObjectTest, UploadOfAnExistingObjectUpdatesItByName) {
    InitTestPlugin();
    // Puts the object straight into the plug-in's store; the call log checked below shows no entry
    // for it.
    tc::PutObjectBytes(L"x.dir", "old");
    EXPECT_EQ(0, m_object.UploadCloudFile(L"x.dir", "newer", 5));
    // An existing object takes a single update call (23), with no create, write or close and no
    // separate metadata call, yet its Size must follow the new content.
    EXPECT_EQ((std::vector<int>{0, 28, 23}), tc::CallLog());
    std::string stored;
    tc::GetObjectBytes(L"x.dir", &stored);
    EXPECT_EQ("newer", stored);
    std::wstring size;
    ASSERT_TRUE(tc::GetObjectProperty(L"x.dir", L"Size", &size));
    EXPECT_EQ(L"5", size);
}

TEST_F(CloudObjectTest, UploadFailuresAnswerTheMappedCodeOfTheFailingStep) {
    struct Case {
        bool exists;
        tc::Fault fault;
        int answer;
        const wchar_t* logLine;
    };
    // Each row breaks one step, and the log line shows the plug-in's own code while the answer is
    // the mapped one, as with 32 and 426. The exceptions are the existence check, whose 605 maps
    // to itself, and a create that succeeds with an empty name: it logs 0 but answers 410. Code 99
    // has no mapping and gives 15.
    const std::vector<Case> cases = {
        {false, {28, 1, tc::FaultKind::FailWithCode, 605}, 605, L"IsObjectExist failed with error: 605"},
        {false, {25, 1, tc::FaultKind::FailWithCode, 3}, 416, L"CreateCachedObject1 failed. ErrorId:3"},
        {false, {25, 1, tc::FaultKind::SucceedWithEmptyName}, 410, L"CreateCachedObject1 failed. ErrorId:0"},
        {false, {7, 2, tc::FaultKind::FailWithCode, 32}, 426, L"SetObjectMetaData failed. ErrorId:32"},
        {false, {6, 1, tc::FaultKind::FailWithCode, 44}, 427, L"WriteObject failed. ErrorId:44"},
        {false, {8, 1, tc::FaultKind::FailWithCode, 601}, 601, L"CloseObject failed. ErrorId:601"},
        {true, {23, 1, tc::FaultKind::FailWithCode, 99}, 15, L"UpdateCachedObjectByName failed. ErrorId:99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.logLine));
        tc::Reset();
        CCloudObject object;
        ASSERT_EQ(0, object.InitWithDocument(kVendorAmazonS3, L"<doc/>"));
        if (c.exists) tc::PutObjectBytes(L"obj", "old");
        // Added after the initialisation and the stored object, so that it meets the upload's own
        // calls.
        tc::AddFault(c.fault);
        EXPECT_EQ(c.answer, object.UploadCloudFile(L"obj", "abc", 3));
        // Shows that the fault really struck; otherwise the row would not have tested its step.
        EXPECT_EQ(0u, tc::PendingFaults());
        EXPECT_TRUE(LogHas(c.logLine));
        std::string stored;
        if (c.exists) {  // a failed update leaves the object as it was
            EXPECT_TRUE(tc::GetObjectBytes(L"obj", &stored));
            EXPECT_EQ("old", stored);
        }
        // A handle that was handed out is closed again, also after a failure.
        if (tc::CallCount(25) > 0 && c.fault.kind != tc::FaultKind::SucceedWithEmptyName && c.fault.slot != 25) {
            // Exactly one close, also in the row where the close itself fails: it is not tried
            // again.
            EXPECT_EQ(1u, tc::CallCount(8));
        }
        object.ReleasePlugin();
    }
}

// One initialised object serves all rows, so the plug-in's call counters run on from row to row
// and are compared as differences. An empty object answers 416, just like a missing one.
TEST_F(CloudObjectTest, DownloadReadsTheWholeObjectOrAnswersWhyNot) {
    InitTestPlugin();
    tc::PutObjectBytes(L"full", "0123456789");
    tc::PutObjectBytes(L"empty", "");
    struct Case {
        const wchar_t* name;
        std::vector<tc::Fault> faults;
        int answer;
        std::string bytes;  // what the holder and size show on success
    };
    const std::vector<Case> cases = {
        {L"full", {}, 0, "0123456789"},
        {L"missing", {}, 416, ""},
        {L"empty", {}, 416, ""},
        {L"full", {{10, 0, tc::FaultKind::DeliverFewerBytes, 0, 4}}, 0, "012345"},
        {L"full", {{10, 0, tc::FaultKind::FailWithCode, 605}}, 605, ""},
        {L"full", {{12, 0, tc::FaultKind::FailWithCode, 27}}, 408, ""},
        {L"full", {{9, 0, tc::FaultKind::SucceedWithEmptyName}}, 416, ""},
        {L"full", {{8, 0, tc::FaultKind::FailWithCode, 25}}, 407, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name) + " " + std::to_string(c.answer));
        uint64_t opens = tc::CallCount(9), closes = tc::CallCount(8);
        for (tc::Fault f : c.faults) {
            // The zero in the table is replaced by the number of the next call: if the slot has
            // been called three times so far, the fault goes to the fourth.
            f.nthCall = tc::CallCount(f.slot) + 1;
            tc::AddFault(f);
        }
        std::unique_ptr<uint8_t[]> holder;
        // Starts at a value the call must overwrite: fromLocal has to come back as 0 on failures
        // too, whereas size is looked at only after success.
        uint8_t fromLocal = 7;
        uint64_t size = 99;
        EXPECT_EQ(c.answer, m_object.DownloadCloudFile(c.name, holder, &fromLocal, &size));
        EXPECT_EQ(0, fromLocal);
        if (c.answer == 0) {
            ASSERT_TRUE(holder);
            // The returned size is the number of bytes delivered, not the object's length: with 4
            // of the 10 bytes held back, size is 6 and the text is 012345.
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(holder.get()), size));
        } else {
            // A failure hands out no buffer, even where only the close failed after the read.
            EXPECT_FALSE(holder);
        }
        // Every handle that was opened is closed again.
        bool opened = tc::CallCount(9) > opens && c.answer != 416;
        // Rows answering 416 are left out, since slot 9 may have been called there without
        // yielding a handle.
        if (opened) {
            EXPECT_EQ(closes + 1, tc::CallCount(8));
        }
    }
    EXPECT_TRUE(LogHas(L"The size returned is 0"));
}

TEST_F(CloudObjectTest, ALocalCopyIsPreferredUnlessTheCloudsIsNewer) {
    InitTestPlugin();
    // The same file as in the next line, written in the library's form with backslashes.
    std::wstring local = plat::FromUtf8(m_home) + L"\\VTQ\\ErrorCache\\copy.meta";
    nox_test::WriteHostFile(m_home + "/VTQ/ErrorCache/copy.meta", "local copy");
    tc::PutObjectBytes(L"obj", "cloud copy");
    // As UTC this is 1394384700, the number the rows below are built around.
    tc::SetObjectProperty(L"obj", L"CreationTime", L"2014-03-09T17:05:00");
    struct Case {
        const wchar_t* name;
        int64_t localTime;
        std::string bytes;
        uint8_t fromLocal;
    };
    // The cloud's object wins only when strictly newer: one second older locally gives the cloud
    // copy, equal times give the local one. Without a cloud object the local copy is taken even
    // with time 0.
    const std::vector<Case> cases = {
        {L"obj", 1394384700 - 1, "cloud copy", 0},  // the cloud's is newer
        {L"obj", 1394384700, "local copy", 1},      // as new
        {L"obj", 1394384700 + 60, "local copy", 1},
        {L"gone", 0, "local copy", 1},  // not in the cloud
    };
    for (const Case& c : cases) {
        std::unique_ptr<uint8_t[]> holder;
        uint8_t fromLocal = 9;
        uint64_t size = 0;
        EXPECT_EQ(0, m_object.DownloadPreferringLocalCopy(c.name, holder, c.localTime, local, &fromLocal, &size));
        EXPECT_EQ(c.fromLocal, fromLocal);
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(holder.get()), size));
    }
    // The three rows for obj each open and close the cloud object, including the two answered from
    // disk; the row for gone gets no handle.
    EXPECT_EQ(3u, tc::CallCount(8)) << "every handle handed out is closed";
}

// Missing files and folders both answer -1 rather than a mapped plug-in code, and a failed read
// leaves the caller's buffer in place.
TEST_F(CloudObjectTest, ReadFromDiskAnswersItsOwnCodes) {
    std::unique_ptr<uint8_t[]> holder(new uint8_t[1]);
    uint8_t* before = holder.get();
    EXPECT_EQ(-1, m_object.ReadFromDisk(plat::FromUtf8(m_home) + L"\\missing", holder));
    EXPECT_EQ(before, holder.get());
    EXPECT_EQ(-1, m_object.ReadFromDisk(plat::FromUtf8(m_home) + L"\\VTQ", holder));
    nox_test::WriteHostFile(m_home + "/file", "bytes");
    uint64_t size = 0;
    // Success replaces the one-byte buffer the holder had; the size argument, left out above, is
    // optional.
    EXPECT_EQ(0, m_object.ReadFromDisk(plat::FromUtf8(m_home) + L"\\file", holder, &size));
    EXPECT_EQ("bytes", std::string(reinterpret_cast<char*>(holder.get()), size));
}

TEST_F(CloudObjectTest, AccountNameIsAskedOnceAndSmallOperationsMapTheirCodes) {
    InitTestPlugin();
    std::wstring name;
    EXPECT_EQ(0, m_object.GetUniqueAccountName(&name));
    // Answered from the name kept by the first call, so slot 37 is counted once.
    EXPECT_EQ(0, m_object.GetUniqueAccountName(&name));
    EXPECT_EQ(L"TEST_ACCOUNT", name);
    EXPECT_EQ(1u, tc::CallCount(37));

    tc::AddFault({20, 1, tc::FaultKind::FailWithCode, 3});
    // Code 3 would map to 416, but deleting an object that is not there counts as done and answers
    // 0.
    EXPECT_EQ(0, m_object.DeleteObject(L"missing"));

    int exists = 5;
    tc::PutObjectBytes(L"here", "x");
    EXPECT_EQ(0, m_object.IsCloudObjectExist(L"here", &exists));
    EXPECT_EQ(1, exists);
    // Aims at the second existence check of this test; the first was the successful one just
    // above.
    tc::AddFault({28, 2, tc::FaultKind::FailWithCode, 39});
    EXPECT_EQ(417, m_object.IsCloudObjectExist(L"here", &exists));

    uint64_t actual = 0;
    EXPECT_EQ(0, m_object.GetObjectActualSize(3, 4096, &actual));
    EXPECT_EQ(4096u, actual);
}

// Only a successful answer may be kept. The failed call also empties the caller's string, and the
// next call asks the plug-in again, now without a fault.
TEST_F(CloudObjectTest, AFailedAccountNameIsNotKept) {
    InitTestPlugin();
    tc::AddFault({37, 1, tc::FaultKind::FailWithCode, 605});
    std::wstring name = L"x";
    EXPECT_EQ(605, m_object.GetUniqueAccountName(&name));
    EXPECT_EQ(L"", name);
    EXPECT_EQ(0, m_object.GetUniqueAccountName(&name));
    EXPECT_EQ(L"TEST_ACCOUNT", name);
}

TEST_F(CloudObjectTest, TransfersThroughTheFileSharePlugin) {
    std::string root = nox_test::MakeTempFolder("share");
    tc::FileSystemAccount account;
    // The folder is given with a trailing backslash, which the account name below does not
    // contain.
    account.folder = plat::FromUtf8(root) + L"\\";
    ASSERT_EQ(0, m_object.InitWithDocument(kVendorFileSystem, tc::FileSystemInitDocument(account)));
    std::wstring name;
    EXPECT_EQ(0, m_object.GetUniqueAccountName(&name));
    EXPECT_EQ(L"NTFS_" + plat::FromUtf8(root), name);

    // Larger than 64 KiB and with zero bytes in it, so a transfer that stopped at a terminator or
    // kept the size in 16 bits would show up.
    std::string image(70000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    EXPECT_EQ(0, m_object.UploadCloudFile(L"ZQ_ROOT_\\top\\sub.dir", image.data(), image.size()));
    // The folders ZQ_ROOT_ and top did not exist in the new share; the upload creates them, with
    // backslashes in the object name separating folders.
    EXPECT_EQ(image, nox_test::ReadHostFile(root + "/ZQ_ROOT_/top/sub.dir"));
    EXPECT_EQ(0, m_object.UploadCloudFile(L"ZQ_ROOT_\\top\\sub.dir", "short", 5));  // replaced whole
    // Nothing of the 70000 bytes may remain behind the five new ones.
    EXPECT_EQ("short", nox_test::ReadHostFile(root + "/ZQ_ROOT_/top/sub.dir"));

    std::unique_ptr<uint8_t[]> holder;
    uint64_t size = 0;
    // The fromLocal argument may be null when the caller does not need it.
    EXPECT_EQ(0, m_object.DownloadCloudFile(L"ZQ_ROOT_\\top\\sub.dir", holder, nullptr, &size));
    EXPECT_EQ("short", std::string(reinterpret_cast<char*>(holder.get()), size));
    EXPECT_EQ(416, m_object.DownloadCloudFile(L"ZQ_ROOT_\\none", holder, nullptr, &size));
    EXPECT_EQ(26, m_object.UploadCloudFile(L"..\\escape", "x", 1));  // refused, mapped to "Invalid Path."
    // The refusal has to come before any write: no file may appear beside the share's root.
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(root + "/../escape")));
}

}  // namespace
