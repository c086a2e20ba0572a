// The library's process-wide settings: the home folder, the folders of the
// working area (VTQ with Config, Cache, Stats, ErrorCache and their SyncData
// and Log folders) with the integer settings of VTQConfig.ini and the log
// level, the library log, the Java VM loader handed to the
// plug-ins, and the registry of open file handle ids.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

class CGLLog;
class CJVMInitialization;

// Sets the home folder: the given folder with one trailing separator removed,
// or GetModuleFolder when it is empty. The library's initialisation calls it
// before it creates the working area and the log.
void SetHomeFolder(const std::wstring& folder);
std::wstring GetHomeFolder();
// <home>\VTQ\Config\VTQConfig.ini
std::wstring GetConfigFilePath();
// <home>\VTQ\Log, both folders created when missing (failures ignored).
std::wstring GetLogFolder();

// The integer of section/key in VTQConfig.ini; the default when it is missing.
int GetConfigInt(const std::wstring& section, const std::wstring& key, int defaultValue);
// [DEBUG] Value, default 1; a negative value gives 0.
int GetDebugLevel();
// Equality of lower-cased copies.
bool CompareNoCase(const std::wstring& a, const std::wstring& b);
// A provider token as part of a file name: every character that could make
// the name leave its folder (either separator, a drive colon, NUL) and every
// ".." becomes "_". Tokens without them are unchanged.
std::wstring TokenFileName(const std::wstring& token);

class CCloudGlobals {
public:
    // The process-wide object, created at the first call.
    static CCloudGlobals* GetInstance();
    // Destroys it when the library closes; the next GetInstance makes a new one.
    static void DestroyInstance();

    // Keeps the log and creates the working area below the home folder
    // (VTQ, Config, Cache, Stats, ErrorCache, ErrorCache\SyncData); creation
    // failures are ignored.
    void CreateFolders(CGLLog* log);
    // <Cache>\<new GUID>.dir and .meta; nothing is created on disk.
    std::wstring MakeDirCacheFilePath() const;
    std::wstring MakeMetaCacheFilePath() const;

    CGLLog* GetLog() const { return m_log; }
    const std::wstring& GetVTQFolder() const { return m_vtqFolder; }
    const std::wstring& GetConfigFolder() const { return m_configFolder; }
    const std::wstring& GetCacheFolder() const { return m_cacheFolder; }
    const std::wstring& GetStatsFolder() const { return m_statsFolder; }
    const std::wstring& GetErrorCacheFolder() const { return m_errorCacheFolder; }
    // True when the path names a file directly in the cache folder (a name
    // read from a record file is used as a local copy only then).
    bool IsCacheFile(const std::wstring& path) const;
    // A file name in one of the folders: the folder, a backslash and the name.
    static std::wstring InFolder(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }

    // The Java VM loader the plug-ins receive (null when no VM was started).
    CJVMInitialization* GetJavaVmLoader() const { return m_javaVmLoader; }
    void SetJavaVmLoader(CJVMInitialization* loader) { m_javaVmLoader = loader; }

    // A handle id from 1 to 2147483647 not in use in the process, entered as
    // in use. THREAD SAFETY: both calls take the registry's lock.
    uint32_t AllocateHandleId();
    // An id not in use is ignored.
    void ReleaseHandleId(uint32_t id);

private:
    CCloudGlobals() = default;
    std::wstring MakeCacheFilePath(const wchar_t* extension) const;

    CGLLog* m_log = nullptr;
    std::wstring m_vtqFolder, m_configFolder, m_cacheFolder, m_statsFolder, m_errorCacheFolder;
    CJVMInitialization* m_javaVmLoader = nullptr;

    std::mutex m_handleLock;
    uint32_t m_handleCounter = 0;
    std::unordered_set<uint32_t> m_handlesInUse;
};
