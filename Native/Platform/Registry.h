// The registry, kept in one SQLite database under the data root
// (<data root>/registry.db) and shared by every process of the machine. The
// database is the machine's: a thread that impersonates reaches it as the
// process does (ProcessIdentityScope, Token.h).
//
// Keys are found by hive and path without case (the stored case is kept);
// value names likewise. Value data is stored exactly as Windows stores it:
// string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as UTF-16LE bytes,
// numbers little-endian. The raw calls (RegSetValueExW, RegQueryValueExW,
// RegEnumValueW) take and give those bytes; the typed helpers in plat::
// convert from and to std::wstring.
//
// Views: a 64-bit process sees HKLM\SOFTWARE as it is; KEY_WOW64_32KEY
// redirects HKLM\SOFTWARE\X to HKLM\SOFTWARE\WOW6432Node\X.
// HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes.
//
// Transactions: CreateTransaction gives a transaction; keys created or opened
// with it (RegCreateKeyTransactedW, RegOpenKeyTransactedW) read and write
// inside it; CommitTransaction makes every change visible at once,
// RollbackTransaction (or closing it uncommitted) drops them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Errors.h"
#include "WinTypes.h"

struct RegKeyObject;
using HKEY = RegKeyObject*;
struct RegTransactionObject;
using HTRANSACTION = RegTransactionObject*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_NOTIFY = 0x0010;
constexpr DWORD KEY_WOW64_64KEY = 0x0100;
constexpr DWORD KEY_WOW64_32KEY = 0x0200;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_EXECUTE = 0x20019;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Each returns a Win32 code: ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_MORE_DATA when the buffer is too small (the needed size is then
// returned), ERROR_ACCESS_DENIED when the handle lacks the right asked for,
// ERROR_KEY_DELETED when the key was deleted under an open handle.
LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* subKey, DWORD options, DWORD samDesired, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY root, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass, DWORD options,
                        DWORD samDesired, const void* security, HKEY* result, DWORD* disposition);
LSTATUS RegOpenKeyTransactedW(HKEY root, const wchar_t* subKey, DWORD options, DWORD samDesired, HKEY* result,
                              HTRANSACTION transaction, void* reserved);
LSTATUS RegCreateKeyTransactedW(HKEY root, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass,
                                DWORD options, DWORD samDesired, const void* security, HKEY* result, DWORD* disposition,
                                HTRANSACTION transaction, void* reserved2);
LSTATUS RegCloseKey(HKEY key);

namespace plat {
// The handle table: every open key handle of the process has a 32-bit value
// (a multiple of four below 0x80000000; a predefined root is its own value),
// as 32-bit callers such as Java hold handles. 0 for null or a handle that is
// not open.
uint32_t RegKeyHandleValue(HKEY key);
// The open key handle or predefined root of a 32-bit value; null for a value
// that names neither (a closed key, a made-up number): the value is never
// taken as a pointer. The handle stays the caller's who opened it.
HKEY RegKeyFromHandleValue(uint32_t value);
}  // namespace plat
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* valueName);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyW(HKEY root, const wchar_t* subKey);
LSTATUS RegDeleteKeyExW(HKEY root, const wchar_t* subKey, DWORD samDesired, DWORD reserved);
// Deletes a key with all its sub-keys and values (subKey null or empty: the key's content).
LSTATUS RegDeleteTreeW(HKEY root, const wchar_t* subKey);
// Sub-keys and values in name order (without case); ERROR_NO_MORE_ITEMS past the end.
// cchName counts characters including the terminating NUL on input, without it on output.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* cchName, DWORD* reserved, wchar_t* keyClass,
                      DWORD* cchClass, void* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* valueName, DWORD* cchValueName, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* cbData);
LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values, DWORD* maxValueNameLen,
                         DWORD* maxValueLen);
LSTATUS RegFlushKey(HKEY key);

