// The remote node probe over a second host of this machine: a data root of its
// own in the host table, its registry and services set up as its own
// installation leaves them, reached through its ADMIN$ share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BlobCipher.h"
#include "CipherTools.h"
#include "DebugLogOn.h"
#include "Frame.h"
#include "HostAccounts.h"
#include "Hosts.h"
#include "Registry.h"
#include "RemoteHost.h"
#include "RemoteNodes.h"
#include "RemoteProbe.h"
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

constexpr const wchar_t* kUser = L"boss";
constexpr const wchar_t* kPassword = L"B0ss-pw";
constexpr const wchar_t* kNoxKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";
constexpr const wchar_t* kServerKey = L"SOFTWARE\\WOW6432Node\\Maelcorp\\ZQ Lumeno Backup";

// Waits of the probe take no time; any thread may sleep on it.
class InstantClock final : public plat::IWaitClock {
public:
    DWORD Ticks() override { return now_.load(); }
    void Sleep(DWORD ms) override { now_ += ms; }

private:
    std::atomic<DWORD> now_{100000};
};

void SetText(const plat::RegKey& key, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), name, value));
}
void SetDword(const plat::RegKey& key, const wchar_t* name, DWORD value) {
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), name, value));
}

// The agent as its setup leaves it, in the host's 64-bit view.
void InstallAgent(const nox_test::RemoteHost& host, const std::wstring& noxKey = kNoxKey) {
    const plat::RegKey version = host.Key(noxKey + L"\\Version");
    SetText(version, L"Major", L"6");
    SetText(version, L"Minor", L"5");
    SetText(version, L"Build", L"4200 (release)");
    SetText(version, L"ProductType", L"1");
    const plat::RegKey web = host.Key(noxKey + L"\\WebService");
    SetDword(web, L"Port", 8014);
    SetText(web, L"URL", L"http://probe-host:8014/WebService");
    SetText(host.Key(noxKey), L"GUID",
            webnative_test::CoreFuncsCall("QxEncryptToString", L"{6A2D8C1E-0B7F-4E11-9C3A-55D1E7A0B942}"));
}

// A backup server: current components key, packed version, role, admin service.
void InstallBackupServer(const nox_test::RemoteHost& host, DWORD serverType) {
    SetDword(host.Key(std::wstring(kServerKey) + L"\\Base\\Components"), L"SERVER", 1);
    const unsigned char packed[16] = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 0x05, 0x0F, 0x09, 0x00};
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(host.Key(std::wstring(kServerKey) + L"\\Products").get(), L"HalcyonYk",
                                                packed, sizeof packed));
    SetDword(host.Key(std::wstring(kServerKey) + L"\\Base"), L"ServerType", serverType);
    const plat::RegKey admin = host.Key(std::wstring(kServerKey) + L"\\Base\\Admin\\YkFuncService");
    SetDword(admin, L"port", 8015);
    SetText(admin, L"transport", L"https");
}

// A 32-bit Windows: one registry view, no x86 program folder.
void MakeThirtyTwoBit(const nox_test::RemoteHost& host) {
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(host.Machine().get(), L"SOFTWARE\\WOW6432Node"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(host.Key(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion").get(),
                                             L"ProgramFilesDir (x86)"));
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = plat::SetWaitClock(&clock_);
        nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    }
    void TearDown() override { plat::SetWaitClock(previous_); }

    InstantClock clock_;
    plat::IWaitClock* previous_ = nullptr;
};

