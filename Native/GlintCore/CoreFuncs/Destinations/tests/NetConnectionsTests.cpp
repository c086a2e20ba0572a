#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Destinations/NetConnections.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"

using namespace plat;

namespace {

const wchar_t* const kAlicePassword = L"Al1ce-N3t-secret";
const wchar_t* const kBobPassword = L"B0b-N3t-secret";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);

using share_test::LogsContain;
using share_test::Record;
using share_test::UserOf;

void RecordWait(DWORD ms) { share_test::WaitLog::Record(ms); }
std::vector<DWORD> TakeWaits() { return share_test::WaitLog::Take(); }

class NetConnections : public ::testing::Test {
protected:
    void SetUp() override {
        backup = nox_test::MakeTempFolder("backup");
        other = nox_test::MakeTempFolder("other");
        ::mkdir((backup + "/dest").c_str(), 0755);
        PathMap::SetShare(L"nas", L"Backup", backup);
        PathMap::SetShare(L"nas", L"Other", other);
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Backup", L"DOM\\alice", kAlicePassword));
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Other", L"bob", kBobPassword));
        SetNetWaitFunction(&RecordWait);
        TakeWaits();
    }
    void TearDown() override {
        // Whatever a test did, no password it used reached a log line.
        share_test::ExpectNotLogged({kAlicePassword, kBobPassword, L"Wr0ng-guess-pw", L"guess", L"nope"});
        for (const wchar_t* name : {L"\\\\nas\\Backup", L"\\\\nas\\Backup\\dest", L"\\\\nas\\Other", L"K:"})
            WNetCancelConnection2W(name, 0, TRUE);
        SetConnectFaultHookForTesting(nullptr);
        SetNetWaitFunction(nullptr);
        ShareAccounts::Remove(L"nas", L"Backup", L"DOM\\alice");
        ShareAccounts::Remove(L"nas", L"Other", L"bob");
        PathMap::RemoveShare(L"nas", L"Backup");
        PathMap::RemoveShare(L"nas", L"Other");
    }
    // Maps drive K: to \\nas\Backup\dest as DOM\alice.
    static DWORD MapDestToK() {
        std::wstring remote = L"\\\\nas\\Backup\\dest", local = L"K:";
        NETRESOURCEW nr{};
        nr.dwType = RESOURCETYPE_DISK;
        nr.lpRemoteName = remote.data();
        nr.lpLocalName = local.data();
        return WNetAddConnection2W(&nr, kAlicePassword, L"DOM\\alice", 0);
    }
    // Makes the server answer code for the next attempts (all of them when times is 0).
    void ServerAnswers(DWORD code, int times, int* attempts) {
        SetConnectFaultHookForTesting([=](const ConnectAttempt&, DWORD* result) {
            ++*attempts;
            *result = code;
            return times == 0 || *attempts <= times;
        });
    }
    std::string backup, other;
};

}  // namespace

TEST(NetConnectionHelpers, MutexNamesAndShareAndUserMatching) {
    // The account's mutex name.
    const struct {
        const wchar_t* user;
        const wchar_t* name;
    } mutexes[] = {
        {nullptr, L"Global\\administrator"},
        {L"", L"Global\\administrator"},
        {L"DOMAIN\\bob", L"Global\\bob"},
        {L"bob", L"Global\\bob"},
        {L"bob@dom.example", L"Global\\bob@dom.example"},
    };
    for (const auto& c : mutexes)
        EXPECT_EQ(c.name, NetConnectionMutexName(c.user)) << (c.user ? plat::ToUtf8(c.user) : "(null)");

    EXPECT_EQ(L"\\\\s\\a", NetRemoteNameOfFolder(L"\\\\s\\a\\"));
    EXPECT_EQ(L"\\\\s\\a\\", NetRemoteNameOfFolder(L"\\\\s\\a\\\\"));
    EXPECT_EQ(L"\\\\s\\a", NetRemoteNameOfFolder(L"\\\\s\\a/"));
    EXPECT_EQ(L"\\\\s\\a", NetRemoteNameOfFolder(L"\\\\s\\a"));

    const struct {
        const wchar_t* share;
        const wchar_t* path;
        bool on;
    } shares[] = {
        {L"data", L"data\\backup", true}, {L"data", L"database", false}, {L"data\\", L"data", true},
        {L"data/", L"data\\x", true},     {L"Data", L"data\\x", false},  {L"a\\b", L"a\\b\\c", true},
    };
    for (const auto& c : shares)
        EXPECT_EQ(c.on, IsPathOnShare(c.share, c.path)) << ToUtf8(c.share) << " " << ToUtf8(c.path);

    const std::vector<std::wstring> users = {L"DOM\\Bob", L"carol"};
    EXPECT_TRUE(IsSameUserInList(users, L"bob"));
    EXPECT_TRUE(IsSameUserInList(users, L"OTHER\\BOB"));
    EXPECT_TRUE(IsSameUserInList(users, L"x\\carol"));
    EXPECT_FALSE(IsSameUserInList(users, L"dave"));
    EXPECT_FALSE(IsSameUserInList({L"\\bob"}, L"bob")) << "a leading backslash is no domain";
    EXPECT_FALSE(IsSameUserInList({}, L"bob"));
}

