#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "HostAccounts.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"
#include "Volumes.h"

using namespace plat;

namespace {

const wchar_t* const kAlicePassword = L"Al1ce-s3cret!";
const wchar_t* const kBobPassword = L"B0b-pw#2";
const wchar_t* const kSharePassword = L"Sh4re-pass";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

DWORD Connect(const std::wstring& remote, const wchar_t* user, const wchar_t* password,
              const wchar_t* local = nullptr) {
    std::wstring r = remote, l = local ? local : L"";
    NETRESOURCEW nr{};
    nr.dwType = RESOURCETYPE_DISK;
    nr.lpRemoteName = r.data();
    nr.lpLocalName = local ? l.data() : nullptr;
    return WNetAddConnection2W(&nr, password, user, 0);
}

std::wstring UserOf(const std::wstring& name) {
    wchar_t buf[260];
    DWORD len = 260;
    return WNetGetUserW(name.c_str(), buf, &len) == ERROR_SUCCESS ? std::wstring(buf) : std::wstring();
}

// Shares of two servers: "nas" with accounts, "open" without any.
class ShareConnections : public ::testing::Test {
protected:
    void SetUp() override {
        backup = nox_test::MakeTempFolder("backup");
        other = nox_test::MakeTempFolder("other");
        guarded = nox_test::MakeTempFolder("guarded");
        pub = nox_test::MakeTempFolder("pub");
        ::mkdir((backup + "/sub").c_str(), 0755);
        PathMap::SetShare(L"nas", L"Backup", backup);
        PathMap::SetShare(L"nas", L"Other", other);
        PathMap::SetShare(L"nas", L"Guarded", guarded);
        PathMap::SetShare(L"open", L"pub", pub);
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Backup", L"DOM\\alice", kAlicePassword));
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Other", L"bob", kBobPassword));
        ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Guarded", L"*", kSharePassword));
    }
    void TearDown() override {
        // Cancel whatever a test left behind.
        for (const wchar_t* name : {L"\\\\nas\\Backup", L"\\\\nas\\Backup\\sub", L"\\\\nas\\Other", L"\\\\nas\\Guarded",
                                    L"\\\\nas", L"\\\\open\\pub", L"Z:", L"Y:", L"Q:"})
            WNetCancelConnection2W(name, 0, TRUE);
        for (const wchar_t* a : {L"DOM\\alice", L"bob", L"*"})
            for (const wchar_t* s : {L"Backup", L"Other", L"Guarded"}) ShareAccounts::Remove(L"nas", s, a);
        PathMap::RemoveShare(L"nas", L"Backup");
        PathMap::RemoveShare(L"nas", L"Other");
        PathMap::RemoveShare(L"nas", L"Guarded");
        PathMap::RemoveShare(L"open", L"pub");
        SetConnectFaultHookForTesting(nullptr);
    }
    std::string backup, other, guarded, pub;
};

}  // namespace

