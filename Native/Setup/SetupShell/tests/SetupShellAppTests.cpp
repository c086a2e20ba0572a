// SetupShell's start-up: its switches, and SetupShell.inf read against real
// service entries, registry folders and files, with SetupService answering
// from the firewall of a network namespace of this test program's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "Files.h"
#include "FirewallTable.h"
#include "Registry.h"
#include "SetupShellApp.h"
#include "TestSupport.h"
#include "Text.h"
#include "ToolLog.h"

namespace {

struct SwitchCase {
    std::vector<std::wstring> args;
    bool silent, links, remove, force, install;
    std::wstring language, product;
};

TEST(SetupShellSwitches, Table) {
    const std::vector<SwitchCase> cases = {
        {{}, false, false, false, false, true, L"1033", L""},
        {{L"/INSTALL"}, false, false, false, false, true, L"1033", L""},
        {{L"/q"}, true, false, false, false, true, L"1033", L""},
        {{L"/QUIET"}, false, false, false, false, true, L"1033", L""},
        {{L"/remove"}, false, false, true, false, false, L"1033", L""},
        {{L"-REMOVE", L"/F"}, false, false, true, true, false, L"1033", L""},
        {{L"/F"}, false, false, false, true, false, L"1033", L""},
        {{L"/m"}, false, true, false, false, true, L"1033", L""},
        {{L"/LANGUAGEID=1041"}, false, false, false, false, true, L"1041", L""},
        {{L"/PRODUCTNAME:My Product", L"Q"}, false, false, false, false, true, L"1033", L"My Product"},
    };
    for (const SwitchCase& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " " + plat::ToUtf8(a);
        SCOPED_TRACE("SetupShell" + joined);
        CSetupShellApp app{SetupServiceCalls{}};
        app.ParseCommandLine(c.args);
        EXPECT_EQ(app.m_silent, c.silent);
        EXPECT_EQ(app.m_links, c.links);
        EXPECT_EQ(app.m_remove, c.remove);
        EXPECT_EQ(app.m_force, c.force);
        EXPECT_EQ(app.m_install, c.install);
        EXPECT_EQ(app.m_languageId, c.language);
        EXPECT_EQ(app.m_productName, c.product);
    }
}

class SetupShellAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)nox_test::TestDataRoot(); }
    void SetUp() override {
        const std::string why = nox_test::FirewallTableUnusable();
        if (!why.empty()) GTEST_SKIP() << why;
        nox_test::ClearFirewallRecords();
        ASSERT_TRUE(service_.Load(plat::FromUtf8(nox_test::ProgramFolder())));
        logs_ = nox_test::MakeTempFolder("sslog");
        ::setenv("TMP", logs_.c_str(), 1);
        SetToolLogPrefix(L"Zw_SetupShell");
        work_ = nox_test::MakeTempFolder("work");
        install_ = nox_test::MakeTempFolder("install");
        plat::RegKey k;
        ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane"), ERROR_SUCCESS);
        ASSERT_EQ(plat::RegSetString(k.get(), L"Path", plat::FromUtf8(install_)), ERROR_SUCCESS);
    }
    void Service(const std::wstring& name, const std::wstring& image) {
        plat::RegKey k;
        ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name), ERROR_SUCCESS);
        ASSERT_EQ(plat::RegSetString(k.get(), L"ImagePath", image, REG_EXPAND_SZ), ERROR_SUCCESS);
    }
    std::string File(const std::string& path) {
        const std::string full = work_ + "/" + path;
        const size_t slash = full.rfind('/');
        std::string folder = full.substr(0, slash);
        std::string made;
        for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
            made = folder.substr(0, folder.find('/', at));
            ::mkdir(made.c_str(), 0700);
        }
        ::mkdir(folder.c_str(), 0700);
        nox_test::WriteHostFile(full, "program");
        return full;
    }
    void Inf(const std::string& text) { nox_test::WriteHostFile(work_ + "/SetupShell.inf", text); }
    std::string Log() {
        std::string all;
        for (const auto& [name, bytes] : nox_test::HostTreeOf(logs_))
            if (bytes.size() > 2) all += plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
        return all;
    }
    CSetupShellApp::Next Start(CSetupShellApp* app, const std::vector<std::wstring>& args = {}) {
        return app->InitInstance(args, plat::FromUtf8(work_));
    }

    SetupServiceCalls service_;
    std::string logs_, work_, install_;
};

