// The archive job end to end: CoreApi's archive export runs ArchiveRunner on
// a small tree named by the job's source list, to a local folder; every file
// then restores equal through the archive store, a second run adds a version,
// and a file that cannot be read fails the job without stopping the others;
// and the runner SIGKILLed at random points of its archives and of its
// pending-upload pass leaves every version its masters list restorable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "ArchiveJobScript.h"
#include "ArchiveRoad.h"
#include "ArchiveRunnerFixture.h"
#include "ChildProcesses.h"
#include "CoreApiArchiveJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "CoreApiJobs.h"
#include "Formats/ArchiveFormats.h"
#include "KernelObjects.h"
#include "Paths/ArchivePaths.h"
#include "Registry.h"
#include "StoredFiles.h"
#include "TestSupport.h"

namespace archive_test {
namespace {

TEST_F(ArchiveRunnerTest, TheArchiveJobArchivesItsSourceListAndEveryFileRestoresEqual) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    std::vector<Source> tree = {
        {L"M:\\tree\\empty.bin", ""},
        {L"M:\\tree\\one.bin", "x"},
        {L"M:\\tree\\sub\\block-1.bin", Pattern(4095, 1)},
        {L"M:\\tree\\sub\\block+1.bin", Pattern(4097, 2)},
        {L"M:\\tree\\sub\\deeper\\chunk+1.bin", Pattern((1u << 20) + 1, 3)},
        {L"M:\\tree\\three-chunks.bin", Pattern((3u << 20) - 7, 4)},
        {L"N:\\reports\\q4.bin", Pattern(20000, 6)},
    };
    std::vector<std::wstring> paths;
    for (const Source& s : tree) {
        WriteSource(s);
        paths.push_back(s.path);
    }
    WriteSourceList(7101, paths);
    ASSERT_EQ(1u, RunJob(7101));

    // A second run: one file changed in its middle, one grown; each file gets version 2.
    std::vector<Source> second = tree;
    second[5].bytes[(3u << 20) / 2] ^= 0x5A;
    second[3].bytes += Pattern(9000, 5);
    for (const Source& s : second) WriteSource(s);
    WriteSourceList(7102, paths);
    ASSERT_EQ(1u, RunJob(7102));
    EXPECT_EQ(m_drive + "/reports/q4.bin", Host(L"N:\\reports\\q4.bin"));

    OpenSession();
    for (size_t i = 0; i < tree.size(); ++i) {
        ExpectRestores(tree[i], 1);
        ExpectRestores(second[i], 2);
    }
    CloseSession();
}

TEST_F(ArchiveRunnerTest, AFileThatCannotBeReadFailsTheJobAndTheOthersAreArchived) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    const Source kept{L"M:\\fail\\kept.bin", Pattern(10000, 7)};
    WriteSource(kept);
    WriteSourceList(7103, {L"M:\\fail\\missing.bin", kept.path});
    EXPECT_EQ(3u, RunJob(7103));
    OpenSession();
    ExpectRestores(kept, 1);
    Streams out;
    EXPECT_FALSE(Restore(L"M:\\fail\\missing.bin", 1, &out));
    CloseSession();
}

// The files of one folder are shared out to the write jobs in runs: a file
// listed twice, first and last among many of its folder, gets two versions,
// one after the other, and the others one each.
TEST_F(ArchiveRunnerTest, AFileListedTwiceAmongManyOfItsFolderGetsTwoVersions) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    std::vector<Source> tree;
    std::vector<std::wstring> paths;
    for (unsigned i = 0; i < 60; ++i) {
        tree.push_back({plat::Format(L"M:\\runs\\f%02u.bin", i), Pattern(1 + (i * 2713) % 9000, 20 + i)});
        WriteSource(tree.back());
        paths.push_back(tree.back().path);
    }
    paths.push_back(tree[0].path);
    WriteSourceList(7104, paths);
    ASSERT_EQ(1u, RunJob(7104));
    OpenSession();
    for (const Source& s : tree) ExpectRestores(s, 1);
    ExpectRestores(tree[0], 2);
    Streams out;
    EXPECT_FALSE(Restore(tree[0].path, 3, &out));
    EXPECT_FALSE(Restore(tree[1].path, 2, &out));
    CloseSession();
}

