// Service and driver injection into a guest's SYSTEM hive, read back through
// python3-hivex, and the IDE driver file taken from the guest's driver store
// or unpacked from its cabinets (made with gcab).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "Errors.h"
#include "Hive/IdeDriverFile.h"
#include "HiveTestSupport.h"
#include "InstallEnvironment.h"
#include "StandbyFuncsHive.h"

namespace fs = std::filesystem;
using namespace hive_test;

namespace {

const std::vector<std::string> kSystem = {
    "Select|Current|dword|1",
    "ControlSet001\\Services\\Disk|Start|dword|0",
    "ControlSet001\\Services\\NoxSvc|Description|sz|kept",
    "ControlSet001\\Services\\NoxSvc|Start|dword|4",
    "ControlSet001\\Control\\CriticalDeviceDatabase\\gendisk|Extra|dword|9",
};

std::vector<std::string> Software(const char* version, const char* csd) {
    return {std::string("Microsoft\\Windows NT\\CurrentVersion|CurrentVersion|sz|") + version,
            std::string("Microsoft\\Windows NT\\CurrentVersion|CSDVersion|sz|") + csd};
}

std::string DriverEntry(const std::string& name, uint32_t errorControl, const std::wstring& group, uint32_t tag,
                        const std::wstring& image, HiveDump* changes) {
    const std::string k = "\\ControlSet001\\Services\\" + name;
    (*changes)["K " + k] = "";
    (*changes)["V " + k + "|ErrorControl"] = Dword(errorControl);
    (*changes)["V " + k + "|Group"] = Sz(group);
    (*changes)["V " + k + "|Start"] = Dword(0);
    (*changes)["V " + k + "|Tag"] = Dword(tag);
    (*changes)["V " + k + "|Type"] = Dword(1);
    (*changes)["V " + k + "|ImagePath"] = ExpandSz(image);
    return k;
}

void PutFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    nox_test::WriteHostFile(path, bytes);
}

// A program file with a PE header of the given machine type.
std::string PeFile(uint16_t machine) {
    std::string b(128, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    b[60] = 64;
    b.replace(64, 4, std::string("PE\0\0", 4));
    b[68] = static_cast<char>(machine & 0xFF);
    b[69] = static_cast<char>(machine >> 8);
    return b;
}

TEST(Injection, ScsiDriversByTheirFiles) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, Software("6.1", ""));
    const std::string bytes = nox_test::ReadHostFile(g.System());
    // Neither driver file: nothing is written, the file keeps every byte.
    ASSERT_EQ(InjectSCSIDriver(g.Folder()), 0u);
    EXPECT_EQ(nox_test::ReadHostFile(g.System()), bytes);

    PutFile(g.windows + "/System32/Drivers/symmpi.sys", "x");
    PutFile(g.windows + "/System32/Drivers/LSI_SCSI.SYS", "x");
    HiveDump before = Dump(g.System()), changes;
    DriverEntry("symmpi", 0, L"SCSI miniport", 21, L"System32\\DRIVERS\\symmpi.sys", &changes);
    DriverEntry("LSI_SCSI", 1, L"SCSI miniport", 22, L"System32\\DRIVERS\\lsi_scsi.sys", &changes);
    ASSERT_EQ(InjectSCSIDriver(g.Folder()), 0u);
    ExpectOnlyChanged(before, Dump(g.System()), changes);
}

