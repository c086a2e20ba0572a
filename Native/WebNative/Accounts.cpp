#include "Accounts.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BlobCipher.h"
#include "Errors.h"
#include "Frame.h"
#include "Helpers.h"
#include "Hosts.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "Text.h"
#include "Token.h"

namespace webnative {

namespace {

constexpr DWORD kProductKeyRead = KEY_READ | KEY_WOW64_64KEY;
constexpr DWORD ERROR_MEMBER_NOT_IN_GROUP = 1321;

// A network logon of the account and the Administrators test: 0 a member,
// 1321 not; the logon's or the test's error.
DWORD LocalAdminCheck(const std::wstring& user, const std::wstring& domain, const wchar_t* password) {
    TokenCloser logon;
    const DWORD rc = plat::LogonUser(user, domain, password ? password : L"", LOGON32_LOGON_NETWORK, &logon.token);
    if (rc != ERROR_SUCCESS) return rc;
    bool member = false;
    if (const DWORD test = plat::CheckTokenMembership(logon.token, kAdministratorsSid, &member)) return test;
    return member ? ERROR_SUCCESS : ERROR_MEMBER_NOT_IN_GROUP;
}

DWORD VerifyRemoteAdmin(const std::wstring& host, const wchar_t* account, const wchar_t* password) {
    if (host.empty() || !account || !*account) return ERROR_INVALID_PARAMETER;
    std::wstring remote = AdminSharePath(host);
    const NETRESOURCEW resource = AdminShareResource(&remote);
    const std::wstring qualified = QualifiedAccount(host, account);
    const DWORD rc = WNetAddConnection2W(&resource, password ? password : L"", qualified.c_str(), 0);
    // Only administrators may use ADMIN$: the connection has told what it can.
    if (rc == ERROR_SUCCESS) (void)WNetCancelConnection2W(remote.c_str(), CONNECT_UPDATE_PROFILE, TRUE);
    return rc;
}

}  // namespace

DWORD SetInstallPathEnvironment() {
    plat::RegKey key;
    if (LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kCorvaneKey, kProductKeyRead)) return static_cast<DWORD>(rc);
    std::wstring path;
    DWORD type = REG_NONE;
    if (LSTATUS rc = plat::RegGetString(key.get(), L"Path", &path, &type)) return static_cast<DWORD>(rc);
    if (type != REG_SZ) return ERROR_INVALID_DATA;
    if (path.size() > 259) return ERROR_MORE_DATA;
    return ::setenv("VantorInstallPath", plat::ToUtf8(path).c_str(), 1) == 0 ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD ReadAdminAccount(std::wstring* domain, std::wstring* user, plat::SecretString* password) {
    plat::RegKey key;
    if (LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kCorvaneKey, kProductKeyRead)) return static_cast<DWORD>(rc);
    std::wstring account;
    if (LSTATUS rc = plat::RegGetString(key.get(), kAdminUserValue, &account)) return static_cast<DWORD>(rc);
    if ((account.size() + 1) * 2 > kAdminValueBytes) return ERROR_MORE_DATA;
    std::string blob;
    if (LSTATUS rc = plat::RegGetBinary(key.get(), kAdminPasswordValue, &blob)) return static_cast<DWORD>(rc);
    struct Wipe {
        std::string& bytes;
        ~Wipe() { plat::WipeSecret(bytes); }
    } wipe{blob};
    if (blob.size() > kAdminValueBytes) return ERROR_MORE_DATA;
    std::wstring plain;
    if (blob.size() >= 2 && blob[0] == 0 && blob[1] == 0) {
        // An empty password.
    } else {
        DWORD length = static_cast<DWORD>(blob.size());
        if (CipherDecryptData(reinterpret_cast<BYTE*>(blob.data()), &length) != 0) return ERROR_INVALID_DATA;
        plain = plat::FromUtf16LeBytes(blob.data(), length & ~DWORD{1});
        const size_t zero = plain.find(L'\0');
        if (zero != std::wstring::npos) plain.resize(zero);
        if (plain.size() > kAdminPasswordChars) {
            plat::WipeSecret(plain);
            return ERROR_INVALID_DATA;
        }
    }
    SplitAccountName(account, domain, user);
    *password = plat::SecretString(std::move(plain));
    return ERROR_SUCCESS;
}

