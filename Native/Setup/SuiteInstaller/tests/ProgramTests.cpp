// The installer program itself, started as the update tools start it, from a
// setup folder that holds a link to it: its start-up rules, language, rights,
// single instance, the main road through every family of operations, its
// restart, the update-install mutex across runs and processes, and the
// refresh of a running update utility. Each result is read from the run's
// log, its exit status and the registry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "App/Instance.h"
#include "DataRoot.h"
#include "InstallerTest.h"
#include "KernelObjects.h"
#include "Power.h"
#include "Registry.h"
#include "ResourceModule.h"
#include "ServiceControl.h"
#include "SetupFolder.h"
#include "Token.h"
#include "Utility/ProcessUtil.h"
#include "Utility/ResultCodes.h"

namespace {

namespace fs = std::filesystem;
using installer_test::Description;
using installer_test::Has;
using installer_test::MakeSetupFolder;
using installer_test::RunInstaller;
using installer_test::RunOptions;
using installer_test::SetupFolder;
using plat::FromUtf8;
using plat::ToUtf8;

// The helpers below share this access mask, so they read, write and delete in the same 64-bit view
// of the registry.
constexpr DWORD k64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
const std::wstring kSuiteKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
const std::wstring kDovKey = kSuiteKey + L"\\DOV";
const std::wstring kUpdateManagerKey = kSuiteKey + L"\\Update Manager";

// A missing key and a missing value come back as two different marker texts instead of failing the
// test, so a caller can compare the result directly, even where it expects no value.
std::wstring ValueOf(const std::wstring& key, const wchar_t* name) {
    plat::RegKey k;
    std::wstring text;
    if (k.Open(HKEY_LOCAL_MACHINE, key, k64) != 0) return L"<no key>";
    if (plat::RegGetString(k.get(), name, &text) != 0) return L"<none>";
    return text;
}

// Creates the key when it is missing. A failed ASSERT leaves this helper alone; the calling test
// records the failure and goes on.
void SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    plat::RegKey k;
    ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, key, k64));
    ASSERT_EQ(0, plat::RegSetString(k.get(), name, value));
}

// Opens the key instead of creating it, so a key that is missing stays missing. A value that is
// not there is no failure.
void DeleteValue(const std::wstring& key, const wchar_t* name) {
    plat::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, key, k64) == 0) (void)RegDeleteValueW(k.get(), name);
}

std::string RecorderPath() { return plat::DataRoot() + "/" + plat::kPowerRecorderFile; }

// The exit status of a result code as the program ends with it.
int StatusOf(DWORD code) { return code < 256 ? static_cast<int>(code) : (code & 0xFF) ? (code & 0xFF) : 255; }

// The operation's one effect is the marker file, so the file's presence tells whether the
// operation ran. Two calls with the default sequence give two operations numbered 10, which is how
// the repeated sequence below is made.
std::string Touch(const std::string& marker, int sequence = 10) {
    return "<Operation family=\"Command\" sequence=\"" + std::to_string(sequence) + "\"><CommandLine>/usr/bin/touch " +
           marker + "</CommandLine></Operation>";
}

// Every program run is an administrator's: root, or a member of the groups
// the token layer counts. Restart requests go to the recorder, which is in
// place before the first run.
class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nox_test::WriteHostFile(RecorderPath(), "");
        // Product keys, as the products' own setups leave them.
        plat::RegKey k;
        (void)k.Create(HKEY_LOCAL_MACHINE, kDovKey, k64);
    }
    // A skip or a failed ASSERT here keeps the test body from running, so no installer is started
    // without rights or without the recorder.
    void SetUp() override {
        if (!installer_test::RunsAsAdministrator())
            GTEST_SKIP() << "the installer runs only for an administrator (run the tests as root)";
        ASSERT_TRUE(fs::exists(RecorderPath())) << "no run may reach the machine's power control";
        folder_ = nox_test::MakeTempFolder("program");
        // The registry outlives a test while folder_ is new for each one. Values left by an
        // earlier run would otherwise be taken for results of this one.
        DeleteValue(kDovKey, L"UpdateExitCode");
        DeleteValue(kSuiteKey, L"UpdateExitCode");
        DeleteValue(kUpdateManagerKey, L"UpdateCmd");
        // The recorder is emptied, not removed, since its presence is checked above before a run
        // is allowed.
        nox_test::WriteHostFile(RecorderPath(), "");
    }
    std::string folder_;
};

TEST_F(Program, StartUpFailuresChangeNothing) {
    const std::string marker = folder_ + "/installed";
    // A row damages a good setup folder through change, or leaves it as it is when change is null.
    // Its code is then looked for in three places: the exit status, the log's ReturnCode line and
    // UpdateExitCode under key.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const SetupFolder&)> change;
        DWORD code;
        const wchar_t* logged;
        const std::wstring* key;  // where UpdateExitCode goes
    } cases[] = {
        // Before the description is found, the suite's own key takes the result.
        {"a longer switch",
         {"/s", "/m", "/sx"},
         nullptr,
         0xE101010C,
         L"Error: Cannot parse the input parameter.",
         &kSuiteKey},
        {"two slashes", {"/m", "//s"}, nullptr, 0xE101010C, L"Error: Cannot parse the input parameter.", &kSuiteKey},
        {"no slash", {"/m", "s"}, nullptr, 0xE101010C, L"Error: Cannot parse the input parameter.", &kSuiteKey},
        {"no INF",
         {"/S", "-M"},
         [](const SetupFolder& s) { fs::remove(s.dir + "/SuiteInstaller.inf"); },
         0xE1010108,
         L"Error: Cannot find the Inf file(",
         &kSuiteKey},
        {"no description",
         {"/s", "/m"},
         [](const SetupFolder& s) { fs::remove(s.dir + "/SuiteInstaller.XML"); },
         0xE1010109,
         L"Error: Cannot find the XML file(",
         &kSuiteKey},
        {"no resource library",
         {"/s", "/m"},
         [](const SetupFolder& s) { fs::remove(s.dir + "/1033/libSuiteInstallerRes.so"); },
         0xE1010107,
         L"Error: Canot find the resource file(",
         &kDovKey},
        {"a library that does not load",
         {"/s", "/m"},
         [](const SetupFolder& s) {
             // The file exists, so the run gets past the check that gives 0xE1010107 in the row
             // above and fails at loading instead.
             nox_test::WriteHostFile(s.dir + "/1033/libSuiteInstallerRes.so", "not a library");
         },
         0xE101010B,
         L"Error: LoadLibrary failed. GetLastError return:126",
         &kDovKey},
        {"a malformed description",
         {"/s", "/m"},
         [](const SetupFolder& s) { s.Xml("<?xml version=\"1.0\"?>\n<Update>\n<Information>\n</Update>\n"); },
         0xE101020A,
         L"is invalid. Error: Line 4,",
         &kSuiteKey},
        {"a lower-case root",
         {"/s", "/m"},
         [](const SetupFolder& s) { s.Xml("<?xml version=\"1.0\"?>\n<update/>\n"); },
         1,
         L"Error: No Update Node found in xml. return 1",
         &kSuiteKey},
        {"a repeated sequence",
         {"/s", "/m"},
         [&](const SetupFolder& s) { s.Xml(Description("", Touch(marker) + Touch(marker))); },
         87,
         L"Error: Please check if the setup image is correct!",
         &kDovKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have removed or replaced files, so the setup folder is built again
        // from nothing.
        fs::remove_all(folder_ + "/setup");
        // Both keys are cleared, whichever one the row expects, so that a result found afterwards
        // was written by this run.
        DeleteValue(kDovKey, L"UpdateExitCode");
        DeleteValue(kSuiteKey, L"UpdateExitCode");
        const SetupFolder setup = MakeSetupFolder(folder_, Description("", Touch(marker)));
        if (c.change) c.change(setup);
        // Taken after the row's own damage, so that the comparison at the end shows just what the
        // installer changed.
        const auto before = nox_test::HostTreeOf(setup.dir);
        installer_test::RunOptions options;
        options.stderrFile = folder_ + "/stderr";
        const installer_test::RunResult r = RunInstaller(setup, c.args, options);
        // An exit status holds one byte: 0xE101010C ends as 0x0C, that is 12, while 87 and 1 are
        // below 256 and stay as they are. The full code is checked in the log and the registry.
        EXPECT_EQ(StatusOf(c.code), r.status);
        EXPECT_TRUE(Has(r.log, c.logged)) << ToUtf8(r.log);
        // An argument that is not a switch is named with the usage on
        // standard error; other refusals leave standard error alone.
        const std::string err = nox_test::ReadHostFile(options.stderrFile);
        // Three rows carry this code, and in each the refused argument is the last one: "/sx",
        // "//s" and "s". That is why args.back() names it.
        if (c.code == 0xE101010C) {
            EXPECT_NE(std::string::npos, err.find(c.args.back() + " is not a switch\nusage: SuiteInstaller [/s | /q]"))
                << err;
        } else {
            EXPECT_EQ(std::string::npos, err.find("usage:")) << err;
        }
        EXPECT_TRUE(Has(r.log, plat::Format(L"ReturnCode: 0x%x", c.code)));
        // The value is text in lower-case hexadecimal without leading zeros, so 87 is stored as
        // "0x57".
        EXPECT_EQ(plat::Format(L"0x%x", c.code), ValueOf(*c.key, L"UpdateExitCode"));
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(before, nox_test::HostTreeOf(setup.dir));
    }
}

