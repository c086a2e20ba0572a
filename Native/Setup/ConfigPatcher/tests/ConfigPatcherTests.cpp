/*
 * Runs the built ConfigPatcher as a separate process on installations made in temporary folders,
 * then checks its exit code, output, log and the files it leaves. MakeHome lays out an
 * installation, RunPatcher waits for a run to end, and Start returns a process the test can kill.
 * The UrlCfg test calls CUrlCfg directly instead, on shortcuts named by path. The last test needs
 * an installed Tomcat and curl and is skipped without them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CipherTools.h"
#include "HttpPeers.h"
#include "Ini.h"
#include "ModuleLog.h"
#include "ProgramRuns.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "UrlCfg.h"

namespace {

constexpr const char* kUsage = "Invalid parameter. Please use it as: ConfigPatcher.exe -home $HOME -port portNum\n";

// server.xml with a first connector that has no connectionTimeout.
constexpr const char* kServerXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- the web server -->\n"
    "<Server port=\"8005\" shutdown=\"SHUTDOWN\">\n"
    "  <Listener className=\"org.apache.catalina.startup.VersionLoggerListener\" />\n"
    "  <Service name=\"Catalina\">\n"
    "    <Connector port=\"8009\" protocol=\"AJP/1.3\" redirectPort=\"8443\" />\n"
    "    <Connector port=\"8014\" protocol=\"HTTP/1.1\"\n"
    "               connectionTimeout=\"20000\" redirectPort=\"8443\" />\n"
    "    <Connector port=\"8015\" connectionTimeout=\"1\" />\n"
    "    <Engine name=\"Catalina\" defaultHost=\"localhost\"><Host name=\"localhost\" appBase=\"webapps\"/></Engine>\n"
    "  </Service>\n"
    "</Server>\n";

// The same four files as the program's own list, without the TOMCAT folder; a shortcut added there
// has to be added here to be covered.
const char* const kShortcutNames[] = {"DOV.url", "Report.url", "PYX.url", "VSphere.url"};

// An empty argument leaves its key out altogether, which is how the tests build a shortcut without
// a URL or IconFile. A key that is present but empty has to be written by hand.
std::string Shortcut(const std::string& url, const std::string& icon) {
    std::string s = "[InternetShortcut]\r\n";
    if (!url.empty()) s += "URL=" + url + "\r\n";
    if (!icon.empty()) s += "IconFile=" + icon + "\r\n";
    return s;
}

// An installation: the build's ConfigPatcher in <home>/BIN, the web server's
// files below <home>/TOMCAT as its installer leaves them.
// at: the home's folder, made with its parents; empty: a new temporary one.
std::string MakeHome(const std::string& serverXml = kServerXml, const std::string& at = "") {
    const std::string home = at.empty() ? nox_test::MakeTempFolder("home") : at;
    if (!at.empty()) std::filesystem::create_directories(at);
    // Parents come before children, since mkdir makes one level. It also fails on a folder that
    // exists, so a home passed in at must not have these folders yet.
    for (const char* dir : {"/BIN", "/TOMCAT", "/TOMCAT/conf"}) EXPECT_EQ(0, ::mkdir((home + dir).c_str(), 0700));
    // The program is copied into the home because it finds its log folder from its own place:
    // <home>/BIN/../Logs is what LogOf reads. Each home made this way gets a log of its own.
    nox_test::WriteHostFile(home + "/BIN/ConfigPatcher", nox_test::ReadHostFile(NOX_CONFIGPATCHER));
    EXPECT_EQ(0, ::chmod((home + "/BIN/ConfigPatcher").c_str(), 0700));
    nox_test::WriteHostFile(home + "/TOMCAT/conf/server.xml", serverXml);
    for (const char* name : kShortcutNames)
        nox_test::WriteHostFile(home + "/TOMCAT/" + name,
                                Shortcut("http://localhost:8014/", "http://localhost:8014/favicon.ico"));
    return home;
}

// Returns the process id without waiting for the end, so the caller must reap the process with
// waitpid.
pid_t Start(const std::string& home, std::vector<std::string> args, int outFd) {
    args.insert(args.begin(), home + "/BIN/ConfigPatcher");
    return nox_test::StartProgram(std::move(args), outFd);
}

nox_test::ProgramRun RunPatcher(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), home + "/BIN/ConfigPatcher");
    return nox_test::RunProgram(std::move(args));
}

// The setup tools' log (UTF-16LE) as UTF-8 text.
std::string LogOf(const std::string& home) {
    const std::string bytes = nox_test::ReadHostFile(home + "/Logs/QorAppCftUpdateUtil.log");
    // The first two bytes are the byte order mark, skipped below. Anything shorter, such as an
    // empty file, counts as an empty log.
    if (bytes.size() < 2) return std::string();
    return plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
}

std::string Value(const std::string& file, const char* key) {
    return plat::ToUtf8(
        plat::GetPrivateProfileString(L"InternetShortcut", plat::FromUtf8(key), L"<none>", plat::FromUtf8(file)));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Progress lines (level 3) are written when the Corvane product's Debug level allows them.
void LogProgressLines() {
    // Has to run before the program is started, as the setting is meant for that other process. A
    // failed ASSERT here leaves only this helper; the test calling it goes on.
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, std::wstring(kCorvaneRegKey) + L"\\Debug"));
    const DWORD three = 3;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), L"", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 4));
}

// Canonical XML evens out differences in how the same document is written, such as attribute order
// and quotes, so a comparison shows changes of content. Error output is joined in, so a failing
// xmllint shows up in the text compared.
std::string C14n(const std::string& file) { return nox_test::RunAndCapture("xmllint --c14n " + file + " 2>&1"); }

}  // namespace

TEST(ConfigPatcher, CommandLineCases) {
    const std::string home = MakeHome();
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exitCode;
    };
    // The first ten cases are refused before any file is opened, so all can share one home. Two
    // -home switches make five arguments but leave the port unset, hence the usage text. The port
    // is parsed before the home is looked at, so the empty home needs a valid port to reach its
    // own message. The last case swaps the order, uses capitals and ends the home with a slash.
    const Case cases[] = {
        {{}, kUsage, 1},
        {{"-home", home, "-port"}, kUsage, 1},
        {{"-home", home, "-port", "9090", "x"}, kUsage, 1},
        {{"-home", home, "-prt", "9090"}, kUsage, 1},
        {{"-home", home, "-home", home}, kUsage, 1},
        {{"-home", home, "-port", "abc"}, "Failed to convert port NO. abc to decimal value.\n", 1},
        {{"-port", "9x", "-home", home}, "Failed to convert port NO. 9x to decimal value.\n", 1},
        {{"-home", home, "-port", "0"}, "Failed to convert port NO. 0 to decimal value.\n", 1},
        {{"-home", home, "-port", "65536"}, "Failed to convert port NO. 65536 to decimal value.\n", 1},
        {{"-home", "", "-port", "9090"}, "Invalid -home parameter \n", 1},
        {{"-PORT", "9090", "-HOME", home + "/"}, "", 0},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& a : c.args) {
            what += a + " ";
        }
        SCOPED_TRACE(what);
        const nox_test::ProgramRun r = RunPatcher(home, c.args);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.exitCode, r.exitCode);
    }
    // Only the last case gets as far as server.xml, so this port shows that it was accepted and
    // applied.
    EXPECT_TRUE(Contains(C14n(home + "/TOMCAT/conf/server.xml"), "port=\"9090\""));
}

TEST(ConfigPatcher, TheConnectorWithConnectionTimeoutGetsThePortAndNothingElseChanges) {
    LogProgressLines();
    const std::string home = MakeHome();
    const std::string file = home + "/TOMCAT/conf/server.xml";
    // The rewrite puts a new file in the old one's place, created with mode 0600 by the running
    // user. A mode and an owner unlike those show that both were carried over.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0640));
    ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534)) << "the tests run as root";
    // Taken before the run: the expected result is the old document with a single attribute
    // changed. The 8009 connector has no connectionTimeout and the 8015 one comes later, so both
    // must keep their ports.
    std::string expected = C14n(file);
    const size_t at = expected.find("port=\"8014\"");
    ASSERT_NE(std::string::npos, at);
    // 11 is the length of port="8014" with its quotes.
    expected.replace(at, 11, "port=\"9090\"");

    const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", "9090"});
    EXPECT_EQ(0, r.exitCode) << LogOf(home);
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(file));
    EXPECT_EQ(expected, C14n(file));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    const std::string log = LogOf(home);
    // This is a level 3 line, which is why the test turns progress lines on first.
    EXPECT_TRUE(Contains(log, "Entry CServerCfg::InitCfgAdapter"));
    EXPECT_TRUE(Contains(log, "Update the connection port 9090 to configure file ")) << log;
    for (const char* name : kShortcutNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ("http://localhost:9090/", Value(home + "/TOMCAT/" + name, "URL"));
        EXPECT_EQ("http://localhost:9090/favicon.ico", Value(home + "/TOMCAT/" + name, "IconFile"));
    }
}

TEST(ConfigPatcher, AServerAlreadyOnThePortIsNotWrittenButTheShortcutsAre) {
    LogProgressLines();
    std::string xml = kServerXml;
    // The first "8014" in the text is the port of the connector that the program picks, so the
    // file starts out on the requested port.
    xml.replace(xml.find("8014"), 4, "9090");
    const std::string home = MakeHome(xml);
    const std::string file = home + "/TOMCAT/conf/server.xml";
    struct stat before {};
    ASSERT_EQ(0, ::stat(file.c_str(), &before));
    const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", "9090"});
    EXPECT_EQ(0, r.exitCode);
    struct stat after {};
    ASSERT_EQ(0, ::stat(file.c_str(), &after));
    // A replaced file would be another file with another inode, as the old one still exists while
    // the temporary is written. The same number shows that no rename took place, which equal
    // content alone would not.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(xml, nox_test::ReadHostFile(file));
    EXPECT_TRUE(Contains(LogOf(home), "Needn't recofigure the tomcat configure file."));
    EXPECT_EQ("http://localhost:9090/", Value(home + "/TOMCAT/PYX.url", "URL"));
}

TEST(ConfigPatcher, AReadOnlyServerXmlIsRefused) {
    const std::string home = MakeHome();
    const std::string file = home + "/TOMCAT/conf/server.xml";
    // The refusal comes from the read-only attribute that ReplaceBeneath tests, not from a failed
    // open, so it also holds for root, whom the mode bits would not stop.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0444));
    const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", "9090"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(kServerXml, nox_test::ReadHostFile(file));
    const std::string log = LogOf(home);
    EXPECT_TRUE(Contains(log, "Save file failed, file name:")) << log;
    EXPECT_TRUE(Contains(log, "Save tomcat configure file ")) << log;
    // The closing line is logged only when server.xml and every shortcut succeeded.
    EXPECT_FALSE(Contains(log, "Update the connection port"));
    // The shortcuts are still done.
    EXPECT_EQ("http://localhost:9090/", Value(home + "/TOMCAT/VSphere.url", "URL"));
}

TEST(ConfigPatcher, AShortcutWithoutUrlFailsTheRunAndTheOthersAreStillDone) {
    const std::string home = MakeHome();
    nox_test::WriteHostFile(home + "/TOMCAT/Report.url", Shortcut("", "http://localhost:8014/favicon.ico"));
    const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", "9090"});
    EXPECT_EQ(1, r.exitCode);
    const std::string log = LogOf(home);
    EXPECT_TRUE(Contains(log, "Read key value from file ")) << log;
    EXPECT_TRUE(Contains(log, "Update url shotcut file ")) << log;
    // The URL is handled first and its failure ends the work on this shortcut, so the icon stays
    // on 8014.
    EXPECT_EQ("http://localhost:8014/favicon.ico", Value(home + "/TOMCAT/Report.url", "IconFile"));
    for (const char* name : {"DOV.url", "PYX.url", "VSphere.url"})
        EXPECT_EQ("http://localhost:9090/", Value(home + "/TOMCAT/" + name, "URL")) << name;
}

// A home longer than 259 characters is refused with the usage code, never
// cut to a shorter name: the installation that name would be is left alone.
TEST(ConfigPatcher, AHomeLongerThanItsLimitIsRefused) {
    const std::string base = nox_test::MakeTempFolder("long");
    ASSERT_LT(base.size() + 2, 259u);
    // An installation whose folder name is exactly 259 characters, and one
    // whose name goes on past it.
    const std::string second(200, 'a');
    // With a base of 20 characters the last part gets 37: 20 + 1 + 200 + 1 + 37 = 259. The length
    // is spread over two components because a single file name on Linux can't exceed 255 bytes.
    const std::string exact = base + "/" + second + "/" + std::string(259 - base.size() - second.size() - 2, 'b');
    ASSERT_EQ(259u, exact.size());
    // One character more, and cut to 259 it would name exact. Both installations exist, so
    // patching the wrong one would show in its tree.
    const std::string longer = exact + "2";
    MakeHome(kServerXml, exact);
    MakeHome(kServerXml, longer);
    // The program runs from a third installation, so its own log is written outside the two that
    // are compared.
    const std::string runner = MakeHome();
    const auto exactBefore = nox_test::HostTreeOf(exact + "/TOMCAT");
    const auto longerBefore = nox_test::HostTreeOf(longer + "/TOMCAT");
    // The lengths are 260, 261 and 560. The program measures the home as given, before it drops a
    // trailing slash.
    for (const std::string& home : {longer, longer + "/", exact + "/" + std::string(300, 'c')}) {
        SCOPED_TRACE(home.size());
        const nox_test::ProgramRun r = RunPatcher(runner, {"-home", home, "-port", "9090"});
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ("Invalid -home parameter " + home + "\n", r.out);
        EXPECT_EQ(exactBefore, nox_test::HostTreeOf(exact + "/TOMCAT"));
        EXPECT_EQ(longerBefore, nox_test::HostTreeOf(longer + "/TOMCAT"));
    }
    // 259 characters are the limit itself.
    const nox_test::ProgramRun r = RunPatcher(runner, {"-home", exact, "-port", "9090"});
    // The limit applies to the argument alone; the separator the program then appends makes 260
    // characters and is not counted.
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_TRUE(Contains(C14n(exact + "/TOMCAT/conf/server.xml"), "port=\"9090\""));
    EXPECT_EQ("http://localhost:9090/", Value(exact + "/TOMCAT/DOV.url", "URL"));
    EXPECT_EQ(longerBefore, nox_test::HostTreeOf(longer + "/TOMCAT"));
}

// Links planted below the home, at each level of the files' paths, that lead
// to another installation: the files they lead to are not touched, the run
// fails, the links stay, and the files reached without a link are still done.
TEST(ConfigPatcher, NoLinkBelowTheHomeIsFollowed) {
    struct Case {
        const char* name;
        const char* link;    // below the home, replaced by a link
        const char* target;  // below the other installation
        bool serverDone;     // server.xml reached and patched
        int shortcutsDone;   // how many shortcuts were patched
    } cases[] = {
        {"the web server's folder", "TOMCAT", "TOMCAT", false, 0},
        {"its conf folder", "TOMCAT/conf", "TOMCAT/conf", false, 4},
        {"server.xml", "TOMCAT/conf/server.xml", "TOMCAT/conf/server.xml", false, 4},
        {"a shortcut", "TOMCAT/DOV.url", "TOMCAT/DOV.url", true, 3},
    };
    // A link at conf or at server.xml leaves the four shortcuts reachable, since they lie directly
    // in TOMCAT. A link at TOMCAT is on the way to every file, so nothing is patched. A linked
    // shortcut costs only itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = MakeHome();
        const std::string other = MakeHome();
        // The real file or folder has to go first, because symlink fails on a name that exists.
        std::filesystem::remove_all(home + "/" + c.link);
        ASSERT_EQ(0, ::symlink((other + "/" + c.target).c_str(), (home + "/" + c.link).c_str()));
        const auto otherBefore = nox_test::HostTreeOf(other);
        const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", "9090"});
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ(otherBefore, nox_test::HostTreeOf(other));
        struct stat st {};
        // lstat looks at the link itself; stat would follow it and report the other installation's
        // file. A rename over the link would have left a regular file here.
        EXPECT_EQ(0, ::lstat((home + "/" + c.link).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (c.serverDone) {
            EXPECT_TRUE(Contains(C14n(home + "/TOMCAT/conf/server.xml"), "port=\"9090\""));
        }
        int done = 0;
        for (const char* name : kShortcutNames) {
            const std::string file = home + "/TOMCAT/" + name;
            // lstat still follows the folders before the last name. With TOMCAT linked it finds
            // the other installation's shortcuts, which are regular files on 8014, so the count
            // stays 0 unless the program wrote through the link.
            if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                Value(file, "URL") == "http://localhost:9090/")
                ++done;
        }
        EXPECT_EQ(c.shortcutsDone, done);
        // A refused link on the way to server.xml is logged with the "doesn't exist" text, as
        // UpdatePort uses it for any GetInfo error.
        EXPECT_TRUE(Contains(LogOf(home), c.serverDone ? "Update url shotcut file " : "The file doesn't exist"))
            << LogOf(home);
    }
}

// A shortcut is replaced whole beneath the home, keeping its mode; one in
// UTF-16LE stays so.
TEST(ConfigPatcher, AShortcutKeepsItsModeAndEncoding) {
    const std::string home = MakeHome();
    const std::string dov = home + "/TOMCAT/DOV.url", pyx = home + "/TOMCAT/PYX.url";
    // 0644 differs from the temporary file's 0600, so the check below fails if the old mode is not
    // applied.
    ASSERT_EQ(0, ::chmod(dov.c_str(), 0644));
    // The length 2 is given for the byte order mark, and the text after it is UTF-16LE. This
    // shortcut has no IconFile on purpose.
    nox_test::WriteHostFile(pyx, std::string("\xFF\xFE", 2) +
                                     plat::ToUtf16LeBytes(L"[InternetShortcut]\r\nURL=http://localhost:8014/\r\n"));
    const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", "9090"});
    EXPECT_EQ(0, r.exitCode) << LogOf(home);
    struct stat st {};
    ASSERT_EQ(0, ::stat(dov.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("http://localhost:9090/", Value(dov, "URL"));
    EXPECT_EQ("http://localhost:9090/favicon.ico", Value(dov, "IconFile"));
    // The whole file is compared, so the byte order mark and line ends must survive and no
    // IconFile may be added.
    EXPECT_EQ(
        std::string("\xFF\xFE", 2) + plat::ToUtf16LeBytes(L"[InternetShortcut]\r\nURL=http://localhost:9090/\r\n"),
        nox_test::ReadHostFile(pyx));
    // The missing IconFile in PYX.url causes this line; it is only a warning, which is why the
    // exit code above is still 0.
    EXPECT_TRUE(Contains(LogOf(home), "Read key value from file ")) << LogOf(home);
}

TEST(UrlCfg, ShortcutValues) {
    const std::string dir = nox_test::MakeTempFolder("url");
    struct Case {
        const char* what;
        std::string content;
        DWORD result;
        std::string url, icon;
    };
    // The cases cover each way through WithPort: digits after the last colon, a port inserted
    // after the host, and the fresh value where there is no colon. In "no URL" the icon must stay
    // on port 1, as the work stops at the URL. Only the fresh URL has no slash at its end.
    const Case cases[] = {
        {"port and slash", Shortcut("http://localhost:8014/", "http://localhost:8014/favicon.ico"), 0,
         "http://localhost:9090/", "http://localhost:9090/favicon.ico"},
        {"no port, a path", Shortcut("http://localhost/", "http://localhost/favicon.ico"), 0, "http://localhost:9090/",
         "http://localhost:9090/favicon.ico"},
        {"no port, no path", Shortcut("http://server", "https://server?x=1"), 0, "http://server:9090",
         "https://server:9090?x=1"},
        {"no colon", Shortcut("localhost", "favicon.ico"), 0, "http://localhost:9090",
         "http://localhost:9090/favicon.ico"},
        {"no IconFile", Shortcut("http://h:1/a", ""), 0, "http://h:9090/a", "<none>"},
        {"no URL", Shortcut("", "http://h:1/favicon.ico"), 0xFFFFFFFF, "<none>", "http://h:1/favicon.ico"},
        {"empty URL", "[InternetShortcut]\r\nURL=\r\n", 0xFFFFFFFF, "", "<none>"},
    };
    // The whole table runs without a logger and then with one; the results must not depend on it.
    for (bool withLog : {false, true}) {
        CDRLog log;
        CUrlCfg cfg(withLog ? &log : nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string file = dir + "/x.url";
            // The file is written anew for each case, so no case sees the values another one left.
            nox_test::WriteHostFile(file, c.content);
            EXPECT_EQ(c.result, cfg.SetConnectPort(plat::FromUtf8(file).c_str(), 9090));
            EXPECT_EQ(c.url, Value(file, "URL"));
            EXPECT_EQ(c.icon, Value(file, "IconFile"));
        }
    }
    CUrlCfg copy;
    copy = CUrlCfg(nullptr);
    // A missing file is not an error of its own: the read gives the default, so the result is the
    // same as for a missing URL.
    EXPECT_EQ(0xFFFFFFFFu, copy.SetConnectPort(plat::FromUtf8(dir + "/missing.url").c_str(), 9090));
    EXPECT_EQ(0xFFFFFFFFu, copy.SetIconFile(L"x", L"y"));
    EXPECT_EQ(0xFFFFFFFFu, copy.SetUlr(L"x", L"y"));
}

// Killed at any moment of its run, the program leaves server.xml whole: the
// old content or the new.
TEST(ConfigPatcher, KilledDuringTheRewriteLeavesTheOldOrTheNewFile) {
    const std::string home = MakeHome();
    const std::string file = home + "/TOMCAT/conf/server.xml";
    // The fixed seed repeats the same delays in each run of the test, though where they hit the
    // program still varies with the machine.
    std::mt19937 random(7);
    // The last entry is the content the file should have if the next round is killed before its
    // rename.
    std::vector<std::string> seen{kServerXml};
    int port = 9000;
    const int rounds = nox_test::LongTests() ? 200 : 20;
    for (int i = 0; i < rounds; ++i) {
        // Each round asks for a port not used before, starting at 9001, so finding it in the file
        // proves that this round's rename was reached.
        ++port;
        const pid_t pid = Start(home, {"-home", home, "-port", std::to_string(port)}, -1);
        // The delay is 0 to 39999 microseconds, so a kill can fall before, during or after the
        // rewrite. A program that has already ended stays a zombie until waitpid, so its id can't
        // yet belong to another process.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(pid, SIGKILL);
        // Waiting for the end makes sure that the process can't change the file while it is read
        // below.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string now = nox_test::ReadHostFile(file);
        std::string expectedNew = C14n(file);
        ASSERT_TRUE(Contains(now, "</Server>")) << "round " << i;
        ASSERT_EQ(0, nox_test::RunXmllintIfInstalled(file)) << "round " << i;
        const bool old = now == seen.back();
        const bool fresh = Contains(now, "port=\"" + std::to_string(port) + "\"");
        EXPECT_TRUE(old || fresh) << "round " << i;
        // If round 1 gets through, the file has port 9001, and round 2 must find exactly that
        // content or its own 9002. Without this entry an early kill in round 2 would be compared
        // with the first file and fail.
        if (fresh) seen.push_back(now);
    }
}

// A private Tomcat 10 instance answers on the port ConfigPatcher gave it.
TEST(ConfigPatcher, TomcatAnswersOnTheNewPort) {
    if (::access("/usr/bin/tomcat10-instance-create", X_OK) != 0 || ::access("/usr/share/tomcat10/bin", X_OK) != 0)
        GTEST_SKIP() << "needs tomcat10-user (tomcat10-instance-create)";
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl";
    // MakeHome is used for the program in BIN. Its TOMCAT folder is removed next so that the
    // instance tool can create a real one under that name.
    const std::string home = MakeHome();
    (void)std::system(("rm -rf " + home + "/TOMCAT").c_str());
    const uint16_t first = nox_test::FreeLoopbackPort(), control = nox_test::FreeLoopbackPort();
    ASSERT_EQ(0, std::system(("tomcat10-instance-create -p " + std::to_string(first) + " -c " +
                              std::to_string(control) + " " + home + "/TOMCAT >/dev/null 2>&1")
                                 .c_str()));
    // The removal took the shortcuts along, so they are written again. They have no IconFile,
    // which gives a warning and does not fail the run.
    for (const char* name : kShortcutNames)
        nox_test::WriteHostFile(home + "/TOMCAT/" + name,
                                Shortcut("http://localhost:" + std::to_string(first) + "/", ""));
    const std::string file = home + "/TOMCAT/conf/server.xml";
    std::string expected = C14n(file);
    // The closing quote keeps a port such as 808 from matching the start of 8080.
    const std::string firstAttr = "port=\"" + std::to_string(first) + "\"";
    const uint16_t port = nox_test::FreeLoopbackPort();
    ASSERT_NE(std::string::npos, expected.find(firstAttr));
    expected.replace(expected.find(firstAttr), firstAttr.size(), "port=\"" + std::to_string(port) + "\"");

    const nox_test::ProgramRun r = RunPatcher(home, {"-home", home, "-port", std::to_string(port)});
    ASSERT_EQ(0, r.exitCode) << LogOf(home);
    EXPECT_EQ(expected, C14n(file));

    // CATALINA_BASE is the private instance with the patched server.xml and CATALINA_HOME the
    // installed program files. CATALINA_PID makes the scripts write the process id to a file,
    // which the cleanup below reads.
    const std::string env = "JAVA_HOME=" + std::string(NOX_JAVA_HOME) + " CATALINA_BASE=" + home +
                            "/TOMCAT CATALINA_HOME=/usr/share/tomcat10 CATALINA_PID=" + home + "/tomcat.pid ";
    ASSERT_EQ(0, std::system((env + "/usr/share/tomcat10/bin/startup.sh >/dev/null 2>&1").c_str()));
    std::string answer;
    // startup.sh returns while the server is still coming up, so the page is asked for repeatedly.
    // With half a second of sleep and at most 2 seconds of curl per try, 120 tries take up to
    // about 300 seconds.
    for (int i = 0; i < 120 && !Contains(answer, "Apache Tomcat"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        answer = nox_test::RunAndCapture("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/");
    }
    (void)std::system((env + "/usr/share/tomcat10/bin/shutdown.sh >/dev/null 2>&1").c_str());
    // Whatever the shutdown did, the instance's process ends here.
    const std::string pidText = nox_test::ReadHostFile(home + "/tomcat.pid");
    // An empty or unreadable number gives 0. The tests for a value above 0 matter because kill
    // with 0 would signal the test's own process group.
    const pid_t tomcat = static_cast<pid_t>(std::atol(pidText.c_str()));
    // Signal 0 only asks whether the process exists. It gets 50 waits of 200 ms, about 10 seconds,
    // to end by itself.
    for (int i = 0; tomcat > 0 && ::kill(tomcat, 0) == 0 && i < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The answer is checked after this, and with EXPECT, so a wrong page does not leave the server
    // running.
    if (tomcat > 0) ::kill(tomcat, SIGKILL);
    // An instance without applications answers with its own status page.
    EXPECT_TRUE(Contains(answer, "Apache Tomcat")) << answer;
}
