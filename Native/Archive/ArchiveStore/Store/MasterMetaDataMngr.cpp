#include "Store/MasterMetaDataMngr.h"

#include <cstring>

#include "Files.h"
#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"
#include "Store/CloudFiles.h"
#include "Text.h"

namespace archive {

bool CMasterMetaDataMngr::ParseImage() {
    if (m_image.size() < sizeof(MasterHeader)) {
        ArchLog(kLogError, L"FAILED: Reading MasterMetaData Header Information: Error= %d or corrupted header magic <%d>\n",
                38, 0);
        return false;
    }
    std::memcpy(&m_header, m_image.data(), sizeof m_header);
    if (m_header.m_dwMagicHeader != kMasterMagic) {
        ArchLog(kLogError, L"FAILED: Reading MasterMetaData Header Information: Error= %d or corrupted header magic <%d>\n",
                0, static_cast<int>(m_header.m_dwMagicHeader));
        return false;
    }
    ArchLog(kLogDetail, L"SUCCESS: Reading MasterMetaData Header Information\n");
    if (m_image.size() < kBitmapOffset) {
        ArchLog(kLogError, L"FAILED: Reading MasterMetaData File Block/Version info, Error[%d]\n", 38);
        return false;
    }
    std::memcpy(&m_info, m_image.data() + kVersionInfoOffset, sizeof m_info);
    m_info.SourcePath[511] = 0;
    // The counters must describe at least one version, oldest first.
    if (m_info.StartingVersion == 0 || m_info.StartingVersion > m_info.IncrementalVersion ||
        m_info.IncrementalVersion == 0xFFFFFFFFu) {
        ArchLog(kLogError, L"FAILED: MasterMetaData version counters are damaged [%u, %u]\n", m_info.StartingVersion,
                m_info.IncrementalVersion);
        return false;
    }
    // A master belongs to the file whose source path it holds; the archive
    // would otherwise carry another path into every later version.
    const std::wstring stored = plat::FromU16Field(m_info.SourcePath, 512);
    if (!m_fileInfo->sourcePath.empty() && !EqualsNoCaseText(stored, m_fileInfo->sourcePath.substr(0, 511))) {
        ArchLog(kLogError, L"FAILED: MasterMetaData names another source path [%s]\n", stored.c_str());
        return false;
    }
    return true;
}

BOOL CMasterMetaDataMngr::Load(bool forWriting) {
    const std::wstring path = m_fileInfo->LocalMasterPath();
    m_fileInfo->masterMetaDataPath = path;
    ArchLog(kLogDetail, L"START: Opening/Creating MasterMetaData File:%s\n", path.c_str());
    m_image.clear();
    m_existed = false;
    if (!plat::PathExists(path)) {
        if (!forWriting) return TRUE;
        CreateLocalDirectoryTree(m_fileInfo->archiveCatalogVolPath);
        if (!CloudFileExists(m_fileInfo->CloudMasterPath())) {
            ArchLog(kLogDetail, L"SUCCESS: Creating/Opening MasterMetaData File:%s\n", path.c_str());
            return TRUE;  // a new file, written at the end of the job
        }
        if (!CloudDownload(path, m_fileInfo->CloudMasterPath())) {
            ArchLog(kLogError, L"FAILED: in opening/creating MasterMetaData File:%s , Error[%d]\n", path.c_str(), 2);
            return FALSE;
        }
    }
    DWORD rc = plat::ReadWholeFile(path, &m_image);
    if (rc != ERROR_SUCCESS) {
        ArchLog(kLogError, L"FAILED: in opening/creating MasterMetaData File:%s , Error[%d]\n", path.c_str(),
                static_cast<int>(rc));
        return FALSE;
    }
    m_existed = true;
    ArchLog(kLogDetail, L"SUCCESS: Creating/Opening MasterMetaData File:%s\n", path.c_str());
    return TRUE;
}

BOOL CMasterMetaDataMngr::StartForWriting() {
    if (!Load(true)) return FALSE;
    m_damaged = false;
    bool good = !m_existed || ParseImage();
    // DataFileVersion is 1 from the file's creation on and is copied into
    // every new version: another value is damage, never carried forward.
    if (good && m_existed && m_info.DataFileVersion != 1) {
        ArchLog(kLogError, L"FAILED: MasterMetaData DataFileVersion is damaged [%u]\n", m_info.DataFileVersion);
        good = false;
    }
    if (!good) {
        if (m_fileInfo->BackUpType != 2) {
            m_damaged = true;
            return FALSE;
        }
        m_existed = false;
        m_image.clear();
    }
    if (m_existed) {
        ++m_info.IncrementalVersion;
        ArchLog(kLogDetail, L"Next version [DataFileVersion: %d],[IncrementalVersion: %d],[StartingVersion: %d]\n",
                m_info.DataFileVersion, m_info.IncrementalVersion, m_info.StartingVersion);
    } else {
        std::memset(&m_info, 0, sizeof m_info);
        m_header = {kMasterMagic, kFormatVersion};
        m_info.DataFileVersion = m_info.IncrementalVersion = m_info.StartingVersion = 1;
        (void)plat::ToU16Field(m_fileInfo->sourcePath.substr(0, 511), m_info.SourcePath, 512);
        ArchLog(kLogDetail, L"Create [DataFileVersion: %d],[IncrementalVersion: %d],[StartingVersion: %d]\n", 1, 1, 1);
    }
    m_fileInfo->DataFileVersion = m_info.DataFileVersion;
    m_fileInfo->StartingVersion = m_info.StartingVersion;
    m_fileInfo->IncrementalVersion = m_info.IncrementalVersion;
    return TRUE;
}

BOOL CMasterMetaDataMngr::ReadForCatalog() {
    ArchLog(kLogDetail, L"Reading Master Metadata File for Catalog information\n");
    if (!Load(false) || !m_existed || !ParseImage()) {
        ArchLog(kLogError, L"FAILED: Reading Master Metadata File for Catalog information\n");
        return FALSE;
    }
    m_fileInfo->DataFileVersion = m_info.DataFileVersion;
    m_fileInfo->StartingVersion = m_info.StartingVersion;
    m_fileInfo->IncrementalVersion = m_info.IncrementalVersion;
    m_fileInfo->cloudDestinationDir = SessionCloudDirectoryOf(plat::FromU16Field(m_info.SourcePath, 512));
    ArchLog(kLogDetail, L"DONE: Reading Master Metadata File for Catalog information.\n");
    return TRUE;
}

BOOL CMasterMetaDataMngr::StartForPurge() {
    m_damaged = false;
    if (!Load(false) || !m_existed) return FALSE;
    if (!ParseImage()) {
        m_damaged = true;
        return FALSE;
    }
    m_fileInfo->DataFileVersion = m_info.DataFileVersion;
    m_fileInfo->StartingVersion = m_info.StartingVersion;
    m_fileInfo->IncrementalVersion = m_info.IncrementalVersion;
    return TRUE;
}

BOOL CMasterMetaDataMngr::Commit(const std::string& bitmapBytes, const std::function<DWORD()>& beforeRename) {
    m_header = {kMasterMagic, kFormatVersion};
    ArchLog(kLogDetail, L"START: Writing MasterMetaData HEADER File m_dwMagicHeader[%d]:m_dwVersion[%d]\n",
            m_header.m_dwMagicHeader, m_header.m_dwVersion);
    ArchLog(kLogDetail, L"START: Writing MasterMetaData File Version Info DataVersion[%d]:IncrementalVersion[%d]\n",
            m_info.DataFileVersion, m_info.IncrementalVersion);
    std::string out(kBitmapOffset, '\0');
    std::memcpy(out.data(), &m_header, sizeof m_header);
    std::memcpy(out.data() + kVersionInfoOffset, &m_info, sizeof m_info);
    out += bitmapBytes;
    DWORD rc = plat::WriteFileAtomicBytes(m_fileInfo->masterMetaDataPath, out.data(), out.size(), 0, beforeRename);
    if (rc != ERROR_SUCCESS) {
        ArchLog(kLogError, L"FAILED: Writing MasterMetaData File, Error [%d]\n", static_cast<int>(rc));
        return FALSE;
    }
    m_image = out;
    m_existed = true;
    return TRUE;
}

BOOL CMasterMetaDataMngr::CloudCopyExists() const { return CloudFileExists(m_fileInfo->CloudMasterPath()); }

BOOL CMasterMetaDataMngr::DownloadFromCloud() {
    return CloudDownload(m_fileInfo->LocalMasterPath(), m_fileInfo->CloudMasterPath());
}

BOOL CMasterMetaDataMngr::DeleteLocal() {
    m_image.clear();
    m_existed = false;
    (void)plat::Fs().Delete(m_fileInfo->LocalMasterPath());
    return TRUE;
}

}  // namespace archive
