// JobClient: stands in for the web service that starts and watches jobs
// through the engine's job interface (libCoreApi.so). It fills a job record,
// starts the job, shows the job monitor's progress as a progress bar with
// throughput and phase, and prints the result.
//
//   JobClient backup  --source DISK --dest FOLDER [--full] [--compress N] [--keep N] [--throttle MB_PER_MIN]
//                     [--encrypt [--password-file FILE]]
//   JobClient restore --dest FOLDER --session N --target PATH [--password-stdin | --password-file FILE]
//   JobClient copy    --dest FOLDER --session N --target PATH [--password-stdin | --password-file FILE]
// --encrypt writes the session encrypted (AES-256) with the session password
// read from the first line of standard input, or of FILE, which only its
// owner may read or write (mode 0600); never from the command line. A restore
// or copy of an encrypted session reads its password the same way, else the
// engine takes the one it kept for the session.
//   JobClient watch   ID        follows a running job to its end
//   JobClient cancel  ID        asks a running job to stop
//   JobClient jobs              lists the jobs still running (after a restart
//                               of their caller) and follows them to their end
//   JobClient browse --dest FOLDER [--session N [--volume VOLUME [--path PATH]]]
//   JobClient mount SESSION VOLUME MOUNTPOINT --dest FOLDER [--detach]
//   JobClient dismount MOUNTPOINT | mounts
//   JobClient convert SESSION --dest FOLDER --vmdk FOLDER [--thick]
//   JobClient archive FOLDER --dest ARCHIVE [--keep VERSIONS]
//   JobClient archive-restore FOLDER --dest ARCHIVE --target FOLDER [--version N]
// ARCHIVE is a folder, or s3://BUCKET[/PREFIX] or azure://CONTAINER[/PREFIX]
// with --endpoint URL and --credentials FILE (ArchiveCommands.cpp).
//   JobClient account [--user NAME] [--password-stdin | --password-file FILE]
//                               sets the engine's service account: its name
//                               (unless --user gives it) and password, one a
//                               line, read as a session password is; the
//                               account must log on through PAM and be an
//                               administrator. The key store keeps session
//                               passwords under it, for mounts and conversions
// backup, restore and copy also take --id N (the job id; default: the next
// one) and --detach (start and return without following the job); every
// command takes --quiet (no progress bar).
// The folders an archive takes lie on drives of the drive table: the lines
// "X: = /host/folder" of <data root>/paths.conf (the data root is
// $NOX_DATA_ROOT, default ~/.nox); a drive without a line is the folder
// <data root>/drives/X.
// Exit code: 0 the job finished, 1 it failed, was canceled or crashed, 2 bad
// arguments (nothing was changed), 3 the job could not be started, 4 watch or
// cancel of a job id that no running job has.
//
// The installation folder is the registry's (InstallPath); when none is set,
// <data root>/Installation is made, laid out and recorded as the installation
// (ClientSupport.h). libCoreApi.so, JobEngine and the other programs lie
// beside this program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "ClientSupport.h"
#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "JobMonitorValues.h"
#include "Module.h"
#include "Registry.h"
#include "Secret.h"
#include "SecretInput.h"
#include "Text.h"

