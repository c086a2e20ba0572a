#include "PageFiles.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {
namespace {

std::mutex g_tableLock;
std::string g_table;

std::string TablePath() {
    std::lock_guard<std::mutex> g(g_tableLock);
    return g_table.empty() ? "/proc/swaps" : g_table;
}

}  // namespace

DWORD ListPageFileAreas(std::vector<PageFileArea>* areas) {
    if (!areas) return ERROR_INVALID_PARAMETER;
    areas->clear();
    std::ifstream in(TablePath());
    if (!in) return ERROR_FILE_NOT_FOUND;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string path, type;
        uint64_t kib = 0;
        if (!(fields >> path >> type >> kib)) continue;
        PageFileArea area;
        area.path = UnescapeOctal(path);
        area.partition = type == "partition";
        area.bytes = kib * 1024;
        areas->push_back(std::move(area));
    }
    return ERROR_SUCCESS;
}

void SetPageFileTableForTesting(const std::string& path) {
    std::lock_guard<std::mutex> g(g_tableLock);
    g_table = path;
}

}  // namespace plat
