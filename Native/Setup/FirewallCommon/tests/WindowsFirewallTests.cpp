// The firewall exception operations in-process, each test in a network
// namespace of its own: the older family through the version seam, a failed
// replace, the rule interface question and the network location setting.
// The records and the host table are compared after every step.
#include <gtest/gtest.h>

#include "Firewall.h"
#include "FirewallTable.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"
#include "WindowsFirewall.h"

namespace {

class WindowsFirewallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        (void)nox_test::TestDataRoot();
        host_ = nox_test::HostRuleset();
    }
    static void TearDownTestSuite() { EXPECT_EQ(nox_test::HostRuleset(), host_); }

    void SetUp() override {
        const std::string why = nox_test::FirewallTableUnusable();
        if (!why.empty()) GTEST_SKIP() << why;
        nox_test::ClearFirewallRecords();
        app_ = plat::FromUtf8(nox_test::MakeTempFolder("app") + "/LumenoMgr");
        ASSERT_EQ(plat::FirewallPolicy::Open(&fw_), S_OK);
    }
    void TearDown() override {
        plat::SetOsVersionForTesting(nullptr);
        plat::FirewallPolicy::FailNextAddsForTesting(0);
        plat::FirewallPolicy::SetRulesHaveVersion2ForTesting(true);
    }

    void UseVersion(DWORD major, DWORD minor) {
        plat::OsVersionInfo v;
        v.platformId = 2;
        v.majorVersion = major;
        v.minorVersion = minor;
        v.productType = 1;
        plat::SetOsVersionForTesting(&v);
    }
    void ExpectTableAgrees(size_t active) {
        bool exists = false;
        const auto table = nox_test::TableComments(&exists);
        EXPECT_TRUE(exists);
        EXPECT_EQ(table, nox_test::ExpectedComments());
        EXPECT_EQ(table.size(), active);
    }
    // An enabled inbound allow rule of the test's application.
    plat::FirewallRule AppRule(const std::wstring& name, LONG profiles = NET_FW_PROFILE2_ALL) const {
        plat::FirewallRule r;
        r.name = name;
        r.applicationName = app_;
        r.profiles = profiles;
        r.enabled = true;
        return r;
    }
    std::vector<plat::FirewallAuthorizedApp> Apps() {
        std::vector<plat::FirewallAuthorizedApp> apps;
        EXPECT_EQ(fw_->ListAuthorizedApplications(&apps), S_OK);
        return apps;
    }
    std::vector<plat::FirewallRule> Rules() {
        std::vector<plat::FirewallRule> rules;
        EXPECT_EQ(fw_->ListRules(&rules), S_OK);
        return rules;
    }

    static std::string host_;
    std::wstring app_;
    std::unique_ptr<plat::FirewallPolicy> fw_;
};
std::string WindowsFirewallTest::host_;

// The profile rule the add and the question share: an add's rule covers
// what it was asked for, and the question asks exactly that.
TEST(FirewallProfileRule, AnAddCoversWhatItWasAskedFor) {
    struct Case {
        LONG rule, requested;
        bool covered;
    };
    const std::vector<Case> cases = {
        {NET_FW_PROFILE2_ALL, 0, true},
        {NET_FW_PROFILE2_ALL, 1, true},
        {7, NET_FW_PROFILE2_ALL, true},
        {5, 5, true},
        {5, 1, true},
        {5, 4, true},
        {5, 2, false},
        {5, 0, false},
        {5, NET_FW_PROFILE2_ALL, false},
        {1, 5, false},
        {6, 3, false},
        {3, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rule) + " for " + std::to_string(c.requested));
        EXPECT_EQ(FirewallRuleCovers(c.rule, c.requested), c.covered);
    }
    for (LONG requested : std::vector<LONG>{0, 1, 2, 3, 4, 5, 6, 7, NET_FW_PROFILE2_ALL})
        EXPECT_TRUE(FirewallRuleCovers(FirewallRuleProfiles(requested), requested)) << requested;
    EXPECT_EQ(FirewallRuleProfiles(0), NET_FW_PROFILE2_ALL);
    EXPECT_EQ(FirewallRuleProfiles(5), 5);
}

