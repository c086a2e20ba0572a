// The download command's digest of a package file (CalculateExistingFileCheckSum:
// the file read whole into one buffer, then MD5) next to md5sum of the same
// file: interleaved rounds, each in a process of its own so that its peak
// memory (the largest resident set) is its own; medians and ratios; --busy
// keeps every other core of the machine busy meanwhile.
//   ChecksumBench --dir <folder on the file system to measure> [--mib 64 | --full] [--rounds 5] [--busy]
// --full digests a package of 1 GiB.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchOptions.h"
#include "RandomFile.h"
#include "BusyCores.h"
#include "PatchCommand.h"
#include "PatchCommandsGlobals.h"
#include "Text.h"
#include "UniqueFd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    std::string digest;
};

// The command with its signature checker, as Initialise leaves it.
class Digester : public CDownload {
public:
    Digester() { m_pCryptography = new CCryptography; }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Waits for the child; its time from start, its peak resident set and what it wrote.
bool Finish(pid_t pid, plat::UniqueFd readFd, Clock::time_point start, Run* run) {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(readFd.Get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    readFd.Reset();
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return false;
    run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run->peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run->digest = out.substr(0, 32);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && run->digest.size() == 32;
}

// A pipe's read and write ends.
bool Pipe(plat::UniqueFd* readEnd, plat::UniqueFd* writeEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    readEnd->Reset(fds[0]);
    writeEnd->Reset(fds[1]);
    return true;
}

bool Ours(const std::string& path, Run* run) {
    plat::UniqueFd readEnd, writeEnd;
    if (!Pipe(&readEnd, &writeEnd)) return false;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.Reset();
        Digester command;
        std::wstring wide = plat::FromUtf8(path);
        wchar_t* digest = command.CalculateExistingFileCheckSum(wide.data());
        if (!digest) _exit(1);
        const std::string text = plat::ToUtf8(digest);
        std::free(digest);
        if (::write(writeEnd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
        _exit(0);
    }
    writeEnd.Reset();
    return pid > 0 && Finish(pid, std::move(readEnd), start, run);
}

bool Md5sum(const std::string& path, Run* run) {
    plat::UniqueFd readEnd, writeEnd;
    if (!Pipe(&readEnd, &writeEnd)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_addclose(&actions, readEnd.Get());
    const char* argv[] = {"md5sum", path.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "md5sum", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.Reset();
    if (rc != 0) return false;
    return Finish(pid, std::move(readEnd), start, run);
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    options.mib = 64;
    ParseBenchOptions(argc, argv, &options);
    const std::string& dir = options.dir;
    const size_t mib = options.full ? 1024 : options.mib;
    const int rounds = options.rounds;
    if (dir.empty() || mib == 0) {
        (void)std::fprintf(stderr, "usage: ChecksumBench --dir <folder> [--mib 64 | --full] [--rounds 5] [--busy]\n");
        return 2;
    }
    g_IsLOG = 0;
    const std::string path = dir + "/package.bin";
    if (!WriteRandomFile(path, uint64_t{mib} << 20, 50)) return 1;
    std::unique_ptr<BusyCores> spinners;
    if (options.busy) spinners = std::make_unique<BusyCores>();
    std::map<std::string, std::vector<double>> seconds, peaks;
    const char* methods[] = {"CalculateExistingFileCheckSum", "md5sum"};
    std::string first;
    for (int r = 0; r < rounds; ++r) {
        for (int m = 0; m < 2; ++m) {
            const std::string method = methods[(m + r) % 2];
            Run run;
            const bool ok = method == "md5sum" ? Md5sum(path, &run) : Ours(path, &run);
            if (!ok || (!first.empty() && run.digest != first)) {
                (void)std::fprintf(stderr, "%s failed or disagrees in round %d\n", method.c_str(), r);
                (void)std::remove(path.c_str());
                return 1;
            }
            first = run.digest;
            seconds[method].push_back(run.seconds);
            peaks[method].push_back(run.peakMiB);
        }
    }
    spinners.reset();
    (void)std::remove(path.c_str());
    const double reference = Median(seconds["md5sum"]);
    rusage self{};
    (void)::getrusage(RUSAGE_SELF, &self);
    // A child starts from this process's pages: its peak includes them.
    std::printf("%zu MiB, %d rounds%s; this process's own peak %.1f MiB\n", mib, rounds,
                options.busy ? ", other cores busy" : "", static_cast<double>(self.ru_maxrss) / 1024.0);
    for (const char* method : methods) {
        const double med = Median(seconds[method]);
        std::printf("%-30s median %7.3f s  %8.1f MiB/s  %.2fx md5sum's time  peak memory %7.1f MiB\n", method, med,
                    static_cast<double>(mib) / med, med / reference, Median(peaks[method]));
    }
    return 0;
}
