// The purge of versions past the number to keep: dropped versions leave the
// local catalog and the destination, kept ones restore equal and the bitmap
// marks exactly their clusters; what an interrupted purge left below the
// oldest kept version goes at the next purge; and a purging process killed at
// random points never leaves a master (local or at the destination) listing a
// version whose file is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "ArchiveRoad.h"
#include "Paths/ArchivePaths.h"
#include "StoredFiles.h"

using namespace archive_test;

namespace {

constexpr uint32_t kBlock = 4096;

const std::vector<SourceFile> kFiles = {
    {L"C:\\p\\small.bin", 9000},
    {L"C:\\p\\chunk.bin", 1048576 + 1},
    {L"C:\\p\\sub\\three.bin", 3 * 1048576 - 5},
};

// Version v of file f: a few blocks changed per version after the first;
// *changed receives the blocks version v changed.
std::string Content(size_t f, uint32_t v, std::vector<uint32_t>* changed = nullptr) {
    std::string s = Pattern(kFiles[f].size, static_cast<unsigned>(f + 11));
    const uint32_t count = static_cast<uint32_t>((s.size() + kBlock - 1) / kBlock);
    for (uint32_t step = 2; step <= v; ++step) {
        std::vector<uint32_t> blocks = {(step * 3) % count, (step * 11) % count, count - 1};
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        for (uint32_t b : blocks) s[size_t{b} * kBlock] = static_cast<char>(step * 29 + b);
        if (changed && step == v) *changed = blocks;
    }
    return s;
}

class ArchivePurgeTest : public ArchiveRoadTest {
protected:
    void SetUp() override {
        ArchiveRoadTest::SetUp();
        m_pending = nox_test::MakeTempFolder("purgepending");
    }
    std::wstring Local(size_t f, const std::wstring& suffix) const {
        return archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), L"",
                                                kFiles[f].source) +
               L"\\" + archive::FileNameOf(kFiles[f].source) + suffix;
    }
    std::wstring Cloud(size_t f, const std::wstring& suffix) const {
        return archive::CloudDirectoryOf(archive::HostNodeName(), kFiles[f].source) + L"\\" +
               archive::FileNameOf(kFiles[f].source) + suffix;
    }
    static std::wstring VersionSuffix(uint32_t v) { return L"." + std::to_wstring(v) + L".NoxF"; }
    // {starting, incremental} of a master file's image, {0, 0} when it is none.
    static std::pair<uint32_t, uint32_t> Counters(const std::string& master) {
        if (U32(master, 0) != 76543) return {0, 0};
        return {U32(master, 12), U32(master, 16)};
    }
    std::pair<uint32_t, uint32_t> LocalListed(size_t f) const {
        std::string m;
        if (plat::ReadWholeFile(Local(f, L".NoxM"), &m) != 0) return {0, 0};
        return Counters(m);
    }
    std::string CloudMaster(size_t f) {
        const std::wstring copy = plat::FromUtf8(nox_test::MakeTempFolder("cloudmaster")) + L"/m";
        std::string bytes;
        if (DownloadForTest(copy, Cloud(f, L".NoxM"))) (void)plat::ReadWholeFile(copy, &bytes);
        return bytes;
    }
    bool CloudHas(size_t f, uint32_t v) { return CloudInfo(Cloud(f, VersionSuffix(v))) == 0; }

    // Archives the versions after the newest listed one, up to `last`.
    bool ArchiveUpTo(uint32_t last) {
        IFileStoreApp* app = InitFileStore();
        if (!app) return false;
        bool ok = true;
        for (size_t f = 0; f < kFiles.size() && ok; ++f) {
            for (uint32_t v = LocalListed(f).second + 1; v <= last && ok; ++v) {
                std::vector<uint32_t> changed;
                Streams streams = {Stream{0x80, u"$DATA", false, Content(f, v, &changed)}};
                std::map<size_t, std::vector<uint32_t>> rewrite;
                if (v > 1) rewrite[0] = changed;
                ok = Archive(app, kFiles[f].source, streams, kBlock, rewrite);
            }
        }
        EndFileStore(&app);
        return ok;
    }

    // Every version a master lists has its file, locally for the local master
    // and at the destination for the destination's, and the local ones
    // restore equal. Empty when all hold, else what failed.
    std::string ListedVersionsAreWhole() {
        std::string failures;
        for (size_t f = 0; f < kFiles.size(); ++f) {
            const std::string name = plat::ToUtf8(kFiles[f].source);
            auto [start, last] = LocalListed(f);
            if (last == 0) continue;  // never archived whole
            for (uint32_t v = start; v <= last; ++v) {
                if (!plat::PathExists(Local(f, VersionSuffix(v))))
                    failures += name + ": local version " + std::to_string(v) + " listed but gone\n";
                Streams back;
                if (!Restore(kFiles[f].source, v - start + 1, &back) || back.size() != 1 ||
                    back[0].bytes != Content(f, v))
                    failures += name + ": version " + std::to_string(v) + " does not restore equal\n";
            }
            auto [cloudStart, cloudLast] = Counters(CloudMaster(f));
            for (uint32_t v = cloudStart; cloudLast != 0 && v <= cloudLast; ++v)
                if (!CloudHas(f, v)) failures += name + ": cloud version " + std::to_string(v) + " listed but gone\n";
        }
        return failures;
    }

    std::string m_pending;
};

