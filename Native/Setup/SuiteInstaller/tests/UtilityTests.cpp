// The installer's utility layer: log, path macros and machine facts, file
// helpers, XML, registry helpers and notation, texts and patch codes, service
// waits on a scripted service manager.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <thread>

#include "Coding.h"
#include "FaultFs.h"
#include "FaultSteps.h"
#include "Files.h"
#include "InstallerTest.h"
#include "Registry.h"
#include "ScriptedServices.h"
#include "StructuredStorage.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/InstallerPaths.h"
#include "Utility/Localization.h"
#include "Utility/PathMacros.h"
#include "Utility/RegUtil.h"
#include "Utility/RegistryNode.h"
#include "Utility/ResultCodes.h"
#include "Utility/ServiceUtil.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"
#include "WindowsInstaller.h"

namespace {

using plat::FromUtf8;

std::wstring W(const std::string& s) { return FromUtf8(s); }

// Reads the current log back as text, leaving out the two bytes of the byte order mark. A log that
// cannot be read or is shorter than the mark gives an empty text, so a search in it finds nothing.
std::wstring LogLines() {
    std::string bytes;
    if (plat::ReadWholeFile(GetSetupLogPath(), &bytes) != 0 || bytes.size() < 2) return L"";
    return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

// ---- Log ------------------------------------------------------------------------------------------

TEST(SetupLog, OpensOnceWritesUtf16LinesAndDropsWhatComesBefore) {
    // The log is state of the whole process, so one left open by an earlier test has to be closed
    // before the path can be expected to be empty.
    CloseSetupLog();
    LogText(kSetupLogInfo, L"before the log");
    EXPECT_EQ(L"", GetSetupLogPath());
    const std::string folder = nox_test::MakeTempFolder("log") + "/a/b";
    // An earlier run's log is emptied.
    ASSERT_EQ(0u, InitSetupLog((W(folder) + L"\\ \\").c_str()));
    // The folder was passed with a backslash, a blank and another backslash at its end; the path
    // shows that these are trimmed and that the missing folders a and b were made.
    const std::wstring path = GetSetupLogPath();
    EXPECT_EQ(W(folder) + L"\\SuiteInstaller.log", path);
    LogText(kSetupLogWarning, L"second");
    CloseSetupLog();
    // Opening the same folder again starts the file anew, which is why "second" must be missing
    // from the text further down.
    ASSERT_EQ(0u, InitSetupLog(W(folder).c_str()));
    EXPECT_EQ(path, GetSetupLogPath());
    EXPECT_EQ(0u, InitSetupLog(W(nox_test::MakeTempFolder("other")).c_str()));  // the first folder stays
    EXPECT_EQ(path, GetSetupLogPath());
    LogText(kSetupLogWarning, L"warned");
    // A level without a label of its own is written as Info.
    LogText(7, L"seven");
    LogText(kSetupLogError, L"bad");
    LogText(kSetupLogPlain, L"plain");
    LogMessage(kSetupLogInfo, L"%s=%d", L"n", 5);
    // A message of 10000 characters has to arrive whole, so formatting may not depend on a short
    // fixed buffer.
    LogMessage(kSetupLogInfo, L"%s", std::wstring(10000, L'x').c_str());
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    const std::wstring text = LogLines();
    EXPECT_EQ(std::wstring::npos, text.find(L"before the log"));
    EXPECT_EQ(std::wstring::npos, text.find(L"second"));
    // The line that reports the creation has to be the first one, so the search is limited to the
    // text before the first line end.
    const size_t firstEnd = text.find(L"\r\n");
    ASSERT_NE(std::wstring::npos, firstEnd);
    EXPECT_NE(std::wstring::npos,
              text.substr(0, firstEnd).find(L" |  ---------- Unicode log file create successfully. ----------"));
    EXPECT_NE(std::wstring::npos, text.find(L" | Warning: warned\r\n"));
    EXPECT_NE(std::wstring::npos, text.find(L" | Info: seven\r\n"));
    EXPECT_NE(std::wstring::npos, text.find(L" | Error: bad\r\n"));
    EXPECT_NE(std::wstring::npos, text.find(L" | plain\r\n"));
    EXPECT_NE(std::wstring::npos, text.find(L" | Info: n=5\r\n"));
    EXPECT_NE(std::wstring::npos, text.find(std::wstring(10000, L'x') + L"\r\n"));
    // The host's own tools read it as UTF-16LE text.
    std::string host;
    ASSERT_EQ(0u, plat::MapPath(path, &host));
    const std::string tools = "file -b '" + host +
                              "' | grep -q 'UTF-16, little-endian' && iconv -f UTF-16LE -t UTF-8 '" + host +
                              "' | grep -q 'Warning: warned'";
    // The tools are looked for separately, so that a missing tool is told apart from a log that
    // the tools cannot read.
    const bool haveTools = std::system("command -v file >/dev/null && command -v iconv >/dev/null") == 0;
    if (haveTools) {
        EXPECT_EQ(0, std::system(tools.c_str()));
    }
    // A call made while a log is open answered 0 above and kept the old folder, so the log is
    // closed first and the bad arguments meet a closed log.
    CloseSetupLog();
    EXPECT_EQ(87u, InitSetupLog(L""));
    EXPECT_EQ(87u, InitSetupLog(nullptr));
    CloseSetupLog();
    // The skip comes last because it ends the test; every other check has run by then.
    if (!haveTools) GTEST_SKIP() << "file or iconv is not installed: the log was not read by the host's tools";
}

TEST(SetupLog, TwoThreadsLoseNoLine) {
    CloseSetupLog();
    ASSERT_EQ(0u, InitSetupLog(W(nox_test::MakeTempFolder("log2")).c_str()));
    constexpr int kLines = 5000;
    // Both writers log without a lock of their own, so keeping the lines whole and complete is
    // left to LogMessage.
    auto writer = [](wchar_t tag) {
        for (int i = 0; i < kLines; ++i) LogMessage(kSetupLogInfo, L"%c-%d", tag, i);
    };
    std::thread a(writer, L'a'), b(writer, L'b');
    a.join();
    b.join();
    const std::wstring text = LogLines();
    int lines = 0;
    // The search goes on two characters after each match, past the CR LF just counted.
    for (size_t pos = text.find(L"\r\n"); pos != std::wstring::npos; pos = text.find(L"\r\n", pos + 2)) ++lines;
    // Two writers of 5000 lines and the creation line make 10001.
    EXPECT_EQ(2 * kLines + 1, lines);
    // A stride of 997 samples the numbers 0, 997, 1994, 2991, 3988 and 4985 for each writer. The
    // line end in the searched text keeps a-0 or a-997 from matching the start of a longer number
    // or a line that was run together with another.
    for (int i = 0; i < kLines; i += 997) {
        EXPECT_NE(std::wstring::npos, text.find(L"Info: a-" + std::to_wstring(i) + L"\r\n"));
        EXPECT_NE(std::wstring::npos, text.find(L"Info: b-" + std::to_wstring(i) + L"\r\n"));
    }
    CloseSetupLog();
}

// ---- Path macros and machine facts ---------------------------------------------------------------

class Macros : public ::testing::Test {
protected:
    // The macro table outlives a test, so it is emptied before and after each one; otherwise a
    // value set or derived in one test would show up in the next.
    void SetUp() override { FreePathMacros(); }
    void TearDown() override {
        FreePathMacros();
        SetInstallerExecutablePathForTests(L"");
    }
    // Writes one machine value in the given registry view, or deletes it when value is null. The
    // result of the deletion is not checked, so a value that is already absent is no failure.
    static void SetMachineValue(const wchar_t* key, const wchar_t* name, const wchar_t* value, DWORD view) {
        plat::RegKey k;
        ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, k.put(),
                                     nullptr));
        if (value)
            ASSERT_EQ(0, plat::RegSetString(k.get(), name, value));
        else
            RegDeleteValueW(k.get(), name);
    }
    // Each macro named with the value GetPathMacro gives for it.
    struct MacroValue {
        const wchar_t* name;
        const wchar_t* value;
    };
    // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    static void ExpectMacros(std::initializer_list<MacroValue> macros) {
        for (const MacroValue& m : macros) {
            std::wstring v;
            ASSERT_EQ(0u, GetPathMacro(m.name, &v)) << plat::ToUtf8(m.name);
            EXPECT_EQ(m.value, v) << plat::ToUtf8(m.name);
        }
    }
};

