// JobClient: stands in for the web service that starts and watches jobs
// through the engine's job interface (libCoreApi.so). It fills a job record,
// starts the job, shows the job monitor's progress as a progress bar with
// throughput and phase, and prints the result.
//
//   JobClient backup  --source DISK --dest FOLDER [--full] [--compress N] [--keep N] [--throttle MB_PER_MIN]
//   JobClient restore --dest FOLDER --session N --target PATH
//   JobClient copy    --dest FOLDER --session N --target PATH
//   JobClient watch   ID        follows a running job to its end
//   JobClient cancel  ID        asks a running job to stop
//   JobClient jobs              lists the jobs still running (after a restart
//                               of their caller) and follows them to their end
// Common: --id N (the job id; default: the next one), --detach (start and
// return without following the job), --quiet (no progress bar).
// Exit code: 0 the job finished, 1 it failed, was canceled or crashed, 2 bad
// arguments, 3 the job could not be started.
//
// The installation folder is the registry's (InstallPath); when none is set,
// this program's own folder, where libCoreApi.so and JobEngine lie, is
// recorded as the installation.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "JobMonitorValues.h"
#include "Module.h"
#include "Registry.h"
#include "Text.h"

namespace {

using namespace jobengine;

int Usage() {
    std::fprintf(stderr,
                 "usage: JobClient backup --source DISK --dest FOLDER [--full] [--compress N] [--keep N] "
                 "[--throttle MB_PER_MIN]\n"
                 "       JobClient restore|copy --dest FOLDER --session N --target PATH\n"
                 "       JobClient watch ID | cancel ID | jobs\n"
                 "       common: --id N --detach --quiet\n");
    return 2;
}

bool ParseU32(const std::string& s, uint32_t* v) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        r = r * 10 + static_cast<uint64_t>(c - '0');
    }
    if (r > 0xFFFFFFFFull) return false;
    *v = static_cast<uint32_t>(r);
    return true;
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

std::wstring Absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return plat::FromUtf8(p);
    char cwd[4096];
    return plat::FromUtf8(std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + p);
}

void EnsureInstallation() {
    wchar_t path[520] = {};
    std::wstring folder;
    if (QxGetInstallPath(path, 520) == 0 && path[0]) {
        folder = path;
    } else {
        folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&EnsureInstallation));
        plat::RegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath") == ERROR_SUCCESS &&
            plat::RegSetString(key.get(), L"Path", folder) == ERROR_SUCCESS)
            std::printf("installation folder: %s\n", plat::ToUtf8(folder).c_str());
    }
    // The engine keeps its settings files in the installation's Configuration folder.
    if (const DWORD rc = plat::CreateDirectoryTree(folder + L"\\Configuration"))
        std::fprintf(stderr, "cannot create %s\\Configuration (%u)\n", plat::ToUtf8(folder).c_str(), static_cast<unsigned>(rc));
}