// The entries InjectIDEDriver writes (withIntelIde: the IntelIde service too).
HiveDump IdeChanges(bool withIntelIde) {
    HiveDump c;
    const std::string cdb = "\\ControlSet001\\Control\\CriticalDeviceDatabase";
    c["K \\ControlSet001\\Control"] = "";
    c["K " + cdb] = "";
    const struct {
        const char* id;
        const wchar_t* service;
        const wchar_t* cls;
    } rows[] = {{"primary_ide_channel", L"atapi", L"{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
                {"gendisk", L"disk", L"{4D36E967-E325-11CE-BFC1-08002BE10318}"},
                {"pci#ven_8086&dev_7111", L"intelide", L"{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
                {"*pnp0c0c", nullptr, L"{4D36E97D-E325-11CE-BFC1-08002BE10318}"},
                {"pci#ven_8086&dev_24c0", L"isapnp", L"{4D36E97D-E325-11CE-BFC1-08002BE10318}"}};
    for (const auto& r : rows) {
        c["K " + cdb + "\\" + r.id] = "";
        if (r.service) c["V " + cdb + "\\" + r.id + "|Service"] = Sz(r.service);
        c["V " + cdb + "\\" + r.id + "|ClassGUID"] = Sz(r.cls);
    }
    DriverEntry("atapi", 1, L"SCSI miniport", 25, L"System32\\DRIVERS\\atapi.sys", &c);
    if (withIntelIde) DriverEntry("IntelIde", 1, L"System Bus Extender", 4, L"System32\\DRIVERS\\intelide.sys", &c);
    DriverEntry("PCIIde", 1, L"System Bus Extender", 3, L"System32\\DRIVERS\\pciide.sys", &c);
    return c;
}

// Every changed entry is one IdeChanges names, or a critical-device row of the
// table (40 rows in all).
void ExpectIdeEntries(const HiveDump& before, const HiveDump& after, bool withIntelIde) {
    HiveDump named = IdeChanges(withIntelIde);
    size_t rows = 0;
    for (const auto& a : after) {
        if (a.first.rfind("K \\ControlSet001\\Control\\CriticalDeviceDatabase\\", 0) == 0) ++rows;
        if (!before.count(a.first) || before.at(a.first) != a.second) {
            if (named.count(a.first)) {
                EXPECT_EQ(a.second, named[a.first]) << a.first;
            } else {
                EXPECT_EQ(a.first.rfind("V \\ControlSet001\\Control\\CriticalDeviceDatabase\\", 0) == 0 ||
                              a.first.rfind("K \\ControlSet001\\Control\\CriticalDeviceDatabase\\", 0) == 0,
                          true)
                    << "unexpected: " << a.first;
            }
        }
    }
    for (const auto& n : named) EXPECT_TRUE(after.count(n.first)) << "missing: " << n.first;
    for (const auto& b : before) EXPECT_EQ(after.count(b.first), 1u) << "lost: " << b.first;
    EXPECT_EQ(rows, 40u);
    // A row that existed keeps its other values.
    EXPECT_EQ(after.at("V \\ControlSet001\\Control\\CriticalDeviceDatabase\\gendisk|Extra"), Dword(9));
    EXPECT_EQ(withIntelIde, after.count("K \\ControlSet001\\Services\\IntelIde") == 1);
}

TEST(Injection, IdeDriverFromTheDriverStore) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, Software("6.1", ""));
    const std::string driver = "intel ide driver";
    PutFile(g.windows + "/System32/DriverStore/FileRepository/mshdc.inf_1/sub/INTELIDE.SYS", driver);
    HiveDump before = Dump(g.System());
    ASSERT_EQ(InjectIDEDriver(g.Folder()), 0u);
    ExpectIdeEntries(before, Dump(g.System()), true);
    EXPECT_EQ(nox_test::ReadHostFile(g.windows + "/System32/Drivers/IntelIde.sys"), driver);
}

TEST(Injection, IdeDriverMissingEverywhereSkipsOnlyItsService) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, Software("6.1", ""));
    fs::create_directories(g.windows + "/System32/DriverStore/FileRepository/other");
    // A link in the store never takes the search out of it.
    std::string outside = nox_test::MakeTempFolder("outside");
    PutFile(outside + "/IntelIde.sys", "host file");
    fs::create_directory_symlink(outside, g.windows + "/System32/DriverStore/FileRepository/link");
    HiveDump before = Dump(g.System());
    ASSERT_EQ(InjectIDEDriver(g.Folder()), 0u);
    ExpectIdeEntries(before, Dump(g.System()), false);
    EXPECT_FALSE(fs::exists(g.windows + "/System32/Drivers/IntelIde.sys"));
}

