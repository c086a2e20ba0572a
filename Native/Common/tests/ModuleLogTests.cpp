/*
 * Drives the file side of the module log: where the file goes, which lines pass the level, how the
 * file is encoded and how full files give way to numbered ones. Most tests set the install path,
 * the registry or a prepared file first, then construct a logger, write, and read the file back
 * through ReadUnicodeLog and the kLine pattern. The install path and the registry outlive a single
 * test, so tests that change them put them back at their end. The last two tests form a pair: one
 * runs a copy of this program, which executes the other as a child.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "Files.h"
#include "InstallEnvironment.h"
#include "ModuleLog.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

// Serves both as the default log file name and as the name of the registry value that holds the
// level.
constexpr const wchar_t* kModule = L"CommonModuleLogTests";

// Points the install path at a fresh folder; the logs go to its Logs sub-folder.
std::wstring UseFreshInstallPath() {
    const std::string folder = nox_test::MakeTempFolder("install");
    nox_test::UseInstallFolder(folder.c_str());
    return FromUtf8(folder);
}

// Takes raw bytes and a type so that a test can also store a value of the wrong type. A failed
// ASSERT in here leaves only this helper; the calling test goes on.
void SetDebugValue(const wchar_t* module, DWORD type, const void* data, DWORD size) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, std::wstring(kProductRegKey) + L"\\Debug"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), module, 0, type, static_cast<const BYTE*>(data), size));
}

void ClearDebugValue(const wchar_t* module) {
    RegKey key;
    // Opens the key instead of creating it: without the key there is no value to remove, and that
    // is fine.
    if (key.Open(HKEY_LOCAL_MACHINE, std::wstring(kProductRegKey) + L"\\Debug", KEY_ALL_ACCESS) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), module);
}

// The lines of a UTF-16LE log file after its byte-order mark.
std::vector<std::wstring> ReadUnicodeLog(const std::wstring& path, bool* hasBom = nullptr) {
    std::string bytes;
    EXPECT_EQ(ERROR_SUCCESS, ReadWholeFile(path, &bytes));
    // The mark is optional here, so a caller that cares about it must ask through hasBom.
    const bool bom = bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0;
    if (hasBom) *hasBom = bom;
    const std::wstring text = FromUtf16LeBytes(bytes.data() + (bom ? 2 : 0), bytes.size() - (bom ? 2 : 0));
    std::vector<std::wstring> lines;
    size_t start = 0;
    // After each round start lies just behind a line end, so after the last round it equals the
    // text size only if the file ends with a complete line. An empty file passes as well and gives
    // no lines.
    for (size_t nl; (nl = text.find(L"\r\n", start)) != std::wstring::npos; start = nl + 2)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(text.size(), start) << "the file ends in the middle of a line";
    return lines;
}

// Groups: 1 level, 2 process id, 3 thread id, 4 error column, 5 text. The error column is 13
// characters wide in both forms: three blanks, "0X" and eight digits, or 13 blanks. The level may
// carry a minus sign, and both ids have at least four digits.
const std::wregex kLine(
    LR"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   (-?\d+)   (\d{4,})   (\d{4,})(   0X[0-9a-f]{8}|             )\] (.*))");

}  // namespace

TEST(ModuleLog, NewFileStartsWithBomAndBannerThenTheLine) {
    const std::wstring install = UseFreshInstallPath();
    ClearDebugValue(kModule);
    {
        CModuleLog log(kModule);
        log.Log(3, 0, L"%s not written", L"detail");  // above the default level: file made, nothing written
        const std::wstring path = install + L"\\Logs\\" + kModule + L".Log";
        uint64_t size = 1;
        ASSERT_EQ(ERROR_SUCCESS, GetFileSize64(path, &size));
        // The byte-order mark and the banner are not written when the file is made; they come with
        // the first line that passes the level.
        EXPECT_EQ(0u, size);
        log.Log(2, 5, L"%s: value %d", L"Owner::Op", 42);
        log.Log(0, 0, L"failure line");
        bool bom = false;
        const auto lines = ReadUnicodeLog(path, &bom);
        EXPECT_TRUE(bom);
        // Nine banner lines and the two lines logged above; the one of level 3 is missing.
        ASSERT_EQ(11u, lines.size());
        EXPECT_EQ(L"[Time    LogLvevl    PID    TID    ErrorCode] .......", lines[0]);
        std::wsmatch m;
        for (size_t i = 1; i < lines.size(); ++i) {
            SCOPED_TRACE(ToUtf8(lines[i]));
            ASSERT_TRUE(std::regex_match(lines[i], m, kLine));
        }
        const std::wstring exe = FileNamePart(FindModuleFile(kModule));
        ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
        EXPECT_EQ(L"=============== " + exe + L" SUMMARY LOG ===============", m[5].str());
        ASSERT_TRUE(std::regex_match(lines[3], m, kLine));
        EXPECT_EQ(0u, m[5].str().find(exe + L" Info: Build[100.1] Created Time["));
        ASSERT_TRUE(std::regex_match(lines[4], m, kLine));
        EXPECT_EQ(L"OS      Info: Version[10.0] Platform[X64]", m[5].str());
        ASSERT_TRUE(std::regex_match(lines[5], m, kLine));
        EXPECT_EQ(L"Current Log Level is 2", m[5].str());
        ASSERT_TRUE(std::regex_match(lines[7], m, kLine));
        EXPECT_EQ(L"[SOFTWARE\\ZQ\\ZQ Lumeno Nox\\Debug\\CommonModuleLogTests:DWORD]", m[5].str());
        ASSERT_TRUE(std::regex_match(lines[8], m, kLine));
        ASSERT_TRUE(std::regex_match(lines[1], kLine));
        // The closing rule is as long as the title line: 16 characters before the program name and
        // 28 after it make 44.
        EXPECT_EQ(std::wstring(exe.size() + 44, L'='), m[5].str());
        ASSERT_TRUE(std::regex_match(lines[9], m, kLine));
        EXPECT_EQ(L"02", m[1].str());
        // The id is padded with zeros to four digits, so process 87 is written as 0087; the zeros
        // are dropped before comparing.
        EXPECT_EQ(std::to_wstring(::getpid()), m[2].str().substr(m[2].str().find_first_not_of(L'0')));
        EXPECT_EQ(L"   0X00000005", m[4].str());
        EXPECT_EQ(L"Owner::Op: value 42", m[5].str());
        ASSERT_TRUE(std::regex_match(lines[10], m, kLine));
        // Error code 0 leaves the column blank but keeps its width, so the texts stay aligned.
        EXPECT_EQ(std::wstring(13, L' '), m[4].str());
        EXPECT_NE(std::wstring::npos, lines[10].find(std::wstring(13, L' ') + L"] failure line"));
    }
    // The install path applies to the whole process; left in place it would steer the log folder
    // of later tests.
    nox_test::ForgetInstallFolder();
}

TEST(ModuleLog, LevelComesFromTheRegistry) {
    const std::wstring install = UseFreshInstallPath();
    const std::wstring path = install + L"\\Logs\\" + kModule + L".Log";
    struct Case {
        const char* what;
        DWORD type;
        DWORD value;
        bool set;
        int highestWritten;
    };
    // Without a usable value the level is 2. That covers a missing value, one of another type, and
    // a DWORD that is negative when read as signed, such as 0xFFFFFFFF. A stored 0 is a real level
    // and leaves only lines of level 0 and below.
    const Case cases[] = {
        {"no value", REG_DWORD, 0, false, 2},   {"dword 4", REG_DWORD, 4, true, 4},
        {"dword 0", REG_DWORD, 0, true, 0},     {"negative", REG_DWORD, 0xFFFFFFFF, true, 2},
        {"wrong type", REG_BINARY, 4, true, 2},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, otherwise lines of an earlier case would still be
        // counted.
        SCOPED_TRACE(c.what);
        (void)Fs().Delete(path);  // it may be missing
        if (c.set)
            SetDebugValue(kModule, c.type, &c.value, sizeof c.value);
        else
            ClearDebugValue(kModule);
        // Constructed only after the registry value is set, and gone again before the next case
        // changes it.
        CModuleLog log(kModule);
        for (DWORD level = 0; level <= 4; ++level) log.Log(level, 0, L"level %d", level);
        log.Log(0xFFFFFFFF, 0, L"negative level");  // counts as negative: always written
        int highest = -1;
        bool negativeSeen = false;
        for (const auto& line : ReadUnicodeLog(path)) {
            std::wsmatch m;
            // The column header does not match the pattern and is passed over.
            if (!std::regex_match(line, m, kLine)) continue;
            const std::wstring text = m[5].str();
            // Levels are logged in rising order, so the last match is the highest one written:
            // "level 4" gives 4. The banner's "Current Log Level is" does not begin with "level "
            // and is not taken for one.
            if (text.rfind(L"level ", 0) == 0) highest = std::stoi(text.substr(6));
            if (text == L"negative level") negativeSeen = true;
        }
        EXPECT_EQ(c.highestWritten, highest);
        EXPECT_TRUE(negativeSeen);
    }
    ClearDebugValue(kModule);
    nox_test::ForgetInstallFolder();
}

TEST(ModuleLog, ExistingFileKeepsItsEncoding) {
    const std::wstring dir = FromUtf8(nox_test::MakeTempFolder("enc"));
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(dir + L"\\ansi.Log", std::string("old ansi line\r\n")));
    {
        // TRUE asks for a Unicode file, but the existing file has no byte-order mark, so the new
        // line is added in the narrow encoding. Mixing both would make the file unreadable.
        CModuleLog log(kModule, (dir + L"\\ansi.Log").c_str(), TRUE);
        log.Log(0, 0, L"caf\u00e9");
    }
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(dir + L"\\ansi.Log", &bytes));
    EXPECT_EQ(0u, bytes.find("old ansi line\r\n["));
    // The accented letter arrives as its two UTF-8 bytes, not as a UTF-16 unit.
    EXPECT_NE(std::string::npos, bytes.find("] caf\xc3\xa9\r\n"));
    {
        CModuleLog log(kModule, (dir + L"\\wide.Log").c_str(), FALSE);
        log.LogA(0, 0, "%s", "first");  // a new ANSI file: no mark, ANSI lines
    }
    {
        // The file made by the first logger decides: a second one asking for Unicode goes on with
        // narrow lines.
        CModuleLog log(kModule, (dir + L"\\wide.Log").c_str(), TRUE);
        log.LogA(0, 0, "second");
    }
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(dir + L"\\wide.Log", &bytes));
    EXPECT_EQ('[', bytes[0]);  // still no byte-order mark
    EXPECT_NE(std::string::npos, bytes.find("] second\r\n"));
}

TEST(ModuleLog, GivenFileNamesAndFolders) {
    const std::wstring install = UseFreshInstallPath();
    {
        // A bare name goes to the Logs folder of the install path and gets the extension ".Log".
        CModuleLog log(L"MasterKeyMgr", L"MasterKeyMgr", TRUE);
        log.Log(0, 0, L"x");
    }
    EXPECT_TRUE(PathExists(install + L"\\Logs\\MasterKeyMgr.Log"));
    {
        // A name that already has an extension is used as it is, which the check for
        // "Custom.log.Log" confirms.
        CModuleLog log(kModule, L"Custom.log", TRUE);
        log.Log(0, 0, L"x");
    }
    EXPECT_TRUE(PathExists(install + L"\\Logs\\Custom.log"));
    EXPECT_FALSE(PathExists(install + L"\\Logs\\Custom.log.Log"));
    // Owner-only folder and files: the log tells what the engine did.
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, MapPath(install + L"\\Logs\\Custom.log", &host));
    struct stat st;
    ASSERT_EQ(0, ::stat(host.c_str(), &st));
    // The low six mode bits are the rights of group and others; all must be off.
    EXPECT_EQ(0u, st.st_mode & 077);
    ASSERT_EQ(0, ::stat(host.substr(0, host.rfind('/')).c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077);
    // Without an install path (and without the registry's) the log lies beside the module.
    nox_test::ForgetInstallFolder();
    {
        CModuleLog log(kModule);
        log.Log(0, 0, L"beside the program");
    }
    // The folder beside the module is called Log, while the one under the install path is called
    // Logs.
    EXPECT_TRUE(PathExists(FromUtf8(nox_test::ProgramFolder()) + L"\\Log\\" + kModule + L".Log"));
}

TEST(ModuleLog, InstallPathFromEnvironmentBeatsTheRegistry) {
    const std::wstring other = FromUtf8(nox_test::MakeTempFolder("reginstall"));
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, std::wstring(kProductRegKey) + L"\\InstallPath"));
    // Stored with a trailing separator on purpose: ReadInstallPath hands it back unchanged, but
    // GetLogFolder must not double it.
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(key.get(), L"Path", other + L"\\"));
    nox_test::ForgetInstallFolder();
    std::wstring p;
    ASSERT_EQ(ERROR_SUCCESS, ReadInstallPath(p));
    EXPECT_EQ(other + L"\\", p);
    std::wstring folder;
    ASSERT_EQ(ERROR_SUCCESS, GetLogFolder(kModule, folder));
    EXPECT_EQ(other + L"\\Logs", folder);
    // The registry still holds the other folder, so the new result shows that the environment is
    // asked first.
    const std::wstring install = UseFreshInstallPath();
    ASSERT_EQ(ERROR_SUCCESS, GetLogFolder(kModule, folder));
    EXPECT_EQ(install + L"\\Logs", folder);
    // An empty value counts as no install path and gives ERROR_NOT_FOUND, not an empty path with
    // success.
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(key.get(), L"Path", L""));
    nox_test::ForgetInstallFolder();
    EXPECT_EQ(ERROR_NOT_FOUND, ReadInstallPath(p));
    // Removes the key so that a later test without an install folder does not find this one.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kProductRegKey) + L"\\InstallPath").c_str());
}

TEST(ModuleLog, PreInstallationEnvironmentLogsBesideTheModule) {
    // An install path is set, and the first result below must ignore it.
    UseFreshInstallPath();
    RegKey setup;
    ASSERT_EQ(ERROR_SUCCESS, setup.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(setup.get(), L"CmdLine", L"winpeshl.exe"));
    std::wstring folder;
    ASSERT_EQ(ERROR_SUCCESS, GetLogFolder(kModule, folder));
    EXPECT_EQ(FromUtf8(nox_test::ProgramFolder()) + L"\\Log", folder);
    // The command line is compared with regard to case, so the upper-case spelling does not count.
    // The same call now gives the Logs folder, which shows that the value is read anew and not
    // remembered from before.
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(setup.get(), L"CmdLine", L"WINPESHL.EXE"));
    ASSERT_EQ(ERROR_SUCCESS, GetLogFolder(kModule, folder));
    EXPECT_EQ(FromUtf8(::getenv("VantorInstallPath")) + L"\\Logs", folder);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup");
    nox_test::ForgetInstallFolder();
}

TEST(ModuleLog, FullFilesRotateToTheNextNumberedFile) {
    const std::wstring dir = FromUtf8(nox_test::MakeTempFolder("rotate"));
    // Makes a file exactly kLogRotateSize long that begins with the UTF-16LE mark, so that it
    // passes for a full Unicode log. An existing file is emptied first, which also works while a
    // logger has it in use.
    auto makeFull = [&](const std::wstring& path) {
        std::unique_ptr<IFile> f;
        ASSERT_EQ(ERROR_SUCCESS, Fs().Open(path, OpenMode::ReadWrite(Disposition::CreateAlways), &f));
        ASSERT_EQ(ERROR_SUCCESS, WriteAll(*f, 0, "\xFF\xFE", 2));
        ASSERT_EQ(ERROR_SUCCESS, f->SetSize(kLogRotateSize));
    };
    const std::wstring base = dir + L"\\BlockStore.Log";
    makeFull(base);
    {
        CModuleLog log(kModule, base.c_str(), TRUE);
        log.Log(0, 0, L"to the first numbered file");
    }
    // The number replaces the extension and has eight digits, starting at 1.
    EXPECT_TRUE(PathExists(dir + L"\\BlockStore00000001.log"));
    uint64_t size = 0;
    ASSERT_EQ(ERROR_SUCCESS, GetFileSize64(base, &size));
    EXPECT_EQ(kLogRotateSize, size);  // the base file is never moved or cut
    makeFull(dir + L"\\BlockStore00000001.log");
    {
        // A new logger starts from the base name again and must pass over both full files to reach
        // number 2.
        CModuleLog log(kModule, base.c_str(), TRUE);
        log.Log(0, 0, L"to the second");
    }
    EXPECT_TRUE(PathExists(dir + L"\\BlockStore00000002.log"));
    // A file that fills while it is open is left at the next line.
    {
        CModuleLog log(kModule, base.c_str(), TRUE);
        log.Log(0, 0, L"in the second");
        // Fills the file behind the logger's back. The size therefore has to be checked for each
        // line, not just when the file is opened.
        makeFull(dir + L"\\BlockStore00000002.log");
        log.Log(0, 0, L"in the third");
    }
    EXPECT_TRUE(PathExists(dir + L"\\BlockStore00000003.log"));
}

TEST(ModuleLog, LastNumberedFileKeepsGrowing) {
    const std::string host = nox_test::MakeTempFolder("rotate-last");
    const std::wstring dir = FromUtf8(host);
    // Makes the base file for n = 0 and the numbered files 1 to 9999, all at the rotation size.
    // The name without a number ignores the extra argument, which printf allows. Extending an
    // empty file takes hardly any disk space, so ten thousand full files are affordable.
    for (int n = 0; n <= 9999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, n ? "/M%08d.log" : "/M.Log", n);
        const int fd = ::open((host + name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(kLogRotateSize)));
        ::close(fd);
    }
    {
        CModuleLog log(kModule, (dir + L"\\M.Log").c_str(), TRUE);
        log.Log(0, 0, L"past the last");
    }
    uint64_t size = 0;
    ASSERT_EQ(ERROR_SUCCESS, GetFileSize64(dir + L"\\M00009999.log", &size));
    // With no number left to move on to, the line is added to file 9999 although it is already
    // full.
    EXPECT_GT(size, kLogRotateSize);
    EXPECT_FALSE(PathExists(dir + L"\\M00010000.log"));
}

TEST(ModuleLog, ManyProcessesAndThreadsWriteWholeLines) {
    const std::wstring dir = FromUtf8(nox_test::MakeTempFolder("stress"));
    const std::wstring path = dir + L"\\Stress.Log";
    // Gives 4 * 4 * 5000 = 80000 lines in all, which the count further down must reach exactly.
    constexpr int kProcs = 4, kThreads = 4, kLines = 5000;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        // Each child has a logger of its own on the same path, so whole lines depend on locking
        // between processes as well as between threads.
        kids.push_back(nox_test::RunInChild([&, p] {
            CModuleLog log(kModule, path.c_str(), TRUE);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kLines; ++i) log.Log(1, static_cast<DWORD>(i), L"p%d t%d line %d", p, t, i);
                });
            // The threads use the logger by reference, so they must end before it is destroyed.
            for (auto& th : threads) th.join();
            return 0;
        }));
    }
    for (pid_t k : kids) ASSERT_EQ(0, nox_test::WaitChild(k));
    // The lines fill more than one file: they go on in the next numbered file.
    std::vector<std::wstring> lines;
    // The base file comes first and the numbered one after it; the other way round the order check
    // below would fail.
    for (const std::wstring& file : {path, dir + L"\\Stress00000001.log"}) {
        const auto part = ReadUnicodeLog(file);
        ASSERT_GE(part.size(), 9u);
        lines.insert(lines.end(), part.begin() + 9, part.end());  // each file begins with its banner
    }
    EXPECT_FALSE(PathExists(dir + L"\\Stress00000002.log"));
    ASSERT_EQ(static_cast<size_t>(kProcs * kThreads * kLines), lines.size());
    std::vector<int> next(kProcs * kThreads, 0);
    std::wsmatch m;
    const std::wregex text(LR"(p(\d) t(\d) line (\d+))");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << ToUtf8(line);
        const std::wstring body = m[5].str();
        ASSERT_TRUE(std::regex_match(body, m, text));
        // Gives each writer its own counter: process 2 and thread 3 use 2 * 4 + 3 = 11.
        const int who = std::stoi(m[1].str()) * kThreads + std::stoi(m[2].str());
        ASSERT_EQ(next[who]++, std::stoi(m[3].str()));  // each thread's lines arrive whole and in order
    }
}

TEST(ModuleLog, PathTooLongForTheMutexNameWritesNothing) {
    // The mutex name is "Global\\" and the path: a path of 256 characters is fine
    // as a file name but gives a name longer than 259 characters.
    std::wstring dir = FromUtf8(nox_test::MakeTempFolder("long"));
    while (dir.size() < 200) {
        dir += L"\\dddddddddddddddddddd";
        ASSERT_EQ(ERROR_SUCCESS, CreateDirectoryTree(dir));
    }
    // The 5 stands for the separator and ".Log". A folder of 210 characters gets 41 times x: 210 +
    // 1 + 41 + 4 = 256.
    const std::wstring path = dir + L"\\" + std::wstring(256 - dir.size() - 5, L'x') + L".Log";
    ASSERT_EQ(256u, path.size());
    CModuleLog log(kModule, path.c_str(), TRUE);
    log.Log(0, 0, L"nothing");
    uint64_t size = 0;
    // A missing file and an empty one are both accepted; what counts is that no line was written.
    EXPECT_TRUE(GetFileSize64(path, &size) != ERROR_SUCCESS || size == 0);
}

// The setup tools' reduced log, written by a copy of this program placed in a
// bin folder of its own: the file lands in that folder's "..\Logs".
TEST(CDRLog, ChildLogsThroughTheReducedForm) {
    // The variable is set by the parent test before it starts the copy; in a normal run this test
    // is skipped.
    if (!std::getenv("NOX_CDRLOG_CHILD")) GTEST_SKIP() << "runs only as the child of CDRLog.WritesBesideTheExecutable";
    CDRLog log;
    // Level 3 is just at the limit set by the parent, and level 4 below is the first to be left
    // out.
    log.Log(3, 0, L"progress %d", 7);
    log.Log(4, 0, L"%s", L"detail not written");
    log.Log(0, 5, L"failure %s", L"text");
    EXPECT_NE(std::wstring::npos, log.CurrentLogFile().find(L"QorAppCftUpdateUtil.log"));
}

TEST(CDRLog, WritesBesideTheExecutable) {
    const std::string root = nox_test::MakeTempFolder("cdrlog");
    ASSERT_EQ(0, ::mkdir((root + "/bin").c_str(), 0700));
    const std::string program = root + "/bin/UrlTool";
    {
        // The running test program is copied under another name, because the log folder and the
        // name in the banner follow from the executable.
        const std::string self = nox_test::ReadHostFile("/proc/self/exe");
        nox_test::WriteHostFile(program, self);
        ASSERT_EQ(0, ::chmod(program.c_str(), 0700));
    }
    // The level is the default value of the Corvane product's Debug key.
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, std::wstring(kCorvaneRegKey) + L"\\Debug"));
    const DWORD three = 3;
    // The empty name addresses the default value of the key.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), L"", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 4));
    // The child changes only its own environment before it becomes the copy. The shard variables
    // must go, or a sharded run could leave the one selected test out.
    const pid_t pid = nox_test::RunInChild([&] {
        ::setenv("NOX_CDRLOG_CHILD", "1", 1);
        // The copy finds the build's libraries where the original does.
        ::setenv("LD_LIBRARY_PATH", nox_test::ProgramFolder().c_str(), 1);
        ::setenv("GTEST_BRIEF", "1", 1);
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::execl(program.c_str(), program.c_str(), "--gtest_filter=CDRLog.ChildLogsThroughTheReducedForm",
                static_cast<char*>(nullptr));
        // Reached only if execl fails; the parent then sees a status other than 0.
        return 127;
    });
    ASSERT_EQ(0, nox_test::WaitChild(pid));
    // Done only after the child has ended, since it reads the level from this value.
    RegDeleteValueW(key.get(), L"");

    bool bom = false;
    const auto lines = ReadUnicodeLog(FromUtf8(root) + L"\\Logs\\QorAppCftUpdateUtil.log", &bom);
    EXPECT_TRUE(bom);
    ASSERT_EQ(11u, lines.size());
    EXPECT_EQ(L"[Time    LogLvevl    PID    TID    ErrorCode] .......", lines[0]);
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
    EXPECT_EQ(L"=============== UrlTool SUMMARY LOG ===============", m[5].str());
    ASSERT_TRUE(std::regex_match(lines[5], m, kLine));
    EXPECT_EQ(L"Current Log Level is 3", m[5].str());
    ASSERT_TRUE(std::regex_match(lines[7], m, kLine));
    // The value name between the last separator and the colon is empty, as the default value has
    // none.
    EXPECT_EQ(L"[SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Debug\\:DWORD]", m[5].str());
    ASSERT_TRUE(std::regex_match(lines[9], m, kLine));
    EXPECT_EQ(L"03", m[1].str());
    EXPECT_EQ(L"progress 7", m[5].str());
    ASSERT_TRUE(std::regex_match(lines[10], m, kLine));
    EXPECT_EQ(L"   0X00000005", m[4].str());
    EXPECT_EQ(L"failure text", m[5].str());
    // Nothing went to the engine's log folders.
    struct stat st;
    EXPECT_NE(0, ::stat((root + "/bin/Log").c_str(), &st));
}
