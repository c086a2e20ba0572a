// Offline edits of a guest's hives: each export changes exactly the values it
// states (read back through python3-hivex) and nothing else; missing, damaged
// and linked hive files and names that would leave their key are refused with
// the file left as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Errors.h"
#include "Hive/HiveEdits.h"
#include "HiveTestSupport.h"
#include "RegistryHive.h"
#include "StandbyFuncsHive.h"

namespace fs = std::filesystem;
using namespace hive_test;

namespace {

const std::vector<std::string> kSystem = {
    "Select|Current|dword|1",
    "ControlSet001\\Services\\Tcpip\\Parameters|Domain|sz|corp.example",
    "ControlSet001\\Services\\Tcpip\\Parameters|HostName|sz|oldhost",
    "ControlSet001\\Control\\ComputerName\\ComputerName|ComputerName|sz|OLDHOST",
    "ControlSet001\\Control\\ComputerName\\ActiveComputerName|ComputerName|sz|OLDHOST",
    "ControlSet001\\Services\\NoxSvc|Start|dword|3",
    "ControlSet001\\Services\\NoxSvc|ImagePath|expand|C:\\Nox\\nox.exe",
    "ControlSet002\\Services\\NoxSvc|Start|dword|3",
    "MountedDevices|\\DosDevices\\C:|binary|12345678000010000000",
};
const std::vector<std::string> kSoftware = {
    "Microsoft\\Windows NT\\CurrentVersion|CurrentVersion|sz|5.2",
    "Microsoft\\Windows NT\\CurrentVersion|CSDVersion|sz|Service Pack 2",
    "Policies\\Microsoft\\Windows NT|Other|dword|7",
};

TEST(HiveEdits, HostNameInCurrentControlSet) {
    REQUIRE_HIVEX();
    const struct {
        const char* current;
        const wchar_t* name;
        const wchar_t* netbios;
        const char* set;
    } cases[] = {{"1", L"host-fifteen-ch", L"host-fifteen-ch", "ControlSet001"},
                 {"1", L"host-sixteen-chr", L"host-sixteen-ch", "ControlSet001"},
                 {"12", L"web01", L"web01", "ControlSet012"}};
    for (const auto& c : cases) {
        std::vector<std::string> system = kSystem;
        system[0] = std::string("Select|Current|dword|") + c.current;
        Guest g = MakeGuest(system, kSoftware);
        HiveDump before = Dump(g.System());
        ASSERT_EQ(ChangeProductionHostName(g.Folder(), c.name), 0u);
        const std::string cs = std::string("\\") + c.set;
        HiveDump changes = {
            {"V " + cs + "\\Services\\Tcpip\\Parameters|HostName", Sz(c.name)},
            {"V " + cs + "\\Services\\Tcpip\\Parameters|NV Hostname", Sz(c.name)},
            {"V " + cs + "\\Control\\ComputerName\\ComputerName|ComputerName", Sz(c.netbios)},
            {"V " + cs + "\\Control\\ComputerName\\ActiveComputerName|ComputerName", Sz(c.netbios)},
        };
        // A control set that did not exist gets its keys.
        if (std::string(c.set) != "ControlSet001") {
            for (const char* k : {"", "\\Services", "\\Services\\Tcpip", "\\Services\\Tcpip\\Parameters", "\\Control",
                                  "\\Control\\ComputerName", "\\Control\\ComputerName\\ComputerName",
                                  "\\Control\\ComputerName\\ActiveComputerName"}) {
                changes["K " + cs + k] = "";
            }
        }
        ExpectOnlyChanged(before, Dump(g.System()), changes);
    }
}

TEST(HiveEdits, SoftwareHiveValues) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, kSoftware);
    HiveDump before = Dump(g.Software());
    ASSERT_EQ(DisableShutDownEventTracker(g.Folder()), 0u);
    ASSERT_EQ(InjectScript(g.Folder(), L"\\ZQ\\Failover", L"<script>job 7</script>"), 0u);
    ASSERT_EQ(PrepareNoxForFailover(g.Folder(), L"HyperV"), 0u);
    ExpectOnlyChanged(before, Dump(g.Software()),
                      {{"K \\Policies\\Microsoft\\Windows NT\\Reliability", ""},
                       {"V \\Policies\\Microsoft\\Windows NT\\Reliability|ShutdownReasonOn", Dword(0)},
                       {"K \\ZQ", ""},
                       {"K \\ZQ\\Failover", ""},
                       {"V \\ZQ\\Failover|FailoverJobScript", Sz(L"<script>job 7</script>")},
                       {"V \\ZQ\\Failover|FailoverVMRebootFlag", Sz(L"1")},
                       {"K \\ZQ\\ZQ Lumeno Nox", ""},
                       {"V \\ZQ\\ZQ Lumeno Nox|FailoverVMType", Sz(L"HyperV")}});
    DWORD major = 9, minor = 9, sp = 9;
    ASSERT_EQ(RegGetWinNTVerion(g.Folder(), &major, &minor, &sp), 0u);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 2u);
    EXPECT_EQ(sp, 2u);
}

