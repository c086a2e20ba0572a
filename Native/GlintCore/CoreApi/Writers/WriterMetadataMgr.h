// The writer metadata manager: keeps the cache "Configuration\WMConfig.xml"
// below the installation folder of the SQL Server and Exchange writers'
// metadata documents, gathers it when it is missing or a refresh is asked for,
// and answers for the volumes of a backup which components of those writers
// have files outside them. Readers and gatherers of the cache serialise on
// the mutex "Mutex_Nox_Gather_WM". Each call builds a manager on its own
// stack and uses it on one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreApiWriterRecords.h"
#include "KernelObjects.h"
#include "ScopedNamedMutex.h"
#include "Support/FuncTimer.h"
#include "Time.h"
#include "WriterMetadata.h"
#include "Writers/WMConfigParser.h"

namespace nsWriterMetadataManager {

constexpr wchar_t kGatherMutex[] = L"Mutex_Nox_Gather_WM";

class CMutexGuard {
public:
    explicit CMutexGuard(const wchar_t* name);
    ~CMutexGuard();
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;
    bool HasHandle() const { return mutex_.Opened(); }
    // The wait's result; 0 when acquired.
    DWORD Acquire();
    // 0 or the error of the release.
    DWORD Release();
    bool acquired = false;

private:
    plat::ScopedNamedMutex mutex_;
};

class CWriterMetadataMgr {
public:
    // Reads the cache when it exists.
    CWriterMetadataMgr();
    ~CWriterMetadataMgr() = default;
    CWriterMetadataMgr(const CWriterMetadataMgr&) = delete;
    CWriterMetadataMgr& operator=(const CWriterMetadataMgr&) = delete;

    virtual DWORD GatherExcludedItems(const wchar_t* metadataXml, std::vector<std::wstring>& volumes,
                                      WriterExcludedInfo& out);
    virtual DWORD GatherExcludedItemsOfAllWriters(std::vector<std::wstring>& volumes,
                                                  std::vector<WriterExcludedInfo>& out);
    virtual DWORD MakeUpdateTimeStamp(std::wstring& stamp);
    virtual DWORD GetCurrentLocalTime(SYSTEMTIME& time);

    DWORD ReadMetadataFile();
    // 0 or the failing gathering call's HRESULT.
    DWORD GenerateMetadataFile(bool force);
    HRESULT EnableSpecifiedWriters(plat::vss::VssBackupComponents* backup);
    DWORD WriteMetadataFile();

    WriterMetadataConfig config;
    std::wstring configPath;
    bool onlyApplicationWriters = true;
    ComInitHolder com;
    DWORD browseFlags = 0;
};

}  // namespace nsWriterMetadataManager
