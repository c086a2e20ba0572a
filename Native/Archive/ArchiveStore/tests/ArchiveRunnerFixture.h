// The archive job fixture: a destination folder, sources on the drives M
// (the data root's default folder of M) and N (paths.conf), job lists beside
// the job's script, and jobs run through CoreApi's exports, which start
// ArchiveRunner as a job starts it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveRoad.h"
#include "CoreApiArchiveJobs.h"
#include "CoreApiJobMonitor.h"
#include "InstallEnvironment.h"
#include "Paths/ArchivePaths.h"
#include "Registry.h"
#include "TestSupport.h"

namespace archive_test {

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
        nox_test::UseInstallFolder(m_install);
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
        for (size_t p = 1; (p = folder.find('/', p)) != std::string::npos; ++p)
            ::mkdir(folder.substr(0, p).c_str(), 0700);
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
    // The identity the archive job gave the destination, as the folder of its
    // local catalog (empty before the first archive).
    std::wstring CatalogGuid() const {
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(m_install + "/Catalog/" + plat::ToUtf8(archive::HostNodeName()), ec))
            if (e.is_directory() && e.path().filename().string()[0] == '{')
                return plat::FromUtf8(e.path().filename().string());
        return L"";
    }
    std::wstring CatalogDirectoryOf(const std::wstring& source) const {
        return archive::LocalCatalogDirectoryOf(plat::FromUtf8(m_install), archive::HostNodeName(), CatalogGuid(),
                                                source);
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

}  // namespace archive_test