// Asked for its usage, in a setup folder whose patch would otherwise run,
// it prints the usage and ends with 0: nothing is installed, logged or
// recorded, and no wizard opens.
TEST_F(Program, AskedForItsUsageItPrintsItAndDoesNothingElse) {
    const std::string marker = folder_ + "/asked-marker";
    // Neither argument comes with /s, so a run that missed it would go on towards the wizard or
    // the installation.
    for (const char* help : {"--help", "/?"}) {
        SCOPED_TRACE(help);
        fs::remove_all(folder_ + "/setup");
        DeleteValue(kSuiteKey, L"UpdateExitCode");
        const SetupFolder setup = MakeSetupFolder(folder_, Description("", Touch(marker)));
        const auto before = nox_test::HostTreeOf(setup.dir);
        installer_test::RunOptions options;
        options.stderrFile = folder_ + "/stderr";
        const installer_test::RunResult r = RunInstaller(setup, {help}, options);
        EXPECT_EQ(0, r.status);
        // Position 0 means that the output begins with the usage. An error line in front of it, as
        // a refused switch gives, would fail here.
        EXPECT_EQ(0u, nox_test::ReadHostFile(options.stderrFile).find("usage: SuiteInstaller [/s | /q]"))
            << nox_test::ReadHostFile(options.stderrFile);
        // The result's folder is the run's log folder, and it stays empty when the run made none.
        EXPECT_EQ("", r.folder) << "a run log was started";
        const std::wstring result = ValueOf(kSuiteKey, L"UpdateExitCode");
        // Both markers mean that no result was recorded. Which one comes back depends on whether
        // something created the suite's key before, as DeleteValue does not.
        EXPECT_TRUE(result == L"<none>" || result == L"<no key>") << ToUtf8(result);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(before, nox_test::HostTreeOf(setup.dir));
    }
}

