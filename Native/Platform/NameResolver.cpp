#include "NameResolver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DataRoot.h"
#include "Errors.h"
#include "HostNames.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The table is small and written by whoever owns the data root; a table
// larger than this is not a look-up table.
constexpr std::streamoff kMaxTableBytes = 1 << 20;

}  // namespace

bool ResolverTableLines(const std::string& name, std::vector<std::string>* lines) {
    std::ifstream in(DataRoot() + "/resolver/" + name, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    if (in.tellg() > kMaxTableBytes) return true;  // present, answers nothing
    in.seekg(0);
    std::string line;
    while (std::getline(in, line)) lines->push_back(line.substr(0, line.find('#')));
    return true;
}

namespace {

// The table's (name, address) pairs of the families asked for; false when
// the data root holds no table.
bool ReadNameTable(bool withIpv6, std::vector<std::pair<std::string, std::string>>* entries) {
    std::vector<std::string> lines;
    if (!ResolverTableLines("hosts", &lines)) return false;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address)) continue;
        in6_addr parsed{};
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 &&
            (!withIpv6 || ::inet_pton(AF_INET6, address.c_str(), &parsed) != 1))
            continue;
        while (words >> name) entries->emplace_back(Lower(name), address);
    }
    return true;
}

}  // namespace

bool DiscoveryNameTable(std::vector<std::pair<std::string, std::string>>* entries) {
    return ReadNameTable(false, entries);
}

bool TableReverseName(int family, const void* address, std::wstring* name) {
    std::vector<std::pair<std::string, std::string>> table;
    if (!ReadNameTable(true, &table)) return false;
    name->clear();
    const size_t size = family == AF_INET ? 4 : 16;
    for (const auto& [host, text] : table) {
        unsigned char parsed[16] = {};
        if (::inet_pton(family, text.c_str(), parsed) == 1 && std::memcmp(parsed, address, size) == 0) {
            *name = FromUtf8(host);
            break;
        }
    }
    return true;
}

DWORD ResolveDiscoveryName(const std::wstring& name, std::vector<std::string>* addresses) {
    if (name.empty() || !addresses) return ERROR_INVALID_PARAMETER;
    std::vector<std::pair<std::string, std::string>> table;
    if (DiscoveryNameTable(&table)) {
        const std::string wanted = Lower(ToUtf8(name));
        const size_t before = addresses->size();
        for (const auto& [entry, address] : table)
            if (entry == wanted) addresses->push_back(address);
        return addresses->size() > before ? ERROR_SUCCESS : ERROR_BAD_NETPATH;
    }
    std::vector<std::wstring> found;
    const DWORD rc = GetHostAddresses(name, &found);
    if (rc != ERROR_SUCCESS) return rc;
    if (found.empty()) return ERROR_BAD_NETPATH;
    for (const std::wstring& address : found) addresses->push_back(ToUtf8(address));
    return ERROR_SUCCESS;
}

}  // namespace plat