TEST_F(ArchiveRunnerTest, TheRestoreJobWritesEachListedVersionWholeAndRefusesWhatIsNotArchived) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    const Source v1{L"M:\\rest\\file.bin", Pattern((1u << 20) + 4099, 11)};
    Source v2 = v1;
    v2.bytes.resize(5000);
    const Source empty{L"M:\\rest\\empty.bin", ""};
    WriteSource(v1);
    WriteSource(empty);
    // Times and permissions travel with the version.
    const struct timespec v1Time[2] = {{1600000000, 0}, {1700000000, 123456700}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, Host(v1.path).c_str(), v1Time, 0));
    ASSERT_EQ(0, ::chmod(Host(v1.path).c_str(), 0640));
    ASSERT_EQ(0, ::chmod(Host(empty.path).c_str(), 0444));
    WriteSourceList(7111, {v1.path, empty.path});
    ASSERT_EQ(1u, RunJob(7111));
    WriteSource(v2);
    WriteSourceList(7112, {v1.path});
    ASSERT_EQ(1u, RunJob(7112));

    const std::wstring out = L"M:\\out";
    WriteList("ArchiveRestores", 7113,
              v1.path + L"\t1\t" + out + L"\\v1.bin\r\n" + v1.path + L"\t2\t" + out + L"\\deep\\v2.bin\r\n" +
                  empty.path + L"\t1\t" + out + L"\\empty.bin\r\n");
    ASSERT_EQ(1u, RunJob(7113, QxArchiveRestore));
    EXPECT_TRUE(nox_test::ReadHostFile(Host(out + L"\\v1.bin")) == v1.bytes);
    EXPECT_TRUE(nox_test::ReadHostFile(Host(out + L"\\deep\\v2.bin")) == v2.bytes);
    EXPECT_EQ(0, ::access(Host(out + L"\\empty.bin").c_str(), F_OK));
    EXPECT_EQ("", nox_test::ReadHostFile(Host(out + L"\\empty.bin")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(Host(out + L"\\v1.bin").c_str(), &st));
    EXPECT_EQ(1700000000, st.st_mtim.tv_sec);
    EXPECT_EQ(123456700, st.st_mtim.tv_nsec);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(Host(out + L"\\empty.bin").c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);

    // A version that is not kept, a file never archived and a line without a version: failed, no target.
    WriteList("ArchiveRestores", 7114,
              v1.path + L"\t3\t" + out + L"\\no-v3.bin\r\nM:\\rest\\never.bin\t1\t" + out + L"\\never.bin\r\n" +
                  v1.path + L"\t\t" + out + L"\\bad.bin\r\n");
    EXPECT_EQ(3u, RunJob(7114, QxArchiveRestore));
    for (const wchar_t* name : {L"\\no-v3.bin", L"\\never.bin", L"\\bad.bin"})
        EXPECT_EQ(-1, ::access(Host(out + name).c_str(), F_OK)) << plat::ToUtf8(name);
    // A failed restore over an existing target leaves it as it was; no temporary file stays.
    WriteSource({out + L"\\v1.bin", "kept"});
    WriteList("ArchiveRestores", 7115, v1.path + L"\t7\t" + out + L"\\v1.bin\r\n");
    EXPECT_EQ(3u, RunJob(7115, QxArchiveRestore));
    EXPECT_EQ("kept", nox_test::ReadHostFile(Host(out + L"\\v1.bin")));
    for (const auto& e : std::filesystem::recursive_directory_iterator(Host(out)))
        EXPECT_EQ(std::string::npos, e.path().string().find(".tmp")) << e.path();
}

// Many lines restore side by side, yet lines that name one source or one
// target keep their order: the last line of a target decides what it holds.
TEST_F(ArchiveRunnerTest, TheRestoreJobKeepsTheOrderOfLinesThatShareASourceOrATarget) {
    PrepareJob(plat::FromUtf8(m_dest), 5);
    std::vector<Source> others;
    std::vector<std::wstring> paths;
    for (size_t i = 0; i < 24; ++i) {
        others.push_back(
            {plat::Format(L"M:\\many\\f%02u.bin", static_cast<unsigned>(i)), Pattern(3000 + 997 * i, 40 + i)});
        WriteSource(others.back());
        paths.push_back(others.back().path);
    }
    // Three versions of a and b, a's of different sizes (a whole chunk and more among them).
    const std::wstring a = L"M:\\ord\\a.bin", b = L"M:\\ord\\b.bin";
    std::vector<std::string> av, bv;
    for (unsigned v = 0; v < 3; ++v) {
        av.push_back(Pattern((v == 1 ? (1u << 20) + 5 : 7000u) + v * 11, 60 + v));
        bv.push_back(Pattern(9000 + v * 13, 70 + v));
        WriteSource({a, av.back()});
        WriteSource({b, bv.back()});
        std::vector<std::wstring> list = {a, b};
        if (v == 0) list.insert(list.end(), paths.begin(), paths.end());
        WriteSourceList(7130 + v, list);
        ASSERT_EQ(1u, RunJob(7130 + v));
    }
    const std::wstring out = L"M:\\ordered";
    const auto line = [](const std::wstring& source, unsigned version, const std::wstring& target) {
        return source + L"\t" + std::to_wstring(version) + L"\t" + target + L"\r\n";
    };
    // Versions of a into one target, newest first but the oldest last; b into
    // a's second target after a; one target taken by a, then b, then a's newest (0).
    std::wstring text;
    for (size_t i = 0; i < others.size(); ++i) {
        text += line(others[i].path, 1, out + plat::Format(L"\\f%02u.bin", static_cast<unsigned>(i)));
        if (i == 3) text += line(a, 3, out + L"\\a.bin");
        if (i == 5) text += line(a, 2, out + L"\\a.bin") + line(a, 2, out + L"\\shared.bin");
        if (i == 9) text += line(a, 1, out + L"\\a.bin") + line(b, 2, out + L"\\shared.bin");
        if (i == 12) text += line(b, 3, out + L"\\mixed.bin") + line(a, 1, out + L"\\mixed.bin");
        if (i == 13) text += line(a, 0, out + L"\\mixed.bin") + line(b, 1, out + L"\\b.bin");
    }
    WriteList("ArchiveRestores", 7135, text);
    ASSERT_EQ(1u, RunJob(7135, QxArchiveRestore));
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_TRUE(nox_test::ReadHostFile(Host(out + plat::Format(L"\\f%02u.bin", static_cast<unsigned>(i)))) ==
                    others[i].bytes)
            << i;
    EXPECT_TRUE(nox_test::ReadHostFile(Host(out + L"\\a.bin")) == av[0]);
    EXPECT_TRUE(nox_test::ReadHostFile(Host(out + L"\\shared.bin")) == bv[1]);
    EXPECT_TRUE(nox_test::ReadHostFile(Host(out + L"\\mixed.bin")) == av[2]);
    EXPECT_TRUE(nox_test::ReadHostFile(Host(out + L"\\b.bin")) == bv[0]);
    for (const auto& e : std::filesystem::recursive_directory_iterator(Host(out)))
        EXPECT_EQ(std::string::npos, e.path().string().find(".tmp")) << e.path();
}

