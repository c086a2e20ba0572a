#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Accounts.h"
#include "BlobCipher.h"
#include "CipherTools.h"
#include "Files.h"
#include "Frame.h"
#include "HostAccounts.h"
#include "Hosts.h"
#include "Registry.h"
#include "SharedFolder.h"
#include "RemoteHost.h"
#include "ScriptedServices.h"
#include "ServiceConfig.h"
#include "ServiceControl.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

using namespace webnative;

namespace {

// The product key as setup makes it.
void MakeProductKey() {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kCorvaneKey));
}

std::string Stored(DWORD* rc) {
    std::wstring domain, user;
    plat::SecretString password;
    *rc = ReadAdminAccount(&domain, &user, &password);
    return plat::ToUtf8(domain + L"|" + user + L"|" + password.str());
}

void SetStoredPassword(const void* bytes, size_t length) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kCorvaneKey, KEY_ALL_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(key.get(), kAdminPasswordValue, bytes, length));
}

}  // namespace

TEST(Hosts, NamesOfHosts) {
    const struct {
        const wchar_t* host;
        const wchar_t* share;
        const wchar_t* account;
    } rows[] = {
        // IPv6 addresses by their canonical text, whatever the spelling.
        {L"fe80:0:0:0::1", L"\\\\fe80--1.ipv6-literal.net\\ADMIN$", L"fe80--1.ipv6-literal.net\\admin"},
        {L"fe80::1", L"\\\\fe80--1.ipv6-literal.net\\ADMIN$", L"fe80--1.ipv6-literal.net\\admin"},
        {L"FE80:0000::0001", L"\\\\fe80--1.ipv6-literal.net\\ADMIN$", L"fe80--1.ipv6-literal.net\\admin"},
        {L"::1", L"\\\\--1.ipv6-literal.net\\ADMIN$", L"--1.ipv6-literal.net\\admin"},
        {L"2001:db8:0:0:1:0:0:1", L"\\\\2001-db8--1-0-0-1.ipv6-literal.net\\ADMIN$",
         L"2001-db8--1-0-0-1.ipv6-literal.net\\admin"},
        {L"fd00:0:0:0:0:0:0:77", L"\\\\fd00--77.ipv6-literal.net\\ADMIN$", L"fd00--77.ipv6-literal.net\\admin"},
        {L"fe80::1%4", L"\\\\fe80--1s4.ipv6-literal.net\\ADMIN$", L"fe80--1s4.ipv6-literal.net\\admin"},
        {L"fe80::1%eth0", L"\\\\fe80--1seth0.ipv6-literal.net\\ADMIN$", L"fe80--1seth0.ipv6-literal.net\\admin"},
        // A text with ":" that is no address stays as it came.
        {L"fe80:::1", L"\\\\fe80:::1\\ADMIN$", L"fe80:::1\\admin"},
        {L"10.1.2.3", L"\\\\10.1.2.3\\ADMIN$", L"10.1.2.3\\admin"},
        {L"srv1", L"\\\\srv1\\ADMIN$", L"srv1\\admin"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.share, AdminSharePath(row.host)) << plat::ToUtf8(row.host);
        EXPECT_EQ(row.account, QualifiedAccount(row.host, L"admin")) << plat::ToUtf8(row.host);
    }
    EXPECT_EQ(L"dom\\admin", QualifiedAccount(L"srv1", L"dom\\admin"));
}

