// Guest tools: the setup programs found on CD drives (drives of the
// instrumentation layer, their folders given through the path table) and
// run by absolute path with fixed arguments (recording scripts), the search
// limits on a fake clock, the tools' service and state, version texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Files.h"
#include "Guest/GuestTools.h"
#include "Registry.h"
#include "StandbyFuncsGuest.h"
#include "TestSupport.h"
#include "Text.h"
#include "WmiLayer.h"

using namespace WmiLayer;
namespace fs = std::filesystem;

namespace {

// CD drives X: and Y: (folders of their own) that hold a medium, a board of
// the given maker, and the services named.
struct Host {
    Host(const std::wstring& board, std::vector<std::wstring> services) {
        x = nox_test::MakeTempFolder("cdx");
        y = nox_test::MakeTempFolder("cdy");
        plat::PathMap::SetDrive(L'X', x);
        plat::PathMap::SetDrive(L'Y', y);
        ResetProvidersForTesting();
        RegisterClassProvider(L"root\\cimv2", L"Win32_CDROMDrive", [] {
            std::vector<WbemClassObject> list;
            for (const wchar_t* d : {L"X:", L"Y:"}) {
                WbemClassObject o;
                o.properties[L"Drive"] = WmiValue::Text(d);
                o.properties[L"Availability"] = WmiValue::Number(3);
                list.push_back(o);
            }
            return list;
        });
        RegisterClassProvider(L"root\\cimv2", L"Win32_BaseBoard", [board] {
            WbemClassObject o;
            o.properties[L"Manufacturer"] = WmiValue::Text(board);
            return std::vector<WbemClassObject>{o};
        });
        RegisterClassProvider(L"root\\cimv2", L"Win32_Service", [services] {
            std::vector<WbemClassObject> list;
            for (const std::wstring& s : services) {
                WbemClassObject o;
                o.properties[L"Name"] = WmiValue::Text(s);
                list.push_back(o);
            }
            return list;
        });
        SetGuestToolsClockForTesting([this] { return now; },
                                     [this](DWORD ms) {
                                         now += ms / 1000;
                                         ++pauses;
                                     });
    }
    ~Host() {
        SetGuestToolsClockForTesting(nullptr, nullptr);
        ResetProvidersForTesting();
        plat::PathMap::RemoveDrive(L'X');
        plat::PathMap::RemoveDrive(L'Y');
    }
    std::string x, y;
    int64_t now = 1000;
    int pauses = 0;
};

// A setup program that records its arguments beside itself and exits with code.
void Program(const std::string& path, int code) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
}

TEST(GuestTools, VMwareToolsFromTheFirstDriveThatHoldsThem) {
    Host host(L"VMware, Inc.", {});
    // Y: holds only the setup program; X: and Y: both hold both files after that.
    Program(host.y + "/setup64.exe", 3);
    int tries = 0;
    SetGuestToolsClockForTesting([&] { return host.now; },
                                 [&](DWORD ms) {
                                     host.now += ms / 1000;
                                     if (++tries == 2) {
                                         Program(host.x + "/setup64.exe", 7);
                                         std::ofstream(host.x + "/VMware Tools.msi") << "m";
                                         std::ofstream(host.y + "/VMware Tools.msi") << "m";
                                     }
                                 });
    EXPECT_EQ(InstallVMwareTools(), 7u);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(nox_test::ReadHostFile(host.x + "/setup64.exe.args"), "/s\n/v/qn\nREBOOT=R\n");
    EXPECT_FALSE(fs::exists(host.y + "/setup64.exe.args"));
}

TEST(GuestTools, VMwareToolsSearchEndsAfter180Seconds) {
    Host host(L"VMware, Inc.", {});
    EXPECT_EQ(InstallVMwareTools(), 2u);
    EXPECT_EQ(host.pauses, 36);  // 5-second pauses until 180 seconds have passed
}