TEST_F(NetConnections, LocalFoldersNeedNoConnection) {
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxConnectRemoteSource(L"u", L"p", nullptr));
    const std::wstring local = FromUtf8(nox_test::MakeTempFolder("local"));
    for (const std::wstring& folder :
         {local, std::wstring(L"C:\\dest"), std::wstring(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x")}) {
        EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, folder.c_str()));
        EXPECT_EQ(ERROR_SUCCESS, QxDisconnectRemoteSource(folder.c_str(), FALSE, L"DOM\\alice"));
    }
    std::vector<NET_CONNECTION_ENTRY> list;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxGetCurrentConnections(list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource: input folder[" + local + L"] is not a network shared folder"));
}

TEST_F(NetConnections, ConnectsWithTheRightCredentialsAndRefusesWrongOnesAtOnce) {
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup\\dest\\"));
    EXPECT_EQ(L"DOM\\alice", UserOf(L"\\\\nas\\Backup\\dest")) << "connected under the name without its backslash";
    EXPECT_TRUE(TakeWaits().empty());

    EXPECT_EQ(ERROR_SUCCESS, QxDisconnectRemoteSource(L"\\\\nas\\Backup\\dest\\", FALSE, L"DOM\\alice"));
    EXPECT_EQ(L"", UserOf(L"\\\\nas\\Backup\\dest"));

    const struct {
        const wchar_t* user;
        const wchar_t* password;
        const wchar_t* folder;
        DWORD expected;
        std::vector<DWORD> waits;
    } cases[] = {
        {L"DOM\\alice", L"wrong", L"\\\\nas\\Backup\\dest", ERROR_LOGON_FAILURE, {}},
        {L"mallory", L"x", L"\\\\nas\\Backup\\dest", ERROR_LOGON_FAILURE, {}},
        {L"bob", kBobPassword, L"\\\\nas\\Backup\\dest", ERROR_ACCESS_DENIED, {}},
        {L"DOM\\al|ice", L"x", L"\\\\nas\\Backup\\dest", ERROR_BAD_USERNAME, {}},
        {L"DOM\\alice", kAlicePassword, L"\\\\nowhere\\Backup", ERROR_BAD_NETPATH, {500}},
        {L"DOM\\alice", kAlicePassword, L"\\\\nas\\Missing", ERROR_BAD_NET_NAME, {500}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, QxConnectRemoteSource(c.user, c.password, c.folder)) << ToUtf8(c.user);
        EXPECT_EQ(c.waits, TakeWaits()) << ToUtf8(c.user);
    }
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource: Access error to [\\\\nas\\Backup\\dest, mallory]"));
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource: Fail to WNetAddConnection2[\\\\nowhere\\Backup]"));
}