TEST_F(ArchivePurgeTest, VersionsBeyondTheNumberToKeepLeaveTheCatalogAndTheDestination) {
    PrepareJob(plat::FromUtf8(m_dest), 10);
    OpenSession();
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str()));
    ASSERT_TRUE(ArchiveUpTo(5));

    // A number to keep of 0 keeps everything; so does one above the count.
    uint32_t files = 99, versions = 99;
    for (uint32_t keep : {0u, 5u, 6u}) {
        m_job.usRestPoint = keep;
        EXPECT_TRUE(PurgeArchivedVersions(&files, &versions)) << keep;
        EXPECT_EQ(0u, files);
        EXPECT_EQ(0u, versions);
    }
    m_job.usRestPoint = 2;
    ASSERT_TRUE(PurgeArchivedVersions(&files, &versions));
    EXPECT_EQ(3u, files);
    EXPECT_EQ(9u, versions);
    for (size_t f = 0; f < kFiles.size(); ++f) {
        SCOPED_TRACE(plat::ToUtf8(kFiles[f].source));
        EXPECT_EQ(std::make_pair(4u, 5u), LocalListed(f));
        for (uint32_t v = 1; v <= 5; ++v) {
            EXPECT_EQ(v >= 4, plat::PathExists(Local(f, VersionSuffix(v)))) << v;
            EXPECT_EQ(v >= 4, CloudHas(f, v)) << v;
        }
        for (uint32_t kept = 1; kept <= 2; ++kept) {
            Streams back;
            ASSERT_TRUE(Restore(kFiles[f].source, kept, &back));
            ASSERT_EQ(1u, back.size());
            EXPECT_TRUE(back[0].bytes == Content(f, kept + 3)) << kept;
        }
        // The bitmap marks exactly the clusters of the kept versions; the destination's master is the local one.
        std::set<uint64_t> used;
        for (uint32_t v = 4; v <= 5; ++v) {
            std::string bytes;
            ASSERT_EQ(0u, plat::ReadWholeFile(Local(f, VersionSuffix(v)), &bytes));
            for (uint64_t c : ClustersOf(bytes)) used.insert(c);
        }
        std::string master;
        ASSERT_EQ(0u, plat::ReadWholeFile(Local(f, L".NoxM"), &master));
        EXPECT_TRUE(used == BitmapOf(master, kBlock));
        EXPECT_TRUE(master == CloudMaster(f));
    }
    // Nothing more to drop.
    EXPECT_TRUE(PurgeArchivedVersions(&files, &versions));
    EXPECT_EQ(0u, versions);
    // The archive goes on from the purged state: version 6 joins, 4 leaves.
    ASSERT_TRUE(ArchiveUpTo(6));
    EXPECT_EQ(std::make_pair(5u, 6u), LocalListed(0));
    EXPECT_EQ("", ListedVersionsAreWhole());
    DeInitAsyncMetdataUploadMgr();
    CloseSession();
}

