// SIGKILL of an archiving process at random points: of its archives and of
// its pending-upload pass. Afterwards every version a master file lists
// restores equal to what that version held, and pending metadata reaches the
// destination. The archiving process is a child forked before this process
// starts CloudGate; it archives through the library as the archive process
// does, one version of each file after the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "ArchiveRoad.h"
#include "FaultFs.h"
#include "ForwardingFs.h"
#include "Paths/ArchivePaths.h"
#include "StoredFiles.h"

using namespace archive_test;

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kLastVersion = 8;

const std::vector<SourceFile> kFiles = {
    {L"C:\\k\\small.bin", 9000},
    {L"C:\\k\\two.bin", 2 * 1048576 + 77},
    {L"C:\\k\\sub\\three.bin", 300000},
};

// What version v of file f holds: the first version's bytes, then a few
// blocks changed per version (also the blocks to send for version v).
std::string Content(size_t f, uint32_t v, std::vector<uint32_t>* changed = nullptr) {
    std::string s = Pattern(kFiles[f].size, static_cast<unsigned>(f + 1));
    const uint32_t count = static_cast<uint32_t>((s.size() + kBlock - 1) / kBlock);
    for (uint32_t step = 2; step <= v; ++step) {
        std::vector<uint32_t> blocks = {step % count, (step * 7) % count, count - 1};
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        for (uint32_t b : blocks) s[size_t{b} * kBlock] = static_cast<char>(step * 31 + b);
        if (changed && step == v) *changed = blocks;
    }
    return s;
}

}  // namespace

class ArchiveKillTest : public ArchiveRoadTest {
protected:
    std::wstring MasterPath(size_t f) const {
        return archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), L"",
                                                kFiles[f].source) +
               L"\\" + archive::FileNameOf(kFiles[f].source) + L".NoxM";
    }
    // The versions the local master lists: {starting, incremental}, or {0, 0}.
    std::pair<uint32_t, uint32_t> Listed(size_t f) const {
        std::string m;
        if (plat::ReadWholeFile(MasterPath(f), &m) != 0 || U32(m, 0) != 76543) return {0, 0};
        return {U32(m, 12), U32(m, 16)};
    }

    // The archiving child: archives the next versions until all are there.
    int ArchiveChild() {
        InitQxARCHLog(L"ArchKill", 2);
        uint32_t error = 0;
        if (!InitCloudSessionEx(&m_job, &error)) return 2;
        if (!InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str())) return 3;
        IFileStoreApp* app = InitFileStore();
        if (!app) return 4;
        for (uint32_t round = 0; round < kLastVersion; ++round) {
            for (size_t f = 0; f < kFiles.size(); ++f) {
                const uint32_t next = Listed(f).second + 1;
                if (next > kLastVersion) continue;
                std::vector<uint32_t> changed;
                Streams streams = {Stream{0x80, u"$DATA", false, Content(f, next, &changed)}};
                std::map<size_t, std::vector<uint32_t>> rewrite;
                if (next > 1) rewrite[0] = changed;
                if (!Archive(app, kFiles[f].source, streams, kBlock, rewrite)) return 5;
            }
        }
        EndFileStore(&app);
        DeInitAsyncMetdataUploadMgr();
        CloseCloudSession();
        BLOCKSTORE_DeInitVTQ();
        return 0;
    }

    std::string m_pending;
};

TEST_F(ArchiveKillTest, KilledArchivesLeaveListedVersionsWholeAndPendingMetadataArrives) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    m_pending = nox_test::MakeTempFolder("archpending");
    const int rounds = nox_test::LongTests() ? 40 : 10;
    std::mt19937 rng(20261218);
    for (int r = 0; r < rounds; ++r) {
        pid_t child = nox_test::RunInChild([&] { return ArchiveChild(); });
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 2500)(rng)));
        kill(child, SIGKILL);
        int rc = nox_test::WaitChild(child);
        ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << "round " << r << " exit " << rc;
    }

    // The pending pass of a fresh start, then every listed version.
    OpenSession();
    ASSERT_TRUE(InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str()));
    EXPECT_EQ(8u, nox_test::ReadHostFile(m_pending + "/PendingArchMetadataFiles.dat").size());
    for (size_t f = 0; f < kFiles.size(); ++f) {
        SCOPED_TRACE(plat::ToUtf8(kFiles[f].source));
        auto [start, last] = Listed(f);
        std::printf("%s: versions %u to %u listed\n", plat::ToUtf8(kFiles[f].source).c_str(), start, last);
        if (last == 0) continue;  // never archived whole
        EXPECT_LE(start, last);
        EXPECT_LE(last - start + 1, 3u);
        for (uint32_t v = start; v <= last; ++v) {
            Streams back;
            ASSERT_TRUE(Restore(kFiles[f].source, v - start + 1, &back)) << "version " << v;
            ASSERT_EQ(1u, back.size());
            const std::string want = Content(f, v);
            size_t diff = 0;
            while (diff < want.size() && diff < back[0].bytes.size() && want[diff] == back[0].bytes[diff]) ++diff;
            EXPECT_TRUE(back[0].bytes == want) << "version " << v << " first difference at " << diff << " of "
                                               << want.size() << " (" << back[0].bytes.size() << " restored)";
        }
        // The destination's master and newest version equal the local ones.
        std::wstring cloudDir = archive::CloudDirectoryOf(archive::HostNodeName(), kFiles[f].source);
        std::string local, cloud;
        ASSERT_EQ(0u, plat::ReadWholeFile(MasterPath(f), &local));
        std::wstring copy = plat::FromUtf8(nox_test::MakeTempFolder("cloudcopy")) + L"/m";
        ASSERT_TRUE(
            archive_test::DownloadForTest(copy, cloudDir + L"\\" + archive::FileNameOf(kFiles[f].source) + L".NoxM"));
        ASSERT_EQ(0u, plat::ReadWholeFile(copy, &cloud));
        EXPECT_TRUE(local == cloud);
    }
    DeInitAsyncMetdataUploadMgr();
    CloseSession();
}

