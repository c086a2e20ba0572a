// Damaged stored files of a small archived tree: each file the destination
// and the local catalog hold for it (directory objects, file metadata
// objects, chunk objects of the data, .NoxF and .NoxM files, the local
// copies) is cut, has a bit flipped or a field set out of range, one at a
// time; then the tree is restored, archived again, its catalog synced and
// restored again, all through ArchiveRunner as jobs run it. No run may
// crash or hang, and no restore that succeeds may give bytes other than
// those archived; once the damage is taken away every version the catalog
// lists restores equal. The short form runs the damages of the falls
// found before; NOX_LONG_TESTS=1 runs every damage of every file.
//
// And a destination emptied under a kept local catalog: the next archive
// notices the destination is another one and starts its catalog afresh,
// and no restore succeeds with bytes it did not read from the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "ArchiveRunnerFixture.h"
#include "ChildProcesses.h"
#include "Formats/ArchiveFormats.h"
#include "Paths/ArchivePaths.h"
#include "StoredFiles.h"

namespace archive_test {
namespace {

namespace fs = std::filesystem;

// The tree: a small file and one over a chunk of the data file, in two folders.
const std::vector<std::wstring> kPaths = {L"M:\\dmg\\a.bin", L"M:\\dmg\\sub\\b.bin"};
constexpr uint32_t kVersions = 3;  // 1 and 2 archived before the damage, 3 after it

std::string Content(size_t f, uint32_t v) {
    std::string s = Pattern(f == 0 ? 5000 + 700 * v : (1u << 20) + 3 + 4096 * v, static_cast<unsigned>(80 + f));
    // Each version rewrites a run of the first one.
    const std::string run = Pattern(3000, 90 + 10 * v + static_cast<unsigned>(f));
    s.replace((v * 7919) % (s.size() - run.size()), run.size(), run);
    return s;
}

// One damage of one file's bytes.
struct Damage {
    std::string name;
    std::function<void(std::string&)> apply;
};

// Every damage of a file of `size` bytes: cuts, bit flips and 32-bit fields
// set out of range at each of the first offsets (where the headers lie).
std::vector<Damage> DamagesOf(size_t size) {
    std::vector<Damage> out;
    for (size_t n : {size_t{0}, size_t{4}, size_t{12}, size / 2, size - 1})
        if (n < size) out.push_back({"cut to " + std::to_string(n), [n](std::string& b) { b.resize(n); }});
    for (size_t at : {size_t{0}, size_t{5}, size_t{26}, size / 3, size / 2, size - 5, size - 1})
        if (at < size) out.push_back({"bit flip at " + std::to_string(at), [at](std::string& b) { b[at] ^= 0x20; }});
    for (size_t at = 0; at + 4 <= std::min<size_t>(size, 48); at += 4)
        for (uint32_t value : {0xFFFFFFFFu, 0x80000000u})
            out.push_back({plat::FormatA("0x%08X at %zu", value, at),
                           [at, value](std::string& b) { std::memcpy(b.data() + at, &value, 4); }});
    return out;
}

// The short form: the damages that made the jobs fall before, by file name.
struct Pick {
    const char* file;
    const char* damage;
};
const Pick kShortForm[] = {
    {"sub.dir", "cut to 12"},             // the next archive rewrote the data file's metadata
    {"b.bin.meta", "bit flip at 26"},     // the chunk size three times as large: zeros restored
    {"b.bin.meta", "0x80000000 at 12"},   // the file size's high half set: a crash
    {"b.bin.2.NoxF.meta", "cut to 12"},   // a version's metadata object
    {"a.bin.NoxM0r", "bit flip at 26"},   // a master's chunk object
    {"b.bin.2.NoxF", "0xFFFFFFFF at 8"},  // the local copy of a version: its block size
    {"b.bin.1.NoxF", "bit flip at 892"},  // a cluster of the version named in place of another one
    {"a.bin.meta", "bit flip at 397"},    // a chunk's stored size: the archive carried it on
};

class ArchiveDamageTest : public ArchiveRunnerTest {
protected:
    void SetUp() override {
        ArchiveRunnerTest::SetUp();
        PrepareJob(plat::FromUtf8(m_dest), kVersions);
    }

