#include "RemoteHosts.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "DataRoot.h"
#include "Errors.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Token.h"

#pragma GCC visibility pop

namespace plat {

namespace {

std::wstring MachineOf(const std::wstring& machine) {
    size_t from = 0;
    while (from < machine.size() && machine[from] == L'\\') ++from;
    return machine.substr(from);
}

}  // namespace

bool IsThisMachineName(const wchar_t* machine) {
    if (!machine || !*machine) return true;
    const std::wstring name = MachineOf(machine);
    return EqualsNoCase(name, GetComputerName(false)) || EqualsNoCase(name, GetComputerName(true)) || name == L"." ||
           EqualsNoCase(name, L"localhost");
}

bool HostDataRoot(const std::wstring& machine, std::string* root) {
    const std::wstring name = MachineOf(machine);
    if (name.empty()) return false;
    // The host table is the machine's, whoever the thread impersonates.
    ProcessIdentityScope asMachine;
    std::ifstream in(DataRoot() + "/hosts.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::string key, folder;
        if (!SplitTableLine(line, &key, &folder) || !EqualsNoCase(FromUtf8(key), name)) continue;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        struct stat st {};
        if (folder.empty() || folder[0] != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        if (root) *root = folder;
        return true;
    }
    return false;
}

DWORD ReachHost(const std::wstring& machine, std::string* root) {
    const std::wstring name = MachineOf(machine);
    if (!HostDataRoot(name, root)) return ERROR_BAD_NETPATH;
    if (!SessionHasConnectionToShares(name, {L"ADMIN$", L"IPC$"})) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace plat