TEST_F(SetupShellAppTest, InfEntriesOfEveryForm) {
    const std::string quoted = File("svc one/QuotedSvc.exe");
    const std::string plain = File("bin/plainsvc");
    const std::string direct = File("direct/Direct.bin");
    const std::string tool = File("tools/tool.bin");
    std::string spec = install_ + "/bin";
    ::mkdir(spec.c_str(), 0700);
    nox_test::WriteHostFile(spec + "/spec.bin", "program");
    // A folder of the Windows folder whose file this program cannot see.
    std::string system32;
    ASSERT_EQ(plat::MapPath(L"C:\\Windows\\System32", &system32), 0u);
    ASSERT_EQ(plat::Fs().CreateDirectory(L"C:\\Windows"), 0u);
    (void)plat::Fs().CreateDirectory(L"C:\\Windows\\System32");

    Service(L"QuotedSvc", L"\"" + plat::FromUtf8(quoted) + L"\" -service");
    Service(L"PlainSvc", plat::FromUtf8(plain) + L" --port 8014");
    Service(L"NoFileSvc", plat::FromUtf8(work_) + L"/gone.exe");
    Service(L"OsSvc", L"\"" + plat::FromUtf8(quoted) + L"\"");
    plat::RegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\FirewallTest", KEY_ALL_ACCESS | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::RegSetString(k.get(), L"ToolDir", plat::FromUtf8(work_ + "/tools")), ERROR_SUCCESS);

    Inf("[ServiceName]\nServiceName0=QuotedSvc\nServiceName1=PlainSvc\nServiceName2=MissingSvc\n"
        "ServiceName3=NoFileSvc\nServiceName4=OsSvc\nDependOnOS4=WIN95, XPHOME\n"
        "[Application]\nAppName0=" +
        direct +
        "\nAppName1=tool.bin\nAppRootKey1=SOFTWARE\\ZQ\\FirewallTest\nAppSubKey1=ToolDir\n"
        "AppName2=missing.bin\nAppRootKey2=SOFTWARE\\ZQ\\FirewallTest\nAppSubKey2=ToolDir\n"
        "[SpecApplication]\nAppName0=spec.bin\nAppPath0=<InstallPath>bin\n"
        "AppName1=hidden.exe\nAppPath1=<WindowsPath>\\System32\n"
        "AppName2=none.bin\nAppPath2=<InstallPath>nowhere\n");

    CSetupShellApp app(service_);
    EXPECT_EQ(Start(&app), CSetupShellApp::Next::Wizard);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& item : app.m_installList) {
        listed.emplace_back(plat::ToUtf8(item.name), plat::ToUtf8(item.file));
        EXPECT_EQ(item.state, 0);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"QuotedSvc", quoted},
        {"PlainSvc", plain},
        {"AppName0", direct},
        {"tool.bin", work_ + "/tools\\tool.bin"},
        {"spec.bin", install_ + "\\bin\\spec.bin"},
        {"hidden.exe", "C:\\Windows\\System32\\hidden.exe"},
    };
    EXPECT_EQ(listed, expected);
    const std::string log = Log();
    for (const std::string& line : std::vector<std::string>{
             "CSetupShellApp::GetInstallData: the service(MissingSvc) don't exist.",
             "CSetupShellApp::GetInstallData: can't access the service file(" + work_ + "/gone.exe).",
             "CSetupShellApp::GetInstallData: get the service file(" + quoted + ").but it is not permited on this OS.",
             "CSetupShellApp::GetInstallData: the application(AppName0) can access directly.",
             "|WARNING| CSetupShellApp::GetInstallData: can't access the app file(" + work_ + "/tools\\missing.bin).",
             "|WARNING| CSetupShellApp::GetInstallData: can't access the path(" + install_ + "\\nowhere).",
             "CSetupShellApp::InitInstance(): get the current network location types(4).",
             "CSetupShellApp::InitInstance(): the current network location type includes (Public).",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The Domain location is added to the profile types the adds use.
    EXPECT_EQ(app.m_profileTypes, 5);
    EXPECT_TRUE(app.m_advancedFirewall);
    EXPECT_EQ(plat::ToUtf8(app.m_removeFile), install_ + "\\Setup\\SetupShellRemove.inf");
}

TEST_F(SetupShellAppTest, AListEndsAtItsFirstEmptyEntryAndHoldsAHundred) {
    const std::string a = File("a.bin");
    Inf("[ServiceName]\nServiceName0=\nServiceName1=QuotedSvc\n[Application]\nAppName0=" + a + "\n");
    Service(L"QuotedSvc", plat::FromUtf8(a));
    CSetupShellApp first(service_);
    EXPECT_EQ(Start(&first), CSetupShellApp::Next::Wizard);
    ASSERT_EQ(first.m_installList.size(), 1u);
    EXPECT_EQ(first.m_installList[0].name, L"AppName0");

    std::string inf = "[Application]\n";
    for (int n = 0; n < 100; ++n) inf += "AppName" + std::to_string(n) + "=" + File("many/" + std::to_string(n)) + "\n";
    inf += "[SpecApplication]\nAppName0=a.bin\nAppPath0=" + work_ + "\n";
    Inf(inf);
    CSetupShellApp many(service_);
    EXPECT_EQ(Start(&many, {L"/Q"}), CSetupShellApp::Next::Work);
    EXPECT_EQ(many.m_installList.size(), kMaxFirewallItems);
    EXPECT_EQ(many.m_installList.back().name, L"AppName99");
}

TEST_F(SetupShellAppTest, EveryItemAnExceptionEndsTheRun) {
    const std::string a = File("a.bin");
    const std::string b = File("b.bin");
    Inf("[Application]\nAppName0=" + a + "\nAppName1=" + b + "\n");
    wchar_t text[520] = {};
    ASSERT_TRUE(service_.windowsFirewallAdd(plat::FromUtf8(a).c_str(), L"AppName0", 0, text, 520));
    CSetupShellApp some(service_);
    EXPECT_EQ(Start(&some), CSetupShellApp::Next::Wizard);
    ASSERT_EQ(some.m_installList.size(), 2u);
    EXPECT_EQ(some.m_installList[0].state, 1);
    EXPECT_EQ(some.m_installList[1].state, 0);
    ASSERT_TRUE(service_.windowsFirewallAdd(plat::FromUtf8(b).c_str(), L"AppName1", 0, text, 520));
    CSetupShellApp all(service_);
    EXPECT_EQ(Start(&all), CSetupShellApp::Next::End);
    EXPECT_NE(Log().find("CSetupShellApp::InitInstance(): all the services and applications have been in Firewall "
                         "Exceptions,so no need to handle them again."),
              std::string::npos);
}

TEST_F(SetupShellAppTest, MissingFilesAndModesEndTheRun) {
    struct Case {
        std::vector<std::wstring> args;
        bool inf;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, false, "|WARNING| CSetupShellApp::GetInstallData: The inf file (m_strInfFile="},
        {{L"/REMOVE"}, true, "CSetupShellApp::GetRemoveData: The inf file (m_strShareComponentFile="},
        {{L"/F"}, true, "|WARNING| CSetupShellApp::InitInstance(): fail to InitSetupData"},
        {{},
         true,
         "CSetupShellApp::InitInstance(): no service and application need to be added to Firewall "
         "Exceptions."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::unlink((work_ + "/SetupShell.inf").c_str());
        if (c.inf) Inf("[Application]\nAppName0=\n");
        CSetupShellApp app(service_);
        EXPECT_EQ(Start(&app, c.args), CSetupShellApp::Next::End);
        const std::string log = Log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.rfind("CSetupShellApp::InitInstance(): end...."), std::string::npos);
    }
    // Without the installation path the run ends before reading anything.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane"), ERROR_SUCCESS);
    CSetupShellApp app(service_);
    EXPECT_EQ(Start(&app), CSetupShellApp::Next::End);
    EXPECT_NE(Log().find("|ERROR  | CSetupShellApp::InitInstance(): can not get the installation path."),
              std::string::npos);
}

}  // namespace