    // Runs a job and fails the test when its runner crashed or ran past the limit (it is then killed).
    uint32_t RunBounded(DWORD (*run)(_QXARCHIVEJOBSCRIPT*), const std::string& what) {
        std::atomic<uint32_t> status{0};
        std::atomic<bool> ended{false};
        const DWORD id = m_nextJob++;
        std::thread job([&] {
            status = RunJob(id, run);
            ended = true;
        });
        const auto start = std::chrono::steady_clock::now();
        while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) ::usleep(2000);
        if (!ended) {
            ADD_FAILURE() << what << ": the runner hangs";
            for (pid_t p; (p = nox_test::FindChild("ArchiveRunner")) != 0;) ::kill(p, SIGKILL);
        }
        job.join();
        EXPECT_TRUE(status == 1 || status == 3) << what << ": status " << status;
        return status;
    }

    // The versions the local master lists: {oldest, newest}, or {0, 0}.
    std::pair<uint32_t, uint32_t> Listed(size_t f) const {
        const std::wstring master =
            archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), m_guid, kPaths[f]) +
            L"\\" + archive::FileNameOf(kPaths[f]) + L".NoxM";
        std::string m;
        if (plat::ReadWholeFile(master, &m) != 0 || U32(m, 0) != 76543) return {0, 0};
        // A damaged master may list any count (2^31 versions); no more than
        // were archived here are ever restored from it.
        const uint32_t oldest = U32(m, 12), newest = U32(m, 16);
        if (oldest == 0 || newest < oldest || newest > kVersions) return {0, 0};
        return {oldest, newest};
    }
    void WriteVersion(uint32_t v) {
        for (size_t f = 0; f < kPaths.size(); ++f) WriteSource({kPaths[f], Content(f, v)});
        WriteSourceList(m_nextJob, kPaths);
    }

    // Restores the given versions (absolute numbers; first = the oldest kept)
    // of every file; counts what came back and fails the test for every
    // target that holds other bytes than its version. True when the job finished.
    bool RestoreAll(const std::string& what, bool listedOnly, int* restored = nullptr) {
        std::wstring lines;
        std::vector<std::pair<std::wstring, std::string>> expected;
        const std::wstring out = L"M:\\dmg-out\\" + std::to_wstring(m_nextJob);
        for (size_t f = 0; f < kPaths.size(); ++f) {
            auto [oldest, newest] = Listed(f);
            if (!listedOnly || newest == 0) oldest = 1, newest = kVersions;
            for (uint32_t v = oldest; v <= newest; ++v) {
                const std::wstring target = out + L"\\" + std::to_wstring(f) + L"-" + std::to_wstring(v);
                lines += kPaths[f] + L"\t" + std::to_wstring(v - oldest + 1) + L"\t" + target + L"\r\n";
                expected.emplace_back(target, Content(f, v));
            }
        }
        WriteList("ArchiveRestores", m_nextJob, lines);
        const bool finished = RunBounded(QxArchiveRestore, what + ", restore") == 1;
        int back = 0;
        for (const auto& [target, want] : expected) {
            const std::string host = Host(target);
            if (::access(host.c_str(), F_OK) != 0) {
                EXPECT_FALSE(finished) << what << ": a finished restore left out " << plat::ToUtf8(target);
                continue;
            }
            ++back;
            EXPECT_TRUE(nox_test::ReadHostFile(host) == want)
                << what << ": " << plat::ToUtf8(target) << " restored with other bytes than its version";
        }
        fs::remove_all(Host(out));
        if (restored) *restored = back;
        return finished;
    }

    // The stored files: the destination's and the local catalog's, by host path.
    std::vector<std::string> StoredFiles() const {
        std::vector<std::string> out;
        for (const std::string& root : {m_dest, m_install + "/Catalog"})
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file()) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // What a case starts from: the destination, the catalog and CloudGate's folder as after the setup.
    std::vector<std::string> StateFolders() const { return {m_dest, m_install + "/Catalog", m_install + "/BIN/VTQ"}; }
    void Snapshot() {
        m_snapshot = nox_test::MakeTempFolder("dmgsnap");
        int i = 0;
        for (const std::string& folder : StateFolders())
            fs::copy(folder, m_snapshot + "/" + std::to_string(i++), fs::copy_options::recursive);
        fs::copy_file(m_install + "/PendingArchMetadataFiles.dat", m_snapshot + "/pending");
    }
    void BackToSnapshot() {
        int i = 0;
        for (const std::string& folder : StateFolders()) {
            fs::remove_all(folder);
            fs::copy(m_snapshot + "/" + std::to_string(i++), folder, fs::copy_options::recursive);
        }
        fs::copy_file(m_snapshot + "/pending", m_install + "/PendingArchMetadataFiles.dat",
                      fs::copy_options::overwrite_existing);
        fs::remove_all(Host(L"M:\\dmg-out"));
    }

    void ArchiveFirstVersions() {
        for (uint32_t v = 1; v < kVersions; ++v) {
            WriteVersion(v);
            ASSERT_EQ(1u, RunBounded(QxArchive, "setup"));
        }
        m_guid = DestinationGuid();
    }
    // The identity the archive job gave the destination (the local catalog's folder).
    std::wstring DestinationGuid() {
        OpenSession();
        std::wstring guid;
        EXPECT_EQ(1, GetGUIDFromArchiveDest(guid));
        CloseSession();
        return guid;
    }

    // The local catalog's path of a file the store archived without the job
    // program's identity, without the suffixes of its metadata files.
    std::wstring StoreCatalogBase(const std::wstring& source) const {
        return archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), L"", source) +
               L"\\" + archive::FileNameOf(source);
    }

    DWORD m_nextJob = 7400;
    std::string m_snapshot;
    std::wstring m_guid;
};