TEST_F(ShareConnections, CredentialsAreCheckedAgainstTheShareAndGiveTheWindowsCodes) {
    const struct {
        const wchar_t* remote;
        const wchar_t* user;
        const wchar_t* password;
        DWORD expected;
    } cases[] = {
        {L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword, ERROR_SUCCESS},
        {L"\\\\NAS\\backup\\", L"dom\\ALICE", kAlicePassword, ERROR_SUCCESS},  // names without case
        {L"\\\\nas\\Backup", L"alice", kAlicePassword, ERROR_SUCCESS},         // no domain: the default one
        {L"\\\\nas\\Backup", L"alice@DOM", kAlicePassword, ERROR_SUCCESS},     // a principal name
        {L"\\\\nas\\Backup\\sub", L"DOM\\alice", kAlicePassword, ERROR_SUCCESS},
        {L"\\\\nas\\Backup", L"OTHER\\alice", kAlicePassword, ERROR_LOGON_FAILURE},
        {L"\\\\nas\\Backup", L"DOM\\alice", L"wrong", ERROR_LOGON_FAILURE},
        {L"\\\\nas\\Backup", L"DOM\\alice", nullptr, ERROR_LOGON_FAILURE},
        {L"\\\\nas\\Backup", L"mallory", L"x", ERROR_LOGON_FAILURE},
        {L"\\\\nas\\Backup", L"bob", kBobPassword,
         ERROR_ACCESS_DENIED},  // the server knows bob, the share does not admit him
        {L"\\\\nas\\Backup", L"bob", L"wrong", ERROR_LOGON_FAILURE},
        {L"\\\\nas\\Guarded", L"anyone", kSharePassword, ERROR_SUCCESS},
        {L"\\\\nas\\Guarded", L"anyone", L"wrong", ERROR_INVALID_PASSWORD},
        {L"\\\\nas\\Missing", L"DOM\\alice", kAlicePassword, ERROR_BAD_NET_NAME},
        {L"\\\\nowhere\\Backup", L"DOM\\alice", kAlicePassword, ERROR_BAD_NETPATH},
        {L"\\\\nas\\Backup", L"DOM\\al:ice", kAlicePassword, ERROR_BAD_USERNAME},
        {L"\\\\nas\\Backup", L"a\\b\\c", kAlicePassword, ERROR_BAD_USERNAME},
        {L"\\\\nas", L"DOM\\alice", kAlicePassword, ERROR_SUCCESS},  // the server itself
        {L"\\\\nas", L"DOM\\alice", L"wrong", ERROR_LOGON_FAILURE},
        {L"\\\\open\\pub", L"whoever", L"whatever", ERROR_SUCCESS},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", nullptr, nullptr, ERROR_BAD_NET_NAME},
        {L"C:\\folder", nullptr, nullptr, ERROR_BAD_NET_NAME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Connect(c.remote, c.user, c.password))
            << plat::ToUtf8(c.remote) << " " << plat::ToUtf8(c.user ? c.user : L"");
        EXPECT_EQ(c.expected, GetLastError());
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(std::wstring(c.user), UserOf(c.remote));
            EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(c.remote, 0, TRUE));
        }
        EXPECT_EQ(L"", UserOf(c.remote)) << "nothing stays connected";
    }
    EXPECT_EQ(ERROR_BAD_DEVICE, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword, L"ZZ"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WNetAddConnection2W(nullptr, nullptr, nullptr, 0));
}

TEST_F(ShareConnections, ASessionHoldsOneAccountPerServer) {
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    // Another account, or the same one written otherwise, is in conflict on every share of the server.
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, Connect(L"\\\\nas\\Other", L"bob", kBobPassword));
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, Connect(L"\\\\nas\\Backup\\sub", L"alice", kAlicePassword));
    // Another server is not.
    EXPECT_EQ(ERROR_SUCCESS, Connect(L"\\\\open\\pub", L"bob", L"x"));
    // The same account must still know the password.
    EXPECT_EQ(ERROR_LOGON_FAILURE, Connect(L"\\\\nas\\Backup\\sub", L"DOM\\alice", L"wrong"));
    EXPECT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup\\sub", L"DOM\\alice", kAlicePassword));
    // Default credentials ride on the session's connection, where the share admits its account.
    EXPECT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas", nullptr, nullptr));
    EXPECT_EQ(L"DOM\\alice", UserOf(L"\\\\nas"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Connect(L"\\\\nas\\Other", nullptr, nullptr));

    // What a caller may reuse: a connection made with these very credentials.
    EXPECT_TRUE(SessionHasConnectionWithCredentials(L"\\\\nas\\Other\\x", L"alice", kAlicePassword));
    EXPECT_TRUE(SessionHasConnectionWithCredentials(L"\\\\NAS\\Backup", L"DOM\\alice", kAlicePassword));
    EXPECT_FALSE(SessionHasConnectionWithCredentials(L"\\\\nas\\Backup", L"DOM\\alice", L"wrong"));
    EXPECT_FALSE(SessionHasConnectionWithCredentials(L"\\\\nas\\Backup", L"bob", kAlicePassword));
    EXPECT_FALSE(SessionHasConnectionWithCredentials(L"\\\\open\\pub", L"bob", L"y"));

    // Once the last connection to the server is gone another account may connect.
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\nas\\Backup", 0, TRUE));
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, Connect(L"\\\\nas\\Other", L"bob", kBobPassword));
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\nas\\Backup\\sub\\", 0, TRUE));
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\nas", 0, TRUE));
    EXPECT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Other", L"bob", kBobPassword));
}

