/*
 * Checks the text CLogStream builds, the lines it puts in the module log, and where LogJobActivity
 * sends its entries. The log tests write through short-lived streams, then read the log file back
 * and search it by marker text. The activity tests put Recorder in place of the library function
 * or the message's callback, and it collects what it is handed in g_calls. That list and the
 * installed library function are global state, so the fixture resets the one and restores the
 * other around its tests.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "BlockStoreMain.h"
#include "DataRoot.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "ModuleLog.h"
#include "Text.h"

namespace {

// Gives an empty string when the module log has no CFileOutput or its file can't be read, so a
// missing log shows up in LineWith as a marker that was not found.
std::wstring ModuleLogText() {
    auto* out = dynamic_cast<CFileOutput*>(BsLog().FileOutput());
    if (!out) return L"";
    std::string bytes;
    if (plat::ReadWholeFile(out->CurrentLogFile(), &bytes) != 0) return L"";
    // The bytes FF FE are the UTF-16 little-endian byte order mark, which is cut off before
    // decoding; a file without it is read as UTF-8.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    return plat::FromUtf8(bytes);
}

// The log line that holds marker, or empty.
std::wstring LineWith(const std::wstring& marker) {
    const std::wstring text = ModuleLogText();
    // The first occurrence wins, so a marker has to be text that no earlier line contains.
    const size_t at = text.find(marker);
    if (at == std::wstring::npos) return L"";
    const size_t begin = text.rfind(L'\n', at);
    const size_t end = text.find(L'\n', at);
    // With line breaks at 10 and 25 this takes 14 characters from 11 on. On the first line begin
    // is npos, and the unsigned arithmetic end - npos - 1 wraps round to exactly end.
    std::wstring line = text.substr(begin == std::wstring::npos ? 0 : begin + 1,
                                    end == std::wstring::npos ? std::wstring::npos : end - begin - 1);
    while (!line.empty() && (line.back() == L'\r' || line.back() == L'\n')) line.pop_back();
    return line;
}

// The text after the line's "] " prefix, and the level field of the prefix.
std::wstring Body(const std::wstring& line) {
    const size_t close = line.find(L"] ");
    return close == std::wstring::npos ? line : line.substr(close + 2);
}
int LevelOf(const std::wstring& line) {
    // "[yyyy/mm/dd hh:mm:ss:mmm   LL   ..."
    const size_t at = line.find(L"   ");
    // Takes the two characters after the first run of three spaces; stoi skips a leading blank, so
    // both " 2" and "02" give 2. A line without such a run gives -1, which matches no expected
    // level.
    return at == std::wstring::npos ? -1 : std::stoi(line.substr(at + 3, 2));
}

}  // namespace

TEST(CLogStream, InsertionsFormatWithDefaultsOrAOneShotFormat) {
    CLogStream s("Fn", 1, 0, 3);
    // Floating values come out with six decimals, and the largest unsigned 64-bit value must not
    // turn negative.
    s << "a" << -5 << " " << 7u << " " << static_cast<long long>(-1) << " " << 18446744073709551615ull << " " << 1.5
      << " " << 2.25f << " " << static_cast<uint64_t>(42) << " " << static_cast<int64_t>(-42);
    EXPECT_EQ(s.Text(), "a-5 7 -1 18446744073709551615 1.500000 2.250000 42 -42");

    CLogStream h("Fn", 1, 0, 3);
    // A CLogFormat serves the next insertion alone: the first 0xBEEF is printed as hex, the second
    // falls back to decimal 48879.
    h << CLogFormat{"0x%08X"} << 0xBEEFu << " " << 0xBEEFu;
    EXPECT_EQ(h.Text(), "0x0000BEEF 48879");

    CLogStream w("Fn", 1, 0, 3);
    w << L"Grüße " << std::wstring(L"\u65e5\u672c") << CLogFormat{"[%-4s]"} << L"ab" << CLogFormat{"<%s>"} << "x";
    // The expected bytes are UTF-8. The literal is split before "e" because a hex escape takes in
    // every hex digit that follows, so \x9F and e in one literal would be read as a single escape.
    EXPECT_EQ(w.Text(),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE6\x97\xA5\xE6\x9C\xAC[ab  ]<x>");

    CLogStream n("Fn", 1, 0, 3);
    // Null narrow and wide pointers must print a placeholder instead of being followed.
    n << static_cast<const char*>(nullptr) << static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(n.Text(), "(null)(null)");

    CLogStream l("CEncryptPro::Encrypt", 57, 0, 3);
    l.Located() << "Encrypt wrapper not init!";
    EXPECT_EQ(l.Text(), "CEncryptPro::Encrypt(57):Encrypt wrapper not init!");
}

TEST(CLogStream, LinesReachTheModuleLogInTheFormOfTheirLevel) {
    // Levels 0 and 1 append " @function:line " to the text, level 2 shows the text alone, and
    // level 5 adds a "[WIN32 ERROR]" prefix and is filed as level 0. Codes appear as eight hex
    // digits, so 87 is looked for as 0X00000057.
    struct Case {
        const char* function;
        DWORD line;
        DWORD code;
        DWORD level;
        const char* text;
        const wchar_t* marker;
        const wchar_t* body;   // the line's text after its header
        int fileLevel;         // the level the line carries in the file
        const wchar_t* shown;  // the code as the line shows it, or null
    } cases[] = {
        {"QxReadFile", 321, 0, 2, "Native ReadFile failed. marker-2", L"marker-2", L"Native ReadFile failed. marker-2",
         2, nullptr},
        {"QxWriteFile", 77, 5, 0, "marker-0", L"marker-0", L"marker-0 @QxWriteFile:77 ", 0, L"0X00000005"},
        {"QxSeekFile", 78, 6, 1, "marker-1", L"marker-1", L"marker-1 @QxSeekFile:78 ", 1, nullptr},
        {"QxRewindFile", 99, 87, 5, "marker-5", L"marker-5", L"[WIN32 ERROR]marker-5 @QxRewindFile:99 ", 0,
         L"0X00000057"},
    };
    // Each stream is a temporary that is gone at the end of its statement, so every case has been
    // written before the next loop reads the file.
    for (const Case& c : cases) CLogStream(c.function, c.line, c.code, c.level) << c.text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::wstring line = LineWith(c.marker);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(Body(line), c.body);
        EXPECT_EQ(LevelOf(line), c.fileLevel);
        if (c.shown) {
            EXPECT_NE(line.find(c.shown), std::wstring::npos);
        }
    }

    // Detail levels stay out of the file at the default level 2.
    CLogStream("F", 1, 0, 3) << "marker-3";
    EXPECT_TRUE(LineWith(L"marker-3").empty());
}

// ---- Activity entries ------------------------------------------------------------------------

namespace {

struct Call {
    // Keeps a null text apart from an empty one, since both are stored as an empty string in text.
    bool hadText;
    std::wstring text;
    DWORD severity, number, id;
    std::wstring firstArg;
};
std::vector<Call> g_calls;

// Stands in for both the library function and a message's callback. It reads the first variable
// argument as a wide string, so an entry recorded here must carry at least one. The odd return
// value lets a test see that LogJobActivity passes the result on.
DWORD Recorder(const wchar_t* text, DWORD severity, DWORD number, DWORD messageId, va_list args) {
    va_list copy;
    // Reading from a copy leaves the caller's argument list where it was.
    va_copy(copy, args);
    const wchar_t* first = va_arg(copy, const wchar_t*);
    va_end(copy);
    g_calls.push_back({text != nullptr, text ? text : L"", severity, number, messageId, first ? first : L""});
    return 0x1234;
}

// The entries handed since g_calls was cleared are exactly want.
void ExpectOnlyCall(const Call& want) {
    // A failed ASSERT leaves this helper at once, which keeps g_calls[0] from being read when
    // nothing was recorded; the calling test itself goes on.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].hadText, want.hadText);
    EXPECT_EQ(g_calls[0].text, want.text);
    EXPECT_EQ(g_calls[0].number, want.number);
    EXPECT_EQ(g_calls[0].severity, want.severity);
    EXPECT_EQ(g_calls[0].id, want.id);
    EXPECT_EQ(g_calls[0].firstArg, want.firstArg);
}

class ActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes the library function and remembers it, so a test starts without the library
        // unless it installs one itself. TearDown must put it back, because the setting outlives
        // the fixture.
        saved_ = SetJobLogActivityEx(nullptr);
        g_calls.clear();
        msg_.SetNumber(42);
        msg_.SetText(L"Job 42");
    }
    void TearDown() override { SetJobLogActivityEx(saved_); }

    PFN_JOB_ACTIVITY saved_ = nullptr;
    CActiveMsg msg_;
};

}  // namespace

TEST_F(ActivityTest, KindsAndSeveritiesMapOntoLibraryIds) {
    SetJobLogActivityEx(&Recorder);
    msg_.SetCallback(&Recorder);  // not used while the library is there
    // The library gets the severity unchanged, and its message id is 4112 plus the kind: kind 2
    // becomes 4114.
    const DWORD librarySeverity[] = {0, 1, 2};
    for (DWORD severity = 0; severity < 3; ++severity) {
        for (DWORD kind = 1; kind <= 9; ++kind) {
            g_calls.clear();
            EXPECT_EQ(LogJobActivity(&msg_, severity, kind, L"C:\\path"), 0x1234u);
            ExpectOnlyCall({true, L"Job 42", librarySeverity[severity], 42, 4112 + kind, L"C:\\path"});
        }
    }
    // A message object without text hands none.
    CActiveMsg bare;
    g_calls.clear();
    LogJobActivity(&bare, 1, 2, L"x");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_FALSE(g_calls[0].hadText);
}

TEST_F(ActivityTest, WithoutTheLibraryEntriesGoToTheCallback) {
    msg_.SetCallback(&Recorder);
    // The callback counts severity the other way round, so 0 arrives as 2 and 2 as 0. It gets
    // neither the message's text nor its number.
    const DWORD callbackSeverity[] = {2, 1, 0};
    // Indexed by kind - 1: kind 3 gives 9047. Kinds whose id is 0 are still handed to the
    // callback.
    const DWORD callbackId[] = {9041, 0, 9047, 9048, 0, 9050, 0, 0, 0};
    for (DWORD severity = 0; severity < 3; ++severity) {
        for (DWORD kind = 1; kind <= 9; ++kind) {
            g_calls.clear();
            EXPECT_EQ(LogJobActivity(&msg_, severity, kind, L"D:\\x"), 0x1234u);
            ExpectOnlyCall({false, L"", callbackSeverity[severity], 0, callbackId[kind - 1], L"D:\\x"});
        }
    }
    // No callback: nothing written.
    CActiveMsg silent;
    EXPECT_EQ(LogJobActivity(&silent, 0, 1, L"x"), 0u);
}

TEST_F(ActivityTest, OutOfRangeSeverityKindOrNoMessageWritesNothing) {
    // Both targets are set, so a result of 0 can come only from the rejected argument. The values
    // tried lie just outside severities 0 to 2 and kinds 1 to 9.
    SetJobLogActivityEx(&Recorder);
    msg_.SetCallback(&Recorder);
    EXPECT_EQ(LogJobActivity(&msg_, 3, 1, L"x"), 0u);
    EXPECT_EQ(LogJobActivity(&msg_, 0, 0, L"x"), 0u);
    EXPECT_EQ(LogJobActivity(&msg_, 0, 10, L"x"), 0u);
    EXPECT_EQ(LogJobActivity(nullptr, 0, 1, L"x"), 0u);
    EXPECT_TRUE(g_calls.empty());
}

TEST(CActiveMsgTest, TextIsKeptToSixtyThreeCharactersAndAnsweredOnlyWhenItFits) {
    CActiveMsg m;
    wchar_t buffer[64];
    EXPECT_FALSE(m.GetText(buffer, 64));
    // Of 100 characters 63 are kept, which with the terminator fill a buffer of 64; a buffer of 63
    // is therefore refused below. An empty text is answered like one never set.
    m.SetText(std::wstring(100, L'x').c_str());
    ASSERT_TRUE(m.GetText(buffer, 64));
    EXPECT_EQ(std::wstring(buffer), std::wstring(63, L'x'));
    EXPECT_FALSE(m.GetText(buffer, 63));
    m.SetText(L"");
    EXPECT_FALSE(m.GetText(buffer, 64));
    EXPECT_EQ(m.GetCallback(), nullptr);
}

// The library beside libBlockStore.so is bound at load; its entries land in the activity log.
TEST_F(ActivityTest, TheRealLibraryIsBoundAtLoadAndWritesTheEntry) {
    // SetUp took the bound function out and left it in saved_, so null here means that none was
    // bound at load.
    if (!saved_) GTEST_SKIP() << "libLog.so is not beside libBlockStore.so (build the Log target)";
    SetJobLogActivityEx(saved_);
    const std::wstring logPath = plat::FromUtf8(plat::DataRootFolder("Logs") + "/Activity.log");
    (void)plat::Fs().Delete(logPath);  // it may be missing
    // The path, the error number and the error text fill the message of kind 2, whose id in the
    // file is 4112 + 2 = 4114.
    EXPECT_EQ(LogJobActivity(&msg_, 2, 2, L"X:\\VStore\\S0000000001\\disk0000000001.Nox", 112u,
                             L"There is not enough space on the disk."),
              0u);
    std::string bytes;
    ASSERT_EQ(plat::ReadWholeFile(logPath, &bytes), 0u);
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    EXPECT_NE(
        text.find(L"\t2\t42\t4114\tJob 42\tFailed to access the file "
                  L"X:\\VStore\\S0000000001\\disk0000000001.Nox. Error 112: There is not enough space on the disk."),
        std::wstring::npos)
        << plat::ToUtf8(text);
}