// A link planted where the restore writes its temporary file is never
// followed: the file it points to keeps its bytes, and the link is replaced
// by the restored file's temporary, renamed over the target.
TEST_F(ArchiveRunnerTest, TheRestoreJobWritesNothingThroughALinkAtItsTemporaryName) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    const Source v1{L"M:\\linked\\file.bin", Pattern(70000, 17)};
    WriteSource(v1);
    WriteSourceList(7140, {v1.path});
    ASSERT_EQ(1u, RunJob(7140));
    const Source victim{L"M:\\elsewhere\\victim.bin", "victim"};
    WriteSource(victim);
    const std::wstring target = L"M:\\linked-out\\file.bin";
    WriteSource({target, "old"});
    const std::string temporary = Host(target) + ".nox-restore.tmp";
    ASSERT_EQ(0, ::symlink(Host(victim.path).c_str(), temporary.c_str()));
    WriteList("ArchiveRestores", 7141, v1.path + L"\t1\t" + target + L"\r\n");
    EXPECT_EQ(1u, RunJob(7141, QxArchiveRestore));
    EXPECT_EQ("victim", nox_test::ReadHostFile(Host(victim.path)));
    EXPECT_TRUE(nox_test::ReadHostFile(Host(target)) == v1.bytes);
    struct stat st {};
    EXPECT_NE(0, ::lstat(temporary.c_str(), &st));
    ASSERT_EQ(0, ::lstat(Host(target).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ArchiveRunnerTest, TheCatalogSyncJobRebuildsADeletedLocalCatalog) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    const std::vector<std::wstring> paths = {L"M:\\cat\\a.bin", L"M:\\cat\\sub\\b.bin"};
    for (size_t i = 0; i < paths.size(); ++i) WriteSource({paths[i], Pattern(7000 + 5000 * i, 20 + i)});
    WriteSourceList(7121, paths);
    ASSERT_EQ(1u, RunJob(7121));
    const std::string root = m_install + "/Catalog";
    const auto files = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file())
                out[e.path().string().substr(root.size())] = nox_test::ReadHostFile(e.path().string());
        return out;
    };
    const auto before = files();
    ASSERT_EQ(4u, before.size());  // a master and a version each
    std::filesystem::remove_all(root);
    ASSERT_EQ(1u, RunJob(7122, QxArchiveCatalogSync));
    EXPECT_TRUE(before == files());
}

TEST_F(ArchiveRunnerTest, ThePurgeJobDropsVersionsBeyondItsNumberToKeepAndRefusesWhileAnArchiveJobRuns) {
    PrepareJob(plat::FromUtf8(m_dest), 9);
    std::vector<std::vector<Source>> versions(4);
    for (uint32_t v = 0; v < 4; ++v) {
        versions[v] = {{L"M:\\purge\\a.bin", Pattern(9000 + 4096 * v, 40 + v)},
                       {L"M:\\purge\\sub\\b.bin", Pattern((1u << 20) + 3 + v, 50 + v)}};
        for (const Source& s : versions[v]) WriteSource(s);
        WriteSourceList(7131 + v, {versions[v][0].path, versions[v][1].path});
        ASSERT_EQ(1u, RunJob(7131 + v));
    }
    const auto catalogHas = [&](const Source& s, uint32_t v) {
        const std::wstring name = archive::FileNameOf(s.path) + L"." + std::to_wstring(v) + L".NoxF";
        return plat::PathExists(CatalogDirectoryOf(s.path) + L"\\" + name);
    };
    ASSERT_TRUE(catalogHas(versions[0][0], 1));

    // While an archive job runs, the purge drops nothing.
    m_job.usRestPoint = 2;
    {
        std::unique_ptr<plat::NamedMutex> running;
        bool existed = false;
        ASSERT_EQ(0u, plat::NamedMutex::Create(kArchiveJobMutexName, true, &running, &existed));
        EXPECT_EQ(3u, RunJob(7140, QxArchivePurge));
        running->Release();
    }
    EXPECT_TRUE(catalogHas(versions[0][0], 1));

    ASSERT_EQ(1u, RunJob(7141, QxArchivePurge));
    for (size_t f = 0; f < 2; ++f) {
        for (uint32_t v = 1; v <= 4; ++v) EXPECT_EQ(v >= 3, catalogHas(versions[0][f], v)) << f << " v" << v;
    }
    OpenSession();
    for (size_t f = 0; f < 2; ++f) {
        ExpectRestores(versions[2][f], 1);
        ExpectRestores(versions[3][f], 2);
        Streams out;
        EXPECT_FALSE(Restore(versions[0][f].path, 3, &out));
        const std::wstring cloud = archive::CloudDirectoryOf(archive::HostNodeName(), versions[0][f].path) + L"\\" +
                                   archive::FileNameOf(versions[0][f].path);
        for (uint32_t v = 1; v <= 4; ++v) {
            const int32_t rc = CloudInfo(cloud + L"." + std::to_wstring(v) + L".NoxF");
            EXPECT_EQ(v >= 3, rc == 0) << f << " v" << v << " " << rc;
        }
    }
    CloseSession();
    // Nothing is left to purge; a number to keep of 0 keeps everything.
    EXPECT_EQ(1u, RunJob(7142, QxArchivePurge));
    m_job.usRestPoint = 0;
    EXPECT_EQ(1u, RunJob(7143, QxArchivePurge));
    EXPECT_TRUE(catalogHas(versions[0][0], 3));
}

