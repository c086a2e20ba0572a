// The result handed to the update tools and the next step of the chain.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "App/HandOver.h"
#include "InstallerTest.h"
#include "Registry.h"

namespace {

using installer_test::LogText;
using HandOver = installer_test::Fixture;

constexpr DWORD k64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;

std::wstring ExitCodeOf(int product) {
    plat::RegKey k;
    std::wstring text;
    if (k.Open(HKEY_LOCAL_MACHINE, ProductKeyOf(product), k64) != 0) return L"<no key>";
    if (plat::RegGetString(k.get(), L"UpdateExitCode", &text) != 0) return L"<none>";
    return text;
}

TEST_F(HandOver, TheExitCodeGoesToTheProductsKey) {
    EXPECT_EQ(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV", ProductKeyOf(2));
    EXPECT_EQ(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane", ProductKeyOf(9));
    // No key: nothing made.
    WriteUpdateExitCode(3, 0);
    EXPECT_EQ(L"<no key>", ExitCodeOf(3));
    {
        plat::RegKey k;
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, ProductKeyOf(3), k64));
    }
    struct Case {
        DWORD code;
        const wchar_t* text;
    } cases[] = {{0, L"0x0"}, {3010, L"0xbc2"}, {0xE1010105u, L"0xe1010105"}};
    for (const Case& c : cases) {
        WriteUpdateExitCode(3, c.code);
        EXPECT_EQ(c.text, ExitCodeOf(3));
    }
    EXPECT_NE(std::wstring::npos, LogText().find(L"Setting the return value to registry."));
}

TEST_F(HandOver, TheUpdateCommandIsStarted) {
    LaunchUpdateManager();
    EXPECT_NE(std::wstring::npos, LogText().find(L"Fail to get the update manager command in registry:"));
    const std::string marker = folder_ + "/started";
    {
        plat::RegKey k;
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Update Manager", k64));
        ASSERT_EQ(0, plat::RegSetString(k.get(), L"UpdateCmd", plat::FromUtf8("/usr/bin/touch " + marker)));
    }
    LaunchUpdateManager();
    EXPECT_NE(std::wstring::npos, LogText().find(L"Update manager is launched: /usr/bin/touch"));
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
