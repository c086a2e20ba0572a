/*
 * Derives a file's name, its local metadata folder and its cloud folder from one path, using the
 * open session's node name, destination and installation folder. The three Init methods differ in
 * what their path means and so in how they find the local folder. The managers later build their
 * local and cloud file names from these strings, so an Init method has to run before any manager
 * uses the object.
 */
#include "Store/FileInfo.h"

#include "Log/ArchiveLog.h"
#include "Log/InstallPath.h"
#include "Paths/ArchivePaths.h"
#include "Session/CloudSession.h"
#include "Text.h"

namespace archive {

std::wstring SessionCloudDirectoryOf(const std::wstring& sourcePath) {
    return CloudDirectoryOf(NodeNameOr(GetSession()->nodeName), sourcePath);
}

std::wstring SessionLocalCatalogDirectoryOf(const std::wstring& sourcePath) {
    CCloudSession* s = GetSession();
    // An open session read the installation folder once.
    const std::wstring install = s->IsOpen() ? s->installFolder : ArchiveInstallFolder();
    return LocalCatalogDirectoryOf(install, NodeNameOr(s->nodeName), s->destinationGuid, sourcePath);
}

void CFileInfo::InitFromWrite(const WriteInit& init) {
    sourcePath = plat::FromU16Field(init.SourceFileAbsolutePath, 512);
    // The master's path field holds 511 characters and a terminator, so a longer path is cut here,
    // before the folders are derived from it.
    if (sourcePath.size() > 511) sourcePath.resize(511);
    BlockSize = init.BlockSize;
    BackUpType = init.BackUpType;
    sourceFileName = FileNameOf(sourcePath);
    cloudDestinationDir = SessionCloudDirectoryOf(sourcePath);
    archiveCatalogVolPath = L"\\\\?\\" + SessionLocalCatalogDirectoryOf(sourcePath);
    ArchLog(kLogDetail, L"_WRITE_INIT_:  SourceFileAbsolutePath[%s]\n", sourcePath.c_str());
    ArchLog(kLogDetail, L"_WRITE_INIT_:  VersionNum[%d]\n", static_cast<int>(init.VersionNum));
    ArchLog(kLogDetail, L"_WRITE_INIT_:  BlockSize[%d]\n", static_cast<int>(BlockSize));
    ArchLog(kLogDetail, L"_WRITE_INIT_:  BackUpType[%d]\n", static_cast<int>(BackUpType));
    ArchLog(kLogDetail, L"FILEINFO:  SourceFileName[%s]\n", sourceFileName.c_str());
    ArchLog(kLogDetail, L"FILEINFO:  VTQDestinationDir[%s]\n", cloudDestinationDir.c_str());
    ArchLog(kLogDetail, L"FILEINFO:  ArchiveCatalogVolPath[%s]\n", archiveCatalogVolPath.c_str());
}

static void LogCatalogInit(const CFileInfo& f) {
    ArchLog(kLogDetail, L"m_stCatalogInit.m_szSourceFileAbsolutePath: %s\n",
            plat::FromU16Field(f.m_stCatalogInit.m_szSourceFileAbsolutePath, 1024).c_str());
    ArchLog(kLogDetail, L"m_wsSourceFileName: %s\n", f.sourceFileName.c_str());
    ArchLog(kLogDetail, L"m_wsVTQDestinationDir: %s\n", f.cloudDestinationDir.c_str());
    ArchLog(kLogDetail, L"m_wsArchiveCatalogVolPath: %s\n", f.archiveCatalogVolPath.c_str());
}

// Leaves sourcePath unset, so ParseImage skips its check of the stored path.
void CFileInfo::InitFromCatalog(const FileCatalogInit& record) {
    m_stCatalogInit = record;
    m_stCatalogInit.m_szSourceFileAbsolutePath[1023] = 0;
    std::wstring path = plat::FromU16Field(record.m_szSourceFileAbsolutePath, 1024);
    sourceFileName = FileNameOf(path);
    // Provisional: ReadForCatalog replaces this folder with one derived from the source path that
    // the master holds.
    cloudDestinationDir = SessionCloudDirectoryOf(path);
    archiveCatalogVolPath = L"\\\\?\\" + DirectoryOf(path);
    LogCatalogInit(*this);
}

// BlockSize is not known yet; ReadHeader takes it from the version file.
void CFileInfo::InitFromRestore(const std::wstring& path) {
    (void)plat::ToU16Field(path, m_stCatalogInit.m_szSourceFileAbsolutePath, 1024);
    sourceFileName = FileNameOf(path);
    cloudDestinationDir = SessionCloudDirectoryOf(path);
    archiveCatalogVolPath = L"\\\\?\\" + SessionLocalCatalogDirectoryOf(path);
    LogCatalogInit(*this);
}

}  // namespace archive