// A caller's record with every field filled (the node with its session and
// volume, the session path and destination credentials before the
// destination, the texts and counts around the number to keep and the
// encryption fields, a cloud record the disk destination leaves unused)
// takes the archive, purge, restore and catalog sync road with the values
// the program reads: the encrypted versions restore with the record's pass
// phrase, and the purge keeps the record's number of versions.
TEST_F(ArchiveRunnerTest, ARecordWithEveryFieldFilledTakesTheWholeRoadWithItsValues) {
    PrepareJob(plat::FromUtf8(m_dest), 2, true);
    std::wstring sessPath = L"\\\\nas\\backup\\node01", user = L"DOMAIN\\backup", password = L"backup-pw",
                 comments = L"every field", before = L"pre.cmd", after = L"post.cmd", uuid = L"{0-1-2-3-4}",
                 nodeName = L"node01", volName = L"M:\\", item = L"M:\\road", bucket = L"never-used";
    _QXARCHIVEBACKUPVOLAPP items[1] = {{.fOptions = 1, .pwszFileorDir = item.data()}};
    _QXARCHIVESOURCE volumes[1] = {
        {.fOptions = 2, .nVolItemAppComp = 1, .pwszVolName = volName.data(), .pVolItemAppCompList = items}};
    _QXARCHIVEQXNODE node{.pwszNodeName = nodeName.data(),
                          .pwszSessPath = sessPath.data(),
                          .ulSessNum = 3,
                          .nVolumeApp = 1,
                          .pArchiveVolumeAppList = volumes};
    _QXARCHIVECLOUDDESTINFO cloud{.pwszCloudBucketName = bucket.data(), .dwVendorPort = 443};
    m_job.ulVersion = 2;
    m_job.nNodeItems = 1;
    m_job.pwszBackupSessionPath = sessPath.data();
    m_job.pQxNodeList = &node;
    m_job.pwszBackupDestUserName = user.data();
    m_job.pwszBackupDestPassword = password.data();
    m_job.pCloudDest = &cloud;
    m_job.pwszComments = comments.data();
    m_job.pwszBeforeJob = before.data();
    m_job.pwszAfterJob = after.data();
    m_job.usPreExitCode = 7;
    m_job.usJobMethod = 1;
    m_job.fOptions = 0x10;
    m_job.dwJobHistoryDays = 30;
    m_job.dwArchiveLogDays = 60;
    m_job.ftPurgeFileBeforeThisDate = 133000000000000000;
    m_job.dwproductType = 12;
    m_job.pwszvmInstanceUUID = uuid.data();

    const Source v1{L"M:\\road\\file.bin", Pattern(70000, 61)};
    Source v2 = v1;
    v2.bytes.resize(30000);
    WriteSource(v1);
    WriteSourceList(7151, {v1.path});
    ASSERT_EQ(1u, RunJob(7151));
    WriteSource(v2);
    WriteSourceList(7152, {v1.path});
    ASSERT_EQ(1u, RunJob(7152));
    OpenSession();
    ExpectRestores(v1, 1);
    ExpectRestores(v2, 2);
    CloseSession();

    // With 1 to keep, the purge leaves the newest version alone.
    m_job.usRestPoint = 1;
    ASSERT_EQ(1u, RunJob(7153, QxArchivePurge));
    OpenSession();
    ExpectRestores(v2, 1);
    Streams out;
    EXPECT_FALSE(Restore(v1.path, 2, &out));
    CloseSession();

    const std::wstring target = L"M:\\road-out\\file.bin";
    WriteList("ArchiveRestores", 7154, v1.path + L"\t1\t" + target + L"\r\n");
    ASSERT_EQ(1u, RunJob(7154, QxArchiveRestore));
    EXPECT_TRUE(nox_test::ReadHostFile(Host(target)) == v2.bytes);

    const std::string catalog = m_install + "/Catalog";
    std::filesystem::remove_all(catalog);
    ASSERT_EQ(1u, RunJob(7155, QxArchiveCatalogSync));
    EXPECT_TRUE(std::filesystem::exists(catalog));
}

TEST_F(ArchiveRunnerTest, WithoutASourceListTheJobEndsWithNothingArchived) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    EXPECT_EQ(1u, RunJob(7104));
    EXPECT_EQ(-1, ::access((m_dest + "/NoxGUID").c_str(), F_OK));
}