TEST_F(Program, TheLanguageChoosesTheSection) {
    const std::string denied = folder_ + "/denied";
    // A precheck that fails, so that its reason's text shows the language of
    // the texts.
    const std::string check =
        "<Condition errcode=\"1001\" reason=\"9\"><File type=\"Exist\"><Path>" + denied + "</Path></File></Condition>";
    // An empty section means that the row adds no section and no library, and so expects the
    // fallback to 1033.
    struct Case {
        const char* locale;   // LC_ALL, or LANG when it starts with "LANG="
        const char* section;  // the section that names the library
        const wchar_t* used;  // the language the run ends up with
    } cases[] = {{"es_ES.UTF-8", "1034", L"1034"},
                 {"zh_HK.UTF-8", "1028", L"1028"},
                 {"zh_MO", "1028", L"1028"},
                 {"LANG=zh_MO.UTF-8", "1028", L"1028"},
                 {"ja_JP.UTF-8", "", L"1033"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        fs::remove_all(folder_ + "/setup");
        const SetupFolder setup = MakeSetupFolder(folder_, Description(check, ""));
        // Section 1041 is present but names no library. The ja_JP row therefore finds its language
        // in the INF and still has to end up with 1033.
        std::string inf = "[1033]\r\nResourceDLLFile=1033\\libSuiteInstallerRes.so\r\n[1041]\r\nWebSiteLink=x\r\n";
        if (*c.section) {
            setup.AddLanguage(c.section);
            inf += std::string("[") + c.section + "]\r\nResourceDLLFile=" + c.section + "\\libSuiteInstallerRes.so\r\n";
        }
        setup.Inf(inf);
        RunOptions o;
        const std::string locale = c.locale;
        // LC_ALL and LC_MESSAGES take precedence over LANG, and an empty value counts as unset.
        // They are emptied so that the test's own environment cannot hide the LANG under test.
        o.env = locale.rfind("LANG=", 0) == 0 ? std::vector<std::string>{"LC_ALL=", "LC_MESSAGES=", locale}
                                              : std::vector<std::string>{"LC_ALL=" + locale};
        const installer_test::RunResult r = RunInstaller(setup, {"/s"}, o);
        // The failing precheck ends the run with 1001, or 0x3E9, so the status is 0xE9, that is
        // 233.
        EXPECT_EQ(StatusOf(1001), r.status);
        EXPECT_TRUE(Has(r.log, plat::Format(L"Resource file is %s\\%s\\libSuiteInstallerRes.so",
                                            FromUtf8(setup.dir).c_str(), c.used)))
            << ToUtf8(r.log);
        // The language number in this line comes from the run's texts, while the line checked
        // before it shows which path was chosen. Together they tie the chosen library to the texts
        // in use.
        EXPECT_TRUE(Has(r.log, std::wstring(L"Error: The precheck failed in ") + c.used + L"."));
    }
    // A library of another language gives the texts of that language.
    fs::remove_all(folder_ + "/setup");
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", ""));
    setup.AddLanguage("1041", nox_test::ProgramFolder() + "/testing/1041/libSuiteInstallerRes.so");
    // This INF has no 1033 section, so the library has to come from the section of the locale's
    // own language.
    setup.Inf("[1041]\r\nResourceDLLFile=1041\\libSuiteInstallerRes.so\r\n");
    RunOptions o;
    o.env = {"LC_ALL=ja_JP.UTF-8"};
    const installer_test::RunResult r = RunInstaller(setup, {"/s"}, o);
    EXPECT_EQ(0, r.status);
    // The two escaped characters are in the Japanese library's title text. They appear in the log
    // only if that library was loaded and its texts were used.
    EXPECT_TRUE(Has(r.log, L"The title:ZQ Lumeno Corvane DOV 5 \u66F4\u65B0 3.")) << ToUtf8(r.log);
}

TEST_F(Program, ASecondInstanceIsRefused) {
    const std::string marker = folder_ + "/installed";
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", Touch(marker)));
    nox_test::SignalPipe ready, done;
    // The child plays the first instance. It uses the installer's own CreateRunningFlag, so the
    // flag has the name and form that the program looks for.
    const pid_t other = nox_test::RunInChild([&] {
        std::unique_ptr<plat::NamedEvent> flag;
        if (CreateRunningFlag(&flag) != 0) return 1;
        // Sent after the flag exists. Without this signal the installer could start first and find
        // no other instance.
        ready.Send();
        // Holds the flag until the run has ended. Returning earlier would destroy it and let the
        // second instance in.
        done.Receive();
        return 0;
    });
    ASSERT_TRUE(ready.Receive());
    const installer_test::RunResult r = RunInstaller(setup, {"/s", "/m"});
    // The child is released before the checks, since WaitChild would otherwise wait for a process
    // that is itself waiting.
    done.Send();
    EXPECT_EQ(0, nox_test::WaitChild(other));
    // The low byte of 0xE1010105 gives status 5. The refusal comes after the description was read,
    // as its result goes to the product's key and not to the suite's.
    EXPECT_EQ(StatusOf(0xE1010105), r.status);
    EXPECT_TRUE(Has(r.log, L"Error: Another installation of ZQ Lumeno Corvane DOV Setup is running."));
    EXPECT_EQ(L"0xe1010105", ValueOf(kDovKey, L"UpdateExitCode"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Program, AUserWhoIsNoAdministratorIsRefused) {
    // An unprivileged user: nobody, in none of the administrators' groups.
    const uid_t nobody = 65534;
    // Giving the run another user's identity needs root. A member of an administrators' group gets
    // past SetUp but cannot do this.
    if (::getuid() != 0) GTEST_SKIP() << "changing to an unprivileged user needs root";
    HANDLE token = nullptr;
    // The token is made just to ask whether nobody would count as an administrator here. On such a
    // host the refusal under test would not happen.
    if (plat::MakeUserTokenByUid(nobody, L".", &token) != 0) GTEST_SKIP() << "no user nobody on this host";
    plat::TokenInfo info;
    (void)plat::GetTokenInfo(token, &info);
    CloseHandle(token);
    if (info.administrator) GTEST_SKIP() << "nobody is an administrator on this host";
    // The user's own data root and a setup folder it can read.
    char root[] = "/tmp/nox-installer-user-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(nullptr, ::mkdtemp(root));
    // The run writes its log below this folder as nobody, so nobody has to own it.
    ASSERT_EQ(0, ::chown(root, nobody, nobody));
    char place[] = "/tmp/nox-installer-setup-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(place));
    // mkdtemp creates the folder with access for its owner alone. Without this the other user
    // could not enter it to reach the program.
    ASSERT_EQ(0, ::chmod(place, 0755));
    const std::string marker = std::string(root) + "/installed";
    const SetupFolder setup = MakeSetupFolder(place, Description("", Touch(marker)));
    for (const auto& e : fs::recursive_directory_iterator(place)) ::chmod(e.path().c_str(), 0755);
    RunOptions o;
    // The run is started under these ids, with a data root and a home that this user can write to.
    // The test's own data root belongs to somebody else.
    o.uid = static_cast<int>(nobody);
    o.gid = static_cast<int>(nobody);
    o.env = {std::string("NOX_DATA_ROOT=") + root, "HOME=" + std::string(root)};
    const pid_t pid = installer_test::StartInstaller(setup, {"/s"}, o);
    const int status = nox_test::WaitChild(pid);
    std::string log;
    // The run's log folder has a name that is not known here, so the log is looked for by its file
    // name anywhere below the data root.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == "SuiteInstaller.log") log = e.path().string();
    // Status 127 or a missing log means that the program did not get as far as its rules, for
    // instance because the build folder is closed to nobody. That says nothing about the refusal,
    // so the test is skipped.
    if (status == 127 || log.empty()) {
        fs::remove_all(root);
        fs::remove_all(place);
        GTEST_SKIP() << "the user nobody cannot run the program from the build folder (status " << status << ")";
    }
    // The text is read before the folders are removed at the end, because the log lies in one of
    // them.
    const std::wstring text = installer_test::Utf16File(log);
    EXPECT_EQ(StatusOf(0xE101010D), status);
    EXPECT_TRUE(Has(text, L"Error: You must be an administrator to install this update.")) << ToUtf8(text);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(root);
    fs::remove_all(place);
}

// The tool copied under a name, and what its starts recorded.
std::string CopyOfTool(const std::string& to) {
    // The tool records its starts in a file next to itself, named after its own path. A copy in a
    // folder of its own therefore has a record that no other copy writes to.
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(nox_test::ProgramFolder() + "/InstallerTestTool", to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
}

// One string with the arguments of the recorded starts. The tests take an empty result as "not
// started so far".
std::string Starts(const std::string& program) { return nox_test::ReadHostFile(program + ".started"); }

// Polls every 20 ms, which makes 1000 tries with the default of 20000. The count covers the sleeps
// alone, so a slow condition stretches the total time.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last try after the time is up catches a condition that became true during the final sleep.
    return done();
}

// Ends processes by name, for those started by the installer or the service manager, whose process
// ids the tests do not have. Finding none is no failure.
void EndProcesses(const std::string& name) {
    std::vector<ProcessEntry> entries;
    SnapshotProcesses(&entries);
    for (ProcessEntry& e : entries)
        if (ProgramNameMatches(FromUtf8(name), e.exeFile)) TerminateProcessEntry(e);
}

// Descriptions with every optional element left out in turn, each run by the
// update tools to its result: the result written for the product it names
// (the suite's key when it names none) and the next step of the chain started.
TEST_F(Program, MinimalDescriptionsRunToTheirResult) {
    const std::string marker = folder_ + "/installed";
    const std::string touch = "<Operations>" + Touch(marker) + "</Operations>";
    const std::string head = "<?xml version=\"1.0\"?>\n";
    // A history that a record without Information texts must not reach.
    const std::string msp = folder_ + "/patch.msp", history = folder_ + "/UpdateHistory.xml";
    // The patch package is a real one, so the history row below cannot fail merely because its
    // package is missing.
    installer_test::WritePatchPackage(FromUtf8(msp), plat::msi::kPatchClassId,
                                      "{0B8C1A52-7E0F-4D3B-9C51-1A2B3C4D5E6F}");
    const std::string historyText = installer_test::kSetupHistory;
    // installed tells whether the marker must exist. It is separate from code because several rows
    // end with 0 without running anything.
    struct Case {
        const char* name;
        std::string xml;
        DWORD code;
        bool installed;
        const std::wstring* key;
        const wchar_t* logged;
    } cases[] = {
        {"only the root", head + "<Update/>", 0, false, &kSuiteKey, L"No valid operations are defined."},
        {"no Information", head + "<Update>" + touch + "</Update>", 0, true, &kSuiteKey, L"The title:"},
        {"an empty Information", head + "<Update><Information/>" + touch + "</Update>", 0, true, &kSuiteKey,
         L"Update version is ."},
        {"Information with the product alone",
         head + "<Update><Information><Product>2</Product></Information>" + touch + "</Update>", 0, true, &kDovKey,
         L"Product version is ..."},
        {"empty frame elements", head + "<Update><CommonValue/><Information/><PreCheck/><Operations/></Update>", 0,
         false, &kSuiteKey, L"No valid operations are defined."},
        {"an INSTALLDIR without a value",
         head + "<Update><CommonValue><INSTALLDIR/></CommonValue>" + touch + "</Update>", 0, true, &kSuiteKey,
         L"Reading Operations... "},
        {"a registry value without a location",
         head + "<Update><CommonValue><INSTALLDIR><RegKeyValue/></INSTALLDIR></CommonValue>" + touch + "</Update>", 0,
         true, &kSuiteKey, L"Reading Operations... "},
        {"an empty TestInfo", head + "<Update><CommonValue><TestInfo/></CommonValue>" + touch + "</Update>", 0, false,
         &kSuiteKey, L"Ignoring operation 10..."},
        {"a TestInfo that lists the operation",
         head +
             "<Update><CommonValue><TestInfo><OperationsToTest><SequenceNumber>10</SequenceNumber>"
             "</OperationsToTest></TestInfo></CommonValue>" +
             touch + "</Update>",
         0, true, &kSuiteKey, L"Ignoring this operation condition check..."},
        {"an operation of the shared attributes alone",
         head + "<Update><Operations><Operation family=\"Command\" sequence=\"10\"/></Operations></Update>", 0, false,
         &kSuiteKey, L"Executing operation 10..."},
        {"a history operation without Information",
         head + "<Update><Operations><Operation family=\"UpdateHistory\" sequence=\"10\"><MspFile>" + msp +
             "</MspFile><HistoryFile>" + history + "</HistoryFile></Operation>" + Touch(marker, 20) +
             "</Operations></Update>",
         1, false, &kSuiteKey, L"Executing operation 10..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        fs::remove_all(folder_ + "/setup");
        // The folder holds the start record as well as the program. Left in place, the record of
        // the row before would satisfy the wait at the end of this one.
        fs::remove_all(folder_ + "/next");
        DeleteValue(kDovKey, L"UpdateExitCode");
        DeleteValue(kSuiteKey, L"UpdateExitCode");
        const std::string next = CopyOfTool(folder_ + "/next/UpdateInstaller");
        SetValue(kUpdateManagerKey, L"UpdateCmd", FromUtf8(next));
        // Written again for each row, so the comparison after the run shows what that run did to
        // the history.
        nox_test::WriteHostFile(history, historyText);
        const SetupFolder setup = MakeSetupFolder(folder_, c.xml);
        const installer_test::RunResult r = RunInstaller(setup, {"/s", "/m"});
        // This matters most for the last row, whose history operation is tried and fails: it must
        // not leave a partial record in the file.
        EXPECT_EQ(historyText, nox_test::ReadHostFile(history));
        EXPECT_EQ(StatusOf(c.code), r.status) << ToUtf8(r.log);
        EXPECT_TRUE(Has(r.log, c.logged)) << ToUtf8(r.log);
        EXPECT_TRUE(Has(r.log, plat::Format(L"ReturnCode: 0x%x", c.code))) << ToUtf8(r.log);
        EXPECT_EQ(plat::Format(L"0x%x", c.code), ValueOf(*c.key, L"UpdateExitCode"));
        // In the history row operation 10 fails with 1 and the run stops, so the marker of
        // operation 20 must be missing. With an empty TestInfo the operation is ignored, so the
        // marker is missing although the code is 0.
        EXPECT_EQ(c.installed, fs::exists(marker));
        // Starting the next step does not depend on success: the history row ends with 1 and must
        // start it as well. The wait is needed because the installer does not have to outlive that
        // start.
        EXPECT_TRUE(WaitFor([&] { return !Starts(next).empty(); })) << ToUtf8(r.log);
    }
    DeleteValue(kUpdateManagerKey, L"UpdateCmd");
}

TEST_F(Program, TheMainRoadRunsEveryFamily) {
    const std::string install = folder_ + "/Product";
    fs::create_directories(install + "/Setup");
    // INSTALLDIR in the description points to this value. It is what turns
    // <installdir>Setup\patch.msp into the Setup/patch.msp below this folder.
    SetValue(L"SOFTWARE\\NoxProgramTest", L"InstallPath", FromUtf8(install));
    // Removed so that the "abc" found later was written by this run.
    DeleteValue(L"SOFTWARE\\NoxProgramTest", L"Patched");
    installer_test::WritePatchPackage(FromUtf8(install + "/Setup/patch.msp"), plat::msi::kPatchClassId,
                                      "{0B8C1A52-7E0F-4D3B-9C51-1A2B3C4D5E6F}");
    // The product's history as its setup left it.
    const std::string history = install + "/UpdateHistory.xml";
    nox_test::WriteHostFile(history, installer_test::kSetupHistory);
    // A service on a test program, and a process of a unique name.
    const std::string service = "NoxProgSvc" + std::to_string(::getpid());
    const std::string serviceProgram = CopyOfTool(folder_ + "/svc/" + service);
    SetValue(L"SYSTEM\\CurrentControlSet\\Services\\" + FromUtf8(service), L"ImagePath",
             FromUtf8(serviceProgram + " --wait"));
    const std::string name = "nxmain" + std::to_string(::getpid());
    // Started by the test itself, so the process is its child and can be collected with waitpid
    // after the installer has ended it.
    const DWORD target = installer_test::Start(installer_test::CopyOfSleep(folder_ + "/proc", name));
    // The next step of the chain takes the mutex the moment it starts.
    const std::string next = CopyOfTool(folder_ + "/next/UpdateInstaller");
    SetValue(kUpdateManagerKey, L"UpdateCmd", FromUtf8(next));
    const std::string present = install + "/Setup/patch.msp", absent = install + "/absent";
    // The three conditions cover a plain test, a negated one and an Or nested in an And. Each has
    // its own errcode, so a failure is told apart by the status: 1001 gives 233, 1002 gives 234
    // and 1003 gives 235.
    const std::string checks =
        "<Condition errcode=\"1001\"><File type=\"Exist\"><Path>" + present +
        "</Path></File></Condition>"
        "<Condition errcode=\"1002\"><Not><File type=\"Exist\"><Path>" +
        absent +
        "</Path></File></Not></Condition>"
        "<Condition errcode=\"1003\"><And><Or><TargetPlatform>x86</TargetPlatform><TargetPlatform>x64</TargetPlatform>"
        "</Or><File type=\"Exist\"><Path>&lt;installdir&gt;Setup\\patch.msp</Path></File></And></Condition>";
    // The sequence numbers carry the order: the process must still be running when 30 looks for
    // it, so the kill comes after that, as 40. Both name it with an ".exe" that the host's program
    // lacks.
    const std::string operations =
        "<Operation family=\"Registry\" sequence=\"10\"><Action>Create</Action><RollBack>yes</RollBack><From>"
        "<RegKeyValue Location=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxProgramTest\\Patched\" ValueType=\"REG_SZ\">abc"
        "</RegKeyValue></From></Operation>"
        "<Operation family=\"Service\" sequence=\"20\"><Action>Start</Action><Name>" +
        service +
        "</Name></Operation>"
        "<Operation family=\"Process\" sequence=\"30\"><Action>Detect</Action><BinaryName>" +
        name +
        ".exe</BinaryName></Operation>"
        "<Operation family=\"Process\" sequence=\"40\"><Action>Kill</Action><BinaryName>" +
        name +
        ".exe</BinaryName></Operation>"
        "<Operation family=\"UpdateHistory\" sequence=\"50\"><MspFile>&lt;installdir&gt;Setup\\patch.msp</MspFile>"
        "<HistoryFile>" +
        history + "</HistoryFile></Operation>";
    const std::string common =
        "<INSTALLDIR><RegKeyValue "
        "Location=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxProgramTest\\InstallPath\"/></INSTALLDIR>";
    const SetupFolder setup = MakeSetupFolder(folder_, Description(checks, operations, 2, common));
    RunOptions o;
    // The variable reaches the next step through the installer's environment and tells the tool
    // which mutex to take. The tool's record then shows whether it got it.
    o.env = {"NOX_TOOL_MUTEX=" + ToUtf8(kUpdateInstallMutexName)};
    const installer_test::RunResult r = RunInstaller(setup, {"/s", "/m"}, o);
    EXPECT_EQ(0, r.status) << ToUtf8(r.log);
    EXPECT_TRUE(Has(r.log, L"ReturnCode: 0x0"));
    EXPECT_EQ(L"0x0", ValueOf(kDovKey, L"UpdateExitCode"));
    // Registry, with what undoes it in the rollback file.
    EXPECT_EQ(L"abc", ValueOf(L"SOFTWARE\\NoxProgramTest", L"Patched"));
    const std::string rollback = nox_test::ReadHostFile(install + "/updates/rollback.xml");
    // The value did not exist before the run, and still the file must name it, since a rollback
    // needs to know what was created.
    EXPECT_NE(std::string::npos, rollback.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxProgramTest\\Patched")) << rollback;
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(install + "/updates/rollback.xml"));
    // The service runs its program.
    EXPECT_TRUE(WaitFor([&] { return Starts(serviceProgram).find("--wait") != std::string::npos; }));
    // The start record proves that the program ran once. The service manager is asked as well, to
    // see that the service counts as running after the installer has ended.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceW(manager, FromUtf8(service).c_str(), SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(svc, &status));
    EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
    (void)ControlService(svc, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(svc);
    CloseServiceHandle(manager);
    // The process was found, then ended.
    EXPECT_TRUE(Has(r.log, L"Executing operation 40..."));
    ::waitpid(static_cast<pid_t>(target), nullptr, 0);
    EXPECT_FALSE(installer_test::Alive(target));
    // The history record.
    const std::string recorded = nox_test::ReadHostFile(history);
    // The whole file is compared. The temporary folder's name changes from run to run, so none of
    // its paths may appear in the recorded history.
    EXPECT_EQ(nox_test::ReadHostFile(std::string(SUITEINSTALLER_GOLDEN) + "/history-program.xml"), recorded);
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(history));
    // The next step started once the mutex was free, and got it.
    EXPECT_TRUE(Has(r.log, L"Update manager is launched: " + FromUtf8(next)));
    // "owned" is written once the tool holds the mutex, so this fails if the installer started the
    // next step and kept the mutex.
    EXPECT_TRUE(WaitFor([&] { return Starts(next).find("owned") != std::string::npos; })) << Starts(next);
    const size_t released = r.log.find(L"Update manager mutex is released");
    // A missing release line is caught too: find then gives npos, the largest value, which is not
    // less than any position.
    EXPECT_LT(released, r.log.find(L"Update manager is launched"));
    // None of the five operations asks for a restart, so the recorder must still be empty.
    EXPECT_EQ("", nox_test::ReadHostFile(RecorderPath()));
}

// A service that ignores the stop it is sent: the Stop with the default
// time-out gives up once the service's wait hint has passed, fails with its
// code, and the run still ends as the update tools expect (its result
// written, the next step started).
TEST_F(Program, AStopOfAServiceThatNeverStopsEnds) {
    const std::string service = "NoxDeafSvc" + std::to_string(::getpid());
    const std::string program = CopyOfTool(folder_ + "/svc/" + service);
    // The destructor runs on every way out, including a failed ASSERT, which returns from the test
    // at once. The program ignores the polite stop, so it would otherwise stay behind on the host.
    struct Cleanup {
        std::string name;
        ~Cleanup() { EndProcesses(name); }
    } cleanup{service};
    SetValue(L"SYSTEM\\CurrentControlSet\\Services\\" + FromUtf8(service), L"ImagePath",
             FromUtf8(program + " --deaf --wait"));
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = OpenServiceW(manager, FromUtf8(service).c_str(), SERVICE_ALL_ACCESS);
        // The result is kept and checked after the handles are closed, because a failed ASSERT
        // would return before closing them.
        const BOOL started = StartServiceW(svc, 0, nullptr);
        CloseServiceHandle(svc);
        CloseServiceHandle(manager);
        ASSERT_TRUE(started);
    }
    // Its start line is written once SIGTERM is ignored.
    ASSERT_TRUE(WaitFor([&] { return Starts(program).find("--deaf") != std::string::npos; }));
    const std::string next = CopyOfTool(folder_ + "/next/UpdateInstaller");
    SetValue(kUpdateManagerKey, L"UpdateCmd", FromUtf8(next));
    const SetupFolder setup = MakeSetupFolder(
        folder_, Description("", "<Operation family=\"Service\" sequence=\"10\"><Action>Stop</Action><Name>" + service +
                                     "</Name></Operation>"));
    // StartInstaller gives back just a process id. The run's log folder is found later as the one
    // that is not in this set.
    const std::set<std::string> before = installer_test::LogFolders();
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = installer_test::StartInstaller(setup, {"/s", "/m"});
    int status = 0;
    pid_t ended = 0;
    // The wait hint is 2 s: the run has its own start and end beside the
    // stop's 2 s + 5 s; a run still going after a minute is ended here.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto took = std::chrono::steady_clock::now() - begin;
    // 0 means that the run was still going when the minute was over. It is ended and collected
    // here so that it does not outlast the test.
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // This also fails when waitpid itself failed, since ended is then -1.
    ASSERT_EQ(pid, ended) << "the stop never ended";
    // The stop accounts for about 7 s. The rest of the 20 s is room for the run's own start and
    // end on a slow host.
    EXPECT_LT(took, std::chrono::seconds(20));
    std::wstring log;
    for (const std::string& f : installer_test::LogFolders())
        if (!before.count(f)) log = installer_test::Utf16File(f + "/SuiteInstaller.log");
    // status is the raw value from waitpid, and WEXITSTATUS has a meaning only for a process that
    // exited by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(StatusOf(SI_E_SERVICE_STOP), WEXITSTATUS(status)) << ToUtf8(log);
    EXPECT_TRUE(Has(log, L"Fail to stop service " + FromUtf8(service) + L", errorcode=1053")) << ToUtf8(log);
    // The product's key gets the full code, of which the exit status above holds a single byte.
    EXPECT_EQ(plat::Format(L"0x%x", SI_E_SERVICE_STOP), ValueOf(kDovKey, L"UpdateExitCode"));
    EXPECT_TRUE(WaitFor([&] { return !Starts(next).empty(); })) << ToUtf8(log);
    DeleteValue(kUpdateManagerKey, L"UpdateCmd");
}

TEST_F(Program, ARestartIsAskedOnlyWhenSilentWithAutoReboot) {
    // Exit code 7 stands in both lists: it counts as success and also asks for a restart. The run
    // therefore ends with 3010 and not with a failure.
    const std::string reboot =
        "<Operation family=\"Command\" sequence=\"10\" successreturncode=\"0,7\" rebootreturncode=\"7\">"
        "<CommandLine>/bin/sh -c \"exit 7\"</CommandLine></Operation>";
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", reboot));
    // The next step is a program that does nothing, as these two runs are about the restart alone.
    SetValue(kUpdateManagerKey, L"UpdateCmd", L"/bin/true");
    // Both rows must report that a restart is needed. They differ in whether the run asks for it:
    // with /AutoReboot one "reboot" line is recorded, without it nothing.
    struct Case {
        std::vector<std::string> args;
        const char* recorded;
    } cases[] = {{{"/s", "/m", "/AutoReboot"}, "reboot\n"}, {{"/s", "/m"}, ""}};
    for (const Case& c : cases) {
        // Emptied for each row, since the line recorded by the first would otherwise still be
        // there for the second.
        nox_test::WriteHostFile(RecorderPath(), "");
        const installer_test::RunResult r = RunInstaller(setup, c.args);
        // 3010 is 0xBC2, so the status is its low byte 0xC2, that is 194. The registry keeps the
        // whole number.
        EXPECT_EQ(StatusOf(3010), r.status) << ToUtf8(r.log);
        EXPECT_EQ(L"0xbc2", ValueOf(kDovKey, L"UpdateExitCode"));
        EXPECT_EQ(c.recorded, nox_test::ReadHostFile(RecorderPath()));
    }
    // Without m the update tools' values stay as they are.
    SetValue(kDovKey, L"UpdateExitCode", L"-1");
    // A program that records its starts takes the place of /bin/true, so that an unwanted start
    // would leave a trace.
    const std::string next = CopyOfTool(folder_ + "/next/UpdateInstaller");
    SetValue(kUpdateManagerKey, L"UpdateCmd", FromUtf8(next));
    const installer_test::RunResult r = RunInstaller(setup, {"/s"});
    EXPECT_EQ(StatusOf(3010), r.status);
    // The run itself ends with 3010, so a value still at "-1" shows that it was not written at
    // all.
    EXPECT_EQ(L"-1", ValueOf(kDovKey, L"UpdateExitCode"));
    // The log is checked beside the start record, because a program started at the very end might
    // not have written its record yet.
    EXPECT_FALSE(Has(r.log, L"Update manager is launched"));
    EXPECT_EQ("", Starts(next));
    EXPECT_EQ("", nox_test::ReadHostFile(RecorderPath()));
}

TEST_F(Program, TheMutexOfAHolderThatLetsGoAfterTwoSeconds) {
    const std::string marker = folder_ + "/installed";
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", Touch(marker)));
    nox_test::SignalPipe ready;
    // The holder is another process, because the mutex has to be owned by somebody other than the
    // installer that waits for it.
    const pid_t holder = nox_test::RunInChild([&] {
        std::unique_ptr<plat::NamedMutex> m;
        // true makes the creator the owner at once, so the mutex is already held when the signal
        // goes out.
        if (plat::NamedMutex::Create(kUpdateInstallMutexName, true, &m) != 0) return 1;
        ready.Send();
        ::usleep(2000 * 1000);
        // The mutex is let go properly and not abandoned. A failed release would show as exit
        // status 2 below.
        return m->Release() ? 0 : 2;
    });
    ASSERT_TRUE(ready.Receive());
    const auto start = std::chrono::steady_clock::now();
    const installer_test::RunResult r = RunInstaller(setup, {"/s", "/m"});
    // The holder's 2 s begin before this clock does, so the run may wait a little less than that.
    // 1500 ms allows for the difference and still proves that it waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(0, nox_test::WaitChild(holder));
    EXPECT_EQ(0, r.status);
    // This line tells a mutex that was obtained from a wait that ran out, after which the run
    // would also install.
    EXPECT_TRUE(Has(r.log, L"We have get the update manager mutex."));
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Program, ARunKilledMidPatchLeavesWholeFilesAndAnAbandonedMutex) {
    // Two payload files over two installed ones; the run is killed between them.
    const std::string old(64 * 1024, 'o'), fresh(96 * 1024, 'n');
    fs::create_directories(folder_ + "/installed");
    fs::create_directories(folder_ + "/payload");
    // The old content is 64 KiB of one letter and the new is 96 KiB of another, so a half-written
    // file equals neither of them.
    for (const char* f : {"/a.bin", "/b.bin"}) {
        nox_test::WriteHostFile(folder_ + "/installed" + f, old);
        nox_test::WriteHostFile(folder_ + "/payload" + f, fresh);
    }
    const std::string stall = "nxstall" + std::to_string(::getpid());
    // A sleep of 30 s under a name of its own serves as operation 20. It holds the run between the
    // two copies long enough to be killed there.
    const std::string stallProgram = installer_test::CopyOfSleep(folder_ + "/stall", stall);
    auto copy = [&](int sequence, const char* file) {
        return "<Operation family=\"File\" sequence=\"" + std::to_string(sequence) +
               "\"><Action>Copy</Action><SrcPath>" + folder_ + "/payload" + file + "</SrcPath><DestPath>" + folder_ +
               "/installed" + file + "</DestPath></Operation>";
    };
    // The order is copy a.bin, stall, copy b.bin. The kill during the stall finds the first copy
    // finished.
    const std::string operations = copy(10, "/a.bin") + "<Operation family=\"Command\" sequence=\"20\"><CommandLine>" +
                                   stallProgram + " 30</CommandLine></Operation>" + copy(30, "/b.bin");
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", operations));
    // Keeps the mutex in being across the run's death (as the update tools' handles do).
    std::unique_ptr<plat::NamedMutex> keep;
    ASSERT_EQ(0u, plat::NamedMutex::Create(kUpdateInstallMutexName, false, &keep));
    const std::set<std::string> before = installer_test::LogFolders();
    const pid_t run = installer_test::StartInstaller(setup, {"/s", "/m"});
    std::string folder;
    // The log line for operation 20 appears after operation 10 is done, so the kill cannot come
    // too early. The lambda also leaves the run's log folder in folder, which the failure message
    // reads.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& f : installer_test::LogFolders())
            if (!before.count(f)) folder = f;
        return !folder.empty() &&
               Has(installer_test::Utf16File(folder + "/SuiteInstaller.log"), L"Executing operation 20...");
    })) << ToUtf8(installer_test::Utf16File(folder + "/SuiteInstaller.log"));
    ::kill(run, SIGKILL);
    // WaitChild reports an end by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(run));
    // Killed while it was starting the command, the run leaves a child that
    // holds a copy of its descriptors (the flag's among them) until it has
    // closed them on its way into the program: the flag goes with that.
    EXPECT_TRUE(WaitFor([] { return !plat::NamedEvent::Exists(kRunningFlagName); }))
        << "no running flag outlives its run";
    // The stalled command is a separate process and does not end with the run that started it.
    EndProcesses(stall);
    for (const char* f : {"/a.bin", "/b.bin"}) {
        const std::string now = nox_test::ReadHostFile(folder_ + "/installed" + f);
        // The rule for both files is all or nothing: the whole old content or the whole new one.
        // For a.bin the next check is stricter, since its copy had finished.
        EXPECT_TRUE(now == old || now == fresh) << f;
    }
    EXPECT_EQ(fresh, nox_test::ReadHostFile(folder_ + "/installed/a.bin"));
    // The next run takes the abandoned mutex, installs and lets it go.
    const SetupFolder again = MakeSetupFolder(folder_ + "/again", Description("", copy(10, "/b.bin")));
    const installer_test::RunResult r = RunInstaller(again, {"/s", "/m"});
    EXPECT_EQ(0, r.status) << ToUtf8(r.log);
    // The abandoned mutex leads the run to this step before it goes on, although no update manager
    // has to be there.
    EXPECT_TRUE(Has(r.log, L"We will kill the update manager if it exist."));
    EXPECT_TRUE(Has(r.log, L"Update manager mutex is released"));
    EXPECT_EQ(fresh, nox_test::ReadHostFile(folder_ + "/installed/b.bin"));
    // A mutex whose last owner died would give the abandoned result here. Plain WAIT_OBJECT_0
    // shows that the second run took that state over and released the mutex properly.
    EXPECT_EQ(WAIT_OBJECT_0, keep->Wait(1000)) << "the waiter after it gets plain ownership";
    EXPECT_TRUE(keep->Release());
}

