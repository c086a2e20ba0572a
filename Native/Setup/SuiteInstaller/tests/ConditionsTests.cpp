// Conditions of the patch description as XML fragments: how each builds, and
// what it answers on this machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Conditions/CommandBlocker.h"
#include "Conditions/Compare.h"
#include "Conditions/Conditions.h"
#include "Files.h"
#include "Operations/RetCodeChecker.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "WindowsInstaller.h"
#include "Xml.h"
#include "XmlFragment.h"

namespace {

using plat::FromUtf8;
using plat::ToUtf8;

// What one build gave, copied out so that it outlives the fragment and its list. A check of -1
// means that there was no condition to ask, as distinct from 0 for one that does not hold.
struct Built {
    DWORD status = 0;
    size_t conditions = 0;
    int check = -1;
    int reason = 0;
    DWORD errorCode = 0;
};

// Parses the fragment, creates its conditions and evaluates the first one only. The reason and
// error code are read after Check(). The fragment is declared before the list, so its nodes are
// still there when the conditions are destroyed.
Built Build(const std::string& xml) {
    XmlFragment f(xml);
    Built b;
    ConditionList list;
    b.status = CCondition::Create(f.root(), &list);
    b.conditions = list.size();
    if (!list.empty()) {
        b.check = list[0]->Check();
        b.reason = list[0]->reason;
        b.errorCode = list[0]->errorCode;
    }
    return b;
}

// A program that exits with its argument, started by argument vector.
const std::string kExitWith = "/usr/bin/python3 -c \"import sys; sys.exit(int(sys.argv[1]))\"";

// Gives each test a folder of its own holding present.txt; absent.txt is never written, so tests
// can use it as a missing file.
class Conditions : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before and after each test, so that no path macro is carried from one to the
        // next.
        FreePathMacros();
        folder_ = nox_test::MakeTempFolder("cond");
        nox_test::WriteHostFile(folder_ + "/present.txt", "x");
    }
    void TearDown() override { FreePathMacros(); }
    std::string folder_;
};