// Forwards to the fault file system and notes the operation count after each
// rename that puts a master file (named by its leaf) in place: the steps of
// a commit around them are where a missing flush shows.
class MasterRenames final : public nox_test::ForwardingFs {
public:
    MasterRenames(nox_test::FaultFs& fs, std::vector<std::wstring> masters)
        : ForwardingFs(fs), m_fs(fs), m_masters(std::move(masters)) {}
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        const DWORD rc = m_fs.Rename(from, to, replace);
        const size_t leaf = to.find_last_of(L"\\/");
        for (const std::wstring& master : m_masters) {
            if (!plat::EqualsNoCase(master, leaf == std::wstring::npos ? to : to.substr(leaf + 1))) continue;
            std::lock_guard<std::mutex> hold(m_lock);
            m_at.push_back(m_fs.OperationCount());
        }
        return rc;
    }
    std::vector<uint64_t> At() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_at;
    }

private:
    nox_test::FaultFs& m_fs;
    const std::vector<std::wstring> m_masters;
    std::mutex m_lock;
    std::vector<uint64_t> m_at;
};

// A power cut at each step of a version's close: the files are left as the
// cut leaves them (whatever was not made durable is lost), after which every
// version the master lists restores equal and the next archive completes.
// Each archive and each check runs in a child forked before this process
// starts CloudGate.
class ArchivePowerCutTest : public ArchiveKillTest {
protected:
    static constexpr size_t kFile = 0;

    // Archives the next version of the file through a file system that cuts
    // the power after the cutAfter-th mutating operation of the archive (0:
    // never, and the count is written to m_countFile), then ends at once, as
    // the process that lost its power.
    [[noreturn]] void ArchiveNext(uint64_t cutAfter) {
        nox_test::FaultFs fs;
        std::vector<std::wstring> masters;
        for (size_t f : m_files) masters.push_back(archive::FileNameOf(kFiles[f].source) + L".NoxM");
        MasterRenames renames(fs, masters);
        nox_test::ScopedFs use(renames);
        InitQxARCHLog(L"ArchCut", 2);
        uint32_t error = 0;
        if (!InitCloudSessionEx(&m_job, &error)) ::_exit(2);
        if (!InitAsyncMetdataUploadMgr(plat::FromUtf8(m_pending).c_str())) ::_exit(3);
        IFileStoreApp* app = InitFileStore();
        if (!app) ::_exit(4);
        app->OverlapUploads(m_overlap ? TRUE : FALSE);
        app->GroupCommits(m_group ? TRUE : FALSE);
        fs.ResetOperationCount();
        if (cutAfter) fs.CrashAfter(cutAfter);
        bool archived = true;
        for (size_t f : m_files) {
            const uint32_t next = Listed(f).second + 1;
            std::vector<uint32_t> changed;
            Streams streams = {Stream{0x80, u"$DATA", false, Content(f, next, &changed)}};
            std::map<size_t, std::vector<uint32_t>> rewrite;
            if (next > 1) rewrite[0] = changed;
            archived = Archive(app, kFiles[f].source, streams, kBlock, rewrite) && archived;
            app->InitFileStore();
        }
        // The last upload ends (or fails after the cut) before the power comes back.
        archived = app->EndFileStore() && archived;
        if (cutAfter) {
            ::_exit(fs.Recover() == ERROR_SUCCESS ? 0 : 6);
        }
        {
            std::ofstream out(m_countFile);
            out << fs.OperationCount();
            for (uint64_t at : renames.At()) out << ' ' << at;
        }
        ::_exit(archived ? 0 : 5);
    }
    // 0 when every version the master lists restores equal.
    int CheckListed() {
        OpenSession();
        int bad = 0;
        for (size_t f : m_files) {
            const auto [start, last] = Listed(f);
            for (uint32_t v = start; last != 0 && v <= last; ++v) {
                Streams back;
                if (!Restore(kFiles[f].source, v - start + 1, &back) || back.size() != 1 ||
                    back[0].bytes != Content(f, v)) {
                    std::printf("version %u of %u..%u of file %zu does not restore equal\n", v, start, last, f);
                    ++bad;
                }
            }
        }
        CloseSession();
        return bad == 0 ? 0 : 10;
    }
    int InChild(const std::function<int()>& fn) { return nox_test::WaitChild(nox_test::RunInChild(fn)); }

