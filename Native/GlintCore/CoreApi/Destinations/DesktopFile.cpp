// The shell marker of a destination folder: desktop.ini with the destination
// folder class and icon, and the icon beside it.
#include "CoreApiDestinations.h"
#include "CoreApiMain.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "Ini.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kSection = L".ShellClassInfo";
constexpr const wchar_t* kDestinationClass = L"{96CD915A-4185-49F2-8EC7-71378EAB7F77}";
constexpr const wchar_t* kIconName = L"BackupDestination.ico";

void SetAttributes(const std::wstring& file, DWORD attributes) { (void)::SetFileAttributesW(file, attributes); }

}  // namespace

extern "C" DWORD WqDesktopFile(const wchar_t* folder) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, static_cast<DWORD>(E_INVALIDARG), [&]() -> DWORD {
        if (!folder) return static_cast<DWORD>(E_INVALIDARG);
        const std::wstring dir = folder;
        const std::wstring file = dir + L"\\desktop.ini";
        DWORD result = 0;
        const std::wstring current = plat::GetPrivateProfileString(kSection, L"CLSID.Nox", L"NULL", file);
        if (plat::ToUpper(current.substr(0, 38)) != plat::ToUpper(kDestinationClass)) {
            SetAttributes(file, FILE_ATTRIBUTE_NORMAL);
            result = plat::WritePrivateProfileString(kSection, L"CLSID.Nox", kDestinationClass, file);
            SetAttributes(file, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        }
        if (plat::GetPrivateProfileString(kSection, L"IconFile", L"", file).empty() &&
            plat::GetPrivateProfileString(kSection, L"IconIndex", L"", file).empty()) {
            SetAttributes(file, FILE_ATTRIBUTE_NORMAL);
            (void)plat::WritePrivateProfileString(kSection, L"IconFile", kIconName, file);
            (void)plat::WritePrivateProfileString(kSection, L"IconIndex", L"0", file);
            SetAttributes(file, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        }
        wchar_t install[260] = {};
        if (QxGetInstallPath(install, 260) == 0) {
            std::wstring source = install;
            if (!source.empty() && (source.back() == L'\\' || source.back() == L'/')) source.pop_back();
            source += L"\\Customization\\";
            source += kIconName;
            (void)::CopyFileW(source, dir + L"\\" + kIconName, TRUE);
        }
        // The folder keeps its attributes: here the read-only attribute of a
        // folder takes away the right to write in it, and the destination must
        // stay writable for the jobs that back up into it.
        return result;
    });
}
