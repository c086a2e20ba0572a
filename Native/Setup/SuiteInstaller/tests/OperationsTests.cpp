// The operation base, its factory and ordered list, and the command-line
// operations over real processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "Conditions/CommandBlocker.h"
#include "Files.h"
#include "InstallerTest.h"
#include "Operations/CommandOperation.h"
#include "Operations/Operation.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Xml.h"
#include "XmlFragment.h"

namespace {

using plat::FromUtf8;

// Creates and reads one operation element: the factory's code, then the read's.
DWORD Make(const std::string& xml, OperationPtr* out) {
    XmlFragment f(xml);
    if (DWORD rc = COperationFactory::CreateOperation(f.root(), nullptr, false, out)) return rc;
    if (!*out) return 0;
    return (*out)->Read(f.root());
}

std::wstring LogText() {
    std::string bytes;
    if (plat::ReadWholeFile(GetSetupLogPath(), &bytes) != 0 || bytes.size() < 2) return L"";
    return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

const std::string kExitWith =
    "/usr/bin/python3 -c \"import sys, time; time.sleep(float(sys.argv[2]) if len(sys.argv) > 2 else 0); "
    "sys.exit(int(sys.argv[1]))\"";

class Operations : public installer_test::Fixture {
protected:
    Operations() : Fixture("ops", false) {}
};

TEST_F(Operations, CommonAttributes) {
    struct Case {
        std::string attributes;
        DWORD rc;
        int reason, timeout;
        bool blockMode, errorContinue, rebootSkip;
    } cases[] = {
        {"sequence='1'", 0, 4, -1, true, false, false},
        {"sequence='1' description='abc' timeout='abc'", 0, 4, 0, true, false, false},
        {"sequence='1' description='0'", 0, 4, -1, true, false, false},
        {"sequence='1' description='17' timeout=' 1500 '", 0, 17, 1500, true, false, false},
        {"sequence='1' blockmode='no'", 0, 4, -1, false, false, false},
        {"sequence='1' blockmode=' FALSE '", 0, 4, -1, false, false, false},
        {"sequence='1' blockmode='0'", 0, 4, -1, true, false, false},
        {"sequence='1' errorcontinue='yes'", 0, 4, -1, true, true, false},
        {"sequence='1' errorcontinue=' TRUE' rebootskip=' TRUE'", 0, 4, -1, true, false, true},
        {"sequence='0'", SI_E_OPERATION_FORMAT, 0, 0, true, false, false},
        {"sequence='-3'", SI_E_OPERATION_FORMAT, 0, 0, true, false, false},
        {"sequence='abc'", SI_E_OPERATION_FORMAT, 0, 0, true, false, false},
        {"", SI_E_OPERATION_FORMAT, 0, 0, true, false, false},
    };
    for (const Case& c : cases) {
        OperationPtr op;
        EXPECT_EQ(c.rc, Make("<Operation family='command' " + c.attributes + "/>", &op)) << c.attributes;
        if (c.rc != 0) continue;
        ASSERT_TRUE(op);
        EXPECT_EQ(c.reason, op->reasonNumber) << c.attributes;
        EXPECT_EQ(c.timeout, op->timeout) << c.attributes;
        EXPECT_EQ(c.blockMode, op->blockMode) << c.attributes;
        EXPECT_EQ(c.errorContinue, op->errorContinue) << c.attributes;
        EXPECT_EQ(c.rebootSkip, op->rebootSkip) << c.attributes;
        EXPECT_TRUE(op->conditions.empty());
    }
    const std::wstring log = LogText();
    EXPECT_NE(std::wstring::npos,
              log.find(L"COperation::ReadCommon Reading a operation with invalid sequence attribute!"));
    EXPECT_NE(std::wstring::npos,
              log.find(L"COperation::ReadCommon Fatal Error: Reading a operation Without sequence attribute!"));

    OperationPtr op;
    EXPECT_EQ(SI_E_OPERATION_FAMILY, Make("<Operation family='Script' sequence='1'/>", &op));
    EXPECT_EQ(SI_E_OPERATION_FAMILY, Make("<Operation sequence='1'/>", &op));
    EXPECT_FALSE(op);
    EXPECT_NE(std::wstring::npos, LogText().find(L"Undefined Operation Script, so bypass this operation."));
    EXPECT_EQ(SI_E_NO_COMMON_INFO, Make("<Operation family='UpdateHistory' sequence='1'/>", &op));
    EXPECT_EQ(0u, Make("<Operation family='Command' sequence='2'><Condition><And/></Condition><Condition/></Operation>",
                       &op));
    EXPECT_EQ(1u, op->conditions.size());
}

TEST_F(Operations, AnyDocumentOrderRunsInAscendingSequence) {
    OperationList list;
    for (int seq : {3, 1, 7, 2}) {
        OperationPtr op;
        ASSERT_EQ(0u, Make("<Operation family='Command' sequence='" + std::to_string(seq) + "'/>", &op));
        ASSERT_EQ(0u, InsertOperationBySequence(&op, &list));
    }
    OperationPtr again;
    ASSERT_EQ(0u, Make("<Operation family='Command' sequence='7'/>", &again));
    EXPECT_EQ(87u, InsertOperationBySequence(&again, &list));
    EXPECT_TRUE(again);  // the caller keeps a refused one
    std::vector<int> order;
    for (const OperationPtr& op : list) order.push_back(op->sequence);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 7}), order);
}

