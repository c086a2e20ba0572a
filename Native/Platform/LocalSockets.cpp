/*
 * Binds or connects a local socket by a path that may be longer than its address can hold. Both
 * calls share one helper, which uses the path directly when it fits and otherwise goes through a
 * descriptor of the folder.
 */
#include "LocalSockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr char kFdPrefix[] = "/proc/self/fd/";
// The longest decimal descriptor number and the slash after it.
constexpr size_t kFdDigits = 10 + 1;

bool Fill(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // A path as long as the array is refused too, which keeps a terminating zero from the memset.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// Runs call (bind or connect) with the path's address, through its folder's
// descriptor when the path is too long for an address.
template <typename Call>
int WithAddress(int fd, const std::string& path, Call call) {
    sockaddr_un address{};
    auto run = [&]() { return call(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno; };
    if (Fill(path, &address)) return run();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return ENAMETOOLONG;
    const std::string name = path.substr(slash + 1);
    if (!LocalSocketNameFits(name)) return ENAMETOOLONG;
    const std::string folderPath = slash == 0 ? std::string("/") : path.substr(0, slash);
    // The descriptor must stay open until run() returns, since the short address resolves through
    // it.
    UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno;
    if (!Fill(kFdPrefix + std::to_string(folder.Get()) + "/" + name, &address)) return ENAMETOOLONG;
    return run();
}

}  // namespace

bool LocalSocketNameFits(const std::string& name) {
    // The prefix takes 14 bytes and the number with its slash up to 11, so with a 108-byte array a
    // name may have at most 82 bytes.
    return !name.empty() && std::strlen(kFdPrefix) + kFdDigits + name.size() < sizeof(sockaddr_un::sun_path);
}

int BindLocalSocket(int fd, const std::string& path) { return WithAddress(fd, path, ::bind); }

int ConnectLocalSocket(int fd, const std::string& path) { return WithAddress(fd, path, ::connect); }

}  // namespace plat