// Sets up an installed utility that is running, and a setup folder that carries a newer one. The
// tests differ in whether the installer is told to leave it alone.
class Refresh : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        // The skip in Program::SetUp returns from that function alone. Without this check the code
        // below would go on with an empty folder_.
        if (IsSkipped()) return;
        install_ = folder_ + "/Product";
        SetValue(L"SOFTWARE\\NoxProgramTest", L"InstallPath", FromUtf8(install_));
        installed_ = CopyOfTool(install_ + "/Setup/PatchSetupTool");
        // The installed library is the Japanese one and the newer one below is the English one, so
        // the language id of the file in place shows which of them it is: 1041 before a refresh,
        // 1033 after it.
        fs::copy_file(nox_test::ProgramFolder() + "/testing/1041/libSuiteInstallerRes.so",
                      install_ + "/Setup/libPatchSetupStrings.so");
        marker_ = folder_ + "/installed";
        setup_ = MakeSetupFolder(
            folder_, Description("", Touch(marker_), 2,
                                 "<INSTALLDIR><RegKeyValue Location=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxProgramTest\\"
                                 "InstallPath\"/></INSTALLDIR>"));
        // The newer utility: the same program with one byte more, and its
        // library in the folder of the installed one's language.
        newer_ = CopyOfTool(setup_.dir + "/PatchSetupTool");
        // The added byte makes the two files differ while the program still runs, since data after
        // the end of an executable is not loaded.
        nox_test::WriteHostFile(newer_, nox_test::ReadHostFile(newer_) + "2");
        fs::create_directories(setup_.dir + "/1041");
        fs::copy_file(nox_test::ProgramFolder() + "/1033/libSuiteInstallerRes.so",
                      setup_.dir + "/1041/libPatchSetupStrings.so");
        // Started by the test directly, so it is a child that can be collected. --wait keeps it
        // running until it is ended.
        running_ = installer_test::Start(installed_, "--wait");
        // The start record shows that the utility is up. An installer started earlier might not
        // find it in the process list.
        ASSERT_TRUE(WaitFor([&] { return Starts(installed_).find("--wait") != std::string::npos; }));
    }
    // The utility the test started; the one the installer restarts ends by itself.
    void TearDown() override {
        // 0 means that nothing is left to end: either the start was never reached or the test has
        // already collected the process.
        if (running_) installer_test::Reap({running_});
    }
    std::string install_, installed_, newer_, marker_;
    SetupFolder setup_;
    DWORD running_ = 0;
};

