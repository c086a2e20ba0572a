// A stand-in of the package runner for the utility's road tests, installed
// as <home>bin/PatchPackageRunner: it appends its arguments (one a line) to
// "<program>.args", then does what "<program>.script" says, one line each:
//   key <product key under HKEY_LOCAL_MACHINE>  code <UpdateExitCode to write>
//   sleep <ms>
//   bump  (the key's UpdateVersionNumber one higher, as an installed patch leaves it)
//   diefor <package>  (SIGKILL to itself when started for that package)
// as the patch installer reports its result through `UpdateExitCode`.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Module.h"
#include "Registry.h"
#include "Text.h"

int main(int argc, char** argv) {
    const std::string program = plat::ToUtf8(plat::GetExecutablePath());
    {
        std::ofstream args(program + ".args", std::ios::app);
        for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    }
    std::ifstream in(program + ".script");
    std::string line, key;
    while (std::getline(in, line)) {
        if (line.rfind("key ", 0) == 0) key = line.substr(4);
        if (line.rfind("sleep ", 0) == 0) ::usleep(static_cast<useconds_t>(std::stoi(line.substr(6)) * 1000));
        if (line.rfind("diefor ", 0) == 0 && argc > 1 && line.substr(7) == argv[1]) ::raise(SIGKILL);
        if (line == "bump") {
            plat::RegKey k;
            std::wstring version;
            if (k.Open(HKEY_LOCAL_MACHINE, plat::FromUtf8(key), KEY_QUERY_VALUE | KEY_SET_VALUE) != 0 ||
                plat::RegGetString(k.get(), L"UpdateVersionNumber", &version) != 0 ||
                plat::RegSetString(k.get(), L"UpdateVersionNumber", std::to_wstring(std::stoi(version) + 1)) != 0) {
                std::ofstream(program + ".args", std::ios::app) << "failed bump\n";
                return 2;
            }
        }
        if (line.rfind("code ", 0) == 0) {
            plat::RegKey k;
            const LSTATUS opened = k.Open(HKEY_LOCAL_MACHINE, plat::FromUtf8(key), KEY_SET_VALUE);
            const LSTATUS rc =
                opened ? opened : plat::RegSetString(k.get(), L"UpdateExitCode", plat::FromUtf8(line.substr(5)));
            if (rc != 0) {
                std::ofstream(program + ".args", std::ios::app) << "failed " << rc << "\n";
                return 2;
            }
        }
    }
    return 0;
}
