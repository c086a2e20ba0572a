// Our stand-in of the outside VssLayer library: point-in-time snapshot sets
// of volumes. A volume whose file system can make one (a btrfs file system
// whose mount point is a subvolume) gets a real read-only snapshot: a
// read-only btrfs snapshot of the mounted subvolume, kept in the volume's
// folder ".nox-vss\<set GUID>". Other volumes cannot be part of a set
// (VSS_E_VOLUME_NOT_SUPPORTED, and nothing is left of the set).
//
// The sets are recorded in <data root>/VssLayer/<set GUID>.ini:
//   [Set] Count=<n>  Snapshot<i>=<snapshot GUID>  Device<i>=<host folder of
//   the snapshot>  Volume<i>=<unique volume name of the source volume>
// The library is loaded at run time (GetVSSBackupMgr2, ReleaseBackupMgr2).
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace VssLayer {

constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);

// One snapshot of a set.
struct VssSnapshotRecord {
    std::wstring SnapshotId;  // braced GUID text
    std::wstring DeviceName;  // where the snapshot's files are read
    std::wstring VolumeName;  // the source volume's unique name, "\\?\Volume{...}\"
};

class IVssBackupMgr {
public:
    // Must come first; the arguments are kept, not interpreted.
    virtual HRESULT Initialize(DWORD context, DWORD backupType, DWORD flags, bool selectComponents) = 0;
    // Snapshots every volume (unique volume names or mount points) at one
    // point in time; *setId gets the set's braced GUID text.
    virtual HRESULT CreateSnapshotSet(std::vector<std::wstring> volumes, std::wstring* setId) = 0;
    // Deletes the set and its snapshots; the counts and lists tell what went.
    virtual HRESULT DeleteSnapshotSet(const GUID& set, DWORD type, DWORD forceDelete, DWORD reserved, LONG* deleted,
                                      LONG* failed, std::vector<std::wstring>* deletedIds,
                                      std::vector<std::wstring>* failedIds) = 0;
    virtual HRESULT QuerySnapshots(std::vector<VssSnapshotRecord>* records, const GUID& set) = 0;

protected:
    virtual ~IVssBackupMgr() = default;
};

}  // namespace VssLayer

extern "C" {

// A new backup manager (null when out of memory).
VssLayer::IVssBackupMgr* GetVSSBackupMgr2();
// Destroys *manager and clears it.
void ReleaseBackupMgr2(VssLayer::IVssBackupMgr** manager);

}  // extern "C"

// The entry points as callers bind them by name.
using PFN_GetVSSBackupMgr2 = decltype(&GetVSSBackupMgr2);
using PFN_ReleaseBackupMgr2 = decltype(&ReleaseBackupMgr2);

#pragma GCC visibility pop
