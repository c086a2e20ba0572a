#include "ServiceAccount.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "ActivityLog/ActivityLogLib.h"
#include "CoreFuncsMain.h"
#include "DataCipher.h"
#include "DataRoot.h"
#include "HostServices/DriveTypes.h"
#include "KernelObjects.h"
#include "Module.h"
#include "ScopedNamedMutex.h"
#include "Secret.h"
#include "SysFacts.h"
#include "Text.h"
#include "Time.h"
#include "Token.h"

namespace {

constexpr const wchar_t* kFlagName = L"6FD0E15A-149B-41ac-90B2-DCD16C42AD57";
constexpr DWORD kStoredPasswordCapacity = 514;
constexpr int kFlagLockTries = 10;
constexpr DWORD kFlagRetryWaitMs = 2000;

// The process-wide state of the library: the two cached impersonation tokens
// and the lock that guards their creation. Made on first use and closed when
// the library unloads (nothing is made then when it was never used).
struct ImpersonationTokens {
    std::mutex lock;
    HANDLE qx = nullptr;
    HANDLE xmnt = nullptr;
    ~ImpersonationTokens() {
        for (HANDLE h : {qx, xmnt})
            if (h) CloseHandle(h);
    }
};

ImpersonationTokens& Tokens() {
    static ImpersonationTokens tokens;
    return tokens;
}

void Wipe(std::string& s) { plat::WipeSecret(s.data(), s.size()); }
void Wipe(std::wstring& s) { plat::WipeSecret(s.data(), s.size() * sizeof(wchar_t)); }

// Batch logon from version 6 on, interactive before it; *name is the type's name for the log.
DWORD DefaultLogonType(int majorVersion, const wchar_t** name) {
    if (majorVersion >= 6) {
        *name = L"LOGON32_LOGON_BATCH";
        return LOGON32_LOGON_BATCH;
    }
    *name = L"LOGON32_LOGON_INTERACTIVE";
    return LOGON32_LOGON_INTERACTIVE;
}

std::wstring ServiceFolder() { return plat::FromUtf8(plat::DataRootFolder("ServiceAccount")); }

}  // namespace

void SplitAccount(const std::wstring& account, std::wstring& domain, std::wstring& user) {
    const size_t slash = account.find(L'\\');
    if (slash != std::wstring::npos) {
        domain = account.substr(0, slash);
        user = account.substr(slash + 1);
    } else if (account.find(L'@') != std::wstring::npos) {
        domain.clear();
        user = account;
    } else {
        domain = L".";
        user = account;
    }
}

// ---- QxSrvConfig ------------------------------------------------------------------------------

QxSrvConfig::QxSrvConfig() : log_(L"CoreFuncs", nullptr, TRUE) {}

QxSrvConfig::~QxSrvConfig() { UnlockFlagFile(); }

void QxSrvConfig::Log(DWORD level, DWORD code, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LogFormattedTo(&log_, level, code, 1023, format, args);
    va_end(args);
}

std::wstring QxSrvConfig::FlagFilePath() { return ServiceFolder() + L"/" + kFlagName; }

std::wstring QxSrvConfig::LockFilePath() { return ServiceFolder() + L"/temp/" + kFlagName; }

