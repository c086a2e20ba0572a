// The stored proxy password as the update utility keeps it: enciphered by
// CoreApi's string cipher, deciphered by the downloader through the home's
// CoreApi library.
#pragma once

#include <unistd.h>

#include <cwchar>
#include <string>

#include "CoreApiDestinations.h"
#include "TestSupport.h"
#include "UpdateFixture.h"

namespace patch_test {

// Links this build's CoreApi library into the home's BIN folder; its host
// path, which the caller unlinks when done (empty when it failed).
inline std::string LinkHomeCoreApi() {
    if (plat::CreateDirectoryTree(std::wstring(kHome) + L"BIN") != 0) return {};
    const std::string bin = HomeHost(L"BIN\\libCoreApi.so");
    (void)::unlink(bin.c_str());
    return ::symlink((nox_test::ProgramFolder() + "/libCoreApi.so").c_str(), bin.c_str()) == 0 ? bin : std::string();
}

// The text [ProxySettings] ProxyPassword holds for plain (empty when the
// cipher failed).
inline std::string StoredProxyPassword(const wchar_t* plain) {
    DWORD size = 0;
    (void)QxEncryptString(plain, nullptr, &size);
    std::wstring stored(size + 1, L'\0');
    if (!QxEncryptString(plain, stored.data(), &size)) return {};
    stored.resize(std::wcslen(stored.c_str()));
    return plat::ToUtf8(stored);
}

}  // namespace patch_test
