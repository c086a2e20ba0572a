// The deployment natives before DeployKit is installed and with an older
// DeployKit that lacks "IsDeploying" (DeployKit stays loaded once found, so
// these cases have a process of their own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CipherTools.h"
#include "TestSupport.h"
#include "Text.h"
#include "WebNative.h"

namespace {

constexpr const wchar_t* kDovKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV";

std::string CurrentFolder() {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? cwd : "";
}

}  // namespace

TEST(Deploy, NotInstalledThenWithoutIsDeploying) {
    const std::string before = CurrentFolder();
    // No DOV folder: nothing to load.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDovKey);
    EXPECT_EQ(4, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_isDeployingNox(nullptr, nullptr));
    EXPECT_EQ(4, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_deploy(nullptr, nullptr, nullptr));
    // A DOV folder whose deployment folder lacks the library: still 4, and
    // the current folder's own copy is never taken.
    const std::string dov = nox_test::MakeTempFolder("dov");
    nox_test::SetMachineString(kDovKey, L"Path", plat::FromUtf8(dov + "/").c_str());
    ASSERT_EQ(0, ::mkdir((dov + "/deployment").c_str(), 0700));
    const std::string cwd = nox_test::MakeTempFolder("cwd");
    ASSERT_EQ(0, ::symlink(NOX_DEPLOYKIT_WITHOUT_QUERY_LIBRARY, (cwd + "/libDeployKit.so").c_str()));
    ASSERT_EQ(0, ::chdir(cwd.c_str()));
    EXPECT_EQ(4, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_isDeployingNox(nullptr, nullptr));
    ASSERT_EQ(0, ::chdir(before.c_str()));
    // Installed: the first calls of several threads load it once.
    ASSERT_EQ(0, ::symlink(NOX_DEPLOYKIT_WITHOUT_QUERY_LIBRARY, (dov + "/deployment/libDeployKit.so").c_str()));
    std::atomic<int> ones{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_isDeployingNox(nullptr, nullptr) == 1) ++ones;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(8, ones.load());
    // Deploy2Remote is there: a null task reaches it as none.
    EXPECT_EQ(87, Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_deploy(nullptr, nullptr, nullptr));
    EXPECT_EQ(before, CurrentFolder());
}
