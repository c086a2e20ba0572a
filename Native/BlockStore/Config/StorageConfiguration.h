// The storage library's tuning values from BlockStore.ini (section
// "Configuration"), read once per process into one record. Callers call
// CConfiguration::Load() before reading the record (cheap after the first).
// A missing file, section or key gives the defaults; out-of-range values are
// corrected silently.
#pragma once

#include <string>

#include "WinTypes.h"

struct CConfigurationRecord {
    DWORD loaded = 0;
    DWORD bufferingForLocalDisk = 1;               // BufferingForLocalDisk
    DWORD bufferingForUsb = 0;                     // BufferingForUSB
    DWORD bufferingForRemoteFolder = 1;            // BufferingForRemoteFolder
    DWORD cacheSizeBytes = 2048 * 1024;            // CacheSizeKB (64..524288 KB, else 2048) in bytes
    DWORD preAllocatePercent = 10;                 // PreAllocate% (at most 100)
    DWORD writeThroughUsb = 1;                     // WriteThroughFlagUSB
    DWORD writeThroughRemote = 0;                  // WriteThroughFlagRemote
    DWORD writeThroughLocal = 0;                   // WriteThroughFlagLocal
    DWORD bufferingForMergeRead = 1;               // BufferingForMergeRead (logged only)
    DWORD bufferingForSequentialRead = 0;          // BufferingForSequentialRead
    DWORD memAllocMethod = 0;                      // MemAllocMethod (bits 1 heap, 2 virtual, 4 mapped; 0 all)
    ULONGLONG minimalFreeSpaceBytes = 8ull << 20;  // MinimalFreeSpace MB (at least 4) in bytes
    DWORD mergeFlushPercent = 10;                  // MergeFlushPercent (1..100, else 10)
    DWORD useHole = 1;                             // UseHole
    DWORD maxMergedSessionCount = 0;               // MaxMergedSessionCount (0 no limit, 1 becomes 2)
    DWORD groupReadable = 0;  // GroupReadable: new files 0640 and folders 0750 instead of 0600/0700
};

class CConfiguration {
public:
    // Fills the record from BlockStore.ini on the first call of the process
    // and logs the values; later calls do nothing. No lock: two threads that
    // load at once store the same values.
    static void Load();
    // Loads from file instead of the library's BlockStore.ini (tests); always reloads.
    static void LoadFrom(const std::wstring& iniFile);
    static CConfigurationRecord& Record();
    // SetPreAllocSize: replaces the pre-allocation percentage (capped at 100).
    static void SetPreAllocPercent(DWORD percent);
};

// Keys read directly by the session writer ("MultipleThreading").
// TRUE when Disable is non-zero: the session writes on the caller's thread.
BOOL IsWriterThreadDisabled();
// QueueSizeMB / 2 write buffers of 2 MiB; 32 when that is 0 or above 512.
DWORD GetWriterQueueBufferCount();
// The same rules over a value as read (tests and logging).
DWORD WriterQueueBufferCountOf(DWORD queueSizeMb);

// The conversion record: remote flag 1 and the folder when the path lies on a
// shadow-copy snapshot.
struct PYX_CONFIGURE {
    BYTE bRemote = 0;
    std::wstring strFolder;
};
// Sets record.bRemote (and, for a snapshot path, the folder to the host
// program's folder + "\temp\MPYX"). Always 0.
DWORD GetPYXConfigureByNoxPathProperty(PYX_CONFIGURE& record, const std::wstring& path);
// TRUE when path's volume path begins with "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy".
BOOL IsShadowCopyPath(const std::wstring& path);
// The folder of the running program's executable, without a trailing separator.
void GetHostProgramFolder(std::wstring& folder);
