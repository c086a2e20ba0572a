// Our stand-in of the outside HypervCtl library: the Hyper-V virtual machines
// of this host and their snapshots, as the standby functions see them.
//
// Each machine is one record file <data root>/HypervCtl/<VM GUID>.ini
// (sections and keys without case; paths are Windows paths):
//   [VM]        Name=<name>  DataFolder=<folder>  Image0=<disk image> Image1=...
//   [Snapshots] Snapshot0=<snapshot GUID> Snapshot1=...   (in creation order)
//   [<snapshot GUID>]  Parent=<parent snapshot GUID, empty for the first>
//                      Image0=<disk image> ...
// Objects read the record when they are asked, never cache it, and never
// write it: the hypervisor side (or a test) keeps the records.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace HypervCtl {

class IHvSnapshot {
public:
    virtual ~IHvSnapshot() = default;
    virtual DWORD GetGuid(std::wstring* guid) = 0;
    // Empty for a snapshot without a parent.
    virtual DWORD GetParentGuid(std::wstring* guid) = 0;
    // The snapshot's disk images in record order; 0, or ERROR_NOT_FOUND when
    // the snapshot is no longer in the record.
    virtual DWORD GetDiskImages(std::vector<std::wstring>* images) = 0;
};

class IHvVm {
public:
    virtual ~IHvVm() = default;
    virtual DWORD GetName(std::wstring* name) = 0;
    virtual DWORD GetDataFolder(std::wstring* folder) = 0;
    // The running machine's disk images.
    virtual DWORD GetDiskImages(std::vector<std::wstring>* images) = 0;
    // 0 and a new object (the caller deletes it); ERROR_NOT_FOUND when the
    // machine has no snapshot of that GUID (compared without case).
    virtual DWORD GetSnapshotByGuid(const wchar_t* guid, IHvSnapshot** snapshot) = 0;
    // Every snapshot in creation order; the caller deletes them.
    virtual DWORD GetSnapshots(std::vector<IHvSnapshot*>* snapshots) = 0;
};

class IHvOperation {
public:
    virtual ~IHvOperation() = default;
    // A new object for the machine (the caller deletes it), or null when no
    // machine has that GUID.
    virtual IHvVm* GetVmByGuid(const wchar_t* guid) = 0;
};

}  // namespace HypervCtl

extern "C" {

// The local host's operations (host, user and password empty); null for a
// remote host, which this stand-in cannot reach, or when out of memory.
HypervCtl::IHvOperation* OpenHyperVOperation(const wchar_t* host, const wchar_t* user, const wchar_t* password);

}  // extern "C"

#pragma GCC visibility pop
