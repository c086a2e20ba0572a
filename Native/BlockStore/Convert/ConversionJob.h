// The part every VMDK conversion entry shares once its reader is open: the
// writer library, the connection and the target disk, the transport check,
// the block ring, the reader, writer and (when asked) watchdog threads, the
// wait for the first of them to end, the release in reverse order and the
// outcome. The entries differ in their reader and their texts' prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Convert/ConversionRecords.h"
#include "KernelObjects.h"
#include "WinTypes.h"

struct ConversionJobParts {
    const wchar_t* prefix = L"";                                 // "Nox2VmdkConversion::" and its like
    std::string moref, host, user, password, snapshot, diskUrl;  // narrow copies
    int32_t vddkport = 0;
    bool advanced = false;       // a snapshot id was given and is used
    bool transportCheck = true;  // advanced asked but NBD used: 13
    bool watchdog = true;        // a watchdog over the status record
    bool report = true;          // the two codes go into the status record
    bool signatureOnly = false;  // outcome 0 / 1 only
    plat::FileMapping* sharedMemory = nullptr;
    // A disk the caller opened through its own session of the writer library
    // and keeps: no initialisation, connection, open or close here; the
    // transport the disk really uses decides the advanced mode; the wait
    // polls cancelFlag (may be null; 1 asks to cancel) every three seconds
    // instead of a watchdog; the outcome is 0, 1 or 13.
    bool callerDisk = false;
    uint64_t callerHandle = 0;
    uint32_t* cancelFlag = nullptr;
    // Where the two codes go (the non-zero ones) when not into the status record.
    uint32_t* vddkOut = nullptr;
    uint32_t* noxOut = nullptr;
    uint32_t sectorsPerBlock = 0;
    ConversionProgress* progress = nullptr;
    VmdkWriterJob* writer = nullptr;
    conv::IStopFlag* stop = nullptr;
    uint32_t* noxErrorCode = nullptr;  // the reader's block
    // Stores the finished ring in the reader's block.
    std::function<void(const BlockRing&)> giveRing;
    std::function<void()> readerThread;
    std::function<void(VmdkWriterJob*)> writerThread;
    // Destroys the reader once the threads have ended; logs its own line.
    std::function<void()> releaseReader;
};

// Result codes of the conversion entries (0, 1, 2, 3, 4, 13; a caller's disk: 0, 1, 13).
DWORD RunConversionJob(ConversionJobParts& job);

// Narrow copy of text, cut to capacity - 1 bytes.
std::string NarrowCopy(const std::wstring& text, size_t capacity);
// Copies at most 259 characters and the terminator.
void CopyWide260(wchar_t (&to)[260], const std::wstring& from);
// The log file of a session disk, opened: <install>\Logs\<session folder>_<file>
// with the first ".Nox" replaced by replacement and ".log" appended.
void OpenDiskLog(const std::wstring& diskPath, const wchar_t* replacement, const wchar_t* prefix);
// Routes the reader iterators' lines into the conversion log.
void RouteIteratorLines();
