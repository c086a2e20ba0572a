// The rollback file: its records as the operations write them, across runs,
// and what faults during a save leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FaultSteps.h"
#include "Files.h"
#include "InstallerTest.h"
#include "Operations/CommandOperation.h"
#include "Operations/PatchCommonInfo.h"
#include "Patch/RollBack.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/RegistryNode.h"
#include "Utility/SetupLog.h"
#include "XmlFragment.h"

#ifndef SUITEINSTALLER_GOLDEN
#error "SUITEINSTALLER_GOLDEN names the folder of the expected files"
#endif

namespace {

namespace fs = std::filesystem;
using plat::FromUtf8;

CRegistryNode Node(const std::string& xml) {
    XmlFragment f(xml);
    CRegistryNode node;
    EXPECT_EQ(0u, node.Read(f.root())) << xml;
    return node;
}

CRegistryNode Value(const char* location, DWORD type) {
    CRegistryNode node = Node(std::string("<RegKeyValue Location='") + location + "'/>");
    node.valueType = type;
    return node;
}

std::string Golden(const std::string& name) {
    return nox_test::ReadHostFile(std::string(SUITEINSTALLER_GOLDEN) + "/" + name);
}

class RollBack : public installer_test::Fixture {
protected:
    void SetUp() override {
        installer_test::Fixture::SetUp();
        ASSERT_EQ(0u, SetPathMacro(L"<installdir>", FromUtf8(folder_ + "/Product")));
        file_ = folder_ + "/Product/updates/rollback.xml";
        UseRollBackFile();
    }
    void TearDown() override {
        SetRollBackSource(RollBackSource());
        installer_test::Fixture::TearDown();
    }
    void ExpectGolden(const std::string& name) {
        ASSERT_TRUE(fs::exists(file_));
        EXPECT_EQ(Golden(name), nox_test::ReadHostFile(file_)) << name;
        EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(file_)) << name;
    }
    std::string file_;
};

// The first run of version 2 writes every kind of record; a second run of the
// same version appends after them (its sequence counting on, the description's
// numbers repeated) and a new version gets its own Update.
TEST_F(RollBack, RecordsOfTwoRunsAsWritten) {
    {
        CRollBackConfiger* c = AcquireRollBackConfiger();
        ASSERT_NE(nullptr, c);
        CRegistryNode dword = Value("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Count", REG_DWORD);
        dword.numberData = 4294967295u;
        EXPECT_EQ(0u, RecordRegistryOperation(c, L"Create", &dword, nullptr, L"2", 10));
        CRegistryNode binary = Value("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Blob", REG_BINARY);
        const BYTE bytes[] = {0x0A, 0xFF};
        binary.SetBinaryData(2, bytes);
        CRegistryNode target = Value("HKEY_CURRENT_USER\\SOFTWARE\\ZQ\\Blob", REG_BINARY);
        target.native = false;
        target.SetBinaryData(0, bytes);
        EXPECT_EQ(0u, RecordRegistryOperation(c, L"Copy", &binary, &target, L"2", 20));
        CRegistryNode text = Value("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Path", REG_SZ);
        text.SetStringData(L"C:\\Program Files\\ZQ <&>");
        CRegistryNode expand = Value("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Home", REG_EXPAND_SZ);
        expand.SetStringData(L"%SystemRoot%\\zq");
        EXPECT_EQ(0u, RecordRegistryOperation(c, L"Move", &text, &expand, L"2", 30));
        CRegistryNode multi = Value("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\List", REG_MULTI_SZ);
        const BYTE multiBytes[] = {'a', 0, 0, 0, 0, 0};
        multi.SetBinaryData(6, multiBytes);
        CRegistryNode other = Value("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Wide", 11);
        EXPECT_EQ(0u, RecordRegistryOperation(c, L"Store", &multi, &other, L"2", 40));
        CRegistryNode key = Node("<RegKey Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Old' Native='false'/>");
        EXPECT_EQ(0u, RecordRegistryOperation(c, L"Delete", &key, nullptr, L"2", 50));
        EXPECT_EQ(0u, RecordCommandOperation(c, L"2", L"\"C:\\ZQ\\undo.exe\" /all", L"C:\\ZQ", true, 60));
        EXPECT_EQ(0u, RecordCommandOperation(c, L"2", L"undo.exe", L"", false, 70));
        ReleaseRollBackConfiger();
    }
    ExpectGolden("rollback-first-run.xml");
    ASSERT_TRUE(::SetFileAttributesW(FromUtf8(file_), FILE_ATTRIBUTE_READONLY));
    {
        CRollBackConfiger* c = AcquireRollBackConfiger();
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(0u, RecordCommandOperation(c, L"2", L"undo.exe again", L"", false, 60));
        EXPECT_EQ(0u, RecordCommandOperation(c, L"3", L"undo3.exe", L"", false, 10));
        CRegistryNode key = Node("<RegKey Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Old'/>");
        EXPECT_EQ(0u, RecordRegistryOperation(c, L"Backcup", &key, nullptr, L"2", 10));
        ReleaseRollBackConfiger();
    }
    ExpectGolden("rollback-second-run.xml");
    EXPECT_EQ(0u, ::GetFileAttributesW(FromUtf8(file_)) & FILE_ATTRIBUTE_READONLY) << "writable again";
}