// The kill test's tree: what version v of each file holds is its first
// version with a run of bytes rewritten per later version, the big file (over
// two chunks, so a kill lands mid-file) growing by 1,000 bytes a version.
struct KillFile {
    std::wstring path;
    size_t size;
    size_t growth;
};
const std::vector<KillFile> kKillTree = {
    {L"M:\\kill\\one.bin", 1, 0},
    {L"M:\\kill\\small.bin", 9000, 0},
    {L"M:\\kill\\big.bin", (2u << 20) + 77, 1000},
    {L"M:\\kill\\sub\\mid.bin", 300000, 0},
};

std::string KillContent(const KillFile& file, size_t f, uint32_t v) {
    std::string s = Pattern(file.size + file.growth * v, static_cast<unsigned>(60 + f));
    for (uint32_t step = 2; step <= v; ++step) {
        const size_t at = (size_t{step} * 917 * 4096 + f * 13) % s.size();
        const std::string run = Pattern(std::min<size_t>(5000, s.size() - at), 100 * step + static_cast<unsigned>(f));
        s.replace(at, run.size(), run);
    }
    return s;
}

class ArchiveRunnerKillTest : public ArchiveRunnerTest {
protected:
    std::vector<KillFile> m_tree = kKillTree;
    std::string Content(size_t f, uint32_t v) const { return KillContent(m_tree[f], f, v); }
    std::wstring CatalogPath(size_t f, const std::wstring& suffix) const {
        const std::wstring& source = m_tree[f].path;
        return CatalogDirectoryOf(source) + L"\\" + archive::FileNameOf(source) + suffix;
    }
    std::wstring CloudPath(size_t f, const std::wstring& suffix) const {
        const std::wstring& source = m_tree[f].path;
        return archive::CloudDirectoryOf(archive::HostNodeName(), source) + L"\\" + archive::FileNameOf(source) +
               suffix;
    }
    // The versions the local master lists: {oldest, newest}, or {0, 0}.
    std::pair<uint32_t, uint32_t> Listed(size_t f) const {
        std::string m;
        if (plat::ReadWholeFile(CatalogPath(f, L".NoxM"), &m) != 0 || U32(m, 0) != 76543) return {0, 0};
        return {U32(m, 12), U32(m, 16)};
    }
    // The slots of the runner's pending-upload list that wait for their upload.
    uint32_t PendingSlots() const {
        const std::string list = nox_test::ReadHostFile(m_install + "/PendingArchMetadataFiles.dat");
        uint32_t n = 0;
        for (size_t at = archive::kPendingSlotsOffset; at + sizeof(archive::PendingSlot) <= list.size();
             at += sizeof(archive::PendingSlot))
            n += U32(list, at) == archive::kPendingSlotSignature &&
                 U32(list, at + offsetof(archive::PendingSlot, SecondMark)) == archive::kPendingSlotMark &&
                 U32(list, at + offsetof(archive::PendingSlot, Valid)) == 1;
        return n;
    }
    // Each file's source holds the version after the newest its master lists; the job's source list names them all.
    void WriteNextVersions(DWORD jobId) {
        std::vector<std::wstring> paths;
        for (size_t f = 0; f < m_tree.size(); ++f) {
            WriteSource({m_tree[f].path, Content(f, Listed(f).second + 1)});
            paths.push_back(m_tree[f].path);
        }
        WriteSourceList(jobId, paths);
    }
    // The runner's restore mode restores every version the masters list, each compared with its source version.
    void ExpectListedVersionsRestore(DWORD jobId, const std::string& when) {
        SCOPED_TRACE(when);
        std::wstring lines;
        std::vector<std::pair<std::wstring, std::string>> expected;
        for (size_t f = 0; f < m_tree.size(); ++f) {
            const auto [oldest, newest] = Listed(f);
            if (newest == 0) continue;
            EXPECT_LE(oldest, newest);
            EXPECT_LE(newest - oldest + 1, 3u) << plat::ToUtf8(m_tree[f].path);
            for (uint32_t v = oldest; v <= newest; ++v) {
                const std::wstring target = L"M:\\kill-out\\" + std::to_wstring(jobId) + L"\\" + std::to_wstring(f) +
                                            L"-" + std::to_wstring(v) + L".bin";
                lines += m_tree[f].path + L"\t" + std::to_wstring(v - oldest + 1) + L"\t" + target + L"\r\n";
                expected.emplace_back(target, Content(f, v));
            }
        }
        if (expected.empty()) return;
        WriteList("ArchiveRestores", jobId, lines);
        EXPECT_EQ(1u, RunJob(jobId, QxArchiveRestore));
        for (const auto& [target, want] : expected) {
            const std::string back = nox_test::ReadHostFile(Host(target));
            size_t diff = 0;
            while (diff < want.size() && diff < back.size() && want[diff] == back[diff]) ++diff;
            EXPECT_TRUE(back == want) << plat::ToUtf8(target) << ": first difference at " << diff << " of "
                                      << want.size() << " (" << back.size() << " restored)";
        }
        std::filesystem::remove_all(Host(L"M:\\kill-out"));
    }