std::string Describe(const NodeFacts& f) {
    std::wstring s = L"sql=" + std::to_wstring(f.sqlServer) + L" exchange=" + std::to_wstring(f.exchange) + L" agent=" +
                     std::to_wstring(f.agent) + L" " + std::to_wstring(f.agentMajor) + L"." +
                     std::to_wstring(f.agentMinor) + L"." + std::to_wstring(f.agentBuild) + L" type=" +
                     std::to_wstring(f.productType) + L" update=" + std::to_wstring(f.updateVersion) + L" port=" +
                     std::to_wstring(f.agentPort) + L" url=" + f.agentUrl + L" uuid=" + f.agentUuid + L" server=" +
                     std::to_wstring(f.backupServer) + L" " + std::to_wstring(f.serverMajor) + L"." +
                     std::to_wstring(f.serverMinor) + L"." + std::to_wstring(f.serverBuild) + L" roles=" +
                     std::to_wstring(f.primary) + std::to_wstring(f.central) + std::to_wstring(f.branch) +
                     std::to_wstring(f.standAlone) + L" admin=" + std::to_wstring(f.serverPort) + L"/" +
                     f.serverProtocol + L" os=" + f.osVersion + L"|" + f.osName + L"|" + f.osType;
    return plat::ToUtf8(s);
}

}  // namespace

