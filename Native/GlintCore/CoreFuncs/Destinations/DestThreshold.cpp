#include "Destinations/DestThreshold.h"

#include <limits>
#include <memory>

#include "CoreFuncsMain.h"
#include "Destinations/DestChain.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "ModuleLog.h"
#include "Registry.h"
#include "ScopedNamedMutex.h"
#include "Text.h"

namespace {

ULONGLONG SaturatingMul(ULONGLONG a, ULONGLONG b) {
    if (a != 0 && b > std::numeric_limits<ULONGLONG>::max() / a) return std::numeric_limits<ULONGLONG>::max();
    return a * b;
}

// Sum of the sizes of the session's disk image files; ERROR_FILE_NOT_FOUND
// when the folder holds none.
DWORD SessionImageBytes(const std::wstring& sessionFolder, ULONGLONG* bytes) {
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(sessionFolder, &entries);
    if (rc) return rc;
    ULONGLONG total = 0;
    bool any = false;
    for (const plat::DirEntry& e : entries) {
        const std::wstring& n = e.name;
        if (e.info.IsDirectory() || n.size() < 4 || !plat::EqualsNoCase(n.substr(n.size() - 4), L".Nox")) continue;
        any = true;
        total += e.info.size;
    }
    if (!any) return ERROR_FILE_NOT_FOUND;
    *bytes = total;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD QxThresHold::GetThresHold(const std::wstring& keyPath, ULONGLONG* value) {
    const wchar_t* fn = L"QxThresHold::GetThresHold";
    *value = 0;
    plat::RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS);
    if (rc) {
        log_.Log(kLogError, rc, L"%s: Cannot open[%s]", fn, keyPath.c_str());
        return rc;
    }
    ULONGLONG v = 0;
    DWORD size = sizeof v;
    DWORD type = 0;
    rc = RegQueryValueExW(key.get(), kDestThresholdValue, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (rc) {
        log_.Log(kLogVerbose, rc, L"%s: Cannot get value[%s]", fn, kDestThresholdValue);
        return rc;
    }
    *value = v;
    return ERROR_SUCCESS;
}

DWORD QxThresHold::SetThresHold(const std::wstring& keyPath, ULONGLONG value) {
    const wchar_t* fn = L"QxThresHold::SetThresHold";
    log_.Log(kLogVerbose, 0, L"%s: Input threshold is %I64d, path is %s", fn, value, keyPath.c_str());
    plat::RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS);
    if (rc) {
        log_.Log(kLogError, rc, L"%s: Cannot open[%s]", fn, keyPath.c_str());
        return rc;
    }
    rc = RegSetValueExW(key.get(), kDestThresholdValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
    if (rc) log_.Log(kLogError, rc, L"%s: Fail to Set [%s] with value[%I64d]", fn, kDestThresholdValue, value);
    return rc;
}

namespace {

// Runs body, the one read or write of the threshold, while holding the
// threshold mutex; the mutex's code (logged under fn) when it cannot be had.
template <class Body>
DWORD UnderThresholdMutex(CModuleLog& log, const wchar_t* fn, Body body) {
    plat::ScopedNamedMutex mutex;
    if (const DWORD rc = mutex.Acquire(kDestThresholdMutex); rc != 0) {
        log.Log(kLogError, rc, L"%s: Fail to get mutex", fn);
        return rc;
    }
    return body();
}

}  // namespace

extern "C" DWORD QxGetDestThreshold(ULONGLONG* thresholdMb) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetDestThreshold";
        CModuleLog& log = CfLog();
        if (!thresholdMb) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: the parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        *thresholdMb = 0;
        return UnderThresholdMutex(log, fn, [&] {
            const DWORD rc = QxThresHold(log).GetThresHold(kProductRegKey, thresholdMb);
            if (rc) log.Log(kLogVerbose, rc, L"%s: Fail to get threshold", fn);
            return rc;
        });
    });
}

