#include "HostFacts/HostFacts.h"

#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <vector>

#include "Coding.h"
#include "CoreFuncsMain.h"
#include "Dmi.h"
#include "Errors.h"
#include "FileVersion.h"
#include "Files.h"
#include "HostNames.h"
#include "SysFacts.h"
#include "SystemInfo.h"
#include "Text.h"

namespace {

constexpr size_t kMaxManufacturerChars = 127;
constexpr DWORD kMaxInstallPathChars = 480;

bool IsDotted(const std::wstring& text) {
    BYTE octets[4];
    return plat::ParseDottedIPv4(text, octets);
}

// The manufacturer text of a DMI field compared exactly with the expected one.
bool ManufacturerIs(const char* field, const char* expected, const wchar_t* test) {
    std::string text;
    const DWORD rc = plat::ReadDmiText(field, &text);
    if (rc) {
        CfLog().Log(kLogError, rc, L"%s Unable to find motherboard info. rc = 0x%08x.", test, rc);
        return false;
    }
    if (text.size() > kMaxManufacturerChars) return false;
    return text == expected;
}

// The install path of a VMware product from the 64-bit view of the registry.
bool ReadInstallPath(const wchar_t* key, std::wstring* path) {
    CRegistry reg;
    if (reg.Open(key, HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_64KEY) != ERROR_SUCCESS) return false;
    std::wstring value;
    if (reg.QueryString(L"InstallPath", value) != ERROR_SUCCESS) return false;
    if (value.size() > kMaxInstallPathChars) value.resize(kMaxInstallPathChars);
    *path = value;
    return true;
}

void AppendBackslashIfMissing(std::wstring& path) {
    if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
}

}  // namespace

void GetLocalHostName(std::wstring& name) {
    const std::wstring host = plat::GetComputerName(false);
    if (!host.empty()) name = host;
}

int GetCanonicalHostName(const std::wstring& name, std::wstring& result) {
    if (name.empty() || IsDotted(name)) return -1;
    std::wstring official;
    if (plat::GetOfficialHostName(name, &official) != ERROR_SUCCESS) return -1;
    result = official;
    return 0;
}

int ResolveHostNameFromIp(const std::wstring& address, std::wstring& result) {
    BYTE octets[4];
    if (address.empty() || std::iswalpha(address[0]) || !plat::ParseDottedIPv4(address, octets)) return -1;
    std::wstring official;
    if (plat::GetHostNameOfAddress(octets, &official) != ERROR_SUCCESS) return -1;
    result = official;
    return 0;
}

bool IsLocalHost(const wchar_t* name, bool) {
    if (!name) return false;
    try {
        const std::wstring given(name);
        BYTE octets[4];
        const bool dotted = plat::ParseDottedIPv4(given, octets);
        if (dotted && octets[0] == 127) return true;
        std::wstring local, localOfficial, givenOfficial;
        GetLocalHostName(local);
        GetCanonicalHostName(local, localOfficial);
        if (dotted)
            ResolveHostNameFromIp(given, givenOfficial);
        else
            GetCanonicalHostName(given, givenOfficial);
        return !localOfficial.empty() && !givenOfficial.empty() && plat::EqualsNoCase(localOfficial, givenOfficial);
    } catch (...) {
        return false;
    }
}

bool IsHyperVGuest() { return ManufacturerIs("board_vendor", "Microsoft Corporation", L"IsHyperVGuest"); }

bool IsVMWareVM() { return ManufacturerIs("sys_vendor", "VMware, Inc.", L"IsVMWareVM"); }

namespace {

// One "%d" conversion of the C library's scanf at text[pos]: white space, an
// optional sign and digits (a value beyond the range of int saturates, where
// scanf's result would be undefined). 1 when a number was read, 0 for a
// matching failure, EOF when the text ended before anything was read.
int ScanInt(const std::wstring& text, size_t& pos, int* value) {
    while (pos < text.size() && std::iswspace(text[pos])) ++pos;
    if (pos >= text.size()) return EOF;
    size_t p = pos;
    bool negative = false;
    if (text[p] == L'+' || text[p] == L'-') negative = text[p++] == L'-';
    if (p >= text.size() || text[p] < L'0' || text[p] > L'9') return 0;
    int64_t v = 0;
    for (; p < text.size() && text[p] >= L'0' && text[p] <= L'9'; ++p)
        if (v <= INT32_MAX) v = v * 10 + (text[p] - L'0');
    if (negative) v = -v;
    *value = static_cast<int>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
    pos = p;
    return 1;
}

}  // namespace

int GetVersionByString(const std::wstring& text, DWORD* first, DWORD* second, DWORD* third, bool dotted) {
    if (dotted) {
        DWORD* out[3] = {first, second, third};
        size_t pos = 0;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                // A literal "." of the format must follow.
                if (pos >= text.size()) return 0;
                if (text[pos] != L'.') return 0;
                ++pos;
            }
            int v = 0;
            const int n = ScanInt(text, pos, &v);
            if (n == EOF) return i == 0 ? -1 : 0;
            if (n == 0) return 0;
            if (out[i]) *out[i] = static_cast<DWORD>(v);
        }
        return 0;
    }
    const size_t hyphen = text.find(L'-');
    if (hyphen == std::wstring::npos) return 0;
    size_t pos = hyphen + 1;
    int v = 0;
    const int n = ScanInt(text, pos, &v);
    if (n == EOF) return -1;
    if (n == 1 && first) *first = static_cast<DWORD>(v);
    return 0;
}