// The edge cases of what a host has, as one table: each row sets up a fresh host and
// checks what the probe finds and that the host's remote registry is left as
// it was found.
TEST_F(Probe, WhatAHostHas) {
    using Setup = std::function<void(const nox_test::RemoteHost&)>;
    const std::wstring guid = L"{6A2D8C1E-0B7F-4E11-9C3A-55D1E7A0B942}";
    const struct Row {
        const char* what;
        Setup setup;
        DWORD rc;
        std::function<void(const NodeFacts&)> check;
    } rows[] = {
        {"an agent in the 64-bit view of a 64-bit host", [](const auto& h) { InstallAgent(h); }, 0,
         [&](const NodeFacts& f) {
             EXPECT_TRUE(f.agent);
             EXPECT_EQ(6u, f.agentMajor);
             EXPECT_EQ(5u, f.agentMinor);
             EXPECT_EQ(4200u, f.agentBuild);
             EXPECT_EQ(1u, f.productType);
             EXPECT_EQ(0u, f.updateVersion);  // missing: 0, no failure
             EXPECT_EQ(8014u, f.agentPort);
             EXPECT_EQ(L"http://probe-host:8014/WebService", f.agentUrl);
             EXPECT_EQ(guid, f.agentUuid);
             EXPECT_FALSE(f.backupServer);
             EXPECT_EQ(L"64-bit", f.osType);
         }},
        {"an agent on a 32-bit host, probed from this 64-bit server",
         [](const auto& h) {
             MakeThirtyTwoBit(h);
             InstallAgent(h);
             SetText(h.Key(std::wstring(kNoxKey) + L"\\Version"), L"UpdateVersionNumber", L"12");
             RegDeleteValueW(h.Key(std::wstring(kNoxKey) + L"\\Version").get(), L"ProductType");
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_TRUE(f.agent);
             EXPECT_EQ(0u, f.productType);  // missing: the agent, not the other edition
             EXPECT_EQ(12u, f.updateVersion);
             EXPECT_EQ(L"32-bit", f.osType);
         }},
        {"the agent's keys in the 32-bit view of a 64-bit host are not its",
         [](const auto& h) { InstallAgent(h, L"SOFTWARE\\WOW6432Node\\ZQ\\ZQ Lumeno Nox"); }, 0,
         [](const NodeFacts& f) { EXPECT_FALSE(f.agent); }},
        {"a primary backup server with its central service",
         [](const auto& h) {
             InstallBackupServer(h, 0);
             h.InstallService(L"ZQ Lumeno Tessera (Global)", SERVICE_AUTO_START);
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_TRUE(f.backupServer);
             EXPECT_EQ(15u, f.serverMajor);
             EXPECT_EQ(5u, f.serverMinor);
             EXPECT_EQ(9u, f.serverBuild);
             EXPECT_TRUE(f.primary && f.central);
             EXPECT_FALSE(f.branch || f.standAlone);
             EXPECT_EQ(8015u, f.serverPort);
             EXPECT_EQ(L"https", f.serverProtocol);
         }},
        {"a stand-alone server with a disabled central service and the dashboard sync",
         [](const auto& h) {
             InstallBackupServer(h, 2);
             h.InstallService(L"ZQ Lumeno Tessera (Global)", SERVICE_DISABLED);
             h.InstallService(L"ZQDashboardSync");
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_TRUE(f.standAlone && f.branch);
             EXPECT_FALSE(f.primary || f.central);
         }},
        {"ServerType 1: no role, still version, port and protocol",
         [](const auto& h) {
             InstallBackupServer(h, 1);
             h.InstallService(L"ZQ Lumeno Tessera (Global)");
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_TRUE(f.backupServer);
             EXPECT_FALSE(f.primary || f.central || f.branch || f.standAlone);
             EXPECT_EQ(15u, f.serverMajor);
             EXPECT_EQ(8015u, f.serverPort);
         }},
        {"a backup server of the older name",
         [](const auto& h) {
             SetDword(h.Key(L"SOFTWARE\\WOW6432Node\\Maelcorp\\Halcyon Lumeno Backup\\Base\\Components"), L"SERVER", 1);
             const unsigned char packed[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x02, 0x10, 0x00};
             ASSERT_EQ(
                 ERROR_SUCCESS,
                 plat::RegSetBinary(h.Key(L"SOFTWARE\\WOW6432Node\\Maelcorp\\Halcyon Lumeno Backup\\Products").get(),
                                    L"HalcyonYk", packed, sizeof packed));
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_TRUE(f.backupServer);
             EXPECT_EQ(2u, f.serverMajor);
             EXPECT_EQ(7u, f.serverMinor);
             EXPECT_EQ(16u, f.serverBuild);
             EXPECT_EQ(0u, f.serverPort);  // unread: 0 and empty
             EXPECT_EQ(L"", f.serverProtocol);
         }},
        {"a packed version too short for its word",
         [](const auto& h) {
             SetDword(h.Key(std::wstring(kServerKey) + L"\\Base\\Components"), L"SERVER", 1);
             ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(h.Key(std::wstring(kServerKey) + L"\\Products").get(),
                                                         L"HalcyonYk", "\x01\x02\x03", 3));
         },
         ERROR_INVALID_DATA, nullptr},
        {"SQL Server in the 32-bit view, Exchange by its second key, Windows 6.1 build 42",
         [](const auto& h) {
             ASSERT_EQ(ERROR_SUCCESS,
                       plat::RegSetMultiString(h.Key(L"SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft SQL Server").get(),
                                               L"InstalledInstances", {L"MSSQLSERVER", L"SQLEXPRESS"}));
             (void)h.Key(L"SYSTEM\\CurrentControlSet\\Services\\MSExchangeSA");
             const plat::RegKey nt = h.Key(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
             SetText(nt, L"CurrentVersion", L"6.1");
             SetText(nt, L"CurrentBuild", L"42");
             SetText(nt, L"ProductName", L"Windows Server 2008 R2");
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_TRUE(f.sqlServer && f.exchange);
             EXPECT_EQ(L"6.1(42)", f.osVersion);
             EXPECT_EQ(L"Windows Server 2008 R2", f.osName);
         }},
        {"an empty CurrentBuild and an empty instance list",
         [](const auto& h) {
             ASSERT_EQ(ERROR_SUCCESS, plat::RegSetMultiString(h.Key(L"SOFTWARE\\Microsoft\\Microsoft SQL Server").get(),
                                                              L"InstalledInstances", {}));
             const plat::RegKey nt = h.Key(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
             SetText(nt, L"CurrentVersion", L"6.1");
             SetText(nt, L"CurrentBuild", L"");
         },
         0,
         [](const NodeFacts& f) {
             EXPECT_FALSE(f.sqlServer || f.exchange);
             EXPECT_EQ(L"6.1", f.osVersion);
         }},
        {"an agent without its major version",
         [](const auto& h) {
             InstallAgent(h);
             RegDeleteValueW(h.Key(std::wstring(kNoxKey) + L"\\Version").get(), L"Major");
         },
         ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        nox_test::RemoteHost host({L"probeTable"}, kUser, kPassword);
        host.InstallService(L"RemoteRegistry");
        row.setup(host);
        NodeFacts facts;
        facts.osName = L"untouched";
        EXPECT_EQ(row.rc, ScanRemoteNode(L"probeTable", kUser, kPassword, &facts)) << Describe(facts);
        if (row.check) {
            row.check(facts);
        } else {
            EXPECT_EQ(L"untouched", facts.osName);  // nothing handed on after a failed step
        }
        // Started for the probe, stopped again.
        EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeTable", kUser, kPassword));
        EXPECT_FALSE(plat::IsThreadImpersonating());
        std::vector<CONNECTION_INFO_1> left;
        EXPECT_EQ(0u, NetConnectionEnum(L"probeTable", L"ADMIN$", &left));
        EXPECT_TRUE(left.empty());
    }
}

// Hosts the probe does not get into, and a remote registry that runs already.
TEST_F(Probe, AccessAndTheRemoteRegistryService) {
    nox_test::RemoteHost host({L"probeAccess"}, kUser, kPassword);
    NodeFacts facts;
    EXPECT_EQ(0u, ScanRemoteNode(nullptr, kUser, kPassword, &facts));
    EXPECT_EQ(0u, ScanRemoteNode(L"", kUser, kPassword, &facts));
    EXPECT_EQ(ERROR_LOGON_FAILURE, ScanRemoteNode(L"probeAccess", L"", kPassword, &facts));
    EXPECT_EQ(ERROR_LOGON_FAILURE, ScanRemoteNode(L"probeAccess", kUser, nullptr, &facts));
    EXPECT_EQ(ERROR_LOGON_FAILURE, ScanRemoteNode(L"probeAccess", kUser, L"wrong", &facts));
    EXPECT_EQ(ERROR_BAD_NETPATH, ScanRemoteNode(L"probe-nowhere", kUser, kPassword, &facts));
    // No remote registry service at all.
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, ScanRemoteNode(L"probeAccess", kUser, kPassword, &facts));
    // A disabled one: the service manager's start error.
    host.InstallService(L"RemoteRegistry", SERVICE_DISABLED);
    EXPECT_EQ(ERROR_SERVICE_DISABLED, ScanRemoteNode(L"probeAccess", kUser, kPassword, &facts));
    // Already running: it keeps running.
    host.InstallService(L"RemoteRegistry");
    ASSERT_EQ(0u, Connect(L"probeAccess", kUser, kPassword));
    ASSERT_EQ(0u, StartWindowsService(L"probeAccess"));
    Disconnect(L"probeAccess");
    EXPECT_EQ(0u, ScanRemoteNode(L"probeAccess", kUser, kPassword, &facts));
    EXPECT_EQ(SERVICE_RUNNING, webnative_test::RemoteRegistryState(L"probeAccess", kUser, kPassword));
    ASSERT_EQ(0u, Connect(L"probeAccess", kUser, kPassword));
    EXPECT_EQ(0u, StopWindowsService(L"probeAccess"));
    Disconnect(L"probeAccess");
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeAccess", kUser, kPassword));
}

// An address that does not connect is probed under its reverse name, down to
// the final disconnection; an IPv6 host under its redirector name.
TEST_F(Probe, AddressesAndReverseNames) {
    nox_test::RemoteHost byName({L"probeByName"}, kUser, kPassword);
    byName.InstallService(L"RemoteRegistry");
    InstallAgent(byName);
    nox_test::RemoteHost byV6({L"fd00--77.ipv6-literal.net"}, kUser, kPassword);
    byV6.InstallService(L"RemoteRegistry");
    const std::string table = nox_test::TestDataRoot() + "/resolver";
    (void)::mkdir(table.c_str(), 0700);
    nox_test::WriteHostFile(table + "/hosts", "10.77.0.5 probeByName\n");
    NodeFacts facts;
    EXPECT_EQ(0u, ScanRemoteNode(L"10.77.0.5", kUser, kPassword, &facts));
    EXPECT_TRUE(facts.agent);
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeByName", kUser, kPassword));
    std::vector<CONNECTION_INFO_1> left;
    EXPECT_EQ(0u, NetConnectionEnum(L"probeByName", L"ADMIN$", &left));
    EXPECT_TRUE(left.empty());
    // No reverse name: the first connection error.
    EXPECT_EQ(ERROR_BAD_NETPATH, ScanRemoteNode(L"10.77.0.6", kUser, kPassword, &facts));
    NodeFacts v6;
    EXPECT_EQ(0u, ScanRemoteNode(L"fd00::77", kUser, kPassword, &v6));
    EXPECT_EQ(L"64-bit", v6.osType);
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"fd00::77", kUser, kPassword));
    (void)::unlink((table + "/hosts").c_str());
}

