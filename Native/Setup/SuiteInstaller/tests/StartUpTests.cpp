// The installer program's switches, language and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "App/StartUp.h"
#include "InstallerTest.h"

namespace {

using installer_test::LogText;
using StartUp = installer_test::Fixture;

TEST_F(StartUp, Switches) {
    // The flags are checked for failing rows too, so they also pin what ReadSwitches leaves behind
    // on SI_E_SWITCHES: "/s extra" keeps silent set from the switch read before the bad one.
    // refresh is true without any switch and turns false in the row with /C.
    struct Case {
        std::vector<std::wstring> args;
        DWORD rc;
        bool silent, refresh, test, autoReboot, tools;
    } cases[] = {
        {{}, 0, false, true, false, false, false},
        {{L"/s", L"/m"}, 0, true, true, false, false, true},
        {{L"-Q", L"/C", L"/T", L"/autoreboot", L"-M"}, 0, true, false, true, true, true},
        {{L"/S", L"/s"}, 0, true, true, false, false, false},
        {{L"/sx"}, SI_E_SWITCHES, false, true, false, false, false},
        {{L"//s"}, SI_E_SWITCHES, false, true, false, false, false},
        {{L"s"}, SI_E_SWITCHES, false, true, false, false, false},
        {{L"/"}, SI_E_SWITCHES, false, true, false, false, false},
        {{L"/s", L"extra"}, SI_E_SWITCHES, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        CSwitches s;
        EXPECT_EQ(c.rc, ReadSwitches(c.args, &s)) << c.args.size();
        EXPECT_EQ(c.silent, s.silent);
        EXPECT_EQ(c.refresh, s.refreshUtility);
        EXPECT_EQ(c.test, s.testMode);
        EXPECT_EQ(c.autoReboot, s.autoReboot);
        EXPECT_EQ(c.tools, s.runByUpdateTools);
    }
    // The log is searched after the whole loop, so it must still hold what the earlier cases
    // wrote.
    EXPECT_NE(std::wstring::npos, LogText().find(L"Flag /autoreboot is set."));
    EXPECT_NE(std::wstring::npos, LogText().find(L"The commandline is: /s extra"));
}

TEST_F(StartUp, LanguageOfTheSystem) {
    // 0x0C0A is 3082 and 1034 is 0x040A: the primary language in the low ten bits, 0x0A, stays and
    // the sublanguage changes.
    EXPECT_EQ(1034, ResourceLanguageOf(0x0C0A));
    EXPECT_EQ(1028, ResourceLanguageOf(0x0C04));
    EXPECT_EQ(1028, ResourceLanguageOf(0x1404));
    EXPECT_EQ(2052, ResourceLanguageOf(0x0804));
    EXPECT_EQ(1041, ResourceLanguageOf(1041));
    EXPECT_EQ(3082 & 0x3FF, ResourceLanguageOf(0x0C0A) & 0x3FF);
    struct Case {
        const char* locale;
        const wchar_t* id;
    } cases[] = {{"es_ES.UTF-8", L"1034"},
                 {"zh_HK.UTF-8", L"1028"},
                 {"zh_MO", L"1028"},
                 {"ja_JP.UTF-8", L"1041"},
                 {"C", L"1033"}};
    const char* saved = std::getenv("LC_ALL");
    // The value is copied because a later setenv may overwrite the storage that getenv points to.
    const std::string keep = saved ? saved : "";
    for (const Case& c : cases) {
        ::setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(c.id, InitLanguageId()) << c.locale;
    }
    if (saved)
        ::setenv("LC_ALL", keep.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST(ExitStatus, NoFailureExitsZero) {
    // The status is the low byte of the code, except that a nonzero code whose low byte is zero
    // gives 255: 3010 is 0x0BC2 and gives 0xC2, while 256 would otherwise look like success.
    struct Case {
        DWORD code;
        int status;
    } cases[] = {{0, 0},    {1, 1}, {87, 87}, {255, 255}, {3010, 0xC2}, {0xE1010500u, 255}, {0xE101010Cu, 0x0C},
                 {256, 255}};
    for (const Case& c : cases) EXPECT_EQ(c.status, ProcessExitStatus(c.code)) << std::hex << c.code;
}

}  // namespace
