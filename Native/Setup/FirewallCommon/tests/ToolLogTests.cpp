// The tool log: its monthly file, its lines and limits, appends of several
// processes at once, and a link planted where the file belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "ProcessStart.h"
#include "TestSupport.h"
#include "Text.h"
#include "ToolLog.h"

namespace {

class ToolLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = nox_test::MakeTempFolder("toollog");
        ::setenv("TMP", folder_.c_str(), 1);
        SetToolLogPrefix(L"FirewallSetup");
    }
    std::string HostLogPath() const {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        char name[64];
        std::snprintf(name, sizeof name, "/FirewallSetup_%04d%02d.log", t.tm_year + 1900, t.tm_mon + 1);
        return folder_ + name;
    }
    // The file's lines after the byte-order mark.
    std::vector<std::string> Lines() const {
        const std::string bytes = nox_test::ReadHostFile(HostLogPath());
        EXPECT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
        const std::string text = plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
            lines.push_back(text.substr(start, crlf - start));
        EXPECT_EQ(start, text.size()) << "a line without its end";
        return lines;
    }
    std::string folder_;
};

TEST_F(ToolLogTest, NewMonthsFileStartsWithTheMarkAndLinesAppend) {
    EXPECT_EQ(plat::ToUtf8(ToolLogPath()), folder_ + "\\" + HostLogPath().substr(folder_.size() + 1));
    WriteToolLog(kToolLogInfo, nullptr, L"first %s %u", L"text", 7u);
    WriteToolLog(kToolLogWarning, nullptr, L"second");
    WriteToolLog(kToolLogError, nullptr, L"100%% done");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - \\|");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    EXPECT_EQ(lines[0].substr(19), " - |INFO   | first text 7");
    EXPECT_EQ(lines[1].substr(19), " - |WARNING| second");
    EXPECT_EQ(lines[2].substr(19), " - |ERROR  | 100% done");
    // Created for the owner only.
    struct stat st {};
    ASSERT_EQ(::stat(HostLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is what iconv reads as UTF-16.
    plat::ProcessStart iconv;
    iconv.program = L"/usr/bin/iconv";
    iconv.args = {L"-f", L"UTF-16", L"-t", L"UTF-8", plat::FromUtf8(HostLogPath())};
    std::string out;
    DWORD code = 1;
    ASSERT_EQ(plat::RunCapturingOutput(iconv, &out, &code), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(out.find("|ERROR  | 100% done\r\n"), std::string::npos);
}

TEST_F(ToolLogTest, TextsOverTheLimitBecomeTheNotice) {
    const std::wstring fits(1023, L'x');
    const std::wstring over(1024, L'y');
    WriteToolLog(kToolLogError, nullptr, L"%s", fits.c_str());
    WriteToolLog(kToolLogError, nullptr, L"long:%s", over.c_str());
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(19), " - |ERROR  | " + std::string(1023, 'x'));
    EXPECT_EQ(lines[1].substr(19), " - |WARNING| The input log string is too long. Ignore it(long:%s).");
}

TEST_F(ToolLogTest, TwoProcessesAppendEveryLineOnceAndWhole) {
    const int perProcess = nox_test::LongTests() ? 5000 : 1000;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        children.push_back(nox_test::RunInChild([p, perProcess] {
            for (int i = 0; i < perProcess; ++i) WriteToolLog(kToolLogInfo, nullptr, L"process %d line %d", p, i);
            return 0;
        }));
    }
    for (pid_t c : children) ASSERT_EQ(nox_test::WaitChild(c), 0);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * perProcess));
    std::set<std::string> seen;
    for (const auto& l : lines) {
        const size_t at = l.find("|INFO   | process ");
        ASSERT_NE(at, std::string::npos) << l;
        EXPECT_TRUE(seen.insert(l.substr(at)).second) << l;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(2 * perProcess));
}

TEST_F(ToolLogTest, APathPastTheLimitIsNotCutIntoAnotherName) {
    const std::string deep = folder_ + "/" + std::string(240, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ::setenv("TMP", deep.c_str(), 1);
    WriteToolLog(kToolLogInfo, nullptr, L"lost");
    EXPECT_GT(ToolLogPath().size(), 259u);
    const auto entries = nox_test::HostTreeOf(folder_);
    ASSERT_EQ(entries.size(), 1u);  // the folder alone
    EXPECT_EQ(entries.begin()->second, "<dir>");
}

TEST_F(ToolLogTest, ALinkPlantedAsTheLogIsNotWrittenThrough) {
    const std::string target = folder_ + "/target";
    nox_test::WriteHostFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), HostLogPath().c_str()), 0);
    WriteToolLog(kToolLogInfo, nullptr, L"never through the link");
    EXPECT_EQ(nox_test::ReadHostFile(target), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(HostLogPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
