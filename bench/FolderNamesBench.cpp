// Files created under a temporary name and renamed to their own, as the
// file-share plug-in writes its objects, in one folder: through the files
// layer (names found without case) next to the same loop in plain C.
//
//   FolderNamesBench --dir DIR [--files 10000] [--rounds 5] [--slice 500] [--busy]
//
// A third loop, "calls", makes in plain C the system calls the files layer
// makes for each pair: the folder's stat before and after each change (its
// index of names is trusted only while the folder is as recorded) and the
// shared lock of an open file (Windows share modes). It is what the layer
// costs with no work of its own: the floor of plain / layer.
//
// Each round makes a fresh folder below DIR for each loop; within a round the
// loops take turns by slices of --slice files, each going on in its own
// folder, so that the disk's and the machine's changes from second to second
// fall on all three alike; the first of a round turns from round to round. A
// round's time of a loop is the sum of its slices. Prints the median seconds
// of each and the ratios plain / layer (1 or more: the layer is as fast as
// plain C) and plain / calls. With --busy the rounds run again while every
// processor but one runs a busy loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "BusyCores.h"
#include "Median.h"
#include "Files.h"
#include "Text.h"
#include "UniqueFd.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool LayerLoop(const std::string& folder, int first, int end) {
    const std::wstring base = plat::FromUtf8(folder);
    for (int i = first; i < end; ++i) {
        const std::wstring tmp = base + plat::Format(L"\\~obj%06d.tmp", i);
        std::unique_ptr<plat::IFile> f;
        if (plat::Fs().Open(tmp, plat::OpenMode::ReadWrite(plat::Disposition::CreateNew), &f)) return false;
        f.reset();
        if (plat::Fs().Rename(tmp, base + plat::Format(L"\\File%06d.NoxF", i), false)) return false;
    }
    return true;
}

// The loop in plain C; with layerCalls, with the system calls the files layer
// adds for each pair: the folder's stat before and after each change, the
// open file's shared lock, and no link followed by the creating open.
bool CLoop(const std::string& folder, int first, int end, bool layerCalls) {
    char tmp[64], name[64];
    struct stat st;
    const auto folderStat = [&] { return !layerCalls || ::stat(folder.c_str(), &st) == 0; };
    const int flags = O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | (layerCalls ? O_NOFOLLOW : 0);
    for (int i = first; i < end; ++i) {
        std::snprintf(tmp, sizeof tmp, "/~obj%06d.tmp", i);
        std::snprintf(name, sizeof name, "/File%06d.NoxF", i);
        const std::string from = folder + tmp, to = folder + name;
        if (!folderStat()) return false;
        plat::UniqueFd fd(::open(from.c_str(), flags, 0600));
        if (!fd || (layerCalls && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) || !folderStat()) return false;
        fd.Reset();
        if (!folderStat()) return false;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return false;
        if (!folderStat()) return false;
    }
    return true;
}

bool PlainLoop(const std::string& folder, int first, int end) { return CLoop(folder, first, end, false); }
bool CallsLoop(const std::string& folder, int first, int end) { return CLoop(folder, first, end, true); }

int Series(const std::string& dir, int files, int rounds, int slice, const char* title) {
    static const char* const kNames[] = {"layer", "plain", "calls"};
    bool (*const loops[])(const std::string&, int, int) = {LayerLoop, PlainLoop, CallsLoop};
    std::vector<double> times[3];
    for (int r = 0; r < rounds; ++r) {
        std::string folders[3];
        double spent[3] = {0, 0, 0};
        for (int which = 0; which < 3; ++which) {
            folders[which] = dir + "/round" + std::to_string(r) + "-" + kNames[which];
            std::filesystem::remove_all(folders[which]);
            std::filesystem::create_directories(folders[which]);
        }
        ::sync();
        for (int first = 0; first < files; first += slice) {
            const int end = std::min(files, first + slice);
            for (int turn = 0; turn < 3; ++turn) {
                const int which = (turn + r) % 3;  // each loop goes first in every third round
                const auto start = std::chrono::steady_clock::now();
                const bool ok = loops[which](folders[which], first, end);
                spent[which] += Seconds(start);
                if (!ok) {
                    std::fprintf(stderr, "the %s loop failed in round %d\n", kNames[which], r);
                    for (const std::string& folder : folders) std::filesystem::remove_all(folder);
                    return 1;
                }
            }
        }
        for (int which = 0; which < 3; ++which) {
            times[which].push_back(spent[which]);
            std::filesystem::remove_all(folders[which]);
        }
    }
    const double l = Median(times[0]), p = Median(times[1]), c = Median(times[2]);
    std::printf("%s (medians of %d rounds, %d files, slices of %d)\n", title, rounds, files, slice);
    std::printf("  layer  %8.3f s  %8.1f us per file\n", l, l * 1e6 / files);
    std::printf("  plain  %8.3f s  %8.1f us per file\n", p, p * 1e6 / files);
    std::printf("  calls  %8.3f s  %8.1f us per file\n", c, c * 1e6 / files);
    std::printf("  ratio plain/layer: %.2f\n", p / l);
    std::printf("  ratio plain/calls: %.2f (the layer's system calls alone)\n", p / c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    ParseBenchOptions(argc, argv, &options);
    const std::string& dir = options.dir;
    const int files = IntOption(argc, argv, "--files", 10000), rounds = options.rounds;
    const int slice = IntOption(argc, argv, "--slice", 500);
    const bool busy = options.busy;
    if (dir.empty() || files < 1 || rounds < 1 || slice < 1) {
        std::fprintf(stderr, "usage: FolderNamesBench --dir DIR [--files 10000] [--rounds 5] [--slice 500] [--busy]\n");
        return 2;
    }
    int rc = Series(dir, files, rounds, slice, "idle");
    if (rc || !busy) return rc;
    {
        BusyCores busyCores;
        rc = Series(dir, files, rounds, slice, "other processors busy");
    }
    return rc;
}
