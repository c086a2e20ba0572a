// Whether files can be restored into a destination folder: a local folder must
// be writable; a network folder must not be reached under a second account on
// a server the restore reaches under another one, and a drive letter must be
// free for the restore to map.
#include <cstring>
#include <vector>

#include "CoreApiDestinations.h"
#include "CoreApiMain.h"
#include "CoreApiRestPoints.h"
#include "Errors.h"
#include "HostNames.h"
#include "LogLevels.h"
#include "ModuleLog.h"
#include "ShareConnections.h"
#include "Text.h"
#include "Volumes.h"

namespace coreapi {

namespace {

// Windows sockets: the host is not known.
constexpr DWORD kSocketHostNotFound = 11001;

std::wstring AfterFirstBackslash(const std::wstring& user) {
    const size_t slash = user.find(L'\\');
    return slash == std::wstring::npos ? user : user.substr(slash + 1);
}

}  // namespace

class QxRestUnc {
public:
    explicit QxRestUnc(CModuleLog* log) : log_(log) {}

    // 1 when the source's account may reach the destination's server beside the destination's account.
    DWORD IsAccountSame(const std::wstring& host, const std::wstring& user, const RESTORE_DEST_INFO& record) {
        const wchar_t* fn = L"QxRestUnc::IsAccountSame";
        const std::wstring path = NetConnField(record.szDestPath);
        if (path.size() < 2 || path[0] != L'\\' || path[1] != L'\\') {
            log_->Log(kLogVerbose, 0, L"%s: [%s] is not a remote path, just return true", fn, path.c_str());
            return 1;
        }
        if (host.empty() || user.empty()) {
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"Input host name or user name is null");
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (plat::ToUpper(AfterFirstBackslash(user)) ==
            plat::ToUpper(AfterFirstBackslash(NetConnField(record.szUserName))))
            return 1;
        const size_t end = path.find(L'\\', 3);
        const std::wstring server = path.substr(2, end == std::wstring::npos ? std::wstring::npos : end - 2);
        std::vector<std::wstring> hostAddresses, serverAddresses;
        GetIpByHost(host, hostAddresses);
        GetIpByHost(server, serverAddresses);
        for (const auto& a : hostAddresses)
            for (const auto& b : serverAddresses)
                if (plat::ToUpper(a) == plat::ToUpper(b)) return 0;
        return 1;
    }

    DWORD GetIpByHost(const std::wstring& name, std::vector<std::wstring>& addresses) {
        const wchar_t* fn = L"QxRestUnc::GetIpByHost";
        if (name.find(L'.') != std::wstring::npos) {
            log_->Log(kLogVerbose, 0, L"%s: input hostname[%s] is an ip addr", fn, name.c_str());
            addresses.push_back(name);
            return 0;
        }
        if (plat::GetHostAddresses(name, &addresses) != 0) {
            log_->Log(kLogError, kSocketHostNotFound, L"%s: Fail to get ip information from [%s]", fn, name.c_str());
            return kSocketHostNotFound;
        }
        return 0;
    }

private:
    CModuleLog* log_;
};

}  // namespace coreapi

extern "C" DWORD QxCheckRestDestValid(const RESTORE_DEST_INFO* info) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckRestDestValid";
        CModuleLog log(L"CoreApi");
        if (!info) return ERROR_INVALID_PARAMETER;
        const std::wstring host = NetConnField(info->szHostName);
        const std::wstring user = NetConnField(info->szSourceUser);
        const std::wstring path = NetConnField(info->szDestPath);
        log.Log(kLogVerbose, 0, L"%s: Host[%s], User[%s], path[%s, %s]", fn, host.c_str(), user.c_str(), path.c_str(),
                NetConnField(info->szUserName).c_str());
        NET_CONN_INFO record{};
        std::memcpy(&record, info, sizeof record);
        DWORD type = 0;
        (void)QxGetBakDestDriveType(&record, &type);
        DWORD result = 0;
        if (type != DRIVE_REMOTE) {
            FILE_LIST_ENTRY entry;
            result = QxCheckFolderAccess(&record, &entry);
            if (result) {
                log.Log(kLogError, result, L"%s: Cannot access [%s]", fn, path.c_str());
            } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                log.Log(kLogError, ERROR_ACCESS_DENIED, L"%s: [%s] is not writable", fn, path.c_str());
                result = ERROR_ACCESS_DENIED;
            }
        } else {
            bool checkLetters = true;
            if (host.empty() || user.empty()) {
                log.Log(kLogVerbose, 0, L"%s: Source is in local drive", fn);
            } else if (!coreapi::QxRestUnc(&log).IsAccountSame(host, user, *info)) {
                log.Log(kLogError, kRestoreAccountNotSame, L"%s: account is not same", fn);
                result = kRestoreAccountNotSame;
                checkLetters = false;
            }
            if (checkLetters) {
                const DWORD mask = plat::LogicalDriveMask();
                if ((mask & 0x03FFFFFFu) == 0x03FFFFFFu) {
                    log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: There is no drive letter which can be used", fn);
                    result = ERROR_NO_MORE_ITEMS;
                }
            }
        }
        log.Log(kLogVerbose, result, L"%s: Finished", fn);
        return result;
    });
}