// The first rows fix the tree rules. An empty And, Or or Not holds. An unknown element fails the
// whole build, also inside And, but Not reads only its first child and Condition only its first
// element, so a Bogus after those does no harm. A comment in first place counts as an unknown
// element. Element names match in any case (file), while the value of type does not (exist is
// refused).
TEST_F(Conditions, TreesBuildAndHoldAsWritten) {
    const std::string present = folder_ + "/present.txt", absent = folder_ + "/absent.txt";
    // The platform rows show that names are separated by commas alone, with blanks trimmed, empty
    // entries skipped and case ignored: " x64 , amd64,," holds, but "x64 amd64" is one unknown
    // name and does not. An empty list does not hold either.
    struct Case {
        // In the command rows an exit code in the success list holds and one in the error list
        // does not. With no success list, a code outside the error list holds: 5 passes where only
        // 163 is an error, and 7 passes with no lists at all. A program that cannot be found
        // builds but does not hold.
        std::string xml;
        // Besides the SI_E codes, a plain 1 is expected when a needed part is missing: a command
        // without CommandLine, an Equals without an object, or a RegKeyValue without Native.
        DWORD status;
        // Never more than one here, even for a Condition with several child elements.
        size_t conditions;
        // Comparisons put the object on the left: an object of 5 is greater than a Value of 4, and
        // -5 is greater than -6. For an object that does not exist, Equals holds while GreaterThan
        // and Exists do not. BoolWhenNonExistent changes that answer when it is TRUE, but "yes" is
        // not accepted as true.
        int check;
    } cases[] = {
        {"<Condition/>", 0, 0, -1},
        {"<Condition><!-- first --><And/></Condition>", SI_E_BLOCKER_UNKNOWN, 0, -1},
        {"<Condition><And/></Condition>", 0, 1, 1},
        {"<Condition><Or/></Condition>", 0, 1, 1},
        {"<Condition><Not/></Condition>", 0, 1, 1},
        {"<Condition><And><TargetPlatform>x64</TargetPlatform><Bogus/></And></Condition>", SI_E_BLOCKER_UNKNOWN, 0, -1},
        {"<Condition><Not><File type='Exist'><Path>" + absent + "</Path></File><Bogus/></Not><Bogus/></Condition>", 0,
         1, 1},
        {"<Condition><File type='Exist'><Path> " + present + " </Path></File></Condition>", 0, 1, 1},
        {"<Condition><file type='Exist'><Path>" + absent + "</Path></file></Condition>", 0, 1, 0},
        {"<Condition><File type='exist'><Path>" + present + "</Path></File></Condition>", SI_E_BLOCKER_UNKNOWN, 0, -1},
        {"<Condition><File><Path>" + present + "</Path></File></Condition>", SI_E_BLOCKER_UNKNOWN, 0, -1},
        {"<Condition><File type='Exist'/></Condition>", SI_E_FILE_PATH_MISSING, 0, -1},
        {"<Condition><File type='Exist'><Path>  </Path></File></Condition>", SI_E_FILE_PATH_EMPTY, 0, -1},
        {"<Condition><Or><File type='Exist'><Path>" + absent + "</Path></File><File type='Exist'><Path>" + present +
             "</Path></File></Or></Condition>",
         0, 1, 1},
        {"<Condition><And><File type='Exist'><Path>" + present + "</Path></File><File type='Exist'><Path>" + absent +
             "</Path></File></And></Condition>",
         0, 1, 0},
        // Platforms, on this x64 machine.
        {"<Condition><TargetPlatform> x64 , amd64,,</TargetPlatform></Condition>", 0, 1, 1},
        {"<Condition><TargetPlatform>AMD64</TargetPlatform></Condition>", 0, 1, 1},
        {"<Condition><TargetPlatform>x86</TargetPlatform></Condition>", 0, 1, 0},
        {"<Condition><TargetPlatform>ia64</TargetPlatform></Condition>", 0, 1, 0},
        {"<Condition><TargetPlatform>arm</TargetPlatform></Condition>", 0, 1, 0},
        {"<Condition><TargetPlatform>x64 amd64</TargetPlatform></Condition>", 0, 1, 0},
        {"<Condition><TargetPlatform></TargetPlatform></Condition>", 0, 1, 0},
        // Commands (exit codes below 256: the host's limit).
        {"<Condition><CommandCondition successreturncode='0, 194'><CommandLine>" + kExitWith +
             " 194</CommandLine></CommandCondition></Condition>",
         0, 1, 1},
        {"<Condition><CommandCondition successreturncode='0, 194' errorreturncode='1'><CommandLine>" + kExitWith +
             " 1</CommandLine></CommandCondition></Condition>",
         0, 1, 0},
        {"<Condition><CommandCondition errorreturncode='163'><CommandLine>" + kExitWith +
             " 163</CommandLine></CommandCondition></Condition>",
         0, 1, 0},
        {"<Condition><CommandCondition errorreturncode='163'><CommandLine>" + kExitWith +
             " 5</CommandLine></CommandCondition></Condition>",
         0, 1, 1},
        {"<Condition><CommandCondition><CommandLine>" + kExitWith + " 7</CommandLine></CommandCondition></Condition>",
         0, 1, 1},
        {"<Condition><CommandCondition><CommandLine>" + folder_ +
             "/no-such-program.exe</CommandLine></CommandCondition></Condition>",
         0, 1, 0},
        {"<Condition><CommandCondition><WorkDir>/tmp</WorkDir></CommandCondition></Condition>", 1, 0, -1},
        // Comparisons.
        {"<Condition><Exists><IntegerObject>abc</IntegerObject></Exists></Condition>", 0, 1, 0},
        {"<Condition><Exists BoolWhenNonExistent='TRUE'><IntegerObject>abc</IntegerObject></Exists></Condition>", 0, 1,
         1},
        {"<Condition><Exists BoolWhenNonExistent='yes'><IntegerObject>abc</IntegerObject></Exists></Condition>", 0, 1,
         0},
        {"<Condition><Equals Value='5' "
         "BoolWhenNonExistent='false'><IntegerObject>5</IntegerObject></Equals></Condition>",
         0, 1, 1},
        {"<Condition><GreaterThan Value='4'><IntegerObject>5</IntegerObject></GreaterThan></Condition>", 0, 1, 1},
        {"<Condition><GreaterThan Value='-6'><IntegerObject>-5</IntegerObject></GreaterThan></Condition>", 0, 1, 1},
        {"<Condition><GreaterThan Value=''><IntegerObject>5</IntegerObject></GreaterThan></Condition>", 0, 1, 0},
        {"<Condition><Equals/></Condition>", 1, 0, -1},
        {"<Condition><Equals><FileVersion/></Equals></Condition>", SI_E_COMPARE_OBJECT, 0, -1},
        {"<Condition><Equals><RegKey/></Equals></Condition>", SI_E_COMPARE_OBJECT, 0, -1},
        {"<Condition><Equals><!-- c --><IntegerObject>1</IntegerObject></Equals></Condition>", SI_E_COMPARE_OBJECT, 0,
         -1},
        {"<Condition><Equals><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\V'/></Equals></Condition>", 1, 0,
         -1},
        {"<Condition><Equals><RegKeyValue Location='HKEY_LOCAL_MACHINE\\V' Native='true'/></Equals></Condition>", 0, 1,
         1},
        {"<Condition><GreaterThan><RegKeyValue Location='HKEY_LOCAL_MACHINE\\V' "
         "Native='true'/></GreaterThan></Condition>",
         0, 1, 0},
        {"<Condition><Exists><RegKeyValue Location='HKEY_LOCAL_MACHINE\\V' Native='true'/></Exists></Condition>", 0, 1,
         0},
        {"<Condition><Exists><MsiVersion/></Exists></Condition>", 1, 0, -1},
        {"<Condition><Exists><Process BinaryPath='/x'/></Exists></Condition>", 1, 0, -1},
    };
    // The rows have no names, so each check prints its XML to show which one failed.
    for (const Case& c : cases) {
        const Built b = Build(c.xml);
        EXPECT_EQ(c.status, b.status) << c.xml;
        EXPECT_EQ(c.conditions, b.conditions) << c.xml;
        EXPECT_EQ(c.check, b.check) << c.xml;
    }
}

