// BlockStore.ini's tuning values.
#include "Config/StorageConfiguration.h"

#include <algorithm>
#include <mutex>

#include "BlockStoreMain.h"
#include "Config/ReadConfiguration.h"
#include "Files.h"
#include "Ini.h"
#include "Log/LogStream.h"
#include "Module.h"
#include "Text.h"
#include "VolumePaths.h"

namespace {

const wchar_t* const kSection = L"Configuration";

// Fill replaces it as a whole; its loaded field is what Load tests to skip a second read.
CConfigurationRecord g_record;
// Loads are rare; the lock keeps two first loads from tearing the record.
std::mutex g_loadLock;

using Reader = DWORD (*)(const std::wstring& file, const wchar_t* key, INT defaultValue);

// Ignores the file argument, as ReadConfigurationInt finds the ini itself. A negative value turns
// into a huge DWORD here, so the upper limits in Fill catch it: -1 for CacheSizeKB ends as 2048.
DWORD ReadFromLibraryIni(const std::wstring&, const wchar_t* key, INT defaultValue) {
    return static_cast<DWORD>(ReadConfigurationInt(kSection, key, defaultValue));
}

DWORD ReadFromFile(const std::wstring& file, const wchar_t* key, INT defaultValue) {
    return plat::GetPrivateProfileInt(kSection, key, defaultValue, file);
}

// Builds the values in a local record and copies it to g_record at the end. It takes no lock
// itself, so the caller must hold g_loadLock.
void Fill(Reader read, const std::wstring& file) {
    CConfigurationRecord r;
    r.bufferingForLocalDisk = read(file, L"BufferingForLocalDisk", 1);
    r.bufferingForUsb = read(file, L"BufferingForUSB", 0);
    r.bufferingForRemoteFolder = read(file, L"BufferingForRemoteFolder", 1);
    DWORD cacheKb = read(file, L"CacheSizeKB", 2048);
    r.preAllocatePercent = read(file, L"PreAllocate%", 10);
    r.writeThroughUsb = read(file, L"WriteThroughFlagUSB", 1);
    r.writeThroughRemote = read(file, L"WriteThroughFlagRemote", 0);
    r.writeThroughLocal = read(file, L"WriteThroughFlagLocal", 0);
    r.bufferingForMergeRead = read(file, L"BufferingForMergeRead", 1);
    r.bufferingForSequentialRead = read(file, L"BufferingForSequentialRead", 0);
    r.memAllocMethod = read(file, L"MemAllocMethod", 0);
    const DWORD freeMb = read(file, L"MinimalFreeSpace", 8);
    r.mergeFlushPercent = read(file, L"MergeFlushPercent", 10);
    r.useHole = read(file, L"UseHole", 1);
    r.maxMergedSessionCount = read(file, L"MaxMergedSessionCount", 0);
    r.groupReadable = read(file, L"GroupReadable", 0) != 0 ? 1 : 0;

    // The range check has to come before the multiplication: 524288 * 1024 still fits a DWORD,
    // while 4194304 * 1024 would wrap to 0.
    if (cacheKb > 524288 || cacheKb < 64) cacheKb = 2048;
    r.cacheSizeBytes = cacheKb * 1024;
    r.preAllocatePercent = std::min<DWORD>(r.preAllocatePercent, 100);
    // Out of range means back to the default here, not to the nearest limit as for the percentage
    // above: 250 gives 10, where PreAllocate% 250 gives 100.
    if (r.mergeFlushPercent == 0 || r.mergeFlushPercent > 100) r.mergeFlushPercent = 10;

    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    auto line = [caller](const char* name, unsigned long long value) {
        CLogStream(caller, __LINE__, 0, kLogInfo) << "    " << name << "[" << value << "]";
    };
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Configuration:";
    line("BufferingForLocalDisk", r.bufferingForLocalDisk);
    line("BufferingForUSB", r.bufferingForUsb);
    line("BufferingForRemoteFolder", r.bufferingForRemoteFolder);
    line("CacheSize", r.cacheSizeBytes);
    line("PreAllocSize", r.preAllocatePercent);
    line("WriteThroughFlagUSB", r.writeThroughUsb);
    line("WriteThroughFlagRemote", r.writeThroughRemote);
    line("WriteThroughFlagLocal", r.writeThroughLocal);
    line("BufferingForMergeRead", r.bufferingForMergeRead);
    line("BufferingForSequentialRead", r.bufferingForSequentialRead);
    line("MinimalFreeSpace", freeMb);
    line("MergeFlushPercent", r.mergeFlushPercent);
    line("UseHole", r.useHole);
    line("GroupReadable", r.groupReadable);
    // 0 stands for no limit and is not logged; 1 is raised to 2 before the line is written.
    if (r.maxMergedSessionCount != 0) {
        if (r.maxMergedSessionCount == 1) r.maxMergedSessionCount = 2;
        line("MaxMergedSessionCount", r.maxMergedSessionCount);
    }
    // Widened before the shift, since 4096 MB or more does not fit a DWORD in bytes. The log line
    // above shows the value as read: 2 is logged as 2 but stored as 4194304 bytes.
    r.minimalFreeSpaceBytes = static_cast<ULONGLONG>(std::max<DWORD>(freeMb, 4)) << 20;
    r.loaded = 1;
    g_record = r;
    // Sessions hold whole disks: their files are the owner's alone unless
    // the setting lets a backup operators' group read them.
    plat::SetNewFilesGroupReadable(r.groupReadable != 0);
}

}  // namespace

