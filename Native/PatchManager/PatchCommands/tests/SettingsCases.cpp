/*
 * Checks the state the library exports and the functions that read the settings file, the registry
 * and the home's folders. Most cases store a registry value or a settings file, call the function
 * and compare answer and buffer. Steps within a case build on each other: a value stays in place
 * until a later step replaces or deletes it, so their order counts.
 */
#include <cwchar>

#include "UpdateFixture.h"

namespace {

using patch_test::UpdateCore;
using patch_test::Wide;

// SetUp resets only a few of the library's globals and none of those read here, so this case holds
// only while no earlier case in the same process leaves one of them changed.
TEST_F(UpdateCore, ExportedStateStartsAtItsValuesOfLoad) {
    EXPECT_EQ(-1, giContext);
    EXPECT_EQ(1, giUIResponseForScheduleJob);
    EXPECT_EQ(0, gimessageShown);
    EXPECT_EQ(0, giRebootRequired);
    EXPECT_EQ(0, g_bIsDeleteStatusXml);
    EXPECT_EQ(0u, g_DownloadBufSize);
    EXPECT_EQ(nullptr, ghMessageTextsdll);
    EXPECT_EQ(nullptr, g_pfnPatchManagerServiceCallBack);
    EXPECT_EQ(nullptr, g_hDownloadEvent);
    EXPECT_STREQ(L"", gszProductRelease);
    EXPECT_STREQ(L"", gszDownloadServerName);
    EXPECT_STREQ(L"", gszUpdateTextsdll);
    // Each name table: its names, one empty name, then null slots up to 260.
    struct Table {
        const wchar_t* const* names;
        std::vector<std::wstring> expected;
    };
    const Table tables[] = {
        {gszPackageAttributes, {L"Id", L"PublishedDate"}},
        {gszReleaseAttributes, {L"MajorVersion", L"MinorVersion", L"ServicePack"}},
        {gszComponentAttributes, {L"Name", L"ShortName"}},
        {gszDownloadedOnAttributes, {L"Date", L"Time"}},
        {gszPatchElements,
         {L"Desc",
          L"Desc_FRN",
          L"Desc_SPA",
          L"Desc_JPN",
          L"Desc_CHT",
          L"Desc_CHS",
          L"Desc_GRM",
          L"Desc_ITA",
          L"Desc_PRB",
          L"Path",
          L"Update",
          L"Size",
          L"LastRebootableUpdateVersion",
          L"RebootRequired",
          L"Checksum",
          L"Components",
          L"AvailableStatus",
          L"DownloadStatus",
          L"UpdateDownloadedDateTime",
          L"Downloadedlocation",
          L"ErrorMessage",
          L"UpdateURL",
          L"UpdateBuild",
          L"UpdateVersionNumber"}},
    };
    for (const Table& t : tables) {
        size_t i = 0;
        for (; i < t.expected.size(); ++i) EXPECT_EQ(t.expected[i], t.names[i]);
        // The index now stands just past the names. For a table of two names, slots 0 and 1 hold
        // them, slot 2 is the empty name, and the loop below starts at 3 and runs to 259.
        EXPECT_STREQ(L"", t.names[i]);
        for (++i; i < 260; ++i) EXPECT_EQ(nullptr, t.names[i]);
    }
}

TEST_F(UpdateCore, FoldersAndTheSettingsFile) {
    wchar_t out[MAX_PATH];
    ASSERT_EQ(1, GetKROPath(out));
    EXPECT_EQ(Wide(patch_test::KroHost()), out);
    wchar_t ini[MAX_PATH] = {};
    EXPECT_EQ(0, GetKROSettingsINIPath(ini)) << "no settings file";
    EXPECT_EQ(Wide(patch_test::SettingsHost()), ini) << "the path is written all the same";
    wchar_t protocol[10] = L"x";
    EXPECT_EQ(0, GetProtocolSelected(protocol));
    WriteSettings("[DownloadServer]\nProtocol=HTTPSLONGNAME\n");
    EXPECT_EQ(1, GetKROSettingsINIPath(ini));
    ASSERT_EQ(1, GetProtocolSelected(protocol));
    // The buffer has ten places, so the thirteen characters of HTTPSLONGNAME are cut to nine and a
    // terminating null, and the call still answers 1.
    EXPECT_STREQ(L"HTTPSLONG", protocol);
    ASSERT_EQ(1, GetNoxHomePath(out));
    EXPECT_STREQ(patch_test::kHome, out);
    std::wstring home;
    // Answers a Windows error code, so 0 is success here, while the functions around it answer 1.
    // Once the value is deleted below, it gives 2, file not found.
    EXPECT_EQ(0u, GetVantorHomePath(home));
    EXPECT_EQ(patch_test::kHome, home);
    std::wstring second;
    ASSERT_EQ(1, GetKROSettingsINIPath2(second));
    // The doubled backslashes are part of the expected text: the home ends in one and the part
    // joined to it brings its own.
    EXPECT_EQ(L"C:\\ZQ\\\\Update Manager\\\\QorApp\\PMSettings.INI", second);
    // A null value makes SetRegistryText delete Path, which leaves the lookups below without a
    // home. SetUp writes it again for the next case.
    patch_test::SetRegistryText(patch_test::kRootKey, L"Path", nullptr);
    EXPECT_EQ(0, GetNoxHomePath(out));
    EXPECT_STREQ(L"", out);
    EXPECT_EQ(2u, GetVantorHomePath(home));
    EXPECT_EQ(0, GetKROSettingsINIPath2(second));
}

TEST_F(UpdateCore, InstalledVersionsByProduct) {
    const std::wstring root = patch_test::kRootKey;
    struct Case {
        const wchar_t* product;
        const wchar_t* key;
        const wchar_t* value;
        long expected;
    };
    // A fragment of the product name picks the key. PM_Report also holds Report but must read the
    // DOV key, so the narrower test has to win. The number comes from the leading digits: 12abc
    // gives 12, abc gives 0, and 99999999999 is capped at the largest 32-bit value.
    const Case cases[] = {
        {L"ABC_Report_7", L"\\Report", L"7", 7},
        {L"PM_Report", L"\\DOV", L"12abc", 12},
        {L"xZTVx", L"\\PYX", L"", 0},
        {L"TREL1", L"\\VSphere", L"99999999999", 2147483647},
        {L"WebServer", L"\\WebServer", L"abc", 0},
        {L"other", L"", L"-3", -3},
    };
    for (const Case& c : cases) {
        patch_test::SetRegistryText(root + c.key, L"UpdateVersionNumber", c.value);
        EXPECT_EQ(c.expected, GetInstalledPatchVersion(c.product)) << c.product;
    }
    // The -3 is what the loop's last row stored in the root key.
    EXPECT_EQ(-3, GetInstalledPatchVersion(L"report")) << "the tests keep their case: the root key's value";
    patch_test::SetRegistryText(root + L"\\Version", L"UpdateVersionNumber", L"41");
    // Two different numbers show which key was read: 41 while the managed flag is 0, as SetUp left
    // it, and 42 once it is 1.
    patch_test::SetRegistryText(root + L"\\NoxPatch\\Version", L"UpdateVersionNumber", L"42");
    EXPECT_EQ(41, GetInstalledPatchVersion());
    EXPECT_EQ(1u, SetManagedByVantor(1));
    EXPECT_EQ(1u, IsManagedByVantor());
    EXPECT_EQ(42, GetInstalledPatchVersion());
}

TEST_F(UpdateCore, ProgramFilesFolder) {
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    wchar_t out[MAX_PATH] = {};
    // Counted in bytes, at two to a character: 520 covers the 260 of MAX_PATH.
    DWORD size = 520;
    patch_test::SetRegistryText(key, L"ProgramFilesDir", L"C:\\Program Files\\\\");
    ASSERT_EQ(1, GetProgramFilesDir(out, &size));
    EXPECT_STREQ(L"C:\\Program Files\\", out) << "exactly one trailing backslash";
    size = 10;
    EXPECT_EQ(0, GetProgramFilesDir(out, &size)) << "longer than the bytes offered";
    patch_test::SetRegistryText(key, L"ProgramFilesDir", L"");
    // Restored so that the refusal comes from the stored value and not from the small size left
    // above.
    size = 520;
    EXPECT_EQ(0, GetProgramFilesDir(out, &size));
    GetExecutingModulePath(out);
    EXPECT_EQ(Wide(patch_test::KroHost()), out);
}

TEST_F(UpdateCore, TrailingBackslashes) {
    std::wstring s = L"C:\\ZQ\\\\\\";
    EXPECT_EQ(0, TrimTailBackSlash(s));
    EXPECT_EQ(L"C:\\ZQ", s);
    EXPECT_EQ(1, AppendBackSlash(s));
    EXPECT_EQ(L"C:\\ZQ\\", s);
    // With nothing but backslashes the trim has to stop at the empty string instead of reading on
    // before its start.
    s = L"\\\\";
    EXPECT_EQ(0, TrimTailBackSlash(s));
    EXPECT_EQ(L"", s);
}

}  // namespace