TEST(HiveEdits, ServiceStartKeepsOtherValues) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, kSoftware);
    HiveDump before = Dump(g.System());
    ASSERT_EQ(SetNoxServiceStart(g.Folder(), L"noxsvc"), 0u);
    ExpectOnlyChanged(before, Dump(g.System()), {{"V \\ControlSet001\\Services\\NoxSvc|Start", Dword(2)}});
}

TEST(HiveEdits, NamesThatWouldLeaveTheirKeyAreRefused) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, kSoftware);
    const std::string system = nox_test::ReadHostFile(g.System());
    const std::string software = nox_test::ReadHostFile(g.Software());
    for (const wchar_t* bad : {L"..\\Select", L"a\\b", L"", L".", L".."}) {
        EXPECT_EQ(SetNoxServiceStart(g.Folder(), bad), ERROR_INVALID_PARAMETER) << plat::ToUtf8(bad);
    }
    for (const wchar_t* bad : {L"ZQ\\x", L"\\..\\x", L"\\a\\\\b", L"\\", L"\\a\\.\\b", L"\\a\\"}) {
        EXPECT_EQ(InjectScript(g.Folder(), bad, L"s"), ERROR_INVALID_PARAMETER) << plat::ToUtf8(bad);
    }
    EXPECT_EQ(nox_test::ReadHostFile(g.System()), system);
    EXPECT_EQ(nox_test::ReadHostFile(g.Software()), software);
}

