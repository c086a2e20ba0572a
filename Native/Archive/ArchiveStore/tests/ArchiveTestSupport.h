// What the archive store's tests share: an installation folder per test
// (registered as the product's "Path"), hex images of byte strings.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Log/InstallPath.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace archive_test {

// A fresh installation folder registered under the product key.
inline std::string MakeInstallFolder() {
    std::string folder = nox_test::MakeTempFolder("archinst");
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, archive::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, plat::RegSetString(key, L"Path", plat::FromUtf8(folder)));
    RegCloseKey(key);
    return folder;
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string Hex(const void* data, size_t len) { return Hex(std::string(static_cast<const char*>(data), len)); }

}  // namespace archive_test
