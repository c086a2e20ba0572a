// JobClient's commands run as a user runs them, each a process of its own in
// this test program's data root: backups of sample disks made by JobEngine,
// then browse, convert, archive and archive-restore, mount, mounts and
// dismount over what the engine itself wrote; watch and cancel of ids no job
// has; and every command with wrong arguments, which must say so, exit
// non-zero and change nothing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuseDiskFile.h"
#include "HostAccounts.h"
#include "LoopDisks.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

namespace fs = std::filesystem;
using nox_test::HostAccount;
using nox_test::RunTool;

struct Outcome {
    int code = -1;
    std::string out, err;
};

// One of the programs beside this test program, input on its standard input.
Outcome Program(const char* name, const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{nox_test::ProgramFolder() + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    r.code = RunTool(argv, &r.out, input, &r.err);
    return r;
}

Outcome Client(const std::vector<std::string>& args, const std::string& input = "") {
    return Program("JobClient", args, input);
}

Outcome EngineRun(const std::vector<std::string>& args, const std::string& input = "") {
    return Program("JobEngine", args, input);
}

// A file only its owner may read, holding text.
std::string PrivateFile(const std::string& path, const std::string& text) {
    nox_test::WriteHostFile(path, text);
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string Engine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{nox_test::ProgramFolder() + "/JobEngine"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    const int rc = RunTool(argv, &out, "", &err);
    return rc == 0 ? std::string() : "JobEngine " + args[0] + " failed (" + std::to_string(rc) + "): " + err;
}

// Every file below a folder with its bytes (what "nothing changed" compares).
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        files[it->path().string()] = it->is_regular_file(ec) ? nox_test::ReadHostFile(it->path().string()) : "<dir>";
    return files;
}

std::string Install() { return nox_test::TestDataRoot() + "/Installation"; }

// The programs this process runs, while the object lives, keep their state
// (registry, key store, installation, named objects) under a data root of
// their own, with the same empty name table as the process's own.
struct OwnDataRoot {
    std::string path, before;
    explicit OwnDataRoot(std::string folder) : path(std::move(folder)) {
        fs::create_directories(path + "/resolver");
        nox_test::WriteHostFile(path + "/resolver/hosts", "");
        if (const char* env = std::getenv("NOX_DATA_ROOT")) before = env;
        ::setenv("NOX_DATA_ROOT", path.c_str(), 1);
    }
    ~OwnDataRoot() {
        if (before.empty())
            ::unsetenv("NOX_DATA_ROOT");
        else
            ::setenv("NOX_DATA_ROOT", before.c_str(), 1);
    }
    OwnDataRoot(const OwnDataRoot&) = delete;
    OwnDataRoot& operator=(const OwnDataRoot&) = delete;
};

// One destination with a full session of a plain sample disk, made once.
struct Backed {
    std::string why, folder, disk, dest;
};

const Backed& PlainBackup() {
    static Backed b = [] {
        Backed out;
        out.folder = nox_test::MakeTempFolder("plain");
        out.disk = out.folder + "/disk.img";
        out.dest = out.folder + "/dest";
        if ((out.why = Engine({"makedisk", out.disk, "12", "5"})) != "") return out;
        const Outcome r = Client({"backup", "--source", out.disk, "--dest", out.dest, "--full", "--quiet"});
        if (r.code != 0) out.why = "backup: " + r.out + r.err;
        return out;
    }();
    return b;
}

TEST(JobClientInstallation, ARunWithoutARegisteredInstallationLaysOneOutUnderTheDataRoot) {
    const Outcome r = Client({"mounts"});
    ASSERT_EQ(0, r.code) << r.err;
    for (const char* sub : {"/BIN", "/Configuration", "/Logs"}) EXPECT_TRUE(fs::is_directory(Install() + sub)) << sub;
    EXPECT_TRUE(fs::exists(Install() + "/BIN/libShareConnector.so"));
    for (const wchar_t* key : {L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath", L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane"}) {
        plat::RegKey k;
        std::wstring path;
        ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, key)) << plat::ToUtf8(key);
        ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(k.get(), L"Path", &path));
        EXPECT_EQ(Install(), plat::ToUtf8(path)) << "not the build's folder " << nox_test::ProgramFolder();
    }
}

TEST(JobClientJobs, WatchAndCancelOfAnIdNoJobHasSaySoAndExitFour) {
    for (const char* verb : {"watch", "cancel"}) {
        const Outcome r = Client({verb, "987654"});
        EXPECT_EQ(4, r.code) << verb << ": " << r.out;
        EXPECT_NE(std::string::npos, r.err.find("no running job has the id 987654")) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("requested")) << r.out;
    }
}

TEST(JobClientJobs, ABackupLeavesNoJobScriptInTheInstallation) {
    ASSERT_EQ("", PlainBackup().why);
    for (const auto& entry : fs::directory_iterator(Install()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("QxJobScript")) << entry.path();
}

// A session the destination does not hold is named as such, with the
// sessions it does hold, before any job starts; nothing is written.
TEST(JobClientJobs, ARestoreOrCopyOfASessionTheDestinationLacksListsTheSessionsItHolds) {
    const Backed& b = PlainBackup();
    ASSERT_EQ("", b.why);
    const std::string target = nox_test::MakeTempFolder("lacking") + "/target";
    for (const char* verb : {"restore", "copy"}) {
        const Outcome r = Client({verb, "--dest", b.dest, "--session", "2", "--target", target});
        EXPECT_EQ(1, r.code) << verb << ": " << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("holds no session 2; it holds sessions 1")) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("started")) << r.out;
        EXPECT_FALSE(fs::exists(target)) << verb;
    }
}

