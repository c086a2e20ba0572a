#include "LockFiles.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "Errors.h"
#include "Files.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// Lockers that keep losing the race with releasing holders give up after this
// many rounds and report the file as held.
constexpr int kMaxAttempts = 64;

DWORD FlockNoWait(int fd, int operation) {
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return ERROR_SHARING_VIOLATION;
        return Win32FromErrno(errno);
    }
    return ERROR_SUCCESS;
}

// True when the path names the open file itself (not a file created after the
// open one was removed, and not nothing).
bool PathNamesFile(const std::wstring& path, int fd) {
    struct stat open, named;
    if (::fstat(fd, &open) != 0 || open.st_nlink == 0) return false;
    std::string host;
    if (MapPath(path, &host) != ERROR_SUCCESS || ::stat(host.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

class LockFile::Impl {
public:
    explicit Impl(std::unique_ptr<IFile> file) : file_(std::move(file)) {}
    int fd() const { return file_->NativeHandle(); }
    void Close() { file_.reset(); }

private:
    std::unique_ptr<IFile> file_;
};

LockFile::LockFile(std::unique_ptr<Impl> impl, std::wstring path, LockFileAccess access)
    : impl_(std::move(impl)), path_(std::move(path)), access_(access) {}

DWORD LockFile::Acquire(const std::wstring& path, LockFileAccess access, std::unique_ptr<LockFile>* out,
                        unsigned permissions) {
    if (!out || path.empty()) return ERROR_INVALID_PARAMETER;
    out->reset();
    const bool exclusive = access == LockFileAccess::Exclusive;
    DWORD last = ERROR_SHARING_VIOLATION;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        OpenMode mode;
        mode.read = !exclusive;
        mode.write = exclusive;
        mode.disposition = Disposition::OpenAlways;
        // The host file system takes the open's own lock from the share mode:
        // an exclusive open locks exclusively at once, so two exclusive
        // lockers never both back off.
        mode.share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        mode.permissions = permissions;
        std::unique_ptr<IFile> file;
        DWORD rc = Fs().Open(path, mode, &file);
        if (rc == ERROR_SHARING_VIOLATION && !PathExists(path)) {
            last = rc;  // the holder was removing it
            continue;
        }
        if (rc) return rc;
        const int fd = file->NativeHandle();
        if (fd < 0) return ERROR_NOT_SUPPORTED;
        rc = FlockNoWait(fd, exclusive ? LOCK_EX : LOCK_SH);
        if (rc != ERROR_SUCCESS && rc != ERROR_SHARING_VIOLATION) return rc;
        if (!PathNamesFile(path, fd)) {
            // A releasing holder removed the file under us: lock the new one.
            last = rc ? rc : ERROR_SHARING_VIOLATION;
            continue;
        }
        if (rc) return rc;
        out->reset(new LockFile(std::make_unique<Impl>(std::move(file)), path, access));
        return ERROR_SUCCESS;
    }
    return last;
}

LockFile::~LockFile() {
    const int fd = impl_->fd();
    // Converting to an exclusive lock succeeds only when nobody else holds the
    // file; lockers that opened it meanwhile see it gone and start again.
    if (fd >= 0 && FlockNoWait(fd, LOCK_EX) == ERROR_SUCCESS && PathNamesFile(path_, fd)) Fs().Delete(path_);
    impl_->Close();
}

}  // namespace plat
