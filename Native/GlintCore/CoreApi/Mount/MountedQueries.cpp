// Queries of mounted session disks and of a few facts of the running system,
// asked by the granular restore tools before they open a session. VDiskMount
// is bound on first use, so that CoreApi loads without it.
#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

#include "CoreApiMain.h"
#include "CoreApiMount.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "LogLevels.h"
#include "Module.h"
#include "SystemInfo.h"
#include "Text.h"
#include "VDiskMount.h"
#include "Volumes.h"

namespace {

constexpr DWORD kGuardCaught = 0xF1F1F1F1u;

struct Delayed {
    PFN_VDQueryMntPoint query = nullptr;
    PFN_VDIsVirtualDisk isVirtual = nullptr;
};

// VDiskMount's two queries, bound by absolute path from CoreApi's folder on
// first use and kept.
const Delayed& VDiskMount() {
    static std::mutex lock;
    static Delayed bound;
    std::lock_guard<std::mutex> hold(lock);
    if (!bound.query) {
        plat::Library library;
        if (library.Load(coreapi::ModuleFolder() + L"/libVDiskMount.so") == 0) {
            bound.query = reinterpret_cast<PFN_VDQueryMntPoint>(library.GetProc("VDQueryMntPoint"));
            bound.isVirtual = reinterpret_cast<PFN_VDIsVirtualDisk>(library.GetProc("VDIsVirtualDisk"));
            library.Detach();
        }
    }
    return bound;
}

// The buffers of the second query: three texts of 1024 characters per entry.
struct Entries {
    explicit Entries(DWORD n) : list(n), texts(static_cast<size_t>(n) * 3 * kMountedDiskChars) {
        for (DWORD i = 0; i < n; ++i) {
            wchar_t* base = texts.data() + static_cast<size_t>(i) * 3 * kMountedDiskChars;
            list[i] = VDMountResultEntry{base, base + 2 * kMountedDiskChars, base + kMountedDiskChars, 0};
        }
    }
    std::vector<VDMountResultEntry> list;
    std::vector<wchar_t> texts;
};

// Every mounted disk: asked with no room, then with room for twice the count
// and 20 more. *first the first answer; the final answer is returned.
DWORD QueryAll(std::unique_ptr<Entries>* entries, DWORD* count, DWORD* first) {
    *count = 0;
    const Delayed& vd = VDiskMount();
    if (!vd.query) return ERROR_MOD_NOT_FOUND;
    VDMountSearch all{};
    VDMountResult result{0, nullptr};
    *first = vd.query(&all, &result);
    if (result.dwCount == 0) return *first;
    if (*first != ERROR_FILE_NOT_FOUND) return *first;
    const DWORD capacity = result.dwCount * 2 + 20;
    entries->reset(new (std::nothrow) Entries(capacity));
    if (!*entries) return ERROR_NOT_ENOUGH_MEMORY;
    result = VDMountResult{capacity, (*entries)->list.data()};
    const DWORD rc = vd.query(&all, &result);
    *count = std::min(result.dwCount, capacity);
    return rc;
}

wchar_t* NewText(const std::wstring& text) {
    auto* p = static_cast<wchar_t*>(std::calloc(kMountedDiskChars, sizeof(wchar_t)));
    if (p) std::wmemcpy(p, text.data(), std::min<size_t>(text.size(), kMountedDiskChars - 1));
    return p;
}

}  // namespace

extern "C" DWORD QxCQueryMountedDisk(MOUNTED_DISK_LIST** list) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = coreapi::ApiLog();
        log.Log(kLogInfo, 0, L"QxCQueryMountedDisk() start...");
        if (!list) return ERROR_INVALID_PARAMETER;
        std::unique_ptr<Entries> entries;
        DWORD count = 0, first = 0;
        const DWORD rc = QueryAll(&entries, &count, &first);
        log.Log(kLogInfo, first, L"VDQueryMntPoint():%d...", first);
        if (entries) log.Log(kLogInfo, rc, L"VDQueryMntPoint():%d, TotalNumber:%d...", rc, count);
        DWORD result = rc;
        if (rc == 0) {
            auto* out = static_cast<MOUNTED_DISK_LIST*>(std::calloc(1, sizeof(MOUNTED_DISK_LIST)));
            if (out && count) out->pDisks = static_cast<MOUNTED_DISK*>(std::calloc(count, sizeof(MOUNTED_DISK)));
            if (!out || (count && !out->pDisks)) {
                std::free(out);
                result = ERROR_NOT_ENOUGH_MEMORY;
            } else {
                out->dwCount = count;
                for (DWORD i = 0; i < count; ++i) {
                    const VDMountResultEntry& e = entries->list[i];
                    MOUNTED_DISK& d = out->pDisks[i];
                    std::wstring destination;
                    DWORD number = 0;
                    std::wstring folder = e.SessionFolder;
                    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
                    if (const size_t at = folder.rfind(L'\\'); at != std::wstring::npos)
                        number = static_cast<DWORD>(
                            std::wcstoul(folder.c_str() + std::min(at + 2, folder.size()), nullptr, 10));
                    d.pwszSessionNumber = NewText(plat::Format(L"%u", number));
                    d.pwszVolumeName = NewText(e.VolumeName);
                    d.pwszSessionFolder = NewText(e.SessionFolder);
                    d.pwszMountName = NewText(e.MountName);
                }
                *list = out;
            }
        }
        log.Log(kLogInfo, result, L"QxCQueryMountedDisk() end %d...", result);
        return result;
    });
}