TEST_F(Macros, ExpandAsTheInstallerWritesPaths) {
    ASSERT_EQ(0u, InitPathMacros());
    std::wstring out;
    // A macro without a value is not an error for ExpandPathMacros: it answers 0 and leaves the
    // name in the text.
    ASSERT_EQ(0u, ExpandPathMacros(L"<installdir>bin\\setup.exe", &out));
    EXPECT_EQ(L"<installdir>bin\\setup.exe", out);  // not set yet
    ASSERT_EQ(0u, SetPathMacro(L"<installdir>", L"C:\\Program Files\\Product"));
    // Expansion puts a backslash after the value, so text follows the macro directly; a text that
    // brings its own backslash ends up with two. Names are matched by case, every occurrence is
    // replaced, and unknown names stay as they are.
    struct Case {
        const wchar_t* text;
        const wchar_t* expanded;
    } cases[] = {
        {L"<installdir>bin\\setup.exe", L"C:\\Program Files\\Product\\bin\\setup.exe"},
        {L"<installdir>\\bin", L"C:\\Program Files\\Product\\\\bin"},
        {L"<InstallDir>bin", L"<InstallDir>bin"},
        {L"<windows>a;<windows>b", L"C:\\Windows\\a;C:\\Windows\\b"},
        {L"<nosuch>x", L"<nosuch>x"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0u, ExpandPathMacros(c.text, &out));
        EXPECT_EQ(c.expanded, out) << plat::ToUtf8(c.text);
    }
    // Trailing backslashes and blanks are cut from the value, and GetPathMacro gives it without
    // the backslash that expansion adds.
    ASSERT_EQ(0u, SetPathMacro(L"<x>", L"C:\\Temp\\\\ "));
    ASSERT_EQ(0u, GetPathMacro(L"<x>", &out));
    EXPECT_EQ(L"C:\\Temp", out);
    // Asking for an unknown macro by name is an error, unlike meeting one inside a text to expand.
    EXPECT_EQ(SI_E_MACRO_UNKNOWN, GetPathMacro(L"<nosuch>", &out));
    EXPECT_EQ(SI_E_MACRO_NAME, SetPathMacro(L"", L"v"));
}

