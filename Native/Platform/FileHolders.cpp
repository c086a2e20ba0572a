/*
 * Finds the processes that have a given file open by walking /proc. The path is turned into a
 * device and inode pair once, and HoldsFile then compares that pair with each open descriptor of a
 * process. Processes come and go during the walk, so the result is a snapshot, and one that cannot
 * be read is passed over without failing the call.
 */
#include "FileHolders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::string ReadLink(const std::string& link) {
    char buffer[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool HoldsFile(const std::string& pidFolder, dev_t device, ino_t inode) {
    const std::string fdFolder = pidFolder + "/fd";
    DIR* dir = ::opendir(fdFolder.c_str());
    if (!dir) return false;  // another account's process, or gone
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        if (!IsNumber(e->d_name)) continue;
        struct stat st;
        // stat follows the descriptor's link to the open file itself, so a file opened through
        // another hard link matches too, which a comparison of names would miss.
        if (::stat((fdFolder + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

DWORD ListFileHolders(const std::wstring& path, std::vector<FileHolder>* holders) {
    holders->clear();
    std::string host;
    DWORD rc = MapPath(path, &host);
    if (rc != ERROR_SUCCESS) return rc;
    struct stat target;
    if (::stat(host.c_str(), &target) != 0) return LastHostError();
    DIR* proc = ::opendir("/proc");
    if (!proc) return LastHostError();
    while (const dirent* e = ::readdir(proc)) {
        // Process folders have all-digit names; this passes over entries such as "self" and
        // "meminfo".
        if (!IsNumber(e->d_name)) continue;
        const std::string pidFolder = std::string("/proc/") + e->d_name;
        if (!HoldsFile(pidFolder, target.st_dev, target.st_ino)) continue;
        FileHolder holder;
        holder.pid = static_cast<DWORD>(std::strtoul(e->d_name, nullptr, 10));
        // If the process has ended by now, the reads give empty strings and the holder is still
        // listed with its pid.
        std::ifstream comm(pidFolder + "/comm");
        std::string name;
        std::getline(comm, name);
        holder.name = FromUtf8(name);
        holder.imagePath = FromUtf8(ReadLink(pidFolder + "/exe"));
        holders->push_back(std::move(holder));
    }
    ::closedir(proc);
    return ERROR_SUCCESS;
}

}  // namespace plat
