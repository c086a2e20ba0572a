/*
 * Checks the small helpers under the browse code: the step timer, the COM holders, the registry
 * switch for saving results, the dump file writer, GUID parsing and the volume name lists. Most
 * checks call a helper directly and compare results with fixed values. The tests for the switch
 * and the dump files also work on the registry and the installation folder that the global
 * environment provides. The switch test removes its value at both ends, because other code reads
 * the same key.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CoreApiTestSupport.h"
#include "Errors.h"
#include "Files.h"
#include "Registry.h"
#include "Support/BrowseSupport.h"
#include "Support/FuncTimer.h"
#include "Text.h"

using namespace nsWriterMetadataManager;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to run the registration during static initialisation, before the tests start.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The constructor flag switches timing off. Mark then adds nothing, so the count stays at 1, the
// mark made on construction.
TEST(FuncTimer, DisabledTimerMeasuresNothing) {
    CFuncTimer t(true);
    EXPECT_EQ(0u, t.Mark(0));
    EXPECT_EQ(0u, t.Mark(5));
    EXPECT_EQ(0u, t.Span(2, 1));
    EXPECT_EQ(1u, t.MarkCount());
}

// Construction sets mark 1, Mark(0) adds mark 2 and returns the time since mark 1, which is why it
// equals Span(2, 1).
TEST(FuncTimer, MarksAndSpansCountFromOne) {
    CFuncTimer t(false);
    const uint32_t first = t.Mark(0);
    EXPECT_LT(first, 60000u);
    EXPECT_EQ(first, t.Span(2, 1));
    EXPECT_EQ(0u, t.Mark(7));  // past the marks: from the newest, which is now
    EXPECT_EQ(3u, t.MarkCount());
    // With three marks, every pair here has no valid span: the same mark twice, mark 4 past the
    // end, mark 0 below the first, and an order that would wrap around in unsigned arithmetic.
    struct {
        uint32_t later, earlier;
    } const zero[] = {{1, 1}, {4, 1}, {2, 0}, {1, 2}};
    for (const auto& c : zero) EXPECT_EQ(0u, t.Span(c.later, c.earlier)) << c.later << "," << c.earlier;
    // The sum must be exact, so rounding each span separately could break it.
    EXPECT_EQ(t.Span(3, 1), t.Span(2, 1) + t.Span(3, 2));
}

// COM initialisation is counted per thread, so a fresh thread keeps these checks apart from the
// test runner's own state.
TEST(ComHolders, JoinAndLeaveOnlyWhatTheyJoined) {
    std::thread([] {
        {
            ComInitHolder holder;
            EXPECT_TRUE(holder.Initialised());
            // The refusal proves that the holder chose the single-threaded model. A refused call
            // adds no count and needs no CoUninitialize.
            EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        }
        // Left again: the other model is open to the thread.
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        {
            ComInitHolder holder;  // a thread of the other model keeps it
            EXPECT_FALSE(holder.Initialised());
        }
        // S_FALSE means the thread was still initialised, so the failed holder did not give up a
        // count it never had. The two calls below balance this one and the earlier S_OK.
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
        CoUninitialize();
        {
            coreapi::CComUtil util;
            // The flag hands this count to util, whose destructor leaves COM for it.
            ASSERT_EQ(S_OK, CoInitialize(nullptr));
            util.comInitialised = 1;
        }
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));  // the holder left
        CoUninitialize();
        { coreapi::CComUtil unused; }  // flag not set: nothing to leave
    }).join();
}

TEST(ComHolders, BstrText) {
    EXPECT_EQ(L"", coreapi::BstrToWString(nullptr));
    // The BSTR is four units long, but the conversion stops at the embedded null and yields two.
    const wchar_t withNul[] = {L'a', L'b', 0, L'c'};
    BSTR s = SysAllocStringLen(withNul, 4);
    EXPECT_EQ(L"ab", coreapi::BstrToWString(s));
    SysFreeString(s);
}

// A missing value or one of the wrong type is reported as an error; 77 shows that a missing value
// leaves the output alone.
TEST(BrowseSwitch, ReadsOnlyADword) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey));
    RegDeleteValueW(key.get(), L"SaveBrowseInfo");
    DWORD value = 77;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadSaveBrowseInfo(&value));
    EXPECT_EQ(77u, value);
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"SaveBrowseInfo", 0x5));
    EXPECT_EQ(0u, ReadSaveBrowseInfo(&value));
    EXPECT_EQ(5u, value);
    // The size matches a DWORD, so the type has to be checked as well as the length.
    const char bytes[4] = {'1', 0, 0, 0};  // a four-byte string
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key.get(), L"SaveBrowseInfo", 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes), 4));
    EXPECT_EQ(ERROR_INVALID_DATA, ReadSaveBrowseInfo(&value));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"SaveBrowseInfo", L"1"));
    EXPECT_EQ(ERROR_INVALID_DATA, ReadSaveBrowseInfo(&value));
    RegDeleteValueW(key.get(), L"SaveBrowseInfo");
}

TEST(BrowseDump, NamesFilesByTheSecondAndNumbersRepeats) {
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), SaveBrowseInfoFile(nullptr, 4));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), SaveBrowseInfoFile("abcd", 0));
    // Two dumps within one second; tried again when the clock turned between them.
    std::wstring first, second;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_EQ(0u, SaveBrowseInfoFile("<a/>", 4, &first));
        ASSERT_EQ(0u, SaveBrowseInfoFile("<b/>", 4, &second));
        // The eight characters cut off are "_vol.xml", which leaves the folder and the time to
        // compare.
        if (first.substr(0, first.size() - 8) == second.substr(0, first.size() - 8)) break;
    }
    const std::wstring folder = plat::FromUtf8(coreapi_test::InstallEnvironment::install) + L"\\QxTemp\\";
    ASSERT_EQ(folder, first.substr(0, folder.size()));
    const std::wstring name = first.substr(folder.size());
    // 14 digits of time and 8 characters of suffix make 22.
    ASSERT_EQ(22u, name.size()) << plat::ToUtf8(name);
    EXPECT_EQ(L"_vol.xml", name.substr(14));
    EXPECT_EQ(std::wstring::npos, name.substr(0, 14).find_first_not_of(L"0123456789"));
    EXPECT_EQ(folder + name.substr(0, 14) + L"_vol_0.xml", second);
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(second, &bytes));
    EXPECT_EQ("<b/>", bytes);
    EXPECT_EQ(0700, coreapi_test::HostMode(coreapi_test::InstallEnvironment::install + "/QxTemp"));
}

TEST(BrowseSupport, ThisHostIsNoOldWindows) { EXPECT_FALSE(IsWindowsXp()); }

// GuidFromText empties the text it is given, also when parsing fails, so each case passes a fresh
// copy. Braces are required and letter case is ignored.
TEST(BrowseSupport, GuidFromBracedTextOnly) {
    struct {
        const wchar_t* text;
        bool parses;
    } const cases[] = {
        {L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", true},  {L"{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}", true},
        {L"a65faa63-5ea8-4ebc-9dbd-a0c4db26912a", false},   {L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912}", false},
        {L"{g65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", false}, {L"", false},
    };
    const GUID sql = {0xa65faa63, 0x5ea8, 0x4ebc, {0x9d, 0xbd, 0xa0, 0xc4, 0xdb, 0x26, 0x91, 0x2a}};
    for (const auto& c : cases) {
        std::wstring text = c.text;
        const GUID g = GuidFromText(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(c.parses ? sql : GUID{}, g) << plat::ToUtf8(c.text);
    }
}

TEST(NameLists, FindAnyAndMerge) {
    const std::vector<std::wstring> list = {L"C:\\", L"d:\\data", L"C:\\"};
    // The search ignores case and returns the first of two equal names. Not found is -2, distinct
    // from the error code for a null name.
    EXPECT_EQ(0, FindNameIndex(L"c:\\", list));
    EXPECT_EQ(1, FindNameIndex(L"D:\\DATA", list));
    EXPECT_EQ(-2, FindNameIndex(L"E:\\", list));
    EXPECT_EQ(-2, FindNameIndex(L"C:\\", {}));
    EXPECT_EQ(E_INVALIDARG, FindNameIndex(nullptr, list));

    // One trailing backslash is dropped before comparing, so "C:\" matches "c:".
    EXPECT_TRUE(AnyNameInList({L"C:\\"}, {L"E:", L"c:"}));
    EXPECT_TRUE(AnyNameInList({L"x", L"d:\\data\\"}, {L"D:\\Data"}));
    EXPECT_FALSE(AnyNameInList({}, {L"C:"}));
    EXPECT_FALSE(AnyNameInList({L"C:\\\\"}, {L"C:"}));  // only one backslash goes

    std::vector<std::wstring> merged;
    EXPECT_EQ(0u, MergeUniqueNames({L"C:\\", L"c:\\"}, merged));
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\"}), merged);
    merged = {L"D:\\"};
    // The spelling already in the list wins over "d:\", the empty name is dropped and the result
    // is sorted.
    MergeUniqueNames({L"C:\\", L"", L"d:\\"}, merged);
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\", L"D:\\"}), merged);
    // Code-unit order: upper case first, a shorter text before its longer form,
    // and a character beyond the basic plane (two UTF-16 units from 0xD800 on)
    // before the last characters of that plane.
    merged = {};
    // U+1F600 is the pair D83D DE00 in UTF-16. D83D sorts before FF21, although the full code
    // point is the larger number.
    MergeUniqueNames({L"b", L"ab", L"C", L"a", L"\U0001F600", L"\uFF21"}, merged);
    EXPECT_EQ((std::vector<std::wstring>{L"C", L"a", L"ab", L"b", L"\U0001F600", L"\uFF21"}), merged);
}

}  // namespace
