// A disk's bytes as one read-only file of a private FUSE file system
// (libfuse3): the file can then be attached as a loop device, so that bytes
// which live only behind a reader (a session chain, an encrypted image) look
// like a plain disk to the kernel.
//
// One object serves one file. Start mounts the file system on an empty host
// folder and serves it on a thread of its own, one request at a time, so the
// read callback is never entered twice at once. Stop (and the destructor)
// unmounts it and joins the thread. A destructor that finds the file still
// held (a loop device reads it) takes the mount away lazily and leaves the
// serving thread to end with its holder or the process, rather than wait for
// ever. A file system whose server died (the process was killed) is left
// behind as a dead mount, which DropDeadFuseMount takes away.
//
// Needs /dev/fuse and the right to mount (root). Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "WinTypes.h"

namespace plat {

constexpr DWORD ERROR_ALREADY_INITIALIZED = 1247;

// Fills buffer with count bytes of the disk at offset (offset + count never
// passes the disk's size). 0 or a Win32 error, which the reader of the file
// sees as EIO.
using DiskReadFn = std::function<DWORD(uint64_t offset, void* buffer, uint32_t count)>;

class FuseDiskFile {
public:
    FuseDiskFile();
    ~FuseDiskFile();
    FuseDiskFile(const FuseDiskFile&) = delete;
    FuseDiskFile& operator=(const FuseDiskFile&) = delete;

    // Mounts the file system on folder (an existing empty host folder) with
    // one file, fileName (one path component), of size bytes. 0;
    // ERROR_INVALID_PARAMETER for a bad name or a missing callback;
    // ERROR_NOT_SUPPORTED without /dev/fuse; ERROR_ALREADY_INITIALIZED when
    // this object serves already; else the mount's error.
    DWORD Start(const std::string& folder, const std::string& fileName, uint64_t size, DiskReadFn read);
    // Unmounts and stops serving. 0 (also when nothing is served); ERROR_BUSY
    // when the file is still in use (a loop device holds it): the file system
    // then stays served.
    DWORD Stop();

    bool Serving() const;
    // The served file's host path (empty when not serving).
    std::string FilePath() const;

    // Empty when FUSE file systems can be mounted here; else why not.
    static std::string Unusable();

    struct State;  // what the serving thread shares with the object

private:
    std::unique_ptr<State> state_;
};

// Takes away a FUSE mount at folder whose server is gone (a lazy unmount).
// 0, also when nothing is mounted there.
DWORD DropDeadFuseMount(const std::string& folder);

}  // namespace plat
