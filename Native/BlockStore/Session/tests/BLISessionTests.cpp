// The stream parser on its own: framing across pieces, the cache limit, and
// records that must fail.
#include "Session/BLISession.h"

#include <chrono>
#include <thread>

#include "KernelObjects.h"
#include "SessionTestSupport.h"
#include "Helpers/StoreHelpers.h"

using namespace session_test;

namespace {

// What Write returns once a record has failed. Inside this unnamed namespace it hides the constant
// of the same name and value in session_test.
constexpr DWORD kFailedRecord = 0xF0000007;

// Drives CBLISession directly, with no CQxSession around it. No number is reserved: the session is
// fixed at 1 in a new temporary folder, so the expected paths are known beforehand.
class BLISessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = nox_test::MakeTempFolder("bli");
        root_ = plat::FromUtf8(host_ + "/dest");
        std::filesystem::create_directories(host_ + "/dest");
        parser_.Init(root_, 1);
    }
    std::wstring Folder() { return SessionFolder(root_, 1); }
    // A missing map reads as empty text, because ReadHostFile returns no bytes for a file it
    // cannot open.
    std::string Map() {
        const auto b = ReadHostFile(Host(Folder() + L"\\SessionMap.dsc"));
        return std::string(b.begin(), b.end());
    }

    std::string host_;
    std::wstring root_;
    CBLISession parser_;
};

TEST_F(BLISessionTest, RecordsCutAnywhereAreParsedOnce) {
    std::vector<BYTE> s;
    CBackupStreamBuilder b(&s);
    b.InitBackup(u"VStore");
    const auto data = BlockBytes(3, 1234);
    b.CreateBlock(3, DESC_SECTION_VHD_HEADER);
    b.BlockData(3, 0, data.data(), static_cast<DWORD>(data.size()));
    b.CreateBlock(9, DESC_SECTION_VHD, 3);  // a disk line for disk 3, no file
    b.Dummy(777);
    b.EndOfStream();
    // Pieces of 1, 511, 513 and 1000 bytes in turn.
    const size_t pieces[] = {1, 511, 513, 1000};
    // The four sizes add up to 2025, so the cuts fall at 1, 512, 1025, 2025, 2026, 2537 and so on.
    // The odd sum shifts the cuts against any even record size from round to round, which puts
    // them in different places of a record.
    size_t at = 0;
    for (int i = 0; at < s.size(); ++i) {
        const size_t n = std::min(pieces[i % 4], s.size() - at);
        ASSERT_EQ(0u, parser_.Write(s.data() + at, static_cast<DWORD>(n)));
        at += n;
    }
    EXPECT_TRUE(parser_.ReceivedEndOfStream());
    EXPECT_TRUE(parser_.Close());
    // The block file must hold exactly the 1234 bytes sent, and the map its lines in the order of
    // the CreateBlock calls. Block 9 appears as the line of disk 3, not under its own number.
    EXPECT_EQ(data, ReadHostFile(Host(Folder() + L"\\" + MetaBlockFileName(3))));
    EXPECT_EQ("block0000000003.ctf\t\tVHD_HEADER\r\ndisk0000000003.Nox\t\tVHD\r\n", Map());
}

TEST_F(BLISessionTest, APieceThatWouldOverflowTheCacheIsRefusedWhole) {
    std::vector<BYTE> s;
    CBackupStreamBuilder b(&s);
    b.InitBackup(u"VStore");
    ASSERT_EQ(0u, parser_.Write(s.data(), 100));  // 100 bytes wait in the cache
    // With 100 bytes already waiting, a piece as large as the whole cache is 100 bytes too many.
    std::vector<BYTE> big(CBLISession::kCacheSize, 0);
    // This result differs from kFailedRecord: a refused piece is no failed record and does not
    // stick, so the caller may go on writing.
    EXPECT_EQ(0xFFFFFFFFu, parser_.Write(big.data(), static_cast<DWORD>(big.size())));
    // The cache kept its bytes: the rest of the record completes it.
    ASSERT_EQ(0u, parser_.Write(s.data() + 100, static_cast<DWORD>(s.size() - 100)));
    // The folder exists only if the init record was put together from both parts and carried out.
    EXPECT_TRUE(plat::PathExists(Folder()));
}

