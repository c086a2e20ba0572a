// What CoreApi's tests share: an installation folder named by the registry
// (and the environment, for the module logs), and small record builders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace coreapi_test {

inline const std::wstring kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";

// Register once per test program:
//   auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);
class InstallEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        install = nox_test::MakeTempFolder("install");
        ::setenv("VantorInstallPath", install.c_str(), 1);
        plat::RegKey debug;
        ASSERT_EQ(ERROR_SUCCESS, debug.Create(HKEY_LOCAL_MACHINE, kProductKey + L"\\Debug"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(debug.get(), L"CoreApi", 4));
        plat::RegKey path;
        ASSERT_EQ(ERROR_SUCCESS, path.Create(HKEY_LOCAL_MACHINE, kProductKey + L"\\InstallPath"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(path.get(), L"Path", plat::FromUtf8(install)));
    }
    static inline std::string install;
};

// The permission bits of a host file or folder; -1 when it does not exist.
inline int HostMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

inline wchar_t* Dup(const wchar_t* s) {
    if (!s) return nullptr;
    const size_t n = std::wcslen(s) + 1;
    auto* p = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    std::wmemcpy(p, s, n);
    return p;
}

}  // namespace coreapi_test
