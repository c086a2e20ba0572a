// The disk and volume map of a virtual machine session: for each virtual disk
// of the session's "VMDiskMapInfo.DMI", its file, datastore and the volumes of
// the session's "AdrConfigure.xml" that lie on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

struct VM_DISK_VOLUME {
    uint32_t volumeNumber = 0;
    std::wstring volumeName;

    bool operator==(const VM_DISK_VOLUME&) const = default;
};

struct VM_DISK_VOL_MAP {
    uint32_t diskNumber = 0;
    uint32_t diskId = 0;
    uint64_t diskValue = 0;
    std::wstring diskFile;
    std::wstring datastore;  // the file name up to and including its first ']'
    std::vector<VM_DISK_VOLUME> volumes;
};

// The map file: a u32 payload length, then the payload: a u32 value, the u32
// disk count, 2560 bytes, and 3604 bytes per disk (u32 identifier, the disk
// file name as UTF-16 text within 3592 bytes, u64 value).
constexpr size_t kDmiHeaderBytes = 2572;
constexpr size_t kDmiDiskEntryBytes = 3604;
constexpr DWORD kDiskMapUnreadable = 0xFFFFFFFFu;

class IDiskVolumeMap {
public:
    // Appends the disks of the session (found by its number on the
    // destination's chain). 0, or kDiskMapUnreadable for a map file that
    // cannot be read or does not hold together.
    virtual DWORD GetDiskVolMap(const std::wstring& destination, const std::wstring& sessionFolder,
                                std::vector<VM_DISK_VOL_MAP>& disks) = 0;
    virtual void Release() = 0;

protected:
    ~IDiskVolumeMap() = default;
};

#pragma GCC visibility push(default)
extern "C" {

// 0 and a new object in *out; the access check's code; 87; 8.
DWORD CreateIDiskVolumeMap(const NET_CONN_INFO* info, IDiskVolumeMap** out);

}  // extern "C"
#pragma GCC visibility pop