TEST_F(RollBack, MissingArgumentsRecordNothing) {
    CRollBackConfiger* c = AcquireRollBackConfiger();
    ASSERT_NE(nullptr, c);
    const std::string empty = nox_test::ReadHostFile(file_);
    CRegistryNode key = Node("<RegKey Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ'/>");
    EXPECT_EQ(1u, RecordRegistryOperation(c, L"", &key, nullptr, L"2", 1));
    EXPECT_EQ(1u, RecordRegistryOperation(c, L"Create", nullptr, nullptr, L"2", 1));
    EXPECT_EQ(1u, RecordRegistryOperation(c, L"Create", &key, nullptr, L"", 1));
    EXPECT_EQ(1u, RecordCommandOperation(c, L"2", L"", L"C:\\", false, 1));
    EXPECT_EQ(1u, RecordCommandOperation(c, L"", L"undo.exe", L"", false, 1));
    EXPECT_EQ(1u, RecordCommandOperation(nullptr, L"2", L"undo.exe", L"", false, 1));
    ReleaseRollBackConfiger();
    EXPECT_EQ(empty, nox_test::ReadHostFile(file_));
    EXPECT_EQ(Golden("rollback-empty.xml"), empty);
}

// Versions are compared as texts: quotes and brackets find their own Update
// and never change a query.
TEST_F(RollBack, AVersionWithQuotesAndBracketsFindsItsOwnUpdate) {
    const std::wstring versions[] = {L"5\"]|//*[\"", L"5'", L"5", L"5\" or \"1\"=\"1"};
    CRollBackConfiger* c = AcquireRollBackConfiger();
    ASSERT_NE(nullptr, c);
    for (int round = 0; round < 2; ++round)
        for (const std::wstring& v : versions) EXPECT_EQ(0u, RecordCommandOperation(c, v, L"undo " + v, L"", false, 1));
    ReleaseRollBackConfiger();
    XmlFragment f(nox_test::ReadHostFile(file_));
    ASSERT_NE(nullptr, f.root());
    int updates = 0;
    for (xmlNode* u = f.root()->children; u; u = u->next) {
        if (u->type != XML_ELEMENT_NODE) continue;
        ++updates;
        std::wstring version, sequence, command;
        ASSERT_EQ(0, CXmlUtil::GetAttribute(u, L"version", &version));
        int operations = 0;
        for (xmlNode* o = u->children; o; o = o->next) {
            ASSERT_EQ(0, CXmlUtil::GetAttribute(o, L"sequence", &sequence));
            EXPECT_EQ(std::to_wstring(operations), sequence);
            ASSERT_EQ(0, CXmlUtil::GetNodeText(o, L"CommandLine", &command));
            EXPECT_EQ(L"undo " + version, command);
            ++operations;
        }
        EXPECT_EQ(2, operations) << plat::ToUtf8(version);
    }
    EXPECT_EQ(4, updates);
}