TEST(Hosts, LocalMachineAndReverseNames) {
    const std::wstring netbios = plat::GetComputerName(true);
    std::wstring fqdn;
    ASSERT_TRUE(plat::GetComputerFqdn(&fqdn));
    const std::wstring shortName = fqdn.substr(0, fqdn.find(L'.'));
    EXPECT_TRUE(IsLocalMachine2(plat::ToLower(netbios)));
    EXPECT_TRUE(IsLocalMachine2(plat::ToUpper(shortName)));
    if (fqdn.find(L'.') != std::wstring::npos) {
        EXPECT_TRUE(IsLocalMachine2(fqdn));
    }
    std::wstring name;
    EXPECT_FALSE(GetNameFromIP(L"host1", &name));
    EXPECT_FALSE(GetNameFromIP(L"", &name));
    // Reverse names from the data root's resolver table.
    const std::string table = nox_test::TestDataRoot() + "/resolver";
    (void)::mkdir(table.c_str(), 0700);
    nox_test::WriteHostFile(table + "/hosts", "10.9.8.7 " + plat::ToUtf8(shortName) +
                                                  "\n10.9.8.8 elsewhere.example\nfd00::7 v6host.example\n");
    EXPECT_TRUE(GetNameFromIP(L"10.9.8.8", &name));
    EXPECT_EQ(L"elsewhere.example", name);
    EXPECT_TRUE(GetNameFromIP(L"fd00:0:0:0:0:0:0:7", &name));
    EXPECT_EQ(L"v6host.example", name);
    EXPECT_FALSE(GetNameFromIP(L"10.9.8.9", &name));
    EXPECT_FALSE(GetNameFromIP(L"fd00::zz", &name));
    EXPECT_FALSE(GetNameFromIP(L"255.255.255.255", &name));
    EXPECT_TRUE(IsLocalMachine2(L"10.9.8.7"));
    EXPECT_FALSE(IsLocalMachine2(L"10.9.8.8"));
    EXPECT_FALSE(IsLocalMachine2(L"srv-not-here"));
    (void)::unlink((table + "/hosts").c_str());
}

namespace {

// A service as its installation leaves it: an entry of the machine's
// registry, with a start type.
void InstallService(const std::wstring& name, DWORD startType) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name));
    ASSERT_EQ(0u, plat::SetServiceStartType(name, startType));
}

}  // namespace

TEST(HostServices, CheckWindowsService) {
    plat::testing::ScopedServices scope;
    scope.backend.Add(L"NoxProbeRunning", {.state = SERVICE_RUNNING});
    scope.backend.Add(L"NoxProbeDisabled", {.state = SERVICE_STOPPED});
    scope.backend.Add(L"NoxProbeNoEntry", {.state = SERVICE_RUNNING});
    scope.backend.Add(L"NoxProbeNoStart", {.state = SERVICE_STOPPED});
    {
        plat::RegKey entry;  // an entry without a start type: started on demand
        ASSERT_EQ(ERROR_SUCCESS,
                  entry.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\NoxProbeNoStart"));
    }
    InstallService(L"NoxProbeRunning", SERVICE_AUTO_START);
    InstallService(L"NoxProbeDisabled", SERVICE_DISABLED);
    const struct {
        const wchar_t* host;
        const wchar_t* name;
        DWORD rc;
        bool exists, disabled, running;
    } rows[] = {
        {nullptr, L"NoxProbeRunning", 0, true, false, true},
        {L"", L"noxproberunning", 0, true, false, true},
        {nullptr, L"NoxProbeDisabled", 0, true, true, false},
        {nullptr, L"NoxProbeMissing", 0, false, false, false},
        {nullptr, L"NoxProbeNoStart", 0, true, false, false},
        {nullptr, L"", ERROR_INVALID_PARAMETER, false, false, false},
        {nullptr, nullptr, ERROR_INVALID_PARAMETER, false, false, false},
        // The manager knows it, its configuration cannot be read.
        {nullptr, L"NoxProbeNoEntry", ERROR_SERVICE_DOES_NOT_EXIST, true, false, false},
        // A host this machine does not reach: the service manager's error.
        {L"srv-not-here", L"NoxProbeRunning", ERROR_BAD_NETPATH, false, false, false},
    };
    for (const auto& row : rows) {
        ServiceFlags flags{true, true, true};
        const std::string what = row.name ? plat::ToUtf8(row.name) : "(none)";
        EXPECT_EQ(row.rc, CheckWindowsService(row.host, row.name, &flags)) << what;
        EXPECT_EQ(row.exists, flags.exists) << what;
        EXPECT_EQ(row.disabled, flags.disabled) << what;
        EXPECT_EQ(row.running, flags.running) << what;
    }
}

TEST(HostServices, StartAndStopTheRemoteRegistry) {
    using plat::testing::ScriptedService;
    const struct {
        const char* what;
        ScriptedService service;
        DWORD rc;
        int starts;
        size_t sleeps;
    } rows[] = {
        {"running already: not started", {.state = SERVICE_RUNNING}, 0, 0, 0},
        {"comes up at once", {}, 0, 1, 1},
        {"comes up after 3.5 s", {.pendingMs = 3500}, 0, 1, 5},
        {"never comes up: timed out, not the last error", {.pendingMs = ScriptedService::kNever}, 1053, 1, 59},
        {"refuses to start", {.startError = ERROR_SERVICE_DISABLED}, ERROR_SERVICE_DISABLED, 1, 0},
    };
    for (const auto& row : rows) {
        plat::testing::ScopedServices scope;
        ScriptedService& service = scope.backend.Add(L"RemoteRegistry", row.service);
        SetLastError(0);
        EXPECT_EQ(row.rc, StartWindowsService(nullptr)) << row.what;
        EXPECT_EQ(row.starts, service.starts) << row.what;
        EXPECT_EQ(row.sleeps, scope.clock.sleeps.size()) << row.what;
        for (DWORD ms : scope.clock.sleeps) EXPECT_EQ(1000u, ms) << row.what;
    }
    {
        plat::testing::ScopedServices scope;
        EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, StartWindowsService(nullptr));
        EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, StopWindowsService(nullptr));
        EXPECT_EQ(ERROR_BAD_NETPATH, StartWindowsService(L"srv-not-here"));
        EXPECT_EQ(ERROR_BAD_NETPATH, StopWindowsService(L"srv-not-here"));
    }
    const struct {
        const char* what;
        ScriptedService service;
        DWORD rc;
        int stops;
        DWORD after;
    } stops[] = {
        {"running: stopped", {.state = SERVICE_RUNNING}, 0, 1, SERVICE_STOPPED},
        {"stopped: left alone", {.state = SERVICE_STOPPED}, 0, 0, SERVICE_STOPPED},
        {"stopping: left alone",
         {.state = SERVICE_STOP_PENDING, .pendingMs = ScriptedService::kNever},
         0,
         0,
         SERVICE_STOP_PENDING},
        {"refuses the stop",
         {.state = SERVICE_RUNNING, .controlError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
         ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
         1,
         SERVICE_RUNNING},
    };
    for (const auto& row : stops) {
        plat::testing::ScopedServices scope;
        ScriptedService& service = scope.backend.Add(L"RemoteRegistry", row.service);
        EXPECT_EQ(row.rc, StopWindowsService(nullptr)) << row.what;
        EXPECT_EQ(row.stops, service.stops) << row.what;
        EXPECT_EQ(row.after, service.state) << row.what;
    }
}