TEST_F(Operations, CommandExitCodes) {
    struct Case {
        std::string attributes, args;
        int run;
        bool succeeded, reboot;
    } cases[] = {
        {"", "0", 0, true, false},
        {"", "1", static_cast<int>(SI_E_COMMAND_FAILED), false, false},
        {"successreturncode='0, 161'", "161", 0, true, false},
        {"successreturncode='0, 161'", "1", static_cast<int>(SI_E_COMMAND_FAILED), false, false},
        // A reboot code is a success that asks for a restart, listed as a success or not.
        {"rebootreturncode='194'", "194", 3010, true, true},
        {"successreturncode='0,194' rebootreturncode='194'", "194", 3010, true, true},
        {"timeout='1000'", "0 30", static_cast<int>(SI_E_COMMAND_FAILED), false, false},
        {"blockmode='no'", "1 30", 0, true, false},
    };
    for (const Case& c : cases) {
        OperationPtr op;
        ASSERT_EQ(0u, Make("<Operation family='Command' sequence='1' " + c.attributes + "><CommandLine>" + kExitWith +
                               " " + c.args + "</CommandLine></Operation>",
                           &op))
            << c.attributes;
        op->result = op->Run();
        EXPECT_EQ(c.run, op->result) << c.attributes << " " << c.args;
        EXPECT_EQ(c.succeeded, op->IsSucceeded()) << c.attributes << " " << c.args;
        EXPECT_EQ(c.reboot, op->NeedReboot()) << c.attributes << " " << c.args;
    }
    OperationPtr op;
    ASSERT_EQ(
        0u, Make("<Operation family='Command' sequence='1'><CommandLine>" + kExitWith + " 1</CommandLine></Operation>",
                 &op));
    op->result = op->Run();
    EXPECT_EQ(0u, op->GetFailureText().rfind(L"Launch commandlines fail (return code=0x1): /usr/bin/python3", 0));
    auto* cmd = static_cast<CmdLineOperation*>(op.get());
    EXPECT_EQ(L"/usr/bin", cmd->workDir);
    // A timed-out wait leaves the process running and reads 259.
    ASSERT_EQ(0u, Make("<Operation family='Command' sequence='1' timeout='1000'><CommandLine>" + kExitWith +
                           " 0 30</CommandLine></Operation>",
                       &op));
    op->Run();
    EXPECT_EQ(259u, static_cast<CmdLineOperation*>(op.get())->exitCode);
    // No command line: nothing starts.
    ASSERT_EQ(0u, Make("<Operation family='Command' sequence='1'/>", &op));
    EXPECT_EQ(0, op->Run());
    // A program that does not exist.
    ASSERT_EQ(0u, Make("<Operation family='Command' sequence='1'><CommandLine>" + folder_ +
                           "/nothing.exe</CommandLine></Operation>",
                       &op));
    EXPECT_EQ(static_cast<int>(SI_E_COMMAND_START), op->Run());
    EXPECT_EQ(2u, static_cast<CmdLineOperation*>(op.get())->exitCode);
}

