#include "Dmi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Errors.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

std::mutex g_lock;
std::string g_root;  // empty: /sys/class/dmi/id

}  // namespace

void SetDmiRootForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_lock);
    g_root = folder;
}

DWORD ReadDmiText(const std::string& field, std::string* text) {
    if (!text || field.empty() || field.find('/') != std::string::npos || field == "." || field == "..")
        return ERROR_INVALID_PARAMETER;
    std::string root;
    {
        std::lock_guard<std::mutex> g(g_lock);
        root = g_root.empty() ? "/sys/class/dmi/id" : g_root;
    }
    const UniqueFd fd(::open((root + "/" + field).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd.Get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ERROR_READ_FAULT;
    std::string value(buf, static_cast<size_t>(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == '\0')) value.pop_back();
    *text = value;
    return ERROR_SUCCESS;
}

}  // namespace plat
