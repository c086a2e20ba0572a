#include "Runtime/LibraryPaths.h"

#include "Module.h"

std::wstring GetCoreFuncsFolder() {
    return plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&GetCoreFuncsFolder));
}

std::wstring InstalledLibraryPath(const std::wstring& folder, const std::wstring& baseName) {
    return folder + L"/lib" + baseName + L".so";
}

std::wstring InstalledLibraryPath(const std::wstring& baseName) {
    return InstalledLibraryPath(GetCoreFuncsFolder(), baseName);
}
