#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "DataRoot.h"
#include "Destinations/NetConnections.h"
#include "Destinations/NetDriveMapping.h"
#include "Errors.h"
#include "Files.h"
#include "HostAccounts.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "TerminalSessions.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"
#include "Token.h"
#include "Volumes.h"

using namespace plat;

namespace {

const wchar_t* const kPassword = L"M4p-secret!";

// The installation, with drive D: used and C: as the system drive.
class MapEnvironment : public share_test::InstallEnvironment {
public:
    void SetUp() override {
        share_test::InstallEnvironment::SetUp();
        std::ofstream(PathMap::GetDrive(L'D') + "/data.bin") << "x";
    }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new MapEnvironment);

using share_test::LogsContain;

NET_CONN_INFO Record(const std::wstring& user, const std::wstring& password, const std::wstring& path) {
    return share_test::Record(L"IGNORED", user, password, path);
}

std::wstring RemoteOf(const std::wstring& drive) {
    wchar_t buf[260];
    DWORD len = 260;
    return WNetGetConnectionW(drive.c_str(), buf, &len) == ERROR_SUCCESS ? std::wstring(buf) : std::wstring();
}

// Terminal sessions as a table; impersonating a session runs the thread as
// the session's token (or leaves it as it is for a null token).
class FakeSessions : public INetMntSessions {
public:
    struct Session {
        DWORD id;
        std::wstring user;
        HANDLE token;
    };
    std::vector<Session> sessions;
    DWORD GetAllWts(CModuleLog*, std::vector<NetMntWtsSession>& out) override {
        for (const Session& s : sessions) out.push_back(NetMntWtsSession{s.id, s.user});
        return ERROR_SUCCESS;
    }
    DWORD ImpersonateWts(CModuleLog*, const NetMntWtsSession& s) override {
        RevertToSelf();
        for (const Session& own : sessions)
            if (own.id == s.sessionId) return own.token ? ImpersonateToken(own.token) : ERROR_SUCCESS;
        return ERROR_NOT_FOUND;
    }
    DWORD ImpersonateWtsWithUser(CModuleLog* log, const std::wstring& user) override {
        for (const Session& s : sessions)
            if (EqualsNoCase(s.user, user)) return ImpersonateWts(log, NetMntWtsSession{s.id, s.user});
        return ERROR_NOT_FOUND;
    }
};

class DriveMapping : public ::testing::Test {
protected:
    void SetUp() override {
        share = nox_test::MakeTempFolder("share");
        ::mkdir((share + "/dest").c_str(), 0755);
        PathMap::SetShare(L"nas", L"Backup", share);
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Backup", L"svc", kPassword));
        SetNetWaitFunction(&share_test::WaitLog::Record);
        share_test::WaitLog::Take();
        // The machine's terminal sessions, as the login manager lists them: none yet.
        sessionFolder = nox_test::MakeTempFolder("wts");
        SetTerminalSessionFolderForTesting(sessionFolder);
    }
    void TearDown() override {
        for (wchar_t l = L'E'; l <= L'Z'; ++l) WNetCancelConnection2W(std::wstring{l, L':'}.c_str(), 0, TRUE);
        SetConnectFaultHookForTesting(nullptr);
        SetNetMntSessions(nullptr);
        SetTerminalSessionFolderForTesting("");
        SetNetWaitFunction(nullptr);
        ShareAccounts::Remove(L"nas", L"Backup", L"svc");
        PathMap::RemoveShare(L"nas", L"Backup");
        share_test::ExpectNotLogged({kPassword});
    }
    std::string share;
    std::string sessionFolder;
};

}  // namespace

TEST_F(DriveMapping, FreeLettersAreTakenFromZDown) {
    QxNetMnt mnt(nullptr);
    std::vector<std::wstring> free;
    ASSERT_EQ(ERROR_SUCCESS, mnt.GetMnts(free));
    ASSERT_EQ(24u, free.size()) << "C: and D: are present";
    EXPECT_EQ(L"Z:\\", free.front());
    EXPECT_EQ(L"A:\\", free.back());

    NET_CONN_INFO info = Record(L"svc", kPassword, L"\\\\nas\\Backup\\dest\\");
    wchar_t mountPoint[8] = {};
    ASSERT_EQ(ERROR_SUCCESS, QxGetMntPathForRemotePath(&info, mountPoint, 8));
    EXPECT_EQ(std::wstring(L"Z:\\"), mountPoint);
    EXPECT_EQ(L"\\\\nas\\Backup\\dest", RemoteOf(L"Z:"));
    ASSERT_EQ(ERROR_SUCCESS, QxGetMntPathForRemotePath(&info, mountPoint, 4));
    EXPECT_EQ(std::wstring(L"Y:\\"), mountPoint);
    EXPECT_TRUE(LogsContain(L"QxGetMntPathForRemotePath: Add connection[\\\\nas\\Backup\\dest\\] to [Y:\\]"));

    // Files go through the letter to the share.
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(L"Y:\\note.txt", "hello"));
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(FromUtf8(share + "/dest/note.txt"), &bytes));
    EXPECT_EQ("hello", bytes);

    // Unmapping cancels the drive letter that holds the remote path.
    EXPECT_EQ(ERROR_SUCCESS, QxCutMntPathForRemotePath(&info, FALSE));
    EXPECT_EQ(L"", RemoteOf(L"Z:"));
    EXPECT_EQ(L"\\\\nas\\Backup\\dest", RemoteOf(L"Y:"));
    EXPECT_TRUE(
        LogsContain(L"QxNetMnt::UnmountMntForRemotePath: Mnt for remote shared folder[\\\\nas\\Backup\\dest\\] is Z:"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxCutMntPathForRemotePath(nullptr, FALSE));
}