extern "C" DWORD QxCFreeMountedDisk(MOUNTED_DISK_LIST* list) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = coreapi::ApiLog();
        log.Log(kLogInfo, 0, L"QxCFreeMountedDisk() start...");
        if (list) {
            for (DWORD i = 0; list->pDisks && i < list->dwCount; ++i) {
                std::free(list->pDisks[i].pwszSessionNumber);
                std::free(list->pDisks[i].pwszVolumeName);
                std::free(list->pDisks[i].pwszSessionFolder);
                std::free(list->pDisks[i].pwszMountName);
            }
            std::free(list->pDisks);
            std::free(list);
        }
        log.Log(kLogInfo, 0, L"QxCFreeMountedDisk() end %d...", 0);
        return 0;
    });
}

DWORD QxGetMntSess(std::vector<MOUNTED_SESSION>& sessions) {
    static const wchar_t* const kName = L"QxGetMntSess";
    CModuleLog& log = coreapi::ApiLog();
    std::unique_ptr<Entries> entries;
    DWORD count = 0, first = 0;
    const DWORD rc = QueryAll(&entries, &count, &first);
    if (!entries) {
        if (rc == ERROR_NOT_ENOUGH_MEMORY) {
            log.Log(kLogError, rc, L"%s: Cannot allocate [%d] memory", kName, 0);
            return rc;
        }
        log.Log(kLogVerbose, first, L"%s: Cannot get any mounted sessions", kName);
        return first;
    }
    if (rc != 0) {
        log.Log(kLogError, rc, L"%s: Fail to query mnt point", kName);
        return rc;
    }
    std::vector<MOUNTED_SESSION> found;
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring folder = entries->list[i].SessionFolder;
        log.Log(kLogVerbose, 0, L"%s: Got mounted session[%s]", kName, folder.c_str());
        std::wstring copy = folder;
        if (!copy.empty() && (copy.back() == L'\\' || copy.back() == L'/')) copy.pop_back();
        const size_t at = copy.rfind(L'\\');
        if (at == std::wstring::npos) continue;
        const DWORD number =
            static_cast<DWORD>(std::wcstoul(copy.c_str() + std::min(at + 2, copy.size()), nullptr, 10));
        found.push_back(MOUNTED_SESSION{number, folder});
    }
    std::sort(found.begin(), found.end(),
              [](const MOUNTED_SESSION& a, const MOUNTED_SESSION& b) { return a.dwSessionNumber < b.dwSessionNumber; });
    sessions.insert(sessions.end(), found.begin(), found.end());
    return 0;
}

extern "C" DWORD QxCGRTSkipDisk(const wchar_t* volumePath, BOOL* skipped) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = coreapi::ApiLog();
        log.Log(kLogInfo, 0, L"QxCGRTSkipDisk() start...");
        if (!volumePath || !skipped) {
            log.Log(kLogWarning, 0,
                    L"QxCGRTSkipDisk: the volume name passed in is invalid pwszVolName=[%x], pbSkipped=[%x}",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(volumePath)),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(skipped)));
            return 0xFFFFFFFFu;
        }
        std::wstring path(volumePath, wcsnlen(volumePath, 259));
        if (path.empty() || path.back() != L'\\') path += L'\\';
        wchar_t volumeName[128] = {};
        if (!GetVolumeNameForVolumeMountPointW(path.c_str(), volumeName, 128)) {
            log.Log(kLogWarning, GetLastError(), L"QxCGRTSkipDisk: failed to get volume GUID name for [%s]",
                    path.c_str());
            *skipped = TRUE;
            return 0xFFFFFFFFu;
        }
        const Delayed& vd = VDiskMount();
        DWORD type = VDDISK_PHYSICAL;
        const DWORD rc = vd.isVirtual ? vd.isVirtual(volumeName, &type) : ERROR_MOD_NOT_FOUND;
        if (rc != 0) {
            log.Log(kLogInfo, rc, L"VDIsVirtualDisk() failed, error code: %d", rc);
        } else {
            log.Log(kLogInfo, 0, L"VDIsVirtualDisk() return dwDiskType: %d", type);
            *skipped = (type == VDDISK_VIRTUAL || type == VDDISK_NEITHER) ? TRUE : FALSE;
        }
        log.Log(kLogInfo, rc, L"QxCGRTSkipDisk() end %d...", rc);
        return rc;
    });
}