    // Rounds of jobs firstJob + 2, + 4 ... each of the versions after the
    // listed ones, killed at a moment drawn from [0, spanMs] of its job; after
    // each every version the masters list restores. The runs killed.
    int KilledRounds(DWORD firstJob, int rounds, int spanMs, std::mt19937& rng) {
        int killed = 0;
        for (int r = 1; r <= rounds; ++r) {
            SCOPED_TRACE("round " + std::to_string(r));
            const DWORD jobId = firstJob + 2 * static_cast<DWORD>(r);
            WriteNextVersions(jobId);
            const KilledRun run = RunArchiveJob(jobId, Kill::After, std::uniform_int_distribution<int>(0, spanMs)(rng));
            EXPECT_TRUE(run.status == 1 || run.status == kJmStatusCrashed) << "status " << run.status;
            killed += run.killed;
            std::printf("round %d: %s after %d ms, %u pending uploads left\n", r, run.killed ? "killed" : "ended",
                        run.endMs, PendingSlots());
            ExpectListedVersionsRestore(jobId + 1, "after round " + std::to_string(r));
            if (HasFatalFailure()) break;
        }
        return killed;
    }
    // The next run completes: every file gets the version after the one its
    // master listed, nothing stays pending, and every listed version restores.
    void ExpectTheNextRunCompletes(DWORD jobId) {
        std::vector<uint32_t> before;
        for (size_t f = 0; f < m_tree.size(); ++f) before.push_back(Listed(f).second);
        WriteNextVersions(jobId);
        ASSERT_EQ(1u, RunJob(jobId));
        EXPECT_EQ(0u, PendingSlots());
        for (size_t f = 0; f < m_tree.size(); ++f) EXPECT_EQ(before[f] + 1, Listed(f).second) << f;
        ExpectListedVersionsRestore(jobId + 1, "after the last run");
    }

    enum class Kill { Never, After, AtPending };
    struct KilledRun {
        uint32_t status = 0;  // the job's final monitor status
        bool killed = false;
        int endMs = 0;           // from the runner's start to the kill or its end
        int firstPendingMs = 0;  // from its start to the first pending upload seen (0: none)
    };
    // Runs the archive job (or another job of the runner) through CoreApi and
    // SIGKILLs the runner delayMs after its start, or as soon as its
    // pending-upload list holds a slot.
    KilledRun RunArchiveJob(DWORD jobId, Kill kill, int delayMs, DWORD (*run)(_QXARCHIVEJOBSCRIPT*) = QxArchive) {
        KilledRun out;
        std::atomic<uint32_t> status{0};
        std::atomic<bool> ended{false};
        std::thread job([&] {
            status = RunJob(jobId, run);
            ended = true;
        });
        pid_t runner = 0;
        for (int i = 0; i < 10000 && !runner && !ended; ++i) {
            runner = nox_test::FindChild("ArchiveRunner");
            if (!runner) ::usleep(500);
        }
        EXPECT_NE(0, runner) << "the runner was not seen";
        const auto start = std::chrono::steady_clock::now();
        const auto since = [&] {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
        };
        while (runner && !ended) {
            const bool pending = PendingSlots() > 0;
            if (pending && out.firstPendingMs == 0) out.firstPendingMs = std::max(1, since());
            if ((kill == Kill::After && since() >= delayMs) || (kill == Kill::AtPending && pending)) {
                out.killed = ::kill(runner, SIGKILL) == 0;
                break;
            }
            ::usleep(200);
        }
        job.join();
        out.endMs = since();
        out.status = status;
        return out;
    }
};

