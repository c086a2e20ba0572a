/*
 * Wraps one registry key and answers questions about the system: OS version, processor,
 * pre-installation environment, firmware and file access. A key must be opened or created before
 * values are used; without one the value methods return ERROR_INVALID_PARAMETER and make no system
 * call. The version and processor classes read their facts once, when constructed, and hand out
 * that copy. The two access functions check path and account, then leave the work to the platform
 * layer without using the object type.
 */
#include "SysFacts.h"

#include <cstdio>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Security.h"
#include "Text.h"

CRegistry::~CRegistry() { Close(); }

// To move to another sub-key, call Close first. Success does not prove that key_ is the sub-key
// named in this call.
LSTATUS CRegistry::Open(const std::wstring& subKey, HKEY root, DWORD access) {
    if (key_) return ERROR_SUCCESS;
    return RegOpenKeyExW(root, subKey.c_str(), 0, access, &key_);
}

LSTATUS CRegistry::Create(const std::wstring& subKey, HKEY root, const wchar_t* keyClass, DWORD options, DWORD access,
                          const void* security, DWORD* disposition) {
    if (key_) return ERROR_SUCCESS;
    return RegCreateKeyExW(root, subKey.c_str(), 0, keyClass, options, access, security, &key_, disposition);
}

LSTATUS CRegistry::Close() {
    if (!key_) return ERROR_SUCCESS;
    const LSTATUS rc = RegCloseKey(key_);
    // A failed close keeps the handle, so a later Open would still return success with the old
    // key.
    if (rc == ERROR_SUCCESS) key_ = nullptr;
    return rc;
}

LSTATUS CRegistry::QueryString(const std::wstring& name, std::wstring& out) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key_, name.c_str(), nullptr, nullptr, nullptr, &size);
    if (rc) return rc;
    // The first query gave only the size. The 4 extra zero bytes end the scan below even when the
    // data was stored without a terminator. If the value grows between the two queries, the second
    // one fails and out stays unchanged.
    std::vector<BYTE> buf(size + 4, 0);
    rc = RegQueryValueExW(key_, name.c_str(), nullptr, nullptr, buf.data(), &size);
    if (rc) return rc;
    // Counts 16-bit units up to the first zero unit: the bytes 41 00 42 00 00 00 give units 2, so
    // 4 bytes are converted to "AB".
    size_t units = 0;
    while (units * 2 + 1 < buf.size() && (buf[units * 2] | buf[units * 2 + 1])) ++units;
    out = plat::FromUtf16LeBytes(buf.data(), units * 2);
    return ERROR_SUCCESS;
}

LSTATUS CRegistry::QueryDWORD(const std::wstring& name, DWORD& out) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    // The type is not checked. A value shorter than 4 bytes is filled up by these zeros, so the
    // single byte 05 reads as 5.
    BYTE buf[4] = {};
    DWORD size = sizeof buf;
    const LSTATUS rc = RegQueryValueExW(key_, name.c_str(), nullptr, nullptr, buf, &size);
    if (rc == ERROR_SUCCESS) std::memcpy(&out, buf, sizeof out);
    return rc;
}

// size goes in as the capacity of data and comes back as the size of the value.
LSTATUS CRegistry::QueryValue(const std::wstring& name, DWORD* type, BYTE* data, DWORD* size) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegQueryValueExW(key_, name.c_str(), nullptr, type, data, size);
}

LSTATUS CRegistry::SetValue(const std::wstring& name, DWORD type, const BYTE* data, DWORD size) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(key_, name.c_str(), 0, type, data, size);
}

LSTATUS CRegistry::QueryBinary(const std::wstring& name, BYTE* data, DWORD* size) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegQueryValueExW(key_, name.c_str(), nullptr, nullptr, data, size);
}

LSTATUS CRegistry::SetString(const std::wstring& name, const std::wstring& text) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return plat::RegSetString(key_, name, text, REG_SZ);
}

LSTATUS CRegistry::SetDWORD(const std::wstring& name, DWORD value) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return plat::RegSetDword(key_, name, value);
}

LSTATUS CRegistry::DeleteValue(const std::wstring& name) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegDeleteValueW(key_, name.c_str());
}

LSTATUS CRegistry::UnloadHive(HKEY, const std::wstring&) { return ERROR_INVALID_PARAMETER; }

CWinVer::CWinVer() { valid_ = plat::GetOsVersion(&info_); }

CSysInfo::CSysInfo() { plat::GetProcessorInfo(&info_); }

BOOL CSysInfo::GetSystemInfo(plat::ProcessorInfo* out) const {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = info_;
    return TRUE;
}

const wchar_t* ProcessorArchitectureName(WORD architecture) {
    switch (architecture) {
        case PROCESSOR_ARCHITECTURE_INTEL:
            return L"X86";
        case PROCESSOR_ARCHITECTURE_IA64:
            return L"IA64";
        case PROCESSOR_ARCHITECTURE_AMD64:
            return L"X64";
        default:
            return L"Unknown";
    }
}

// A key or value that cannot be read counts as "no". The key closes when reg goes out of scope.
bool IsWinPE() {
    CRegistry reg;
    if (reg.Open(L"SYSTEM\\Setup", HKEY_LOCAL_MACHINE, KEY_READ) != ERROR_SUCCESS) return false;
    std::wstring cmd;
    if (reg.QueryString(L"CmdLine", cmd) != ERROR_SUCCESS) return false;
    return cmd.find(L"winpeshl.exe") != std::wstring::npos;
}

bool IsFirmwareUefiCheck() { return plat::IsUefiFirmware(); }

// Path, account and mode are checked in this order and the first failure decides the result,
// before anything is changed. GRANT_ACCESS and SET_ACCESS take the same path; form and inheritance
// have no effect.
DWORD GrantObjectAccess(const std::wstring& path, SE_OBJECT_TYPE type, const std::wstring& trustee, TRUSTEE_FORM form,
                        DWORD accessMask, ACCESS_MODE mode, DWORD inheritance) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    if (!plat::PathExists(path)) {
        const DWORD e = plat::Fs().GetInfo(path, nullptr);
        std::printf("GetNamedSecurityInfo Error %u\n", e);
        return e;
    }
    if (!plat::IsEngineAccount(trustee)) {
        std::printf("SetEntriesInAcl Error %u\n", ERROR_NONE_MAPPED);
        return ERROR_NONE_MAPPED;
    }
    if (mode != GRANT_ACCESS && mode != SET_ACCESS) {
        std::printf("SetEntriesInAcl Error %u\n", ERROR_NOT_SUPPORTED);
        return ERROR_NOT_SUPPORTED;
    }
    const DWORD rc = plat::GrantOwnerAccess(path, accessMask);
    if (rc) std::printf("SetNamedSecurityInfo Error %u\n", rc);
    return rc;
}

// With compareSid 0 the result is false without a look at the object, so false does not prove that
// the rights are missing.
bool HasExplicitAccess(const std::wstring& path, SE_OBJECT_TYPE type, const std::wstring& sid, BOOL compareSid,
                       DWORD accessMask) {
    if (path.empty() || !compareSid || !plat::IsEngineAccount(sid)) return false;
    return plat::OwnerHasAccess(path, accessMask);
}
