// Catalog browse of one archived file (CFileCatalog): its kept versions and
// each version's standard information, from the local catalog copies.
#pragma once

#include <memory>

#include "ArchiveStoreInterfaces.h"
#include "Store/FileInfo.h"
#include "Store/MasterMetaDataMngr.h"
#include "Store/MetaDataMngr.h"

namespace archive {

class CFileCatalog : public tagIFileCatalog {
public:
    BOOL InitCatalog(FileCatalogInit* record) override;
    BOOL CloseCatalog() override;
    BOOL GetVersionCount(int* out) override;
    BOOL GetSTDInfo(const wchar_t* fileName, int version, StandardInfo* out) override;
    BOOL GetSourceFilePath(std::wstring& out) override;
    BOOL SetStartingVersion(int version) override;
    BOOL GetVersionInfo(void* out) override;

private:
    // True when the version files at both ends of the counters read are there and name themselves.
    bool CountersHold();

    std::unique_ptr<CFileInfo> m_fileInfo;
    std::unique_ptr<CMetaDataMngr> m_metadata;
    std::unique_ptr<CMasterMetaDataMngr> m_master;
    bool m_countersChecked = false;
    bool m_countersHold = false;
};

}  // namespace archive