TEST_F(ShareConnections, CancelRemovesTheConnectionAndWaitsForOpenFilesUnlessForced) {
    EXPECT_EQ(ERROR_NOT_CONNECTED, WNetCancelConnection2W(L"\\\\nas\\Backup", 0, FALSE));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WNetCancelConnection2W(nullptr, 0, FALSE));
    // A repeated connection is one connection: one cancel removes it.
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    std::vector<CONNECTION_INFO_1> list;
    ASSERT_EQ(NERR_Success, NetConnectionEnum(L"\\\\nas", L"backup", &list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(2u, list[0].numUsers);

    const int fd = ::open((backup + "/open.txt").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ERROR_OPEN_FILES, WNetCancelConnection2W(L"\\\\nas\\Backup", CONNECT_UPDATE_PROFILE, FALSE));
    EXPECT_EQ(L"DOM\\alice", UserOf(L"\\\\nas\\Backup"));
    ::close(fd);
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\nas\\Backup", CONNECT_UPDATE_PROFILE, FALSE));
    EXPECT_EQ(L"", UserOf(L"\\\\nas\\Backup"));

    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    const int again = ::open((backup + "/sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(again, 0);
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\nas\\Backup", 0, TRUE));
    ::close(again);
}

TEST_F(ShareConnections, ADriveLetterReachesTheSharesFolderAndIsGivenBack) {
    ASSERT_FALSE(GetLogicalDrives() & (1u << ('Z' - 'A')));
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup\\sub", L"DOM\\alice", kAlicePassword, L"z:"));
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('Z' - 'A')));
    EXPECT_TRUE(IsNetworkDrive(L'Z'));
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeW(L"Z:\\"));
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeW(L"z:\\folder\\file"));
    wchar_t remote[260];
    DWORD len = 260;
    ASSERT_EQ(ERROR_SUCCESS, WNetGetConnectionW(L"Z:", remote, &len));
    EXPECT_EQ(std::wstring(L"\\\\nas\\Backup\\sub"), remote);
    len = 3;
    EXPECT_EQ(ERROR_MORE_DATA, WNetGetConnectionW(L"Z:", remote, &len));
    EXPECT_EQ(17u, len);
    EXPECT_EQ(L"DOM\\alice", UserOf(L"Z:"));
    EXPECT_EQ(L"DOM\\alice", UserOf(L"\\\\nas\\Backup\\sub"));

    // Files written through the letter land in the share's folder.
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(L"Z:\\through-z.txt", "data"));
    EXPECT_EQ("data", ReadAll(backup + "/sub/through-z.txt"));

    EXPECT_EQ(ERROR_ALREADY_ASSIGNED, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword, L"Z:"));
    EXPECT_EQ(ERROR_BAD_NET_NAME, Connect(L"\\\\nas\\Backup\\missing", L"DOM\\alice", kAlicePassword, L"Y:"));

    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"Z:", CONNECT_UPDATE_PROFILE, FALSE));
    EXPECT_FALSE(IsNetworkDrive(L'Z'));
    EXPECT_NE(DRIVE_REMOTE, GetDriveTypeW(L"Z:\\"));
    EXPECT_FALSE(PathMap::HasDrive(L'Z'));
    EXPECT_EQ(ERROR_NOT_CONNECTED, WNetGetConnectionW(L"Z:", remote, &len));

    // A letter configured for a local folder is taken.
    const std::string local = nox_test::MakeTempFolder("localq");
    PathMap::SetDrive(L'Q', local);
    EXPECT_EQ(ERROR_ALREADY_ASSIGNED, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword, L"Q:"));
    EXPECT_EQ(local, PathMap::GetDrive(L'Q'));
    PathMap::RemoveDrive(L'Q');
}

TEST_F(ShareConnections, ARemoteNameNeverLeadsOutOfItsShare) {
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup\\sub\\..\\..\\..\\..", L"DOM\\alice", kAlicePassword, L"Y:"));
    EXPECT_EQ(backup, PathMap::GetDrive(L'Y'));
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, MapPath(L"Y:\\..\\..\\x", &host));
    EXPECT_EQ(backup + "/x", host);
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"Y:", 0, TRUE));
}