TEST(HostServices, AdminRightsAndThe64BitView) {
    const std::wstring netbios = plat::GetComputerName(true);
    const struct {
        const wchar_t* host;
        DWORD rights;
        bool is64;
    } rows[] = {
        {nullptr, 0, true},
        {L"", 0, true},
        {netbios.c_str(), 0, true},
        {L"srv-not-here", ERROR_BAD_NETPATH, false},
    };
    for (const auto& row : rows) {
        const std::string what = row.host ? plat::ToUtf8(row.host) : "(none)";
        EXPECT_EQ(row.rights, CheckAdminRights(row.host)) << what;
        EXPECT_EQ(row.is64, Is64BitMachine(row.host)) << what;
    }
}

// A host of the host table: its services and registry through its ADMIN$
// connection, its RemoteRegistry started and stopped for real.
TEST(HostServices, ARemoteHost) {
    nox_test::RemoteHost host({L"wnRemote"}, L"boss", L"B0ss-pw");
    host.InstallService(L"RemoteRegistry");
    host.InstallService(L"NoxRemoteDisabled", SERVICE_DISABLED);
    plat::testing::ScopedServices scope;  // this machine's services, and the wait clock
    struct Check {
        const char* what;
        const wchar_t* service;
        DWORD rc;
        bool exists, disabled, running;
    };
    auto check = [](const wchar_t* h, const Check& row) {
        ServiceFlags flags{true, true, true};
        EXPECT_EQ(row.rc, CheckWindowsService(h, row.service, &flags)) << row.what;
        EXPECT_EQ(row.exists, flags.exists) << row.what;
        EXPECT_EQ(row.disabled, flags.disabled) << row.what;
        EXPECT_EQ(row.running, flags.running) << row.what;
    };
    check(L"wnRemote", {"no connection", L"RemoteRegistry", ERROR_ACCESS_DENIED, false, false, false});
    EXPECT_EQ(ERROR_ACCESS_DENIED, CheckAdminRights(L"wnRemote"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, StartWindowsService(L"wnRemote"));
    ASSERT_EQ(0u, Connect(L"wnRemote", L"boss", L"B0ss-pw"));
    const Check rows[] = {
        {"stopped", L"RemoteRegistry", 0, true, false, false},
        {"disabled", L"NoxRemoteDisabled", 0, true, true, false},
        {"missing", L"NoxRemoteMissing", 0, false, false, false},
        // Known to this machine only.
        {"this machine's", L"NoxProbeLocalOnly", 0, false, false, false},
    };
    scope.backend.Add(L"NoxProbeLocalOnly", {.state = SERVICE_RUNNING});
    for (const Check& row : rows) check(L"wnRemote", row);
    // The registry answers only while the remote registry runs.
    EXPECT_EQ(ERROR_BAD_NETPATH, CheckAdminRights(L"wnRemote"));
    EXPECT_FALSE(Is64BitMachine(L"wnRemote"));
    EXPECT_EQ(0u, StartWindowsService(L"wnRemote"));
    EXPECT_EQ(1u, scope.clock.sleeps.size());
    check(L"wnRemote", {"started", L"RemoteRegistry", 0, true, false, true});
    EXPECT_EQ(0u, StartWindowsService(L"wnRemote"));  // running already: no wait
    EXPECT_EQ(1u, scope.clock.sleeps.size());
    // CheckAdminRights ends the IPC session, not the ADMIN$ connection.
    EXPECT_EQ(0u, CheckAdminRights(L"wnRemote"));
    EXPECT_EQ(0u, CheckAdminRights(L"WNREMOTE"));
    EXPECT_TRUE(Is64BitMachine(L"wnRemote"));
    {
        plat::RegKey native = host.Key(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(native.get(), L"ProgramFilesDir (x86)"));
    }
    EXPECT_FALSE(Is64BitMachine(L"wnRemote"));  // a 32-bit host
    EXPECT_TRUE(Is64BitMachine(nullptr));       // this machine keeps its own
    {
        // The disabled service refuses to start.
        SC_HANDLE manager = OpenSCManagerW(L"wnRemote", nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, L"NoxRemoteDisabled", SERVICE_ALL_ACCESS);
        EXPECT_FALSE(StartServiceW(service, 0, nullptr));
        EXPECT_EQ(ERROR_SERVICE_DISABLED, GetLastError());
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    EXPECT_EQ(0u, StopWindowsService(L"wnRemote"));
    for (int i = 0; i < 200; ++i) {
        ServiceFlags flags;
        if (CheckWindowsService(L"wnRemote", L"RemoteRegistry", &flags) == 0 && !flags.running) break;
        ::usleep(10000);
    }
    check(L"wnRemote", {"stopped again", L"RemoteRegistry", 0, true, false, false});
    EXPECT_EQ(0u, StopWindowsService(L"wnRemote"));  // stopped: left alone
    Disconnect(L"wnRemote");
    EXPECT_EQ(ERROR_ACCESS_DENIED, StopWindowsService(L"wnRemote"));
}

TEST(Accounts, SaveAndReadBack) {
    MakeProductKey();
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    const std::wstring longest(256, L'p');
    const struct {
        const wchar_t* user;
        const wchar_t* password;
        int saved;
        const char* read;
    } rows[] = {
        {L"dom\\adm", L"S3cret \u00e4", 0, "dom|adm|S3cret \u00e4"},
        {L"adm@dom.example", L"", 0, "|adm@dom.example|"},
        {L"adm", longest.c_str(), 0, nullptr},
        {nullptr, L"x", 87, nullptr},
        {L"adm", nullptr, 87, nullptr},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.saved, SaveAdminAccount(row.user, row.password)) << plat::ToUtf8(row.user ? row.user : L"-");
        DWORD rc = 1;
        const std::string read = Stored(&rc);
        EXPECT_EQ(0u, rc);
        if (row.read) {
            EXPECT_EQ(row.read, read);
        }
    }
    DWORD rc = 1;
    EXPECT_EQ(".|adm|" + plat::ToUtf8(longest), Stored(&rc));
    // 257 characters would not read back: refused, the stored pair kept.
    EXPECT_EQ(87, SaveAdminAccount(L"other", std::wstring(257, L'q').c_str()));
    EXPECT_EQ(".|adm|" + plat::ToUtf8(longest), Stored(&rc));
}

TEST(Accounts, AStoredPasswordThatIsNoBlobOrTooLongGives13) {
    MakeProductKey();
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    ASSERT_EQ(0, SaveAdminAccount(L"adm", L"pw"));
    DWORD rc = 0;
    const std::string junk = "not a blob of the data cipher";
    SetStoredPassword(junk.data(), junk.size());
    (void)Stored(&rc);
    EXPECT_EQ(13u, rc);
    // A blob of 300 characters is never cut to 256.
    std::string plain = plat::ToUtf16LeBytes(std::wstring(300, L'z'));
    plain.append(2, '\0');
    std::vector<BYTE> blob(plain.size() + 160);
    std::memcpy(blob.data(), plain.data(), plain.size());
    DWORD length = static_cast<DWORD>(plain.size());
    ASSERT_EQ(0, CipherEncryptData(blob.data(), &length, static_cast<DWORD>(blob.size())));
    SetStoredPassword(blob.data(), length);
    (void)Stored(&rc);
    EXPECT_EQ(13u, rc);
    // Two zero bytes: an empty password.
    SetStoredPassword("\0\0", 2);
    EXPECT_EQ(".|adm|", Stored(&rc));
    EXPECT_EQ(0u, rc);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCorvaneKey);
    (void)Stored(&rc);
    EXPECT_EQ(2u, rc);
}

