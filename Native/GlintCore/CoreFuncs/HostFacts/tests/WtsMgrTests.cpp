// Terminal session lookup over login-manager session records, and
// impersonation of a session's user.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HostFacts/WtsMgr.h"
#include "TerminalSessions.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace {

class WtsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = nox_test::MakeTempFolder("sessions");
        plat::SetTerminalSessionFolderForTesting(folder);
    }
    void TearDown() override { plat::SetTerminalSessionFolderForTesting(""); }
    void Session(const std::string& id, const std::string& user, const std::string& state, unsigned uid = 65534) {
        std::string text = "STATE=" + state + "\n";
        if (!user.empty()) text += "USER=" + user + "\nUID=" + std::to_string(uid) + "\n";
        nox_test::WriteHostFile(folder + "/" + id, text);
    }
    std::string folder;
    CModuleLog log{L"CoreFuncs"};
};

TEST(SplitUserDomainTest, BackslashAtSignOrPlain) {
    const struct {
        const wchar_t* in;
        const wchar_t* user;
        const wchar_t* domain;
    } cases[] = {{L"CORP\\bob", L"bob", L"CORP"}, {L"bob@CORP", L"bob", L"CORP"}, {L"bob", L"bob", L""},
                 {L"A\\B\\bob", L"bob", L"A\\B"}, {L"x@y\\bob", L"bob", L"x@y"},  {L"b@c@CORP", L"b@c", L"CORP"}};
    for (const auto& c : cases) {
        std::wstring u, d;
        SplitUserDomain(c.in, &u, &d);
        EXPECT_EQ(c.user, u) << plat::ToUtf8(c.in);
        EXPECT_EQ(c.domain, d) << plat::ToUtf8(c.in);
    }
}

TEST_F(WtsTest, OnlyActiveSessionsAreListed) {
    Session("1", "bob", "online");
    Session("2", "CORP\\bob", "active");
    Session("3", "", "active");  // a console without a logged-on user
    Session("c4", "alice", "closing");
    std::vector<WTS_SESSION_USER*> list;
    ASSERT_EQ(0u, QxWtsMgr::GetAllWts(&log, list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(2u, list[0]->dwSessionId);
    EXPECT_EQ(u"bob", std::u16string(list[0]->szUserName));
    EXPECT_EQ(3u, list[1]->dwSessionId);
    EXPECT_EQ(u"", std::u16string(list[1]->szUserName));
    for (WTS_SESSION_USER* r : list) delete r;
}

TEST_F(WtsTest, AUserIsFoundByNameAndDomainInItsFirstActiveSession) {
    Session("1", "bob", "online");
    Session("2", "OTHER\\bob", "active");
    Session("3", "CORP\\bob", "active");
    Session("4", "CORP\\bob", "active");
    Session("c5", "carol", "closing");
    const struct {
        const wchar_t* name;
        DWORD rc;
        DWORD session;
    } cases[] = {{L"CORP\\bob", 0, 3},    {L"bob@corp", 0, 3}, {L"bob", 0, 2},
                 {L"NONE\\bob", 1168, 0}, {L"carol", 1168, 0}, {L"dave", 1168, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name));
        WTS_SESSION_USER r{};
        EXPECT_EQ(c.rc, QxWtsMgr::GetWtsWithUser(&log, c.name, &r));
        if (c.rc == 0) {
            EXPECT_EQ(c.session, r.dwSessionId);
            EXPECT_EQ(u"bob", std::u16string(r.szUserName));
        }
    }
}

TEST_F(WtsTest, EnumerationFailuresAreReturned) {
    plat::SetTerminalSessionFolderForTesting(folder + "/missing");
    std::vector<WTS_SESSION_USER*> list;
    EXPECT_NE(0u, QxWtsMgr::GetAllWts(&log, list));
    WTS_SESSION_USER r{};
    const DWORD rc = QxWtsMgr::GetWtsWithUser(&log, L"bob", &r);
    EXPECT_NE(0u, rc);
    EXPECT_NE(1168u, rc);
    EXPECT_EQ(rc, QxWtsMgr::ImpersonateWtsWithUser(&log, L"bob"));
}

TEST_F(WtsTest, TheCallingThreadActsAsTheSessionsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonating another user needs root";
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account 'nobody' on this host";
    Session("7", "nobody", "active", nobody->pw_uid);
    Session("8", "ghost", "active", 3999999u);  // no such account
    ASSERT_EQ(0u, QxWtsMgr::ImpersonateWtsWithUser(&log, L"nobody"));
    EXPECT_EQ(nobody->pw_uid, ::geteuid());
    EXPECT_TRUE(RevertToSelf());
    EXPECT_EQ(0u, ::geteuid());

    WTS_SESSION_USER ghost{};
    ghost.dwSessionId = 8;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_USER), QxWtsMgr::ImpersonateWts(&log, &ghost));
    ghost.dwSessionId = 99;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxWtsMgr::ImpersonateWts(&log, &ghost));
    EXPECT_EQ(0u, ::geteuid());
}

}  // namespace
