// The library log: level gates, the line form, rotation of the numbered
// files, and several processes writing across a rotation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "CloudTestHome.h"
#include "Files.h"

namespace {

// Files rotate at 10 MiB; the tests let them rotate at 256 KiB unless the
// long form is asked for (NOX_LONG_TESTS=1).
uint64_t RotateSize() { return nox_test::LongTests() ? 10485760 : 262144; }

// Puts a test rotation limit around the home-folder fixture and reaches the numbered log files
// directly on the host, so the checks do not depend on the log's own reading of them.
class GLLogTest : public CloudHomeTest {
protected:
    void SetUp() override {
        // The limit is static state of the log class, so it is set before the base set-up, which
        // may already write to the log.
        CGLLog::SetRotateSizeForTesting(RotateSize());
        CloudHomeTest::SetUp();
    }
    void TearDown() override {
        // The static limit outlives the fixture; handing back 0 keeps the test size from leaking
        // into later suites.
        CGLLog::SetRotateSizeForTesting(0);
        CloudHomeTest::TearDown();
    }
    // A fresh process-wide log that reads the configuration anew.
    CGLLog* FreshLog() {
        // Releasing comes first, since Instance() alone would hand back the existing log with its
        // old level. Log pointers taken earlier must not be used after this.
        CGLLog::Release();
        return CGLLog::Instance();
    }
    // File 0 is the current one; a higher number means an older file.
    std::string LogFile(int n) const { return m_home + "/VTQ/Log/GLLog" + std::to_string(n) + ".log"; }
    std::wstring FileText(int n) const {
        std::string bytes = nox_test::ReadHostFile(LogFile(n));
        return plat::FromUtf16LeBytes(bytes.data(), bytes.size());
    }
};

TEST_F(GLLogTest, LevelGatesFollowTheConfiguration) {
    struct Case {
        const char* config;
        bool verbose, debug;
    };
    // Verbose lines pass from level 2 and debug lines from 3. A value of 9 acts like 3, and -1
    // shuts both gates, yet plain Log() lines pass in every row.
    const std::vector<Case> cases = {
        {"", false, false},
        {"[DEBUG]\nValue=2\n", true, false},
        {"[DEBUG]\nValue=3\n", true, true},
        {"[DEBUG]\nValue=9\n", true, true},
        {"[DEBUG]\nValue=-1\n", false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        SetConfig(c.config);
        CGLLog* log = FreshLog();
        // The rows share one log file, so each needs its own tag. The last row looks for
        // verbose-4, which verbose-1 to verbose-3 from earlier rows cannot satisfy.
        std::wstring tag = std::to_wstring(round++);
        log->Log(L"always-" + tag);
        log->LogVerbose(L"verbose-" + tag);
        log->LogDebug(L"debug-" + tag);
        EXPECT_TRUE(LogHas(L"always-" + tag));
        EXPECT_EQ(c.verbose, LogHas(L"verbose-" + tag));
        EXPECT_EQ(c.debug, LogHas(L"debug-" + tag));
    }
}

TEST_F(GLLogTest, EveryEntryStartsWithALineBreakAndTheStamp) {
    CGLLog::Instance()->Log(L"first entry");
    CGLLog::Instance()->Log(L"second");
    std::string bytes = nox_test::ReadHostFile(LogFile(0));
    ASSERT_GE(bytes.size(), 4u);
    // The explicit length 4 matters: built from the literal alone, the string would end at its
    // first zero byte, right after the carriage return.
    EXPECT_EQ(std::string("\r\0\n\0", 4), bytes.substr(0, 4));  // no byte-order mark, first line empty
    std::wstring text = FileText(0);
    // An entry has no line end of its own. The closing break in this pattern is the start of the
    // second entry, which is why two lines are logged.
    std::wregex entry(
        LR"(\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  \[[ 0-9a-f]{8}\] \[[ 0-9a-f]{8}\] :first entry\r\n)");
    EXPECT_TRUE(std::regex_search(text, entry)) << plat::ToUtf8(text);
    // The process id is lower-case hex padded with blanks to eight places: 4660 gives "[
    // 1234]".
    std::wstring pid = plat::Format(L"[% 8x]", static_cast<unsigned>(getpid()));
    EXPECT_NE(std::wstring::npos, text.find(pid));
}

TEST_F(GLLogTest, AFullFileShiftsTheNumberedFilesAndKeepsGaps) {
    // Files 1 to 10 except 5, each naming its number; file 0 one line short of full.
    for (int n = 1; n <= 10; ++n)
        if (n != 5) nox_test::WriteHostFile(LogFile(n), "old" + std::to_string(n));
    // Eight bytes are left, less than any entry takes, so the next line reaches the limit. The
    // even length keeps the UTF-16 pairs aligned when the file is decoded later.
    nox_test::WriteHostFile(LogFile(0), std::string(RotateSize() - 8, 'z'));
    CGLLog::Instance()->Log(L"the line that fills it");

    // Rotation happens inside the same Log() call, after the write: the line is already in file 1
    // and file 0 is empty.
    EXPECT_EQ(0u, nox_test::ReadHostFile(LogFile(0)).size());  // a new, empty current file
    std::wstring one = FileText(1);
    EXPECT_NE(std::wstring::npos, one.find(L"the line that fills it"));
    std::map<int, std::string> expected = {{2, "old1"}, {3, "old2"}, {4, "old3"}, {5, "old4"},
                                           {7, "old6"}, {8, "old7"}, {9, "old8"}, {10, "old9"}};
    for (const auto& [n, content] : expected) EXPECT_EQ(content, nox_test::ReadHostFile(LogFile(n))) << n;
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(LogFile(6))));   // the gap moved up with the files
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(LogFile(11))));  // old 10 was deleted

    CGLLog::Instance()->Log(L"next");
    EXPECT_NE(std::wstring::npos, FileText(0).find(L"next"));
}

