#include "Support/BrowseSupport.h"

#include <algorithm>
#include <memory>

#include "CoreApiMain.h"
#include "Errors.h"
#include "Files.h"
#include "Frame/InstallPath.h"
#include "Guid.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Time.h"

namespace nsWriterMetadataManager {
namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";

std::wstring WithoutTrailingBackslash(const std::wstring& name) {
    return !name.empty() && name.back() == L'\\' ? name.substr(0, name.size() - 1) : name;
}

}  // namespace

DWORD ReadSaveBrowseInfo(DWORD* value) {
    plat::RegKey key;
    if (const LSTATUS rc = key.Create(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ | KEY_WRITE))
        return static_cast<DWORD>(rc);
    DWORD type = 0, data = 0, size = sizeof data;
    if (const LSTATUS rc =
            RegQueryValueExW(key.get(), L"SaveBrowseInfo", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size))
        return static_cast<DWORD>(rc);
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    *value = data;
    return 0;
}

DWORD SaveBrowseInfoFile(const void* buffer, DWORD count, std::wstring* path) {
    if (!buffer || count == 0) return static_cast<DWORD>(E_INVALIDARG);
    std::wstring folder;
    if (const DWORD rc = coreapi::OpenDebugFolder(&folder)) return rc;
    SYSTEMTIME t{};
    GetSystemTime(&t);
    const std::wstring stamp =
        plat::Format(L"%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    std::wstring file = folder + L"\\" + stamp + L"_vol.xml";
    if (plat::PathExists(file)) {
        for (unsigned n = 0; n <= 99; ++n) {
            file = folder + L"\\" + stamp + plat::Format(L"_vol_%u.xml", n);
            if (!plat::PathExists(file)) break;
        }
    }
    std::unique_ptr<plat::IFile> out;
    if (const DWORD rc = plat::Fs().Open(file, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &out))
        return rc;
    if (const DWORD rc = plat::WriteAll(*out, 0, buffer, count)) return rc;
    if (path) *path = file;
    return 0;
}

bool IsWindowsXp() {
    plat::OsVersionInfo v;
    plat::GetOsVersion(&v);
    plat::ProcessorInfo p;
    plat::GetProcessorInfo(&p);
    coreapi::ApiLog().Log(kLogVerbose, 0, L"Windows version: %u.%u(build %u, SP: %u.%u)", v.majorVersion,
                          v.minorVersion, v.buildNumber, static_cast<unsigned>(v.servicePackMajor),
                          static_cast<unsigned>(v.servicePackMinor));
    if (v.majorVersion != 5) return false;
    if (v.minorVersion == 1) return true;
    return v.minorVersion == 2 && v.productType == 1 && p.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

GUID GuidFromText(std::wstring& text) {
    GUID guid{};
    // Only the braced form parses, as CLSIDFromString takes it.
    (void)plat::ParseGuid(text, &guid, plat::GuidBraces::kBraced);
    text.clear();
    return guid;
}

int32_t FindNameIndex(const wchar_t* name, const std::vector<std::wstring>& list) {
    if (!name) return E_INVALIDARG;
    for (size_t i = 0; i < list.size(); ++i)
        if (plat::EqualsNoCase(list[i], name)) return static_cast<int32_t>(i);
    return -2;
}

bool AnyNameInList(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b) {
    for (const std::wstring& x : a) {
        const std::wstring left = WithoutTrailingBackslash(x);
        for (const std::wstring& y : b)
            if (plat::EqualsNoCase(left, WithoutTrailingBackslash(y))) return true;
    }
    return false;
}

DWORD MergeUniqueNames(const std::vector<std::wstring>& a, std::vector<std::wstring>& b) {
    for (const std::wstring& name : a)
        if (!name.empty() && FindNameIndex(name.c_str(), b) < 0) b.push_back(name);
    std::sort(b.begin(), b.end(),
              [](const std::wstring& x, const std::wstring& y) { return plat::ToU16(x) < plat::ToU16(y); });
    return 0;
}

}  // namespace nsWriterMetadataManager