DWORD QxSrvConfig::SaveAdminAccount(const std::wstring& user, const std::wstring& password) {
    static const wchar_t* const fn = L"QxSrvConfig::SaveAdminAccount";
    if (user.empty()) {
        Log(kLogError, NERR_BadUsername, L"%s: Input user name is null", fn);
        return NERR_BadUsername;
    }
    std::vector<BYTE> encrypted;
    if (!password.empty()) {
        std::string plain = plat::ToUtf16LeBytes(password);
        DWORD size = static_cast<DWORD>(plain.size());
        if (QxEncryptData(nullptr, &size, 0) != 0) {
            Wipe(plain);
            Log(kLogError, 10, L"%s: Encrypt password failed", fn);
            return 10;
        }
        try {
            encrypted.resize(size);
        } catch (const std::bad_alloc&) {
            Wipe(plain);
            Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: There is not enough memory for encrypted password buffer",
                fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(encrypted.data(), plain.data(), plain.size());
        DWORD len = static_cast<DWORD>(plain.size());
        Wipe(plain);
        if (QxEncryptData(encrypted.data(), &len, size) != 0) {
            plat::WipeSecret(encrypted.data(), encrypted.size());
            Log(kLogError, 10, L"%s: Encrypt password failed", fn);
            return 10;
        }
        encrypted.resize(len);
    }
    CRegistry reg;
    LSTATUS rc = reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
    if (rc) {
        Log(kLogError, static_cast<DWORD>(rc), L"%s: Cannot open[%s]", fn, kProductRegKey);
        return static_cast<DWORD>(rc);
    }
    rc = reg.SetString(L"AdminUser", user);
    if (rc) {
        Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to set user[%s] into registry", fn, user.c_str());
        return static_cast<DWORD>(rc);
    }
    rc = reg.SetValue(L"AdminPassword", REG_BINARY, encrypted.data(), static_cast<DWORD>(encrypted.size()));
    if (rc && !encrypted.empty()) {
        Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to Set encryped password", fn);
        return static_cast<DWORD>(rc);
    }
    reg.Close();
    const DWORD flagRc = SetAdminAccountFlag(kAdminAccountValid);
    if (flagRc) Log(kLogError, flagRc, L"%s: Fail to set flag for valid admin account", fn);
    return static_cast<DWORD>(rc);
}

DWORD QxSrvConfig::GetAdminAccount(std::wstring& user, std::wstring& password) {
    static const wchar_t* const fn = L"QxSrvConfig::GetAdminAccount";
    CRegistry reg;
    LSTATUS rc = reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_READ);
    if (rc) {
        Log(kLogError, static_cast<DWORD>(rc), L"%s: Cannot open[%s]", fn, kProductRegKey);
        return static_cast<DWORD>(rc);
    }
    std::wstring name;
    rc = reg.QueryString(L"AdminUser", name);
    if (rc) {
        Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to get user from registry[%s]", fn, L"AdminUser");
        return static_cast<DWORD>(rc);
    }
    BYTE buf[kStoredPasswordCapacity];
    DWORD size = sizeof buf;
    rc = reg.QueryBinary(L"AdminPassword", buf, &size);
    if (rc) {
        // A password that cannot be read is not an empty password: a caller
        // would otherwise log on or protect secrets with the wrong one.
        Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to get encryped password[%s]", fn, L"AdminPassword");
        return static_cast<DWORD>(rc);
    }
    if (size == 0) {
        user = name;
        password.clear();
        return ERROR_SUCCESS;
    }
    DWORD len = size;
    const int drc = QxDecryptData(buf, &len);
    if (drc < 0) {
        plat::WipeSecret(buf, sizeof buf);
        Log(kLogError, 10, L"%s: Fail to Decrypt password", fn);
        return 10;
    }
    if (len >= kStoredPasswordCapacity) {
        plat::WipeSecret(buf, sizeof buf);
        Log(kLogError, 10, L"%s: dwLen >= _countof(buf)", fn);
        return 10;
    }
    user = name;
    password = plat::FromUtf16LeBytes(buf, len);
    plat::WipeSecret(buf, sizeof buf);
    return ERROR_SUCCESS;
}

