// The standby functions' snapshot sets (libStandbyFuncs.so): a manager over
// the VssLayer library (loaded from beside this library) that creates and
// deletes point-in-time snapshot sets of volumes, and a set object that maps
// a path on a source volume to where its snapshot is read.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

class IPyxSnapshotSet {
public:
    // Destroys the object (before the manager that opened it).
    virtual void Release() = 0;
    // The device name of the snapshot of the volume that holds path; 0 and an
    // empty name when the set holds no snapshot of that volume.
    virtual DWORD QuerySnapshotDevName(const std::wstring& path, std::wstring& deviceName) = 0;

protected:
    virtual ~IPyxSnapshotSet() = default;
};

class IPyxVssMgr {
public:
    virtual void Release() = 0;
    // Loads VssLayer and initialises its backup manager (flag passed on).
    // Every other operation answers 0x80004003 until this succeeded.
    virtual HRESULT Init(DWORD reserved, bool flag) = 0;
    // A snapshot set of the volumes (unique volume names or mount points),
    // made while the machine-wide snapshot mutex is held (waited for up to
    // 15 minutes); up to three attempts, 60 seconds apart. setId gets the
    // set's braced GUID text.
    virtual HRESULT CreateSnapshotSet(const std::vector<std::wstring>& volumes, std::wstring* setId) = 0;
    virtual HRESULT DelSnapshotSet(const std::wstring& setId) = 0;
    // Always 0; *set is null when it cannot be allocated.
    virtual HRESULT OpenSnapshotSet(const std::wstring& setId, IPyxSnapshotSet** set) = 0;

protected:
    virtual ~IPyxVssMgr() = default;
};

extern "C" {

// 0x80070057 for a null out pointer; else 0 and a new manager (null when it
// cannot be allocated).
DWORD MPYX_CreateVssMgr(IPyxVssMgr** manager);

}  // extern "C"

#pragma GCC visibility pop
