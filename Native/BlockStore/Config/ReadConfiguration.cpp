/*
 * Works out where the library's ini file lies from the path of the module this code was linked
 * into, and reads integers from it. No state is kept: each read derives the path anew and opens
 * with the caller's default as fallback.
 */
#include "ReadConfiguration.h"

#include "Files.h"
#include "Ini.h"
#include "Module.h"

std::wstring ConfigurationFileOfLibrary(const std::wstring& libraryPath) {
    const size_t last = libraryPath.find_last_of(L"\\/");
    // With last at 0 the second search below would start at last - 1, which wraps round to the
    // largest size_t.
    if (last == std::wstring::npos || last == 0) return L"";
    std::wstring name = libraryPath.substr(last + 1);
    // "libBlockStore.so" and versioned "libBlockStore.so.1" alike; "BlockStore.dll".
    const size_t so = name.find(L".so");
    const size_t dot = so != std::wstring::npos ? so : name.rfind(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    if (name.size() > 3 && name.compare(0, 3, L"lib") == 0) name.erase(0, 3);
    // For "/a/b/libCoreFuncs.so.1" last is 4 and this finds 2, so the root is "/a".
    const size_t folder = libraryPath.find_last_of(L"\\/", last - 1);
    if (folder == std::wstring::npos) return L"";
    return libraryPath.substr(0, folder) + L"\\Configuration\\" + name + L".ini";
}

std::wstring BlockStoreConfigurationFile() {
    // The file is named after the library whatever module holds this code
    // (the library's own tests link it into their programs).
    const std::wstring module = plat::GetModulePathOfAddress(reinterpret_cast<const void*>(&ReadConfigurationInt));
    if (module.empty()) return L"";
    return ConfigurationFileOfLibrary(plat::JoinPath(plat::ParentPath(module), L"libBlockStore.so"));
}

INT ReadConfigurationInt(const wchar_t* section, const wchar_t* key, INT defaultValue) {
    const std::wstring file = BlockStoreConfigurationFile();
    if (file.empty() || !section || !key) return defaultValue;
    return static_cast<INT>(plat::GetPrivateProfileInt(section, key, defaultValue, file));
}