TEST(Injection, IdeDriverPresentNeedsNoExtraction) {
    REQUIRE_HIVEX();
    // No SOFTWARE hive: an extraction would fail at reading the version.
    Guest g = MakeGuest(kSystem, {});
    PutFile(g.windows + "/System32/Drivers/IntelIde.sys", "present");
    HiveDump before = Dump(g.System());
    ASSERT_EQ(InjectIDEDriver(g.Folder()), 0u);
    ExpectIdeEntries(before, Dump(g.System()), true);
}

bool HaveGcab() { return Run("gcab --version") == 0; }

void MakeCab(const std::string& cab, const std::string& folder, const std::vector<std::string>& files) {
    std::string cmd = "cd '" + folder + "' && gcab -c -n '" + cab + "'";
    for (const auto& f : files) cmd += " '" + f + "'";
    std::string out;
    ASSERT_EQ(Run(cmd, &out), 0) << out;
}

TEST(Injection, IdeDriverFromCabinetsOfAnOlderGuest) {
    REQUIRE_HIVEX();
    if (!HaveGcab()) GTEST_SKIP() << "gcab is not installed (package gcab)";
    std::string install = nox_test::MakeTempFolder("install");
    nox_test::UseInstallFolder(install.c_str());
    const struct {
        const char* csd;
        std::vector<const char*> cabs;  // cabinets that hold the file
        DWORD expect;
    } cases[] = {
        {"Service Pack 2", {"sp1.cab", "driver.cab"}, 0},  // sp2 lacks it, sp1 gives it
        {"", {"driver.cab"}, 0},
        {"Service Pack 1", {"sp2.cab"}, ERROR_FILE_NOT_FOUND},  // only sp1 and driver.cab are tried
    };
    for (const auto& c : cases) {
        Guest g = MakeGuest(kSystem, Software("5.2", c.csd));
        PutFile(g.windows + "/System32/hal.dll", PeFile(0x14C));
        const std::string cabs = g.windows + "/driver cache/i386";
        fs::create_directories(cabs);
        std::string src = nox_test::MakeTempFolder("cabsrc");
        PutFile(src + "/other.sys", "other");
        for (const char* name : {"sp2.cab", "sp1.cab", "driver.cab"}) {
            bool holds = false;
            for (const char* h : c.cabs) holds = holds || std::string(h) == name;
            PutFile(src + "/intelide.sys", std::string("from ") + name);
            MakeCab(
                cabs + "/" + name, src,
                holds ? std::vector<std::string>{"other.sys", "intelide.sys"} : std::vector<std::string>{"other.sys"});
        }
        EXPECT_EQ(ExtractIntelIDEDriver(g.Folder()), c.expect) << c.csd;
        if (c.expect == 0) {
            EXPECT_EQ(nox_test::ReadHostFile(g.windows + "/System32/Drivers/IntelIde.sys"),
                      std::string("from ") + c.cabs[0]);
        }
        // The work folder keeps nothing.
        EXPECT_TRUE(fs::is_empty(install + "/bin/temp")) << c.csd;
    }
    nox_test::ForgetInstallFolder();
}

TEST(Injection, ProgramFileMachineTypes) {
    std::string dir = nox_test::MakeTempFolder("pe");
    const struct {
        std::string bytes;
        DWORD rc;
        WORD machine;
    } cases[] = {{PeFile(0x14C), 0, 0x14C},
                 {PeFile(0x8664), 0, 0x8664},
                 {PeFile(0x200), 0, 0x200},
                 {std::string(128, 'x').replace(60, 4, std::string("\x40\0\0\0", 4)), 0xFFFFFFFFu, 0},
                 {std::string(10, '\0'), ERROR_HANDLE_EOF, 0}};
    for (const auto& c : cases) {
        PutFile(dir + "/hal.dll", c.bytes);
        WORD machine = 1;
        EXPECT_EQ(GetModuleImageVersion(plat::FromUtf8(dir + "/hal.dll"), &machine), c.rc);
        EXPECT_EQ(machine, c.machine);
    }
    WORD machine = 0;
    EXPECT_EQ(GetModuleImageVersion(L"", &machine), 0x80070057u);
}

