// Restore and copy: a session's disk read back through the storage library
// and written whole to a raw disk image file or a block device, each chunk
// checked against the digests the job recorded when it wrote the session.
#pragma once

#include <string>

#include "BackupJob.h"

namespace jobengine {

struct RestoreReport {
    DWORD session = 0;
    uint64_t diskSize = 0;
    uint64_t bytesWritten = 0;
    double seconds = 0;
};

// Reads session (of the job whose source is options.source) under a session
// lock of lockKind and writes its disk to target (a file is created or
// replaced; a block device must be at least as large). 0; ERROR_CRC when a
// chunk read back does not match its recorded digest; ERROR_CANCELLED when
// options.cancelled asked to stop; else the failing step's code with *error.
DWORD RestoreSession(const CBlockStoreBinding& store, const JobOptions& options, DWORD session, int32_t lockKind,
                     const std::wstring& target, const ProgressFn& progress, RestoreReport* report, std::string* error);

}  // namespace jobengine