TEST_F(ShareConnections, EnumerationsFillTheBufferAndTellWhatIsLeft) {
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup\\sub", L"DOM\\alice", kAlicePassword, L"Z:"));
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\open\\pub", nullptr, nullptr));

    HANDLE_NETENUM h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &h));
    alignas(8) unsigned char tiny[40];
    DWORD count = 0xFFFFFFFF, size = sizeof tiny;
    EXPECT_EQ(ERROR_MORE_DATA, WNetEnumResourceW(h, &count, tiny, &size));
    EXPECT_EQ(0u, count);
    EXPECT_GT(size, sizeof tiny);
    // Room for about one record: each call returns what fits and tells that more is left.
    alignas(8) unsigned char small[sizeof(NETRESOURCEW) + 100];
    std::vector<std::wstring> seen;
    DWORD rc;
    do {
        count = 0xFFFFFFFF;
        size = sizeof small;
        rc = WNetEnumResourceW(h, &count, small, &size);
        const auto* r = reinterpret_cast<const NETRESOURCEW*>(small);
        for (DWORD i = 0; i < count; ++i)
            seen.push_back((r[i].lpLocalName ? std::wstring(r[i].lpLocalName) + L"=" : L"") + r[i].lpRemoteName);
    } while (rc == ERROR_MORE_DATA && count > 0);
    EXPECT_EQ(ERROR_SUCCESS, rc);
    count = 0xFFFFFFFF;
    size = sizeof small;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, WNetEnumResourceW(h, &count, small, &size));
    EXPECT_EQ(ERROR_SUCCESS, WNetCloseEnum(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, WNetCloseEnum(h));
    EXPECT_EQ((std::vector<std::wstring>{L"\\\\nas\\Backup", L"Z:=\\\\nas\\Backup\\sub", L"\\\\open\\pub"}), seen);

    // The shares of a server, for a session connected to it.
    ASSERT_EQ(ERROR_SUCCESS, WNetOpenEnumW(
                                 RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0x13,
                                 [] {
                                     static wchar_t name[] = L"\\\\NAS";
                                     static NETRESOURCEW c{};
                                     c.lpRemoteName = name;
                                     return &c;
                                 }(),
                                 &h));
    alignas(8) unsigned char big[16384];
    count = 0xFFFFFFFF;
    size = sizeof big;
    ASSERT_EQ(ERROR_SUCCESS, WNetEnumResourceW(h, &count, big, &size));
    ASSERT_EQ(3u, count);
    std::vector<std::wstring> shares;
    for (DWORD i = 0; i < count; ++i) shares.push_back(reinterpret_cast<const NETRESOURCEW*>(big)[i].lpRemoteName);
    std::sort(shares.begin(), shares.end());
    EXPECT_EQ((std::vector<std::wstring>{L"\\\\NAS\\Backup", L"\\\\NAS\\Guarded", L"\\\\NAS\\Other"}), shares);
    WNetCloseEnum(h);
    std::wstring nowhere = L"\\\\nowhere";
    NETRESOURCEW c{};
    c.lpRemoteName = nowhere.data();
    EXPECT_EQ(ERROR_BAD_NETPATH, WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0x13, &c, &h));

    // Without a connection to a server that checks accounts, the listing is refused.
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\nas\\Backup", 0, TRUE));
    EXPECT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"Z:", 0, TRUE));
    std::wstring nas = L"\\\\nas";
    c.lpRemoteName = nas.data();
    EXPECT_EQ(ERROR_ACCESS_DENIED, WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0x13, &c, &h));
}

