// Reaching backup destinations: connections, chain access and links, current
// connections, the folder of a copied session, sub-folders, the threshold,
// moved destinations, volume sizes and session existence.
#include "CoreApiDestinationAccess.h"
#include "CoreApiMain.h"
#include "CoreApiRestPoints.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "ModuleLog.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

bool Impersonate(CModuleLog& log, const wchar_t* fn, const wchar_t* message = L"%s: Fail to do impersonate") {
    if (const DWORD rc = QxImpersonate()) {
        log.Log(kLogError, rc, message, fn);
        return false;
    }
    return true;
}

void DriveType(const NET_CONN_INFO* info) {
    DWORD type = 0;
    (void)QxGetBakDestDriveType(info, &type);
}

void LogLogonId(CModuleLog& log, const wchar_t* fn, const wchar_t* format) {
    LUID id{};
    if (GetLogonId(&id) == 0) log.Log(kLogInfo, 0, format, fn, id.HighPart, id.LowPart);
}

}  // namespace

extern "C" DWORD QxCreateConnection(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!info) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        DriveType(info);
        Impersonate(log, L"QxCreateConnection");
        return QxCheckDestAccess(info, 0);
    });
}

extern "C" DWORD QxCutConnection(const NET_CONN_INFO* info, DWORD force) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCutConnection";
        if (!info) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        const std::wstring path = NetConnField(info->szDestPath);
        const std::wstring user = NetConnField(info->szUserName);
        log.Log(kLogVerbose, 0, L"%s: Begin cut connection[%s, %s]", fn, path.c_str(), user.c_str());
        DriveType(info);
        const bool impersonated = Impersonate(log, fn);
        std::wstring domain = NetConnField(info->szDomain);
        std::wstring account = user;
        if (!domain.empty()) account = (domain.back() == L'\\' ? domain : domain + L"\\") + user;
        const DWORD rc = QxDisconnectRemoteSource(path.c_str(), force ? TRUE : FALSE, account.c_str());
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to cut connection[%s]", fn, path.c_str());
        else
            log.Log(kLogVerbose, 0, L"%s: Succeed to cut connection[%s]", fn, path.c_str());
        log.Log(kLogVerbose, rc, L"%s: Finish cut connection[%s, %s]", fn, path.c_str(), user.c_str());
        if (impersonated) (void)QxRevertToSelf();
        return rc;
    });
}

extern "C" DWORD QxCheckDestChainAccess(const NET_CONN_INFO* start, NET_CONN_INFO* end, NET_CONN_INFO* work,
                                        DWORD prev) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckDestChainAccess";
        if (!start || !end || !work) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        CModuleLog log(L"CoreApi");
        Impersonate(log, fn, L"%s: Cannot do impersonate");
        LogLogonId(log, fn, L"%s: logon id is [%d:%d]");
        IQorGlintDev* dev = nullptr;
        if (const DWORD rc = CreateIQorGlintDev(&dev)) {
            log.Log(kLogError, rc, L"%s: cannot get dev handle", fn);
            SetLastError(rc);
            return 0;
        }
        std::wstring current = NetConnField(start->szDestPath);
        if (!current.empty() && (current.back() == L'\\' || current.back() == L'/')) current.pop_back();
        current += L'\\';
        const BOOL direction = prev ? TRUE : FALSE;
        if (dev->CheckDestInChain(current.c_str(), direction))
            *end = *start;
        else
            ZeroNetConnInfo(*end);
        DWORD error = 0;
        // A chain that names itself again ends the walk instead of looping.
        for (int hops = 0; hops < 4096 && dev->CheckDestInChain(current.c_str(), direction); ++hops) {
            ZeroNetConnInfo(*work);
            if ((error = dev->GetNetConnFromDest(current, work, direction)) != 0) {
                log.Log(kLogError, error, L"%s: Fail to get dest from[%s], bPrev[%d]", fn, current.c_str(), prev);
                break;
            }
            if ((error = dev->TryToAccess(work)) != 0) {
                log.Log(kLogError, error, L"%s: Cannot access[%s]", fn, NetConnField(work->szDestPath).c_str());
                break;
            }
            *end = *work;
            const std::wstring next = NetConnField(work->szDestPath);
            if (next.empty()) break;
            current = next;
        }
        dev->Release();
        if (error) {
            SetLastError(error);
            return 0;
        }
        return 1;
    });
}

