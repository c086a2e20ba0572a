// The description of one archived file that the managers of a write job, a
// restore or a catalog browse share (CFileInfo): where its metadata files
// live locally and in the cloud, its name, block size and version counters.
// Owned by the job, restore or catalog object; the managers keep a pointer.
#pragma once

#include <string>

#include "ArchiveStoreRecords.h"
#include "Formats/ArchiveFormats.h"

namespace archive {

class CFileInfo {
public:
    virtual ~CFileInfo() = default;

    std::wstring archiveCatalogVolPath;  // "\\?\" + local folder of the metadata files
    std::wstring sourceFileName;
    std::wstring cloudDestinationDir;
    std::wstring masterMetaDataPath;
    std::wstring fileMetaDataPath;
    uint32_t BackUpType = 0;
    uint32_t BlockSize = 0;
    std::wstring sourcePath;  // at most 511 characters
    uint32_t currentVersion = 0;
    uint32_t DataFileVersion = 0;
    uint32_t StartingVersion = 0;
    uint32_t IncrementalVersion = 0;
    StandardInfo standardInfo{};
    FileMetaHeader fileMetaHeader{};
    FileCatalogInit m_stCatalogInit{};

    // From the write job's description.
    void InitFromWrite(const WriteInit& init);
    // From a catalog record: the metadata files lie beside the given path.
    void InitFromCatalog(const FileCatalogInit& record);
    // From a restore: the given path is the source path itself.
    void InitFromRestore(const std::wstring& sourcePath);

    std::wstring LocalMasterPath() const { return archiveCatalogVolPath + L"\\" + sourceFileName + L".NoxM"; }
    std::wstring LocalVersionPath(uint32_t v) const {
        return archiveCatalogVolPath + L"\\" + sourceFileName + L"." + std::to_wstring(v) + L".NoxF";
    }
    std::wstring CloudMasterPath() const { return cloudDestinationDir + L"\\" + sourceFileName + L".NoxM"; }
    std::wstring CloudVersionPath(uint32_t v) const {
        return cloudDestinationDir + L"\\" + sourceFileName + L"." + std::to_wstring(v) + L".NoxF";
    }
    // Local folder and file base without the "\\?\" prefix' meaning changed.
    std::wstring LocalBasePath() const { return archiveCatalogVolPath + L"\\" + sourceFileName; }
};

// The node and catalog folder of the open session for a source path.
std::wstring SessionCloudDirectoryOf(const std::wstring& sourcePath);
std::wstring SessionLocalCatalogDirectoryOf(const std::wstring& sourcePath);

}  // namespace archive