// The flag is tested under the lock, so a second thread waits for a load in progress and then
// finds it done.
void CConfiguration::Load() {
    std::lock_guard<std::mutex> guard(g_loadLock);
    if (g_record.loaded) return;
    Fill(&ReadFromLibraryIni, std::wstring());
}

// Does not look at the loaded flag, so it also replaces a percentage set earlier through
// SetPreAllocPercent.
void CConfiguration::LoadFrom(const std::wstring& iniFile) {
    std::lock_guard<std::mutex> guard(g_loadLock);
    Fill(&ReadFromFile, iniFile);
}

CConfigurationRecord& CConfiguration::Record() { return g_record; }

// Load comes first, or a later first Load would overwrite the percentage. It must also stay ahead
// of the guard: it takes the same non-recursive mutex and would block on it forever.
void CConfiguration::SetPreAllocPercent(DWORD percent) {
    Load();
    std::lock_guard<std::mutex> guard(g_loadLock);
    g_record.preAllocatePercent = std::min<DWORD>(percent, 100);
}

// The division drops an odd megabyte: 64 and 65 both give 32, 1 gives 0 and so 32, 1024 gives 512,
// and 1026 gives 513 and so 32 again.
DWORD WriterQueueBufferCountOf(DWORD queueSizeMb) {
    const DWORD buffers = queueSizeMb / 2;
    return buffers == 0 || buffers > 512 ? 32 : buffers;
}

BOOL IsWriterThreadDisabled() { return ReadConfigurationInt(L"MultipleThreading", L"Disable", 0) != 0; }

// The log shows the size in effect, not the one configured: a QueueSizeMB of 1 is logged as 64MB.
// A negative setting becomes a huge DWORD and ends at 32 buffers too.
DWORD GetWriterQueueBufferCount() {
    const DWORD count =
        WriterQueueBufferCountOf(static_cast<DWORD>(ReadConfigurationInt(L"MultipleThreading", L"QueueSizeMB", 64)));
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Multi-thread queue size " << count * 2 << "MB";
    return count;
}

// A path whose volume cannot be found counts as no snapshot. The comparison is case-sensitive, and
// a volume path shorter than the prefix simply differs from it.
BOOL IsShadowCopyPath(const std::wstring& path) {
    std::wstring volume;
    if (plat::GetVolumePathName(path, &volume) != ERROR_SUCCESS) return FALSE;
    static const std::wstring kPrefix = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
    return volume.compare(0, kPrefix.size(), kPrefix) == 0 ? TRUE : FALSE;
}

// Cuts the path to 2048 characters before looking for the separator; a path without one is handed
// back whole.
void GetHostProgramFolder(std::wstring& folder) {
    const std::wstring exe = plat::GetExecutablePath().substr(0, 2048);
    const size_t sep = exe.find_last_of(L"\\/");
    folder = sep == std::wstring::npos ? exe : exe.substr(0, sep);
}

// bRemote is cleared first, so a record used again does not keep an old 1. strFolder is written
// just for a snapshot path, so read it only when bRemote is 1.
DWORD GetPYXConfigureByNoxPathProperty(PYX_CONFIGURE& record, const std::wstring& path) {
    record.bRemote = 0;
    if (IsShadowCopyPath(path)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "+++Snapshot path found, assume remote PYX conversion+++. [" << path << "]";
        record.bRemote = 1;
        std::wstring folder;
        GetHostProgramFolder(folder);
        record.strFolder = folder + L"\\temp\\MPYX";
    } else {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "+++Not a snapshot path, it cannot be remote PYX conversion+++. [" << path << "]";
    }
    return 0;
}