// A save killed at any moment leaves the old pair or the new one.
TEST(Accounts, AKilledSaveLeavesOnePairOrTheOther) {
    MakeProductKey();
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    ASSERT_EQ(0, SaveAdminAccount(L"userA", L"passwordA"));
    const int rounds = nox_test::LongTests() ? 40 : 6;
    for (int round = 0; round < rounds; ++round) {
        nox_test::SignalPipe started;
        const pid_t child = nox_test::RunInChild([&] {
            started.Send();
            for (int i = 0;; ++i) {
                if (SaveAdminAccount(i % 2 ? L"userA" : L"userB", i % 2 ? L"passwordA" : L"passwordB") != 0) return 1;
            }
        });
        started.CloseWriteEnd();
        ASSERT_TRUE(started.Receive());
        ::usleep(static_cast<useconds_t>(2000 + 3100 * round));
        ::kill(child, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));
        DWORD rc = 1;
        const std::string pair = Stored(&rc);
        EXPECT_EQ(0u, rc);
        EXPECT_TRUE(pair == ".|userA|passwordA" || pair == ".|userB|passwordB") << pair;
    }
}

TEST(Accounts, InstallPathEnvironment) {
    MakeProductKey();
    nox_test::SetMachineString(kCorvaneKey, L"Path", L"C:\\Program Files\\ZQ\\Corvane\\");
    EXPECT_EQ(0u, SetInstallPathEnvironment());
    EXPECT_STREQ("C:\\Program Files\\ZQ\\Corvane\\", std::getenv("VantorInstallPath"));
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kCorvaneKey, KEY_ALL_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key.get(), L"Path"));
    EXPECT_EQ(2u, SetInstallPathEnvironment());
}