TEST(HiveEdits, MissingDamagedAndLinkedHives) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, {});
    // No SOFTWARE hive: 10, and no file appears.
    EXPECT_EQ(PrepareNoxForFailover(g.Folder(), L"HyperV"), ERROR_BAD_ENVIRONMENT);
    DWORD a, b, c;
    EXPECT_EQ(RegGetWinNTVerion(g.Folder(), &a, &b, &c), ERROR_BAD_ENVIRONMENT);
    EXPECT_FALSE(fs::exists(g.Software()));
    EXPECT_EQ(AdjustVirtualCDDriveLetter_HyperV(g.Folder() + L"\\none", 0, 1), ERROR_BAD_ENVIRONMENT);

    // A damaged header: refused, every byte left as it was.
    std::string bytes = nox_test::ReadHostFile(g.System());
    bytes[0x1FC] = static_cast<char>(bytes[0x1FC] ^ 0x5A);  // the header checksum
    nox_test::WriteHostFile(g.System(), bytes);
    EXPECT_EQ(ChangeProductionHostName(g.Folder(), L"newname"), kErrorBadDb);
    EXPECT_EQ(SetNoxServiceStart(g.Folder(), L"NoxSvc"), kErrorBadDb);
    EXPECT_EQ(nox_test::ReadHostFile(g.System()), bytes);
    bytes.replace(0, 4, "XXXX");
    nox_test::WriteHostFile(g.System(), bytes);
    EXPECT_EQ(InjectSCSIDriver(g.Folder()), kErrorBadDb);
    EXPECT_EQ(nox_test::ReadHostFile(g.System()), bytes);

    // A hive file that is a link to a hive elsewhere is never edited.
    std::string elsewhere = nox_test::MakeTempFolder("elsewhere") + "/SOFTWARE";
    MakeHive(elsewhere, kSoftware);
    const std::string kept = nox_test::ReadHostFile(elsewhere);
    fs::create_symlink(elsewhere, g.Software());
    EXPECT_EQ(PrepareNoxForFailover(g.Folder(), L"HyperV"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(nox_test::ReadHostFile(elsewhere), kept);
    // ... nor one reached through a linked folder.
    fs::remove(g.Software());
    std::string configElsewhere = nox_test::MakeTempFolder("cfg");
    fs::copy_file(elsewhere, configElsewhere + "/SOFTWARE");
    fs::rename(g.windows + "/System32/config", g.windows + "/System32/config.old");
    fs::create_directory_symlink(configElsewhere, g.windows + "/System32/config");
    EXPECT_EQ(PrepareNoxForFailover(g.Folder(), L"HyperV"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(nox_test::ReadHostFile(configElsewhere + "/SOFTWARE"), kept);
}

TEST(HiveEdits, SecondLoadOfOneFileIsRefused) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, kSoftware);
    RegistryHiveLoader first(L"Test.First", g.Folder() + L"\\System32\\config\\SYSTEM", HKEY_LOCAL_MACHINE);
    ASSERT_EQ(first.GetResult(), 0u);
    RegistryHiveLoader again(L"Test.First", g.Folder() + L"\\System32\\config\\SOFTWARE", HKEY_LOCAL_MACHINE);
    EXPECT_EQ(again.GetResult(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SetNoxServiceStart(g.Folder(), L"NoxSvc"), ERROR_SHARING_VIOLATION);
    RegistryKey key(HKEY_LOCAL_MACHINE, L"Test.First\\Select", KEY_READ);
    DWORD current = 0;
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(key.GetValue(L"Current", &current, 0), 0u);
    EXPECT_EQ(current, 1u);
    RegistryKey escape(HKEY_LOCAL_MACHINE, L"Test.First\\..\\Test.First", KEY_READ);
    EXPECT_EQ(escape.GetResult(), ERROR_INVALID_PARAMETER);
}

// MountedDevices data of a drive letter: the UTF-16 device text.
std::string DeviceHex(const std::wstring& device) { return Hex(plat::ToUtf16LeBytes(device)); }

const std::wstring kHyperVCd =
    L"\\??\\IDE#CdRomMsft_Virtual_CD#ROM_____________________1.0_____#5&cfb56de&0&0.0.0#"
    L"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

TEST(HiveEdits, VirtualCdDriveLetter) {
    REQUIRE_HIVEX();
    const std::string cdrom = DeviceHex(L"\\??\\IDE#CdRomNECVMWar_VMware_IDE_CDR10#3&1&0&0.0.0");
    const std::string hyperv = DeviceHex(kHyperVCd);
    const struct {
        const char* what;
        std::vector<std::string> mounted;
        const char* letter;  // null: nothing written
    } cases[] = {
        {"already mapped", {"MountedDevices|\\DosDevices\\F:|binary|" + hyperv}, nullptr},
        {"IDE CD on E:",
         {"MountedDevices|\\DosDevices\\D:|binary|11", "MountedDevices|\\DosDevices\\E:|binary|" + cdrom},
         "E"},
        {"C: and D: used", {"MountedDevices|\\DosDevices\\D:|binary|11"}, "E"},
        {"text value counts as used only",
         {"MountedDevices|\\DosDevices\\D:|utf16bin|x", "MountedDevices|\\DosDevices\\E:|sz|\\??\\IDE#CdRom"},
         "F"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> system = kSystem;
        system.insert(system.end(), c.mounted.begin(), c.mounted.end());
        if (std::string(c.what) == "text value counts as used only") {
            system.back() = "MountedDevices|\\DosDevices\\E:|sz|\\??\\IDE#CdRom";
            system[system.size() - 2] = "MountedDevices|\\DosDevices\\D:|binary|" + cdrom.substr(0, 4);
        }
        Guest g = MakeGuest(system, kSoftware);
        const std::string bytes = nox_test::ReadHostFile(g.System());
        HiveDump before = Dump(g.System());
        ASSERT_EQ(AdjustVirtualCDDriveLetter_HyperV(g.Folder() + L"\\", 1, 0), 0u) << c.what;
        if (!c.letter) {
            EXPECT_EQ(nox_test::ReadHostFile(g.System()), bytes) << c.what;
            continue;
        }
        ExpectOnlyChanged(before, Dump(g.System()),
                          {{std::string("V \\MountedDevices|\\DosDevices\\") + c.letter + ":", "3|" + hyperv}});
    }
    EXPECT_EQ(AdjustVirtualCDDriveLetter_HyperV(L"", 0, 0), 0x80070057u);
    EXPECT_EQ(AdjustVirtualCDDriveLetter_HyperV(L"C:\\Windows", -1, 0), 0x80070057u);
}

TEST(HiveEdits, AllLettersUsedTakesZ) {
    REQUIRE_HIVEX();
    std::vector<std::string> system = kSystem;
    for (char l = 'D'; l <= 'Z'; ++l)
        system.push_back(std::string("MountedDevices|\\DosDevices\\") + l + ":|binary|00");
    Guest g = MakeGuest(system, kSoftware);
    HiveDump before = Dump(g.System());
    ASSERT_EQ(AdjustVirtualCDDriveLetter_HyperV(g.Folder(), 1, 0), 0u);
    ExpectOnlyChanged(before, Dump(g.System()), {{"V \\MountedDevices|\\DosDevices\\Z:", "3|" + DeviceHex(kHyperVCd)}});
}

}  // namespace