// The matrix runs in four parts, one per kind of stored file, so that its
// long form can run as shards side by side.
class ArchiveDamageMatrixTest : public ArchiveDamageTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::string KindOf(const std::string& path) const {
        if (path.compare(0, m_dest.size() + 1, m_dest + "/") != 0) return "LocalCatalog";
        const auto ends = [&](const char* tail) {
            const size_t n = std::strlen(tail);
            return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
        };
        return ends(".dir") ? "DirectoryObjects" : ends(".meta") ? "MetadataObjects" : "ChunkObjects";
    }
};

TEST_P(ArchiveDamageMatrixTest, NoDamagedFileRestoresOtherBytesAndRemovingTheDamageRestoresEveryVersion) {
    ArchiveFirstVersions();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(RestoreAll("undamaged", true));
    Snapshot();
    const std::vector<std::string> files = StoredFiles();
    // Each file's undamaged bytes as the snapshot holds them: read later,
    // they would be what the jobs of the previous file's last case left
    // (a master that lists a version whose file the snapshot does not hold).
    std::map<std::string, std::string> undamaged;
    for (const std::string& path : files) undamaged[path] = nox_test::ReadHostFile(path);
    const bool all = nox_test::LongTests();
    int cases = 0, restoresFailed = 0, restoresEqual = 0, archivesFailed = 0, archivesFinished = 0, syncsFailed = 0,
        syncsFinished = 0, mended = 0;
    // NOX_DAMAGE_FILE=<name> damages only the stored files of that name,
    // NOX_DAMAGE=<damage> ("bit flip at 397") runs only the damages of that name.
    const char* only = std::getenv("NOX_DAMAGE_FILE");
    const char* onlyDamage = std::getenv("NOX_DAMAGE");
    for (const std::string& path : files) {
        if (KindOf(path) != GetParam()) continue;
        const std::string& pristine = undamaged[path];
        const std::string name = path.substr(path.rfind('/') + 1);
        if (only && *only && name != only) continue;
        std::vector<Damage> damages;
        for (Damage& d : DamagesOf(pristine.size())) {
            bool take = all;
            for (const Pick& p : kShortForm) take = take || (name == p.file && d.name == p.damage);
            if (onlyDamage && *onlyDamage && d.name != onlyDamage) take = false;
            if (take) damages.push_back(std::move(d));
        }
        for (const Damage& d : damages) {
            const std::string what =
                path.substr(m_dest.size() < path.size() && path.compare(0, m_dest.size(), m_dest) == 0
                                ? m_dest.size()
                                : m_install.size()) +
                ", " + d.name;
            SCOPED_TRACE(what);
            BackToSnapshot();
            std::string damaged = pristine;
            d.apply(damaged);
            nox_test::WriteHostFile(path, damaged);
            ++cases;

            int back = 0;
            (RestoreAll(what + " (damaged)", false, &back) ? restoresEqual : restoresFailed) += 1;
            WriteVersion(kVersions);
            (RunBounded(QxArchive, what + ", archive") == 1 ? archivesFinished : archivesFailed) += 1;
            (RunBounded(QxArchiveCatalogSync, what + ", catalog sync") == 1 ? syncsFinished : syncsFailed) += 1;
            RestoreAll(what + " (after archive and sync)", true);

            // The damage taken away where it is still in place; every listed version restores equal.
            if (fs::exists(path) && nox_test::ReadHostFile(path) == damaged) {
                nox_test::WriteHostFile(path, pristine);
            } else {
                ++mended;
            }
            for (size_t f = 0; f < kPaths.size(); ++f) {
                const auto [oldest, newest] = Listed(f);
                EXPECT_EQ(1u, oldest) << what << ": file " << f;
                EXPECT_GE(newest, kVersions - 1) << what << ": file " << f;
            }
            EXPECT_TRUE(RestoreAll(what + " (damage removed)", true)) << what;
            if (HasFailure() && !all) return;
        }
    }
    std::printf(
        "%s: %d damages of %zu stored files: restores of the damaged tree %d failed, %d finished equal; "
        "archives %d failed, %d finished; catalog syncs %d failed, %d finished; %d damaged files were "
        "rewritten by the jobs\n",
        GetParam().c_str(), cases, files.size(), restoresFailed, restoresEqual, archivesFailed, archivesFinished,
        syncsFailed, syncsFinished, mended);
    EXPECT_GT(cases, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveDamageMatrixTest,
                         ::testing::Values("DirectoryObjects", "MetadataObjects", "ChunkObjects", "LocalCatalog"),
                         [](const ::testing::TestParamInfo<std::string>& kind) { return kind.param; });

// The destination emptied while the local catalog is kept (a new, empty
// folder in its place): nothing restores from it, the next archive gives it
// an identity of its own with a fresh catalog, after which every file
// restores as archived there, and the catalog of the old destination is
// left as it was.
TEST_F(ArchiveDamageTest, AnEmptiedDestinationStartsAFreshCatalogAndNeverRestoresOtherBytes) {
    std::vector<std::wstring> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(L"M:\\gone\\f" + std::to_wstring(i) + L".bin");
    const auto content = [](size_t i, unsigned round) {
        return Pattern(3000 + 400000 * (i % 3), static_cast<unsigned>(10 * round + i));
    };
    const auto archive = [&](unsigned round) {
        for (size_t i = 0; i < paths.size(); ++i) WriteSource({paths[i], content(i, round)});
        WriteSourceList(m_nextJob, paths);
        return RunBounded(QxArchive, "archive " + std::to_string(round));
    };
    // Restores version 1 of every file; the targets that came back.
    const auto restore = [&](unsigned round, bool expectFinished) {
        const std::wstring out = L"M:\\gone-out\\" + std::to_wstring(m_nextJob);
        std::wstring lines;
        for (size_t i = 0; i < paths.size(); ++i)
            lines += paths[i] + L"\t1\t" + out + L"\\" + std::to_wstring(i) + L"\r\n";
        WriteList("ArchiveRestores", m_nextJob, lines);
        EXPECT_EQ(expectFinished ? 1u : 3u, RunBounded(QxArchiveRestore, "restore"));
        size_t back = 0;
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string host = Host(out + L"\\" + std::to_wstring(i));
            if (::access(host.c_str(), F_OK) != 0) continue;
            ++back;
            EXPECT_TRUE(nox_test::ReadHostFile(host) == content(i, round)) << "file " << i << " restored other bytes";
        }
        return back;
    };
    ASSERT_EQ(1u, archive(1));
    const std::wstring first = DestinationGuid();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(paths.size(), restore(1, true));
    const std::string oldCatalog =
        m_install + "/Catalog/" + plat::ToUtf8(archive::HostNodeName()) + "/" + plat::ToUtf8(first);
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::recursive_directory_iterator(oldCatalog))
        if (e.is_regular_file()) kept[e.path().string()] = nox_test::ReadHostFile(e.path().string());
    ASSERT_FALSE(kept.empty());

    fs::remove_all(m_dest);
    ASSERT_EQ(0, ::mkdir(m_dest.c_str(), 0700));
    EXPECT_EQ(0u, restore(1, false));

    ASSERT_EQ(1u, archive(2));
    const std::wstring second = DestinationGuid();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(paths.size(), restore(2, true));
    for (const auto& [path, bytes] : kept) EXPECT_TRUE(nox_test::ReadHostFile(path) == bytes) << path;
}

