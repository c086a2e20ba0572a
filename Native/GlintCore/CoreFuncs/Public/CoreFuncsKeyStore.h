// The session key store and session password checks: CoreFuncs' exports of
// that family, the store's interface and its codes.
#pragma once

#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

// Codes of the store object.
constexpr LONG kPmGuidExists = -1;
constexpr LONG kPmNotFound = -2;
constexpr LONG kPmBufferTooSmall = -3;
constexpr LONG kPmPasswordTooLong = -4;
constexpr LONG kPmCannotCreate = -5;
constexpr LONG kPmWriteFailed = -6;
constexpr LONG kPmReadFailed = -7;
constexpr LONG kPmNoStore = -8;
constexpr LONG kPmEncryptFailed = -9;
constexpr LONG kPmNullCallback = -10;

// Receives the stored passwords of EnumPasswords.
class IPasswordEnumCallback {
public:
    virtual void OnPassword(const GUID& sessionGuid, const wchar_t* password) = 0;

protected:
    ~IPasswordEnumCallback() = default;
};

class IPasswordManagement {
public:
    virtual LONG Release() = 0;
    // length in characters.
    virtual LONG AddPassword(const GUID& sessionGuid, const wchar_t* password, DWORD length) = 0;
    // *size: the buffer's size in characters in; the password's length + 1 out.
    virtual LONG GetPassword(const GUID& sessionGuid, wchar_t* buffer, DWORD* size) = 0;
    virtual LONG RemovePassword(const GUID& sessionGuid) = 0;
    virtual LONG UpdateAdminAccount(const wchar_t* user, const wchar_t* password) = 0;
    virtual LONG Shrink() = 0;
    virtual LONG ValidateMasterKey() = 0;
    virtual LONG EnumPasswords(IPasswordEnumCallback* callback) = 0;

protected:
    ~IPasswordManagement() = default;
};

// Engine codes of the key store exports.
constexpr DWORD kKmInvalidParameter = 0xA1000057;
constexpr DWORD kKmBufferTooSmall = 0xA10000EA;
constexpr DWORD kKmCannotOpen = 0xA2000001;
constexpr DWORD kKmNoAccount = 0xA2000002;
constexpr DWORD kKmNoPath = 0xA2000003;
constexpr DWORD kKmCheckFailed = 0xA2000004;
constexpr DWORD kKmInactive = 0xA2000005;
constexpr DWORD kKmTooManySetAside = 0xA2000006;
constexpr DWORD kKmStoreFailed = 0xA2000007;
constexpr DWORD kKmNoPassword = 0xA2000008;
constexpr DWORD kKmRemoveFailed = 0xA2000009;
constexpr DWORD kKmShrinkFailed = 0xA200000A;
constexpr DWORD kKmUpdateFailed = 0xA200000B;

// A session's password for QxGetMultiSessPwdFromKeyMgmtDB.
struct SessPwdItem {
    std::wstring sessionGuid;  // braced text, in
    std::wstring password;     // out
    bool found = false;        // out
};

extern "C" {

// ---- The session key store ----------------------------------------------------------------------
IPasswordManagement* CreatePasswordManagementEx(const wchar_t* path, const wchar_t* user, const wchar_t* password,
                                                LONG* error, const std::vector<BYTE>* protectedKey);
IPasswordManagement* CreatePasswordManagement(const wchar_t* path, const wchar_t* user, const wchar_t* password,
                                              const std::vector<BYTE>* protectedKey);
DWORD CreatePasswordManagementSmart(IPasswordManagement** out, std::wstring* storePath, const wchar_t* user,
                                    const wchar_t* password);
DWORD QxGetKeyMgmtDBPath(wchar_t* buffer, DWORD* size);

DWORD QxAddSessPwdIntoKeyMgmtDB(const GUID& sessionGuid, const wchar_t* password, DWORD length);
DWORD QxGetSessPwdFromKeyMgmtDB(wchar_t* buffer, DWORD* size, const GUID& sessionGuid);
DWORD QxGetSessPwdFromKeyMgmtDBEx(wchar_t* buffer, DWORD* size, const wchar_t* sessionGuid);
DWORD QxRemoveSessPwdInKeyMgmtDB(const GUID& sessionGuid);
DWORD QxRemoveSessPwdInKeyMgmtDBEx(const wchar_t* sessionGuid);
DWORD QxShrinkKeyMgmtDBFile();
DWORD QxUpdateAdminAccountInKeyMgmtDB(const wchar_t* user, const wchar_t* password);
DWORD QxGetMultiSessPwdFromKeyMgmtDB(std::vector<SessPwdItem>& items);

// ---- Session password checks --------------------------------------------------------------------
// TRUE when the CryptoLayer hash of the first pwdBufferSize bytes of the
// password (as UTF-16LE; at most the text and its terminator) equals the hash
// text without regard to case.
BOOL QxValidateSessPwdByHash(const wchar_t* password, DWORD pwdBufferSize, const wchar_t* passwordHash);
// The same against the hash in the session's information file under the
// destination; the password is hashed with its terminating zero. A file that
// cannot be read sets the reader's code as the last error.
BOOL QxValidateSessPwdBySessInfo(const wchar_t* password, const wchar_t* destination, DWORD sessionNumber);
// The key store's password of the session (QxGetSessPwdFromKeyMgmtDBEx's results).
DWORD QxGetSessPwdFromKeyMgmtBySessNum(wchar_t* buffer, DWORD* size, const wchar_t* destination, DWORD sessionNumber);

}  // extern "C"
#pragma GCC visibility pop