// A mount or a volume listing of a session the destination lacks says so,
// with the sessions it holds, and mounts nothing.
TEST(JobClientJobs, AMountOrBrowseOfASessionTheDestinationLacksListsTheSessionsItHolds) {
    const Backed& b = PlainBackup();
    ASSERT_EQ("", b.why);
    const std::string mountPoint = nox_test::MakeTempFolder("lacking-mount");
    const struct {
        std::vector<std::string> args;
        const char* command;
    } cases[] = {
        {{"mount", "2", "1", mountPoint, "--dest", b.dest, "--detach"}, "mount"},
        {{"browse", "--dest", b.dest, "--session", "2"}, "browse"},
        {{"browse", "--dest", b.dest, "--session", "2", "--volume", "1"}, "browse"},
    };
    for (const auto& c : cases) {
        const Outcome r = Client(c.args);
        EXPECT_EQ(1, r.code) << c.args[0] << ": " << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("JobClient ") + c.command + ": the destination " + b.dest +
                                                " holds no session 2; it holds sessions 1"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("cannot be read")) << r.err;
        EXPECT_TRUE(fs::is_empty(mountPoint));
    }
}

// The usage names the drive table an archive's folder must lie on, and
// --help prints it on standard output with a zero exit.
TEST(JobClientJobs, HelpPrintsTheUsageWithTheDriveTable) {
    const Outcome r = Client({"--help"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("usage: JobClient backup")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("paths.conf")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("--quiet")) << r.out;
}

// A folder off the drives is answered with the very line of the drive table
// that would put it on one (its parent as a drive), and the table's file.
TEST(JobClientJobs, AnArchiveOfAFolderOffTheDrivesNamesTheLineToAddAndTheFile) {
    const std::string folder = fs::weakly_canonical(nox_test::MakeTempFolder("off-the-drives")).string();
    const std::string table = nox_test::TestDataRoot() + "/paths.conf";
    for (const char* verb : {"archive", "archive-restore"}) {
        std::vector<std::string> args = {verb, folder, "--dest", folder + "/arch"};
        if (std::string(verb) == "archive-restore") args.insert(args.end(), {"--target", folder + "/out"});
        const Outcome r = Client(args);
        EXPECT_EQ(2, r.code) << verb << ": " << r.out << r.err;
        const std::string said = r.err;
        EXPECT_NE(std::string::npos, said.find(std::string("JobClient ") + verb + ": " + folder + " lies on no drive"))
            << said;
        const size_t line = said.find(": = " + fs::path(folder).parent_path().string() + "\" to " + table);
        ASSERT_NE(std::string::npos, line) << said;
        ASSERT_GE(line, 3u);
        EXPECT_EQ('"', said[line - 2]) << said;
        EXPECT_TRUE(said[line - 1] >= 'D' && said[line - 1] <= 'Z') << said;
        EXPECT_FALSE(fs::exists(folder + "/arch")) << verb;
        EXPECT_FALSE(fs::exists(folder + "/out")) << verb;
    }
}

TEST(JobClientBrowse, ListsTheRecoveryPointsAndTheVolumesOfASession) {
    const Backed& b = PlainBackup();
    ASSERT_EQ("", b.why);
    Outcome r = Client({"browse", "--dest", b.dest});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("session 1 ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Full  Finished")) << r.out;
    r = Client({"browse", "--dest", b.dest, "--session", "1"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(0u, r.out.find("1  ")) << r.out;
    r = Client({"browse", "--dest", b.dest, "--session", "9"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("session 9")) << r.err;
}

TEST(JobClientConvert, ASessionBecomesAVmdkEqualToItsDiskAndLeavesNoHeartbeat) {
    const Backed& b = PlainBackup();
    ASSERT_EQ("", b.why);
    const std::string vm = nox_test::MakeTempFolder("vm");
    Outcome r = Client({"convert", "1", "--dest", b.dest, "--vmdk", vm});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("100%")) << "a progress bar: " << r.out;
    const std::string vmdk = vm + "/S0000000001-disk0000000001.vmdk";
    ASSERT_TRUE(fs::exists(vmdk)) << r.out;
    for (const auto& entry : fs::directory_iterator(b.dest + "/VStore/S0000000001"))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("HartFile")) << entry.path();
    EXPECT_TRUE(fs::exists(nox_test::TestDataRoot() + "/VmdkStream.ini"));
    if (!nox_test::FindTool("qemu-img").empty()) {
        std::string out, err;
        EXPECT_EQ(0, RunTool({"qemu-img", "check", vmdk}, &out, "", &err)) << out << err;
        EXPECT_EQ(0, RunTool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", vmdk, b.disk}, &out, "", &err))
            << out << err;
    }
    // A second conversion into the same folder changes nothing there.
    const auto before = Tree(vm);
    r = Client({"convert", "1", "--dest", b.dest, "--vmdk", vm});
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("exists already")) << r.err;
    EXPECT_EQ(before, Tree(vm));
    // A session the destination does not hold.
    r = Client({"convert", "4", "--dest", b.dest, "--vmdk", vm});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("holds no session 4; it holds intact sessions 1")) << r.err;
    EXPECT_EQ(before, Tree(vm));
}

