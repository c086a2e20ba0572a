#include "SectorSize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

std::atomic<DWORD> g_sectorSizeOverride{0};

constexpr DWORD kUnknownAlign = 4096;

std::string HostParent(const std::string& host) {
    const size_t slash = host.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return host.substr(0, slash);
}

// The logical block size of a block device (a partition reports its disk's).
DWORD DeviceLogicalBlockSize(dev_t dev) {
    if (major(dev) == 0) return 0;  // no block device: tmpfs, overlay, NFS, ...
    const std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (const char* rel : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        std::ifstream in(base + rel);
        unsigned long value = 0;
        if (in >> value && value > 0 && value <= (1u << 20)) return static_cast<DWORD>(value);
    }
    return 0;
}

}  // namespace

void SetSectorSizeOverride(DWORD bytesPerSector) { g_sectorSizeOverride.store(bytesPerSector); }

DWORD GetVolumeSectorSize(const std::wstring& path, DWORD* bytesPerSector, std::wstring* volumeRoot) {
    std::string host;
    DWORD rc = MapPath(path, &host);
    if (rc) return rc;
    // The nearest existing folder stands for a path that is yet to be created.
    struct stat st;
    while (::stat(host.c_str(), &st) != 0) {
        if (host == "/" || host.empty()) return ERROR_PATH_NOT_FOUND;
        host = HostParent(host);
    }
    if (volumeRoot) {
        // The mount point: the topmost folder on the same device.
        std::string root = S_ISDIR(st.st_mode) ? host : HostParent(host);
        while (root != "/") {
            const std::string up = HostParent(root);
            struct stat ust;
            if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
            root = up;
        }
        *volumeRoot = FromUtf8(root);
    }
    DWORD size = g_sectorSizeOverride.load();
    if (size == 0) size = DeviceLogicalBlockSize(st.st_dev);
    if (size == 0) size = 512;
    if (bytesPerSector) *bytesPerSector = size;
    return ERROR_SUCCESS;
}

void GetDirectIoAlignment(const IFile& file, DWORD* memoryAlign, DWORD* offsetAlign) {
    DWORD mem = 1, off = 1;
    if (file.IsUnbuffered()) {
        mem = off = kUnknownAlign;
        const int fd = file.NativeHandle();
        struct statx sx;
        if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN | STATX_BASIC_STATS, &sx) == 0) {
            if ((sx.stx_mask & STATX_DIOALIGN) && sx.stx_dio_offset_align != 0) {
                mem = sx.stx_dio_mem_align ? sx.stx_dio_mem_align : 1;
                off = sx.stx_dio_offset_align;
            } else {
                // Older kernels do not tell: the device's logical block size
                // bounds both; without a device the file system takes any transfer.
                const DWORD lbs = DeviceLogicalBlockSize(makedev(sx.stx_dev_major, sx.stx_dev_minor));
                if (lbs) {
                    mem = off = lbs;
                } else if (sx.stx_dev_major == 0) {
                    mem = off = 1;
                }
            }
        }
    }
    if (memoryAlign) *memoryAlign = mem;
    if (offsetAlign) *offsetAlign = off;
}

DWORD GetDirectIoBlockSize(const IFile& file) {
    const int fd = file.NativeHandle();
    struct stat st;
    if (!file.IsUnbuffered() || fd < 0 || ::fstat(fd, &st) != 0) return 0;
    const auto size = static_cast<unsigned long>(st.st_blksize);
    // A power of two of a plausible size; anything else is no block size.
    if (size < 512 || size > (64u << 10) || (size & (size - 1)) != 0) return 0;
    return static_cast<DWORD>(size);
}

}  // namespace plat
