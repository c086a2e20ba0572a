// Registry key holder, OS version and processor facts, the pre-installation
// environment and firmware tests, and access to file-system objects.
// All registry access uses the 64-bit view of the process.
#pragma once

#include <string>

#include "Registry.h"
#include "SystemInfo.h"
#include "WinTypes.h"

// Holder of one open registry key; closes it when destroyed.
class CRegistry {
public:
    CRegistry() = default;
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Opens the sub-key when no key is open and returns the system result;
    // with a key already open, returns 0 and keeps that key.
    LSTATUS Open(const std::wstring& subKey, HKEY root, DWORD access);
    LSTATUS Open(HKEY root, const std::wstring& subKey, DWORD access) { return Open(subKey, root, access); }
    // Creates or opens the key when none is open (else 0 and no change).
    LSTATUS Create(const std::wstring& subKey, HKEY root, const wchar_t* keyClass = nullptr, DWORD options = 0,
                   DWORD access = KEY_ALL_ACCESS, const void* security = nullptr, DWORD* disposition = nullptr);
    LSTATUS Create(HKEY root, const std::wstring& subKey, DWORD access) {
        return Create(subKey, root, nullptr, 0, access, nullptr, nullptr);
    }
    // Closes and forgets the key; 0 when none is open.
    LSTATUS Close();

    // The value's text up to its first NUL, whatever its type; 87 without a key,
    // 2 for a missing value.
    LSTATUS QueryString(const std::wstring& name, std::wstring& out);
    // At most 4 bytes into out; 234 for a larger value.
    LSTATUS QueryDWORD(const std::wstring& name, DWORD& out);
    LSTATUS QueryValue(const std::wstring& name, DWORD* type, BYTE* data, DWORD* size);
    LSTATUS SetValue(const std::wstring& name, DWORD type, const BYTE* data, DWORD size);
    LSTATUS QueryBinary(const std::wstring& name, BYTE* data, DWORD* size);
    // REG_SZ; the stored size includes the terminating NUL.
    LSTATUS SetString(const std::wstring& name, const std::wstring& text);
    LSTATUS SetDWORD(const std::wstring& name, DWORD value);
    LSTATUS DeleteValue(const std::wstring& name);
    // No hive file is ever loaded into this registry, so there is none to unload: 87.
    static LSTATUS UnloadHive(HKEY root, const std::wstring& subKey);

    HKEY Key() const { return key_; }

private:
    HKEY key_ = nullptr;
};

class CWinVer {
public:
    CWinVer();
    virtual ~CWinVer() = default;
    // The major or minor version, or -1 when the version could not be read.
    int GetMajorVersion() const { return valid_ ? static_cast<int>(info_.majorVersion) : -1; }
    int GetMinorVersion() const { return valid_ ? static_cast<int>(info_.minorVersion) : -1; }
    const plat::OsVersionInfo& Info() const { return info_; }
    bool IsValid() const { return valid_; }

protected:
    plat::OsVersionInfo info_;
    bool valid_ = false;
};

class CSysInfo {
public:
    CSysInfo();
    virtual ~CSysInfo() = default;
    // Copies the processor record; a null output sets the last error to 87 and returns 0.
    BOOL GetSystemInfo(plat::ProcessorInfo* out) const;

private:
    plat::ProcessorInfo info_;
};

// "X86", "IA64", "X64" or "Unknown" for a processor architecture value.
const wchar_t* ProcessorArchitectureName(WORD architecture);

// True when HKLM "SYSTEM\Setup" value "CmdLine" contains "winpeshl.exe" (case-sensitive).
bool IsWinPE();
// True when the machine booted through UEFI firmware.
bool IsFirmwareUefiCheck();

// Object types and access modes of the access-list functions.
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3, REVOKE_ACCESS = 4 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 3;
constexpr DWORD ERROR_NONE_MAPPED = 1332;

// Adds one explicit grant to an object. Only the engine's own account can be
// granted rights here (they become the owner's permission bits); another
// trustee gives ERROR_NONE_MAPPED, a deny or revoke ERROR_NOT_SUPPORTED.
DWORD GrantObjectAccess(const std::wstring& path, SE_OBJECT_TYPE type, const std::wstring& trustee, TRUSTEE_FORM form,
                        DWORD accessMask, ACCESS_MODE mode, DWORD inheritance);
// True when the engine's account (named by sid) holds every right of the mask on the object.
bool HasExplicitAccess(const std::wstring& path, SE_OBJECT_TYPE type, const std::wstring& sid, BOOL compareSid,
                       DWORD accessMask);
