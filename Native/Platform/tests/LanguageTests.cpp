/*
 * Checks that language ids and POSIX locale names map to each other, and that dates come out in a
 * chosen language while the process's own locale stays as it was. The first test feeds
 * GetSystemDefaultLangID from two places, the LC_ALL variable and a registry value, and its steps
 * build on one another, so their order matters. The ThreadLocale tests format a struct tm filled
 * in by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "LanguageIds.h"
#include "Registry.h"
#include "ThreadLocale.h"

namespace {

// A null hex deletes the value, and that result is not checked, so it may already be absent. A
// failed ASSERT returns from this helper alone; the calling test goes on.
void SetMachineLanguage(const wchar_t* hex) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language"));
    if (hex)
        ASSERT_EQ(0, plat::RegSetString(key.get(), L"Default", hex));
    else
        RegDeleteValueW(key.get(), L"Default");
}

TEST(Languages, SystemDefaultComesFromTheHostLocaleOrTheMachineSetting) {
    SetMachineLanguage(nullptr);
    const char* saved = std::getenv("LC_ALL");
    // Copied before the first setenv, which may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
    EXPECT_EQ(1049, GetSystemDefaultLangID());
    ::setenv("LC_ALL", "es_ES", 1);
    EXPECT_EQ(3082, GetSystemDefaultLangID());
    ::setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(1033, GetSystemDefaultLangID());
    SetMachineLanguage(L"040A");
    // The value is read as hexadecimal: 0x040A = 4 * 256 + 10 = 1034. LC_ALL is still C.UTF-8,
    // which gave 1033 above, so this id can only come from the registry.
    EXPECT_EQ(1034, GetSystemDefaultLangID());
    SetMachineLanguage(L"not hex");
    EXPECT_EQ(1033, GetSystemDefaultLangID());
    SetMachineLanguage(nullptr);
    if (saved)
        ::setenv("LC_ALL", keep.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST(Languages, LocaleNamesMapToIds) {
    EXPECT_EQ(2052, plat::LanguageIdOfLocaleName("zh_CN.UTF-8"));
    EXPECT_EQ(1028, plat::LanguageIdOfLocaleName("zh_TW"));
    // Austria falls back to 1031, the id whose locale is de_DE below, while for Chinese the
    // country decides the id.
    EXPECT_EQ(1031, plat::LanguageIdOfLocaleName("de_AT.UTF-8"));
    EXPECT_EQ(1036, plat::LanguageIdOfLocaleName("fr"));
    EXPECT_EQ(0, plat::LanguageIdOfLocaleName("xx_YY"));
    plat::LanguageFacts facts;
    ASSERT_TRUE(plat::GetLanguageFacts(1033, &facts));
    EXPECT_STREQ("en_US", facts.posixName);
    EXPECT_STREQ(L"US", facts.iso3166);
    EXPECT_FALSE(plat::GetLanguageFacts(0, &facts));
}

TEST(ThreadLocale, LongDateAndTimeOnTheCallingThreadAlone) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 16;
    // Formatting does not work out the weekday from the date, so it is set by hand; months count
    // from 0, so 11 is December.
    t.tm_wday = 3;
    t.tm_hour = 14;
    t.tm_min = 10;
    t.tm_sec = 42;
    const std::string before = ::setlocale(LC_ALL, nullptr);
    {
        plat::ThreadLocale locale(0x7FFF);  // unknown id: C.UTF-8
        EXPECT_EQ("C.UTF-8", locale.Name());
        const std::wstring text = locale.FormatTime(L"%#c", t);
        EXPECT_NE(std::wstring::npos, text.find(L"Wednesday")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"December")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"14:10:42")) << text;
        EXPECT_EQ(L"12/16/26", locale.FormatTime(L"%x", t));
        std::thread other([&] { EXPECT_EQ(before, ::setlocale(LC_ALL, nullptr)); });
        other.join();
    }
    EXPECT_EQ(before, ::setlocale(LC_ALL, nullptr)) << "the process's locale never changes";
}

TEST(ThreadLocale, InstalledLocalesSpeakTheirLanguage) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 16;
    if (plat::LocaleNameOfLanguage(1031) != "de_DE.UTF-8") GTEST_SKIP() << "the host has no de_DE.UTF-8 locale";
    plat::ThreadLocale german(1031);
    // tm_wday was left at 0, so only the month's name is checked.
    EXPECT_NE(std::wstring::npos, german.FormatTime(L"%#c", t).find(L"Dezember"));
}

}  // namespace