TEST(Injection, ItaniumGuestTouchesNoCabinet) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, Software("5.2", "Service Pack 2"));
    PutFile(g.windows + "/System32/hal.dll", PeFile(0x200));
    EXPECT_EQ(ExtractIntelIDEDriver(g.Folder()), 0xFFFFFFFFu);
}

TEST(Injection, ServiceEntryAndItsFiles) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, Software("6.1", ""));
    std::string a = nox_test::MakeTempFolder("a"), b = nox_test::MakeTempFolder("b");
    PutFile(a + "/agent.exe", "agent a");
    PutFile(a + "/conf/x.ini", "x");
    PutFile(b + "/agent.exe", "agent b");
    PutFile(b + "/readme.txt", "r");
    fs::create_directories(g.windows + "/ZQBootManager");  // an existing folder is used as it is
    HiveDump before = Dump(g.System());
    std::vector<std::wstring> folders = {plat::FromUtf8(a), plat::FromUtf8(b) + L"\\"};
    ASSERT_EQ(RPYX_InjectServiceToHive(folders, g.Folder(), L"%SystemRoot%\\ZQBootManager\\agent.exe",
                                       {L"Tcpip", L"Afd"}, L"NoxSvc", 0, L"Nox Agent", 1, L"LocalSystem", 2, 16),
              0u);
    const std::string k = "V \\ControlSet001\\Services\\NoxSvc|";
    ExpectOnlyChanged(before, Dump(g.System()),
                      {{k + "ImagePath", ExpandSz(L"%SystemRoot%\\ZQBootManager\\agent.exe")},
                       {k + "DependOnService", Multi({L"Tcpip", L"Afd"})},
                       {k + "WOW64", Dword(0)},
                       {k + "DisplayName", Sz(L"Nox Agent")},
                       {k + "ErrorControl", Dword(1)},
                       {k + "ObjectName", Sz(L"LocalSystem")},
                       {k + "Start", Dword(2)},
                       {k + "Type", Dword(16)}});
    EXPECT_EQ(nox_test::ReadHostFile(g.windows + "/ZQBootManager/agent.exe"), "agent b");
    EXPECT_EQ(nox_test::ReadHostFile(g.windows + "/ZQBootManager/conf/x.ini"), "x");
    EXPECT_EQ(nox_test::ReadHostFile(g.windows + "/ZQBootManager/readme.txt"), "r");

    EXPECT_EQ(RPYX_InjectServiceToHive(folders, g.Folder(), L"x", {}, nullptr, 0, L"d", 1, L"a", 2, 16), 87u);
    EXPECT_EQ(RPYX_InjectServiceToHive(folders, g.Folder(), L"x", {}, L"..\\Select", 0, L"d", 1, L"a", 2, 16), 87u);
}

TEST(Injection, LinkedBootManagerFolderReceivesNothing) {
    REQUIRE_HIVEX();
    Guest g = MakeGuest(kSystem, Software("6.1", ""));
    std::string a = nox_test::MakeTempFolder("a"), outside = nox_test::MakeTempFolder("outside");
    PutFile(a + "/agent.exe", "agent");
    fs::create_directory_symlink(outside, g.windows + "/ZQBootManager");
    ASSERT_EQ(RPYX_InjectServiceToHive({plat::FromUtf8(a)}, g.Folder(), L"agent.exe", {}, L"NoxSvc", 0, L"Nox", 1,
                                       L"LocalSystem", 2, 16),
              0u);
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