TEST_F(RollBack, WithoutAnInstallFolderNothingIsRecorded) {
    ASSERT_EQ(0u, SetPathMacro(L"<installdir>", L""));
    EXPECT_EQ(nullptr, AcquireRollBackConfiger());
    CPatchCommonInfo info;
    info.version = L"2";
    XmlFragment f(
        "<Operation family='Command' sequence='4'><CommandLine>/bin/true</CommandLine>"
        "<RollBack><CommandLine>/bin/false</CommandLine></RollBack></Operation>");
    OperationPtr op;
    ASSERT_EQ(0u, COperationFactory::CreateOperation(f.root(), &info, true, &op));
    ASSERT_EQ(0u, op->Read(f.root()));
    EXPECT_EQ(0, op->Run());
    EXPECT_FALSE(fs::exists(folder_ + "/Product"));
}

// A command with an undoing command line takes the configuration when it runs
// and records once it did its work (or the run goes on past it); the last
// operation destroyed gives the configuration back.
TEST_F(RollBack, CommandOperationsRecordTheirUndoingCommand) {
    CPatchCommonInfo info;
    info.version = L"7";
    auto make = [&](const std::string& command, const std::string& attributes, bool undo) {
        XmlFragment f("<Operation family='Command' " + attributes + "><CommandLine>" + command + "</CommandLine>" +
                      (undo ? "<RollBack><CommandLine>/bin/undo " + command +
                                  "</CommandLine><WorkDir>/tmp</WorkDir><ConsoleMode>yes</ConsoleMode></RollBack>"
                            : "") +
                      "</Operation>");
        OperationPtr op;
        EXPECT_EQ(0u, COperationFactory::CreateOperation(f.root(), &info, true, &op));
        EXPECT_EQ(0u, op->Read(f.root()));
        return op;
    };
    {
        OperationPtr plain = make("/bin/true", "sequence='1'", false);
        EXPECT_EQ(0, plain->Run());
        EXPECT_FALSE(fs::exists(file_)) << "an operation without an undoing command takes nothing";
    }
    OperationPtr ok = make("/bin/true", "sequence='2'", true);
    OperationPtr failed = make("/bin/false", "sequence='3'", true);
    OperationPtr goesOn = make("/bin/false", "sequence='4' errorcontinue='yes'", true);
    EXPECT_EQ(0, ok->Run());
    EXPECT_NE(0, failed->Run());
    EXPECT_NE(0, goesOn->Run());
    ok.reset();
    failed.reset();
    ExpectGolden("rollback-commands.xml");
    // Still held by the last operation: a file removed now is not made again.
    fs::remove(file_);
    goesOn.reset();
    EXPECT_FALSE(fs::exists(file_));
    // Given back: the next holder starts a new file.
    ASSERT_NE(nullptr, AcquireRollBackConfiger());
    EXPECT_TRUE(fs::exists(file_));
    ReleaseRollBackConfiger();
}

// Every failure and power cut at every files-layer step of a record's save
// leaves the file as it was or with the record.
TEST_F(RollBack, FaultsDuringASaveLeaveTheOldOrTheNewFile) {
    CRegistryNode key = Node("<RegKey Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\Old'/>");
    auto prepare = [&] {
        fs::remove_all(folder_ + "/Product");
        CRollBackConfiger* c = AcquireRollBackConfiger();
        ASSERT_NE(nullptr, c);
        RecordCommandOperation(c, L"2", L"first", L"", false, 1);
        ReleaseRollBackConfiger();
    };
    auto record = [&] {
        CRollBackConfiger* c = AcquireRollBackConfiger();
        if (c) RecordRegistryOperation(c, L"Delete", &key, nullptr, L"2", 2);
        ReleaseRollBackConfiger();
    };
    std::string before, after;
    prepare();
    before = nox_test::ReadHostFile(file_);
    ForEveryFaultStep(
        "record", prepare,
        [&](bool counting) {
            record();
            if (counting) after = nox_test::ReadHostFile(file_);
        },
        [&](const std::string& where) {
            const std::string now = fs::exists(file_) ? nox_test::ReadHostFile(file_) : "<missing>";
            EXPECT_TRUE(now == before || now == after) << where << ": " << now;
        });
    EXPECT_NE(before, after);
}

}  // namespace