DWORD QxSrvConfig::CheckAdminAccountValid(const std::wstring& account, const std::wstring& password) {
    static const wchar_t* const fn = L"QxSrvConfig::CheckAdminAccountValid";
    std::wstring domain, user;
    SplitAccount(account, domain, user);
    HANDLE token = nullptr;
    DWORD rc = plat::LogonUser(user, domain, password, LOGON32_LOGON_NETWORK, &token);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to LogonUser, domain[%s], user[%s]", fn, domain.c_str(), user.c_str());
        return kErrAccountCannotLogon;
    }
    bool member = false;
    rc = plat::CheckTokenMembership(token, kAdministratorsSid, &member);
    CloseHandle(token);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to CheckTokenMembership", fn);
        return kErrAccountNotAdministrator;
    }
    if (!member) {
        Log(kLogError, kErrAccountNotAdministrator, L"%s: User[%s] is not a member of Administrators", fn,
            account.c_str());
        return kErrAccountNotAdministrator;
    }
    Log(kLogVerbose, 0, L"%s: User[%s] is a member of Administrators", fn, account.c_str());
    return ERROR_SUCCESS;
}

void QxSrvConfig::EnablePrivileges(HANDLE token, const wchar_t* fn) {
    if (!EnableTokenPrivilege(token, SE_BACKUP_NAME))
        Log(kLogError, GetLastError(), L"%s: Fail to grant SE_BACKUP_NAME", fn);
    if (!EnableTokenPrivilege(token, SE_RESTORE_NAME))
        Log(kLogError, GetLastError(), L"%s: Fail to grant SE_RESTORE_NAME", fn);
    if (!EnableTokenPrivilege(token, SE_SECURITY_NAME))
        Log(kLogError, GetLastError(), L"%s: Fail to grant SE_SECURITY_NAME", fn);
}

HANDLE QxSrvConfig::GetTokenFromAccount(const std::wstring& account, const std::wstring& password) {
    static const wchar_t* const fn = L"QxSrvConfig::GetTokenFromAccount";
    std::wstring domain, user;
    SplitAccount(account, domain, user);
    CWinVer ver;
    const wchar_t* typeName = nullptr;
    DWORD logonType = DefaultLogonType(ver.GetMajorVersion(), &typeName);
    Log(kLogVerbose, 0, L"%s: Current OS version is %d, use %s", fn, ver.GetMajorVersion(), typeName);
    {
        CRegistry reg;
        DWORD configured = 0;
        if (reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS) == ERROR_SUCCESS &&
            reg.QueryDWORD(L"LogonType", configured) == ERROR_SUCCESS && configured != 0) {
            Log(kLogInfo, 0, L"%s: Logon Type is changed from %d to %d", fn, logonType, configured);
            logonType = configured;
        } else {
            Log(kLogInfo, 0, L"%s: Logon Type remains %d", fn, logonType);
        }
    }
    HANDLE token = nullptr;
    const DWORD rc = plat::LogonUser(user, domain, password, logonType, &token);
    if (rc) {
        if (rc == ERROR_LOGON_FAILURE) SetAdminAccountFlag(kAdminAccountInvalid);
        Log(kLogError, rc, L"%s: Fail to LogonUser[%s, %s, %d]", fn, user.c_str(), domain.c_str(), logonType);
        SetLastError(rc);
        return nullptr;
    }
    EnablePrivileges(token, fn);
    return token;
}

DWORD QxSrvConfig::GetAdminAccountToken(HANDLE* token) {
    static const wchar_t* const fn = L"QxSrvConfig::GetAdminAccountToken";
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    std::wstring account, password;
    DWORD rc = GetAdminAccount(account, password);
    if (rc) {
        Log(kLogVerbose, rc, L"%s: Cannot get admin user, so use current user context", fn);
        return ERROR_SUCCESS;
    }
    std::wstring domain, user;
    SplitAccount(account, domain, user);
    CWinVer ver;
    const wchar_t* typeName = nullptr;
    const DWORD logonType = DefaultLogonType(ver.GetMajorVersion(), &typeName);
    Log(kLogVerbose, 0, L"%s: current version is %d, use %s", fn, ver.GetMajorVersion(), typeName);
    HANDLE t = nullptr;
    rc = plat::LogonUser(user, domain, password, logonType, &t);
    Wipe(password);
    if (rc) {
        WriteActivityOnce(1, kActivityAccountCannotLogon, account.c_str(), log_, fn);
        Log(kLogVerbose, rc, L"%s: Fail to LogonUser, domain[%s], user[%s], so use current user context", fn,
            domain.c_str(), user.c_str());
        return rc;
    }
    EnablePrivileges(t, fn);
    Log(kLogVerbose, 0, L"%s: Get User[%s], domain[%s]", fn, user.c_str(), domain.c_str());
    *token = t;
    return ERROR_SUCCESS;
}

