// The storage bus: presents a session disk per mount request, keeps the list
// of mounted disks and unplugs them again; the requests and records are those
// of BusRecords.h.
//
// On this host a disk is presented by a backend. The host backend serves the
// disk's bytes (read through the trampoline) as a read-only FUSE file, attaches
// it as a read-only loop device, adds its partitions with partx and picks the
// partition that holds the volume's extent (or attaches the extent by offset
// when no partition matches); the volume's file system is mounted read-only
// on the mount point when the mount point is set. The fake backend, for tests
// that cannot mount, copies the disk into a file and marks the mount point.
//
// The list of mounted disks is machine-wide: one record per disk in the data
// root's "vdisks" folder, so a disk mounted by one process is listed and
// unplugged by another. A disk is served by the process that mounted it; a
// record whose process has ended is taken down (mount, partitions, loop
// devices, the dead FUSE mount) by the next inquiry or mount of any process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "WinTypes.h"

// What the host shows of one presented disk.
struct PresentedDisk {
    std::string workFolder;    // the disk's own folder under the data root
    std::string diskDevice;    // the whole disk: "/dev/loop7" (fake: a file)
    std::string volumeDevice;  // the volume: "/dev/loop7p1", or a loop of the extent
    std::string extentLoop;    // the extent's own loop device, when one was needed
};

class IBusBackend {
public:
    virtual ~IBusBackend() = default;
    // Empty when disks can be presented here; else why not.
    virtual std::string Unusable() = 0;
    // Presents a disk of diskSize bytes whose bytes read gives, and finds the
    // volume at [volumeOffset, volumeOffset + volumeLength).
    virtual DWORD Present(uint64_t diskSize, std::function<DWORD(uint64_t, void*, uint32_t)> read,
                          uint64_t volumeOffset, uint64_t volumeLength, PresentedDisk* disk) = 0;
    // Takes the disk down (its volume is unmounted already). servedHere:
    // this process serves its bytes. 0 or ERROR_BUSY.
    virtual DWORD Remove(const PresentedDisk& disk, bool servedHere) = 0;
    // Mounts the volume read-only on an existing empty host folder.
    virtual DWORD MountVolume(const PresentedDisk& disk, const std::string& folder) = 0;
    // 0 (also when nothing is mounted there) or ERROR_BUSY.
    virtual DWORD UnmountVolume(const std::string& folder) = 0;
    // Whether the volume's file system is mounted at folder.
    virtual bool IsMounted(const std::string& folder) = 0;
};

std::unique_ptr<IBusBackend> MakeHostBusBackend();
// Replaces the backend (tests); null restores the host backend.
void SetBusBackendForTesting(std::unique_ptr<IBusBackend> backend);

// Sends one bus request. 0 or a Win32 error; *returned gets the bytes written to out.
DWORD BusRequest(DWORD code, const void* in, size_t inLength, void* out, size_t outLength, size_t* returned);
// Empty when the bus can be opened; else why not.
std::string BusUnusable();

// The mount-point side of a presented disk (the volume plumbing's steps).
// The volume of the disk with that signature mounted on the host folder of
// mountPath: 0; ERROR_FILE_NOT_FOUND for an unknown disk; ERROR_DIR_NOT_EMPTY
// when the folder holds anything or is a mount point already.
DWORD BusMountVolume(DWORD signature, const std::wstring& mountPath);
// The disk's volume unmounted from mountPath: 0 or ERROR_BUSY.
DWORD BusUnmountVolume(DWORD signature, const std::wstring& mountPath);
// Whether a presented volume's file system is mounted at the host folder.
bool BusVolumeMountedAt(const std::string& folder);
// The host folder of a mount path (Windows form or a host path), empty when it maps nowhere.
std::string HostFolderOf(const std::wstring& mountPath);