TEST_F(Macros, SixtyFourBitAnswersAndTheirRemoval) {
    // As the platform answers: 64-bit Windows on an x64 processor.
    ASSERT_TRUE(Is64BitWindows());
    // The answers met in this test are 2 for the x64 processor, 1 for an identifier that starts
    // with ia64, and 0 when the identifier cannot be read.
    EXPECT_EQ(2, GetProcessorArchitecture());
    std::wstring v;
    ASSERT_EQ(0u, InitPathMacros());
    ASSERT_NO_FATAL_FAILURE(ExpectMacros({{L"<programfiles32>", L"C:\\Program Files (x86)"},
                                          {L"<programfiles64>", L"C:\\Program Files"},
                                          {L"<system32wow>", L"C:\\Windows\\SysWOW64"},
                                          {L"<sharedcomponent64>", L"C:\\Program Files\\ZQ\\SharedComponents"},
                                          {L"<platform>", L"x64"},
                                          {L"<wintemp>", L"C:\\Windows\\Temp"}}));
    SetInstallerExecutablePathForTests(L"/opt/x/SuiteInstaller");
    // The working folder is derived from the executable path when the table is filled, so the
    // table has to be emptied for the new path to count. No InitPathMacros follows: GetPathMacro
    // fills the empty table itself.
    FreePathMacros();
    ASSERT_EQ(0u, GetPathMacro(L"<workingdir>", &v));
    EXPECT_EQ(L"/opt/x", v);
    // Below a drive's host folder: named as on Windows, whatever the data root's length.
    SetInstallerExecutablePathForTests(plat::FromUtf8(plat::PathMap::GetDrive(L'C')) +
                                       L"/Windows/Temp/PatchPackage-1-0/setup/SuiteInstaller");
    FreePathMacros();
    ASSERT_EQ(0u, GetPathMacro(L"<workingdir>", &v));
    EXPECT_EQ(L"C:\\Windows\\Temp\\PatchPackage-1-0\\setup", v);

    const wchar_t* cpu = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    const wchar_t* cv = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    // The identifier is kept because the test overwrites it in a registry that other tests read
    // too; it is written back at the end.
    std::wstring savedCpu;
    {
        plat::RegKey k;
        ASSERT_EQ(0, k.Open(HKEY_LOCAL_MACHINE, cpu));
        ASSERT_EQ(0, plat::RegGetString(k.get(), L"Identifier", &savedCpu));
    }
    // An unreadable processor identifier on 64-bit Windows: ia64.
    SetMachineValue(cpu, L"Identifier", nullptr, 0);
    // The architecture is reported as 0, yet the platform macro below still becomes ia64, so the
    // macro does not simply mirror this number.
    EXPECT_EQ(0, GetProcessorArchitecture());
    FreePathMacros();
    ASSERT_EQ(0u, GetPathMacro(L"<platform>", &v));
    EXPECT_EQ(L"ia64", v);
    SetMachineValue(cpu, L"Identifier", L"ia64 Family 31", 0);
    EXPECT_EQ(1, GetProcessorArchitecture());
    // 32-bit Windows: no "ProgramFilesDir (x86)" in the installer's view.
    SetMachineValue(cv, L"ProgramFilesDir (x86)", nullptr, KEY_WOW64_32KEY);
    // Is64BitWindows goes by the values in the registry, so removing one and writing the other is
    // enough to make the machine look like a 32-bit one.
    SetMachineValue(cv, L"ProgramFilesDir", L"C:\\Program Files", 0);
    EXPECT_FALSE(Is64BitWindows());
    FreePathMacros();
    // The processor identifier still says ia64 here, so x86 shows that the 32-bit answer is
    // decided before the processor is looked at. The two 64-bit folders become empty texts rather
    // than unknown macros, and <system32wow> falls back to System32.
    ASSERT_NO_FATAL_FAILURE(ExpectMacros({{L"<programfiles64>", L""},
                                          {L"<system32wow>", L"C:\\Windows\\System32"},
                                          {L"<platform>", L"x86"},
                                          {L"<sharedcomponent64>", L""}}));
    // Put the machine back as the platform filled it.
    SetMachineValue(cv, L"ProgramFilesDir (x86)", L"C:\\Program Files (x86)", KEY_WOW64_32KEY);
    SetMachineValue(cpu, L"Identifier", savedCpu.c_str(), 0);
    // Confirms that the restored values bring back the 64-bit answer, on which later tests may
    // depend.
    EXPECT_TRUE(Is64BitWindows());
}

// ---- Files ------------------------------------------------------------------------------------------

