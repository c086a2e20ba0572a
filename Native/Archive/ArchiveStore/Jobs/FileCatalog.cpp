#include "Jobs/FileCatalog.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "Log/ArchiveLog.h"
#include "Text.h"

namespace archive {

BOOL CFileCatalog::InitCatalog(FileCatalogInit* record) {
    ArchLog(kLogDetail, L"##########Initializing Catalog Browsing #######\n");
    if (record == nullptr) return FALSE;
    record->m_szSourceFileAbsolutePath[1023] = 0;
    ArchLog(kLogDetail, L"Creating Catalog Info for the File: %s , Version %d\n",
            plat::FromU16Field(record->m_szSourceFileAbsolutePath, 1024).c_str(), static_cast<int>(record->Version));
    m_fileInfo = std::make_unique<CFileInfo>();
    m_metadata = std::make_unique<CMetaDataMngr>(m_fileInfo.get());
    m_master = std::make_unique<CMasterMetaDataMngr>(m_fileInfo.get());
    m_fileInfo->InitFromCatalog(*record);
    return m_master->ReadForCatalog();
}

BOOL CFileCatalog::CloseCatalog() {
    if (m_metadata) m_metadata->CloseRead();
    ArchLog(kLogDetail, L"################## EndFileCatalog ##################\n");
    return TRUE;
}

BOOL CFileCatalog::GetVersionCount(int* out) {
    if (!m_master || out == nullptr) return FALSE;
    const VersionInfo& v = m_master->Info();
    const int64_t count = static_cast<int64_t>(v.IncrementalVersion) - v.StartingVersion + 1;
    *out = count > 0 && count <= INT32_MAX ? static_cast<int>(count) : 0;
    if (count <= 0 || count > INT32_MAX || !CountersHold()) {
        ArchLog(kLogError, L"FAILED: Getting Version Count %d\n",
                static_cast<int>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX)));
        *out = 0;
        return FALSE;
    }
    return TRUE;
}

bool CFileCatalog::CountersHold() {
    // The master's counters as read name the oldest and the newest version:
    // each of those version files exists and its standard information names
    // it. A damaged counter names a version the catalog never held.
    if (m_countersChecked) return m_countersHold;
    m_countersChecked = true;
    m_countersHold = false;
    const uint32_t oldest = m_fileInfo->StartingVersion, newest = m_fileInfo->IncrementalVersion;
    if (oldest == 0 || newest < oldest) return false;
    const uint64_t span = uint64_t{newest} - oldest + 1;
    if (span > INT32_MAX) return false;
    for (const auto& [relative, absolute] : {std::pair<int, uint32_t>{1, oldest}, {static_cast<int>(span), newest}}) {
        StandardInfo si{};
        if (!m_metadata->GetSTDInfo(L"", relative, &si) || si.m_dwIncrementalVersion != absolute) {
            ArchLog(kLogError, L"FAILED: the master's counters name version %u, which the catalog does not hold\n",
                    absolute);
            return false;
        }
    }
    m_countersHold = true;
    return true;
}

BOOL CFileCatalog::GetSTDInfo(const wchar_t* fileName, int version, StandardInfo* out) {
    if (!m_metadata) return FALSE;
    return m_metadata->GetSTDInfo(fileName ? fileName : L"", version, out);
}

BOOL CFileCatalog::GetSourceFilePath(std::wstring& out) {
    if (m_master) out += plat::FromU16Field(m_master->Info().SourcePath, 512);
    return TRUE;
}

BOOL CFileCatalog::SetStartingVersion(int version) {
    if (m_master) m_master->Info().StartingVersion = static_cast<uint32_t>(version);
    return TRUE;
}

BOOL CFileCatalog::GetVersionInfo(void* out) {
    if (m_master && out) std::memcpy(out, &m_master->Info(), sizeof(VersionInfo));
    return TRUE;
}

}  // namespace archive