extern "C" DWORD QxCheckUpdateNetConn(const NET_CONN_INFO* info, const NET_CONN_INFO* other, DWORD prev) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckUpdateNetConn";
        if (!info || !other) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        Impersonate(log, fn);
        LogLogonId(log, fn, L"%s: logon id is [%d:%d]");
        IQorGlintDev* dev = nullptr;
        if (const DWORD rc = CreateIQorGlintDev(&dev)) {
            log.Log(kLogError, rc, L"%s: Fail to get dev handle", fn);
            return rc;
        }
        DWORD rc;
        const std::wstring path = NetConnField(info->szDestPath);
        if (NetConnField(other->szDestPath).empty()) {
            if ((rc = dev->UpdateExistBackupDestination(info)) != 0)
                log.Log(kLogError, rc, L"%s: Fail to update[%s]", fn, path.c_str());
        } else {
            rc = dev->UpdateBackupDest(info, other, prev ? TRUE : FALSE);
            log.Log(kLogError, rc,
                    rc ? L"%s: Fail to update backup dest[%s, %s], bPrev[%d]"
                       : L"%s: Succeed to update backup dest[%s, %s], bPrev[%d]",
                    fn, path.c_str(), NetConnField(other->szDestPath).c_str(), prev);
        }
        dev->Release();
        return rc;
    });
}

extern "C" DWORD QxRetrieveConnections(std::vector<NET_CONN_ITEM>& connections) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxRetrieveConnections";
        CModuleLog log(L"CoreApi");
        Impersonate(log, fn, L"%s: Fail to do impersonation");
        LogLogonId(log, fn, L"%s: Current logon session[%d:%d]");
        std::vector<NET_CONNECTION_ENTRY> current;
        if (const DWORD rc = QxGetCurrentConnections(current)) {
            log.Log(kLogError, rc, L"%s: Cannot retrieve network connections", fn);
            return rc;
        }
        for (const auto& c : current) {
            NET_CONN_ITEM item{plat::FromU16Field(c.remoteName, 260), plat::FromU16Field(c.userName, 260)};
            log.Log(kLogInfo, 0, L"%s: Got connection[%s] with user[%s]", fn, item.remoteName.c_str(),
                    item.userName.c_str());
            connections.push_back(std::move(item));
        }
        return 0;
    });
}

extern "C" DWORD QxInitDestForCopySes(const NET_CONN_INFO* info, const wchar_t* sessionPath, const wchar_t* label,
                                      NET_CONN_INFO* out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!out) return ERROR_INVALID_PARAMETER;
        ZeroNetConnInfo(*out);
        if (!info || !sessionPath || !label) return ERROR_INVALID_PARAMETER;
        std::wstring session = sessionPath;
        if (!session.empty() && (session.back() == L'\\' || session.back() == L'/')) session.pop_back();
        size_t cut = session.rfind(L'\\');
        if (cut == std::wstring::npos) cut = session.rfind(L'/');
        const std::wstring last = cut == std::wstring::npos ? session : session.substr(cut + 1);
        std::wstring source = label;
        for (wchar_t& ch : source)
            if (ch == L':') ch = L'-';
        const std::wstring name = L"CopyOf" + last + L"From" + source;
        CModuleLog log(L"CoreApi");
        DriveType(info);
        Impersonate(log, L"QxInitDestForCopySes");
        std::wstring folder;
        if (const DWORD rc = QxInitCopyDest(info, name, folder)) return rc;
        SetNetConnField(out->szDestPath, folder);
        if (info->szDomain[0]) SetNetConnField(out->szDomain, NetConnField(info->szDomain));
        if (info->szPassword[0]) SetNetConnField(out->szPassword, NetConnField(info->szPassword));
        if (info->szUserName[0]) SetNetConnField(out->szUserName, NetConnField(info->szUserName));
        return 0;
    });
}

extern "C" DWORD QxCreateDir(const wchar_t* parent, const wchar_t* name) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCreateDir";
        if (!parent || !name) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        log.Log(kLogVerbose, 0, L"%s: Begin to create folder[%s, %s]", fn, parent, name);
        DWORD rc = 0;
        const DWORD attributes = ::GetFileAttributesW(std::wstring(parent));
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            rc = GetLastError();
            log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, parent);
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input [%s] is not a folder", fn, parent);
            return ERROR_INVALID_PARAMETER;
        } else if (!plat::IsSingleComponent(name)) {
            // The new folder is one name below the parent, never a path elsewhere.
            rc = ERROR_INVALID_NAME;
            log.Log(kLogError, rc, L"%s: Fail to create subfolder[%s]", fn, name);
        } else {
            std::wstring folder = parent;
            if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
            folder += name;
            if ((rc = plat::Fs().CreateDirectory(folder)) != 0)
                log.Log(kLogError, rc, L"%s: Fail to create subfolder[%s]", fn, folder.c_str());
            else
                log.Log(kLogVerbose, 0, L"%s: Succeed to create subfolder[%s]", fn, folder.c_str());
        }
        log.Log(kLogVerbose, rc, L"%s: Finish to create folder[%s, %s]", fn, parent, name);
        return rc;
    });
}