// The store's own road, without the job program's identity: a kept catalog
// over an emptied destination fails the archive rather than adding a version
// whose unchanged blocks lie in a data file that is gone, and its restore fails.
TEST_F(ArchiveDamageTest, TheStoreRefusesAKeptCatalogWhoseDataFileIsGone) {
    const Streams v1 = {Stream{0x80, u"$DATA", false, Pattern(70000, 3)}};
    Streams v2 = v1;
    v2[0].bytes[100] ^= 1;
    OpenSession();
    ASSERT_TRUE(ArchiveInOwnStore(L"C:\\lib\\f.bin", v1, 4096));
    CloseSession();
    fs::remove_all(m_dest);
    ASSERT_EQ(0, ::mkdir(m_dest.c_str(), 0700));
    OpenSession();
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    EXPECT_FALSE(Archive(app, L"C:\\lib\\f.bin", v2, 4096, {{0, {0}}}));
    EXPECT_EQ(1, EndFileStore(&app));
    Streams out;
    EXPECT_FALSE(Restore(L"C:\\lib\\f.bin", 1, &out));
    EXPECT_FALSE(Restore(L"C:\\lib\\f.bin", 2, &out));
    CloseSession();
}

// The store's own reads of its local catalog: a version file cut inside its
// second stream's record fails the restore (before, the cut record was
// skipped as junk and the version restored without that stream); a version
// file whose block size changed, or a master whose bitmap frees the clusters
// of the newest version, fails that file's next archive (before, the blocks
// were read with the wrong size, or the new data went to those clusters,
// over the bytes the kept version restores).
TEST_F(ArchiveDamageTest, TheStoreRefusesACutVersionFileAndABitmapThatFreesKeptClusters) {
    const std::wstring source = L"C:\\lib\\two.bin";
    const Streams v1 = {Stream{0x20, u"alt", true, Pattern(300, 4)}, Stream{0x80, u"$DATA", false, Pattern(5000, 5)}};
    const std::wstring local = StoreCatalogBase(source);
    OpenSession();
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    ASSERT_TRUE(Archive(app, source, v1, 4096));
    std::string version, master;
    ASSERT_EQ(0u, plat::ReadWholeFile(local + L".1.NoxF", &version));
    ASSERT_EQ(76u + 536 + 300 + 536 + 16, version.size());
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", version.substr(0, 1000)));
    Streams out;
    EXPECT_FALSE(Restore(source, 1, &out));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", version));
    ASSERT_TRUE(RestoresStream(source, 1, v1, 1));

    // The version file's block size changed: the next archive does not read
    // its blocks with another size.
    std::string otherSize = version;
    otherSize[9] ^= 0x20;  // 4,096 bytes become 12,288
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", otherSize));
    Streams v2 = v1;
    v2[1].bytes.replace(0, 4096, Pattern(4096, 6));
    EXPECT_FALSE(Archive(app, source, v2, 4096, {{1, {0}}}));
    EXPECT_EQ(1, EndFileStore(&app));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", version));
    app = InitFileStore();
    ASSERT_NE(nullptr, app);

    // Chunk 1 of the bitmap (16 words of 256 clusters) cleared.
    ASSERT_EQ(0u, plat::ReadWholeFile(local + L".NoxM", &master));
    ASSERT_EQ(size_t{archive::kBitmapChunksOffset} + 2 * 64, master.size());
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".NoxM",
                                        master.substr(0, archive::kBitmapChunksOffset + 64) + std::string(64, '\0')));
    EXPECT_FALSE(Archive(app, source, v2, 4096, {{1, {0}}}));
    EXPECT_EQ(1, EndFileStore(&app));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".NoxM", master));
    ASSERT_TRUE(RestoresStream(source, 1, v1, 1));
    EXPECT_FALSE(Restore(source, 2, &out));

    // The master names another source path: the next archive takes the
    // destination's copy instead of carrying that path on, and every version restores.
    std::string otherPath = master;
    otherPath[archive::kVersionInfoOffset + 12 + 2] ^= 0x01;  // the drive's colon
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".NoxM", otherPath));
    ASSERT_TRUE(ArchiveInOwnStore(source, v2, 4096, {{1, {0}}}));
    ASSERT_TRUE(RestoresStream(source, 1, v1, 1));
    ASSERT_TRUE(RestoresStream(source, 2, v2, 1));
    CloseSession();
}