TEST_F(Refresh, ARunningUtilityIsReplacedAndRestartedAndNothingIsInstalled) {
    const installer_test::RunResult r = RunInstaller(setup_, {"/s", "/m"});
    EXPECT_EQ(0, r.status) << ToUtf8(r.log);
    // The patch's own operation must not have run, although the exit status is 0: a run that
    // refreshes the utility ends without installing.
    EXPECT_FALSE(fs::exists(marker_));
    ::waitpid(static_cast<pid_t>(running_), nullptr, 0);
    EXPECT_FALSE(installer_test::Alive(running_));
    // The process has been collected, so its id may now belong to another one. Clearing it keeps
    // TearDown from sending that one a signal.
    running_ = 0;
    EXPECT_EQ(nox_test::ReadHostFile(newer_), nox_test::ReadHostFile(installed_));
    EXPECT_EQ(L"1033", plat::GetFileLanguageId(FromUtf8(install_ + "/Setup/libPatchSetupStrings.so")));
    EXPECT_TRUE(Has(r.log, L"Process is launched: " + FromUtf8(install_) + L"\\Setup\\PatchSetupTool /c"))
        << ToUtf8(r.log);
    // The line breaks on both sides make "/c" match as a whole argument and not as part of a path.
    // It comes from the restarted utility, as the test started its own with --wait.
    EXPECT_TRUE(WaitFor([&] { return Starts(installed_).find("\n/c\n") != std::string::npos; })) << Starts(installed_);
    EXPECT_EQ(L"0x0", ValueOf(kDovKey, L"UpdateExitCode"));
}

