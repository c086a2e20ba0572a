// The package runner as the update tools start it: a real package (a signed
// PE file with a cabinet made by gcab) run through the real SuiteInstaller,
// and every package it must refuse before anything of it runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "CabinetExtract.h"
#include "Coding.h"
#include "DataRoot.h"
#include "PackageRunner.h"
#include "PatchPackages.h"
#include "Power.h"
#include "Registry.h"
#include "SetupFolder.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

namespace fs = std::filesystem;
using installer_test::Description;
using runner_test::MakePackage;

// Runs the installed package runner as a separate process on packages built during the test, and
// judges each run by what it leaves behind. The fixture installs the runner and SuiteInstaller
// into a new home folder and clears the registry value and recorder file that runs share. A test
// then builds packages, starts the runner on them and compares its exit status, its log, the
// reported exit code and the files on disk. Because logs, registry values and the recorder file
// outlive a run, tests that loop over cases clear what the next case reads. One test needs no
// process and checks entry names directly.
constexpr wchar_t kReportKey[] = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Report";

std::string RecorderPath() { return plat::DataRoot() + "/" + plat::kPowerRecorderFile; }

std::wstring Value(const wchar_t* key, const wchar_t* name) {
    plat::RegKey k;
    std::wstring v;
    if (k.Open(HKEY_LOCAL_MACHINE, key) != 0 || plat::RegGetString(k.get(), name, &v) != 0) return L"<none>";
    return v;
}

// The package with bytes appended inside its one certificate entry (the
// entry's length and the table's grow with them), as an attacker would add
// them after the maker's signature.
std::string AppendInsideTheCertificateEntry(std::string pe, const std::string& extra) {
    // The offset at 0x3C leads to the PE header; 24 more bytes pass its 4-byte signature and
    // 20-byte file header to reach the optional header. No bounds are checked, so the input must
    // be a complete signed PE file.
    const uint32_t header = plat::LoadLe<uint32_t>(pe.data() + 0x3C);
    const size_t optional = header + 24;
    const bool plus = plat::LoadLe<uint16_t>(pe.data() + optional) == 0x20B;
    // The data directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one.
    // The certificate table is directory 4 at 8 bytes each, so its entry lies at 112 + 32 = 144 or
    // 96 + 32 = 128.
    const size_t security = optional + (plus ? 112 : 96) + 4 * 8;
    const uint32_t table = plat::LoadLe<uint32_t>(pe.data() + security);
    const uint32_t size = plat::LoadLe<uint32_t>(pe.data() + security + 4);
    // Unlike the other directories, this one holds a file offset, so table + size is the end of
    // the table in the file. Cutting there makes the new bytes follow the certificate entry
    // directly.
    pe.resize(table + size);
    pe += extra;
    const auto grown = static_cast<uint32_t>(size + extra.size());
    // With a single entry, the entry's own length and the directory's size are the same number, so
    // both get the grown value. Authenticode leaves these fields and the table out of the image
    // hash, so the hash still matches and the refusal has to come from looking at the table
    // itself.
    plat::StoreLe<uint32_t>(pe.data() + table, grown);
    plat::StoreLe<uint32_t>(pe.data() + security + 4, grown);
    return pe;
}

// Both slashes separate components. A component is refused when it is exactly ".." or empty, so
// "..x" passes while "a\\\\b" and the trailing slash of "a\\" do not. A colon is refused anywhere,
// which covers drives and stream names alike.
TEST(CabinetEntryNames, OnlyNamesBelowTheFolderAreSafe) {
    for (const wchar_t* name : {L"SuiteInstaller.XML", L"1033\\localization.xml", L"a/b/c.txt", L"..x"})
        EXPECT_TRUE(runner::IsSafeEntryName(name)) << plat::ToUtf8(name);
    for (const wchar_t* name : {L"", L"..", L"a\\..\\b", L"\\a", L"/etc/passwd", L"C:\\a", L"C:a", L"\\\\s\\c\\a",
                                L"a\\\\b", L"a\\", L"a:stream"})
        EXPECT_FALSE(runner::IsSafeEntryName(name)) << plat::ToUtf8(name);
}

