/*
 * Picks the data root once per process, creates it, and makes named sub-folders below it on
 * request.
 */
#include "DataRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#pragma GCC visibility pop

namespace plat {

namespace {

void MakeFolders(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", as the
        // last round's npos takes the whole path.
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (!cur.empty()) ::mkdir(cur.c_str(), 0700);
    }
}

}  // namespace

const std::string& DataRoot() {
    static std::once_flag once;
    static std::string root;
    std::call_once(once, [] {
        const char* env = std::getenv("NOX_DATA_ROOT");
        if (env && *env) {
            root = env;
        } else {
            const char* home = std::getenv("HOME");
            root = std::string(home && *home ? home : "/tmp") + "/.nox";
        }
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        MakeFolders(root);
    });
    return root;
}

std::string DataRootFolder(const std::string& name) {
    static std::mutex lock;
    static std::set<std::string>* made = new std::set<std::string>;
    std::string path = DataRoot() + "/" + name;
    std::lock_guard<std::mutex> g(lock);
    // insert yields true just for a name not yet in the set, so later calls skip the mkdir walk.
    if (made->insert(name).second) MakeFolders(path);
    return path;
}

}  // namespace plat