// The predefined root HKEY_LOCAL_MACHINE or HKEY_USERS of a machine. This
// machine's for a null or empty name or one of this machine's names
// (RemoteHosts.h): the root itself is given back. Another host of the host
// table: 53 or 5 when the calling session may not reach it (RemoteHosts.h),
// 53 while its "RemoteRegistry" service does not run; else a key of the
// host's registry, from which keys are opened as from the root (outside
// transactions: a transacted open below it gives ERROR_INVALID_PARAMETER). A
// host whose registry has no SOFTWARE\WOW6432Node runs 32-bit Windows, which
// ignores KEY_WOW64_32KEY: keys opened below its root have one view.
// ERROR_INVALID_HANDLE for another root. Close the key with RegCloseKey.
LSTATUS RegConnectRegistryW(const wchar_t* machineName, HKEY key, HKEY* result);

HTRANSACTION CreateTransaction();
BOOL CommitTransaction(HTRANSACTION transaction);
BOOL RollbackTransaction(HTRANSACTION transaction);
// Closes the transaction; one that was not committed is rolled back.
BOOL CloseTransaction(HTRANSACTION transaction);

namespace plat {

// Whether the stored key of inner is the stored key of outer or lies below it,
// whatever roots, views and paths the two handles were opened by (the
// 32-bit view's redirection and HKEY_CLASSES_ROOT resolved as the store keeps
// them): ERROR_SUCCESS and *within. Keys of two different hosts are never
// within each other. The errors of a handle that does not resolve.
LSTATUS RegKeyIsWithin(HKEY outer, HKEY inner, bool* within);

// Typed access through an open key. Strings are converted to and from
// UTF-16LE with a terminating NUL, as Windows programs store them.
LSTATUS RegGetString(HKEY key, const std::wstring& name, std::wstring* value, DWORD* type = nullptr);
LSTATUS RegSetString(HKEY key, const std::wstring& name, const std::wstring& value, DWORD type = REG_SZ);
LSTATUS RegGetMultiString(HKEY key, const std::wstring& name, std::vector<std::wstring>* values);
LSTATUS RegSetMultiString(HKEY key, const std::wstring& name, const std::vector<std::wstring>& values);
LSTATUS RegGetDword(HKEY key, const std::wstring& name, DWORD* value);
LSTATUS RegSetDword(HKEY key, const std::wstring& name, DWORD value);
LSTATUS RegGetQword(HKEY key, const std::wstring& name, uint64_t* value);
LSTATUS RegSetQword(HKEY key, const std::wstring& name, uint64_t value);
LSTATUS RegGetBinary(HKEY key, const std::wstring& name, std::string* bytes, DWORD* type = nullptr);
LSTATUS RegSetBinary(HKEY key, const std::wstring& name, const void* data, size_t len, DWORD type = REG_BINARY);

// Closes the key when it goes out of scope.
class RegKey {
public:
    RegKey() = default;
    explicit RegKey(HKEY key) : key_(key) {}
    ~RegKey() { Close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
    RegKey& operator=(RegKey&& o) noexcept {
        if (this != &o) {
            Close();
            key_ = o.key_;
            o.key_ = nullptr;
        }
        return *this;
    }
    LSTATUS Open(HKEY root, const std::wstring& subKey, DWORD sam = KEY_READ);
    LSTATUS Create(HKEY root, const std::wstring& subKey, DWORD sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr);
    void Close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY get() const { return key_; }
    HKEY* put() {
        Close();
        return &key_;
    }
    explicit operator bool() const { return key_ != nullptr; }

private:
    HKEY key_ = nullptr;
};

// The HKEY_LOCAL_MACHINE of another data root (an absolute host path), as that
// root's own processes see it, without the checks of RegConnectRegistryW: for
// the platform's own services of a host (its service manager). Close it with
// RegCloseKey.
LSTATUS OpenHostRootRegistry(const std::string& dataRoot, HKEY* result);

// The database file (tests point NOX_DATA_ROOT at a temporary folder instead).
std::string RegistryDatabasePath();

}  // namespace plat