// Gives each test its own home folder with the runner and SuiteInstaller side by side in bin,
// where the runner looks for the installer. The registry and the recorder file are common to all
// tests, so SetUp resets them. A skip in SetUp also keeps the test body from running, so bodies
// may use keys_ without a null check.
class Runner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nox_test::WriteHostFile(RecorderPath(), ""); }
    void SetUp() override {
        std::string why;
        keys_ = runner_test::PackageTools(&why);
        if (!keys_) GTEST_SKIP() << why;
        if (!runner_test::IsAdministrator()) GTEST_SKIP() << "the patch installer runs only for an administrator";
        home_ = nox_test::MakeTempFolder("runner");
        runner_test::InstallRunner(home_, *keys_);
        plat::RegKey report;
        ASSERT_EQ(report.Create(HKEY_LOCAL_MACHINE, kReportKey), 0);
        (void)RegDeleteValueW(report.get(), L"UpdateExitCode");
        nox_test::WriteHostFile(RecorderPath(), "");
    }
    // Runs the installed runner; its exit status.
    int Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{home_ + "/bin/PatchPackageRunner"};
        argv.insert(argv.end(), args.begin(), args.end());
        return nox_test::RunProgram(argv);
    }
    // The log is UTF-16; converting it lets the tests search it with plain narrow strings.
    std::string Log() const { return plat::ToUtf8(installer_test::Utf16File(home_ + "/Logs/PatchPackageRunner.log")); }
    // A package of a setup image for the reporting product with operations.
    std::string Package(const std::string& name, const std::string& operations, const std::string& leaf = "good",
                        const std::vector<std::string>& renames = {},
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        // The folder and the package are both named after the package, so two packages of one test
        // need different names or their contents would mix.
        const std::string content = home_ + "/content-" + name;
        runner_test::WriteSetupImage(content, Description("", operations, 4));
        for (const auto& [file, text] : extra) {
            fs::create_directories(fs::path(content + "/" + file).parent_path());
            nox_test::WriteHostFile(content + "/" + file, text);
        }
        const std::string out = home_ + "/" + name + ".exe";
        // A fatal assertion cannot be used in a function that returns a value. A failed build is
        // therefore recorded and the path still returned, and the run that follows fails as well.
        EXPECT_TRUE(MakePackage(*keys_, leaf, content, out, renames));
        return out;
    }
    const nox_test::SignedImages* keys_ = nullptr;
    std::string home_;
};

TEST_F(Runner, TheMakersPackageRunsTheInstalledSuiteInstallerWithTheSwitches) {
    const std::string target = home_ + "/installed/payload.txt";
    const std::string copy =
        "<Operation family=\"File\" sequence=\"10\"><Action>Copy</Action><SrcPath>"
        "&lt;workingdir&gt;\\data\\payload.txt</SrcPath><DestPath>" +
        target + "</DestPath></Operation>";
    const std::string package = Package("ok", copy, "good", {}, {{"data/payload.txt", "the patch's payload\n"}});
    // Log folders of earlier runs stay on disk, so the ones present now are noted and only newer
    // ones are read below.
    const std::set<std::string> before = installer_test::LogFolders();
    EXPECT_EQ(Run({package, "/s", "/v/s /m"}), 0) << Log();
    EXPECT_EQ(nox_test::ReadHostFile(target), "the patch's payload\n");
    EXPECT_EQ(Value(kReportKey, L"UpdateExitCode"), L"0x0");
    // One run of the patch installer, from the unpacked folder, with the words after /v.
    std::wstring installerLog;
    // Folders with PatchPackage- in their name belong to the runner, not to a patch installer run,
    // and are passed over.
    for (const std::string& f : installer_test::LogFolders())
        if (!before.count(f) && f.find("PatchPackage-") == std::string::npos)
            installerLog += installer_test::Utf16File(f + "/SuiteInstaller.log");
    EXPECT_TRUE(installer_test::Has(installerLog, L"Flag /s is set.")) << plat::ToUtf8(installerLog);
    EXPECT_TRUE(installer_test::Has(installerLog, L"Flag /m is set."));
    EXPECT_TRUE(installer_test::Has(installerLog, L"ReturnCode: 0x0"));
    const std::string log = Log();
    // The argument "/v/s /m" loses only its leading /v, so the log shows "/s /m" as the
    // installer's words.
    EXPECT_NE(log.find("[2]:  Package " + package + ", patch installer switches \"/s /m\"\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[2]:  SuiteInstaller ended with 0\r\n"), std::string::npos);
    EXPECT_TRUE(runner_test::RunFolders().empty());  // the unpacked folder is gone with the run
}