// Two threads probing one host: neither loses the remote registry under it,
// and the last one out stops it.
TEST_F(Probe, TwoThreadsProbingOneHost) {
    nox_test::RemoteHost host({L"probeShared"}, kUser, kPassword);
    host.InstallService(L"RemoteRegistry");
    InstallAgent(host);
    const int rounds = nox_test::LongTests() ? 40 : 6;
    std::atomic<int> failures{0};
    auto probe = [&] {
        for (int i = 0; i < rounds; ++i) {
            NodeFacts facts;
            const DWORD rc = ScanRemoteNode(L"probeShared", kUser, kPassword, &facts);
            if (rc != 0 || facts.agentMajor != 6) {
                ++failures;
                ADD_FAILURE() << "round " << i << ": " << rc;
            }
        }
    };
    std::thread a(probe), b(probe);
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeShared", kUser, kPassword));
}

// A probe that comes while the host's remote registry is still stopping (its
// process ends half a second after the stop control) waits for the stop, starts
// the service again and leaves it stopped.
TEST_F(Probe, AServiceStillStopping) {
    nox_test::RemoteHost host({L"probeStopping"}, kUser, kPassword);
    host.InstallService(L"RemoteRegistry");
    const wchar_t* image = L"/bin/sh -c \"trap 'sleep 0.5; exit 0' TERM; for i in $(seq 3000); do sleep 0.1; done\"";
    const plat::RegKey entry = host.Key(L"SYSTEM\\CurrentControlSet\\Services\\RemoteRegistry");
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(entry.get(), L"ImagePath", image, REG_EXPAND_SZ));
    InstallAgent(host);
    ASSERT_EQ(0u, Connect(L"probeStopping", kUser, kPassword));
    ASSERT_EQ(0u, StartWindowsService(L"probeStopping"));
    ::usleep(200000);  // the shell sets its trap
    ASSERT_EQ(0u, StopWindowsService(L"probeStopping"));
    Disconnect(L"probeStopping");
    NodeFacts facts;
    EXPECT_EQ(0u, ScanRemoteNode(L"probeStopping", kUser, kPassword, &facts));
    EXPECT_EQ(6u, facts.agentMajor);
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeStopping", kUser, kPassword));
}

