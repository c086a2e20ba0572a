// The job against the real storage library, bound at run time from the
// program folder as the job program binds it.
#include <gtest/gtest.h>

#include "BackupJob.h"
#include "Errors.h"
#include "Files.h"
#include "ReclaimJob.h"
#include "Text.h"
#include "testing/TestSupport.h"

using namespace jobengine;

namespace {

class JobEngineLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string what;
        const std::wstring lib = plat::FromUtf8(nox_test::ProgramFolder() + "/libBlockStore.so");
        ASSERT_EQ(store.Load(lib, &what), 0u) << what;
        root = nox_test::MakeTempFolder("e2e");
        o.source = plat::FromUtf8(root + "/disk.img");
        ASSERT_EQ(MakeSampleDisk(o.source, 3u << 20, 5), 0u);
    }
    // The first session of the source on a new destination.
    BackupReport FirstBackup(const std::string& dest, DWORD piece, DWORD format) {
        o.destination = plat::FromUtf8(root + "/" + dest);
        o.pieceSize = piece;
        o.diskFormat = format;
        EXPECT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        BackupReport report;
        std::string error;
        EXPECT_EQ(RunBackup(store, o, nullptr, &report, &error), 0u) << error;
        return report;
    }
    void Verify(DWORD session, bool withSource) {
        VerifyReport r;
        std::string error;
        EXPECT_EQ(VerifySession(store, o, session, nullptr, &r, &error), 0u) << error;
        EXPECT_EQ(r.comparedWithSource, withSource);
        EXPECT_EQ(r.badChunks, 0u);
        if (withSource) {
            EXPECT_EQ(r.sessionSha256, r.sourceSha256);
        }
    }

    CBlockStoreBinding store;
    JobOptions o;
    std::string root;
};

}  // namespace

TEST_F(JobEngineLibraryTest, FullAndIncrementalReadBackEqualInEveryPieceSizeAndFormat) {
    struct Case {
        const char* dest;
        DWORD piece;
        DWORD format;
    } cases[] = {{"nox-100", 100, 0}, {"nox-2m", 2u << 20, 0}, {"vhd-4097", 4097, 1}};
    std::string sample;
    ASSERT_EQ(plat::ReadWholeFile(o.source, &sample), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        ASSERT_EQ(plat::WriteFileAtomic(o.source, sample), 0u);  // every case starts from the same disk
        const BackupReport full = FirstBackup(c.dest, c.piece, c.format);
        EXPECT_EQ(full.parentSession, 0u);
        ASSERT_EQ(MutateSampleDisk(o.source, 20, 9), 0u);
        BackupReport inc;
        std::string error;
        ASSERT_EQ(RunBackup(store, o, nullptr, &inc, &error), 0u) << error;
        EXPECT_EQ(inc.parentSession, full.session);
        EXPECT_GT(inc.dataBytes, 0u);
        EXPECT_LT(inc.dataBytes, full.dataBytes);
        Verify(full.session, false);
        Verify(inc.session, true);
    }
}

TEST_F(JobEngineLibraryTest, AnUnusableDestinationFailsTheBackupAndKeepsNoJobState) {
    o.destination = plat::FromUtf8(root + "/not-a-folder");
    ASSERT_EQ(plat::WriteFileAtomic(o.destination, std::string("file")), 0u);
    BackupReport r;
    std::string error;
    EXPECT_NE(RunBackup(store, o, nullptr, &r, &error), 0u);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(CompletedSessions(o.destination, o.source).empty());
}

TEST_F(JobEngineLibraryTest, ReclaimScansOnlyTheInterruptedImagesOfRealSessions) {
    const BackupReport full = FirstBackup("reclaim", 2u << 20, 0);
    const std::wstring work = plat::FromUtf8(root + "/work");
    std::vector<ReclaimReport> reports;
    std::string error;
    ASSERT_EQ(RunReclaim(store.CreateReclaimObject, o.destination, work, nullptr, &reports, &error), 0u) << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].scanned);  // the writer keeps the hole file of its own images

    // An interrupted scan of the image is finished over the image as the writer laid it out.
    const std::wstring image = plat::JoinPath(reports[0].sessionFolder, L"disk0000000001.Nox");
    ASSERT_EQ(plat::WriteFileAtomic(image + L".prg", std::string(8, '\0')), 0u);
    ASSERT_EQ(plat::WriteFileAtomic(image + L".holes", std::string(8192 + 8 * 129, '\0')), 0u);
    reports.clear();
    std::vector<double> seen;
    ASSERT_EQ(RunReclaim(store.CreateReclaimObject, o.destination, work, [&](double f) { seen.push_back(f); },
                         &reports, &error),
              0u)
        << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].scanned);
    EXPECT_TRUE(reports[0].complete);
    EXPECT_EQ(reports[0].holes, 0u);  // a fresh image has no gaps
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
    std::string progress;
    ASSERT_EQ(plat::ReadWholeFile(image + L".prg", &progress), 0u);
    EXPECT_EQ(progress, std::string(8, '\xff'));
    Verify(full.session, true);  // the scan reads the image only
}