TEST_F(Runner, TheSwitchesAfterVDecideTheRestart) {
    // Exit code 7 is listed both as a success and as a reboot code, so the operation succeeds and
    // still asks for a restart. The switches alone then decide whether the restart is carried out.
    const std::string reboot =
        "<Operation family=\"Command\" sequence=\"10\" successreturncode=\"0,7\" rebootreturncode=\"7\">"
        "<CommandLine>/bin/sh -c \"exit 7\"</CommandLine></Operation>";
    const std::string package = Package("reboot", reboot);
    struct Case {
        const char* switches;
        const char* recorded;
    } cases[] = {{"/v/s /m /AutoReboot", "reboot\n"}, {"/v/s /m", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        // Without this, the "reboot" line recorded by the first case would still be there when the
        // second expects an empty file.
        nox_test::WriteHostFile(RecorderPath(), "");
        // A process exit status keeps only the low eight bits: 3010 is 0xBC2, so the test sees
        // 0xC2, or 194. The registry value checked next holds the whole code.
        EXPECT_EQ(Run({package, "/s", c.switches}), 3010 & 0xFF) << Log();
        EXPECT_EQ(Value(kReportKey, L"UpdateExitCode"), L"0xbc2");
        EXPECT_EQ(nox_test::ReadHostFile(RecorderPath()), c.recorded);
    }
}

// Packages that must never run: nothing of them reaches SuiteInstaller, the
// reason is logged and no unpacked file is left behind.
TEST_F(Runner, RefusedPackagesNeverRun) {
    // The packages' one operation creates this file, so its absence shows that no operation ran.
    const std::string marker = home_ + "/ran";
    const std::string touch = "<Operation family=\"Command\" sequence=\"10\"><CommandLine>/usr/bin/touch " + marker +
                              "</CommandLine></Operation>";
    const std::string good = Package("good", touch);
    const std::string bytes = nox_test::ReadHostFile(good);
    std::string changed = bytes;
    // "MSCF" is the signature that opens a cabinet. Flipping one bit 200 bytes further on changes
    // the payload but no length, so only the signature check can notice it.
    const size_t cabinet = changed.find("MSCF");
    ASSERT_NE(cabinet, std::string::npos);
    changed[cabinet + 200] ^= 0x20;
    nox_test::WriteHostFile(home_ + "/changed.exe", changed);
    nox_test::WriteHostFile(home_ + "/truncated.exe", bytes.substr(0, bytes.size() - 64));
    // These 20 bytes begin like a program but end before offset 0x3C, where the PE header's
    // position would be read.
    nox_test::WriteHostFile(home_ + "/text.exe", "MZ but not a program");
    nox_test::WriteHostFile(home_ + "/appended.exe", AppendInsideTheCertificateEntry(bytes, "appended"));
    // The entry is packed under this harmless name and renamed afterwards. Each replacement is
    // also 14 characters long, so the name keeps its length; a new case should keep to that.
    const std::string escape = "zz\\zz\\evil.txt";
    const std::vector<std::pair<std::string, std::string>> evil{{"zz/zz/evil.txt", "outside\n"}};
    // The logged text tells two refusals with the same exit code apart: a signature that does not
    // verify against the test CA, and one that verifies but whose signer is not the maker.
    struct Case {
        const char* name;
        std::string package;
        int exit;
        const char* logged;
    } cases[] = {
        {"unsigned", Package("unsigned", touch, "none"), runner::kExitSignature, "is not signed, or its signature"},
        {"another CA", Package("stranger", touch, "stranger"), runner::kExitSignature,
         "is not signed, or its signature"},
        {"the maker's name in other case", Package("lower", touch, "lower"), runner::kExitSignature,
         "is not signed by the maker"},
        {"the maker's name, another organisation", Package("othername", touch, "othername"), runner::kExitSignature,
         "is not signed by the maker"},
        {"the maker's name as the unit", Package("unitonly", touch, "unitonly"), runner::kExitSignature,
         "is not signed by the maker"},
        {"another CA that reads ZQ", Package("impostor", touch, "impostor"), runner::kExitSignature,
         "is not signed, or its signature"},
        {"bytes appended in the certificate entry", home_ + "/appended.exe", runner::kExitSignature,
         "is not signed, or its signature"},
        {"changed", home_ + "/changed.exe", runner::kExitSignature, "is not signed, or its signature"},
        {"truncated", home_ + "/truncated.exe", runner::kExitSignature, "is not signed, or its signature"},
        {"not a program", home_ + "/text.exe", runner::kExitSignature, "is not signed, or its signature"},
        {"signed without a cabinet", keys_->Path("signed.dll"), runner::kExitNoCabinet, "holds no payload cabinet"},
        {"missing", home_ + "/absent.exe", runner::kExitNoPackage, "cannot be read (error 2)"},
        {"a parent folder", Package("up", touch, "good", {escape + "=..\\..\\evil.txt"}, evil),
         runner::kExitEscapingEntry, "the cabinet entry \"..\\..\\evil.txt\" leads out of the folder"},
        {"a host path", Package("host", touch, "good", {escape + "=/tmpx/evil.txt"}, evil), runner::kExitEscapingEntry,
         "the cabinet entry \"/tmpx/evil.txt\" leads out of the folder"},
        {"a drive", Package("drive", touch, "good", {escape + "=C:\\cd\\evil.txt"}, evil), runner::kExitEscapingEntry,
         "the cabinet entry \"C:\\cd\\evil.txt\" leads out of the folder"},
        {"a share", Package("share", touch, "good", {escape + "=\\\\s\\c\\evil.txt"}, evil), runner::kExitEscapingEntry,
         "the cabinet entry \"\\\\s\\c\\evil.txt\" leads out of the folder"},
        {"an entry named twice",
         Package("twice", touch, "good", {"dup2.txt=dup1.txt"}, {{"dup1.txt", "one\n"}, {"dup2.txt", "two\n"}}),
         runner::kExitSetupFailed, "the cabinet entry \"dup1.txt\" cannot be written (error 80)"},
        {"an empty component", Package("empty", touch, "good", {escape + "=zz\\\\z\\evil.txt"}, evil),
         runner::kExitEscapingEntry, "leads out of the folder"},
        {"its own installer", Package("own", touch, "good", {}, {{"SuiteInstaller", "#!/bin/sh\ntouch " + marker}}),
         runner::kExitSetupFailed, "holds its own SuiteInstaller"},
    };
    const std::string outside = plat::DataRoot() + "/drives/C/Windows/evil.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Many cases expect the same words, so a log kept from the previous case could satisfy
        // this one.
        fs::remove(home_ + "/Logs/PatchPackageRunner.log");
        const std::set<std::string> before = installer_test::LogFolders();
        EXPECT_EQ(Run({c.package, "/s", "/v/s /m"}), c.exit);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(Value(kReportKey, L"UpdateExitCode"), L"<none>");
        EXPECT_EQ(installer_test::LogFolders(), before);  // SuiteInstaller never started
        EXPECT_TRUE(runner_test::RunFolders().empty());
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists("/tmpx/evil.txt"));
    }
    // The host's store is never the anchors: with the setting unset, the
    // maker's package is refused although OpenSSL's default store (here the
    // file SSL_CERT_FILE names) holds its CA.
    {
        plat::RegKey platform;
        ASSERT_EQ(platform.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"), 0);
        // The assertion also proves that the setting was present until now, so the refusal below
        // comes from its removal.
        ASSERT_EQ(RegDeleteValueW(platform.get(), L"TrustAnchorsFile"), 0);
        ::setenv("SSL_CERT_FILE", keys_->Path("ca.pem").c_str(), 1);
        fs::remove(home_ + "/Logs/PatchPackageRunner.log");
        EXPECT_EQ(Run({good, "/s", "/v/s /m"}), runner::kExitSignature);
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_NE(Log().find("no trust-anchor file is set"), std::string::npos) << Log();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(runner_test::RunFolders().empty());
        // Writes the trust-anchor setting back; the last run of this test needs it to succeed.
        runner_test::InstallRunner(home_, *keys_);
    }
    // The same package with a plain name runs.
    EXPECT_EQ(Run({Package("plain", touch, "good", {}, evil), "/s", "/v/s /m"}), 0) << Log();
    // This is the counter-check for the loop: the same operation does create the marker when a
    // package is accepted.
    EXPECT_TRUE(fs::exists(marker));
}

