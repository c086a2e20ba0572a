// Socket addresses of local (AF_UNIX) sockets for host paths of any length.
// A socket address holds 108 bytes, a data root may be far longer: a path
// that does not fit is reached through a descriptor of its folder, as
// "/proc/self/fd/N/<name>", which the host resolves like the path itself.
// No working directory is changed, so any thread may bind or connect.
#pragma once

#include <string>

namespace plat {

// Whether a socket named name (one component) can be reached in any folder:
// the folder's descriptor form leaves room for it.
bool LocalSocketNameFits(const std::string& name);

// bind(2) and connect(2) of socket fd to the host path: 0, or the errno of
// the call (ENAMETOOLONG when even the short form cannot hold the name,
// the open's errno when the folder cannot be opened).
int BindLocalSocket(int fd, const std::string& path);
int ConnectLocalSocket(int fd, const std::string& path);

}  // namespace plat
