/*
 * Maps a Windows path to its host path and asks the kernel whether the calling thread may use it
 * as mode says.
 */
#include "FileAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Errors.h"
#include "Files.h"

#pragma GCC visibility pop

namespace plat {

DWORD CheckAccess(const std::wstring& path, int mode) {
    if (path.empty() || (mode & ~kAccessReadWrite) != 0) return ERROR_INVALID_PARAMETER;
    std::string host;
    DWORD rc = MapPath(path, &host);
    if (rc != ERROR_SUCCESS) return rc;
    // F_OK is 0, so mode 0 tests existence alone, while mode 6 becomes R_OK | W_OK.
    int how = F_OK;
    if (mode & kAccessRead) how |= R_OK;
    if (mode & kAccessWrite) how |= W_OK;
    // The thread's own identity decides (it may impersonate), as on Windows.
    if (::faccessat(AT_FDCWD, host.c_str(), how, AT_EACCESS) != 0) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

}  // namespace plat