// A command whose end cannot be reaped (the host reaps the children itself
// while SIGCHLD is ignored) tells no exit code: the operation fails with the
// system error in its exit code, whatever its success list says, and a command
// condition does not hold.
TEST_F(Operations, AWaitThatFailsIsAFailure) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGCHLD, &ignore, &previous));
    OperationPtr op;
    const DWORD read = Make(
        "<Operation family='Command' sequence='1' timeout='20000' successreturncode='0'>"
        "<CommandLine>" +
            kExitWith + " 0</CommandLine></Operation>",
        &op);
    const int run = read == 0 ? op->Run() : -1;
    CCommandBlocker blocker;
    XmlFragment f("<CommandCondition><CommandLine>" + kExitWith + " 0</CommandLine></CommandCondition>");
    const DWORD readBlocker = blocker.Read(f.root());
    const int holds = readBlocker == 0 ? blocker.Check() : -1;
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_EQ(0u, read);
    ASSERT_EQ(0u, readBlocker);
    EXPECT_EQ(static_cast<int>(SI_E_COMMAND_FAILED), run);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), static_cast<CmdLineOperation*>(op.get())->exitCode);
    EXPECT_EQ(0, holds);
    EXPECT_NE(std::wstring::npos, LogText().find(L"Fail to wait for the command line /usr/bin/python3"));
    EXPECT_EQ(std::wstring::npos, LogText().find(L"Commandline exit with code"));
}

TEST_F(Operations, TheInstallFolderProgramRunsThereWithTheWordsItNames) {
    const std::string install = folder_ + "/Product Dir";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file("/usr/bin/python3", install + "/tool");
    const std::string out = folder_ + "/argv.txt";
    nox_test::WriteHostFile(
        install + "/args.py",
        "import sys, os\nopen(sys.argv[1], 'w').write('|'.join(sys.argv[2:]) + '@' + os.getcwd())\n");
    ASSERT_EQ(0u, InitPathMacros());
    ASSERT_EQ(0u, SetPathMacro(L"<installdir>", FromUtf8(install)));
    OperationPtr op;
    ASSERT_EQ(0u, Make("<Operation family='Command' sequence='1'><CommandLine>\"&lt;installdir&gt;tool.exe\" "
                       "args.py " +
                           out + " a;b $(rm -rf x) 'q' \"two words\"</CommandLine></Operation>",
                       &op));
    EXPECT_EQ(0, op->Run());
    EXPECT_EQ(FromUtf8(install), static_cast<CmdLineOperation*>(op.get())->workDir);
    EXPECT_EQ("a;b|$(rm|-rf|x)|'q'|two words@" + install, nox_test::ReadHostFile(out));
}

TEST_F(Operations, BuildUpgradeNamesTheInstalledComponents) {
    auto install = [](const wchar_t* key) {
        plat::RegKey k;
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS | KEY_WOW64_64KEY));
        ASSERT_EQ(0, plat::RegSetString(k.get(), L"Version", L"1.0"));
    };
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane");
    install(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer");
    OperationPtr op;
    const std::string xml =
        "<Operation family='BuildUpgradeCommand' sequence='1'><CommandLine>setup.exe /q</CommandLine></Operation>";
    ASSERT_EQ(0u, Make(xml, &op));
    EXPECT_EQ(L"setup.exe /q", static_cast<CmdLineOperation*>(op.get())->commandLine);
    install(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Report");
    ASSERT_EQ(0u, Make(xml, &op));
    EXPECT_EQ(L"setup.exe /q -Products:WEBSERVER;REPORTINGX64", static_cast<CmdLineOperation*>(op.get())->commandLine);
    EXPECT_TRUE(op->IsCommandLine());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane");
}

}  // namespace