TEST(Logons, ValidateAndVerifyLocally) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount admin("wadm", "Adm1n-pw", true);
    nox_test::HostAccount plain("wusr", "Us3r-pw", false);
    ASSERT_TRUE(admin.ok() && plain.ok());
    const std::wstring local = plat::GetComputerName(true);
    const struct {
        std::wstring user;
        const wchar_t* domain;
        const wchar_t* password;
        int validate;
        DWORD verify;
    } rows[] = {
        {admin.wname(), L".", L"Adm1n-pw", 0, 0},
        {plain.wname(), L".", L"Us3r-pw", 2, 1321},
        {plain.wname(), L".", L"wrong", 1, ERROR_LOGON_FAILURE},
        {L"nxnobody-here", L".", L"x", 1, ERROR_LOGON_FAILURE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.validate, ValidateAccount(row.user.c_str(), row.domain, row.password)) << plat::ToUtf8(row.user);
        EXPECT_EQ(row.verify, VerifyAdminAccount(local.c_str(), row.user.c_str(), row.password))
            << plat::ToUtf8(row.user);
        EXPECT_EQ(row.verify, VerifyAdminAccount(local.c_str(), (L".\\" + row.user).c_str(), row.password))
            << plat::ToUtf8(row.user);
    }
    EXPECT_EQ(87u, VerifyAdminAccount(nullptr, admin.wname().c_str(), L"Adm1n-pw"));
    EXPECT_EQ(87u, VerifyAdminAccount(local.c_str(), nullptr, L"Adm1n-pw"));
    EXPECT_EQ(87u, VerifyAdminAccount(local.c_str(), L"", L"Adm1n-pw"));
}

