#include <regex>
#include <set>
#include <thread>

#include "FaultFs.h"
#include "UpdateFixture.h"

namespace {

using patch_test::UpdateCore;

TEST_F(UpdateCore, LogLinesAsAnOutsideReaderSeesThem) {
    WriteDebugMessages(0, L"critical %s %d", L"text", 7);
    WriteDebugMessages(3, L"info \u00e9");
    const std::string bytes = nox_test::ReadHostFile(LogHost());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2)) << "the byte-order mark";
    const std::string text = LogText();
    EXPECT_EQ(0u, text.find("\xEF\xBB\xBF")) << "iconv keeps the mark as U+FEFF";
    const auto lines = patch_test::Lines(text.substr(3));
    ASSERT_EQ(2u, lines.size()) << text;
    const std::regex form(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                          R"(\d\d \d\d:\d\d:\d\d \d{4}  \[([CEWIDU])\]  \t(.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ("C", m[3].str());
    EXPECT_EQ("critical text 7", m[4].str());
    ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
    EXPECT_EQ("I", m[3].str());
    EXPECT_EQ("info \xC3\xA9", m[4].str());
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_EQ('\r', text[at - 1]) << "lines end in CR LF";
}

TEST_F(UpdateCore, DebugLevelChoosesTheLines) {
    struct Case {
        const char* setting;
        std::string tags;  // of the levels 0..5 written
    };
    const Case cases[] = {
        {"", "CEWI"},
        {"DebugLevel=3\n", "CEWI"},
        {"DebugLevel=5\n", "CEWIDU"},
        {"DebugLevel=9\n", "CEWI"},
        {"DebugLevel=-1\n", "CEWI"},
        {"DebugLevel=0\n", "C"},
    };
    for (const Case& c : cases) {
        ClearLogs();
        WriteSettings(std::string("[DEBUG]\n") + c.setting);
        for (DWORD level = 0; level <= 5; ++level) WriteDebugMessages(level, L"level %d", level);
        std::string tags;
        const std::string text = LogText();
        for (const auto& line : patch_test::Lines(text.size() >= 3 ? text.substr(3) : "")) {
            const size_t at = line.find("  [");
            if (at != std::string::npos) tags += line[at + 3];
        }
        EXPECT_EQ(c.tags, tags) << c.setting;
    }
}

TEST_F(UpdateCore, LongMessagesAreCutAndTheSwitchSilencesTheLog) {
    const std::wstring big(5000, L'x');
    WriteDebugMessages(1, L"%s", big.c_str());
    const auto lines = patch_test::Lines(LogText().substr(3));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(4094, 'x'), lines[0].substr(lines[0].find('\t') + 1));
    ClearLogs();
    g_IsLOG = 0;
    WriteDebugMessages(0, L"never");
    EXPECT_FALSE(plat::PathExists(patch_test::Wide(LogHost())));
}

// Writes lines until the log is over 1 MiB; their number.
size_t FillPastOneMiB(const std::string& logHost) {
    const std::wstring chunk(4000, L'r');
    size_t lines = 0;
    uint64_t size = 0;
    while (size <= 1048576) {
        WriteDebugMessages(3, L"%s", chunk.c_str());
        ++lines;
        if (plat::GetFileSize64(patch_test::Wide(logHost), &size) != 0) break;
    }
    return lines;
}

TEST_F(UpdateCore, RotationNeverReplacesARotatedFile) {
    WriteSettings("[DEBUG]\nLogFileSize=1\nDebugLevel=4\n");
    // Over 1 MiB: the next call renames the log away first.
    const size_t first = FillPastOneMiB(LogHost());
    WriteDebugMessages(3, L"first after rotation");
    const std::string rotated = patch_test::HomeHost(L"Logs\\Updates_1.log");
    ASSERT_TRUE(plat::PathExists(patch_test::Wide(rotated)));
    EXPECT_EQ(first, patch_test::Lines(patch_test::Iconv(rotated).substr(3)).size());
    auto lines = patch_test::Lines(LogText().substr(3));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("first after rotation"));
    // A second rotation takes the next free number.
    FillPastOneMiB(LogHost());
    WriteDebugMessages(3, L"second");
    EXPECT_EQ(first, patch_test::Lines(patch_test::Iconv(rotated).substr(3)).size()) << "Updates_1.log kept";
    EXPECT_TRUE(plat::PathExists(patch_test::Wide(patch_test::HomeHost(L"Logs\\Updates_2.log"))));
    // 4096 MiB is 2^32 bytes: counted in 64 bits it is no limit of 0.
    WriteSettings("[DEBUG]\nLogFileSize=4096\n");
    WriteDebugMessages(3, L"one");
    WriteDebugMessages(3, L"two");
    EXPECT_EQ(3u, patch_test::Lines(LogText().substr(3)).size()) << "\"second\", \"one\" and \"two\" in one log";
    EXPECT_FALSE(plat::PathExists(patch_test::Wide(patch_test::HomeHost(L"Logs\\Updates_3.log"))));
    // LogFileSize 0 means 10 MiB: a log of over 1 MiB stays.
    WriteSettings("[DEBUG]\nLogFileSize=0\n");
    FillPastOneMiB(LogHost());
    WriteDebugMessages(3, L"stays");
    EXPECT_FALSE(plat::PathExists(patch_test::Wide(patch_test::HomeHost(L"Logs\\Updates_3.log"))));
}

