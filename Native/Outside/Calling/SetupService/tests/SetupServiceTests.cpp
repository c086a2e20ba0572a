// SetupService's calls, as the firewall wizard makes them, in a network
// namespace of this test program's own.
#include <gtest/gtest.h>

#include "FirewallTable.h"
#include "Registry.h"
#include "SetupServiceCalls.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

class SetupServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)nox_test::TestDataRoot(); }
    void SetUp() override {
        const std::string why = nox_test::FirewallTableUnusable();
        if (!why.empty()) GTEST_SKIP() << why;
        nox_test::ClearFirewallRecords();
        app_ = plat::FromUtf8(nox_test::MakeTempFolder("svc") + "/LumenoSvc");
    }
    std::wstring app_;
};

TEST_F(SetupServiceTest, FirewallQuestionsAddAndRemove) {
    EXPECT_TRUE(IsWindowsFirewallStarted());
    EXPECT_TRUE(IsWFCOMPermission());
    LONG profiles = 0;
    wchar_t text[520] = {};
    EXPECT_TRUE(WFCOMGetCurrentProfile(&profiles, text, 520));
    EXPECT_EQ(profiles, 4);

    wchar_t long1040[1040] = {};
    EXPECT_FALSE(IsWindowsFirewallAdded(app_.c_str(), L"Lumeno Service", long1040, 1040));
    EXPECT_TRUE(WindowsFirewallAdd(app_.c_str(), L"Lumeno Service", profiles | 1, text, 520));
    // Public and Domain only: not yet an exception on all three profiles.
    EXPECT_FALSE(IsWindowsFirewallAdded(app_.c_str(), L"Lumeno Service", long1040, 1040));
    EXPECT_TRUE(WindowsFirewallAdd(app_.c_str(), L"Lumeno Service", 0, text, 520));
    EXPECT_TRUE(IsWindowsFirewallAdded(app_.c_str(), L"Lumeno Service", long1040, 1040));
    bool exists = false;
    EXPECT_EQ(nox_test::TableComments(&exists).size(), 1u);
    EXPECT_EQ(nox_test::TableComments(&exists), nox_test::ExpectedComments());

    EXPECT_TRUE(WindowsFirewallRemove(app_.c_str(), L"Lumeno Service", text, 520));
    EXPECT_FALSE(IsWindowsFirewallAdded(app_.c_str(), L"Lumeno Service", long1040, 1040));
    EXPECT_TRUE(nox_test::TableComments(&exists).empty());
    // Nothing to remove is no failure.
    EXPECT_TRUE(WindowsFirewallRemove(app_.c_str(), L"Lumeno Service", text, 520));
}

TEST_F(SetupServiceTest, ServiceFileNameIsTheStoredImagePath) {
    const std::wstring image = L"\"C:\\Program Files\\ZQ\\Lumeno Svc.exe\" -service -port 8014";
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\LumenoTestSvc"), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegSetString(key.get(), L"ImagePath", image, REG_EXPAND_SZ), ERROR_SUCCESS);
    wchar_t path[260] = {L'x'};
    EXPECT_TRUE(GetServiceFileName(L"LumenoTestSvc", path, 260));
    EXPECT_EQ(std::wstring(path), image);
    // Cut to the caller's capacity, always ended.
    wchar_t small[8] = {};
    EXPECT_TRUE(GetServiceFileName(L"lumenotestsvc", small, 8));
    EXPECT_EQ(std::wstring(small), image.substr(0, 7));
    // No such service, and names that would reach other keys.
    for (const wchar_t* name : {L"NoSuchService", L"", L"LumenoTestSvc\\..", L"..\\Services\\LumenoTestSvc"}) {
        path[0] = L'x';
        EXPECT_FALSE(GetServiceFileName(name, path, 260)) << plat::ToUtf8(name);
        EXPECT_EQ(path[0], L'\0');
    }
    EXPECT_FALSE(GetServiceFileName(nullptr, path, 260));
}

}  // namespace
