// The trampoline: opens a backup session on its destination and reads the
// session's disks for the bus, through the storage library (libBlockStore.so,
// loaded by absolute path from this library's folder), so that native images,
// incremental chains and encrypted sessions read as whole disks. Handles are
// 64-bit values of this process; one mutex serialises the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "WinTypes.h"

// Sends one trampoline request (the codes and records of BusRecords.h). 0 or
// a Win32 error; *returned gets the bytes written to out.
DWORD TrampolineRequest(DWORD code, const void* in, size_t inLength, void* out, size_t outLength, size_t* returned);

// For the bus: reads of an opened disk (by its hVhd) and its size.
DWORD TrampolineReadDisk(uint64_t vhd, uint64_t offset, void* buffer, uint32_t length);
DWORD TrampolineDiskSize(uint64_t vhd, uint64_t* size);
// Opens a disk file by path without a session (the bus reading files itself):
// a handle of the same kind, closed with TrampolineCloseDisk.
DWORD TrampolineOpenDiskFile(const std::wstring& path, uint64_t* vhd);
void TrampolineCloseDisk(uint64_t vhd);
// Whether a session handle is open in this process.
bool TrampolineSessionOpen(uint64_t session);