// A reason must be a positive number: 0, -3 and x all fall back to 11. An error code may be
// decimal or hexadecimal, with 0x in either case and blanks around it. Reading stops at the first
// character that does not fit, so 12ab gives 12, while abc has no number and gives the default
// 0xE1010500.
TEST_F(Conditions, ReasonAndErrorCodeAttributes) {
    struct Case {
        const char* attributes;
        int reason;
        DWORD errorCode;
    } cases[] = {
        {"", 11, 0xE1010500u},
        {"reason='42' errcode='0X1F'", 42, 0x1Fu},
        {"reason='0' errcode='abc'", 11, 0xE1010500u},
        {"reason='-3' errcode=' 3010 '", 11, 3010u},
        {"reason='x' errcode='0xE1010501'", 11, 0xE1010501u},
        {"errcode='12ab'", 11, 12u},
    };
    for (const Case& c : cases) {
        // An empty And is the smallest body that builds a condition, and one is needed to read the
        // two values from.
        const Built b = Build(std::string("<Condition ") + c.attributes + "><And/></Condition>");
        EXPECT_EQ(c.reason, b.reason) << c.attributes;
        EXPECT_EQ(c.errorCode, b.errorCode) << c.attributes;
    }
}

TEST_F(Conditions, AFailedTreeIsLoggedWithItsSignedCode) {
    // An open log would keep its earlier folder, and the lines checked below would go there.
    CloseSetupLog();
    ASSERT_EQ(0u, InitSetupLog(FromUtf8(folder_ + "/log").c_str()));
    // A Condition holding just a comment fails, while a truly empty one succeeds with a warning;
    // both must leave a line in the log.
    EXPECT_EQ(SI_E_BLOCKER_UNKNOWN, Build("<Condition><!-- c --></Condition>").status);
    EXPECT_EQ(0u, Build("<Condition/>").status);
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(GetSetupLogPath(), &bytes));
    // Skips the two bytes of the byte-order mark.
    const std::wstring log = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    // The code is printed as a signed 32-bit number: 0xE1010201 is 3774939649, and less 4294967296
    // that is -520027647.
    EXPECT_NE(std::wstring::npos, log.find(L"Warning: Fail to create blocker. Errorcode =-520027647"));
    EXPECT_NE(std::wstring::npos, log.find(L"Warning: Empty condition is found."));
    // Keeps the messages of later tests out of this folder.
    CloseSetupLog();
}