// The DOV application: through the local account for a remote host.
TEST_F(Probe, TheDovApplication) {
    nox_test::RemoteHost host({L"probeDov"}, kUser, kPassword);
    host.InstallService(L"RemoteRegistry");
    const plat::RegKey web = host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer");
    SetDword(web, L"Port", 8443);
    SetText(web, L"URL", L"https://probe-dov:8443/");
    DovFacts facts;
    // Missing arguments: nothing done.
    EXPECT_EQ(0u, GetRemoteDovInfo(L"x", L".", L"y", L"", kUser, kPassword, &facts));
    EXPECT_EQ(0u, GetRemoteDovInfo(nullptr, L".", L"y", L"probeDov", kUser, kPassword, &facts));
    EXPECT_FALSE(facts.installed);
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount local("wdov", "D0v-pw1", true);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(ERROR_LOGON_FAILURE,
              GetRemoteDovInfo(local.wname().c_str(), L".", L"wrong", L"probeDov", kUser, kPassword, &facts));
    EXPECT_EQ(0u, GetRemoteDovInfo(local.wname().c_str(), L"", L"D0v-pw1", L"probeDov", kUser, kPassword, &facts));
    EXPECT_FALSE(facts.installed);  // the web server's key alone is not the application
    (void)host.Key(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV");
    EXPECT_EQ(0u, GetRemoteDovInfo(local.wname().c_str(), L".", L"D0v-pw1", L"probeDov", kUser, kPassword, &facts));
    EXPECT_TRUE(facts.installed);
    EXPECT_EQ(8443u, facts.port);
    EXPECT_EQ(L"https://probe-dov:8443/", facts.url);
    EXPECT_FALSE(plat::IsThreadImpersonating());
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeDov", kUser, kPassword));
}

// With the debug switch on, the probe's steps are in the log; its password is not.
TEST_F(Probe, TheDebugLogTellsTheStepsAndNoPassword) {
    const webnative_test::DebugLogOn debugLog;
    nox_test::RemoteHost host({L"probeLog"}, kUser, kPassword);
    NodeFacts facts;
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, ScanRemoteNode(L"probeLog", kUser, kPassword, &facts));
    host.InstallService(L"RemoteRegistry");
    EXPECT_EQ(0u, ScanRemoteNode(L"probeLog", kUser, kPassword, &facts));
    EXPECT_TRUE(webnative_test::WaitRemoteRegistryStopped(L"probeLog", kUser, kPassword));
    const std::string log = debugLog.Text();
    for (const char* line : {"Begin Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_scanRemoteNode",
                             "SERVICE DOES NOT EXIST", "Begin StartWindowsService", "Begin CheckAdminRights",
                             "End CheckSQLServerInstallation1 dwRet=2", "End CheckSQLServerInstallation2 dwRet=0",
                             "End Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_scanRemoteNode"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    EXPECT_EQ(std::string::npos, log.find(plat::ToUtf8(kPassword)));
}

// This computer is probed without a connection, under the account given.
TEST_F(Probe, ThisComputerUnderTheAccountGiven) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount account("wprobe", "Pr0be-pw", true);
    ASSERT_TRUE(account.ok());
    plat::testing::ScopedServices services;
    services.backend.Add(L"RemoteRegistry", {.state = SERVICE_RUNNING});
    {
        plat::RegKey entry;  // as its installation leaves it
        ASSERT_EQ(ERROR_SUCCESS,
                  entry.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\RemoteRegistry"));
        plat::RegKey version;
        ASSERT_EQ(ERROR_SUCCESS, version.Create(HKEY_LOCAL_MACHINE, std::wstring(kNoxKey) + L"\\Version"));
        SetText(version, L"Major", L"7");
        SetText(version, L"Minor", L"0");
        SetText(version, L"Build", L"100");
        plat::RegKey web;
        ASSERT_EQ(ERROR_SUCCESS, web.Create(HKEY_LOCAL_MACHINE, std::wstring(kNoxKey) + L"\\WebService"));
        SetDword(web, L"Port", 8014);
        SetText(web, L"URL", L"http://here:8014/");
        plat::RegKey nox;
        ASSERT_EQ(ERROR_SUCCESS, nox.Open(HKEY_LOCAL_MACHINE, kNoxKey, KEY_ALL_ACCESS));
        SetText(nox, L"GUID", L"");
    }
    const std::wstring local = plat::GetComputerName(true);
    NodeFacts facts;
    EXPECT_EQ(ERROR_LOGON_FAILURE, ScanRemoteNode(local.c_str(), account.wname().c_str(), L"wrong", &facts));
    EXPECT_EQ(0u, ScanRemoteNode(local.c_str(), (L".\\" + account.wname()).c_str(), L"Pr0be-pw", &facts));
    EXPECT_TRUE(facts.agent);
    EXPECT_EQ(7u, facts.agentMajor);
    EXPECT_EQ(L"", facts.agentUuid);
    EXPECT_EQ(0, services.backend.Find(L"RemoteRegistry")->starts);
    EXPECT_FALSE(plat::IsThreadImpersonating());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kNoxKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\RemoteRegistry");
}