// A master whose DataFileVersion changed (it is 1 from the file's creation
// on): the next archive takes the destination's copy instead of carrying
// the damaged value into the master and the new version's standard
// information, and both versions restore.
TEST_F(ArchiveDamageTest, AMasterWithAnotherDataFileVersionIsNotCarriedIntoTheNextVersion) {
    const std::wstring source = L"C:\\lib\\dfv.bin";
    const Streams v1 = {Stream{0x80, u"$DATA", false, Pattern(9000, 7)}};
    Streams v2 = v1;
    v2[0].bytes[10] ^= 1;
    const std::wstring master = StoreCatalogBase(source) + L".NoxM";
    OpenSession();
    ASSERT_TRUE(ArchiveInOwnStore(source, v1, 4096));
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(master, &bytes));
    ASSERT_EQ(1u, U32(bytes, 8));
    const uint32_t damaged = 0xFFFFFFFFu;
    std::memcpy(bytes.data() + 8, &damaged, 4);
    ASSERT_EQ(0u, plat::WriteFileAtomic(master, bytes));

    ASSERT_TRUE(ArchiveInOwnStore(source, v2, 4096, {{0, {0}}}));
    ASSERT_EQ(0u, plat::ReadWholeFile(master, &bytes));
    EXPECT_EQ(1u, U32(bytes, 8));
    EXPECT_EQ(2u, U32(bytes, 16));
    StandardInfo info{};
    ASSERT_TRUE(RestoresStream(source, 2, v2, 0, &info));
    EXPECT_EQ(1u, info.m_dwDataFileVersion);
    ASSERT_TRUE(RestoresStream(source, 1, v1, 0));
    CloseSession();
}