DWORD GetModuleImageVersion(const std::wstring& path, WORD* machine) {
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    mode.followLinks = true;  // a program file of the host, often reached through a link
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc) return rc;
    uint8_t buf[4];
    rc = plat::ReadExact(*file, 60, buf, 4);
    if (rc) {
        CfLog().Log(kLogError, 0, L"GetModuleImageVersion, read PEOffset failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    const uint32_t peOffset = plat::LoadLe<uint32_t>(buf);
    rc = plat::ReadExact(*file, peOffset, buf, 4);
    if (rc) {
        CfLog().Log(kLogError, 0, L"GetModuleImageVersion, read PEHeader failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    const uint32_t head = plat::LoadLe<uint32_t>(buf);
    if (head != 0x00004550u) {
        CfLog().Log(kLogError, 0, L"GetModuleImageVersion, PEHeader is incorrect, path = %s, head = 0x%08X",
                    path.c_str(), head);
        return kVersionFailed;
    }
    rc = plat::ReadExact(*file, uint64_t{peOffset} + 4, buf, 2);
    if (rc) {
        CfLog().Log(kLogError, 0, L"GetModuleImageVersion, read ImageType failed, path = %s, rc = %d", path.c_str(),
                    rc);
        return rc;
    }
    if (machine) *machine = plat::LoadLe<WORD>(buf);
    return ERROR_SUCCESS;
}

DWORD QxGetImageVersionHelper(const std::wstring& path, DWORD* major, DWORD* minor, DWORD* build, bool x64Only) {
    const wchar_t* const kName = L"QxGetImageVersionHelper";
    if (path.empty()) return static_cast<DWORD>(E_INVALIDARG);
    WORD machine = 0;
    DWORD rc = GetModuleImageVersion(path, &machine);
    if (rc) return rc;
    if (x64Only && machine != IMAGE_FILE_MACHINE_AMD64) {
        CfLog().Log(kLogError, 0, L"ImageType not compatible, set all vers to 0");
        return kVersionFailed;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        rc = GetLastError();
        CfLog().Log(kLogError, 0, L"%s: GetFileVersionInfoSizeW failed, rc = %d", kName, rc);
        return rc;
    }
    std::vector<uint8_t> data(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, data.data())) {
        rc = GetLastError();
        CfLog().Log(kLogError, 0, L"%s: GetFileVersionInfoW failed, rc = %d", kName, rc);
        return rc;
    }
    const void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &len)) {
        rc = GetLastError();
        CfLog().Log(kLogError, 0, L"%s: VerQueryValueW 1 failed, rc = %d", kName, rc);
        return rc;
    }
    if (len < 4) return ERROR_SUCCESS;  // no language and code page pair
    const auto* pair = static_cast<const uint8_t*>(value);
    const unsigned language = plat::LoadLe<uint16_t>(pair);
    const unsigned codePage = plat::LoadLe<uint16_t>(pair + 2);
    const std::wstring subBlock = plat::Format(L"\\StringFileInfo\\%04x%04x\\FileVersion", language, codePage);
    if (!VerQueryValueW(data.data(), subBlock.c_str(), &value, &len)) {
        rc = GetLastError();
        CfLog().Log(kLogError, 0, L"%s: VerQueryValueW 2 failed, subblock = %s, rc = %d", kName, subBlock.c_str(), rc);
        return rc;
    }
    const std::wstring text = plat::FromU16Field(static_cast<const char16_t*>(value), len);
    const int parsed = GetVersionByString(text, major, minor, build, x64Only);
    if (parsed != 0) {
        CfLog().Log(kLogError, 0, L"%s: GetVersionByString failed, str_ver = %s, rc = %d", kName, text.c_str(), parsed);
        return static_cast<DWORD>(parsed);
    }
    return ERROR_SUCCESS;
}

extern "C" DWORD QxGetVddkVersion(DWORD* major, DWORD* minor, DWORD* build) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!major || !minor || !build) return ERROR_INVALID_PARAMETER;
        *major = *minor = *build = 0;
        std::wstring path;
        if (!ReadInstallPath(kVddkRegKey, &path)) return kVddkNotInstalled;
        AppendBackslashIfMissing(path);
        path += L"bin\\";
        path += L"vddk64\\bin\\";
        path += L"vixDiskLib.dll";
        const DWORD rc = QxGetImageVersionHelper(path, major, minor, build, true);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return kVddkLibraryMissing;
        return rc;
    });
}

extern "C" DWORD QxGetVixVersion(DWORD* major, DWORD* minor, DWORD* build) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!major || !minor || !build) return ERROR_INVALID_PARAMETER;
        *major = *minor = *build = 0;
        std::wstring path;
        if (!ReadInstallPath(kVixRegKey, &path)) return kVixNotInstalled;
        AppendBackslashIfMissing(path);
        path += L"VixCOM.dll";
        return QxGetImageVersionHelper(path, major, minor, build, false);
    });
}