// An incremental session's disk file holds only what changed: its VMDK is
// the whole disk as it was at that session all the same.
TEST(JobClientConvert, AnIncrementalSessionBecomesTheWholeDiskAtThatSession) {
    if (nox_test::FindTool("qemu-img").empty()) GTEST_SKIP() << "qemu-img is not installed";
    const std::string folder = nox_test::MakeTempFolder("chain");
    const std::string disk = folder + "/disk.img", dest = folder + "/dest", vm = folder + "/vm";
    ASSERT_EQ("", Engine({"makedisk", disk, "12", "8"}));
    Outcome r = Client({"backup", "--source", disk, "--dest", dest, "--full", "--quiet"});
    ASSERT_EQ(0, r.code) << r.err;
    for (const char* seed : {"1", "2"}) {
        ASSERT_EQ("", Engine({"mutate", disk, "10", seed}));
        r = Client({"backup", "--source", disk, "--dest", dest, "--quiet"});
        ASSERT_EQ(0, r.code) << r.err;
        ASSERT_NE(std::string::npos, r.out.find("(incremental)")) << r.out;
    }
    r = Client({"convert", "3", "--dest", dest, "--vmdk", vm});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    std::string out, err;
    EXPECT_EQ(0,
              RunTool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", vm + "/S0000000003-disk0000000001.vmdk", disk},
                      &out, "", &err))
        << out << err;
}

TEST(JobClientConvert, AFailedConversionKeepsNeitherItsDisksNorTheirHeartbeats) {
    const std::string folder = nox_test::MakeTempFolder("lost");
    const std::string disk = folder + "/disk.img", dest = folder + "/dest", vm = folder + "/vm";
    ASSERT_EQ("", Engine({"makedisk", disk, "4", "9"}));
    Outcome r = Client({"backup", "--source", disk, "--dest", dest, "--full", "--quiet"});
    ASSERT_EQ(0, r.code) << r.err;
    // The session's disk cut after its header (a damaged destination): its
    // target disk is made, its conversion fails.
    const std::string session = dest + "/VStore/S0000000001";
    fs::resize_file(session + "/disk0000000001.Nox", 16384);
    const auto before = Tree(session);
    r = Client({"convert", "1", "--dest", dest, "--vmdk", vm});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("was not converted")) << r.err.substr(r.err.rfind("JobClient"));
    EXPECT_TRUE(Tree(vm).empty());
    EXPECT_EQ(before, Tree(session));
}

// The recovery points browse lists for a destination, ascending; with
// intactOnly, those it does not list as damaged.
std::vector<unsigned> RecoveryPoints(const std::string& dest, std::string* text = nullptr, bool intactOnly = false) {
    const Outcome r = Client({"browse", "--dest", dest});
    if (text) *text = r.out;
    std::vector<unsigned> points;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "session %u ", &n) != 1) continue;
        if (!intactOnly || line.find("  Damaged  ") == std::string::npos) points.push_back(n);
    }
    std::sort(points.begin(), points.end());
    return points;
}

// The time a session of dest recorded in its BackupInfo.XML ("HH:MM:SS");
// empty without one.
std::string RecordedTime(const std::string& dest, unsigned session) {
    const std::string info =
        nox_test::ReadHostFile(dest + "/VStore/S000000000" + std::to_string(session) + "/BackupInfo.XML");
    const size_t at = info.find("<Time>");
    return at == std::string::npos ? std::string() : info.substr(at + 6, 8);
}

// Two sources backed up to one destination at once: their sessions often end
// within the same second, and each stays a recovery point of its own. Tries
// until a pair shares its recorded time (both are listed either way).
TEST(JobClientBrowse, TwoSessionsEndingInOneSecondAreBothListed) {
    const std::string folder = nox_test::MakeTempFolder("together");
    const std::string a = folder + "/a.img", b = folder + "/b.img";
    ASSERT_EQ("", Engine({"makedisk", a, "4", "5"}));
    ASSERT_EQ("", Engine({"makedisk", b, "4", "6"}));
    for (int attempt = 1; attempt <= 8; ++attempt) {
        const std::string dest = folder + "/dest-" + std::to_string(attempt);
        std::vector<pid_t> jobs;
        for (const std::string* disk : {&a, &b})
            jobs.push_back(nox_test::RunInChild([&, disk] {
                return Client({"backup", "--source", *disk, "--dest", dest, "--full", "--quiet", "--compress", "0"})
                    .code;
            }));
        for (pid_t job : jobs) ASSERT_EQ(0, nox_test::WaitChild(job));
        std::string listing;
        const std::vector<unsigned> points = RecoveryPoints(dest, &listing);
        const std::string first = RecordedTime(dest, 1), second = RecordedTime(dest, 2);
        ASSERT_EQ((std::vector<unsigned>{1, 2}), points)
            << listing << "session 1 at " << first << ", session 2 at " << second;
        if (!first.empty() && first == second) return;
    }
    GTEST_SKIP() << "no two sessions ended within one second in 8 tries";
}

