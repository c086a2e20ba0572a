// The backup write command stream that a backup job hands to the storage
// library: 512-byte command records, some followed by a data part. The writer
// builds the records and passes the bytes on to a sink in pieces of at most
// the sink's piece size, cutting wherever the piece ends (the library caches
// what a piece cuts in two).
//
// The record layout is the storage library's (BackupCommand.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "WinTypes.h"

namespace jobengine {

// The usual geometry of a fixed disk of diskSize bytes (255 heads, 63
// sectors per track, 512-byte sectors).
DISK_GEOMETRY GeometryForSize(uint64_t diskSize);

struct CreateDiskArgs {
    DWORD disk = 0;
    DWORD parentDisk = 0;
    DWORD parentSession = 0;  // 0: a full disk
    DISK_GEOMETRY geometry{};
    uint64_t diskSize = 0;
    DWORD compressionLevel = 0;
};

// The sink receives the stream in order; a non-zero result stops the writer,
// which keeps and returns that code from then on.
using StreamSink = std::function<DWORD(const BYTE* data, DWORD length)>;

class CBackupStreamWriter {
public:
    // Records and small data parts are gathered and handed on in pieces of
    // pieceSize bytes; a data part of kDirectBytes or more is handed on from
    // the caller's buffer (after the bytes gathered before it), in pieces of
    // at most pieceSize bytes.
    static constexpr size_t kDirectBytes = 65536;

    // pieceSize: the most bytes handed to the sink at once (at least 1).
    CBackupStreamWriter(StreamSink sink, DWORD pieceSize);
    CBackupStreamWriter(const CBackupStreamWriter&) = delete;
    CBackupStreamWriter& operator=(const CBackupStreamWriter&) = delete;

    // Each operation queues one record (and its data part) and passes on every
    // whole piece; 0, or the first non-zero code of the sink (also for every
    // later call). ERROR_INVALID_PARAMETER for arguments the stream cannot carry.
    DWORD InitBackup(const std::wstring& baseFolder);
    DWORD CreateDisk(const CreateDiskArgs& args);
    DWORD CloseDisk(DWORD disk);
    // length must be a multiple of 512.
    DWORD DiskData(DWORD disk, uint64_t offset, const void* data, DWORD length);
    DWORD CreateBlock(DWORD block, DWORD sectionType, DWORD disk = 0);
    DWORD BlockData(DWORD block, uint64_t offset, const void* data, DWORD length);
    DWORD SetBackupSize(DWORD disk, uint64_t size);
    DWORD DummyData(DWORD length);
    DWORD EndOfStream();
    // Hands the bytes still held to the sink; 0 or the sink's code.
    DWORD Flush();

    uint64_t BytesProduced() const { return m_produced; }

private:
    DWORD Append(const void* data, size_t length);
    DWORD AppendRecord(const BYTE* record);
    DWORD Drain(bool all);

    StreamSink m_sink;
    DWORD m_pieceSize;
    std::vector<BYTE> m_pending;
    DWORD m_error = 0;
    uint64_t m_produced = 0;
};

}  // namespace jobengine