int SaveAdminAccount(const wchar_t* user, const wchar_t* password) {
    if (!user || !password || std::wcslen(password) > kAdminPasswordChars) return ERROR_INVALID_PARAMETER;
    std::string bytes = plat::ToUtf16LeBytes(password);
    bytes.append(2, '\0');
    struct Wipe {
        std::string& text;
        ~Wipe() { plat::WipeSecret(text); }
    } wipe{bytes};
    DWORD length = static_cast<DWORD>(bytes.size());
    if (const int rc = CipherEncryptData(nullptr, &length, 0)) return rc;
    std::vector<BYTE> blob(length, 0);
    std::memcpy(blob.data(), bytes.data(), bytes.size());
    DWORD plainLength = static_cast<DWORD>(bytes.size());
    const int encrypted = CipherEncryptData(blob.data(), &plainLength, static_cast<DWORD>(blob.size()));
    if (encrypted != 0) {
        plat::WipeSecret(blob.data(), blob.size());
        return encrypted;
    }
    // Both values or neither.
    HTRANSACTION transaction = CreateTransaction();
    if (!transaction) return static_cast<int>(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, kCorvaneKey, 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, &key,
                                       transaction, nullptr);
    if (rc == ERROR_SUCCESS) rc = plat::RegSetString(key, kAdminUserValue, user);
    if (rc == ERROR_SUCCESS) rc = plat::RegSetBinary(key, kAdminPasswordValue, blob.data(), plainLength);
    if (key) RegCloseKey(key);
    if (rc == ERROR_SUCCESS && !CommitTransaction(transaction))
        rc = static_cast<LSTATUS>(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
    CloseTransaction(transaction);
    return static_cast<int>(rc);
}

DWORD ImpersonateUser(const wchar_t* user, const wchar_t* domain, const wchar_t* password) {
    WriteLog(L"Begin ImpersonateUser");
    if (!user || !*user || !password) return ERROR_INVALID_PARAMETER;
    std::wstring where = domain ? domain : L"";
    if (where.size() > kDomainChars) return ERROR_INVALID_PARAMETER;
    if (!where.empty() && IsLocalMachine2(where)) where = L".";
    TokenCloser logon;
    const DWORD logonType = IsVistaOrLater() ? LOGON32_LOGON_BATCH : LOGON32_LOGON_INTERACTIVE;
    DWORD rc = plat::LogonUser(user, where, password, logonType, &logon.token);
    if (rc != ERROR_SUCCESS) {
        WriteLog(L"LogonUserW failed with error:%d", static_cast<int>(rc));
        return rc;
    }
    rc = plat::ImpersonateToken(logon.token);
    if (rc != ERROR_SUCCESS) WriteLog(L"ImpersonateLoggedOnUser failed with error:%d", static_cast<int>(rc));
    WriteLog(L"End ImpersonateUser");
    return rc;
}

int ValidateAccount(const wchar_t* user, const wchar_t* domain, const wchar_t* password) {
    TokenCloser logon;
    if (!user || plat::LogonUser(user, domain ? domain : L"", password ? password : L"", LOGON32_LOGON_NETWORK,
                                 &logon.token) != ERROR_SUCCESS)
        return 1;
    bool member = false;
    if (plat::CheckTokenMembership(logon.token, kAdministratorsSid, &member) != ERROR_SUCCESS || !member) return 2;
    return 0;
}

DWORD VerifyAdminAccount(const wchar_t* host, const wchar_t* account, const wchar_t* password) {
    if (!host || !account) return ERROR_INVALID_PARAMETER;
    if (IsLocalMachine2(host)) {
        if (!*account) return ERROR_INVALID_PARAMETER;
        std::wstring domain;
        std::wstring user;
        SplitAccountName(account, &domain, &user);
        return LocalAdminCheck(user, domain, password);
    }
    return VerifyRemoteAdmin(host, account, password);
}

DWORD GetAdminToken(HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    std::wstring domain;
    std::wstring user;
    plat::SecretString password;
    if (const DWORD rc = ReadAdminAccount(&domain, &user, &password)) return rc;
    const DWORD logonType = IsVistaOrLater() ? LOGON32_LOGON_BATCH : LOGON32_LOGON_INTERACTIVE;
    return plat::LogonUser(user, domain, password.str(), logonType, token);
}

}  // namespace webnative