TEST_F(BLISessionTest, BrokenRecordsFailAndTheFailureSticks) {
    struct Case {
        const char* name;
        void (*add)(CBackupStreamBuilder&);
    };
    const Case cases[] = {
        {"unknown command 0", [](CBackupStreamBuilder& b) { b.Raw(0); }},
        {"unknown command 10", [](CBackupStreamBuilder& b) { b.Raw(10); }},
        {"disk data for no disk", [](CBackupStreamBuilder& b) { b.DiskData(4, 0, nullptr, 0); }},
        {"block data for no block", [](CBackupStreamBuilder& b) { b.BlockData(4, 0, nullptr, 0); }},
        {"a block created twice",
         [](CBackupStreamBuilder& b) {
             b.CreateBlock(5, DESC_SECTION_SESSION_HEADER);
             b.CreateBlock(5, DESC_SECTION_SESSION_HEADER);
         }},
        {"disk data not in whole sectors",
         [](CBackupStreamBuilder& b) {
             // 1000 bytes are one sector of 512 and 488 left over. The disk is created first, so
             // the length is what is wrong with this record.
             static const std::vector<uint8_t> d(1000, 1);
             b.CreateDisk(1, 1, 0, Geometry(kMiB), kMiB, 1);
             b.DiskData(1, 0, d.data(), 1000);
         }},
        {"a parent session that does not exist",
         [](CBackupStreamBuilder& b) { b.CreateDisk(1, 1, 77, Geometry(kMiB), kMiB, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser for each case, since a failure sticks to the parser that met it. All cases
        // share session 1 and its folder, which works because none of them may leave a map there.
        CBLISession parser;
        parser.Init(root_, 1);
        std::vector<BYTE> s;
        CBackupStreamBuilder b(&s);
        b.InitBackup(u"VStore");
        c.add(b);
        b.EndOfStream();
        // The whole stream goes in with one call, so the same Write that brings the bad record
        // reports it. The end-of-stream command behind it must not rescue the session: Close fails
        // and no map is written.
        EXPECT_EQ(kFailedRecord, parser.Write(s.data(), static_cast<DWORD>(s.size())));
        EXPECT_EQ(kFailedRecord, parser.Write(s.data(), 512));
        EXPECT_FALSE(parser.Close());
        EXPECT_FALSE(plat::PathExists(Folder() + L"\\SessionMap.dsc"));
    }
}

TEST_F(BLISessionTest, BytesAfterTheEndAreNotParsed) {
    std::vector<BYTE> s;
    CBackupStreamBuilder b(&s);
    b.InitBackup(u"VStore");
    b.EndOfStream();
    b.Raw(10);  // would fail if it were parsed
    EXPECT_EQ(0u, parser_.Write(s.data(), static_cast<DWORD>(s.size())));
    EXPECT_TRUE(parser_.Close());
    EXPECT_EQ("", Map());
}

TEST_F(BLISessionTest, ABackupWaitsForARunningPurgeAndAsksItToStop) {
    // The lock name comes from the destination's folder, which exists.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(Folder())));
    std::wstring lock;
    ASSERT_TRUE(GetDestinationLockName(Folder(), lock));
    std::unique_ptr<plat::NamedMutex> purge;
    // Mutex and stop event both exist before the parser sees its first byte, so the init record
    // meets a purge that is already running.
    ASSERT_EQ(0u, plat::NamedMutex::Create(lock + kPurgeMutexSuffix, true, &purge));
    std::unique_ptr<plat::NamedEvent> stop;
    ASSERT_EQ(0u, plat::NamedEvent::Create(PurgeStopEventName(lock), true, false, &stop));
    // The purge ends when it sees the stop request.
    std::thread purgeThread([&] {
        // The limit of ten seconds turns a stop request that never comes into a failed test
        // instead of an endless wait.
        EXPECT_EQ(WAIT_OBJECT_0, stop->Wait(10000));
        purge->Release();
        purge.reset();
    });
    std::vector<BYTE> s;
    CBackupStreamBuilder b(&s);
    b.InitBackup(u"VStore");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, parser_.Write(s.data(), static_cast<DWORD>(s.size())));
    purgeThread.join();
    // The purge thread lets go as soon as it is asked, so a delay of 900 ms or more has to come
    // from the backup's side of the handshake.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // While the session lives its backup/restore mutex tells purges to keep off.
    std::unique_ptr<plat::NamedMutex> br;
    EXPECT_EQ(0u, plat::NamedMutex::Open(lock + kBackupRestoreMutexSuffix, &br));
}

}  // namespace