TEST_F(GLLogTest, TwoProcessesAcrossARotationLeaveEveryLineOnceAndWhole) {
    // Enough lines of both processes together to cross one rotation.
    const int kLines = static_cast<int>(10000 * RotateSize() / 10485760);
    const std::wstring padding(240, L'.');
    auto writer = [&](int process) {
        // The process number is captured by value because the parameter is gone once writer()
        // returns; the other captures live as long as the test.
        return [&, process] {
            CGLLog::Release();  // the child's own instance and mutex handle
            CGLLog* log = CGLLog::Instance();
            for (int i = 0; i < kLines; ++i)
                log->Log(L"P" + std::to_wstring(process) + L"-" + std::to_wstring(i) + L"-" + padding + L"#");
            return 0;
        };
    };
    pid_t first = nox_test::RunInChild(writer(1));
    // The second child starts before the first is waited for, otherwise the two would not write at
    // the same time.
    pid_t second = nox_test::RunInChild(writer(2));
    ASSERT_EQ(0, nox_test::WaitChild(first));
    ASSERT_EQ(0, nox_test::WaitChild(second));

    ASSERT_TRUE(plat::PathExists(plat::FromUtf8(LogFile(1)))) << "the lines did not cross a rotation";
    // "YYYY-MM-DD HH:MM:SS.mmm  [pid     ] [tid     ] :" is 48 characters.
    constexpr size_t kStamp = 48;
    auto parse = [&](const std::wstring& entry, int* process, int* number) {
        // The length is tested first, as compare() throws when its start lies past the end of the
        // entry.
        if (entry.size() < kStamp + 5 || entry.compare(kStamp - 2, 3, L" :P") != 0 || entry.back() != L'#')
            return false;
        // The search starts behind the "P", so the dashes of the date are not taken for
        // separators.
        size_t dash = entry.find(L'-', kStamp + 1);
        size_t dash2 = entry.find(L'-', dash + 1);
        // Both results need the test: with dash at npos, dash + 1 wraps to 0 and the second search
        // finds a dash of the date.
        if (dash == std::wstring::npos || dash2 == std::wstring::npos) return false;
        *process = std::stoi(entry.substr(kStamp + 1, dash - kStamp - 1));
        *number = std::stoi(entry.substr(dash + 1, dash2 - dash - 1));
        // What is left after the second dash and the closing "#" must be the whole padding. For
        // "P1-0-" the dash sits at 52 of 294 characters, and 294 - 52 - 2 = 240.
        return entry.size() - dash2 - 2 == padding.size();
    };
    std::set<std::pair<int, int>> seen;
    for (int n = 0; n <= 10; ++n) {
        std::string host = LogFile(n);
        if (!plat::PathExists(plat::FromUtf8(host))) continue;
        std::wstring text = FileText(n);
        if (n > 0) {
            // A file is moved up only once it is full, so a numbered file below the limit would
            // mean an early or doubled rotation.
            EXPECT_GE(nox_test::ReadHostFile(host).size(), RotateSize());
        }
        size_t at = 0;
        ASSERT_EQ(0u, text.find(L"\r\n"));
        while (at < text.size()) {
            // The search skips the two characters of the entry's own line break, or it would find
            // that one again and yield an empty entry.
            size_t next = text.find(L"\r\n", at + 2);
            std::wstring entry = text.substr(at + 2, (next == std::wstring::npos ? text.size() : next) - at - 2);
            int process = 0, number = 0;
            ASSERT_TRUE(parse(entry, &process, &number)) << "torn or foreign line: " << plat::ToUtf8(entry);
            EXPECT_TRUE(seen.insert({process, number}).second) << "line twice";
            at = next == std::wstring::npos ? text.size() : next;
        }
        // The file is plain UTF-16LE for the real converter too.
        if (access("/usr/bin/iconv", X_OK) == 0) {
            pid_t iconv = nox_test::RunInChild([host] {
                // The exit codes keep the causes apart: 126 for the redirect, 127 for a failed
                // exec, and iconv's own code when it rejects the bytes.
                if (!freopen("/dev/null", "w", stdout)) return 126;
                execl("/usr/bin/iconv", "iconv", "-f", "UTF-16LE", "-t", "UTF-8", host.c_str(), (char*)nullptr);
                return 127;
            });
            EXPECT_EQ(0, nox_test::WaitChild(iconv)) << host;
        }
    }
    // Together with the check for repeats this shows that no line was lost: 500 distinct pairs at
    // the short size.
    EXPECT_EQ(2u * kLines, seen.size());
}

}  // namespace