TEST_F(Refresh, WithCTheUtilityIsLeftAloneAndThePatchInstalls) {
    const std::string before = nox_test::ReadHostFile(installed_);
    // The arguments differ from those of the test above just by /c, so the different outcome is
    // due to that switch.
    const installer_test::RunResult r = RunInstaller(setup_, {"/s", "/m", "/c"});
    EXPECT_EQ(0, r.status) << ToUtf8(r.log);
    EXPECT_TRUE(fs::exists(marker_));
    // The utility is left running here, and since running_ is still set, TearDown ends it.
    EXPECT_TRUE(installer_test::Alive(running_));
    EXPECT_EQ(before, nox_test::ReadHostFile(installed_));
    // The program's content is compared above; the language id shows that its library was not
    // replaced either.
    EXPECT_EQ(L"1041", plat::GetFileLanguageId(FromUtf8(install_ + "/Setup/libPatchSetupStrings.so")));
    EXPECT_TRUE(Has(r.log, L"No need to overwrite file PatchSetupTool.exe"));
}

// The run's rules over the real program: prechecks, restarts, failures and
// test mode, each read from the exit status and the log.
TEST_F(Program, TheRunRules) {
    // The file for present is created on the next line and the one for absent never is, which
    // gives conditions with a fixed outcome.
    const std::string present = folder_ + "/present", absent = folder_ + "/absent";
    nox_test::WriteHostFile(present, "x");
    auto holds = [&](const std::string& attributes = "") {
        return "<Condition" + attributes + "><File type=\"Exist\"><Path>" + present + "</Path></File></Condition>";
    };
    auto fails = [&](const std::string& attributes = "") {
        return "<Condition" + attributes + "><File type=\"Exist\"><Path>" + absent + "</Path></File></Condition>";
    };
    // The attributes go into the opening tag and the conditions before the command, so one builder
    // serves the rows on restarts, failures and skipped conditions.
    auto op = [&](int sequence, const std::string& attributes, const std::string& command,
                  const std::string& conditions = "") {
        return "<Operation family=\"Command\" sequence=\"" + std::to_string(sequence) + "\" " + attributes + ">" +
               conditions + "<CommandLine>" + command + "</CommandLine></Operation>";
    };
    // The marker carries the sequence number, so operation 20 leaves ran20 and the files show
    // which operations ran.
    auto touch = [&](int sequence, const std::string& attributes = "", const std::string& conditions = "") {
        return op(sequence, attributes, "/usr/bin/touch " + folder_ + "/ran" + std::to_string(sequence), conditions);
    };
    // With this, exit code 7 is a success that needs a restart. What happens next is up to the
    // reboot attribute: ReallySuppress lets the run go on, so 30 runs while 20 is skipped for its
    // rebootskip, and Suppress ends it before 20.
    const std::string restart = "successreturncode=\"0,7\" rebootreturncode=\"7\"";
    const std::string exit7 = "/bin/sh -c \"exit 7\"";
    auto testInfo = [](const std::string& children) { return "<TestInfo>" + children + "</TestInfo>"; };
    // Naming 20 alone turns operation 10 into one that is ignored. The row that skips prechecks
    // relies on this, having both operations and expecting just ran20.
    const std::string list20 = "<OperationsToTest><SequenceNumber>20</SequenceNumber></OperationsToTest>";
    // ran lists the operations whose marker must exist; those of 10, 20 and 30 that it leaves out
    // must have none. logged holds texts the log must contain, and absent texts it must not.
    struct Case {
        const char* name;
        std::string preChecks, operations, common;
        std::vector<std::string> args;
        DWORD code;
        std::vector<int> ran;
        std::vector<std::wstring> logged, absent;
    } cases[] = {
        {"nothing to do", "", "", "", {"/s"}, 0, {}, {L"Warning: No valid operations are defined."}, {}},
        {"the second precheck fails",
         holds() + fails(" errcode=\"0xE1010599\""),
         touch(10),
         "",
         {"/s"},
         0xE1010599,
         {},
         {L"PreCheck condition validate fails. Setup will not call ExecuteOperation."},
         {L"Executing operation 10..."}},
        {"a precheck without errcode", fails(), touch(10), "", {"/s"}, 0xE1010500, {}, {}, {}},
        {"a restart that goes on, then rebootskip",
         "",
         op(10, restart + " reboot=\"ReallySuppress\"", exit7) + touch(20, "rebootskip=\"yes\"") + touch(30),
         "",
         {"/s"},
         3010,
         {30},
         {L"Warning: Operation 10 need to reboot the system .",
          L"Warning: Reboot is needed, so skip the operation 20."},
         {}},
        {"a restart that stops the run",
         "",
         op(10, restart + " reboot=\"Suppress\"", exit7) + touch(20) + touch(30),
         "",
         {"/s"},
         3010,
         {},
         {L"Warning: Operation 10 need to reboot the system."},
         {L"operation 20", L"operation 30"}},
        {"a failure that goes on",
         "",
         op(10, "errorcontinue=\"TRUE\"", "/bin/false") + touch(20),
         "",
         {"/s"},
         0,
         {20},
         {L"Continue to next operation."},
         {}},
        {"a command that does not start",
         "",
         op(10, "", folder_ + "/no-such-program") + touch(20),
         "",
         {"/s"},
         0xE1010328,
         {},
         {L"Error: Fail to run operation 10, operation fail code = 0xe1010328. Stop the update."},
         {L"Executing operation 20..."}},
        {"t without TestInfo", fails(), touch(10) + touch(20), "", {"/s", "/t"}, 0xE1010500, {}, {}, {}},
        {"t without TestInfo, prechecks holding",
         holds(),
         touch(10) + touch(20),
         "",
         {"/s", "/t"},
         0,
         {},
         {L"Ignoring operation 10...", L"Ignoring operation 20..."},
         {}},
        {"TestInfo skipping prechecks",
         fails(),
         touch(10) + touch(20, "", fails()),
         testInfo(list20),
         {"/s"},
         0,
         {20},
         {L"Ignoring precheck...", L"Ignoring operation 10...", L"Ignoring this operation condition check..."},
         {}},
        {"TestInfo keeping prechecks",
         fails(" errcode=\"0xE1010598\""),
         touch(20),
         testInfo("<IgnorePreCheck>no</IgnorePreCheck>" + list20),
         {"/s"},
         0xE1010598,
         {},
         {},
         {}},
        {"TestInfo keeping conditions",
         "",
         touch(20, "", fails()),
         testInfo("<IgnoreDetailCondition>FALSE</IgnoreDetailCondition>" + list20),
         {"/s"},
         0,
         {},
         {L"Operation 20 is skipped since its condition check is not passed."},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_ + "/setup");
        // The markers lie outside the setup folder, so they are removed one by one. remove accepts
        // a file that is not there.
        for (int sequence : {10, 20, 30}) fs::remove(folder_ + "/ran" + std::to_string(sequence));
        const SetupFolder setup = MakeSetupFolder(folder_, Description(c.preChecks, c.operations, 2, c.common));
        const installer_test::RunResult r = RunInstaller(setup, c.args);
        // 0xE1010500 has a low byte of 0, which would look like success, so its status is 255.
        // 0xE1010599 gives 0x99, that is 153, and 0xE1010328 gives 40.
        EXPECT_EQ(StatusOf(c.code), r.status) << ToUtf8(r.log);
        EXPECT_TRUE(Has(r.log, plat::Format(L"ReturnCode: 0x%x", c.code)));
        for (int sequence : {10, 20, 30}) {
            // All three numbers are checked in every row, so an operation that ran against the
            // rules fails the row as surely as one that did not run.
            const bool expected = std::find(c.ran.begin(), c.ran.end(), sequence) != c.ran.end();
            EXPECT_EQ(expected, fs::exists(folder_ + "/ran" + std::to_string(sequence))) << sequence;
        }
        for (const std::wstring& text : c.logged) EXPECT_TRUE(Has(r.log, text)) << ToUtf8(text);
        // A missing marker alone cannot tell an operation that was tried and failed from one that
        // was not reached. These texts show that the run stopped before it.
        for (const std::wstring& text : c.absent) EXPECT_FALSE(Has(r.log, text)) << ToUtf8(text);
    }
}

