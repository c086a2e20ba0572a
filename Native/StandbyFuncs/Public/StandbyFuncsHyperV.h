// The standby functions of Hyper-V standby machines (libStandbyFuncs.so):
// marker files along a root's destination chain, the sizes of a root's
// leaves and of the data a session disk holds, the current-state
// configuration file of a machine, and the boot code fix of its volumes.
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

// The destination of GetDiskSizeToSend: its root folder, and the user name
// (only logged).
struct HA_DEST_INFO {
    const wchar_t* DestPath;
    const wchar_t* UserName;
};

extern "C" {

// The folder holding markFile: root's header root when it holds the file,
// else the first folder of the header root's destination chain that does.
// 0x80070057 for an empty argument; 2 when none holds it.
DWORD GetDirOfMarkFile_HyperV(const std::wstring& root, const std::wstring& markFile, std::wstring* dir);
// The same for the roots of a machine's snapshots: the first snapshot whose
// disks lie in a session folder of a root whose header root holds
// "BackupDev.sig". 0x80070057, 0xFFFFFFFF (host unreachable), 0xFFFFFFFE
// (no such machine), 2 when none holds markFile.
DWORD GetDirOfMarkFileByVm_HyperV(const std::wstring& vmGuid, const std::wstring& markFile, std::wstring* dir);
// The sizes of every leaf of root's destination chain that lies on root's volume.
DWORD GetOffcopySize_HyperV(const wchar_t* root, uint64_t* total);
// The bytes of data that disk diskFile of session lastSession holds in its
// own file (the sum of its data runs). firstSession is only logged.
DWORD GetDiskSizeToSend(const HA_DEST_INFO* destination, uint32_t firstSession, uint32_t lastSession,
                        const wchar_t* diskFile, uint64_t* size);
// "<machine's session folder>\AdrConfigure_now.xml" into buffer. 122 and the
// needed characters (with the NUL) in *characters when buffer is null or short.
DWORD GetVuZidiLocalCopyPathForSnapNow_HyperV(const wchar_t* vmName, const wchar_t* vmGuid, wchar_t* buffer,
                                              int32_t* characters);
// Before a snapshot S1 (child S2; S1_bootable handled with S1) is deleted:
// finishes what earlier deletions left pending, then records the disk image
// lists of the three snapshots in a context for EndDeleteSnapshot_HyperV.
// 0x80070057 for an empty argument or when S2's parent is not S1;
// 0xFFFFFFFF when the machine cannot be reached.
DWORD BeginDeleteSnapshot_HyperV(const wchar_t* vmGuid, const wchar_t* s1Guid, const wchar_t* s1BootableGuid,
                                 const wchar_t* s2Guid, void** context);
// After the deletion: deletes (or records as pending) the disk files and
// session folders the merge made useless. Always destroys the context; 0
// unless the context is null (0x80070057) or the work fails unexpectedly.
DWORD EndDeleteSnapshot_HyperV(void* context, bool succeeded);
// Fixes the boot code of every volume of the machine's (or snapshot's)
// session configuration that is marked for it. A session without
// "AdrConfigure.xml" has nothing to fix (0).
DWORD AdjustVolumeBootCode_HyperV(const wchar_t* vmGuid, const wchar_t* snapshotGuid);

}  // extern "C"

#pragma GCC visibility pop
