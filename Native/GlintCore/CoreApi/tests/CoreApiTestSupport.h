// What CoreApi's tests share: an installation folder named by the registry
// (and the environment, for the module logs), and small record builders.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "Files.h"
#include "InstallEnvironment.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"

#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace coreapi_test {

using nox_test::kProductKey;

// The installation of a CoreApi test program, its log at level 4. Register once per test program:
//   auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);
class InstallEnvironment : public nox_test::InstallEnvironment {
public:
    InstallEnvironment() : nox_test::InstallEnvironment(L"CoreApi", Configuration::kMissing) {}
};

// The permission bits of a host file or folder; -1 when it does not exist.
inline int HostMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Adds every regular file below a host folder to files (for the searches
// that show a secret was written nowhere).
inline void CollectFiles(const std::string& dir, std::vector<std::string>* files) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = dir + "/" + n;
        if (e->d_type == DT_DIR)
            CollectFiles(p, files);
        else if (e->d_type == DT_REG)
            files->push_back(p);
    }
    ::closedir(d);
}

// What a module log has written so far (tests give their own log a file
// name: the test program is no module named "CoreApi").
inline std::string LogTextOf(CModuleLog& log) {
    auto* file = dynamic_cast<CFileOutput*>(log.FileOutput());
    if (!file || file->CurrentLogFile().empty()) return {};
    std::string bytes;
    if (plat::ReadWholeFile(file->CurrentLogFile(), &bytes) != 0) return {};
    const bool bom = bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0;
    return plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + (bom ? 2 : 0), bytes.size() - (bom ? 2 : 0)));
}

// How often text occurs in haystack.
inline size_t CountOf(const std::string& haystack, const std::string& text) {
    size_t n = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
    return n;
}

// The connection record of a destination folder given as a host path.
inline NET_CONN_INFO Conn(const std::string& folder) {
    NET_CONN_INFO info{};
    SetNetConnField(info.szDestPath, plat::FromUtf8(folder));
    return info;
}

inline wchar_t* Dup(const wchar_t* s) {
    if (!s) return nullptr;
    const size_t n = std::wcslen(s) + 1;
    auto* p = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    std::wmemcpy(p, s, n);
    return p;
}

// The caller's own hold on a job's monitor (the record lasts while some
// process holds it), taken before the job starts.
class Watch {
public:
    explicit Watch(DWORD jobId) {
        if (CreateIJobMonitor(jobId, &m_) != 0) m_ = nullptr;
    }
    ~Watch() {
        if (m_) m_->Release();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    _QXJOBMONITOR Read() {
        _QXJOBMONITOR rec{};
        if (m_) m_->Read(&rec);
        return rec;
    }

private:
    IQxJobMonitor* m_ = nullptr;
};

// A source disk of the given size with no chunk of zeros.
inline std::string MakeDisk(const std::string& dir, unsigned seed, uint64_t bytesCount) {
    std::string bytes(bytesCount, '\0');
    uint64_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    const std::string path = dir + "/disk.img";
    nox_test::WriteHostFile(path, bytes);
    return path;
}

// A backup record of the disk to the destination; throttle in MB a minute.
inline _QXJOBSCRIPT BackupRecord(DWORD id, const std::string& disk, const std::string& dest, uint32_t throttle = 0) {
    _QXJOBSCRIPT r{};
    r.ulShrMemID = id;
    r.usJobType = kJobTypeBackup;
    r.usJobMethod = 0;
    r.dwCompressionLevel = 1;
    r.dwThroughoutThrottling = throttle;
    r.pwszDestPath = Dup(plat::FromUtf8(dest).c_str());
    r.pwszPassword = Dup(L"DestPassw0rd");
    r.pwszComments = Dup(L"road test");
    r.nNodeItems = 1;
    r.pQxNodeList = static_cast<_QXNODE*>(std::calloc(1, sizeof(_QXNODE)));
    r.pQxNodeList[0].pwszNodeName = Dup(L"node01");
    r.pQxNodeList[0].nVolumeApp = 1;
    r.pQxNodeList[0].pBackupVolumeList = static_cast<QXBACKUPVOL*>(std::calloc(1, sizeof(QXBACKUPVOL)));
    r.pQxNodeList[0].pBackupVolumeList[0].pwszVolName = Dup(plat::FromUtf8(disk).c_str());
    return r;
}

}  // namespace coreapi_test