namespace {

using namespace jobengine;
using jobclient::Absolute;
using jobclient::ParseU32;

constexpr char kUsage[] =
    "usage: JobClient backup --source DISK --dest FOLDER [--full] [--compress N] [--keep N] "
    "[--throttle MB_PER_MIN] [--encrypt [--password-file FILE]]\n"
    "       JobClient restore|copy --dest FOLDER --session N --target PATH "
    "[--password-stdin | --password-file FILE]\n"
    "       JobClient watch ID | cancel ID | jobs\n"
    "       JobClient browse --dest FOLDER [--session N [--volume VOLUME [--path PATH]]]\n"
    "       JobClient mount SESSION VOLUME MOUNTPOINT --dest FOLDER [--detach]\n"
    "       JobClient dismount MOUNTPOINT | mounts\n"
    "       JobClient convert SESSION --dest FOLDER --vmdk FOLDER [--thick]\n"
    "       JobClient archive FOLDER --dest ARCHIVE [--keep VERSIONS]\n"
    "       JobClient archive-restore FOLDER --dest ARCHIVE --target FOLDER [--version N]\n"
    "         ARCHIVE: a folder, or s3://BUCKET[/PREFIX] or azure://CONTAINER[/PREFIX] with --endpoint URL\n"
    "         --credentials FILE (one line ACCESS_KEY:SECRET or ACCOUNT:KEY, a file only its owner may read)\n"
    "       JobClient account [--user NAME] [--password-stdin | --password-file FILE]\n"
    "       backup, restore, copy: also --id N (the job id) and --detach (start the job and return)\n"
    "       every command: --quiet (no progress bar)\n"
    "An archive's FOLDER lies on a drive of the drive table: a line \"X: = /host/folder\" of\n"
    "<data root>/paths.conf (the data root is $NOX_DATA_ROOT, default ~/.nox) maps drive X: onto a\n"
    "host folder; a drive without a line is <data root>/drives/X.\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

wchar_t* Dup(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

template <class T>
T* Calloc(size_t n) {
    return static_cast<T*>(std::calloc(n, sizeof(T)));
}

// The encryption type a backup asks for: encryption library 1, algorithm 2 (AES-256).
constexpr DWORD kEncryptTypeAes256 = 0x10002;

// The session password: the first line of the file (a regular file of this
// user that no one else may read or write), or of standard input when file is
// empty. False with *error saying why.
bool ReadPassword(const std::string& file, plat::SecretString* password, std::string* error) {
    std::vector<plat::SecretString> lines;
    if (!plat::ReadSecretLines(file, 1, &lines, error)) return false;
    *password = std::move(lines[0]);
    return true;
}

double MiB(uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

// Whether a job of this id runs: its monitor record is held by someone.
bool JobRuns(DWORD id) {
    IQxJobMonitor* m = nullptr;
    if (CreateIJobMonitor(id, &m) != 0 || !m) return false;
    const bool runs = m->IsExisting();
    m->Release();
    return runs;
}

// Follows a job's monitor until the engine marks the job program's end (phase
// 14 or 32). The last record read; *existed false when no job had the monitor.
_QXJOBMONITOR Follow(DWORD id, bool quiet, bool* existed = nullptr) {
    IQxJobMonitor* m = nullptr;
    _QXJOBMONITOR r{};
    if (existed) *existed = false;
    if (CreateIJobMonitor(id, &m) != 0 || !m) return r;
    if (!m->IsExisting()) {
        // Nobody holds the record: the job has ended and every watcher let go.
        m->Release();
        return r;
    }
    if (existed) *existed = true;
    jobclient::ProgressBar bar;
    for (;;) {
        if (m->Read(&r) != 0) break;
        const bool ended = r.ulJobPhase == kJmPhaseEnded || r.ulJobPhase == kJmPhaseOtherEnded;
        if (!quiet)
            bar.Show(r.ullValue1, r.ullValue2, static_cast<double>(r.ullValue4) / 1000.0, PhaseName(r.ulJobPhase),
                     ended);
        if (ended) break;
        // A short turn: the caller waits for the job's end to be seen, which
        // at 200 ms came a tenth of a second late on average.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    bar.Close();
    m->Release();
    return r;
}

int Report(DWORD id, const _QXJOBMONITOR& r) {
    const std::wstring text = plat::FromU16Field(r.wszText, 256);
    const uint32_t status = r.ulJobStatus;
    const bool finished = status == kStatusFinished || status == kJmStatusFinishedSeen;
    const char* what = status == kJmStatusCancelRequested ? "canceled" : StatusName(status);
    std::printf("job %lu %s%s%s\n", static_cast<unsigned long>(id), what, text.empty() ? "" : ": ",
                plat::ToUtf8(text).c_str());
    // The throughput of the job's data as its monitor last counted it.
    const double secs = static_cast<double>(r.ullValue4) / 1000.0;
    if (r.ullValue1 && secs > 0)
        std::printf("job %lu moved %.1f MiB in %.2f s: %.1f MiB/s\n", static_cast<unsigned long>(id), MiB(r.ullValue1),
                    secs, MiB(r.ullValue1) / secs);
    return finished ? 0 : 1;
}

// Ends without running the library's teardown under its waiter threads (as a
// service that never unloads the library would).
[[noreturn]] void Finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> args;
    bool quiet = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else
            args.emplace_back(argv[i]);
    }
    jobclient::SetQuiet(quiet);
    const std::wstring install = jobclient::PrepareInstallation();
    if (install.empty()) return jobclient::kExitNotStarted;
    static const std::pair<const char*, int (*)(const std::vector<std::string>&)> kCommands[] = {
        {"browse", jobclient::BrowseCommand},
        {"mount", jobclient::MountCommand},
        {"dismount", jobclient::DismountCommand},
        {"mounts", jobclient::MountsCommand},
        {"convert", jobclient::ConvertCommand},
        {"archive", jobclient::ArchiveCommand},
        {"archive-restore", jobclient::ArchiveRestoreCommand},
        {"account", jobclient::AccountCommand}};
    for (const auto& [name, command] : kCommands)
        if (verb == name) Finish(command(args));

    if (verb == "jobs") {
        std::vector<ActiveJobInfo> jobs;
        QxRetrieveActiveJobs(&jobs);
        if (jobs.empty()) std::printf("no job is running\n");
        for (const ActiveJobInfo& j : jobs)
            std::printf("job %lu: type %lu, process %lu, node %s\n", static_cast<unsigned long>(j.ulJobId),
                        static_cast<unsigned long>(j.ulJobType), static_cast<unsigned long>(j.ulProcessId),
                        plat::ToUtf8(j.nodeName).c_str());
        int result = 0;
        for (const ActiveJobInfo& j : jobs) {
            result |= Report(j.ulJobId, Follow(j.ulMonitorId, true));
            jobclient::RemoveJobLeftovers(install, j.ulJobId);
        }
        // The watchers record what the lost waiters would have; let them end.
        for (int i = 0; i < 50 && !jobs.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Finish(result);
    }
    if (verb == "watch" || verb == "cancel") {
        uint32_t id = 0;
        if (args.size() != 1 || !ParseU32(args[0], &id)) return Usage();
        if (!JobRuns(id)) {
            std::fprintf(stderr, "JobClient %s: no running job has the id %lu\n", verb.c_str(),
                         static_cast<unsigned long>(id));
            return jobclient::kExitNoSuchJob;
        }
        if (verb == "cancel") {
            const DWORD rc = QxCancelJob(id, nullptr);
            std::printf("cancel of job %lu: %s\n", static_cast<unsigned long>(id),
                        rc == 0   ? "requested"
                        : rc == 1 ? "already requested"
                                  : "refused");
            return rc <= 1 ? 0 : 1;
        }
        bool existed = false;
        const _QXJOBMONITOR r = Follow(id, false, &existed);
        if (!existed) {
            std::fprintf(stderr, "JobClient watch: job %lu has ended\n", static_cast<unsigned long>(id));
            Finish(jobclient::kExitNoSuchJob);
        }
        const int result = Report(id, r);
        jobclient::RemoveJobLeftovers(install, id);
        Finish(result);
    }
    if (verb != "backup" && verb != "restore" && verb != "copy") return Usage();

    std::string source, dest, target;
    uint32_t id = 0, compress = 1, keep = 0, throttle = 0, session = 0;
    bool full = false, detach = false, encrypt = false, passwordStdin = false;
    std::string passwordFile;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool v = i + 1 < args.size();
        if (a == "--source" && v)
            source = args[++i];
        else if (a == "--dest" && v)
            dest = args[++i];
        else if (a == "--target" && v)
            target = args[++i];
        else if (a == "--full")
            full = true;
        else if (a == "--detach")
            detach = true;
        else if (a == "--encrypt" && verb == "backup")
            encrypt = true;
        else if (a == "--password-stdin" && verb != "backup")
            passwordStdin = true;
        else if (a == "--password-file" && v)
            passwordFile = args[++i];
        else if (a == "--id" && v && ParseU32(args[++i], &id) && id)
            continue;
        else if (a == "--compress" && v && ParseU32(args[++i], &compress))
            continue;
        else if (a == "--keep" && v && ParseU32(args[++i], &keep))
            continue;
        else if (a == "--throttle" && v && ParseU32(args[++i], &throttle))
            continue;
        else if (a == "--session" && v && ParseU32(args[++i], &session) && session)
            continue;
        else
            return Usage();
    }
    if (dest.empty() || (verb == "backup" ? source.empty() : (target.empty() || session == 0))) return Usage();
    if (verb == "backup" && !passwordFile.empty() && !encrypt) return Usage();
    if (passwordStdin && !passwordFile.empty()) return Usage();
    if (verb != "backup")
        if (const int rc = jobclient::CheckSession(verb.c_str(), dest, session, false)) return rc;
    plat::SecretString password;
    if (encrypt || passwordStdin || !passwordFile.empty()) {
        std::string error;
        if (!ReadPassword(passwordFile, &password, &error)) {
            std::fprintf(stderr, "JobClient: %s\n", error.c_str());
            return 2;
        }
    }
    if (id == 0 && !QxGetJobId(&id)) {
        std::fprintf(stderr, "JobClient: no job id (code %lu)\n", static_cast<unsigned long>(GetLastError()));
        return 3;
    }

    _QXJOBSCRIPT r{};
    r.ulVersion = 1;
    r.ulShrMemID = id;
    r.nNodeItems = 1;
    r.pQxNodeList = Calloc<_QXNODE>(1);
    _QXNODE& node = r.pQxNodeList[0];
    char host[256] = {};
    node.pwszNodeName = Dup(plat::FromUtf8(::gethostname(host, sizeof host - 1) == 0 ? host : "localhost"));
    r.pwszDestPath = Dup(Absolute(dest));
    r.dwCompressionLevel = compress;
    r.dwThroughoutThrottling = throttle;
    r.usRestPoint = keep;
    r.pwszComments = Dup(plat::FromUtf8("JobClient " + verb));
    DWORD rc = 0;
    if (verb == "backup") {
        r.usJobType = kJobTypeBackup;
        r.usJobMethod = full ? 0 : 1;
        node.nVolumeApp = 1;
        node.pBackupVolumeList = Calloc<QXBACKUPVOL>(1);
        node.pBackupVolumeList[0].pwszVolName = Dup(Absolute(source));
        if (encrypt) {
            r.dwEncryptType = kEncryptTypeAes256;
            r.pwszEncryptPassword = Dup(password.str());
        }
        rc = QxBackup(&r);
    } else if (verb == "restore") {
        r.usJobType = kJobTypeRestore;
        node.ulSessNum = session;
        node.nVolumeApp = 1;
        node.pRestoreVolumeAppList = Calloc<QXRESTVOLAPP>(1);
        node.pRestoreVolumeAppList[0].pDestVolumeName = Dup(Absolute(target));
        if (!password.empty()) node.pwszEncryptPasswordRestore = Dup(password.str());
        rc = QxRestore(&r, nullptr, nullptr);
    } else {
        node.ulSessNum = session;
        node.pwszSessPath = Dup(Absolute(target));
        if (!password.empty()) node.pwszEncryptPasswordRestore = Dup(password.str());
        rc = QxCopy(&r, nullptr, nullptr);
    }
    // The job script holds the password now; no copy stays here.
    for (wchar_t* secret : {r.pwszEncryptPassword, node.pwszEncryptPasswordRestore})
        if (secret) plat::WipeSecret(secret, std::wcslen(secret) * sizeof(wchar_t));
    password.Wipe();
    if (rc != kLaunchStarted && rc != kLaunchNoWaiter) {
        std::fprintf(stderr, "JobClient: the %s job could not be started (result %lu%s)\n", verb.c_str(),
                     static_cast<unsigned long>(rc), rc == kLaunchJobIdInUse ? ": the job id is in use" : "");
        return 3;
    }
    std::printf("job %lu started (%s)\n", static_cast<unsigned long>(id), verb.c_str());
    std::fflush(stdout);
    if (detach) Finish(0);
    const int result = Report(id, Follow(id, quiet));
    jobclient::RemoveJobLeftovers(install, id);
    Finish(result);
}