// CoreApi's archive export starts the runner and hands out no process id: the
// job runs on a thread of its own while the test finds the runner among its
// children and kills it, so the runner is started exactly as a job starts it
// (its script, arguments and monitor), and CoreApi settles the killed job.
// Most rounds kill at a random moment of the job, one in three as soon as a
// file's metadata upload is recorded as pending (the window of a version's
// close); a job that starts with pending uploads is killed at a random moment
// soon after its start, where the pending-upload pass runs. After each kill
// the runner's restore mode restores every version the masters list.
TEST_F(ArchiveRunnerKillTest, KilledRunsLeaveEveryListedVersionWholeAndPendingMetadataArrives) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    // The first run, uninterrupted, gives the moments the kills are drawn from.
    WriteNextVersions(7200);
    const KilledRun first = RunArchiveJob(7200, Kill::Never, 0);
    ASSERT_EQ(1u, first.status);
    // The slot of a version lives from its close until its upload: a loaded machine may hide it from the look.
    const int passMs = first.firstPendingMs > 0 ? first.firstPendingMs : first.endMs / 2;
    std::printf("the first run took %d ms, its first pending upload came after %d ms\n", first.endMs,
                first.firstPendingMs);

    const int rounds = nox_test::LongTests() ? 40 : 10;
    std::mt19937 rng(20261219);
    int killed = 0, pendingPasses = 0, pendingKilled = 0;
    for (int r = 1; r <= rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        const DWORD jobId = 7200 + 2 * static_cast<DWORD>(r);
        const bool pendingPass = PendingSlots() > 0;
        const Kill kill = pendingPass                                          ? Kill::After
                          : std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? Kill::AtPending
                                                                               : Kill::After;
        // The pending pass runs before the first file is archived.
        const int delayMs = std::uniform_int_distribution<int>(0, pendingPass ? passMs : first.endMs)(rng);
        WriteNextVersions(jobId);
        const KilledRun run = RunArchiveJob(jobId, kill, delayMs);
        // A run that ended by itself finished its job.
        EXPECT_TRUE(run.status == 1 || run.status == kJmStatusCrashed) << "status " << run.status;
        killed += run.killed;
        pendingPasses += pendingPass;
        pendingKilled += pendingPass && run.killed && PendingSlots() > 0;
        std::printf("round %d: %s, %s after %d ms, %u pending uploads left\n", r,
                    pendingPass               ? "pending pass"
                    : kill == Kill::AtPending ? "at a pending upload"
                                              : "random",
                    run.killed ? "killed" : "ended", run.endMs, PendingSlots());
        ExpectListedVersionsRestore(jobId + 1, "after round " + std::to_string(r));
        if (HasFatalFailure()) return;
    }
    std::printf("%d of %d runs killed; %d started with pending uploads, %d of them killed with uploads pending\n",
                killed, rounds, pendingPasses, pendingKilled);
    EXPECT_GT(killed, 0);

    // An uninterrupted run: its start uploads what is pending, every file gets a new version.
    const DWORD last = 7200 + 2 * static_cast<DWORD>(rounds + 1);
    WriteNextVersions(last);
    ASSERT_EQ(1u, RunJob(last));
    EXPECT_EQ(0u, PendingSlots());
    ExpectListedVersionsRestore(last + 1, "after the last run");
    // The destination holds the local master and every version it lists.
    OpenSession();
    const std::string copies = nox_test::MakeTempFolder("cloudcopy");
    for (size_t f = 0; f < m_tree.size(); ++f) {
        SCOPED_TRACE(plat::ToUtf8(m_tree[f].path));
        const auto [oldest, newest] = Listed(f);
        ASSERT_GT(newest, 0u);
        std::vector<std::wstring> suffixes = {L".NoxM"};
        for (uint32_t v = oldest; v <= newest; ++v) suffixes.push_back(L"." + std::to_wstring(v) + L".NoxF");
        for (const std::wstring& suffix : suffixes) {
            const std::wstring copy = plat::FromUtf8(copies) + L"/" + std::to_wstring(f) + suffix;
            std::string local, cloud;
            ASSERT_EQ(0u, plat::ReadWholeFile(CatalogPath(f, suffix), &local)) << plat::ToUtf8(suffix);
            ASSERT_TRUE(DownloadForTest(copy, CloudPath(f, suffix))) << plat::ToUtf8(suffix);
            ASSERT_EQ(0u, plat::ReadWholeFile(copy, &cloud));
            EXPECT_TRUE(local == cloud) << plat::ToUtf8(suffix);
        }
    }
    CloseSession();
}

// An archive of many small files in one folder (1,000 in the long form), its
// runner killed at random moments of its job (30 in the long form): after
// each kill every version the masters list restores equal, and the next job
// archives every file.
TEST_F(ArchiveRunnerKillTest, KilledRunsOfManySmallFilesLeaveEveryListedVersionWhole) {
    const bool longForm = nox_test::LongTests();
    const size_t files = longForm ? 1000 : 16;
    m_tree.clear();
    for (size_t f = 0; f < files; ++f)
        m_tree.push_back({plat::Format(L"M:\\many\\f%04u.bin", static_cast<unsigned>(f)), 1 + (f * 2713) % 6000, 0});
    PrepareJob(plat::FromUtf8(m_dest), 3);
    // The first run, uninterrupted, gives the span the kills are drawn from.
    std::mt19937 rng(20261228);
    WriteNextVersions(7600);
    const KilledRun first = RunArchiveJob(7600, Kill::Never, 0);
    ASSERT_EQ(1u, first.status);
    std::printf("%zu files: the first run took %d ms\n", files, first.endMs);
    const int rounds = longForm ? 30 : 3;
    EXPECT_GT(KilledRounds(7600, rounds, first.endMs, rng), 0);
    if (HasFatalFailure()) return;
    ExpectTheNextRunCompletes(7600 + 2 * static_cast<DWORD>(rounds + 1));
}

// An archive of files of several folders on two drives, listed folder after
// folder in turn so that the runner's write jobs archive them side by side
// (each folder with a file of more than two chunks), its runner killed at
// random moments of its job: after each kill every version the masters list
// restores equal, and the next job gives every file its next version.
TEST_F(ArchiveRunnerKillTest, KilledRunsOfFilesOfManyFoldersSideBySideLeaveEveryListedVersionWhole) {
    const bool longForm = nox_test::LongTests();
    const std::vector<std::wstring> folders = {L"M:\\side\\a", L"M:\\side\\b\\deep", L"N:\\side\\c", L"M:\\side\\d",
                                               L"N:\\side\\e\\f"};
    const size_t perFolder = longForm ? 40 : 6;
    m_tree.clear();
    for (size_t i = 0; i < perFolder; ++i)
        for (size_t d = 0; d < folders.size(); ++d)
            m_tree.push_back({plat::Format(L"%s\\f%03u.bin", folders[d].c_str(), static_cast<unsigned>(i)),
                              i == 0 ? (2u << 20) + 311 * d : 1 + (i * 2713 + d * 977) % 7000, i == 0 ? 1000u : 0u});
    PrepareJob(plat::FromUtf8(m_dest), 3);
    std::mt19937 rng(20261230);
    WriteNextVersions(7800);
    const KilledRun first = RunArchiveJob(7800, Kill::Never, 0);
    ASSERT_EQ(1u, first.status);
    for (size_t f = 0; f < m_tree.size(); ++f) EXPECT_EQ(1u, Listed(f).second) << f;
    // A second uninterrupted run, of versions after the first as the killed
    // ones are, gives the span the kills are drawn from (the first also
    // makes the destination's folders).
    WriteNextVersions(7802);
    const KilledRun second = RunArchiveJob(7802, Kill::Never, 0);
    ASSERT_EQ(1u, second.status);
    std::printf("%zu files in %zu folders: the runs took %d and %d ms\n", m_tree.size(), folders.size(), first.endMs,
                second.endMs);
    const int rounds = longForm ? 20 : 4;
    EXPECT_GT(KilledRounds(7802, rounds, second.endMs * 9 / 10, rng), 0);
    if (HasFatalFailure()) return;
    ExpectTheNextRunCompletes(7802 + 2 * static_cast<DWORD>(rounds + 1));
}

