#include "PageFiles.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "Errors.h"

namespace plat {
namespace {

std::mutex g_tableLock;
std::string g_table;

std::string TablePath() {
    std::lock_guard<std::mutex> g(g_tableLock);
    return g_table.empty() ? "/proc/swaps" : g_table;
}

// The table writes blanks, tabs, newlines and backslashes of a path as octal
// escapes ("\040").
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.size() - i >= 4) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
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
        area.path = Unescape(path);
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
