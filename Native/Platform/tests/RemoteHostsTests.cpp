#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>
#include <thread>

#include "HostNames.h"
#include "Registry.h"
#include "RemoteHost.h"
#include "RemoteHosts.h"
#include "ServiceConfig.h"
#include "ServiceControl.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Token.h"

namespace {

DWORD ConnectAdminShare(const std::wstring& host, const std::wstring& user, const std::wstring& password) {
    std::wstring remote = L"\\\\" + host + L"\\ADMIN$";
    wchar_t noDevice[] = L"";
    NETRESOURCEW resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpLocalName = noDevice;
    resource.lpRemoteName = remote.data();
    return WNetAddConnection2W(&resource, password.c_str(), user.c_str(), 0);
}

void DropAdminShare(const std::wstring& host) {
    (void)WNetCancelConnection2W((L"\\\\" + host + L"\\ADMIN$").c_str(), 0, TRUE);
}

// The state of a service through the host's service manager; 0 when it
// cannot be read.
DWORD StateOf(const wchar_t* host, const wchar_t* service) {
    SC_HANDLE manager = OpenSCManagerW(host, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return 0;
    SC_HANDLE s = OpenServiceW(manager, service, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    const bool read = s && QueryServiceStatus(s, &status);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(manager);
    return read ? status.dwCurrentState : 0;
}

// Starts or stops a service of the host through its service manager: true
// when the call succeeded.
bool StartOrStop(const wchar_t* host, const wchar_t* name, bool start) {
    SC_HANDLE manager = OpenSCManagerW(host, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS status{};
    const bool done = service && (start ? StartServiceW(service, 0, nullptr)
                                        : ControlService(service, SERVICE_CONTROL_STOP, &status));
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return done;
}

std::wstring HostString(HKEY root, const wchar_t* path, const wchar_t* value, LSTATUS* rc) {
    plat::RegKey key;
    std::wstring text;
    *rc = key.Open(root, path);
    if (*rc == ERROR_SUCCESS) *rc = plat::RegGetString(key.get(), value, &text);
    return text;
}

}  // namespace

TEST(RemoteHosts, TheHostTable) {
    nox_test::RemoteHost host({L"rhTable", L"rhtable.corp.example"}, L"admin", L"Adm-pw1");
    std::string root;
    EXPECT_TRUE(plat::HostDataRoot(L"RHTABLE", &root));
    EXPECT_EQ(host.root(), root);
    EXPECT_TRUE(plat::HostDataRoot(L"\\\\rhtable.corp.example", &root));
    EXPECT_FALSE(plat::HostDataRoot(L"rhtable.corp", &root));
    EXPECT_FALSE(plat::HostDataRoot(L"", &root));
    EXPECT_TRUE(plat::IsThisMachineName(nullptr));
    EXPECT_TRUE(plat::IsThisMachineName(plat::ToLower(plat::GetComputerName(true)).c_str()));
    EXPECT_FALSE(plat::IsThisMachineName(L"rhTable"));
}

// Who reaches a host's registry and service manager: a session with a
// connection to its ADMIN$, and for the registry only while its
// RemoteRegistry runs.
TEST(RemoteHosts, ReachingTheRegistryAndTheServiceManager) {
    nox_test::RemoteHost host({L"rhReach"}, L"admin", L"Adm-pw1");
    HKEY key = nullptr;
    struct Row {
        const char* what;
        const wchar_t* machine;
        DWORD registry, manager;
    };
    auto check = [&](const Row& row) {
        HKEY got = nullptr;
        EXPECT_EQ(row.registry, static_cast<DWORD>(RegConnectRegistryW(row.machine, HKEY_LOCAL_MACHINE, &got)))
            << row.what;
        if (got) RegCloseKey(got);
        SetLastError(0);
        SC_HANDLE manager = OpenSCManagerW(row.machine, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_EQ(row.manager, manager ? 0u : GetLastError()) << row.what;
        if (manager) CloseServiceHandle(manager);
    };
    check({"a host the table does not name", L"rh-nowhere", 53, 53});
    check({"no connection to the host", L"rhReach", 5, 5});
    ASSERT_EQ(0u, ConnectAdminShare(L"rhReach", L"rhReach\\admin", L"Adm-pw1"));
    check({"no RemoteRegistry service", L"rhReach", 53, 0});
    host.InstallService(L"RemoteRegistry");
    check({"RemoteRegistry stopped", L"\\\\rhReach", 53, 0});
    EXPECT_EQ(SERVICE_STOPPED, StateOf(L"rhReach", L"RemoteRegistry"));
    // This machine's service manager knows nothing of the host's services.
    EXPECT_EQ(0u, StateOf(nullptr, L"RemoteRegistry"));
    {
        SC_HANDLE manager = OpenSCManagerW(L"rhReach", nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, L"RemoteRegistry", SERVICE_ALL_ACCESS);
        ASSERT_NE(nullptr, service);
        DWORD startType = 0;
        EXPECT_EQ(0u, plat::GetServiceStartTypeOf(service, &startType));
        EXPECT_EQ(SERVICE_DEMAND_START, startType);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    EXPECT_TRUE(StartOrStop(L"rhReach", L"RemoteRegistry", true));
    EXPECT_EQ(SERVICE_RUNNING, StateOf(L"rhReach", L"RemoteRegistry"));
    check({"RemoteRegistry running", L"rhReach", 0, 0});
    check({"this machine", nullptr, 0, 0});
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegConnectRegistryW(L"rhReach", HKEY_CURRENT_USER, &key));

    // Another logon session of this process holds no connection to the host.
    HANDLE token = nullptr;
    ASSERT_EQ(0u, plat::LogonUser(L"other", L"", L"", LOGON32_LOGON_NEW_CREDENTIALS, &token));
    std::thread([&] {
        ASSERT_EQ(0u, plat::ImpersonateToken(token));
        HKEY got = nullptr;
        EXPECT_EQ(5, RegConnectRegistryW(L"rhReach", HKEY_LOCAL_MACHINE, &got));
        EXPECT_EQ(0u, plat::RevertThreadToSelf());
    }).join();
    CloseHandle(token);

    EXPECT_TRUE(StartOrStop(L"rhReach", L"RemoteRegistry", false));
    for (int i = 0; i < 200 && StateOf(L"rhReach", L"RemoteRegistry") != SERVICE_STOPPED; ++i) ::usleep(10000);
    check({"RemoteRegistry stopped again", L"rhReach", 53, 0});
    DropAdminShare(L"rhReach");
    check({"the connection cancelled", L"rhReach", 5, 5});
}

// Keys opened from a host's root are the host's: its values, its writes,
// both registry views; this machine's registry is not touched.
TEST(RemoteHosts, KeysOfTheHostsRegistry) {
    nox_test::RemoteHost host({L"rhKeys"}, L"admin", L"Adm-pw1");
    host.InstallService(L"RemoteRegistry");
    {
        plat::RegKey product = host.Key(L"SOFTWARE\\ZQ\\RemoteProbeTest");
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(product.get(), L"Where", L"the host"));
        plat::RegKey wow = host.Key(L"SOFTWARE\\WOW6432Node\\ZQ\\RemoteProbeTest");
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(wow.get(), L"Where", L"the host, 32-bit"));
    }
    ASSERT_EQ(0u, ConnectAdminShare(L"rhKeys", L"rhKeys\\admin", L"Adm-pw1"));
    EXPECT_TRUE(StartOrStop(L"rhKeys", L"RemoteRegistry", true));
    plat::RegKey machine;
    ASSERT_EQ(ERROR_SUCCESS, RegConnectRegistryW(L"rhKeys", HKEY_LOCAL_MACHINE, machine.put()));
    LSTATUS rc = 0;
    EXPECT_EQ(L"the host", HostString(machine.get(), L"SOFTWARE\\ZQ\\RemoteProbeTest", L"Where", &rc));
    EXPECT_EQ(ERROR_SUCCESS, rc);
    {
        plat::RegKey wow;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(machine.get(), L"SOFTWARE\\ZQ\\RemoteProbeTest", 0,
                                               KEY_READ | KEY_WOW64_32KEY, wow.put()));
        std::wstring where;
        EXPECT_EQ(ERROR_SUCCESS, plat::RegGetString(wow.get(), L"Where", &where));
        EXPECT_EQ(L"the host, 32-bit", where);
    }
    (void)HostString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\RemoteProbeTest", L"Where", &rc);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);
    {
        plat::RegKey written;
        ASSERT_EQ(ERROR_SUCCESS, written.Create(machine.get(), L"SOFTWARE\\ZQ\\Written"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(written.get(), L"By", 7));
    }
    DWORD by = 0;
    {
        plat::RegKey back;
        ASSERT_EQ(ERROR_SUCCESS, back.Open(host.Machine().get(), L"SOFTWARE\\ZQ\\Written"));
        EXPECT_EQ(ERROR_SUCCESS, plat::RegGetDword(back.get(), L"By", &by));
        EXPECT_EQ(7u, by);
    }
    // The host's Windows facts are there as on any machine.
    EXPECT_FALSE(
        HostString(machine.get(), L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName", &rc).empty());
    // Another host's registry takes no part in this machine's transactions.
    HTRANSACTION txn = CreateTransaction();
    HKEY inside = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegOpenKeyTransactedW(machine.get(), L"SOFTWARE", 0, KEY_READ, &inside, txn, nullptr));
    CloseTransaction(txn);
    EXPECT_TRUE(StartOrStop(L"rhKeys", L"RemoteRegistry", false));
    DropAdminShare(L"rhKeys");
}

// The Windows version as the system reports itself, in both views.
TEST(RemoteHosts, WindowsVersionValues) {
    for (const DWORD view : {0u, static_cast<DWORD>(KEY_WOW64_32KEY)}) {
        plat::RegKey nt;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                               0, KEY_READ | view, nt.put()));
        std::wstring version, build, product;
        EXPECT_EQ(ERROR_SUCCESS, plat::RegGetString(nt.get(), L"CurrentVersion", &version));
        EXPECT_EQ(L"6.3", version);
        EXPECT_EQ(ERROR_SUCCESS, plat::RegGetString(nt.get(), L"CurrentBuild", &build));
        plat::OsVersionInfo os;
        ASSERT_TRUE(plat::GetOsVersion(&os));
        EXPECT_EQ(std::to_wstring(os.buildNumber), build);
        EXPECT_EQ(ERROR_SUCCESS, plat::RegGetString(nt.get(), L"ProductName", &product));
        EXPECT_NE(std::wstring::npos, product.find(L"Windows"));
    }
}

// The host's own name table answers for localhost; an empty name is refused
// before the resolver is asked.
TEST(HostNames, LocalhostResolvesThroughTheHostsTable) {
    std::wstring official;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), plat::GetOfficialHostName(L"localhost", &official));
    EXPECT_FALSE(official.empty());
    std::vector<std::wstring> addresses{L"kept"};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), plat::GetHostAddresses(L"localhost", &addresses));
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_EQ(L"kept", addresses[0]);  // appended
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), L"127.0.0.1"), addresses.end());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), plat::GetOfficialHostName(L"", &official));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), plat::GetHostAddresses(L"", &addresses));
}
