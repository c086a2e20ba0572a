// The engine's update manager, as far as the update manager process's
// hand-over needs it: the update manager started in the managed form under
// the names given. When the environment names a record file
// (NOX_UPDATE_MANAGER_ARGS), the arguments it got are written there first,
// one a line; otherwise it writes nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "Environment.h"
#include "Files.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "Text.h"

int main(int argc, char** argv) {
    std::string lines;
    for (int i = 1; i < argc; ++i) lines += std::string(argv[i]) + "\n";
    const std::wstring record = plat::ExpandEnvironment(L"%NOX_UPDATE_MANAGER_ARGS%", false);
    if (record != L"%NOX_UPDATE_MANAGER_ARGS%" && !record.empty() && plat::WriteFileAtomic(record, lines) != 0)
        return 2;
    if (argc < 4) {
        std::fputs(
            "usage: NoxUpdateManager PIPE INSTANCE_MUTEX REQUEST_MUTEX [dummy]\n"
            "  starts the installation's update manager managed under those names\n",
            stderr);
        return 1;
    }
    plat::RegKey key;
    std::wstring home;
    if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane", KEY_READ) != 0 ||
        plat::RegGetString(key.get(), L"Path", &home) != 0 || home.empty()) {
        std::fputs("NoxUpdateManager: no installation: HKLM\\SOFTWARE\\ZQ\\ZQ Lumeno Corvane names no Path\n", stderr);
        return 3;
    }
    if (home.back() != L'\\') home += L'\\';
    plat::ProcessStart start;
    start.program = home + L"Update Manager\\QorApp\\UpdateService";
    start.args = {plat::FromUtf8(argv[1]), plat::FromUtf8(argv[2]), plat::FromUtf8(argv[3]), L"dummy"};
    DWORD pid = 0;
    return plat::StartProcess(start, &pid) == 0 ? 0 : 4;
}
