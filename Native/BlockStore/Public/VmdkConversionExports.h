// The VMDK conversion exports of libBlockStore.so: a session disk written
// into the VMDK disk of a standby machine through the VMDK writer library,
// whole (Nox2VmdkConversion; Nox2VmdkConversion_VSphere into a disk the
// caller opened), as the sectors changed over a range of sessions
// (Nox2VmdkSmartCopy), or only its first block (UpdateDiskSignNbd). Each runs
// one job on the caller's thread and returns when it has ended.
//
// Results: 0 completed; 1 failed; 2 cancelled; 3 completed with hotadd
// transport; 4 failed with hotadd transport; 5 the session's BackupInfo.XML or
// password could not be had; 13 run the job again over NBD (no snapshot id).
// The writer's and the engine's error codes go into the job's status record
// (sharedMemory); the job's progress goes to the pipe named after jobId; a
// heartbeat file beside the session disk lets a later run of the same job go
// on where a killed one stopped.
//
// Only plain types cross the boundary: texts are zero-terminated UTF-16
// strings (null reads as empty) and the status record is the handle of a
// file mapping (plat::CreateFileMappingHandle), so a caller built apart
// from the library calls them as well.
#pragma once

#include <cstdint>

#include "Handle.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {

// diskType 0 a native image, 1 a VHD (an encrypted session is always read as
// a native image). snapshotId not empty asks for advanced transport.
// hSharedMemory: the job's status record (18,278 bytes, tag 8001, payload
// size 18232); null or another handle: the job is taken as cancelled.
DWORD Nox2VmdkConversion(const wchar_t* vhdFileName, const wchar_t* vmMoref, const wchar_t* hostName,
                         const wchar_t* userName, const wchar_t* password, const wchar_t* diskUrl, int32_t vddkport,
                         int32_t diskType, const wchar_t* snapshotId, const wchar_t* jobId, const wchar_t* vmUniqueId,
                         uint32_t vmdkBlockSize, HANDLE hSharedMemory);

// The whole disk (every block that holds data anywhere in the session
// chain) into a VMDK the caller opened through its own writer library
// session and keeps (vmdkDiskHandle; 0 and all ones are invalid). diskType as
// above; password: the session's, for an encrypted session (at most 23
// characters taken). The two codes go to *vddkErrorCode and *noxErrorCode;
// the caller may set *cancelFlag (may be null) to 1 from another thread at any
// time, and the job stops within about three seconds. No heartbeat is resumed
// from. Results: 0 completed (or nothing to copy); 1 failed or cancelled; 13
// the writer ended with code 13.
DWORD Nox2VmdkConversion_VSphere(const wchar_t* vhdFileName, uint32_t diskType, const wchar_t* jobId,
                                 const wchar_t* vmUniqueId, const wchar_t* password, uint32_t vmdkBlockSize,
                                 uint64_t vmdkDiskHandle, uint32_t* vddkErrorCode, uint32_t* noxErrorCode,
                                 uint32_t* cancelFlag);

// beginPath and endPath: the same disk file (...\VStore\S%010u\<disk>) in the
// first and the last session of the range; diskUrl an existing VMDK that
// holds the disk as it was before the first session of the range.
DWORD Nox2VmdkSmartCopy(const wchar_t* beginPath, const wchar_t* endPath, const wchar_t* vmMoref,
                        const wchar_t* hostName, const wchar_t* userName, const wchar_t* password,
                        const wchar_t* diskUrl, int32_t vddkport, int32_t diskType, const wchar_t* snapshotId,
                        const wchar_t* jobId, uint32_t vmdkBlockSize, HANDLE hSharedMemory);

// The first block of the session disk that holds data in its own file (the
// one with the disk signature), as the whole chain shows it, written over
// NBD. 0 written; 5 no backup information or password; 1 any other failure.
DWORD UpdateDiskSignNbd(const wchar_t* vhdFileName, const wchar_t* vmMoref, const wchar_t* hostName,
                        const wchar_t* userName, const wchar_t* password, const wchar_t* diskUrl, uint32_t vddkport,
                        uint32_t diskType, const wchar_t* snapshotId, const wchar_t* jobId, const wchar_t* vmUniqueId);

}  // extern "C"
#pragma GCC visibility pop

using PFN_Nox2VmdkConversion = decltype(&Nox2VmdkConversion);
using PFN_Nox2VmdkConversion_VSphere = decltype(&Nox2VmdkConversion_VSphere);
using PFN_Nox2VmdkSmartCopy = decltype(&Nox2VmdkSmartCopy);
using PFN_UpdateDiskSignNbd = decltype(&UpdateDiskSignNbd);