// `JobClient backup --keep 2` whose JobEngine program is SIGKILLed while its
// retention merges session 1 into session 2: at a chosen stop check of the
// merge (each step boundary of the purge and points within its data merge),
// where the program holds for the test (NOX_JOBENGINE_HOLD_FILE). After the
// kill every recovery point listed intact restores equal to its source, and
// the next two backups with retention succeed, after which the two newest
// sessions are the only recovery points listed and restore equal. Sessions
// written without compression hold VHD images under the native names;
// encrypted ones are read back with their password (NOX_LONG_TESTS=1 only,
// as the retention tests kill encrypted merges in CI). The short form kills
// at a spread of the checks, NOX_LONG_TESTS=1 at every one.
TEST(JobClientRetention, AJobEngineKilledInItsRetentionMergeCostsNoRecoveryPoint) {
    const std::string folder = nox_test::MakeTempFolder("killed");
    const std::string disk = folder + "/disk.img", dest = folder + "/dest", hold = folder + "/hold";
    const std::string password = folder + "/password";
    nox_test::WriteHostFile(password, "retention key\n");
    ASSERT_EQ(0, ::chmod(password.c_str(), 0600));
    const struct {
        const char* name;
        std::vector<std::string> options;  // of each backup and restore
        int shortCuts;                     // how many the short form makes (0: the long form only)
    } cases[] = {{"compressed", {"--compress", "1"}, 3},
                 {"uncompressed", {"--compress", "0"}, 1},
                 {"encrypted", {"--compress", "1", "--encrypt", "--password-file", password}, 0}};
    std::vector<std::string> options;
    const auto source = [&](unsigned session) { return folder + "/source-" + std::to_string(session); };
    const auto restoresEqual = [&](unsigned session) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        const std::string target = folder + "/restored.img";
        fs::remove(target);
        std::vector<std::string> args{"restore",  "--dest", dest,     "--session", std::to_string(session),
                                      "--target", target,   "--quiet"};
        const auto file = std::find(options.begin(), options.end(), "--password-file");
        if (file != options.end()) args.insert(args.end(), file, file + 2);
        const Outcome r = Client(args);
        EXPECT_EQ(0, r.code) << r.out << r.err;
        EXPECT_TRUE(nox_test::ReadHostFile(target) == nox_test::ReadHostFile(source(session)));
    };
    const auto backup = [&](unsigned session, const std::vector<std::string>& more) {
        if (session > 1) {
            EXPECT_EQ("", Engine({"mutate", disk, "10", std::to_string(session)}));
        }
        fs::copy_file(disk, source(session), fs::copy_options::overwrite_existing);
        std::vector<std::string> args{"backup", "--source", disk, "--dest", dest, "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), more.begin(), more.end());
        return Client(args);
    };
    for (const auto& c : cases) {
        if (c.shortCuts == 0 && !nox_test::LongTests()) continue;
        SCOPED_TRACE(c.name);
        options = c.options;
        const std::string base = folder + "/base-" + c.name;
        fs::remove_all(dest);
        ASSERT_EQ("", Engine({"makedisk", disk, "4", "5"}));
        for (unsigned s = 1; s <= 2; ++s) {
            const Outcome r = backup(s, s == 1 ? std::vector<std::string>{"--full"} : std::vector<std::string>{});
            ASSERT_EQ(0, r.code) << r.out << r.err;
        }
        fs::copy(dest, base, fs::copy_options::recursive);
        fs::copy_file(disk, base + ".img");
        // The uncut run: how many stop checks the merge makes.
        ::setenv("NOX_JOBENGINE_HOLD_FILE", hold.c_str(), 1);
        ::unsetenv("NOX_JOBENGINE_HOLD_AT");
        Outcome r = backup(3, {"--keep", "2"});
        ASSERT_EQ(0, r.code) << r.out << r.err;
        const unsigned checks = static_cast<unsigned>(std::atoi(nox_test::ReadHostFile(hold).c_str()));
        ASSERT_GE(checks, 6u) << "the merge's stop checks";
        // Stops here on a wrong list, which leaves the destination as it is,
        // and names the time each session recorded.
        const auto stamps = [&] {
            std::string text;
            for (unsigned s = 1; s <= 3; ++s) {
                const std::string time = RecordedTime(dest, s);
                text += "\nsession " + std::to_string(s) + (time.empty() ? std::string(": no time") : " at " + time);
            }
            return text;
        };
        std::string listing;
        ASSERT_EQ((std::vector<unsigned>{2, 3}), RecoveryPoints(dest, &listing)) << r.out << listing << stamps();
        std::vector<unsigned> cuts;
        if (nox_test::LongTests()) {
            for (unsigned k = 1; k <= checks; ++k) cuts.push_back(k);
        } else if (c.shortCuts == 3) {
            // One before each of the purge's seven steps and one for its plan
            // entry, the others within its data merge (the third step): after
            // the index moves, in the middle of the data merge, after the
            // disk moves and the base rename.
            cuts = {4, (checks + 1) / 2, checks - 2};
        } else {
            cuts = {(checks + 1) / 2};
        }
        for (unsigned k : cuts) {
            SCOPED_TRACE(::testing::Message() << "killed at stop check " << k << " of " << checks);
            fs::remove_all(dest);
            fs::remove(hold);
            fs::copy(base, dest, fs::copy_options::recursive);
            fs::copy_file(base + ".img", disk, fs::copy_options::overwrite_existing);
            ::setenv("NOX_JOBENGINE_HOLD_AT", std::to_string(k).c_str(), 1);
            const pid_t client = nox_test::RunInChild([&] { return backup(3, {"--keep", "2"}).code; });
            // The engine holds at the check and names itself; then it is
            // killed. A job that ends first never reached the check.
            pid_t engine = 0;
            int status = 0;
            while (engine == 0 && ::waitpid(client, &status, WNOHANG) == 0) {
                engine = static_cast<pid_t>(std::atoi(nox_test::ReadHostFile(hold).c_str()));
                if (engine == 0) ::usleep(10000);
            }
            ASSERT_GT(engine, 0) << "the job ended before its merge reached the check";
            ASSERT_EQ(0, ::kill(engine, SIGKILL));
            EXPECT_EQ(1, nox_test::WaitChild(client)) << "the killed job is reported failed";
            ::unsetenv("NOX_JOBENGINE_HOLD_AT");
            ::unsetenv("NOX_JOBENGINE_HOLD_FILE");
            // Every recovery point listed restores equal at once; the
            // sessions the merge keeps are among them. The session the merge
            // took out of the index is listed as damaged until the next
            // retention finishes the merge.
            std::string browsed;
            const std::vector<unsigned> listed = RecoveryPoints(dest, &browsed, true);
            SCOPED_TRACE(browsed);
            for (unsigned s : {2u, 3u})
                EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), s)) << "session " << s;
            for (unsigned s : listed) restoresEqual(s);
            // The next two backups with retention succeed.
            for (unsigned s = 4; s <= 5; ++s) {
                r = backup(s, {"--keep", "2"});
                EXPECT_EQ(0, r.code) << "session " << s << ": " << r.out << r.err;
            }
            EXPECT_EQ((std::vector<unsigned>{4, 5}), RecoveryPoints(dest));
            for (unsigned s : RecoveryPoints(dest)) restoresEqual(s);
            ::setenv("NOX_JOBENGINE_HOLD_FILE", hold.c_str(), 1);
            if (HasFailure()) break;
        }
        ::unsetenv("NOX_JOBENGINE_HOLD_FILE");
        ::unsetenv("NOX_JOBENGINE_HOLD_AT");
        if (HasFailure()) return;
    }
}