// Cabinets that would expand past what they may: refused before anything is
// written, nothing of them run, nothing of them left.
TEST_F(Runner, CabinetsThatExpandPastTheirBoundNeverRun) {
    const std::string marker = home_ + "/ran";
    const std::string touch = "<Operation family=\"Command\" sequence=\"10\"><CommandLine>/usr/bin/touch " + marker +
                              "</CommandLine></Operation>";
    // 60 entries of 64 KiB of zeros: each alone within the bound, together
    // far past it (a package of some 14 KB).
    std::vector<std::pair<std::string, std::string>> zeros;
    for (int i = 0; i < 60; ++i) zeros.emplace_back("data/zero" + std::to_string(i) + ".bin", std::string(65536, '\0'));
    std::vector<std::string> huge;  // every entry declaring 4 GiB - 1
    for (int i = 0; i < 60; ++i) huge.push_back("size:data\\zero" + std::to_string(i) + ".bin=4294967295");
    const std::string many = Package("many", touch, "good", {}, zeros);
    // The entry really holds 4096 bytes but declares 629145600, which is 600 MiB, so the refusal
    // rests on the declared size.
    const std::string one =
        Package("one", touch, "good", {"size:data\\big.bin=629145600"}, {{"data/big.bin", std::string(4096, 'x')}});
    // Together these declare 60 × 4294967295 = 257698037700 bytes. The largest possible factor
    // lifts the size bound far above that, which leaves the free space as the only limit to hit.
    const std::string declared = Package("declared", touch, "good", huge, zeros);
    const uint64_t packageSize = fs::file_size(many);
    // These two checks guard the test's premise. A package of about 14000 bytes may expand to 16 ×
    // 14000 = 224000, which lies between one entry's 65536 and the 3932160 of all sixty. If the
    // package size drifts out of that range, the test stops here instead of passing for the wrong
    // reason.
    ASSERT_LT(65536u, packageSize * runner::kDefaultExpansionFactor);
    ASSERT_GT(60u * 65536u, packageSize * runner::kDefaultExpansionFactor);
    struct Case {
        const char* name;
        std::string package;
        DWORD factor;  // the setting; 0: unset
        const char* logged;
    } cases[] = {
        {"the entries together", many, 0, "bytes it may expand to"},
        {"one entry", one, 0, "bytes it may expand to"},
        {"past the free space", declared, 0xFFFFFFFFu, "bytes free for them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::RegKey settings;
        ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\PatchPackageRunner"), 0);
        if (c.factor) {
            ASSERT_EQ(plat::RegSetDword(settings.get(), L"CabinetExpansionFactor", c.factor), 0);
            // 60 entries of 4 GiB each: past the free space of any test machine.
            if (fs::space(installer_test::LogParent()).available >= 60 * uint64_t{0xFFFFFFFFu}) {
                std::cout << "not checked: more than 240 GiB free, past what the entries declare\n";
                continue;
            }
        } else {
            (void)RegDeleteValueW(settings.get(), L"CabinetExpansionFactor");
        }
        fs::remove(home_ + "/Logs/PatchPackageRunner.log");
        const std::set<std::string> before = installer_test::LogFolders();
        EXPECT_EQ(Run({c.package, "/s", "/v/s /m"}), runner::kExitTooLarge) << Log();
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_NE(Log().find("nothing of it is run"), std::string::npos) << Log();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(installer_test::LogFolders(), before);  // SuiteInstaller never started
        EXPECT_TRUE(runner_test::RunFolders().empty());   // nothing unpacked is left
    }
    // With the bound raised by the setting, the 60 entries unpack and run.
    plat::RegKey settings;
    ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\PatchPackageRunner"), 0);
    // 1000 × about 14000 bytes is some 14 million, well above the 3932160 that the entries need.
    // This also replaces the factor that the last case left in the registry.
    ASSERT_EQ(plat::RegSetDword(settings.get(), L"CabinetExpansionFactor", 1000), 0);
    EXPECT_EQ(Run({many, "/s", "/v/s /m"}), 0) << Log();
    EXPECT_TRUE(fs::exists(marker));
    (void)RegDeleteValueW(settings.get(), L"CabinetExpansionFactor");
}

TEST_F(Runner, CommandLines) {
    // With no operations the patch has nothing to do, so an accepted command line ends with 0.
    const std::string package = Package("args", "");
    struct Case {
        // The last case shows that switches are taken in either letter case and with either "/" or
        // "-", while a bare "s" is an unknown argument.
        std::vector<std::string> args;
        int exit;
        const char* logged;
    } cases[] = {
        {{}, runner::kExitCommandLine, "No package is given."},
        {{package, "/x"}, runner::kExitCommandLine, "Unknown argument /x."},
        {{package, "s"}, runner::kExitCommandLine, "Unknown argument s."},
        {{package, "/S", "-V/s /m"}, 0, "patch installer switches \"/s /m\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        fs::remove(home_ + "/Logs/PatchPackageRunner.log");
        EXPECT_EQ(Run(c.args), c.exit);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
}

}  // namespace
