// The installation folder of a test program: where module logs (<install>\Logs)
// and the files kept in "Configuration" go. The environment variable
// "VantorInstallPath" names it first, the registry's InstallPath next.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace nox_test {

inline const std::wstring kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";

// Names folder this process's installation folder, or forgets it.
inline void UseInstallFolder(const std::string& folder) { ::setenv("VantorInstallPath", folder.c_str(), 1); }
inline void ForgetInstallFolder() { ::unsetenv("VantorInstallPath"); }

// A fresh installation for the whole test program: a temporary folder (with
// "Configuration" where asked), named by the environment and the registry,
// and the log of debugModule at level 4. Register it once per program:
//   auto* const g_env = ::testing::AddGlobalTestEnvironment(
//       new nox_test::InstallEnvironment(L"CoreApi", nox_test::InstallEnvironment::Configuration::kMissing));
class InstallEnvironment : public ::testing::Environment {
public:
    enum class Configuration { kMissing, kMade };
    InstallEnvironment(std::wstring debugModule, Configuration configuration)
        : debugModule_(std::move(debugModule)), configuration_(configuration) {}
    void SetUp() override {
        install = MakeTempFolder("install");
        if (configuration_ == Configuration::kMade) ::mkdir((install + "/Configuration").c_str(), 0755);
        UseInstallFolder(install);
        plat::RegKey debug;
        ASSERT_EQ(ERROR_SUCCESS, debug.Create(HKEY_LOCAL_MACHINE, kProductKey + L"\\Debug"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(debug.get(), debugModule_.c_str(), 4));
        plat::RegKey path;
        ASSERT_EQ(ERROR_SUCCESS, path.Create(HKEY_LOCAL_MACHINE, kProductKey + L"\\InstallPath"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(path.get(), L"Path", plat::FromUtf8(install)));
    }
    // The folder of the program's installation (a host path).
    static inline std::string install;

private:
    std::wstring debugModule_;
    Configuration configuration_;
};

}  // namespace nox_test