DWORD QxSrvConfig::LockFlagFile(bool writer) {
    static const wchar_t* const fn = L"QxSrvConfig::LockFlagFile";
    UnlockFlagFile();
    const std::wstring path = LockFilePath();
    (void)plat::CreateDirectoryTree(plat::ParentPath(path), 0700);  // a missing folder fails the open below
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.share = writer ? 0 : FILE_SHARE_READ;
    mode.permissions = 0600;
    for (int attempt = 0; attempt < kFlagLockTries; ++attempt) {
        const DWORD rc = plat::Fs().Open(path, mode, &lock_);
        if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
        Log(kLogInfo, rc, L"%s: Cannot get lock for flag file in [%d] time", fn, attempt);
        // Only a holder goes away by waiting; any other failure stays.
        if (rc != ERROR_SHARING_VIOLATION && rc != ERROR_LOCK_VIOLATION) break;
        if (attempt + 1 < kFlagLockTries) Sleep(kFlagRetryWaitMs);
    }
    Log(kLogError, ERROR_LOCK_FAILED, L"%s: Cannot get lock", fn);
    return ERROR_LOCK_FAILED;
}

void QxSrvConfig::UnlockFlagFile() { lock_.reset(); }

DWORD QxSrvConfig::SetAdminAccountFlag(DWORD state) {
    static const wchar_t* const fn = L"QxSrvConfig::SetAdminAccountFlag";
    DWORD rc = LockFlagFile(true);
    if (rc) {
        Log(kLogError, rc, L"%s: Cannot lock flag file to set", fn);
        return rc;
    }
    if (flagPath_.empty()) flagPath_ = FlagFilePath();
    if (state == kAdminAccountInvalid) {
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
        mode.share = FILE_SHARE_READ;
        mode.permissions = 0600;
        std::unique_ptr<plat::IFile> flag;
        rc = plat::Fs().Open(flagPath_, mode, &flag);
        if (rc == ERROR_SUCCESS) rc = flag->Sync();
        if (rc) {
            Log(kLogError, rc, L"%s: Cannot create flag file[%s]", fn, flagPath_.c_str());
        } else {
            if (const DWORD synced = plat::Fs().SyncDirectory(plat::ParentPath(flagPath_)))
                Log(kLogError, synced, L"%s: Cannot flush the folder of flag file[%s]", fn, flagPath_.c_str());
            Log(kLogInfo, 0, L"%s: Succeed to create flag file for admin account invalid", fn);
        }
    } else {
        rc = ERROR_SUCCESS;
        for (int attempt = 0; attempt < kFlagLockTries; ++attempt) {
            if (!plat::PathExists(flagPath_)) break;
            const DWORD drc = plat::Fs().Delete(flagPath_);
            if (drc == ERROR_SUCCESS || drc == ERROR_FILE_NOT_FOUND) {
                rc = ERROR_SUCCESS;
                if (const DWORD synced = plat::Fs().SyncDirectory(plat::ParentPath(flagPath_)))
                    Log(kLogError, synced, L"%s: Cannot flush the folder of flag file[%s]", fn, flagPath_.c_str());
                Log(kLogInfo, 0, L"%s: Succeed to remove flag file[%s] for invalid admin account", fn,
                    flagPath_.c_str());
                break;
            }
            Log(kLogError, drc, L"%s: Fail to remove[%s] in [%d] time", fn, flagPath_.c_str(), attempt);
            rc = drc;
            if (drc != ERROR_SHARING_VIOLATION && drc != ERROR_ACCESS_DENIED) break;
            if (attempt + 1 < kFlagLockTries) Sleep(kFlagRetryWaitMs);
        }
    }
    UnlockFlagFile();
    return rc;
}