TEST_F(ArchivePurgeTest, FilesAnInterruptedPurgeLeftBelowTheOldestKeptVersionGoAtTheNextPurge) {
    PrepareJob(plat::FromUtf8(m_dest), 10);
    OpenSession();
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str()));
    ASSERT_TRUE(ArchiveUpTo(4));
    m_job.usRestPoint = 2;
    uint32_t files = 0, versions = 0;
    ASSERT_TRUE(PurgeArchivedVersions(&files, &versions));
    ASSERT_EQ(std::make_pair(3u, 4u), LocalListed(0));
    // What a kill after the master was written leaves: the dropped versions'
    // files, locally (file 0) and at the destination (file 1, two of them).
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(Local(0, VersionSuffix(3)), &bytes));
    ASSERT_EQ(0u, plat::WriteFileAtomic(Local(0, VersionSuffix(2)), bytes));
    ASSERT_EQ(0u, plat::WriteFileAtomic(Local(0, VersionSuffix(1)), bytes));
    for (uint32_t v : {1u, 2u}) {
        const std::wstring copy = Local(1, VersionSuffix(v));
        ASSERT_EQ(0u, plat::WriteFileAtomic(copy, bytes));
        int fault = 0;
        ASSERT_EQ(0u, archive::UploadMetaDataFileToCloud(
                          copy, archive::CloudDirectoryOf(archive::HostNodeName(), kFiles[1].source), &fault));
        ASSERT_EQ(0u, plat::Fs().Delete(copy));
        ASSERT_TRUE(CloudHas(1, v));
    }
    ASSERT_TRUE(PurgeArchivedVersions(&files, &versions));
    EXPECT_EQ(0u, versions);
    for (uint32_t v : {1u, 2u}) {
        EXPECT_FALSE(plat::PathExists(Local(0, VersionSuffix(v)))) << v;
        EXPECT_FALSE(CloudHas(1, v)) << v;
    }
    EXPECT_TRUE(CloudHas(1, 3));
    EXPECT_EQ("", ListedVersionsAreWhole());

    // A master copied into another folder of the catalog belongs elsewhere: left alone.
    std::string master;
    ASSERT_EQ(0u, plat::ReadWholeFile(Local(0, L".NoxM"), &master));
    const std::wstring stray = Local(2, L"-copy.NoxM");
    ASSERT_EQ(0u, plat::WriteFileAtomic(stray, master));
    EXPECT_TRUE(PurgeArchivedVersions(&files, &versions));
    EXPECT_TRUE(plat::PathExists(stray));
    // A damaged master fails the purge and is left as it is.
    ASSERT_EQ(0u, plat::WriteFileAtomic(stray, master.substr(0, 100)));
    EXPECT_FALSE(PurgeArchivedVersions(&files, &versions));
    std::string left;
    ASSERT_EQ(0u, plat::ReadWholeFile(stray, &left));
    EXPECT_EQ(100u, left.size());
    DeInitAsyncMetdataUploadMgr();
    CloseSession();
}

// The destination folder that holds the objects whose names start with prefix.
std::string FolderHolding(const std::string& root, const std::string& prefix) {
    for (const auto& [name, content] : nox_test::HostTreeOf(root)) {
        const size_t slash = name.find_last_of('/');
        if (content != "<dir>" && name.compare(slash + 1, prefix.size(), prefix) == 0)
            return root + name.substr(0, slash);
    }
    return std::string();
}