extern "C" DWORD QxSetDestThreshold(ULONGLONG thresholdMb) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxSetDestThreshold";
        CModuleLog& log = CfLog();
        return UnderThresholdMutex(log, fn, [&] {
            const DWORD rc = QxThresHold(log).SetThresHold(kProductRegKey, thresholdMb);
            if (rc) log.Log(kLogError, rc, L"%s: Cannot set threshold[%d]", fn, static_cast<int32_t>(thresholdMb));
            return rc;
        });
    });
}

extern "C" DWORD QxCheckDestThreshold(const wchar_t* destination) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckDestThreshold";
        CModuleLog& log = CfLog();
        if (!destination || !*destination) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: input dest is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        ULONGLONG thresholdMb = 0;
        DWORD rc = QxGetDestThreshold(&thresholdMb);
        if (rc) {
            log.Log(kLogVerbose, rc, L"%s: Fail to get threshold", fn);
            SetLastError(rc);
            return 0;
        }
        std::wstring root = destination;
        if (root.back() != L'\\') root += L'\\';
        ULONGLONG freeBytes = 0, totalBytes = 0;
        rc = plat::Fs().GetDiskSpace(root, &freeBytes, &totalBytes);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get disk free space[%s]", fn, root.c_str());
            SetLastError(rc);
            return 0;
        }
        // A threshold too large to count in bytes is more than any volume holds.
        if (freeBytes >= SaturatingMul(thresholdMb, 1048576ull)) return 0;
        log.Log(kLogVerbose, 0, L"%s: Threshold is [%I64d], current free space is [%I64d]", fn, thresholdMb, freeBytes);
        return 1;
    });
}

extern "C" DWORD QxCheckDestThresholdForMerge(const wchar_t* destination, DWORD nonZero, DWORD sessionNumber,
                                              DWORD* below, ULONGLONG* freeBytesOut, ULONGLONG* neededBytesOut) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, kThresholdCheckFailed, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckDestThresholdForMerge";
        CModuleLog& log = CfLog();
        if (!destination || !below || nonZero == 0 || sessionNumber == 0) {
            log.Log(kLogError, kThresholdCheckFailed, L"%s: Invalid parameters", fn);
            return kThresholdCheckFailed;
        }
        DWORD factor = 1;
        plat::RegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, kProductRegKey, KEY_QUERY_VALUE | KEY_SET_VALUE) == ERROR_SUCCESS) {
            DWORD value = 0, size = sizeof value, type = 0;
            if (RegQueryValueExW(key.get(), kDestThresholdFactorValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                 &size) == ERROR_SUCCESS &&
                type == REG_DWORD)
                factor = value;
        }
        log.Log(kLogInfo, 0, L"%s: Destination threshold factor for merge is %d", fn, factor);
        if (factor == 0) {
            *below = 0;
            return ERROR_SUCCESS;
        }
        ULONGLONG freeBytes = 0, totalBytes = 0;
        DWORD rc = plat::Fs().GetDiskSpace(destination, &freeBytes, &totalBytes);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Failed to get disk free space for destination %s", fn, destination);
            return kThresholdCheckFailed;
        }
        std::wstring sessionFolder;
        ULONGLONG sessionBytes = 0;
        rc = FindSessionFolderOnChain(destination, sessionNumber, &sessionFolder);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot find session %u on destination %s", fn, sessionNumber, destination);
        } else if ((rc = SessionImageBytes(sessionFolder, &sessionBytes)) != 0) {
            log.Log(kLogError, rc, L"%s: Cannot get the size of the image files in [%s]", fn, sessionFolder.c_str());
        }
        if (rc) {
            log.Log(kLogInfo, rc, L"%s: failed to get inc session size", fn);
            return kThresholdCheckFailed;
        }
        log.Log(kLogInfo, 0, L"%s: Size of incremental session (%u) on destination %s is %I64d", fn, sessionNumber,
                destination, sessionBytes);
        const ULONGLONG needed = SaturatingMul(factor, sessionBytes);
        *below = freeBytes < needed ? 1 : 0;
        if (freeBytesOut) *freeBytesOut = freeBytes;
        if (neededBytesOut) *neededBytesOut = needed;
        return ERROR_SUCCESS;
    });
}
