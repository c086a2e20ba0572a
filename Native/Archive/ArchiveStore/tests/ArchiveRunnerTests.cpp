// The archive job end to end: CoreApi's archive export runs ArchiveRunner on
// a small tree named by the job's source list, to a local folder; every file
// then restores equal through the archive store, a second run adds a version,
// and a file that cannot be read fails the job without stopping the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "ArchiveJobScript.h"
#include "ArchiveRoad.h"
#include "CoreApiArchiveJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "CoreApiJobs.h"
#include "KernelObjects.h"
#include "Paths/ArchivePaths.h"
#include "Registry.h"
#include "TestSupport.h"

namespace archive_test {
namespace {

struct Source {
    std::wstring path;  // Windows form: drive M (the data root's default folder of M) or N (paths.conf)
    std::string bytes;
};

class ArchiveRunnerTest : public ArchiveRoadTest {
protected:
    void SetUp() override {
        ArchiveRoadTest::SetUp();
        // CoreApi finds the installation through its own product key.
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath", 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key, L"Path", plat::FromUtf8(m_install)));
        RegCloseKey(key);
        ::setenv("VantorInstallPath", m_install.c_str(), 1);
        // A drive of the path table, seen by the job's program as well (the data root is shared).
        m_drive = nox_test::MakeTempFolder("drive-n");
        std::ofstream conf(nox_test::TestDataRoot() + "/paths.conf", std::ios::app);
        conf << "N: = " << m_drive << "\n";
        ASSERT_TRUE(conf.good());
        conf.close();
        plat::PathMap::Reload();
    }
    std::string m_drive;

    std::string Host(const std::wstring& windowsPath) {
        std::string host;
        EXPECT_EQ(0u, plat::MapPath(windowsPath, &host));
        return host;
    }
    void WriteSource(const Source& s) {
        const std::string host = Host(s.path);
        std::string folder = host.substr(0, host.rfind('/'));
        for (size_t p = 1; (p = folder.find('/', p)) != std::string::npos; ++p) ::mkdir(folder.substr(0, p).c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
        ASSERT_TRUE(out.good()) << host;
    }
    // The job's source list beside its script: UTF-16LE with a byte order mark.
    void WriteSourceList(DWORD jobId, const std::vector<std::wstring>& paths) {
        std::wstring text;
        for (const std::wstring& p : paths) text += p + L"\r\n";
        const std::string list = m_install + plat::FormatA("/ArchiveSources-%08u.txt", jobId);
        std::ofstream out(list, std::ios::binary | std::ios::trunc);
        out << "\xFF\xFE" << plat::ToUtf16LeBytes(text);
        ASSERT_TRUE(out.good());
    }
    void WriteList(const char* name, DWORD jobId, const std::wstring& text) {
        const std::string list = m_install + plat::FormatA("/%s-%08u.txt", name, jobId);
        std::ofstream out(list, std::ios::binary | std::ios::trunc);
        out << "\xFF\xFE" << plat::ToUtf16LeBytes(text);
        ASSERT_TRUE(out.good());
    }
    // Runs a job through CoreApi's export (the archive job unless named); the job's final monitor status.
    uint32_t RunJob(DWORD jobId, DWORD (*run)(_QXARCHIVEJOBSCRIPT*) = QxArchive) {
        _QXARCHIVEJOBSCRIPT record = m_job;
        record.ulShrMemID = jobId;
        IQxJobMonitor* monitor = nullptr;
        EXPECT_EQ(0u, CreateIJobMonitor(jobId, &monitor));
        EXPECT_EQ(kArchiveJobRan, run(&record));
        _QXJOBMONITOR m{};
        if (monitor) {
            monitor->Read(&m);
            monitor->Release();
        }
        return m.ulJobStatus;
    }
    void ExpectRestores(const Source& s, uint32_t version) {
        SCOPED_TRACE(plat::ToUtf8(s.path) + " version " + std::to_string(version));
        Streams out;
        StandardInfo info{};
        ASSERT_TRUE(Restore(s.path, version, &out, &info));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(0x80, out[0].type);
        EXPECT_EQ(u"$DATA", out[0].name);
        EXPECT_FALSE(out[0].resident);
        EXPECT_EQ(s.bytes.size(), out[0].bytes.size());
        EXPECT_TRUE(out[0].bytes == s.bytes);
        EXPECT_EQ(s.bytes.size(), info.m_ullCallerValue3);
    }
};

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
              v1.path + L"\t1\t" + out + L"\\v1.bin\r\n" + v1.path + L"\t2\t" + out + L"\\deep\\v2.bin\r\n" + empty.path +
                  L"\t1\t" + out + L"\\empty.bin\r\n");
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
            if (e.is_regular_file()) out[e.path().string().substr(root.size())] = nox_test::ReadHostFile(e.path().string());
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
        return plat::PathExists(archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), L"",
                                                                 s.path) + L"\\" + name);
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

}  // namespace
}  // namespace archive_test