namespace {

class SetupShellChanges : public SetupShellAppTest {
protected:
    // Whether the exception gives what an add for the profile types would
    // (0: every profile).
    bool Added(const std::string& file, const wchar_t* name, LONG profiles = 0) {
        wchar_t text[520] = {};
        return service_.isWindowsFirewallAddedFor(plat::FromUtf8(file).c_str(), name, profiles, text, 520) != FALSE;
    }
    std::string RemoveFile() const { return install_ + "/Setup/SetupShellRemove.inf"; }
};

// A silent run adds the missing items and records each listed one in the
// remove file, written whole in one step; a second run records nothing.
TEST_F(SetupShellChanges, ASilentRunAddsAndRecordsEveryItem) {
    ::mkdir((install_ + "/Setup").c_str(), 0700);
    const std::string a = File("a.bin");
    const std::string b = File("b.bin");
    const std::string c = File("c.bin");
    Inf("[Application]\nAppName0=" + a + "\nAppName1=" + b + "\nAppName2=" + c + "\n");
    wchar_t text[520] = {};
    ASSERT_TRUE(service_.windowsFirewallAdd(plat::FromUtf8(c).c_str(), L"AppName2", 0, text, 520));
    CSetupShellApp app(service_);
    ASSERT_EQ(Start(&app, {L"/Q"}), CSetupShellApp::Next::Work);
    // The current location (Public) with Domain added, as the start-up found.
    ASSERT_EQ(app.m_profileTypes, 5);
    app.SetupShell();
    EXPECT_TRUE(Added(a, L"AppName0", 5));
    EXPECT_TRUE(Added(b, L"AppName1", 5));
    // Not on the Private profile, which neither the location nor Domain asked for.
    EXPECT_FALSE(Added(a, L"AppName0"));
    const std::string log = Log();
    EXPECT_NE(log.find("don't need to add the service (name=AppName2;file=" + c), std::string::npos) << log;
    const std::string recorded = nox_test::ReadHostFile(RemoveFile());
    EXPECT_EQ(0u, recorded.find("[SCApplication]\r\n")) << recorded;
    for (const std::string& line : std::vector<std::string>{"ServiceName0=AppName0", "ServiceFile0=" + a,
                                                            "ServiceName2=AppName2", "ServiceFile2=" + c})
        EXPECT_NE(recorded.find(line + "\r\n"), std::string::npos) << line;

    CSetupShellApp again(service_);
    EXPECT_EQ(Start(&again, {L"/Q"}), CSetupShellApp::Next::End);
    for (const _tagFirewallItem& item : again.m_installList) EXPECT_EQ(item.state, 1) << plat::ToUtf8(item.file);
    EXPECT_NE(Log().find("CSetupShellApp::InitInstance(): all the services and applications have been in Firewall "
                         "Exceptions,so no need to handle them again."),
              std::string::npos);
    EXPECT_EQ(recorded, nox_test::ReadHostFile(RemoveFile()));
}

// On a configured machine the next run finds every exception in place and
// leaves the ruleset as it was, byte for byte; a table someone removed is
// made again from the records, and only then.
TEST_F(SetupShellChanges, ASecondRunFindsEveryExceptionAndChangesNothing) {
    ::mkdir((install_ + "/Setup").c_str(), 0700);
    const std::string a = File("a.bin");
    const std::string b = File("b.bin");
    Inf("[Application]\nAppName0=" + a + "\nAppName1=" + b + "\n");
    std::string before;
    ASSERT_EQ(0, nox_test::RunNft({L"list", L"ruleset"}, &before));
    CSetupShellApp first(service_);
    ASSERT_EQ(Start(&first, {L"/Q"}), CSetupShellApp::Next::Work);
    // Opening the firewall to ask made no table: no record asks for a rule yet.
    std::string opened;
    ASSERT_EQ(0, nox_test::RunNft({L"list", L"ruleset"}, &opened));
    EXPECT_EQ(before, opened);
    first.SetupShell();
    bool exists = false;
    EXPECT_EQ(nox_test::TableComments(&exists), nox_test::ExpectedComments());
    EXPECT_EQ(2u, nox_test::TableComments(&exists).size());

    std::string configured;
    ASSERT_EQ(0, nox_test::RunNft({L"-a", L"list", L"ruleset"}, &configured));
    const std::string recorded = nox_test::ReadHostFile(RemoveFile());
    for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{{L"/Q"}, {}}) {
        CSetupShellApp again(service_);
        EXPECT_EQ(Start(&again, args), CSetupShellApp::Next::End);
        ASSERT_EQ(again.m_installList.size(), 2u);
        for (const _tagFirewallItem& item : again.m_installList) EXPECT_EQ(item.state, 1);
        std::string after;
        ASSERT_EQ(0, nox_test::RunNft({L"-a", L"list", L"ruleset"}, &after));
        EXPECT_EQ(configured, after);
    }
    EXPECT_EQ(recorded, nox_test::ReadHostFile(RemoveFile()));