// A restore job over targets that hold other content, its runner killed at
// moments spread over the job (files enough for several flush groups, some of
// them big, some targets missing): each target holds its old content or the
// whole restored version, never a part of it, and a missing target is
// missing or whole; a last run restores every file.
TEST_F(ArchiveRunnerKillTest, KilledRestoresLeaveEachTargetOldOrWhole) {
    const bool longForm = nox_test::LongTests();
    const size_t files = longForm ? 1200 : 400;
    m_tree.clear();
    for (size_t f = 0; f < files; ++f)
        m_tree.push_back({plat::Format(L"M:\\rk\\f%04u.bin", static_cast<unsigned>(f)),
                          f % 97 == 5 ? (1u << 20) + 3 * f : 1 + (f * 2713) % 9000, 0});
    PrepareJob(plat::FromUtf8(m_dest), 3);
    WriteNextVersions(7900);
    ASSERT_EQ(1u, RunJob(7900));
    std::wstring lines;
    std::vector<std::string> want;
    const auto target = [](size_t f) { return plat::Format(L"M:\\rk-out\\f%04u.bin", static_cast<unsigned>(f)); };
    for (size_t f = 0; f < files; ++f) {
        lines += m_tree[f].path + L"\t1\t" + target(f) + L"\r\n";
        want.push_back(Content(f, 1));
    }
    // The old content of round r: absent for every seventh file, else of a size of its own.
    const auto old = [&](size_t f, int r) { return Pattern(100 + (f * 31 + r * 7) % 5000, 200 + r); };
    const auto plant = [&](int r) {
        std::filesystem::remove_all(Host(L"M:\\rk-out"));
        for (size_t f = 0; f < files; ++f)
            if (f % 7 != 3) WriteSource({target(f), old(f, r)});
    };
    plant(0);
    WriteList("ArchiveRestores", 7901, lines);
    const KilledRun first = RunArchiveJob(7901, Kill::Never, 0, QxArchiveRestore);
    ASSERT_EQ(1u, first.status);
    for (size_t f = 0; f < files; ++f) ASSERT_TRUE(nox_test::ReadHostFile(Host(target(f))) == want[f]) << f;
    std::printf("%zu files: the uninterrupted restore took %d ms\n", files, first.endMs);
    std::mt19937 rng(20261230);
    const int rounds = longForm ? 20 : 4;
    int killed = 0;
    for (int r = 1; r <= rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        plant(r);
        const DWORD jobId = 7902 + static_cast<DWORD>(r);
        WriteList("ArchiveRestores", jobId, lines);
        // The kills spread over the span of the uninterrupted run, each a little off its even share.
        const int delayMs =
            first.endMs * (2 * r - 1) / (2 * rounds) +
            std::uniform_int_distribution<int>(-first.endMs / (4 * rounds), first.endMs / (4 * rounds))(rng);
        const KilledRun run = RunArchiveJob(jobId, Kill::After, delayMs, QxArchiveRestore);
        EXPECT_TRUE(run.status == 1 || run.status == kJmStatusCrashed) << "status " << run.status;
        killed += run.killed;
        size_t restored = 0, kept = 0;
        for (size_t f = 0; f < files; ++f) {
            const std::string path = Host(target(f));
            if (::access(path.c_str(), F_OK) != 0) {
                EXPECT_EQ(3u, f % 7) << "file " << f << " lost its old content";
                continue;
            }
            const std::string back = nox_test::ReadHostFile(path);
            const bool whole = back == want[f], untouched = f % 7 != 3 && back == old(f, r);
            EXPECT_TRUE(whole || untouched) << "file " << f << ": " << back.size() << " bytes, neither old nor new";
            restored += whole;
            kept += untouched;
        }
        std::printf("round %d: %s after %d ms (drawn %d), %zu files restored, %zu untouched\n", r,
                    run.killed ? "killed" : "ended", run.endMs, delayMs, restored, kept);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0);
    // A run after the kills restores every file over what they left.
    const DWORD last = 7902 + static_cast<DWORD>(rounds + 1);
    WriteList("ArchiveRestores", last, lines);
    ASSERT_EQ(1u, RunJob(last, QxArchiveRestore));
    for (size_t f = 0; f < files; ++f) EXPECT_TRUE(nox_test::ReadHostFile(Host(target(f))) == want[f]) << f;
}

}  // namespace
}  // namespace archive_test
