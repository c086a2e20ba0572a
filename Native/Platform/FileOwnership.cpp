/*
 * Carries mode bits, owner and group from a file named by path to a file already open. A caller
 * reads them from the old file first, then applies them to the new one through its descriptor, so
 * no path is looked up a second time.
 */
#include "FileOwnership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"

#pragma GCC visibility pop

namespace plat {

DWORD GetFileOwnership(const std::wstring& path, FileOwnership* ownership) {
    std::string host;
    const DWORD rc = MapPath(path, &host);
    if (rc) return rc;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return Win32FromErrno(errno);
    ownership->mode = st.st_mode & 07777;
    ownership->owner = st.st_uid;
    ownership->group = st.st_gid;
    return ERROR_SUCCESS;
}

DWORD ApplyFileOwnership(IFile& file, const FileOwnership& ownership) {
    const int fd = file.NativeHandle();
    if (fd < 0) return ERROR_INVALID_HANDLE;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Win32FromErrno(errno);
    // The owner is changed only when it differs, since an unprivileged process may be refused even
    // a needless change.
    if ((st.st_uid != ownership.owner || st.st_gid != ownership.group) &&
        ::fchown(fd, ownership.owner, ownership.group) != 0)
        return Win32FromErrno(errno);
    if (::fchmod(fd, ownership.mode) != 0) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

}  // namespace plat