TEST_F(Conditions, ACommandReachesItsProgramAsTheWordsItNames) {
    // Shell characters stay the program's arguments; nothing is run by a shell.
    const std::string out = folder_ + "/argv.txt";
    // The script writes the arguments after the output path one to a line, then its working
    // directory.
    const std::string script = folder_ + "/args.py";
    nox_test::WriteHostFile(
        script, "import sys, os\nopen(sys.argv[1], 'w').write('\\n'.join(sys.argv[2:]) + '\\n' + os.getcwd())\n");
    const std::string xml = "<Condition><CommandCondition><CommandLine>/usr/bin/python3 " + script + " " + out +
                            " a;b 'c|d' $(touch " + folder_ +
                            "/pwned) \"e f\"</CommandLine></CommandCondition></Condition>";
    EXPECT_EQ(1, Build(xml).check);
    // Double quotes group e f into one word and are removed, while single quotes stay as ordinary
    // characters. The $( ) text is split at its blank into two words. The last line shows that,
    // without a WorkDir, the program ran in its own folder, /usr/bin.
    EXPECT_EQ("a;b\n'c|d'\n$(touch\n" + folder_ + "/pwned)\ne f\n/usr/bin", nox_test::ReadHostFile(out));
    // The file would exist had a shell carried out the touch.
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/pwned"));
    // A quoted program path without WorkDir runs in the program's folder.
    std::filesystem::create_directories(folder_ + "/Prog Dir");
    // The copy is called py while the command line asks for py.exe, so the test also shows that
    // the program is found without the suffix.
    std::filesystem::copy_file("/usr/bin/python3", folder_ + "/Prog Dir/py");
    const std::string quoted = "<Condition><CommandCondition><CommandLine>\"" + folder_ + "/Prog Dir/py.exe\" " +
                               script + " " + out +
                               "</CommandLine><ConsoleMode>true</ConsoleMode></CommandCondition></Condition>";
    EXPECT_EQ(1, Build(quoted).check);
    // No arguments follow the output path here, so the joined list is empty and the file starts
    // with the line break before the folder.
    EXPECT_EQ("\n" + folder_ + "/Prog Dir", nox_test::ReadHostFile(out));
    // An expansion that does not fit is refused, never taken in part.
    const std::string longLine = "<Condition><CommandCondition><CommandLine>" + kExitWith + " 0 " +
                                 std::string(2600, 'x') + "</CommandLine></CommandCondition></Condition>";
    // The 2600 added characters make the build itself fail with 1, so the fault shows before any
    // check.
    EXPECT_EQ(1u, Build(longLine).status);
}

