// Reading sysfs attribute files: the small helpers that the disk, block
// device and volume services share. Internal to the platform layer.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "UniqueFd.h"

namespace plat::sysfs {

// Whether ReadProcFile follows a link in the last component of its path.
enum class Links { Follow, Refuse };

// A whole file of /proc or /sys, which report no size: read until its end, at
// most maxBytes of it. False when it cannot be opened (Links::Refuse: also
// when it is a link) or read.
inline bool ReadProcFile(const std::string& path, std::string* text, size_t maxBytes = 1 << 20,
                         Links links = Links::Follow) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0)));
    if (!file) return false;
    const int fd = file.Get();
    text->clear();
    char buf[4096];
    bool ok = true;
    while (text->size() < maxBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    if (text->size() > maxBytes) text->resize(maxBytes);
    return ok;
}

// The first line of a file; false when it cannot be read.
inline bool ReadLine(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    text->clear();
    std::getline(in, *text);
    return true;
}

// A file that holds one decimal number (at most 19 digits).
inline bool ReadNumber(const std::string& path, uint64_t* value) {
    std::string text;
    if (!ReadLine(path, &text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19)
        return false;
    *value = std::stoull(text);
    return true;
}

// The first line with blanks around it cut ("ATA     " -> "ATA").
inline std::string ReadTrimmed(const std::string& path) {
    std::string text;
    if (!ReadLine(path, &text)) return {};
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The path with every link resolved; false when some part is missing.
inline bool Resolve(const std::string& path, std::string* resolved) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return false;
    *resolved = buf;
    return true;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A block device folder of a partition has a "partition" file; its disk is the parent folder.
inline bool IsPartitionFolder(const std::string& folder) { return Exists(folder + "/partition"); }

// A plain device name: one path component, not "." or "..".
inline bool IsDeviceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace plat::sysfs