extern "C" DWORD QxGetThreshold(uint64_t* thresholdMb) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetThreshold";
        CModuleLog log(L"CoreApi");
        log.Log(kLogVerbose, 0, L"%s: Begin to get threshold", fn);
        ULONGLONG value = 0;
        const DWORD rc = QxGetDestThreshold(thresholdMb ? &value : nullptr);
        if (rc) log.Log(kLogError, rc, L"%s: fail to get threshold", fn);
        if (thresholdMb) *thresholdMb = value;
        log.Log(kLogVerbose, rc, L"%s: End to check threshold", fn);
        return rc;
    });
}

extern "C" DWORD QxSetThreshold(uint64_t thresholdMb) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxSetThreshold";
        CModuleLog log(L"CoreApi");
        log.Log(kLogVerbose, 0, L"%s: Begin to set threshold[%I64d]", fn, static_cast<long long>(thresholdMb));
        const DWORD rc = QxSetDestThreshold(thresholdMb);
        log.Log(rc ? kLogError : kLogVerbose, rc, L"%s :End to set threshold", fn);
        return rc;
    });
}

extern "C" DWORD QxTryToFindDest(const std::wstring& destination, std::wstring& found) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxTryToFindDest";
        CModuleLog log(L"CoreApi");
        log.Log(kLogVerbose, 0, L"%s: Begin to try to find dest for[%s]", fn, destination.c_str());
        wchar_t buffer[512] = {};
        const DWORD rc = QxFindDest(destination.c_str(), buffer, 512, nullptr);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot find matched destination for[%s]", fn, destination.c_str());
            found = destination;
        } else {
            found = buffer;
            const std::wstring withSep =
                destination.empty() || destination.back() == L'\\' ? destination : destination + L"\\";
            if (::GetDriveTypeW(withSep.c_str()) == DRIVE_REMOVABLE) {
                std::wstring root;
                if (plat::GetVolumePathName(found, &root) == 0 && found.size() >= root.size()) {
                    const std::wstring rest = found.substr(root.size());
                    wchar_t volume[260] = {};
                    std::vector<std::wstring> mounts;
                    if (::GetVolumeNameForVolumeMountPointW(root.c_str(), volume, 260) &&
                        plat::ListVolumeMountPoints(volume, &mounts) == 0 && !mounts.empty()) {
                        std::wstring first = mounts.front();
                        if (first.back() != L'\\' && first.back() != L'/') first += L'\\';
                        found = first + rest;
                    }
                }
            }
            log.Log(kLogVerbose, 0, L"%s: find matched destination[%s]", fn, found.c_str());
        }
        log.Log(kLogVerbose, rc, L"%s: Finish to try to find dest", fn);
        return rc;
    });
}

extern "C" DWORD GetDestSize(const wchar_t* folder, uint64_t* totalBytes, uint64_t* freeBytes) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!folder || !totalBytes || !freeBytes) return ERROR_INVALID_PARAMETER;
        *totalBytes = *freeBytes = 0;
        std::wstring path = folder;
        if (path.size() >= 2 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
        path += L'\\';
        if (const DWORD rc = plat::Fs().GetDiskSpace(path, freeBytes, totalBytes)) {
            CModuleLog log(L"CoreApi");
            log.Log(kLogError, rc, L"%s: Cannot GetDiskFreeSpaceEx[%s]", L"GetDestSize", path.c_str());
            return rc;
        }
        return 0;
    });
}

extern "C" DWORD QxCheckSessExist(const wchar_t* destination, DWORD session) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckSessExist";
        CModuleLog log(L"CoreApi");
        if (!destination || !*destination || session == 0) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameters is invalid", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::wstring root, folder;
        if (const DWORD rc = QxGetSessPathByNo(destination, session, root, folder, FALSE)) {
            log.Log(kLogError, rc, L"%s: Session[%d] by given [%s] cannot be found", fn, session, destination);
            SetLastError(rc);
            return 0;
        }
        log.Log(kLogVerbose, 0, L"%s: Session[%d] exists in %s", fn, session, folder.c_str());
        return 1;
    });
}