double MiB(uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

// Follows a job's monitor until the engine marks the job program's end (phase
// 14 or 32). The last record read.
_QXJOBMONITOR Follow(DWORD id, bool quiet) {
    IQxJobMonitor* m = nullptr;
    _QXJOBMONITOR r{};
    if (CreateIJobMonitor(id, &m) != 0 || !m) return r;
    if (!m->IsExisting()) {
        // Nobody holds the record: the job has ended and every watcher let go.
        m->Release();
        return r;
    }
    const bool tty = ::isatty(1);
    auto lastLine = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    for (;;) {
        if (m->Read(&r) != 0) break;
        const bool ended = r.ulJobPhase == kJmPhaseEnded || r.ulJobPhase == kJmPhaseOtherEnded;
        if (!quiet && r.ullValue2) {
            const double secs = static_cast<double>(r.ullValue4) / 1000.0;
            const double rate = secs > 0 ? MiB(r.ullValue1) / secs : 0;
            const unsigned pct = static_cast<unsigned>(r.ullValue1 * 100 / r.ullValue2);
            char bar[31];
            for (unsigned i = 0; i < 30; ++i) bar[i] = i < pct * 30 / 100 ? '#' : '.';
            bar[30] = '\0';
            const auto now = std::chrono::steady_clock::now();
            if (tty) {
                std::printf("\r  [%s] %3u%%  %7.1f of %.1f MiB  %6.1f MiB/s  %-14s", bar, pct, MiB(r.ullValue1),
                            MiB(r.ullValue2), rate, PhaseName(r.ulJobPhase));
                std::fflush(stdout);
            } else if (ended || now - lastLine >= std::chrono::seconds(2)) {
                std::printf("  [%s] %3u%%  %.1f of %.1f MiB  %.1f MiB/s  %s\n", bar, pct, MiB(r.ullValue1),
                            MiB(r.ullValue2), rate, PhaseName(r.ulJobPhase));
                std::fflush(stdout);
                lastLine = now;
            }
        }
        if (ended) break;
        // A short turn: the caller waits for the job's end to be seen, which
        // at 200 ms came a tenth of a second late on average.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!quiet && tty) std::printf("\n");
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
        std::printf("job %lu moved %.1f MiB in %.2f s: %.1f MiB/s\n", static_cast<unsigned long>(id),
                    MiB(r.ullValue1), secs, MiB(r.ullValue1) / secs);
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
    std::vector<std::string> args(argv + 2, argv + argc);
    EnsureInstallation();

    if (verb == "jobs") {
        std::vector<ActiveJobInfo> jobs;
        QxRetrieveActiveJobs(&jobs);
        if (jobs.empty()) std::printf("no job is running\n");
        for (const ActiveJobInfo& j : jobs)
            std::printf("job %lu: type %lu, process %lu, node %s\n", static_cast<unsigned long>(j.ulJobId),
                        static_cast<unsigned long>(j.ulJobType), static_cast<unsigned long>(j.ulProcessId),
                        plat::ToUtf8(j.nodeName).c_str());
        int result = 0;
        for (const ActiveJobInfo& j : jobs) result |= Report(j.ulJobId, Follow(j.ulMonitorId, true));
        // The watchers record what the lost waiters would have; let them end.
        for (int i = 0; i < 50 && !jobs.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Finish(result);
    }
    if (verb == "watch" || verb == "cancel") {
        uint32_t id = 0;
        if (args.size() != 1 || !ParseU32(args[0], &id)) return Usage();
        if (verb == "cancel") {
            const DWORD rc = QxCancelJob(id, nullptr);
            std::printf("cancel of job %lu: %s\n", static_cast<unsigned long>(id),
                        rc == 0 ? "requested" : rc == 1 ? "already requested" : "refused");
            return rc <= 1 ? 0 : 1;
        }
        Finish(Report(id, Follow(id, false)));
    }
    if (verb != "backup" && verb != "restore" && verb != "copy") return Usage();

    std::string source, dest, target;
    uint32_t id = 0, compress = 1, keep = 0, throttle = 0, session = 0;
    bool full = false, detach = false, quiet = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool v = i + 1 < args.size();
        if (a == "--source" && v) source = args[++i];
        else if (a == "--dest" && v) dest = args[++i];
        else if (a == "--target" && v) target = args[++i];
        else if (a == "--full") full = true;
        else if (a == "--detach") detach = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "--id" && v && ParseU32(args[++i], &id) && id) continue;
        else if (a == "--compress" && v && ParseU32(args[++i], &compress)) continue;
        else if (a == "--keep" && v && ParseU32(args[++i], &keep)) continue;
        else if (a == "--throttle" && v && ParseU32(args[++i], &throttle)) continue;
        else if (a == "--session" && v && ParseU32(args[++i], &session) && session) continue;
        else return Usage();
    }
    if (dest.empty() || (verb == "backup" ? source.empty() : (target.empty() || session == 0))) return Usage();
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
        rc = QxBackup(&r);
    } else if (verb == "restore") {
        r.usJobType = kJobTypeRestore;
        node.ulSessNum = session;
        node.nVolumeApp = 1;
        node.pRestoreVolumeAppList = Calloc<QXRESTVOLAPP>(1);
        node.pRestoreVolumeAppList[0].pDestVolumeName = Dup(Absolute(target));
        rc = QxRestore(&r, nullptr, nullptr);
    } else {
        node.ulSessNum = session;
        node.pwszSessPath = Dup(Absolute(target));
        rc = QxCopy(&r, nullptr, nullptr);
    }
    if (rc != kLaunchStarted && rc != kLaunchNoWaiter) {
        std::fprintf(stderr, "JobClient: the %s job could not be started (result %lu%s)\n", verb.c_str(),
                     static_cast<unsigned long>(rc), rc == kLaunchJobIdInUse ? ": the job id is in use" : "");
        return 3;
    }
    std::printf("job %lu started (%s)\n", static_cast<unsigned long>(id), verb.c_str());
    std::fflush(stdout);
    if (detach) Finish(0);
    Finish(Report(id, Follow(id, quiet)));
}