// Covers three kinds of object whose answer depends on the machine: registry values in the 32-bit
// view, running processes counted by name and folder, and products found by their uninstall key.
TEST_F(Conditions, RegistryProcessAndProductComparisons) {
    {
        plat::RegKey k;
        // Created in the 32-bit view, which Native='false' reads. Native='true' looks in the other
        // view, where these values do not exist.
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxCondTest", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
        ASSERT_EQ(0, plat::RegSetString(k.get(), L"Ver", L"12"));
        ASSERT_EQ(0, plat::RegSetString(k.get(), L"Name", L"Beta"));
        // 520 bytes without a terminator: 260 characters, never more.
        const std::wstring full(260, L'z');
        // 260 characters of two bytes each are 520 bytes, passed without a closing null.
        ASSERT_EQ(0, RegSetValueExW(k.get(), L"Full", 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(plat::ToU16(full).data()), 520));
    }
    // With Native='true' the value is absent, so Equals holds and Exists does not. Without a
    // ValueType the comparison is one of text, in any case: "12" is not greater than "9" because 1
    // sorts before 9, while as reg_dword 12 is greater than 9. Beta equals BETA and lies between
    // alpha and gamma.
    struct Case {
        const char* xml;
        int check;
    } cases[] = {
        {"<Equals Value='12' ><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Ver' "
         "Native='false'/></Equals>",
         1},
        {"<Equals Value='12'><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Ver' "
         "Native='true'/></Equals>",
         1},
        {"<Exists><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Ver' Native='true'/></Exists>", 0},
        {"<Exists><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Ver' Native='False'/></Exists>", 1},
        {"<GreaterThan Value='9'><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Ver' "
         "Native='false'/></GreaterThan>",
         0},
        {"<GreaterThan Value='9'><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Ver' Native='false' "
         "ValueType='reg_dword'/></GreaterThan>",
         1},
        {"<Equals Value='BETA'><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Name' "
         "Native='false'/></Equals>",
         1},
        {"<GreaterThan Value='alpha'><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Name' "
         "Native='false'/></GreaterThan>",
         1},
        {"<GreaterThan Value='gamma'><RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Name' "
         "Native='false'/></GreaterThan>",
         0},
        {"<Exists><RegKeyValue Location='HKEY_CURRENT_CONFIG\\SOFTWARE\\NoxCondTest\\Name' Native='false'/></Exists>",
         0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.check, Build(std::string("<Condition>") + c.xml + "</Condition>").check) << c.xml;
    {
        // Reads the object directly, since a comparison would tell only whether the text matched,
        // not how long it was.
        XmlFragment f("<RegKeyValue Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxCondTest\\Full' Native='false'/>");
        CRegKeyValueObject object;
        ASSERT_EQ(0u, object.Read(f.root()));
        std::wstring text;
        ASSERT_TRUE(object.QueryValue(&text));
        // Exactly 260 characters: nothing cut off, and nothing read from beyond the stored data.
        EXPECT_EQ(std::wstring(260, L'z'), text);
    }

    // Processes of a unique name.
    const std::string name = "nxcond" + std::to_string(::getpid());
    // The process id in the name keeps other processes out of the counts below, and the program's
    // own folder gives BinaryPath something to match.
    std::filesystem::create_directories(folder_ + "/bin");
    std::filesystem::copy_file("/bin/sleep", folder_ + "/bin/" + name);
    plat::ProcessStart start;
    start.program = FromUtf8(folder_ + "/bin/" + name);
    // Sleeps for 30 seconds, long enough for the checks, and ends by itself should the test stop
    // before the kill.
    start.args = {L"30"};
    DWORD pid = 0;
    ASSERT_EQ(0u, plat::StartProcess(start, &pid));
    // Asks for the name with .exe although the file has no suffix.
    const std::string process = "<Process BinaryName='" + name + ".exe' BinaryPath='" + folder_ + "/bin'/>";
    EXPECT_EQ(1, Build("<Condition><Exists>" + process + "</Exists></Condition>").check);
    // The compared value is the number of matching processes, which is one here.
    EXPECT_EQ(1, Build("<Condition><Equals Value='1'>" + process + "</Equals></Condition>").check);
    // A word is not taken as a number, so "one" does not match a count of 1.
    EXPECT_EQ(0, Build("<Condition><Equals Value='one'>" + process + "</Equals></Condition>").check);
    // A negative Value does not hold, although a count of 1 is greater than -1.
    EXPECT_EQ(0, Build("<Condition><GreaterThan Value='-1'>" + process + "</GreaterThan></Condition>").check);
    EXPECT_EQ(1, Build("<Condition><GreaterThan Value='0'>" + process + "</GreaterThan></Condition>").check);
    // The name matches but the folder does not, so the process is not counted.
    EXPECT_EQ(0, Build("<Condition><Exists><Process BinaryName='" + name + "' BinaryPath='" + folder_ +
                       "/elsewhere'/></Exists></Condition>")
                     .check);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    DWORD code = 0;
    // Collects the killed child, so that it does not stay behind as a zombie.
    plat::WaitProcess(pid, &code);

    // Products: installed when registered.
    const char* code1 = "{1A2B3C4D-0000-4000-8000-00000000C0DE}";
    const std::string msi = std::string("<MsiVersion ProductCode='") + code1 + "'/>";
    EXPECT_EQ(0, Build("<Condition><Exists>" + msi + "</Exists></Condition>").check);
    // An unregistered product behaves like a missing registry value: Equals holds whatever Value
    // says.
    EXPECT_EQ(1, Build("<Condition><Equals Value='any'>" + msi + "</Equals></Condition>").check);
    {
        plat::RegKey k;
        // The uninstall key alone, without any values in it, is enough for the product to count as
        // installed.
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE,
                              L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + FromUtf8(code1),
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY));
    }
    EXPECT_EQ(1, Build("<Condition><Exists>" + msi + "</Exists></Condition>").check);
    // For a registered product GreaterThan holds even against 99, though the key stores no
    // version.
    EXPECT_EQ(1, Build("<Condition><GreaterThan Value='99'>" + msi + "</GreaterThan></Condition>").check);
}