    // Cuts after the steps of archives of m_files, as the test's default picks them.
    void CutEverywhere() {
        PrepareJob(plat::FromUtf8(m_dest), 3);
        m_pending = nox_test::MakeTempFolder("archpending");
        m_countFile = nox_test::MakeTempFolder("archcut") + "/ops";
        // Two versions whole, the second counting the operations of an archive.
        ASSERT_EQ(0, InChild([&]() -> int { ArchiveNext(0); }));
        ASSERT_EQ(0, InChild([&]() -> int { ArchiveNext(0); }));
        uint64_t ops = 0;
        std::vector<uint64_t> renamed;
        {
            std::ifstream in(m_countFile);
            in >> ops;
            for (uint64_t at = 0; in >> at;) renamed.push_back(at);
        }
        ASSERT_GT(ops, 10u);
        ASSERT_FALSE(renamed.empty()) << "no master was put in place";
        // Every step in the long form; in the short one a spread of steps, the
        // last ones of the close among them, and every step of the commit: the
        // flushes before the masters are put in place and those right after.
        const uint64_t commitFrom = *std::min_element(renamed.begin(), renamed.end());
        const uint64_t commitTo = *std::max_element(renamed.begin(), renamed.end());
        const auto inCommit = [&](uint64_t n) {
            return std::any_of(renamed.begin(), renamed.end(),
                               [n](uint64_t at) { return n + 16 >= at && n <= at + 8; });
        };
        std::vector<uint64_t> cuts;
        for (uint64_t n = 1; n <= ops + 2; ++n)
            if (nox_test::LongTests() || n % 12 == 0 || n + 5 > ops || inCommit(n)) cuts.push_back(n);
        std::printf("an archive takes %llu operations, its masters put in place after %llu to %llu; %zu power cuts\n",
                    static_cast<unsigned long long>(ops), static_cast<unsigned long long>(commitFrom),
                    static_cast<unsigned long long>(commitTo), cuts.size());
        for (uint64_t n : cuts) {
            SCOPED_TRACE("power cut after operation " + std::to_string(n) + " of " + std::to_string(ops));
            ASSERT_EQ(0, InChild([&]() -> int { ArchiveNext(n); }));
            ASSERT_EQ(0, InChild([&] { return CheckListed(); }));
            // The next archive completes.
            ASSERT_EQ(0, InChild([&]() -> int { ArchiveNext(0); }));
        }
        ASSERT_EQ(0, InChild([&] { return CheckListed(); }));
    }

    std::string m_countFile;
    std::vector<size_t> m_files = {kFile};
    bool m_overlap = false;
    bool m_group = false;
};

// Group commits: the files' flushes shared, the cloud's objects staged; the
// cuts fall in the writes of the group and in each step of its commit.
TEST_F(ArchivePowerCutTest, APowerCutAtAnyStepOfAGroupCommitLeavesEveryListedVersionWhole) {
    m_files = {0, 2};
    m_group = true;
    CutEverywhere();
}

TEST_F(ArchivePowerCutTest, APowerCutInAGroupCommitWithOverlappedUploadsLeavesEveryListedVersionWhole) {
    m_files = {0, 1, 2};
    m_group = true;
    m_overlap = true;
    CutEverywhere();
}

// With overlapped uploads, two files one after the other: the cuts fall in the
// first file's upload while the second is archived too.
TEST_F(ArchivePowerCutTest, APowerCutWhileAnUploadOverlapsTheNextArchiveLeavesEveryListedVersionWhole) {
    m_files = {0, 2};
    m_overlap = true;
    CutEverywhere();
}

TEST_F(ArchivePowerCutTest, APowerCutAtAnyStepOfAnArchiveLeavesEveryListedVersionWhole) { CutEverywhere(); }