// A version file's list of clusters changed into other cluster numbers (it
// carries no check value): the restore of every version whose list breaks
// the store's rules fails before it restores a byte, and so does the next
// archive, which would carry the list into the new version. Before, each
// restored the bytes of the clusters named, reported as success.
TEST_F(ArchiveDamageTest, AVersionWhoseClustersAreChangedIsNeitherRestoredNorCarriedOn) {
    const std::wstring source = L"C:\\lib\\clusters.bin";
    const Streams v1 = {Stream{0x80, u"$DATA", false, Pattern(70000, 8)}};
    Streams v2 = v1;
    v2[0].bytes.replace(4096, 4096, Pattern(4096, 9));  // block 1 rewritten
    const std::wstring local = StoreCatalogBase(source);
    OpenSession();
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    ASSERT_TRUE(Archive(app, source, v1, 4096));
    ASSERT_TRUE(Archive(app, source, v2, 4096, {{0, {1}}}));
    std::string first, second;
    ASSERT_EQ(0u, plat::ReadWholeFile(local + L".1.NoxF", &first));
    ASSERT_EQ(0u, plat::ReadWholeFile(local + L".2.NoxF", &second));
    const size_t array = archive::kFirstBlockOffset + sizeof(FMBlockHeader);
    ASSERT_EQ(array + 8 * 18, first.size());
    const auto entry = [&](const std::string& file, size_t j) {
        uint64_t c;
        std::memcpy(&c, file.data() + array + 8 * j, 8);
        return c;
    };
    const uint64_t per = 1048576 / 4096;
    ASSERT_EQ(entry(first, 0) + 5, entry(first, 5));
    ASSERT_NE(entry(first, 1), entry(second, 1));
    ASSERT_EQ(entry(first, 5), entry(second, 5));
    struct Case {
        const char* what;
        uint32_t version;
        size_t index;
        uint64_t cluster;
    };
    const Case cases[] = {
        {"another cluster of the version", 1, 5, entry(first, 3)},
        {"the next version's new cluster of another block", 1, 5, entry(second, 1)},
        {"the previous version's cluster of another block", 2, 7, entry(first, 1)},
        {"a free cluster of a used chunk", 1, 5, entry(first, 0) + 100},
        {"a cluster of chunk 0", 1, 5, 7},
        {"a cluster past the bitmap's chunks", 1, 5, 40 * per},
    };
    Streams out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& pristine = c.version == 1 ? first : second;
        std::string damaged = pristine;
        std::memcpy(damaged.data() + array + 8 * c.index, &c.cluster, 8);
        const std::wstring path = local + L"." + std::to_wstring(c.version) + L".NoxF";
        ASSERT_EQ(0u, plat::WriteFileAtomic(path, damaged));
        EXPECT_FALSE(Restore(source, c.version, &out));
        if (c.version == 2) {
            Streams v3 = v2;
            v3[0].bytes.replace(0, 4096, Pattern(4096, 10));
            EXPECT_FALSE(Archive(app, source, v3, 4096, {{0, {0}}}));
            EXPECT_EQ(1, EndFileStore(&app));
            app = InitFileStore();
            ASSERT_NE(nullptr, app);
        }
        ASSERT_EQ(0u, plat::WriteFileAtomic(path, pristine));
    }
    // A cluster past the bytes its chunk holds (chunk 2 holds version 2's one
    // rewritten block), marked used in a damaged bitmap as well: the read of
    // its chunk comes back short, where zeros were restored before.
    std::string master;
    ASSERT_EQ(0u, plat::ReadWholeFile(local + L".NoxM", &master));
    ASSERT_EQ(2 * per, entry(second, 1));
    ASSERT_EQ(size_t{archive::kBitmapChunksOffset} + 3 * 64, master.size());
    std::string marked = master;
    marked[archive::kBitmapChunksOffset + 2 * 64 + 1] |= 0x04;  // word 0 of chunk 2, bit 10: its cluster 5
    std::string past = first;
    const uint64_t unwritten = 2 * per + 5;
    std::memcpy(past.data() + array + 8 * 5, &unwritten, 8);
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".NoxM", marked));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", past));
    EXPECT_FALSE(Restore(source, 1, &out));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".NoxM", master));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", first));

    // A cluster that only a version two further on names (block 2 rewritten
    // by version 3): seen through the version between them as well.
    Streams v3 = v2;
    v3[0].bytes.replace(8192, 4096, Pattern(4096, 11));
    ASSERT_TRUE(Archive(app, source, v3, 4096, {{0, {2}}}));
    std::string third;
    ASSERT_EQ(0u, plat::ReadWholeFile(local + L".3.NoxF", &third));
    ASSERT_NE(entry(second, 2), entry(third, 2));
    std::string damaged = first;
    const uint64_t onlyInThird = entry(third, 2);
    std::memcpy(damaged.data() + array + 8 * 5, &onlyInThird, 8);
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", damaged));
    EXPECT_FALSE(Restore(source, 1, &out));
    ASSERT_EQ(0u, plat::WriteFileAtomic(local + L".1.NoxF", first));
    for (uint32_t v = 1; v <= 3; ++v) {
        ASSERT_TRUE(Restore(source, v, &out)) << v;
        ASSERT_EQ(1u, out.size());
        EXPECT_TRUE(out[0].bytes == (v == 1 ? v1 : v == 2 ? v2 : v3)[0].bytes) << v;
    }
    EXPECT_EQ(1, EndFileStore(&app));
    CloseSession();
}

