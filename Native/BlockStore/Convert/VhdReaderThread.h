// The reader threads of a VMDK conversion: blocks of the session disk (or of
// the smart copy's changed ranges) go into the block ring for the writer; the
// heartbeat file beside the session disk keeps the progress record after
// every block, and a later run of the same conversion resumes from it; the
// progress goes to the job's pipe ("\\.\pipe\" + job id). The result is the
// job block's noxErrorCode.
//
// The heartbeat file is the 1,048-byte progress record. It is made whole once
// (a temporary file beside it renamed over it), then rewritten in place by one
// write of the whole record at its start, so a run killed at any moment leaves
// the former record or the new one, never a mix. It names its target:
// a record whose disk URL or sector total is not this job's belongs to another
// conversion and is not resumed from.
//
// The conversion into a disk its caller opened keeps a shorter record (block,
// written, total) that it never resumes from.
#pragma once

#include <string>

#include "Convert/ConversionRecords.h"
#include "WinTypes.h"

namespace conv {
// The heartbeat file of a source disk: its folder, the text of vmMoref after
// its last "=", "_", and its file name with the first ".Nox" replaced by the
// suffix (appended when there is none). Empty when the reference would not be
// one plain file-name component.
std::wstring HeartbeatPath(const std::wstring& sourcePath, const std::wstring& vmMoref, const wchar_t* suffix);
// The heartbeat file of a conversion into a disk its caller opened: the source
// path with the first ".Nox" of its file name replaced by "_HartFile.txt"
// (appended when there is none).
std::wstring SphereHeartbeatPath(const std::wstring& sourcePath);
}  // namespace conv

// One progress message (bytes written, total bytes) to the job's pipe: 0 also
// when no one listens; 1 when the write failed.
uint32_t UpdateProgress(const std::wstring& jobId, uint64_t bytesWritten, uint64_t totalBytes);

// The plain conversion's reader (and the disk-signature update's).
void VHDReaderThread(VhdReaderJob* job);
// The reader of a conversion into a disk its caller opened: every block that
// holds data anywhere in the chain, no resume; its 24-byte heartbeat is made
// new at the start and deleted at a normal end.
void VHDReaderThread_VSphere(VhdReaderJob* job);
// The smart copy's reader.
void VHDReaderThread_SCPY(ScpyReaderJob* job);