    // The table gone while the records stay: the next opening mends it.
    ASSERT_EQ(0, nox_test::RunNft({L"delete", L"table", L"inet", L"nox_firewall"}, nullptr));
    CSetupShellApp mend(service_);
    EXPECT_EQ(Start(&mend, {L"/Q"}), CSetupShellApp::Next::End);
    EXPECT_EQ(nox_test::TableComments(&exists), nox_test::ExpectedComments());
    EXPECT_TRUE(exists);
}

// A removal without F leaves the exceptions of files that still exist; with
// F every recorded one goes. The remove file stays as it was.
TEST_F(SetupShellChanges, RemovalTakesOutWhatIsGoneOrEverythingWithForce) {
    ::mkdir((install_ + "/Setup").c_str(), 0700);
    const std::string a = File("a.bin");
    const std::string b = File("b.bin");
    Inf("[Application]\nAppName0=" + a + "\nAppName1=" + b + "\n");
    CSetupShellApp add(service_);
    ASSERT_EQ(Start(&add, {L"/Q"}), CSetupShellApp::Next::Work);
    add.SetupShell();
    const std::string recorded = nox_test::ReadHostFile(RemoveFile());

    CSetupShellApp keep(service_);
    ASSERT_EQ(Start(&keep, {L"/REMOVE"}), CSetupShellApp::Next::Work);
    keep.RemoveFW();
    EXPECT_TRUE(Added(a, L"AppName0", 5));
    EXPECT_TRUE(Added(b, L"AppName1", 5));
    EXPECT_NE(Log().find("no need to remove the service(" + b + ") from FW Exceptions; the service is active."),
              std::string::npos);

    ::unlink(a.c_str());
    CSetupShellApp gone(service_);
    ASSERT_EQ(Start(&gone, {L"/REMOVE"}), CSetupShellApp::Next::Work);
    gone.RemoveFW();
    EXPECT_FALSE(Added(a, L"AppName0", 5));
    EXPECT_TRUE(Added(b, L"AppName1", 5));

    CSetupShellApp force(service_);
    ASSERT_EQ(Start(&force, {L"/REMOVE", L"/F"}), CSetupShellApp::Next::Work);
    force.RemoveFW();
    EXPECT_FALSE(Added(b, L"AppName1", 5));
    EXPECT_EQ(recorded, nox_test::ReadHostFile(RemoveFile()));
}

}  // namespace