// The catalog's count of versions comes from the master's counters: a
// counter that names a version the catalog never held (2^31 versions, or
// one more than were archived) is refused rather than handed on, as a
// negative count with success before.
TEST_F(ArchiveDamageTest, TheCatalogRefusesAVersionCountItsFilesDoNotHold) {
    const std::wstring source = L"C:\\lib\\count.bin";
    const Streams v1 = {Stream{0x80, u"$DATA", false, Pattern(9000, 11)}};
    const std::wstring base = StoreCatalogBase(source);
    OpenSession();
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    ASSERT_TRUE(Archive(app, source, v1, 4096));
    ASSERT_TRUE(Archive(app, source, v1, 4096, {{0, {}}}));
    EXPECT_EQ(1, EndFileStore(&app));
    std::string master;
    ASSERT_EQ(0u, plat::ReadWholeFile(base + L".NoxM", &master));
    ASSERT_EQ(2u, U32(master, 16));
    FileCatalogInit init{};
    ASSERT_TRUE(plat::ToU16Field(base, init.m_szSourceFileAbsolutePath, 1024));
    const auto count = [&](int* out) {
        tagIFileCatalog* catalog = InitFileCatalog(&init);
        if (catalog == nullptr) return -1;
        *out = -7;
        const BOOL ok = catalog->GetVersionCount(out);
        EXPECT_TRUE(catalog->CloseCatalog());
        EXPECT_EQ(1, EndFileCatalog(&catalog));
        return ok ? 1 : 0;
    };
    int n = 0;
    EXPECT_EQ(1, count(&n));
    EXPECT_EQ(2, n);
    for (uint32_t newest : {0x80000000u, 0x7FFFFFFFu, 3u}) {
        SCOPED_TRACE(newest);
        std::string damaged = master;
        std::memcpy(damaged.data() + 16, &newest, 4);
        ASSERT_EQ(0u, plat::WriteFileAtomic(base + L".NoxM", damaged));
        EXPECT_EQ(0, count(&n));
        EXPECT_EQ(0, n);
    }
    ASSERT_EQ(0u, plat::WriteFileAtomic(base + L".NoxM", master));
    EXPECT_EQ(1, count(&n));
    EXPECT_EQ(2, n);
    CloseSession();
}

}  // namespace
}  // namespace archive_test