TEST_F(WindowsFirewallTest, AnAddForSomeProfilesIsFoundByTheQuestionForThem) {
    UseVersion(6, 1);
    wchar_t text[kFirewallErrorTextChars] = {};
    ASSERT_TRUE(AddFirewallException(L"LumenoMgr", app_, 5, text));
    EXPECT_TRUE(IsFirewallExceptionFor(app_, L"LumenoMgr", 5, text));
    EXPECT_TRUE(IsFirewallExceptionFor(app_, L"LumenoMgr", 4, text));
    EXPECT_FALSE(IsFirewallExceptionFor(app_, L"LumenoMgr", 2, text));
    // The three-profile question of the command-line tool stays as it was.
    EXPECT_FALSE(IsFirewallException(app_, L"LumenoMgr", text));
    // An add asked for no particular profile gives every one.
    ASSERT_TRUE(AddFirewallException(L"LumenoMgr", app_, 0, text));
    EXPECT_TRUE(IsFirewallException(app_, L"LumenoMgr", text));
    EXPECT_EQ(Rules().size(), 1u);
}

TEST_F(WindowsFirewallTest, InterfaceFamilyFollowsTheWindowsVersion) {
    UseVersion(6, 0);
    EXPECT_FALSE(IsAdvancedFirewallApi());
    UseVersion(6, 1);
    EXPECT_TRUE(IsAdvancedFirewallApi());
    UseVersion(5, 1);
    EXPECT_FALSE(IsAdvancedFirewallApi());
    plat::SetOsVersionForTesting(nullptr);
    EXPECT_TRUE(IsAdvancedFirewallApi());  // the host answers as 10.0
}

TEST_F(WindowsFirewallTest, OlderFamilyAuthorizedButDisabledAddRemove) {
    UseVersion(6, 0);
    plat::FirewallAuthorizedApp disabled;
    disabled.processImageFileName = app_;
    disabled.name = L"LumenoMgr";
    disabled.enabled = false;
    ASSERT_EQ(fw_->AddAuthorizedApplication(disabled), S_OK);
    ExpectTableAgrees(0);

    wchar_t text[kFirewallErrorTextChars] = {};
    EXPECT_FALSE(IsFirewallException(app_, L"LumenoMgr", text));
    EXPECT_NE(std::wstring(text).find(L"is disabled in the firewall"), std::wstring::npos);
    // Removing a disabled one does nothing and succeeds.
    EXPECT_TRUE(RemoveFirewallException(app_, L"LumenoMgr", text));
    ASSERT_EQ(Apps().size(), 1u);

    // The add authorizes it anew, enabled; the profile bits are not used.
    EXPECT_TRUE(AddFirewallException(L"LumenoMgr", app_, NET_FW_PROFILE2_DOMAIN, text));
    auto apps = Apps();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].enabled);
    EXPECT_EQ(apps[0].name, L"LumenoMgr");
    EXPECT_TRUE(Rules().empty());
    ExpectTableAgrees(1);
    EXPECT_TRUE(IsFirewallException(app_, L"another name", text));

    EXPECT_TRUE(RemoveFirewallException(app_, L"LumenoMgr", text));
    EXPECT_TRUE(Apps().empty());
    ExpectTableAgrees(0);
}

TEST_F(WindowsFirewallTest, OlderFamilyUsesTheCurrentProfile) {
    UseVersion(6, 0);
    wchar_t text[kFirewallErrorTextChars] = {};
    ASSERT_TRUE(AddFirewallException(L"LumenoMgr", app_, NET_FW_PROFILE2_ALL, text));
    EXPECT_EQ(fw_->CurrentProfileType(), NET_FW_PROFILE_STANDARD);
    // On a domain network the Domain profile is current: the Standard one's
    // application is no exception there.
    ASSERT_EQ(fw_->SetCurrentProfileTypes(NET_FW_PROFILE2_DOMAIN), S_OK);
    EXPECT_EQ(fw_->CurrentProfileType(), NET_FW_PROFILE_DOMAIN);
    EXPECT_FALSE(IsFirewallException(app_, L"LumenoMgr", text));
    ExpectTableAgrees(0);
    ASSERT_EQ(fw_->SetCurrentProfileTypes(NET_FW_PROFILE2_PUBLIC), S_OK);
    EXPECT_TRUE(IsFirewallException(app_, L"LumenoMgr", text));
    ExpectTableAgrees(1);
}