TEST_F(DriveMapping, BadArgumentsMapNothing) {
    NET_CONN_INFO info = Record(L"svc", kPassword, L"\\\\nas\\Backup\\dest");
    wchar_t small[3];
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetMntPathForRemotePath(&info, small, 3));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetMntPathForRemotePath(nullptr, small, 3));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetMntPathForRemotePath(&info, nullptr, 10));
    EXPECT_EQ(L"", RemoteOf(L"Z:"));
}

TEST_F(DriveMapping, TheServersAnswersDecideBetweenLettersAndFailure) {
    NET_CONN_INFO info = Record(L"svc", kPassword, L"\\\\nas\\Backup\\dest");
    wchar_t mountPoint[4];
    int attempts = 0;
    // Z: is remembered for a disconnected mapping: Y: is used.
    SetConnectFaultHookForTesting([&](const ConnectAttempt& a, DWORD* result) {
        ++attempts;
        *result = ERROR_DEVICE_ALREADY_REMEMBERED;
        return a.localName == L"Z:";
    });
    ASSERT_EQ(ERROR_SUCCESS, QxGetMntPathForRemotePath(&info, mountPoint, 4));
    EXPECT_EQ(std::wstring(L"Y:\\"), mountPoint);
    EXPECT_EQ(2, attempts);
    EXPECT_TRUE(LogsContain(L"QxNetMnt::MountRemotePathToMnt: Mount Point[Z:] cannot be used, try another one"));
    WNetCancelConnection2W(L"Y:", 0, TRUE);

    // A wrong password fails at the first letter.
    attempts = 0;
    SetConnectFaultHookForTesting([&](const ConnectAttempt&, DWORD*) {
        ++attempts;
        return false;
    });
    NET_CONN_INFO wrong = Record(L"svc", L"bad-guess", L"\\\\nas\\Backup\\dest");
    EXPECT_EQ(ERROR_LOGON_FAILURE, QxGetMntPathForRemotePath(&wrong, mountPoint, 4));
    EXPECT_EQ(1, attempts);

    // A missing share is tried twice on the first letter, with one wait.
    attempts = 0;
    NET_CONN_INFO missing = Record(L"svc", kPassword, L"\\\\nas\\Nope");
    EXPECT_EQ(ERROR_BAD_NET_NAME, QxGetMntPathForRemotePath(&missing, mountPoint, 4));
    EXPECT_EQ(2, attempts);
    EXPECT_EQ(std::vector<DWORD>{500}, share_test::WaitLog::Take());

    // 1219 is nothing special here: ten attempts on each free letter, no waits.
    ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Backup", L"other", L"x"));
    ASSERT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"other", L"x", L"\\\\nas\\Backup"));
    attempts = 0;
    share_test::WaitLog::Take();
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, QxGetMntPathForRemotePath(&info, mountPoint, 4));
    EXPECT_EQ(24 * 10, attempts);
    EXPECT_TRUE(share_test::WaitLog::Take().empty());
    WNetCancelConnection2W(L"\\\\nas\\Backup", 0, TRUE);
    ShareAccounts::Remove(L"nas", L"Backup", L"other");
}