TEST(GuestTools, VMwareToolsServicePresentAndItsState) {
    Host host(L"VMware, Inc.", {});
    bool installed = true, running = true;
    ASSERT_EQ(CheckVMToolStatus(&installed, &running), 0u);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(running);

    // The service entry exists, its program does not run.
    Program(host.x + "/setup64.exe", 0);
    std::ofstream(host.x + "/VMware Tools.msi") << "m";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VMTools", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(plat::RegSetString(key, L"ImagePath", L"\"/bin/sleep\" 100"), 0);
    EXPECT_EQ(InstallVMwareTools(), 0u);
    EXPECT_FALSE(fs::exists(host.x + "/setup64.exe.args"));
    ASSERT_EQ(CheckVMToolStatus(&installed, &running), 0u);
    EXPECT_TRUE(installed);
    // A sleep of this test may or may not run elsewhere: ask the state while one surely runs.
    const pid_t child = nox_test::RunInChild([] {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        return 1;
    });
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        ASSERT_EQ(CheckVMToolStatus(&installed, &running), 0u);
        seen = running;
        if (!seen) ::usleep(10000);
    }
    EXPECT_TRUE(seen);
    ::kill(child, SIGKILL);
    nox_test::WaitChild(child);
    RegCloseKey(key);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VMTools"), 0);
    DWORD state = 0;
    EXPECT_EQ(QueryServiceState(L"VMTools", &state), 1060u);
    EXPECT_EQ(QueryServiceState(nullptr, &state), 0x80070057u);
}

TEST(GuestTools, IntegrationServicesOnAHyperVGuest) {
    const std::string setup = IsX86Processor() ? "/support/x86/setup.exe" : "/support/amd64/setup.exe";
    {
        Host host(L"Microsoft Corporation", {});
        Program(host.y + setup, 0);
        EXPECT_EQ(InstallIntegrationService(true, false), 0u);
        EXPECT_EQ(nox_test::ReadHostFile(host.y + setup + ".args"), "/quiet\n/norestart\n");
        Program(host.x + setup, 5);
        EXPECT_EQ(InstallIntegrationService(false, true), 5u);
        EXPECT_EQ(nox_test::ReadHostFile(host.x + setup + ".args"), "");
    }
    {
        // Not a Hyper-V guest, or the services are there: nothing runs.
        Host host(L"VMware, Inc.", {});
        Program(host.x + setup, 5);
        EXPECT_EQ(InstallIntegrationService(true, true), 0u);
        Host guest(L"MICROSOFT CORPORATION", {L"vmicheartbeat"});
        EXPECT_EQ(InstallIntegrationService(true, true), 0u);
        EXPECT_FALSE(fs::exists(host.x + setup + ".args"));
    }
    {
        Host host(L"Microsoft Corporation", {});
        EXPECT_EQ(InstallIntegrationService(true, true), 2u);
        EXPECT_EQ(host.pauses, 30);
    }
}

TEST(GuestTools, VersionTexts) {
    uint32_t a = 9, b = 9, c = 9;
    EXPECT_EQ(GetVersionByString(L"6.7.1", &a, &b, &c), 0);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({6, 7, 1}));
    EXPECT_EQ(GetVersionByString(L"8.2", &a, &b, &c), 0);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({8, 2, 1}));
    EXPECT_EQ(GetVersionByString(L"", &a, &b, &c), -1);
    // No VDDK installed: the empty key is made, the value is missing.
    EXPECT_NE(GetVddkVersion(&a, &b, &c), 0u);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({0, 0, 0}));

    // A 32-bit library (PE machine 0x14C): 0 and version 0.0.0.
    const std::string vddk = nox_test::MakeTempFolder("vddk");
    fs::create_directories(vddk + "/bin/vddk64/bin");
    std::string pe(0x100, '\0');
    pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = '\x80';
    pe.replace(0x80, 6, std::string("PE\0\0\x4C\x01", 6));
    nox_test::WriteHostFile(vddk + "/bin/vddk64/bin/vixDiskLib.dll", pe);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wow6432Node\\VMware, Inc.\\VMware Virtual Disk Development Kit",
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        0);
    ASSERT_EQ(plat::RegSetString(key, L"InstallPath", plat::FromUtf8(vddk)), 0);
    RegCloseKey(key);
    a = b = c = 9;
    EXPECT_EQ(GetVddkVersion(&a, &b, &c), 0u);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({0, 0, 0}));
}

}  // namespace