DWORD QxSrvConfig::GetAdminAccountFlag(DWORD* state) {
    static const wchar_t* const fn = L"QxSrvConfig::GetAdminAccountFlag";
    if (!state) return ERROR_INVALID_PARAMETER;
    *state = kAdminAccountValid;
    if (flagPath_.empty()) flagPath_ = FlagFilePath();
    DWORD rc = LockFlagFile(false);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to lock flag file[%s] to read", fn, flagPath_.c_str());
        return rc;
    }
    if (plat::PathExists(flagPath_)) {
        *state = kAdminAccountInvalid;
        Log(kLogInfo, 0, L"%s: The flag file[%s] exists, the admin account is invalid", fn, flagPath_.c_str());
    } else {
        Log(kLogInfo, 0, L"%s: There is no flag file[%s], admin account is valid", fn, flagPath_.c_str());
    }
    UnlockFlagFile();
    return ERROR_SUCCESS;
}

// ---- QxNetworkConfig --------------------------------------------------------------------------

QxNetworkConfig::QxNetworkConfig(Container* container) : container_(container), log_(L"CoreFuncs", nullptr, TRUE) {}

QxNetworkConfig::Container* QxNetworkConfig::ProcessContainer() {
    static Container* container = new Container;
    return container;
}

void QxNetworkConfig::CoreLogMember(DWORD level, DWORD code, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LogFormattedTo(&log_, level, code, 1023, format, args);
    va_end(args);
}

DWORD QxNetworkConfig::SetUserToken(HANDLE token) {
    static const wchar_t* const fn = L"QxNetworkConfig::SetUserToken";
    if (!container_) {
        CoreLogMember(kLogVerbose, 10, L"%s: There are no token container, just use the current context", fn);
        return ERROR_SUCCESS;
    }
    plat::ScopedNamedMutex mutex;
    const DWORD rc = mutex.Acquire(kNetTokenMutex);
    if (rc) {
        CoreLogMember(kLogError, rc, L"%s: Fail to CreateMutex[%s]", fn, kNetTokenMutex);
        return rc;
    }
    for (auto& entry : *container_) {
        if (entry.second) CloseHandle(entry.second);
    }
    container_->clear();
    (*container_)[L"BrowseProv"] = token;
    CoreLogMember(kLogVerbose, 0, L"%s: Set user token succeeded.", fn);
    return ERROR_SUCCESS;
}

void QxNetworkConfig::ClearAllUserToken() {
    static const wchar_t* const fn = L"QxNetworkConfig::ClearAllUserToken";
    if (!container_) return;
    plat::ScopedNamedMutex mutex;
    const DWORD rc = mutex.Acquire(kNetTokenMutex);
    if (rc) CoreLogMember(kLogError, rc, L"%s: Fail to CreateMutex[%s]", fn, kNetTokenMutex);
    for (auto& entry : *container_) {
        if (entry.second) CloseHandle(entry.second);
    }
    container_->clear();
}

// ---- Exports ----------------------------------------------------------------------------------

extern "C" DWORD QxGetAdminAccount(std::wstring& user, std::wstring& password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetAdminAccount";
        CModuleLog& log = CfLog();
        log.Log(kLogVerbose, 0, L"Enter %s", fn);
        plat::ScopedNamedMutex mutex;
        mutex.Acquire(kAdminAccountMutex);
        QxSrvConfig cfg;
        const DWORD rc = cfg.GetAdminAccount(user, password);
        if (rc)
            log.Log(kLogError, rc, L"%s: GetAdminAccount failed", fn);
        else
            log.Log(kLogVerbose, 0, L"%s: Succeed to GetAdminAccount", fn);
        log.Log(kLogVerbose, rc, L"Exit %s", fn);
        return rc;
    });
}

