// The served file system has two entries: the root folder and the disk file.
// Requests are served by fuse_loop on the object's thread; the kernel's read
// requests come in pieces of at most 128 KiB, each handed to the callback.
//
// Stopping: the mount is taken away with umount2 (refused with EBUSY while a
// loop device holds the file), after which the kernel ends the connection and
// fuse_loop returns on its own; the thread is then joined and the handle
// destroyed.
#include "FuseDiskFile.h"

#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Errors.h"

#pragma GCC visibility pop

namespace plat {

struct FuseDiskFile::State {
    std::string folder;
    std::string fileName;
    uint64_t size = 0;
    DiskReadFn read;
    struct fuse* fuse = nullptr;
    std::thread loop;
    mutable std::mutex lock;  // guards the fields against Serving/FilePath on other threads
};

namespace {

FuseDiskFile::State* StateOfCall() { return static_cast<FuseDiskFile::State*>(fuse_get_context()->private_data); }

bool IsTheFile(const FuseDiskFile::State* s, const char* path) { return path[0] == '/' && s->fileName == path + 1; }

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    const auto* s = StateOfCall();
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0500;
        st->st_nlink = 2;
        return 0;
    }
    if (!IsTheFile(s, path)) return -ENOENT;
    st->st_mode = S_IFREG | 0400;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(s->size);
    st->st_blocks = static_cast<blkcnt_t>((s->size + 511) / 512);
    return 0;
}

int DoReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    const auto* s = StateOfCall();
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, s->fileName.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int DoOpen(const char* path, struct fuse_file_info* fi) {
    const auto* s = StateOfCall();
    if (!IsTheFile(s, path)) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    fi->keep_cache = 1;  // the bytes never change while served
    return 0;
}

int DoRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    auto* s = StateOfCall();
    if (!IsTheFile(s, path)) return -ENOENT;
    if (offset < 0) return -EINVAL;
    const auto off = static_cast<uint64_t>(offset);
    if (off >= s->size) return 0;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(size, s->size - off));
    if (s->read(off, buf, count) != 0) return -EIO;
    return static_cast<int>(count);
}

const struct fuse_operations kOperations = [] {
    struct fuse_operations ops {};
    ops.getattr = DoGetattr;
    ops.readdir = DoReaddir;
    ops.open = DoOpen;
    ops.read = DoRead;
    return ops;
}();

}  // namespace

FuseDiskFile::FuseDiskFile() : state_(std::make_unique<State>()) {}

FuseDiskFile::~FuseDiskFile() {
    if (Stop() == ERROR_BUSY) {
        // Still held (a loop device still reads the file): the served file
        // system cannot end while its holder lives, and waiting for it here
        // could wait for ever. The mount is taken away lazily and the serving
        // thread, with what it uses, is left to end with the process; the
        // kernel ends the connection then.
        ::umount2(state_->folder.c_str(), MNT_DETACH);
        fuse_exit(state_->fuse);
        state_->loop.detach();
        // Kept, and reachable, until the process ends (never destroyed: the
        // thread may still use it while static objects go).
        static std::mutex abandonedLock;
        static auto* abandoned = new std::vector<State*>;
        std::lock_guard guard(abandonedLock);
        abandoned->push_back(state_.release());
    }
}

std::string FuseDiskFile::Unusable() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    if (::geteuid() != 0) return "mounting a FUSE file system here needs root";
    return {};
}

DWORD FuseDiskFile::Start(const std::string& folder, const std::string& fileName, uint64_t size, DiskReadFn read) {
    if (!read || fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos ||
        folder.empty())
        return ERROR_INVALID_PARAMETER;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return ERROR_NOT_SUPPORTED;
    std::lock_guard guard(state_->lock);
    if (state_->fuse) return ERROR_ALREADY_INITIALIZED;
    state_->folder = folder;
    state_->fileName = fileName;
    state_->size = size;
    state_->read = std::move(read);

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "noxvdisk");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "ro,fsname=noxvdisk,subtype=noxvdisk");
    struct fuse* f = fuse_new(&args, &kOperations, sizeof kOperations, state_.get());
    fuse_opt_free_args(&args);
    if (!f) return ERROR_GEN_FAILURE;
    if (fuse_mount(f, folder.c_str()) != 0) {
        const DWORD rc = errno ? Win32FromErrno(errno) : ERROR_GEN_FAILURE;
        fuse_destroy(f);
        return rc ? rc : ERROR_GEN_FAILURE;
    }
    state_->fuse = f;
    state_->loop = std::thread([f] { fuse_loop(f); });
    return ERROR_SUCCESS;
}

DWORD FuseDiskFile::Stop() {
    std::lock_guard guard(state_->lock);
    if (!state_->fuse) return ERROR_SUCCESS;
    if (::umount2(state_->folder.c_str(), 0) != 0) {
        if (errno == EBUSY) return ERROR_BUSY;
        // Not mounted any more (taken away from outside): the loop ends by itself.
    }
    if (state_->loop.joinable()) state_->loop.join();
    fuse_unmount(state_->fuse);
    fuse_destroy(state_->fuse);
    state_->fuse = nullptr;
    return ERROR_SUCCESS;
}

bool FuseDiskFile::Serving() const {
    std::lock_guard guard(state_->lock);
    return state_->fuse != nullptr;
}

std::string FuseDiskFile::FilePath() const {
    std::lock_guard guard(state_->lock);
    if (!state_->fuse) return {};
    return state_->folder + "/" + state_->fileName;
}

DWORD DropDeadFuseMount(const std::string& folder) {
    if (::umount2(folder.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return ERROR_SUCCESS;
    return Win32FromErrno(errno);
}

}  // namespace plat