TEST(JobClientArchive, AFolderArchivedRestoresEqualAndTheJobListsAreGone) {
    // A folder on drive M (its default folder in the data root).
    const std::string drive = nox_test::TestDataRoot() + "/drives/M";
    const std::string src = drive + "/tree";
    fs::create_directories(src + "/sub/deeper");
    nox_test::WriteHostFile(src + "/a.txt", "hello\n");
    nox_test::WriteHostFile(src + "/empty", "");
    std::string big(1500000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
    nox_test::WriteHostFile(src + "/sub/deeper/big.bin", big);
    const std::string archive = nox_test::MakeTempFolder("archive");
    // --quiet, common to every command, leaves out the progress bar (whose
    // last line a run without it prints).
    Outcome r = Client({"archive", src, "--dest", archive, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("3 files archived")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("  [")) << r.out;
    const std::string target = nox_test::MakeTempFolder("restored") + "/out";
    r = Client({"archive-restore", src, "--dest", archive, "--target", target});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  [")) << r.out;
    std::map<std::string, std::string> expected, restored;
    for (const auto& [path, bytes] : Tree(src)) expected[path.substr(src.size())] = bytes;
    for (const auto& [path, bytes] : Tree(target)) restored[path.substr(target.size())] = bytes;
    EXPECT_EQ(expected, restored);
    for (const auto& entry : fs::directory_iterator(Install())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find("ArchiveSources") == std::string::npos &&
                    name.find("ArchiveRestores") == std::string::npos && name.find("JobScript") == std::string::npos)
            << name;
    }
}

// A folder archived to two destinations, a file deleted in between: the
// restore from the second lists the files of that destination's catalog,
// not those the first keeps too, and restores the folder as it was archived there.
TEST(JobClientArchive, ARestoreListsTheFilesOfItsOwnDestination) {
    const std::string src = nox_test::TestDataRoot() + "/drives/M/twodest";
    fs::create_directories(src + "/sub");
    nox_test::WriteHostFile(src + "/kept.txt", "kept\n");
    nox_test::WriteHostFile(src + "/sub/gone.txt", "gone later\n");
    const std::string first = nox_test::MakeTempFolder("archive-first"),
                      second = nox_test::MakeTempFolder("archive-second");
    Outcome r = Client({"archive", src, "--dest", first, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    fs::remove(src + "/sub/gone.txt");
    r = Client({"archive", src, "--dest", second, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    const std::string target = nox_test::MakeTempFolder("restored-second") + "/out";
    r = Client({"archive-restore", src, "--dest", second, "--target", target, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("1 files restored")) << r.out;
    std::map<std::string, std::string> restored;
    for (const auto& [path, bytes] : Tree(target)) restored[path.substr(target.size())] = bytes;
    EXPECT_EQ((std::map<std::string, std::string>{{"/kept.txt", "kept\n"}}), restored);
    // The first destination still restores both.
    const std::string again = nox_test::MakeTempFolder("restored-first") + "/out";
    r = Client({"archive-restore", src, "--dest", first, "--target", again, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("2 files restored")) << r.out;
    EXPECT_EQ("gone later\n", nox_test::ReadHostFile(again + "/sub/gone.txt"));
    for (const auto& entry : fs::directory_iterator(Install()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("ArchiveCatalog")) << entry.path();
}

// A drive whose line in the data root's paths.conf maps a folder: the folder
// itself (the drive's root, "X:\") or, for a drive on the host's root "/", a
// folder below it archives twice and restores whole, newest and oldest version.
struct DriveCase {
    const char* name;
    const char* letter;
    bool onHostRoot;  // the drive's line maps "/" and the tree is a folder below it
};

class JobClientArchiveDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(JobClientArchiveDrive, ArchivesAndRestoresEqual) {
    const DriveCase& c = GetParam();
    const std::string folder = nox_test::MakeTempFolder("drive");
    const std::string src = folder + "/tree";
    // The line goes again when the case ends, so that no other case finds its folders on this drive.
    const std::string conf = nox_test::TestDataRoot() + "/paths.conf";
    struct Restore {
        std::string conf, before;
        bool existed;
        ~Restore() {
            if (existed)
                nox_test::WriteHostFile(conf, before);
            else
                fs::remove(conf);
        }
    } restore{conf, fs::exists(conf) ? nox_test::ReadHostFile(conf) : "", fs::exists(conf)};
    nox_test::WriteHostFile(conf, restore.before + "\n" + c.letter + ": = " + (c.onHostRoot ? "/" : src) + "\n");
    fs::create_directories(src + "/sub/deeper");
    nox_test::WriteHostFile(src + "/top.txt", "at the root\n");
    nox_test::WriteHostFile(src + "/sub/mid.txt", "in a folder\n");
    nox_test::WriteHostFile(src + "/sub/deeper/low.bin", std::string(70000, 'z'));
    const std::string archive = folder + "/archive";
    const auto tree = [](const std::string& top) {
        std::map<std::string, std::string> files;
        for (const auto& [path, bytes] : Tree(top)) files[path.substr(top.size())] = bytes;
        return files;
    };
    Outcome r = Client({"archive", src, "--dest", archive, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    std::string windows = std::string(c.letter) + (c.onHostRoot ? ":\\" + src.substr(1) : ":\\");
    for (char& ch : windows)
        if (ch == '/') ch = '\\';
    EXPECT_NE(std::string::npos, r.out.find("of " + windows + " to")) << r.out;
    const auto first = tree(src);
    nox_test::WriteHostFile(src + "/top.txt", "at the root, second version\n");
    r = Client({"archive", src, "--dest", archive, "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("3 files archived")) << r.out;
    for (const char* version : {"", "1"}) {
        const std::string target = folder + "/restored" + version;
        std::vector<std::string> args{"archive-restore", src, "--dest", archive, "--target", target, "--quiet"};
        if (*version) args.insert(args.end(), {"--version", version});
        r = Client(args);
        ASSERT_EQ(0, r.code) << "version " << version << ": " << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("3 files restored")) << r.out;
        EXPECT_EQ(*version ? first : tree(src), tree(target)) << "version " << version;
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, JobClientArchiveDrive,
                         ::testing::Values(DriveCase{"drive_root", "D", false},
                                           DriveCase{"folder_of_a_drive_on_the_host_root", "R", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Wrong arguments: a message, a non-zero exit, and nothing changed in the
// world the command was pointed at.
struct WrongCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the case's folder
    int code;
    const char* says;
};

class JobClientWrongArguments : public ::testing::TestWithParam<WrongCase> {};

TEST_P(JobClientWrongArguments, SayWhatIsWrongAndChangeNothing) {
    const WrongCase& c = GetParam();
    const std::string world = nox_test::MakeTempFolder("world");
    fs::create_directories(world + "/dest");
    fs::create_directories(world + "/folder");
    nox_test::WriteHostFile(world + "/folder/file.txt", "x");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? world + a.substr(1) : a);
    const auto before = Tree(world);
    const Outcome r = Client(args);
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(before, Tree(world));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, JobClientWrongArguments,
    ::testing::Values(
        WrongCase{"unknown_verb", {"frobnicate"}, 2, "usage"},
        WrongCase{"watch_not_a_number", {"watch", "abc"}, 2, "usage"},
        WrongCase{"mount_no_dest", {"mount", "1", "1", "@/folder"}, 2, "usage: JobClient mount"},
        WrongCase{"mount_session_zero", {"mount", "0", "1", "@/folder", "--dest", "@/dest"}, 2, "usage"},
        WrongCase{"mount_point_missing", {"mount", "1", "1", "@/nowhere", "--dest", "@/dest"}, 2, "no existing folder"},
        WrongCase{"mount_unknown_option",
                  {"mount", "1", "1", "@/folder", "--dest", "@/dest", "--rw"},
                  2,
                  "unknown option --rw"},
        WrongCase{"dismount_nothing_there", {"dismount", "@/folder"}, 1, "no session volume is mounted"},
        WrongCase{"dismount_two_words", {"dismount", "a", "b"}, 2, "usage"},
        WrongCase{"mounts_extra_word", {"mounts", "now"}, 2, "usage"},
        WrongCase{"browse_no_dest", {"browse"}, 2, "usage"},
        WrongCase{"browse_volume_without_session", {"browse", "--dest", "@/dest", "--volume", "1"}, 2, "usage"},
        WrongCase{"browse_no_recovery_point", {"browse", "--dest", "@/dest"}, 1, "no recovery point"},
        WrongCase{"convert_no_vmdk", {"convert", "1", "--dest", "@/dest"}, 2, "usage"},
        WrongCase{"convert_dest_missing", {"convert", "1", "--dest", "@/nowhere", "--vmdk", "@/vm"}, 2, "no folder"},
        WrongCase{"convert_not_a_destination",
                  {"convert", "1", "--dest", "@/dest", "--vmdk", "@/vm"},
                  1,
                  "no intact session"},
        WrongCase{"archive_no_dest", {"archive", "@/folder"}, 2, "usage"},
        WrongCase{"archive_a_file", {"archive", "@/folder/file.txt", "--dest", "@/arch"}, 2, "is no folder"},
        WrongCase{"archive_off_the_drives", {"archive", "@/folder", "--dest", "@/arch"}, 2, "no drive"},
        WrongCase{"archive_keep_zero", {"archive", "@/folder", "--dest", "@/arch", "--keep", "0"}, 2, "usage"},
        WrongCase{"archive_restore_no_target", {"archive-restore", "@/folder", "--dest", "@/arch"}, 2, "usage"},
        WrongCase{"archive_restore_value_missing", {"archive-restore", "@/folder", "--dest"}, 2, "needs a value"},
        WrongCase{"account_password_file_others_read",
                  {"account", "--user", "root", "--password-file", "@/folder/file.txt"},
                  2,
                  "mode 0600"},
        WrongCase{"account_both_inputs",
                  {"account", "--password-stdin", "--password-file", "@/folder/file.txt"},
                  2,
                  "usage: JobClient account"},
        WrongCase{"account_a_word", {"account", "root"}, 2, "usage: JobClient account"},
        WrongCase{"account_no_password", {"account", "--user", "root"}, 2, "no password was given"},
        WrongCase{"account_no_name_nor_password", {"account"}, 2, "fewer than 2 lines"}),
    [](const auto& p) { return std::string(p.param.name); });

// Mounting needs root, FUSE, loop devices and the tools of the sample disk.
std::string WhyNoMount() {
    if (std::string why = nox_test::LoopDisksUsable(); !why.empty()) return why;
    if (std::string why = plat::FuseDiskFile::Unusable(); !why.empty()) return why;
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "mcopy", "sfdisk"})
        if (nox_test::FindTool(tool).empty()) return std::string(tool) + " is not installed";
    return {};
}

TEST(JobClientMount, AVolumeOfASessionMountsListsItsFilesAndDismounts) {
    if (const std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
    const std::string folder = nox_test::MakeTempFolder("mount");
    const std::string disk = folder + "/disk.img", dest = folder + "/dest", mp = folder + "/mp";
    ASSERT_EQ("", Engine({"makedisk", disk, "32", "3", "--partitioned"}));
    Outcome r = Client({"backup", "--source", disk, "--dest", dest, "--full", "--quiet"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    fs::create_directories(mp);
    r = Client({"mount", "1", "1", mp, "--dest", dest, "--detach"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    struct Down {
        std::string mp;
        ~Down() { (void)Client({"dismount", mp}); }
    } down{mp};
    EXPECT_NE(std::string::npos, r.out.find("mounted read-only at " + mp)) << r.out;
    EXPECT_EQ("sample disk 3, generation 1\n", nox_test::ReadHostFile(mp + "/hello.txt"));
    EXPECT_TRUE(fs::exists(mp + "/docs/big.bin"));
    r = Client({"mounts"});
    EXPECT_NE(std::string::npos, r.out.find(mp + "  session 1 of " + dest)) << r.out;
    // A second mount at the same point is refused; the first stays.
    r = Client({"mount", "1", "2", mp, "--dest", dest, "--detach"});
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("code ")) << r.err;
    // The FAT volume's files, through a mount of the browse's own.
    r = Client({"browse", "--dest", dest, "--session", "1", "--volume", "2"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("HELLO.TXT")) << r.out;
    r = Client({"dismount", mp});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_FALSE(fs::exists(mp + "/hello.txt"));
    r = Client({"mounts"});
    EXPECT_NE(std::string::npos, r.out.find("no session volume is mounted")) << r.out;
}

// Asked for its usage, JobEngine prints it and ends with 0 rather than take
// the word for a job script; with no word it prints it and ends with 2.
TEST(JobEngineUsage, AskedForItPrintsTheUsage) {
    for (const char* help : {"--help", "-h", "/?"}) {
        const Outcome r = EngineRun({help});
        EXPECT_EQ(0, r.code) << help << ": " << r.err;
        EXPECT_EQ(0u, r.err.find("usage: JobEngine backup|verify|list")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("job script")) << r.err;
    }
    const Outcome none = EngineRun({});
    EXPECT_EQ(2, none.code);
    EXPECT_EQ(0u, none.err.find("usage: JobEngine")) << none.err;
}

// JobEngine verify reads an encrypted session with the password given as a
// restore takes it, and with no other.
TEST(JobEngineVerify, AnEncryptedSessionVerifiesWithItsPasswordAndNoOther) {
    const std::string folder = nox_test::MakeTempFolder("verify");
    const std::string disk = folder + "/disk.img", dest = folder + "/dest";
    ASSERT_EQ("", Engine({"makedisk", disk, "8", "6"}));
    Outcome r =
        Client({"backup", "--source", disk, "--dest", dest, "--full", "--quiet", "--encrypt"}, "verify pass 1\n");
    ASSERT_EQ(0, r.code) << r.out << r.err;
    // Without a service account the key store keeps no password, so a verify
    // without one has nothing to read the session with.
    ASSERT_NE(std::string::npos, r.out.find("the session password was not kept in the key store"))
        << "a service account is set in this data root: " << r.out;
    const std::vector<std::string> verify{"verify", "--source", disk, "--dest", dest, "--quiet"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = verify;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    r = EngineRun(with({"--password-stdin"}), "not it\n");
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("the password does not open session 1")) << r.err;
    r = EngineRun(with({"--password-file", PrivateFile(folder + "/pw", "verify pass 1\n")}));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("equal to the source")) << r.out;
    r = EngineRun(with({"--password-stdin"}), "verify pass 1\n");
    EXPECT_EQ(0, r.code) << r.err;
    // No service account was set, so the key store kept no password for it.
    r = EngineRun(verify);
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("its password is needed")) << r.err;
    ::chmod((folder + "/pw").c_str(), 0644);
    r = EngineRun(with({"--password-file", folder + "/pw"}));
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("mode 0600")) << r.err;
    r = EngineRun(with({"--password-stdin", "--password-file", folder + "/pw"}), "verify pass 1\n");
    EXPECT_EQ(2, r.code);
    r = EngineRun({"backup", "--source", disk, "--dest", dest, "--password-stdin"}, "verify pass 1\n");
    EXPECT_EQ(2, r.code) << "a backup takes no password option";
}

// The key store keeps a session's password under the engine's service
// account: before the account step an encrypted session can be restored with
// its password but neither mounted nor converted, and both say why; after it
// (an administrator that logs on through PAM) the next encrypted session is
// mounted and converted with the password the store kept, and its job ran as
// the account.
TEST(JobClientAccount, AnEncryptedSessionMountsAndConvertsOnceTheServiceAccountIsSet) {
    SKIP_WITHOUT_ACCOUNTS();
    if (const std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
    const std::string folder = nox_test::MakeTempFolder("account");
    // The service account stays set once this case has set it: the case runs
    // in a data root of its own (below the process's, which the scan for the
    // account's password below reads whole), so that no other case finds it set.
    const OwnDataRoot root(folder + "/root");
    const std::string disk = folder + "/disk.img", dest = folder + "/dest", mp = folder + "/mp", vm = folder + "/vm";
    fs::create_directories(mp);
    ASSERT_EQ("", Engine({"makedisk", disk, "32", "4", "--partitioned"}));
    Outcome r = Client({"backup", "--source", disk, "--dest", dest, "--full", "--quiet", "--encrypt"}, "acc pass 1\n");
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("the session password was not kept in the key store")) << r.out;
    r = Client({"mount", "1", "1", mp, "--dest", dest, "--detach"});
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("session 1 is encrypted")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(JobClient account)")) << r.err;
    r = Client({"convert", "1", "--dest", dest, "--vmdk", vm});
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("(JobClient account)")) << r.err;
    EXPECT_TRUE(Tree(vm).empty());

    HostAccount admin("ja", "Acc-pw-1", true);
    HostAccount user("jn", "Acc-pw-2", false);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(user.ok());
    // A wrong password, and an account that is no administrator, are refused.
    r = Client({"account", "--user", admin.name()}, "Acc-pw-x\n");
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("does not log on with this password")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Acc-pw")) << r.err;
    r = Client({"account", "--password-stdin"}, user.name() + "\nAcc-pw-2\n");
    EXPECT_EQ(1, r.code) << r.out;
    r = Client({"account", "--password-file", PrivateFile(folder + "/account", admin.name() + "\nAcc-pw-1\n")});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("the service account is " + admin.name())) << r.out;
    fs::remove(folder + "/account");
    // The account's password is in no file of the installation, the registry or the logs, in either coding.
    const std::string narrow = "Acc-pw-1";
    std::string wide;
    for (char c : narrow) wide += std::string{c, '\0'};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(nox_test::TestDataRoot(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->file_size(ec) > (16u << 20)) continue;
        const std::string bytes = nox_test::ReadHostFile(it->path().string());
        EXPECT_EQ(std::string::npos, bytes.find(narrow)) << it->path();
        EXPECT_EQ(std::string::npos, bytes.find(wide)) << it->path();
    }

    // A full session: session 1's password is in no key store, and an incremental's conversion reads its chain.
    r = Client({"backup", "--source", disk, "--dest", dest, "--quiet", "--full", "--encrypt"}, "acc pass 1\n");
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("not kept in the key store")) << r.out;
    // The job ran as the service account: its session is the account's.
    EXPECT_EQ(admin.uid(), nox_test::OwnerOf(dest + "/VStore/S0000000002"));
    r = Client({"mount", "2", "1", mp, "--dest", dest, "--detach"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("sample disk 4, generation 1\n", nox_test::ReadHostFile(mp + "/hello.txt"));
    r = Client({"dismount", mp});
    EXPECT_EQ(0, r.code) << r.err;
    r = Client({"convert", "2", "--dest", dest, "--vmdk", vm});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    if (!nox_test::FindTool("qemu-img").empty()) {
        std::string out, err;
        EXPECT_EQ(0, RunTool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", vm + "/S0000000002-disk0000000001.vmdk",
                              disk},
                             &out, "", &err))
            << out << err;
    }
}

}  // namespace