extern "C" DWORD QxCheckAdminAccount(const std::wstring& user, const std::wstring& password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxCheckAdminAccount";
        CModuleLog& log = CfLog();
        log.Log(kLogVerbose, 0, L"Enter %s", fn);
        QxSrvConfig cfg;
        const DWORD rc = cfg.CheckAdminAccountValid(user, password);
        if (rc)
            log.Log(kLogError, rc, L"%s: CheckAdminAccountValid[%s] failed", fn, user.c_str());
        else
            log.Log(kLogVerbose, 0, L"%s: Succeed to CheckAdminAccountValid", fn);
        log.Log(kLogVerbose, rc, L"Exit %s", fn);
        return rc;
    });
}

extern "C" DWORD QxGetAdminAccountToken(HANDLE* token) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        QxSrvConfig cfg;
        return cfg.GetAdminAccountToken(token);
    });
}

extern "C" void QxReleaseHandle(HANDLE handle) {
    plat::GuardVoid(kCoreFuncsExports, [&] {
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    });
}

namespace {

DWORD ImpersonateCached(bool xmnt) {
    const wchar_t* const fn = xmnt ? L"XMntImpersonate" : L"QxImpersonate";
    CModuleLog& log = CfLog();
    ImpersonationTokens& tokens = Tokens();
    HANDLE token;
    bool built = false;
    {
        std::lock_guard<std::mutex> g(tokens.lock);
        HANDLE& cached = xmnt ? tokens.xmnt : tokens.qx;
        if (!cached) {
            QxSrvConfig cfg;
            std::wstring account, password;
            DWORD rc = cfg.GetAdminAccount(account, password);
            if (rc) {
                log.Log(kLogError, rc, xmnt ? L"%s: Cannot get Admin account" : L"%s: Cannot get admin account", fn);
                return rc;
            }
            DWORD state = kAdminAccountValid;
            cfg.GetAdminAccountFlag(&state);  // a flag that cannot be read counts as valid
            if (state == kAdminAccountInvalid) {
                Wipe(password);
                log.Log(kLogError, ERROR_LOGON_FAILURE,
                        xmnt ? L"%s: The Admin account[%s] is invalid" : L"%s: The admin acccount[%s] is invalid", fn,
                        account.c_str());
                return ERROR_LOGON_FAILURE;
            }
            HANDLE t = cfg.GetTokenFromAccount(account, password);
            Wipe(password);
            if (!t) {
                rc = GetLastError();
                log.Log(kLogError, rc, L"%s: Fail to get token from[%s]", fn, account.c_str());
                return rc;
            }
            cached = t;
            built = true;
        }
        token = cached;
    }
    RevertToSelf();
    if (!ImpersonateLoggedOnUser(token)) {
        const DWORD rc = GetLastError();
        log.Log(kLogError, rc, L"%s: Fail to do impersonate for token[%x]", fn,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(token)));
        return rc;
    }
    log.Log(kLogVerbose, 0, L"%s: Succeed to do impersonate for token[%x]", fn,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(token)));
    if (xmnt && built) {
        HANDLE threadToken = nullptr;
        plat::TokenInfo info;
        if (plat::OpenThreadToken(&threadToken) == ERROR_SUCCESS) {
            if (plat::GetTokenInfo(threadToken, &info) == ERROR_SUCCESS)
                log.Log(kLogWarning, 0, L"%s: Logon id of the thread is [%x-%x]", fn, info.logonId.HighPart,
                        info.logonId.LowPart);
            CloseHandle(threadToken);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD QxImpersonate() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY,
                                    [] { return ImpersonateCached(false); });
}

extern "C" DWORD XMntImpersonate() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [] { return ImpersonateCached(true); });
}

extern "C" BOOL QxRevertToSelf() {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [] { return RevertToSelf(); });
}

extern "C" BOOL XMntRevertToSelf() {
    return plat::GuardExport(kCoreFuncsExports, FALSE, [&]() -> BOOL { return QxRevertToSelf(); });
}
