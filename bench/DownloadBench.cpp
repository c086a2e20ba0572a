// CHTTPDownloader::DownloadFile of one file from nginx on loopback (packets
// of 16 and 64 KiB) next to `curl -o` and `wget -O` of the same URL into the
// same folder: interleaved rounds, medians and ratios; --busy keeps every
// other core of the machine busy meanwhile.
//   DownloadBench --dir <folder on the file system to measure> [--mib 256] [--rounds 5] [--busy]
// The update settings file is written beside the program (the update
// manager's folder); the update log is off while it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "RandomFile.h"
#include "Download/HttpDownloader.h"
#include "HttpPeers.h"
#include "PatchCommandsGlobals.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Takes a copy, because sorting must not reorder the caller's times. An even count gives the upper
// of the two middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Compares the length alone, not the content; a missing file is a mismatch.
bool SameSize(const std::string& path, uint64_t size) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    // Set before parsing, so that --mib on the command line can still replace it.
    options.mib = 256;
    ParseBenchOptions(argc, argv, &options);
    const std::string dir = options.dir;
    const size_t mib = options.mib;
    const int rounds = options.rounds;
    const bool busy = options.busy;
    if (dir.empty()) {
        (void)std::fprintf(stderr, "usage: DownloadBench --dir <folder> [--mib 256] [--rounds 5] [--busy]\n");
        return 2;
    }
    const std::string served = dir + "/served";
    (void)::mkdir(served.c_str(), 0755);
    // Widened to 64 bits before the shift; 256 MiB becomes 268435456 bytes.
    const uint64_t bytes = uint64_t{mib} << 20;
    if (!WriteRandomFile(served + "/payload.bin", bytes, 49)) return 1;
    nox_test::NginxPeer nginx;
    std::string why;
    if (!nginx.Start(served, &why)) {
        (void)std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/payload.bin";
    const std::string updates = dir + "/updates";
    // Must name the same place as the path entry written to PMSettings.INI below, or the size
    // check would look for the download in the wrong folder.
    const std::string ours = updates + "/QorAppUpdates/payload.bin";
    const std::string theirs = dir + "/payload.out";
    g_IsLOG = 0;

    // The busy threads hold a reference to this flag, so each way out after their start sets it
    // and joins them first.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    if (busy) {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency() - 1);
        for (unsigned i = 0; i < n; ++i)
            spinners.emplace_back([&] {
                // volatile keeps the compiler from dropping a computation whose result nobody
                // reads.
                volatile uint64_t x = 0;
                while (!stop) x = x * 6364136223846793005ull + 1;
            });
    }

    std::map<std::string, std::vector<double>> times;
    const std::vector<std::string> methods = {"DownloadFile/16", "DownloadFile/64", "curl", "wget"};
    for (int r = 0; r < rounds; ++r) {
        for (size_t m = 0; m < methods.size(); ++m) {
            // Rotates the order by one place per round: round 1 starts with DownloadFile/64 and
            // ends with DownloadFile/16, so no method always runs first.
            const std::string& method = methods[(m + r) % methods.size()];
            (void)std::remove(ours.c_str());
            (void)std::remove(theirs.c_str());
            bool ok = false;
            // Old results are deleted before the clock starts. What follows is timed as a whole:
            // settings file and LoadSettings for the downloader, process start for curl and wget.
            const auto start = Clock::now();
            if (method.rfind("DownloadFile", 0) == 0) {
                // Written anew for every download because PacketCount differs between the two
                // variants. "DownloadFile/" has 13 characters, so substr(13) leaves 16 or 64; a
                // renamed method needs another offset.
                nox_test::WriteHostFile(
                    nox_test::ProgramFolder() + "/PMSettings.INI",
                    "[DownloadServer]\nServerType=1\nProtocol=HTTP\nServerName=127.0.0.1\nPort=" +
                        std::to_string(nginx.Port()) + "\n[QorAppUpdates]\npath=" + updates +
                        "\\QorAppUpdates\n[DOWNLOADCONFIG]\nRetryCount=1\nPacketCount=" + method.substr(13) + "\n");
                // A new downloader each time, so that it loads the settings just written and
                // carries nothing over from the previous download.
                CHTTPDownloader d;
                DownloadRequestStatus status;
                // The order matters: settings first, then the download. 5005 is the one return
                // value accepted as success, and the file must also have its full length.
                ok = d.LoadSettings() && d.DownloadFile(L"payload.bin", &status) == 5005 && SameSize(ours, bytes);
            } else if (method == "curl") {
                ok = nox_test::RunProgram({"curl", "-s", "-o", theirs, url}) == 0 && SameSize(theirs, bytes);
            } else {
                // Any name that is neither DownloadFile nor curl lands here, so a further method
                // needs its own branch above.
                ok = nox_test::RunProgram({"wget", "-q", "-O", theirs, url}) == 0 && SameSize(theirs, bytes);
            }
            const double s = Seconds(start);
            if (!ok) {
                (void)std::fprintf(stderr, "%s failed in round %d\n", method.c_str(), r);
                // The threads must be joined before returning, as destroying a std::thread that is
                // still joinable terminates the program.
                stop = true;
                for (auto& t : spinners) t.join();
                return 1;
            }
            times[method].push_back(s);
        }
    }
    stop = true;
    for (auto& t : spinners) t.join();
    (void)std::remove(ours.c_str());
    (void)std::remove(theirs.c_str());
    (void)std::remove((served + "/payload.bin").c_str());
    (void)std::remove((nox_test::ProgramFolder() + "/PMSettings.INI").c_str());
    // The yardstick for the last column; curl's own row therefore shows 1.00x.
    const double curl = Median(times["curl"]);
    std::printf("%zu MiB, %d rounds%s\n", mib, rounds, busy ? ", other cores busy" : "");
    for (const std::string& method : methods) {
        const double med = Median(times[method]);
        // For 256 MiB, a median of 0.5 s prints 512.0 MiB/s, and 1.25x if curl took 0.4 s. Values
        // above 1 mean slower than curl.
        std::printf("%-16s median %7.3f s  %8.1f MiB/s  %.2fx curl's time\n", method.c_str(), med,
                    static_cast<double>(mib) / med, med / curl);
    }
    return 0;
}
