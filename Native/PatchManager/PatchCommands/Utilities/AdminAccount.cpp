#include "AdminAccount.h"

#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Helpers.h"
#include "PatchLog.h"
#include "Registry.h"
#include "Settings/UpdateKeys.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Token.h"

namespace patch {

namespace {

constexpr size_t kMaxValueBytes = 1560;
constexpr size_t kMaxPasswordBytes = 512;
constexpr DWORD kUndecryptable = 13;  // ERROR_INVALID_DATA

}  // namespace

void SplitAccountName(const std::wstring& account, std::wstring* domain, std::wstring* user) {
    ::SplitAccountName(account, domain, user);
}

int Is64BitWindows(const wchar_t* machine) {
    // Another machine's registry is not reachable from here.
    if (machine && *machine) return 0;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", KEY_READ) != 0) return 0;
    std::wstring value;
    return plat::RegGetString(key.get(), L"ProgramFilesDir (x86)", &value) == 0 && !value.empty() ? 1 : 0;
}

DWORD ReadAdminAccount(const wchar_t* machine, std::wstring& domain, std::wstring& user, plat::SecretString& password) {
    if (machine && *machine) return ERROR_BAD_NETPATH;
    DWORD access = KEY_READ;
    if (Is64BitWindows(machine))
        access |= KEY_WOW64_64KEY;
    else if (Is64BitWindows(nullptr))
        access |= KEY_WOW64_32KEY;
    plat::RegKey key;
    if (LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kRootKey, access)) return static_cast<DWORD>(rc);
    std::wstring account;
    if (LSTATUS rc = plat::RegGetString(key.get(), L"AdminUser", &account)) return static_cast<DWORD>(rc);
    if (account.size() * 2 > kMaxValueBytes) return ERROR_MORE_DATA;
    SplitAccountName(account, &domain, &user);

    std::string blob;
    LSTATUS rc = plat::RegGetBinary(key.get(), L"AdminPassword", &blob);
    if (rc) return static_cast<DWORD>(rc);
    if (blob.size() > kMaxValueBytes) {
        plat::WipeSecret(blob);
        return ERROR_MORE_DATA;
    }
    if (blob.empty()) {
        password.Wipe();
        return 0;
    }
    DWORD length = static_cast<DWORD>(blob.size());
    const int decrypted = QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &length);
    if (decrypted < 0 || length > blob.size()) {
        plat::WipeSecret(blob);
        return kUndecryptable;
    }
    const size_t bytes = length < kMaxPasswordBytes ? length : kMaxPasswordBytes;
    std::wstring plain = plat::FromUtf16LeBytes(blob.data(), bytes & ~size_t{1});
    plat::WipeSecret(blob);
    // The text ends at its first zero character, as the stored UTF-16 string does.
    const size_t zero = plain.find(L'\0');
    if (zero != std::wstring::npos) plain.resize(zero);
    password = plat::SecretString(std::move(plain));
    return 0;
}

DWORD QxGetAdminAccountToken(HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    std::wstring domain;
    std::wstring user;
    plat::SecretString password;
    if (DWORD rc = ReadAdminAccount(nullptr, domain, user, password)) {
        WriteDebugMessages(0, L"%d: Cannot get admin user, so use current user context", rc);
        return 0;
    }
    plat::OsVersionInfo version;
    if (!plat::GetOsVersion(&version)) version.majorVersion = 6;
    DWORD logonType = LOGON32_LOGON_INTERACTIVE;
    if (version.majorVersion >= 6) {
        logonType = LOGON32_LOGON_BATCH;
        WriteDebugMessages(0, L"current version is %d, use LOGON32_LOGON_BATCH", version.majorVersion);
    } else {
        WriteDebugMessages(0, L"current version is %d, use LOGON32_LOGON_INTERACTIVE", version.majorVersion);
    }
    HANDLE logon = nullptr;
    const DWORD rc = plat::LogonUser(user, domain, password.str(), logonType, &logon);
    if (rc) {
        WriteDebugMessages(0, L"Fail to LogonUser, domain[%s], user[%s], so use current user context:%d",
                           domain.c_str(), user.c_str(), rc);
        *token = nullptr;
        return rc;
    }
    *token = logon;
    return 0;
}

}  // namespace patch