TEST_F(WindowsFirewallTest, AFailedReplaceKeepsTheOldRules) {
    ASSERT_EQ(fw_->AddRule(AppRule(L"LumenoMgr", NET_FW_PROFILE2_PUBLIC)), S_OK);
    ExpectTableAgrees(1);
    plat::FirewallPolicy::FailNextAddsForTesting(1);
    wchar_t text[kFirewallErrorTextChars] = {};
    EXPECT_FALSE(AddFirewallException(L"LumenoMgr", app_, NET_FW_PROFILE2_ALL, text));
    EXPECT_NE(std::wstring(text).find(L"Failed to add firewall rule to the firewall rules collection : 0x80004005"),
              std::wstring::npos)
        << plat::ToUtf8(text);
    const auto rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].profiles, NET_FW_PROFILE2_PUBLIC);
    ExpectTableAgrees(1);
    // Without the fault the same replace goes through.
    EXPECT_TRUE(AddFirewallException(L"LumenoMgr", app_, NET_FW_PROFILE2_ALL, text));
    ASSERT_EQ(Rules().size(), 1u);
    EXPECT_EQ(Rules()[0].profiles, NET_FW_PROFILE2_ALL);
    ExpectTableAgrees(1);
}

TEST_F(WindowsFirewallTest, OpeningMendsATableThatDisagreesWithTheRecords) {
    ASSERT_EQ(fw_->AddRule(AppRule(L"LumenoMgr")), S_OK);
    ExpectTableAgrees(1);
    // As a process killed between the table's commit and the records' would
    // leave it: a rule the records do not hold, and the records' rule gone.
    ASSERT_EQ(nox_test::RunNft({L"flush", L"chain", L"inet", L"nox_firewall", L"input"}, nullptr), 0);
    ASSERT_EQ(nox_test::RunNft({L"add", L"rule", L"inet", L"nox_firewall", L"input", L"accept", L"comment",
                                L"\"rule {00000000-0000-0000-0000-000000000000}\""},
                               nullptr),
              0);
    bool exists = false;
    EXPECT_NE(nox_test::TableComments(&exists), nox_test::ExpectedComments());
    std::unique_ptr<plat::FirewallPolicy> again;
    ASSERT_EQ(plat::FirewallPolicy::Open(&again), S_OK);
    ExpectTableAgrees(1);
}

TEST_F(WindowsFirewallTest, EdgeTraversalWithAndWithoutTheSecondRuleInterface) {
    for (bool version2 : {true, false}) {
        SCOPED_TRACE(version2 ? "INetFwRule2" : "INetFwRule only");
        nox_test::ClearFirewallRecords();
        plat::FirewallPolicy::SetRulesHaveVersion2ForTesting(version2);
        wchar_t text[kFirewallErrorTextChars] = {};
        ASSERT_TRUE(AddFirewallException(L"LumenoMgr", app_, NET_FW_PROFILE2_ALL, text));
        const auto rules = Rules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].edgeTraversal, !version2);
        EXPECT_EQ(rules[0].edgeTraversalOptions, version2 ? NET_FW_EDGE_TRAVERSAL_TYPE_DEFER_TO_APP : 0);
    }
}

TEST_F(WindowsFirewallTest, LocationTypesDecideWhatTheTableHolds) {
    EXPECT_EQ(fw_->CurrentProfileTypes(), NET_FW_PROFILE2_PUBLIC);
    for (LONG bits : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
        ASSERT_EQ(fw_->AddRule(AppRule(L"rule " + std::to_wstring(bits), bits)), S_OK);
    }
    plat::FirewallRule disabled;
    disabled.name = L"disabled";
    disabled.applicationName = app_;
    ASSERT_EQ(fw_->AddRule(disabled), S_OK);
    plat::FirewallRule outbound = disabled;
    outbound.name = L"outbound";
    outbound.enabled = true;
    outbound.direction = NET_FW_RULE_DIR_OUT;
    ASSERT_EQ(fw_->AddRule(outbound), S_OK);
    ExpectTableAgrees(1);
    ASSERT_EQ(fw_->SetCurrentProfileTypes(NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE), S_OK);
    ExpectTableAgrees(2);
    EXPECT_EQ(fw_->SetCurrentProfileTypes(0), E_INVALIDARG);
    EXPECT_EQ(fw_->SetCurrentProfileTypes(8), E_INVALIDARG);
    ExpectTableAgrees(2);
    // Rules keep the order they were added in.
    const auto rules = Rules();
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[0].name, L"rule 1");
    EXPECT_EQ(rules[4].name, L"outbound");
}

}  // namespace