TEST_F(NetConnections, TheRetriesFollowTheServersAnswer) {
    int attempts = 0;
    ServerAnswers(ERROR_NO_NET_OR_BAD_PATH, 0, &attempts);
    EXPECT_EQ(ERROR_NO_NET_OR_BAD_PATH, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(10, attempts);
    EXPECT_EQ(std::vector<DWORD>(9, 1000), TakeWaits());

    attempts = 0;
    ServerAnswers(ERROR_NO_NET_OR_BAD_PATH, 3, &attempts);  // then the real server answers
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(4, attempts);
    EXPECT_EQ(std::vector<DWORD>(3, 1000), TakeWaits());
    WNetCancelConnection2W(L"\\\\nas\\Backup", 0, TRUE);

    attempts = 0;
    ServerAnswers(ERROR_NETWORK_UNREACHABLE, 1, &attempts);  // the retry after 500 ms succeeds
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(std::vector<DWORD>{500}, TakeWaits());
    WNetCancelConnection2W(L"\\\\nas\\Backup", 0, TRUE);

    attempts = 0;
    ServerAnswers(ERROR_ALREADY_ASSIGNED, 0, &attempts);
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(1, attempts);
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource: Net connection to [\\\\nas\\Backup] already exists"));

    attempts = 0;
    ServerAnswers(ERROR_GEN_FAILURE, 0, &attempts);  // unexpected: ten attempts without waiting
    EXPECT_EQ(ERROR_GEN_FAILURE, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(10, attempts);
    EXPECT_TRUE(TakeWaits().empty());
    EXPECT_TRUE(LogsContain(L"Fail to WNetAddConnection2[\\\\nas\\Backup, DOM\\alice] for 10 time"));

    attempts = 0;
    ServerAnswers(ERROR_CONNECTION_REFUSED, 0, &attempts);
    EXPECT_EQ(ERROR_CONNECTION_REFUSED, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(1, attempts);
}

TEST_F(NetConnections, AConflictIsResolvedOnlyByTheSameCredentials) {
    ASSERT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    // Another account of this session is in the way: the log names who holds the share.
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, QxConnectRemoteSource(L"bob", kBobPassword, L"\\\\nas\\Other"));
    EXPECT_TRUE(
        LogsContain(L"QxConnectRemoteSource::Multiple connections to remote resource \\\\nas\\Other by user(s): "));
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource::No same user bob has connected to the remote resource."));
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, QxConnectRemoteSource(L"bob", kBobPassword, L"\\\\nas\\Backup\\dest"));
    EXPECT_TRUE(LogsContain(L"Multiple connections to remote resource \\\\nas\\Backup\\dest by user(s): DOM\\alice,"));

    // The same user written without the domain, with the same password: the connection is used.
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"ALICE", kAlicePassword, L"\\\\nas\\Backup\\dest"));
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource::The same user ALICE has connected to the remote resource."));
    // The same user with a wrong password may not ride on it.
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, QxConnectRemoteSource(L"alice", L"guess", L"\\\\nas\\Backup\\dest"));
    EXPECT_TRUE(LogsContain(L"QxConnectRemoteSource::The connection of user alice was made with other credentials."));

    // The pre-connection check tells the conflict apart from other failures.
    NET_CONN_INFO bob = Record(L"", L"bob", kBobPassword, L"\\\\nas\\Other");
    SetLastError(0);
    EXPECT_FALSE(QxCheckNetPreConnect(&bob));
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, GetLastError());
    NET_CONN_INFO wrong = Record(L"DOM", L"alice", L"nope", L"\\\\nas\\Backup\\dest");
    EXPECT_TRUE(QxCheckNetPreConnect(&wrong)) << "a refused password is no earlier connection";
    NET_CONN_INFO local = Record(L"", L"", L"", FromUtf8(backup));
    EXPECT_FALSE(QxCheckNetPreConnect(&local));

    ASSERT_EQ(ERROR_SUCCESS, QxDisconnectRemoteSource(L"\\\\nas\\Backup", TRUE, nullptr));
    NET_CONN_INFO alice = Record(L"DOM", L"alice", kAlicePassword, L"\\\\nas\\Backup\\dest");
    EXPECT_TRUE(QxCheckNetPreConnect(&alice));
    EXPECT_EQ(L"DOM\\alice", UserOf(L"\\\\nas\\Backup\\dest")) << "the check's connection stays";
}