// A remote host answers through its ADMIN$ share: an account of the host
// that may not use it gets the connection's access denied, not 1321.
TEST(Logons, VerifyOnARemoteHostAsksItsAdminShare) {
    const std::string admin = nox_test::MakeTempFolder("admin-share");
    const std::string data = nox_test::MakeTempFolder("data-share");
    plat::PathMap::SetShare(L"srv1", L"ADMIN$", admin);
    plat::PathMap::SetShare(L"srv1", L"data", data);
    ASSERT_EQ(0u, plat::ShareAccounts::Add(L"srv1", L"ADMIN$", L"srv1\\boss", L"B0ss-pw"));
    ASSERT_EQ(0u, plat::ShareAccounts::Add(L"srv1", L"data", L"srv1\\clerk", L"Cl3rk-pw"));
    EXPECT_EQ(0u, VerifyAdminAccount(L"srv1", L"boss", L"B0ss-pw"));
    EXPECT_EQ(0u, VerifyAdminAccount(L"srv1", L"srv1\\boss", L"B0ss-pw"));
    EXPECT_EQ(5u, VerifyAdminAccount(L"srv1", L"clerk", L"Cl3rk-pw"));
    EXPECT_EQ(ERROR_LOGON_FAILURE, VerifyAdminAccount(L"srv1", L"boss", L"wrong"));
    EXPECT_EQ(53u, VerifyAdminAccount(L"srv-none", L"boss", L"B0ss-pw"));
    // The successful checks left no connection behind: another password is
    // no credential conflict.
    EXPECT_EQ(ERROR_LOGON_FAILURE, VerifyAdminAccount(L"srv1", L"boss", L"other"));
    plat::PathMap::RemoveShare(L"srv1", L"ADMIN$");
    plat::PathMap::RemoveShare(L"srv1", L"data");
}

TEST(Logons, ImpersonationBelongsToTheCallingThread) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount user("wimp", "Imp-pw1", false);
    ASSERT_TRUE(user.ok());
    // A folder the user can reach (the test data root is the owner's alone).
    const std::string folder = webnative_test::FolderForEveryAccount("imp");
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(87u, ImpersonateUser(L"", L".", L"x"));
    EXPECT_EQ(87u, ImpersonateUser(user.wname().c_str(), L".", nullptr));
    EXPECT_EQ(87u, ImpersonateUser(user.wname().c_str(), std::wstring(260, L'd').c_str(), L"Imp-pw1"));
    EXPECT_EQ(ERROR_LOGON_FAILURE, ImpersonateUser(user.wname().c_str(), L".", L"wrong"));
    EXPECT_FALSE(plat::IsThreadImpersonating());
    // A thread that runs already keeps the process's identity.
    std::promise<void> go;
    std::thread other([&folder, ready = go.get_future()]() mutable {
        ready.wait();
        const int fd = ::open((folder + "/theirs").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    });
    // The computer's own name as the domain means the local accounts.
    ASSERT_EQ(0u, ImpersonateUser(user.wname().c_str(), plat::GetComputerName(true).c_str(), L"Imp-pw1"));
    EXPECT_TRUE(plat::IsThreadImpersonating());
    const int fd = ::open((folder + "/mine").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    go.set_value();
    other.join();
    EXPECT_EQ(0u, plat::RevertThreadToSelf());
    EXPECT_EQ(user.uid(), nox_test::OwnerOf(folder + "/mine"));
    EXPECT_EQ(::getuid(), nox_test::OwnerOf(folder + "/theirs"));
    (void)::unlink((folder + "/mine").c_str());
    (void)::unlink((folder + "/theirs").c_str());
    (void)::rmdir(folder.c_str());
}