TEST_F(ShareConnections, TheServerListsItsSharesAndTheConnectionsOfEveryProcess) {
    std::vector<SHARE_INFO_502> shares;
    ASSERT_EQ(NERR_Success, NetShareEnum(L"\\\\nas", &shares));
    ASSERT_EQ(3u, shares.size());
    SHARE_INFO_502 info;
    ASSERT_EQ(NERR_Success, NetShareGetInfo(L"nas", L"BACKUP", &info));
    EXPECT_EQ(L"Backup", info.netname);
    EXPECT_EQ(FromUtf8(backup), info.path);
    EXPECT_EQ(NERR_NetNameNotFound, NetShareGetInfo(L"nas", L"nope", &info));
    EXPECT_EQ(ERROR_BAD_NETPATH, NetShareEnum(L"nowhere", &shares));

    // A child of another process connects in the system session and ends: a
    // connection without a drive letter stays with the session; a letter goes
    // with its process.
    const pid_t child = nox_test::RunInChild([] {
        if (Connect(L"\\\\nas\\Other", L"bob", kBobPassword) != ERROR_SUCCESS) return 1;
        if (Connect(L"\\\\open\\pub", L"carol", L"c", L"X:") != ERROR_SUCCESS) return 2;
        return 0;
    });
    ASSERT_EQ(0, nox_test::WaitChild(child));
    std::vector<CONNECTION_INFO_1> list;
    ASSERT_EQ(NERR_Success, NetConnectionEnum(L"nas", L"Other", &list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(L"bob", list[0].username);
    EXPECT_EQ(L"127.0.0.1", list[0].netname);
    EXPECT_EQ(L"bob", UserOf(L"\\\\nas\\Other"));
    EXPECT_EQ(ERROR_SESSION_CREDENTIAL_CONFLICT, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    EXPECT_FALSE(IsNetworkDrive(L'X'));
    ASSERT_EQ(NERR_Success, NetConnectionEnum(L"open", L"pub", &list));
    EXPECT_TRUE(list.empty());
}

TEST_F(ShareConnections, NoPasswordIsStoredOrReadableByOthers) {
    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    const std::string accounts = DataRoot() + "/share-accounts.conf";
    const std::string connections = DataRoot() + "/net/connections";
    EXPECT_EQ(0600u, ModeOf(accounts));
    EXPECT_EQ(0600u, ModeOf(connections));
    EXPECT_EQ(0600u, ModeOf(DataRoot() + "/net/credential.key"));
    EXPECT_EQ(0700u, ModeOf(DataRoot() + "/net"));
    for (const std::string& file : {accounts, connections}) {
        const std::string text = ReadAll(file);
        for (const wchar_t* secret : {kAlicePassword, kBobPassword, kSharePassword})
            EXPECT_EQ(std::string::npos, text.find(ToUtf8(secret))) << file;
    }
    EXPECT_NE(std::string::npos, ReadAll(accounts).find("DOM\\alice : $pbkdf2-sha256$"));
    // A file opened to others is closed again when it is read.
    ASSERT_EQ(0, ::chmod(accounts.c_str(), 0644));
    EXPECT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup\\sub", L"DOM\\alice", kAlicePassword));
    EXPECT_EQ(0600u, ModeOf(accounts));
    EXPECT_EQ((std::vector<std::wstring>{L"DOM\\alice"}), ShareAccounts::List(L"NAS", L"backup"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ShareAccounts::Add(L"nas", L"Backup", L"a:b", L"x"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ShareAccounts::Add(L"nas\\x", L"Backup", L"a", L"x"));
}

TEST_F(ShareConnections, AFaultHookAnswersInPlaceOfTheServer) {
    int calls = 0;
    SetConnectFaultHookForTesting([&](const ConnectAttempt& a, DWORD* result) {
        ++calls;
        EXPECT_EQ(L"\\\\nas\\Backup", a.remoteName);
        EXPECT_EQ(L"DOM\\alice", a.user);
        *result = ERROR_NO_NET_OR_BAD_PATH;
        return calls == 1;
    });
    EXPECT_EQ(ERROR_NO_NET_OR_BAD_PATH, Connect(L"\\\\nas\\Backup\\", L"DOM\\alice", kAlicePassword));
    EXPECT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup\\", L"DOM\\alice", kAlicePassword));
    EXPECT_EQ(2, calls);
}

TEST_F(ShareConnections, EachLogonSessionHasItsOwnConnections) {
    const std::string why = nox_test::AccountTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << "account tests skipped: " << why;
    nox_test::HostAccount account("sc", "Sc-acc0unt!", false);
    ASSERT_TRUE(account.ok());
    HANDLE token = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(account.wname(), L".", L"Sc-acc0unt!", LOGON32_LOGON_BATCH, &token));
    ASSERT_EQ(ERROR_SUCCESS, ShareAccounts::Add(L"nas", L"Backup", account.wname(), L""));

    ASSERT_EQ(ERROR_SUCCESS, Connect(L"\\\\nas\\Backup", L"DOM\\alice", kAlicePassword));
    DWORD inThread[4] = {};
    std::wstring threadUser;
    std::thread t([&] {
        ASSERT_EQ(ERROR_SUCCESS, ImpersonateToken(token));
        const LUID mine = CurrentLogonSession();
        inThread[0] = mine.LowPart == 0x3E7 ? 1 : 0;
        // Another session: no conflict with the system session's alice, and
        // the identity's own account needs no password where it is admitted.
        inThread[1] = Connect(L"\\\\nas\\Other", L"bob", kBobPassword);
        inThread[2] = WNetCancelConnection2W(L"\\\\nas\\Other", 0, TRUE);
        inThread[3] = Connect(L"\\\\nas\\Backup\\sub", nullptr, nullptr);
        threadUser = UserOf(L"\\\\nas\\Backup\\sub");
        WNetCancelConnection2W(L"\\\\nas\\Backup\\sub", 0, TRUE);
        RevertThreadToSelf();
    });
    t.join();
    CloseHandle(token);
    EXPECT_EQ(0u, inThread[0]);
    EXPECT_EQ(ERROR_SUCCESS, inThread[1]);
    EXPECT_EQ(ERROR_SUCCESS, inThread[2]);
    EXPECT_EQ(ERROR_SUCCESS, inThread[3]);
    EXPECT_EQ(account.wname(), threadUser);
    EXPECT_EQ(L"", UserOf(L"\\\\nas\\Backup\\sub")) << "not a connection of this session";
    EXPECT_EQ(L"DOM\\alice", UserOf(L"\\\\nas\\Backup"));
    ShareAccounts::Remove(L"nas", L"Backup", account.wname());
}