TEST(FileUtil, FoldersTreesAndNumbers) {
    const std::wstring root = W(nox_test::MakeTempFolder("files"));
    EXPECT_TRUE(CreateDirectoryRecursive((root + L"\\A\\B\\C").c_str(), false));
    EXPECT_TRUE(plat::IsDirectory(root + L"\\A\\B\\C"));
    // With true the last part of the path is taken as a file name: D and E are made, file.txt is
    // not.
    EXPECT_TRUE(CreateDirectoryRecursive((root + L"\\D\\E\\file.txt").c_str(), true));
    EXPECT_TRUE(plat::IsDirectory(root + L"\\D\\E"));
    EXPECT_FALSE(plat::PathExists(root + L"\\D\\E\\file.txt"));

    // A tree with a read-only file, a dot folder, and a link to a folder outside.
    const std::wstring src = root + L"/src", outside = root + L"/outside";
    ASSERT_TRUE(CreateDirectoryRecursive((src + L"\\.config").c_str(), false));
    ASSERT_TRUE(CreateDirectoryRecursive((src + L"\\sub").c_str(), false));
    ASSERT_TRUE(CreateDirectoryRecursive(outside.c_str(), false));
    nox_test::WriteHostFile(plat::ToUtf8(src) + "/sub/a.txt", "a");
    nox_test::WriteHostFile(plat::ToUtf8(src) + "/.profile", "p");
    nox_test::WriteHostFile(plat::ToUtf8(outside) + "/keep.txt", "k");
    ASSERT_EQ(0, ::symlink(plat::ToUtf8(outside).c_str(), (plat::ToUtf8(src) + "/link").c_str()));
    // SetFileAttributesW answers nonzero on success, so the result is turned round to compare with
    // 0. The read-only mark makes the tree a harder case for both the copy and the deletion below.
    ASSERT_EQ(0, SetFileAttributesW(src + L"\\sub\\a.txt", FILE_ATTRIBUTE_READONLY) ? 0 : 1);
    EXPECT_EQ(0u, CopyDirectoryTree(src.c_str(), (root + L"\\copy").c_str()));
    // Neither new nor chain exists yet, so the copy also has to make the parents of its target.
    EXPECT_EQ(0u, CopyDirectoryTree(src.c_str(), (root + L"\\new\\chain\\copy").c_str()));
    EXPECT_TRUE(plat::PathExists(root + L"\\new\\chain\\copy\\sub\\a.txt"));
    EXPECT_TRUE(plat::PathExists(root + L"\\copy\\sub\\a.txt"));
    // Names that start with a dot are left out of a copy, folders and files alike. The deletion
    // below does take them, or src could not disappear.
    EXPECT_FALSE(plat::PathExists(root + L"\\copy\\.config"));
    EXPECT_FALSE(plat::PathExists(root + L"\\copy\\.profile"));
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the outside folder.
    ASSERT_EQ(0, ::lstat((plat::ToUtf8(root) + "/copy/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // copied as the link
    // The two tree functions answer differently: DeleteDirectoryTree gives 1 for success and 0 for
    // failure, CopyDirectoryTree gives 0 for success and an error code otherwise.
    EXPECT_EQ(1, DeleteDirectoryTree(src.c_str()));
    EXPECT_FALSE(plat::PathExists(src));
    EXPECT_TRUE(plat::PathExists(outside + L"\\keep.txt"));  // a link's target is left alone
    EXPECT_EQ(87u, CopyDirectoryTree(nullptr, L"x"));
    EXPECT_FALSE(FileExists(L""));
    EXPECT_FALSE(FileExists(nullptr));
    // FileExists counts a folder as existing too.
    EXPECT_TRUE(FileExists(root.c_str()));

    // A file the caller cannot delete keeps its folder, and says so.
    if (::geteuid() == 0) {
        // Deleting a file needs write permission on its folder. This folder belongs to root with
        // mode 0755, so another user can list it but not remove f.txt.
        const std::string held = plat::ToUtf8(root) + "/held";
        ::mkdir(held.c_str(), 0755);
        nox_test::WriteHostFile(held + "/f.txt", "f");
        // The user is changed in a child process because a process that gave up root cannot take
        // it back, and the rest of the tests need it unchanged.
        const pid_t child = nox_test::RunInChild([&] {
            // The group goes first, since after setuid the process may no longer change it. 100
            // lies outside the 0 and 1 of DeleteDirectoryTree, so a failed change of user cannot
            // pass for the expected 0.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
            return DeleteDirectoryTree(FromUtf8(held).c_str());
        });
        EXPECT_EQ(0, nox_test::WaitChild(child));
        EXPECT_TRUE(plat::PathExists(FromUtf8(held) + L"/f.txt"));
    }

    std::vector<int> list;
    // Blanks around a number are ignored, and the empty part after the last comma adds no entry.
    ParseIntegerList(L" 0, 3010 ,", &list);
    EXPECT_EQ((std::vector<int>{0, 3010}), list);
    list.clear();
    ParseIntegerList(L"", &list);
    // A part that is no number is dropped instead of becoming 0, so ", x, 5" leaves just 5.
    ParseIntegerList(L", x, 5", &list);
    EXPECT_EQ((std::vector<int>{5}), list);
    std::wstring n = L"9";
    EXPECT_EQ(1, IncrementNumberText(&n));
    EXPECT_EQ(L"10", n);
    n = L"abc";
    EXPECT_EQ(0, IncrementNumberText(&n));
    EXPECT_EQ(L"abc", n);
    // This is the largest 32-bit signed number. As with "abc", the answer is 0 and the text keeps
    // its old content.
    n = L"2147483647";
    EXPECT_EQ(0, IncrementNumberText(&n));  // its successor does not fit
    EXPECT_EQ(L"2147483647", n);
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file another user cannot delete needs root to make; that case was not checked";
}

// ---- XML -------------------------------------------------------------------------------------------

TEST(Xml, LoadsQueriesReportsAndSaves) {
    const std::string folder = nox_test::MakeTempFolder("xml");
    nox_test::WriteHostFile(folder + "/t.xml",
                            "<?xml version=\"1.0\"?>\n<Root>\n  <String ID=\"12\">twelve</String>\n"
                            "  <String ID=\"12\">second</String><String ID=\"007\">seven</String>\n</Root>\n");
    // The path is given in double quotes, which the loader has to remove. The second argument
    // false means an existing file is read; true, used further down, means a document is about to
    // be built and saved.
    CXmlLoader loader(L"\"" + W(folder) + L"/t.xml\"", false);
    ASSERT_TRUE(loader.IsLoaded());
    std::wstring text;
    EXPECT_EQ(0, CXmlUtil::GetNodeText(loader.GetRootNode(), L"String[@ID = \"12\"]", &text));
    EXPECT_EQ(L"twelve", text);
    // In plain XPath a leading slash starts at the document, where the top element is Root and
    // nothing would match. Here the expression is still taken relative to the node that was
    // passed.
    EXPECT_EQ(0, CXmlUtil::GetNodeText(loader.GetRootNode(), L"/String[@ID = \"12\"]", &text));
    EXPECT_EQ(L"twelve", text);
    text = L"kept";
    // IDs are compared as text, so "7" does not find "007". The answer 1 means nothing was found,
    // and the output keeps what the caller had in it.
    EXPECT_EQ(1, CXmlUtil::GetNodeText(loader.GetRootNode(), L"String[@ID = \"7\"]", &text));
    EXPECT_EQ(L"kept", text);
    xmlNode* s = nullptr;
    ASSERT_EQ(0, CXmlUtil::SelectNode(loader.GetRootNode(), L"String", &s));
    EXPECT_EQ(1, CXmlUtil::GetAttribute(s, L"Missing", &text));
    EXPECT_EQ(L"kept", text);
    EXPECT_EQ(0, CXmlUtil::SetAttribute(s, L"New", L"1"));
    // Setting an attribute that is already there replaces its value.
    EXPECT_EQ(0, CXmlUtil::SetAttribute(s, L"New", L"2"));
    EXPECT_EQ(0, CXmlUtil::GetAttribute(s, L"New", &text));
    EXPECT_EQ(L"2", text);
    CXmlNodeList all;
    EXPECT_EQ(0, CXmlUtil::SelectNodes(loader.GetRootNode(), L"String", &all));
    EXPECT_EQ(3u, all.size());
    // An empty expression is refused as a bad argument, not answered with an empty list.
    EXPECT_EQ(87, CXmlUtil::SelectNodes(loader.GetRootNode(), L"", &all));

    nox_test::WriteHostFile(folder + "/bad.xml", "<a>\n<b>\n<c></b>\n</a>\n");
    CXmlLoader bad(W(folder) + L"/bad.xml", false);
    EXPECT_FALSE(bad.IsLoaded());
    EXPECT_EQ(0u, bad.ErrorText().rfind(L"Error: Line 3,  ", 0)) << plat::ToUtf8(bad.ErrorText());
    // The prefix is 16 characters long, so a longer text proves that the parser's own message
    // follows it.
    EXPECT_GT(bad.ErrorText().size(), 16u);
    CXmlLoader missing(W(folder) + L"/none.xml", false);
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(L"XML Docment is empty.", missing.ErrorText());
    nox_test::WriteHostFile(folder + "/dtd.xml", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>");
    CXmlLoader dtd(W(folder) + L"/dtd.xml", false);
    // The document is well formed, so it is the document type declaration with its entity that
    // makes the loader refuse it.
    EXPECT_FALSE(dtd.IsLoaded());

    // A file about to be written keeps its old content until it is saved whole.
    nox_test::WriteHostFile(folder + "/new.xml", "old");
    CXmlLoader created(W(folder) + L"/new.xml", true);
    // For a document to be written the existing file is not parsed: "old" is no XML, yet this is
    // no obstacle to the steps that follow.
    EXPECT_FALSE(created.IsLoaded());
    EXPECT_EQ("old", nox_test::ReadHostFile(folder + "/new.xml"));
    // The root element has to be made first; until then GetRootNode has no element to which a
    // child could be added.
    ASSERT_EQ(0, CXmlUtil::CreateUpdatesRoot(created.Document()));
    // The text holds characters that are markup in XML. It must be escaped on saving and come back
    // unchanged when the file is read again below.
    ASSERT_EQ(0, CXmlUtil::AddChildElement(created.GetRootNode(), L"Update", L"a<b&\"c\""));
    ::chmod((folder + "/new.xml").c_str(), 0644);
    ASSERT_EQ(0u, created.Save());
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(folder + "/new.xml"));
    struct stat mode {};
    ASSERT_EQ(0, ::stat((folder + "/new.xml").c_str(), &mode));
    EXPECT_EQ(0644u, mode.st_mode & 07777) << "a file saved whole keeps its mode";
    CXmlLoader reread(W(folder) + L"/new.xml", false);
    ASSERT_TRUE(reread.IsLoaded());
    EXPECT_EQ(0, CXmlUtil::GetNodeText(reread.GetRootNode(), L"Update", &text));
    EXPECT_EQ(L"a<b&\"c\"", text);
    const std::string saved = nox_test::ReadHostFile(folder + "/new.xml");
    EXPECT_EQ(0u, saved.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // A version text with both quotes never becomes part of the expression.
    EXPECT_EQ(L"concat(\"a\",'\"',\"b'c\")", XPathLiteral(L"a\"b'c"));
}

TEST(Xml, ASaveThatFailsOrIsCutLeavesTheOldFileOrTheNewOne) {
    const std::wstring path = W(nox_test::MakeTempFolder("xmlcut")) + L"/h.xml";
    // Builds a complete document in memory and leaves the file alone until Save is called. The
    // loader is handed back on the heap so that the caller chooses when, and through which file
    // system, the saving happens.
    auto build = [&](const wchar_t* text) {
        auto loader = std::make_unique<CXmlLoader>(path, true);
        CXmlUtil::CreateUpdatesRoot(loader->Document());
        CXmlUtil::AddChildElement(loader->GetRootNode(), L"Update", text);
        return loader;
    };
    // Gives "?" for a file that does not load or has no Update element, a value that fails the
    // comparison with both old and new.
    auto readBack = [&]() {
        CXmlLoader now(path, false);
        std::wstring text;
        if (!now.IsLoaded() || CXmlUtil::GetNodeText(now.GetRootNode(), L"Update", &text) != 0)
            return std::wstring(L"?");
        return text;
    };
    // The file has to exist before the steps are counted, so that the counted save replaces a file
    // just as the saves in the loop do.
    ASSERT_EQ(0u, build(L"old")->Save());
    nox_test::FaultFs counter;
    uint64_t steps = 0;
    {
        nox_test::ScopedFs use(counter);
        // A save without faults tells how many file operations there are to fail, so the loop
        // follows the implementation when its steps change.
        ASSERT_EQ(0u, build(L"old")->Save());
        steps = counter.OperationCount();
    }
    // Without a lower bound a count of 0 would let the loop pass without trying anything.
    ASSERT_GE(steps, 3u);
    for (uint64_t step = 1; step <= steps; ++step) {
        // The two error codes make the step fail with that error. 0 is the cut case: Save gets no
        // error to report, and Recover runs afterwards. A save of 3 steps would thus be tried 9
        // times.
        for (DWORD error : {ERROR_DISK_FULL, ERROR_WRITE_FAULT, 0u}) {
            // Each round starts from a whole old file, saved before the faulty file system is put
            // in place, because the round before may have left the new one.
            ASSERT_EQ(0u, build(L"old")->Save());
            auto fresh = build(L"new");
            nox_test::FaultFs fs;
            DWORD answer = 0;
            {
                // The faulty file system is in use for this block alone, so reading the file back
                // below meets no faults.
                nox_test::ScopedFs use(fs);
                ArmFaultStep(fs, step, error);
                answer = fresh->Save();
                if (!error) {
                    EXPECT_EQ(0u, fs.Recover());
                }
            }
            const std::wstring now = readBack();
            EXPECT_TRUE(now == L"old" || now == L"new") << "step " << step << " error " << error;
            // A save that reports success in spite of the armed error must really have put the new
            // text in place.
            if (answer == 0 && error) {
                EXPECT_EQ(L"new", now) << "step " << step;
            }
            // Checked just when a fault was in fact injected: Save must then not answer 0.
            if (error && fs.FaultsInjected()) {
                EXPECT_NE(0u, answer) << "step " << step;
            }
        }
    }
}

// ---- Registry --------------------------------------------------------------------------------------

class RegistryUtil : public ::testing::Test {
protected:
    // Each test gets a key of its own from the counter, SiTest1, SiTest2 and so on. The deletion
    // removes leftovers of that name; its result is ignored because the key normally does not
    // exist.
    void SetUp() override {
        base_ = L"SOFTWARE\\SiTest" + std::to_wstring(++counter_);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
    }
    std::wstring base_;
    static inline int counter_ = 0;
};

TEST_F(RegistryUtil, CreateDeleteCopyAndQuery) {
    // The same path below SOFTWARE leads to separate keys in the 32-bit and the 64-bit view, so
    // each call has to name the view it means.
    const DWORD view32 = KEY_ALL_ACCESS | KEY_WOW64_32KEY, view64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
    ASSERT_EQ(0, CRegUtil::CreateKey(HKEY_LOCAL_MACHINE, base_ + L"\\A\\B\\C", view64));
    // Creating a key that already exists is a success.
    EXPECT_EQ(0, CRegUtil::CreateKey(HKEY_LOCAL_MACHINE, base_ + L"\\A\\B\\C", view64));
    plat::RegKey k;
    ASSERT_EQ(0, k.Open(HKEY_LOCAL_MACHINE, base_ + L"\\A\\B\\C", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
    ASSERT_EQ(0, plat::RegSetString(k.get(), L"Name", L"v"));
    const std::vector<std::wstring> multi = {L"one", L"two"};
    ASSERT_EQ(0, plat::RegSetMultiString(k.get(), L"Multi", multi));
    // The same tree in the 32-bit view.
    ASSERT_EQ(0, CRegUtil::CreateKey(HKEY_LOCAL_MACHINE, base_ + L"\\A\\B", view32));
    // A key only the 32-bit view holds is still made in the 64-bit view.
    ASSERT_EQ(0, CRegUtil::CreateKey(HKEY_LOCAL_MACHINE, base_ + L"\\Only32", view32));
    ASSERT_EQ(0, CRegUtil::CreateKey(HKEY_LOCAL_MACHINE, base_ + L"\\Only32", view64));
    {
        plat::RegKey made;
        // Opening the key in the 64-bit view proves that the second CreateKey did not take the
        // 32-bit key for the one asked for.
        EXPECT_EQ(0, made.Open(HKEY_LOCAL_MACHINE, base_ + L"\\Only32", view64));
    }

    BYTE data[64] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(0,
              CRegUtil::QueryValue(KEY_WOW64_64KEY, base_ + L"\\A\\B\\C\\Name\\\\ ", HKEY_LOCAL_MACHINE, data, &size));
    // The size counts the terminating zero: "v" takes 4 bytes in UTF-16, and taking off 2 leaves
    // the one character.
    EXPECT_EQ(L"v", plat::FromUtf16LeBytes(data, size - 2));
    // The size is both input and output. The call before lowered it to the length of the value, so
    // it is set back to the room in the buffer.
    size = sizeof data;
    // With an already open key as the root, the path may be the bare value name.
    EXPECT_EQ(0, CRegUtil::QueryValue(0, L"Name", k.get(), data, &size));

    // Copy into a target inside the source: the source as it was.
    plat::RegKey source, target;
    ASSERT_EQ(0, source.Open(HKEY_LOCAL_MACHINE, base_ + L"\\A", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
    ASSERT_EQ(0, target.Create(HKEY_LOCAL_MACHINE, base_ + L"\\A\\Copy", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
    // The target lies below the source. A copy that listed subkeys while writing would find Copy
    // itself and go on copying into it.
    EXPECT_EQ(0, CRegUtil::CopyKey(source.get(), KEY_WOW64_64KEY, target.get(), KEY_WOW64_64KEY));
    plat::RegKey copied;
    ASSERT_EQ(0, copied.Open(HKEY_LOCAL_MACHINE, base_ + L"\\A\\Copy\\B\\C", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
    std::vector<std::wstring> got;
    ASSERT_EQ(0, plat::RegGetMultiString(copied.get(), L"Multi", &got));
    EXPECT_EQ(multi, got);
    plat::RegKey nested;
    // The target itself must not appear among the copied keys.
    EXPECT_NE(0, nested.Open(HKEY_LOCAL_MACHINE, base_ + L"\\A\\Copy\\Copy", KEY_READ | KEY_WOW64_64KEY));
    // A value copied byte for byte, renamed or not.
    EXPECT_EQ(0, CRegUtil::CopyValue(k.get(), copied.get(), L"Multi", L"Renamed"));
    // The values are read raw, with their type, so a difference in the terminating zeros of the
    // multi-string would show as well.
    std::string a, b;
    DWORD ta = 0, tb = 0;
    ASSERT_EQ(0, plat::RegGetBinary(k.get(), L"Multi", &a, &ta));
    ASSERT_EQ(0, plat::RegGetBinary(copied.get(), L"Renamed", &b, &tb));
    EXPECT_EQ(a, b);
    EXPECT_EQ(REG_MULTI_SZ, tb);
    EXPECT_EQ(87, CRegUtil::CopyValue(k.get(), copied.get(), L"", nullptr));
    // The handles into the 64-bit tree are closed before that tree is deleted.
    copied.Close();
    k.Close();
    source.Close();
    target.Close();

    // A tree deleted in one view leaves the other.
    EXPECT_EQ(0, CRegUtil::DeleteKeyTree(HKEY_LOCAL_MACHINE, base_, true));
    plat::RegKey left;
    // The 32-bit A\B was made near the start of the test and has to outlive the deletion of the
    // 64-bit tree.
    EXPECT_EQ(0, left.Open(HKEY_LOCAL_MACHINE, base_ + L"\\A\\B", KEY_READ | KEY_WOW64_32KEY));
    left.Close();
    // A second deletion in the same view reports that the key is gone instead of success; the call
    // after it removes the 32-bit tree.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CRegUtil::DeleteKeyTree(HKEY_LOCAL_MACHINE, base_, true));
    EXPECT_EQ(0, CRegUtil::DeleteKeyTree(HKEY_LOCAL_MACHINE, base_, false));
}

TEST(RegistryNode, NotationTable) {
    // For RegKeyValue the last part of Location is the value name, for RegKey the whole rest is
    // the key path. Root names are matched without regard to case, but ValueType is not: reg_dword
    // leaves REG_SZ. Trailing backslashes and blanks are cut, and the blanks around no are ignored
    // in Native.
    struct Case {
        const char* xml;
        DWORD rc;
        HKEY root;
        const wchar_t* keyPath;
        const wchar_t* valueName;
        DWORD type;
        bool native;
    } cases[] = {
        {"<RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\Name'/>", 0, HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B",
         L"Name", REG_SZ, true},
        {"<RegKey Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\Name'/>", 0, HKEY_LOCAL_MACHINE,
         L"SOFTWARE\\A\\B\\Name", L"", REG_NONE, true},
        {"<RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\N\\\\ '/>", 0, HKEY_LOCAL_MACHINE, L"SOFTWARE\\A",
         L"N", REG_SZ, true},
        {"<RegKey Location='hkey_current_user\\X'/>", 0, HKEY_CURRENT_USER, L"X", L"", REG_NONE, true},
        {"<RegKey Location='HKEY_CURRENT_CONFIG\\X'/>", SI_E_REGISTRY_NODE, HKEY_LOCAL_MACHINE, L"", L"", REG_SZ, true},
        {"<RegKey Location='HKEY_LOCAL_MACHINE'/>", SI_E_REGISTRY_NODE, HKEY_LOCAL_MACHINE, L"", L"", REG_SZ, true},
        {"<Other Location='HKEY_USERS\\X'/>", SI_E_REGISTRY_NODE, HKEY_USERS, L"", L"", REG_SZ, true},
        {"<RegKey/>", SI_E_REGISTRY_NODE, HKEY_LOCAL_MACHINE, L"", L"", REG_SZ, true},
        {"<RegKeyValue Location='HKEY_USERS\\K\\V' ValueType='reg_dword'/>", 0, HKEY_USERS, L"K", L"V", REG_SZ, true},
        {"<RegKeyValue Location='HKEY_USERS\\K\\V' ValueType='REG_DWORD' Native=' no '>12x</RegKeyValue>", 0,
         HKEY_USERS, L"K", L"V", REG_DWORD, false},
    };
    for (const Case& c : cases) {
        xmlDoc* doc = xmlReadMemory(c.xml, static_cast<int>(strlen(c.xml)), nullptr, nullptr, XML_PARSE_NONET);
        ASSERT_NE(nullptr, doc) << c.xml;
        CRegistryNode node;
        EXPECT_EQ(c.rc, node.Read(xmlDocGetRootElement(doc))) << c.xml;
        // In rows that expect an error the remaining columns merely fill the table; a node whose
        // Read failed is not examined further.
        if (c.rc == 0) {
            EXPECT_EQ(c.root, node.rootKey) << c.xml;
            EXPECT_EQ(c.keyPath, node.keyPath) << c.xml;
            EXPECT_EQ(c.valueName, node.valueName) << c.xml;
            EXPECT_EQ(c.type, node.valueType) << c.xml;
            EXPECT_EQ(c.native, node.native) << c.xml;
        }
        xmlFreeDoc(doc);
    }
    // Commas and blanks both separate bytes, and empty parts add none. A part that is not
    // hexadecimal still takes its place as 0, so "01,zz,03" keeps three bytes, and a single digit
    // is a whole byte.
    struct Binary {
        const char* text;
        std::vector<BYTE> bytes;
    } binaries[] = {
        {"01,02,FF", {1, 2, 255}},
        {"01 02 FF", {1, 2, 255}},
        {",01,02,FF, ", {1, 2, 255}},
        {"01,zz,03", {1, 0, 3}},
        {"0", {0}},
        {"A", {10}},
    };
    for (const Binary& b : binaries) {
        const std::string xml =
            std::string("<RegKeyValue Location='HKEY_USERS\\K\\V' ValueType='REG_BINARY'>") + b.text + "</RegKeyValue>";
        xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
        CRegistryNode node;
        ASSERT_EQ(0u, node.Read(xmlDocGetRootElement(doc)));
        EXPECT_EQ(b.bytes, node.binaryData) << b.text;
        // A copied node has to carry the binary data with it.
        CRegistryNode copy(node);
        EXPECT_EQ(node.binaryData, copy.binaryData);
        xmlFreeDoc(doc);
    }
    // An empty text keeps no data.
    const char* empty = "<RegKeyValue Location='HKEY_USERS\\K\\V'></RegKeyValue>";
    xmlDoc* doc = xmlReadMemory(empty, static_cast<int>(strlen(empty)), nullptr, nullptr, XML_PARSE_NONET);
    CRegistryNode node;
    ASSERT_EQ(0u, node.Read(xmlDocGetRootElement(doc)));
    // hasString tells a value without text apart from one that has it; the number stays 0.
    EXPECT_FALSE(node.hasString);
    EXPECT_EQ(0u, node.numberData);
    xmlFreeDoc(doc);
}

// ---- Texts and patch codes --------------------------------------------------------------------------

// A patch package as a patch tool writes one: a compound file of the patch
// class with summary information whose revision number starts with the code.
using installer_test::WritePatchPackage;

TEST(Texts, LocalizationByLanguageFolder) {
    const std::string folder = nox_test::MakeTempFolder("lang");
    // The language folders are looked up beside the executable, so moving its path makes the
    // loader read from the test's folder. The path is cleared again at the end because it is
    // shared by the whole process.
    SetInstallerExecutablePathForTests(W(folder) + L"/SuiteInstaller");
    ::mkdir((folder + "/1041").c_str(), 0700);
    nox_test::WriteHostFile(folder + "/1041/localization.xml",
                            "<LocalizedData><String ID=\"5\">first</String><String ID=\"5\">second</String>"
                            "<String ID=\"007\">seven</String></LocalizedData>");
    std::wstring text = L"x";
    EXPECT_EQ(SI_E_LOCALIZATION_LOAD, LoadLocalization(1033));
    // With no texts loaded the lookup still answers 0, and it empties the output: the "x" from
    // before is gone. A caller cannot tell a missing text by the result.
    EXPECT_EQ(0u, GetLocalizedString(5, &text));
    EXPECT_EQ(L"", text);
    ASSERT_EQ(0u, LoadLocalization(L"1041"));
    EXPECT_EQ(0u, GetLocalizedString(5, &text));
    // Of two texts with the same ID the first one wins.
    EXPECT_EQ(L"first", text);
    // The number 7 is looked up as "7", which does not match the ID "007".
    EXPECT_EQ(0u, GetLocalizedString(7, &text));
    EXPECT_EQ(L"", text);
    FreeLocalization();
    EXPECT_EQ(0u, GetLocalizedString(5, &text));
    EXPECT_EQ(L"", text);
    SetInstallerExecutablePathForTests(L"");
}

TEST(Texts, PatchCodesOfPackages) {
    const std::wstring folder = W(nox_test::MakeTempFolder("msp"));
    const std::string code = "{6A9B3C1E-1F2D-4E5F-8A9B-0C1D2E3F4A5B}";
    WritePatchPackage(folder + L"/p.msp", plat::msi::kPatchClassId, code + "{11111111-2222-3333-4444-555555555555}");
    wchar_t out[MAX_PATH];
    ASSERT_EQ(0u, GetMspPatchCode(folder + L"/p.msp", out));
    // The check for the start of the text is enough here; the comparison with the other reader
    // below covers the rest of the revision number, including the second code.
    EXPECT_EQ(0u, std::wstring(out).rfind(W(code), 0));
    const std::string py =
        "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
        "print(o.get_metadata().revision_number.decode())\" " +
        plat::ToUtf8(folder) + "/p.msp > " + plat::ToUtf8(folder) + "/olefile.txt 2>/dev/null";
    // The command fails when the module is missing, and then the comparison is left out with a
    // note instead of failing the test.
    if (std::system(py.c_str()) == 0) {
        std::string read = nox_test::ReadHostFile(plat::ToUtf8(folder) + "/olefile.txt");
        while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
        EXPECT_EQ(plat::ToUtf8(out), read);
    } else {
        std::printf("python3-olefile is not installed: the package is not read back by it\n");
    }
    // 2 is the system's code for a file that was not found.
    EXPECT_EQ(2u, GetMspPatchCode(folder + L"/none.msp", out));
    // This package carries the same code in its summary information and differs in its class, so
    // the refusal must come from the class.
    WritePatchPackage(folder + L"/db.msi", plat::msi::kDatabaseClassId, code);
    EXPECT_EQ(ERROR_PATCH_PACKAGE_INVALID, GetMspPatchCode(folder + L"/db.msi", out));
    // A real installer database, made by msitools, is no patch either.
    const std::string msi = plat::ToUtf8(folder) + "/built.msi";
    const std::string build = "msibuild " + msi + " -s Test Nox ';1033' '" + code + "' >/dev/null 2>&1";
    if (std::system(build.c_str()) == 0) {
        EXPECT_EQ(ERROR_PATCH_PACKAGE_INVALID, GetMspPatchCode(W(msi), out));
        MSIHANDLE db = 0;
        // The file opens as a database, which shows that it is a sound package and was refused
        // above just for not being a patch.
        EXPECT_EQ(0u, MsiOpenDatabaseW(W(msi).c_str(), MSIDBOPEN_READONLY, &db));
        MsiCloseHandle(db);
    } else {
        std::printf("msitools' msibuild is not installed: no installer database is tried\n");
    }
    nox_test::WriteHostFile(plat::ToUtf8(folder) + "/text.msp", "not a package");
    // A file that is no compound file at all gives a different error from a package of the wrong
    // kind.
    EXPECT_EQ(ERROR_INSTALL_PACKAGE_INVALID, GetMspPatchCode(folder + L"/text.msp", out));
    // A product is installed when its registration is there, in either view.
    const wchar_t* product = L"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
    EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(product));
    {
        plat::RegKey key;
        ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE,
                                std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + product,
                                KEY_ALL_ACCESS | KEY_WOW64_32KEY));
    }
    // The key exists in the 32-bit view alone and holds no values, so the presence of the key is
    // what counts.
    EXPECT_EQ(INSTALLSTATE_DEFAULT, MsiQueryProductStateW(product));
    EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiQueryProductStateW(L"not a code"));
    // A code longer than the buffer is refused, never cut.
    wchar_t small[10];
    // The revision number is two codes of 38 characters each, 76 in all, against room for 10.
    EXPECT_EQ(ERROR_MORE_DATA, GetMspPatchCode(folder + L"/p.msp", small, 10));
}

// ---- Services -----------------------------------------------------------------------------------------

TEST(Services, WaitsFollowTheServicesProgress) {
    // The service manager and its clock are scripted, so waits of a minute pass without real time
    // and the test can read how long each sleep was.
    plat::testing::ScopedServices scoped;
    auto& svc = scoped.backend.Add(L"Svc");
    // Already running: nothing is started.
    svc.state = SERVICE_RUNNING;
    EXPECT_EQ(0u, CServiceUtil::StartServiceAndWait(L"Svc", 0));
    // No start request may reach a service that already runs.
    EXPECT_EQ(0, svc.starts);
    // Intervals: a tenth of the time-out or of the wait hint, within 1 and 10 s.
    struct Interval {
        // A time-out that is not 0 is used in place of the hint: 5000 gives 500, raised to 1000,
        // although the hint alone would give 3000. 200000 gives 20000, lowered to 10000.
        DWORD timeout, hint, expected;
    } intervals[] = {{0, 30000, 3000}, {5000, 30000, 1000}, {200000, 30000, 10000}, {0, 0, 1000}};
    for (const Interval& i : intervals) EXPECT_EQ(i.expected, CServiceUtil::WaitInterval(i.timeout, i.hint));

    // A stop that hangs with a frozen check point ends once more than both the
    // wait hint and the time-out passed; it never reports success.
    svc.waitHint = 2000;
    svc.pendingMs = plat::testing::ScriptedService::kNever;
    // Earlier sleeps are dropped so that the check of the intervals below sees those of this wait
    // alone.
    scoped.clock.sleeps.clear();
    const DWORD start = scoped.clock.now;
    EXPECT_EQ(ERROR_SERVICE_REQUEST_TIMEOUT, CServiceUtil::StopServiceAndWait(L"Svc", 5000));
    // The time-out of 5000 is longer than the hint of 2000 and sets the limit. In steps of 1000 ms
    // the window lets the wait end after 6 or 7 of them.
    EXPECT_GT(scoped.clock.now - start, 5000u);
    EXPECT_LE(scoped.clock.now - start, 7000u);
    for (DWORD s : scoped.clock.sleeps) EXPECT_EQ(1000u, s);

    // A growing check point is followed past the time-out.
    svc.state = SERVICE_STOPPED;
    // The start takes twelve times the time-out of 5000. The check point grows every 900 ms, less
    // than the 1000 ms between two looks, so each look can see progress.
    svc.pendingMs = 60000;
    svc.growEveryMs = 900;
    const DWORD begin = scoped.clock.now;
    EXPECT_EQ(0u, CServiceUtil::StartServiceAndWait(L"Svc", 5000));
    EXPECT_GE(scoped.clock.now - begin, 60000u);
    EXPECT_TRUE(CServiceUtil::IsServiceRunning(L"Svc"));
    EXPECT_EQ(0u, CServiceUtil::RestartService(L"Svc", 200000));
    // One start comes from the wait above and one from the restart. The two stops are the one that
    // hung, which counts although it timed out, and the one in the restart.
    EXPECT_EQ(2, svc.starts);
    EXPECT_EQ(2, svc.stops);

    EXPECT_FALSE(CServiceUtil::ServiceExists(L"NoSuch"));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, CServiceUtil::StartServiceAndWait(L"NoSuch", 0));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, CServiceUtil::StopServiceAndWait(L"NoSuch", 0));
    // An empty name is a bad argument, kept apart from the name of a service that does not exist.
    EXPECT_EQ(87u, CServiceUtil::StartServiceAndWait(L"", 0));
}

}  // namespace