// Lines "p<process> t<thread> n<number> <padding>" from 2 processes of 8
// threads each, while the log rotates: every line lands in exactly one file.
TEST_F(UpdateCore, ThreadsAndProcessesLoseNoLineWhileRotating) {
    WriteSettings("[DEBUG]\nLogFileSize=1\n");
    const int perThread = nox_test::LongTests() ? 200 : 24;
    const std::wstring pad(3000, L'.');
    auto writer = [&](int process) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int n = 0; n < perThread; ++n)
                    WriteDebugMessages(3, L"p%d t%d n%d %s", process, t, n, pad.c_str());
            });
        for (auto& th : threads) th.join();
        return 0;
    };
    const pid_t child = nox_test::RunInChild([&] { return writer(1); });
    writer(0);
    ASSERT_EQ(0, nox_test::WaitChild(child));
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(std::wstring(patch_test::kHome) + L"Logs", &entries));
    std::multiset<std::string> seen;
    int files = 0;
    for (const auto& e : entries) {
        if (e.name.find(L".lock") != std::wstring::npos) continue;
        ++files;
        const std::string host = patch_test::HomeHost(L"Logs\\" + e.name);
        EXPECT_EQ("\xFF\xFE", nox_test::ReadHostFile(host).substr(0, 2)) << plat::ToUtf8(e.name);
        for (const auto& line : patch_test::Lines(patch_test::Iconv(host).substr(3))) {
            const size_t at = line.find("\tp");
            ASSERT_NE(std::string::npos, at) << line.substr(0, 80);
            seen.insert(line.substr(at + 1, line.find(' ', at) - at - 1) +
                        line.substr(line.find(' ', at), line.find(" .", at) - line.find(' ', at)));
        }
    }
    EXPECT_GE(files, 2) << "the log rotated";
    EXPECT_EQ(static_cast<size_t>(2 * 8 * perThread), seen.size());
    for (int p = 0; p < 2; ++p)
        for (int t = 0; t < 8; ++t)
            for (int n = 0; n < perThread; ++n) {
                const std::string key = "p" + std::to_string(p) + " t" + std::to_string(t) + " n" + std::to_string(n);
                EXPECT_EQ(1u, seen.count(key)) << key;
            }
}

TEST_F(UpdateCore, ARotationThatFailsOrIsCutKeepsTheLogWhole) {
    WriteSettings("[DEBUG]\nLogFileSize=1\n");
    for (DWORD error : {ERROR_DISK_FULL, ERROR_WRITE_FAULT, 0u}) {
        for (uint64_t step = 1; step <= 3; ++step) {
            ClearLogs();
            FillPastOneMiB(LogHost());
            const std::string before = nox_test::ReadHostFile(LogHost());
            nox_test::FaultFs fs;
            {
                nox_test::ScopedFs use(fs);
                fs.SyncEverything();
                if (error)
                    fs.FailOperation(step, error);
                else
                    fs.CrashAfter(step);
                WriteDebugMessages(3, L"after");
                if (!error) {
                    EXPECT_EQ(0u, fs.Recover());
                }
            }
            // The old log's bytes stand whole under one of the two names.
            const std::string atLog = nox_test::ReadHostFile(LogHost());
            const std::string atRotated = nox_test::ReadHostFile(patch_test::HomeHost(L"Logs\\Updates_1.log"));
            EXPECT_TRUE(atRotated == before || atLog.compare(0, before.size(), before) == 0)
                << "error " << error << " step " << step;
        }
    }
}

TEST_F(UpdateCore, ErrorState) {
    KroSetLastError(3003);
    DWORD code = 0;
    KroGetLastError(&code);
    EXPECT_EQ(3003u, code);
    SetLastCommandBaseError(5);
    SetLastCommandBaseError(7);
    GetFirstCommandBaseError(&code);
    EXPECT_EQ(5u, code);
    GetLastCommandBaseError(&code);
    EXPECT_EQ(7u, code);
    EXPECT_EQ(7u, g_dwCommandBaseLastError);
    wchar_t path[MAX_PATH];
    ASSERT_EQ(1, GetNPMLogPath(path));
    EXPECT_STREQ(L"C:\\ZQ\\Logs\\Updates.Log", path);
    EXPECT_EQ(1, GetNPMLogPath(nullptr));
}

}  // namespace