// Someone who can write the share moves an archived folder out of it and
// puts a folder link to it in its place. Neither the next archive nor the
// purge is led out of the share through the link: nothing there is written,
// replaced or deleted, and the archive of the files below it fails.
TEST_F(ArchivePurgeTest, AFolderLinkInPlaceOfAnArchivedFolderLeadsNothingOut) {
    PrepareJob(plat::FromUtf8(m_dest), 10);
    OpenSession();
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str()));
    ASSERT_TRUE(ArchiveUpTo(3));
    const std::string folder = FolderHolding(m_dest, "small.bin");
    ASSERT_FALSE(folder.empty());
    const std::string moved = nox_test::MakeTempFolder("outside") + "/moved";
    ASSERT_EQ(0, std::rename(folder.c_str(), moved.c_str()));
    ASSERT_EQ(0, symlink(moved.c_str(), folder.c_str()));
    const auto before = nox_test::HostTreeOf(moved);
    ASSERT_FALSE(before.empty());

    EXPECT_FALSE(ArchiveUpTo(5));
    m_job.usRestPoint = 1;
    uint32_t files = 0, versions = 0;
    (void)PurgeArchivedVersions(&files, &versions);
    EXPECT_TRUE(before == nox_test::HostTreeOf(moved)) << "something outside the share changed";
    struct stat st {};
    ASSERT_EQ(0, lstat(folder.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    DeInitAsyncMetdataUploadMgr();
    CloseSession();
}

TEST_F(ArchivePurgeTest, APurgeKilledAtRandomPointsNeverLeavesAListedVersionWithoutItsFiles) {
    // Children only until the end: this process starts CloudGate last.
    PrepareJob(plat::FromUtf8(m_dest), 100);
    const auto inChild = [&](const std::function<int()>& body) {
        return nox_test::RunInChild([&] {
            InitQxARCHLog(L"ArchPurgeKill", 3);
            uint32_t error = 0;
            if (!InitCloudSessionEx(&m_job, &error)) return 2;
            if (!InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str())) return 3;
            const int rc = body();
            DeInitAsyncMetdataUploadMgr();
            CloseCloudSession();
            BLOCKSTORE_DeInitVTQ();
            return rc;
        });
    };
    ASSERT_EQ(0, nox_test::WaitChild(inChild([&] { return ArchiveUpTo(3) ? 0 : 4; })));
    const int rounds = nox_test::LongTests() ? 40 : 8;
    std::mt19937 rng(20261218);
    uint32_t last = 3;
    for (int r = 0; r < rounds; ++r) {
        ++last;
        nox_test::SignalPipe purging;
        pid_t child = inChild([&] {
            if (!ArchiveUpTo(last)) return 4;
            m_job.usRestPoint = 2;
            purging.Send();
            uint32_t files = 0, versions = 0;
            return PurgeArchivedVersions(&files, &versions) ? 0 : 5;
        });
        ASSERT_GT(child, 0);
        purging.CloseWriteEnd();
        if (purging.Receive())
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(rng)));
        kill(child, SIGKILL);
        const int rc = nox_test::WaitChild(child);
        ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << "round " << r << " exit " << rc;
        // What the kill left, seen by a fresh process.
        m_job.usRestPoint = 100;
        pid_t check = inChild([&] {
            const std::string failures = ListedVersionsAreWhole();
            std::fputs(failures.c_str(), stderr);
            return failures.empty() ? 0 : 6;
        });
        ASSERT_EQ(0, nox_test::WaitChild(check)) << "round " << r;
    }

    // A purge that runs to its end leaves exactly the kept versions, here and there.
    m_job.usRestPoint = 2;
    OpenSession();
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str()));
    uint32_t files = 0, versions = 0;
    ASSERT_TRUE(PurgeArchivedVersions(&files, &versions));
    EXPECT_EQ("", ListedVersionsAreWhole());
    for (size_t f = 0; f < kFiles.size(); ++f) {
        SCOPED_TRACE(plat::ToUtf8(kFiles[f].source));
        auto [start, newest] = LocalListed(f);
        EXPECT_EQ(2u, newest - start + 1);
        std::string master;
        ASSERT_EQ(0u, plat::ReadWholeFile(Local(f, L".NoxM"), &master));
        EXPECT_TRUE(master == CloudMaster(f));
        for (uint32_t v = 1; v < start; ++v) {
            EXPECT_FALSE(plat::PathExists(Local(f, VersionSuffix(v)))) << v;
            EXPECT_FALSE(CloudHas(f, v)) << v;
        }
    }
    DeInitAsyncMetdataUploadMgr();
    CloseSession();
}

}  // namespace