// Needs a volume whose free space is known to the megabyte, so it mounts a small tmpfs and is
// skipped where that is not possible.
TEST_F(Conditions, FreeSpaceOnAVolumeOfKnownSize) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs of known size needs root";
    const std::string mnt = folder_ + "/vol";
    std::filesystem::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=150m") != 0)
        GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
    // Maps T: to the mounted volume, so that the Windows paths in the XML lead to it.
    plat::PathMap::SetDrive(L'T', mnt);
    const std::string dirs =
        "<DispSpace><Directory Location='T:\\A' Value='100'/><Directory Location='t:\\B\\C' "
        "Value='50'/><Directory Location='relative\\x' Value='100000'/></DispSpace>";
    XmlFragment f(dirs);
    CDispspaceObject object;
    EXPECT_EQ(0u, object.Read(f.root()));
    // Stops here when the list is empty, because the next lines read its first item.
    ASSERT_EQ(1u, object.items.size());
    EXPECT_EQ(std::wstring(L"T:\\"), object.items[0].root);
    EXPECT_EQ(150u, object.items[0].required);
    // 150 MB are free and 150 are needed, so GreaterThan holds on equality here.
    EXPECT_EQ(1, Build("<Condition><GreaterThan>" + dirs + "</GreaterThan></Condition>").check);
    // 100 KB are enough to bring the free space under the 150 MB needed and turn the answer round.
    nox_test::WriteHostFile(mnt + "/fill", std::string(100 * 1024, 'f'));  // 149.9 MB left
    EXPECT_EQ(0, Build("<Condition><GreaterThan>" + dirs + "</GreaterThan></Condition>").check);
    // The last Directory without Value fails the read; an earlier one is skipped.
    XmlFragment bad("<DispSpace><Directory Location='T:\\A' Value='1'/><Directory Location='T:\\B'/></DispSpace>");
    CDispspaceObject badObject;
    EXPECT_EQ(1u, badObject.Read(bad.root()));
    // The mapping outlasts the test unless removed, and T: would go on pointing at a folder that
    // is no longer mounted.
    plat::PathMap::RemoveDrive(L'T');
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// Without a list only 0 is a success. A list replaces that default and does not add to it: with
// '1', an exit code of 0 is a failure.
TEST(RetCodeChecker, SuccessAndRebootLists) {
    struct Case {
        const char* attributes;
        // The two answers are independent. 3010 asks for a reboot only when rebootreturncode names
        // it, and counts as a success only when successreturncode does.
        int code, success, reboot;
    } cases[] = {
        {"", 0, 1, 0},
        {"", 3010, 0, 0},
        {"successreturncode='0, 3010'", 3010, 1, 0},
        {"successreturncode='0, 3010'", 1, 0, 0},
        {"successreturncode='1'", 0, 0, 0},
        {"successreturncode='0,3010' rebootreturncode='3010'", 3010, 1, 1},
    };
    for (const Case& c : cases) {
        XmlFragment f(std::string("<Command ") + c.attributes + "/>");
        CRetCodeChecker checker;
        ASSERT_EQ(0u, checker.Read(f.root()));
        ASSERT_EQ(0u, checker.Read(f.root()));  // a second read gives the same lists
        EXPECT_EQ(c.success, checker.IsSuccess(c.code)) << c.attributes << " " << c.code;
        EXPECT_EQ(c.reboot, checker.IsReboot(c.code)) << c.attributes << " " << c.code;
    }
}

}  // namespace