// Without a table of its own the lookups ask the machine's terminal session
// service: its active sessions are impersonated, closing ones are not seen.
TEST_F(DriveMapping, TheMachinesTerminalSessionsAreAskedByDefault) {
    MappedDriveList drives;
    EXPECT_EQ(ERROR_NOT_FOUND, QxGetAllMappedDrvPath(L"svc", drives));
    nox_test::WriteHostFile(sessionFolder + "/7", "STATE=active\nUSER=console\nUID=65534\n");
    nox_test::WriteHostFile(sessionFolder + "/8", "STATE=closing\nUSER=svc\nUID=65534\n");
    EXPECT_EQ(ERROR_NOT_FOUND, QxGetAllMappedDrvPath(L"svc", drives));
    EXPECT_TRUE(LogsContain(L"QxWtsMgr::ImpersonateWtsWithUser: Cannot get terminal session for user[svc]"));
    EXPECT_FALSE(QxIsDriveLetterUsedForNet(L"K:"));
    EXPECT_TRUE(LogsContain(L"QxWtsMgr::GetAllWts: Got terminal session[7] for user[console]"));
    EXPECT_FALSE(IsThreadImpersonating()) << "left at the process identity";
    EXPECT_TRUE(drives.empty());
}

TEST_F(DriveMapping, SessionsAreAskedForTheirNetworkDrives) {
    // Nobody is logged on.
    MappedDriveList drives;
    EXPECT_EQ(ERROR_NOT_FOUND, QxGetAllMappedDrvPath(L"svc", drives));
    EXPECT_FALSE(QxIsDriveLetterUsedForNet(L"Z:"));
    EXPECT_FALSE(QxIsDriveLetterUsedForNet(L""));
    EXPECT_FALSE(QxIsDriveLetterUsedForNet(nullptr));

    FakeSessions sessions;
    sessions.sessions.push_back({3, L"console", nullptr});
    SetNetMntSessions(&sessions);
    drives.push_back({L"keep", L"me"});
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxGetAllMappedDrvPath(L"console", drives));
    EXPECT_EQ(1u, drives.size()) << "the list is left as it was";
    EXPECT_EQ(ERROR_NOT_FOUND, QxGetAllMappedDrvPath(L"nobody", drives));

    NET_CONN_INFO info = Record(L"svc", kPassword, L"\\\\nas\\Backup\\dest");
    wchar_t mountPoint[4];
    ASSERT_EQ(ERROR_SUCCESS, QxGetMntPathForRemotePath(&info, mountPoint, 4));
    ASSERT_EQ(ERROR_SUCCESS, QxGetAllMappedDrvPath(L"CONSOLE", drives));
    ASSERT_EQ(2u, drives.size());
    EXPECT_EQ(L"Z:", drives[1].first);
    EXPECT_EQ(L"\\\\nas\\Backup\\dest", drives[1].second);
    EXPECT_TRUE(QxIsDriveLetterUsedForNet(L"Z:"));
    EXPECT_TRUE(QxIsDriveLetterUsedForNet(L"z:\\"));
    EXPECT_FALSE(QxIsDriveLetterUsedForNet(L"K:"));
    EXPECT_TRUE(LogsContain(L"QxIsDriveLetterUsedForNet: The drive letter[Z:\\] is used by [console, 3]"));
}

TEST_F(DriveMapping, ADriveOfAnotherLogonSessionIsSeenThroughItsUser) {
    const std::string why = nox_test::AccountTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << "account tests skipped: " << why;
    nox_test::HostAccount account("dm", "Dm-acc0unt!", false);
    ASSERT_TRUE(account.ok());
    HANDLE token = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(account.wname(), L".", L"Dm-acc0unt!", LOGON32_LOGON_BATCH, &token));

    // The user maps K: in a session of their own.
    DWORD mapped = 1;
    std::thread t([&] {
        if (ImpersonateToken(token) != ERROR_SUCCESS) return;
        std::wstring remote = L"\\\\nas\\Backup\\dest", local = L"K:";
        NETRESOURCEW nr{};
        nr.lpRemoteName = remote.data();
        nr.lpLocalName = local.data();
        mapped = WNetAddConnection2W(&nr, kPassword, L"svc", 0);
        RevertThreadToSelf();
    });
    t.join();
    ASSERT_EQ(ERROR_SUCCESS, mapped);
    EXPECT_EQ(L"", RemoteOf(L"K:")) << "not a drive of the process's own session";

    FakeSessions sessions;
    sessions.sessions.push_back({1, L"console", nullptr});
    sessions.sessions.push_back({2, account.wname(), token});
    SetNetMntSessions(&sessions);
    EXPECT_TRUE(QxIsDriveLetterUsedForNet(L"K:"));
    EXPECT_FALSE(IsThreadImpersonating()) << "left at the process identity";
    MappedDriveList drives;
    ASSERT_EQ(ERROR_SUCCESS, QxGetAllMappedDrvPath(account.wname(), drives));
    ASSERT_EQ(1u, drives.size());
    EXPECT_EQ(L"K:", drives[0].first);
    EXPECT_FALSE(IsThreadImpersonating());

    std::thread cut([&] {
        ImpersonateToken(token);
        WNetCancelConnection2W(L"K:", 0, TRUE);
        RevertThreadToSelf();
    });
    cut.join();
    CloseHandle(token);
}