// A run that is not silent needs the wizard: without a display it says why
// and ends with 50, nothing installed, rather than being ended by the
// toolkit. A silent run never opens a GUI platform.
TEST_F(Program, OnlyASilentRunGoesWithoutADisplay) {
    const std::string marker = folder_ + "/installed";
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", Touch(marker)));
    RunOptions o;
    // A platform name that the toolkit does not have gives the first of two ways in which the
    // wizard cannot open.
    o.env = {"QT_QPA_PLATFORM=no-such-platform"};
    // No argument at all means a run that is not silent.
    installer_test::RunResult r = RunInstaller(setup, {}, o);
    EXPECT_EQ(50, r.status);
    EXPECT_TRUE(Has(r.log, L"Error: Cannot open the installation wizard: the GUI platform \"no-such-platform\""))
        << ToUtf8(r.log);
    EXPECT_FALSE(fs::exists(marker));
    // Empty values stand for the second way: no platform is chosen and neither kind of display is
    // named. They also hide a display that the test's own session may have.
    o.env = {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="};
    r = RunInstaller(setup, {}, o);
    EXPECT_EQ(50, r.status);
    EXPECT_TRUE(Has(r.log, L"Error: Cannot open the installation wizard: no display is named")) << ToUtf8(r.log);
    EXPECT_FALSE(fs::exists(marker));
    // The same environment is used again, so the missing display is shown to make no difference to
    // a silent run.
    r = RunInstaller(setup, {"/q"}, o);
    EXPECT_EQ(0, r.status) << ToUtf8(r.log);
    EXPECT_TRUE(fs::exists(marker));
}

// A fatal signal leaves the crash report beside the program, and the process
// ends by that signal.
TEST_F(Program, AFatalSignalLeavesACrashReport) {
    const std::string stall = "nxcrash" + std::to_string(::getpid());
    const std::string stallProgram = installer_test::CopyOfSleep(folder_ + "/stall", stall);
    const SetupFolder setup =
        MakeSetupFolder(folder_, Description("", "<Operation family=\"Command\" sequence=\"10\"><CommandLine>" +
                                                     stallProgram + " 30</CommandLine></Operation>"));
    // StartInstaller is used because the test has to act while the run is still going;
    // RunInstaller returns after its end.
    const pid_t run = installer_test::StartInstaller(setup, {"/s"});
    // Once the command's process exists, the run is in the middle of operation 10 and well past
    // its start-up, so the signal meets it at a known point.
    ASSERT_TRUE(WaitFor([&] { return IsProcessRunning(FromUtf8(stall).c_str(), nullptr) > 0; }));
    ::kill(run, SIGSEGV);
    // 128 + 11 = 139 stands for an end by the signal itself. A handler that wrote the report and
    // then exited normally would give another status.
    EXPECT_EQ(128 + SIGSEGV, nox_test::WaitChild(run));
    EndProcesses(stall);
    std::string report;
    // The report's name is not known here, so it is found by its ending. Without a report the text
    // stays empty and both checks below fail.
    for (const auto& e : fs::directory_iterator(setup.dir))
        if (e.path().extension() == ".dmp") report = nox_test::ReadHostFile(e.path().string());
    EXPECT_NE(std::string::npos, report.find("signal 11 (SEGV)")) << report;
    EXPECT_NE(std::string::npos, report.find("modules:"));
}

// The long form: a holder that never lets go keeps the run waiting 60 s, then
// it goes on without the mutex (and without releasing what it never owned).
TEST_F(Program, AHolderThatNeverLetsGoIsWaitedForAMinute) {
    if (!nox_test::LongTests()) GTEST_SKIP() << "the 60 s wait runs only with NOX_LONG_TESTS=1";
    const std::string marker = folder_ + "/installed";
    const SetupFolder setup = MakeSetupFolder(folder_, Description("", Touch(marker)));
    nox_test::SignalPipe ready, done;
    const pid_t holder = nox_test::RunInChild([&] {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Create(kUpdateInstallMutexName, true, &m) != 0) return 1;
        ready.Send();
        // Keeps the mutex owned until the test says so, so the run can get past it only through
        // its own time-out.
        done.Receive();
        return m->Release() ? 0 : 2;
    });
    ASSERT_TRUE(ready.Receive());
    const auto start = std::chrono::steady_clock::now();
    const installer_test::RunResult r = RunInstaller(setup, {"/s", "/m"});
    // One second less than the 60 leaves room for small differences between the clocks, and is
    // still far above a normal run.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
    // Sent after the run has returned, so the holder had the mutex for the whole of it.
    done.Send();
    // Status 0 means that the holder's release succeeded: it was still the owner although the run
    // had gone on without the mutex.
    EXPECT_EQ(0, nox_test::WaitChild(holder));
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(Has(r.log, L"Waiting update manager mutex timeout: we will kill the update manager."));
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
