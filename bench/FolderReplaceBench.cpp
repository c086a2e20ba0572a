// The installer's folder Copy over an existing tree (a new tree copied beside
// it, flushed, swapped in whole, the old one deleted) next to `rm -rf` then
// `cp -a` of the same tree, and that followed by `sync`.
//
//   FolderReplaceBench --dir DIR [--files 2000] [--big-mib 64] [--rounds 5] [--busy] [--full]
//
// The source tree holds --files files of 4 to 64 KiB in folders of 100 and
// one file of --big-mib MiB; --full is the full size (20,000 files and 1 GiB).
// Each round puts a copy of the tree in place as the destination, then runs
// each way in turn, each first in every other round. Prints the median
// seconds of each and the ratios. With --busy the rounds run again while
// every processor but one runs a busy loop.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "BusyCores.h"
#include "Median.h"
#include "Operations/Operation.h"
#include "Text.h"
#include "Utility/SetupLog.h"
#include "Xml.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void MakeTree(const std::string& root, int files, int bigMib) {
    fs::remove_all(root);
    std::mt19937_64 random(42);
    std::vector<char> data(64 * 1024);
    for (char& c : data) c = static_cast<char>(random());
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        const auto size = static_cast<std::streamsize>(4096 + random() % (60 * 1024 + 1));
        std::ofstream(folder + "/f" + std::to_string(i) + ".dat", std::ios::binary).write(data.data(), size);
    }
    std::ofstream big(root + "/big.bin", std::ios::binary);
    for (int i = 0; i < bigMib * 16; ++i) big.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool InstallerCopy(const std::string& source, const std::string& target) {
    const std::string xml = "<Operation family='Folder' sequence='1'><Action>Copy</Action><SrcPath>" + source +
                            "</SrcPath><DestPath>" + target + "</DestPath></Operation>";
    plat::xml::DocPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET));
    OperationPtr op;
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (COperationFactory::CreateOperation(root, nullptr, false, &op) != 0 || !op || op->Read(root) != 0) return false;
    return op->Run() == 0;
}

int Series(const std::string& dir, int files, int rounds, const char* title) {
    const std::string source = dir + "/source", target = dir + "/target";
    std::vector<double> times[3];
    const char* names[3] = {"installer Copy", "rm -rf, cp -a", "rm -rf, cp -a, sync"};
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 3; ++turn) {
            const int which = (turn + r) % 3;  // each way goes first in every third round
            fs::remove_all(target);
            if (!Run({"cp", "-a", source, target})) return 1;
            ::sync();
            const auto start = std::chrono::steady_clock::now();
            bool ok = true;
            if (which == 0) {
                ok = InstallerCopy(source, target);
            } else {
                ok = Run({"rm", "-rf", target}) && Run({"cp", "-a", source, target});
                if (which == 2) ::sync();
            }
            times[which].push_back(Seconds(start));
            if (!ok) {
                (void)std::fprintf(stderr, "%s failed in round %d\n", names[which], r);
                return 1;
            }
        }
    }
    std::printf("%s (medians of %d rounds, %d files and one large file)\n", title, rounds, files);
    double m[3];
    for (int i = 0; i < 3; ++i) {
        m[i] = Median(times[i]);
        std::printf("  %-22s %8.3f s\n", names[i], m[i]);
    }
    std::printf("  ratio installer / (rm, cp):       %.2f\n", m[0] / m[1]);
    std::printf("  ratio installer / (rm, cp, sync): %.2f\n", m[0] / m[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    ParseBenchOptions(argc, argv, &options);
    std::string dir = options.dir;
    // --full: the full size, 20,000 files and 1 GiB (a size given as well wins).
    const int files = IntOption(argc, argv, "--files", options.full ? 20000 : 2000);
    const int bigMib = IntOption(argc, argv, "--big-mib", options.full ? 1024 : 64);
    const int rounds = options.rounds;
    const bool busy = options.busy;
    if (dir.empty() || files < 1 || bigMib < 0 || rounds < 1) {
        (void)std::fprintf(stderr,
                           "usage: FolderReplaceBench --dir DIR [--files 2000] [--big-mib 64] [--rounds 5] [--busy] "
                           "[--full]\n");
        return 2;
    }
    dir = fs::absolute(dir).string() + "/folder-replace";
    fs::create_directories(dir);
    InitSetupLog(plat::FromUtf8(dir + "/setup.log").c_str());
    MakeTree(dir + "/source", files, bigMib);
    int rc = Series(dir, files, rounds, "idle");
    if (!rc && busy) {
        BusyCores busyCores;
        rc = Series(dir, files, rounds, "other processors busy");
    }
    CloseSetupLog();
    fs::remove_all(dir);
    return rc;
}