TEST_F(NetConnections, DisconnectCancelsTheMappedDriveAndWaitsForOpenFiles) {
    ASSERT_EQ(ERROR_SUCCESS, MapDestToK());
    std::wstring drive;
    EXPECT_EQ(ERROR_SUCCESS, FindMappedDriveOfRemote(L"\\\\NAS\\backup\\dest", drive));
    EXPECT_EQ(L"K:", drive);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, FindMappedDriveOfRemote(L"\\\\nas\\Other", drive));

    const int fd = ::open((backup + "/dest/held.txt").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ERROR_OPEN_FILES, QxDisconnectRemoteSource(L"\\\\nas\\Backup\\dest\\", FALSE, L"DOM\\alice"));
    EXPECT_EQ(std::vector<DWORD>(10, 5000), TakeWaits());
    EXPECT_TRUE(LogsContain(L"QxDisconnectRemoteSource: Mnt for remote shared folder[\\\\nas\\Backup\\dest\\] is K:"));
    EXPECT_TRUE(LogsContain(L"remote share folder[K:] has open files, cannot cancel connection, wait for 10 time"));
    EXPECT_EQ(L"DOM\\alice", UserOf(L"K:"));
    EXPECT_EQ(ERROR_SUCCESS, QxDisconnectRemoteSource(L"\\\\nas\\Backup\\dest", TRUE, L"DOM\\alice"));
    ::close(fd);
    EXPECT_EQ(L"", UserOf(L"K:"));
    EXPECT_EQ(ERROR_NOT_CONNECTED, QxDisconnectRemoteSource(L"\\\\nas\\Backup\\dest", TRUE, L"DOM\\alice"));
}

TEST_F(NetConnections, CurrentConnectionsListTheirUsers) {
    ASSERT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    ASSERT_EQ(ERROR_SUCCESS, MapDestToK());
    std::vector<NET_CONNECTION_ENTRY> list(3);
    ASSERT_EQ(ERROR_SUCCESS, QxGetCurrentConnections(list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(L"\\\\nas\\Backup", FromU16Field(list[0].remoteName, 260));
    EXPECT_EQ(L"DOM\\alice", FromU16Field(list[0].userName, 260));
    EXPECT_EQ(L"\\\\nas\\Backup\\dest", FromU16Field(list[1].remoteName, 260));
    EXPECT_EQ(L"DOM\\alice", FromU16Field(list[1].userName, 260));
}

TEST_F(NetConnections, AttemptsOfOneAccountWaitForItsMutex) {
    std::unique_ptr<NamedMutex> mutex;
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(L"Global\\alice", true, &mutex));
    std::atomic<bool> done{false};
    DWORD rc = 1;
    std::thread t([&] {
        rc = QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the connection waits while another holds Global\\alice";
    // Another account is not held up.
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"bob", kBobPassword, L"\\\\nas\\Other"));
    EXPECT_EQ(ERROR_SUCCESS, QxDisconnectRemoteSource(L"\\\\nas\\Other", TRUE, L"bob"));
    mutex->Release();
    t.join();
    EXPECT_EQ(ERROR_SUCCESS, rc);
}

TEST_F(NetConnections, NoPasswordReachesALogLine) {
    ASSERT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", kAlicePassword, L"\\\\nas\\Backup"));
    EXPECT_EQ(ERROR_LOGON_FAILURE, QxConnectRemoteSource(L"DOM\\alice", L"Wr0ng-guess-pw", L"\\\\nas\\Backup\\dest"));
    NET_CONN_INFO info = Record(L"", L"bob", kBobPassword, L"\\\\nas\\Other");
    QxCheckNetPreConnect(&info);
    ASSERT_FALSE(share_test::AllLogText().empty());
    EXPECT_TRUE(LogsContain(L"DOM\\alice")) << "user names are logged";
    share_test::ExpectNotLogged({kAlicePassword, kBobPassword, L"Wr0ng-guess-pw", L"guess", L"nope"});
}

TEST_F(NetConnections, InTheRecoveryEnvironmentAReachableFolderIsUsedAsItIs) {
    RegKey setup;
    ASSERT_EQ(ERROR_SUCCESS, setup.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(setup.get(), L"CmdLine", L"X:\\Windows\\System32\\winpeshl.exe"));
    EXPECT_EQ(ERROR_SUCCESS, QxConnectRemoteSource(L"DOM\\alice", L"nope", L"\\\\nas\\Backup\\dest"));
    EXPECT_EQ(L"", UserOf(L"\\\\nas\\Backup\\dest")) << "no connection was made";
    // A folder that cannot be reached is connected as usual.
    EXPECT_EQ(ERROR_LOGON_FAILURE, QxConnectRemoteSource(L"DOM\\alice", L"nope", L"\\\\nas\\Backup\\missing"));
    RegDeleteValueW(setup.get(), L"CmdLine");
}