DWORD CheckSessVerByNo(const std::wstring& destination, DWORD sessionNumber, int* result) {
    CModuleLog& log = coreapi::ApiLog();
    log.Log(kLogInfo, 0, L"CheckSessVerByNo() start %d...", 0);
    IQxSess* sess = nullptr;
    DWORD rc = QxCreateIQxSess(&log, &sess);
    if (rc != 0 || !sess) {
        log.Log(kLogError, rc, L"QxCreateIQxSess() failed %d...", rc);
        return rc ? rc : ERROR_NOT_ENOUGH_MEMORY;
    }
    try {
        int32_t answer = 0;
        rc = sess->CheckSessVerByNo(destination, sessionNumber, answer);
        if (result) *result = answer;
    } catch (...) {
        log.Log(kLogError, rc, L"invoke IQxSess causes exception %d", rc);
    }
    QxReleaseIQxSess(sess);
    log.Log(kLogInfo, rc, L"CheckSessVerByNo() end %d...", rc);
    return rc;
}

DWORD QxCheckGrtSession(const std::wstring& destination, DWORD sessionNumber, GRT_OS_MATCH* match) {
    CModuleLog& log = coreapi::ApiLog();
    try {
        log.Log(kLogInfo, 0, L"QxCheckGrtSession() start D:%ls SNUM:%d", destination.c_str(), sessionNumber);
        if (destination.empty() || !match) {
            log.Log(kLogInfo, 0x80070057u, L"QxCheckGrtSession() end %d", 0x80070057u);
            return 0x80070057u;
        }
        match->dwSize = sizeof(GRT_OS_MATCH);
        GRT_OS_INFO session{};
        if (const DWORD rc = QxGetGrtOSInfo(destination, sessionNumber, &session); rc != 0) {
            log.Log(kLogError, rc, L"QxCheckGrtSession() QxGetGrtOSInfo failed 0x%08x...", rc);
            log.Log(kLogInfo, rc, L"QxCheckGrtSession() end %d", rc);
            return rc;
        }
        plat::OsVersionInfo os;
        if (!plat::GetOsVersion(&os)) {
            log.Log(kLogError, 0x80004005u, L"QxCheckGrtSession() GetVersionEx failed 0x%08x...", 0x80004005u);
            log.Log(kLogInfo, 0x80004005u, L"QxCheckGrtSession() end %d", 0x80004005u);
            return 0x80004005u;
        }
        plat::ProcessorInfo cpu;
        plat::GetProcessorInfo(&cpu);
        log.Log(kLogInfo, 0, L"collected info(OS, Major, Minor) Current %d-%d-%d: Session: %d-%d-%d",
                cpu.processorArchitecture, os.majorVersion, os.minorVersion, session.dwProcessorArchitecture,
                session.dwMajorVersion, session.dwMinorVersion);
        match->dwSameArchitecture = cpu.processorArchitecture == session.dwProcessorArchitecture ? 1 : 0;
        match->dwSameMajorVersion = os.majorVersion == session.dwMajorVersion ? 1 : 0;
        match->dwSameMinorVersion = os.minorVersion == session.dwMinorVersion ? 1 : 0;
        log.Log(kLogInfo, 0, L"QxCheckGrtSession() end %d", 0);
        return 0;
    } catch (...) {
        log.Log(kLogError, kGuardCaught, L"exception takes place...");
        return kGuardCaught;
    }
}

extern "C" DWORD QxCollectSystemInfo(SYSTEM_FACTS* facts) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = coreapi::ApiLog();
        log.Log(kLogInfo, 0, L"QxCollectSystemInfo start()...");
        if (!facts) return 0x80070057u;
        facts->dwDedupBackupSupport = 0;
        facts->dwOsFrom62In6 = 0;
        // This host has no deduplication service whose backup support could be made.
        log.Log(kLogWarning, 0x80040154u, L"Failed to CoCreateInstance(CLSID_DedupBackupSupport): 0x%08x", 0x80040154u);
        plat::OsVersionInfo os;
        if (!plat::GetOsVersion(&os))
            log.Log(kLogWarning, 0x80004005u, L"Failed to GetVersionEx() 0x%08x", 0x80004005u);
        else if (os.majorVersion == 6 && os.minorVersion >= 2)
            facts->dwOsFrom62In6 = 1;
        log.Log(kLogInfo, 0, L"QxCollectSystemInfo end():0x%08x...", 0);
        return 0;
    });
}
