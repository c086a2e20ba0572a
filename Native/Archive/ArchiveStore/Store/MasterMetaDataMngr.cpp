/*
 * Keeps a file's version counters in memory between reading its master and writing it back. The
 * Start and Read methods load the image, check it and copy the counters into the shared CFileInfo,
 * where the version file manager finds them. Nothing on disk changes until Commit replaces one
 * master, or Stage and then PublishStaged replace many with shared flushes. Both ways build the
 * same bytes from m_header, m_info and the caller's bitmap, and both need the path that Load
 * stored in masterMetaDataPath.
 */
#include "Store/MasterMetaDataMngr.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Files.h"
#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"
#include "RunTogether.h"
#include "Store/CloudFiles.h"
#include "Text.h"

namespace archive {

// Checks m_image from the front and fills m_header and m_info on the way, so a false result can
// leave m_info holding damaged values. The bitmap is not looked at here; it stays in m_image
// behind kBitmapOffset.
bool CMasterMetaDataMngr::ParseImage() {
    if (m_image.size() < sizeof(MasterHeader)) {
        ArchLog(kLogError,
                L"FAILED: Reading MasterMetaData Header Information: Error= %d or corrupted header magic <%d>\n", 38,
                0);
        return false;
    }
    std::memcpy(&m_header, m_image.data(), sizeof m_header);
    if (m_header.m_dwMagicHeader != kMasterMagic) {
        ArchLog(kLogError,
                L"FAILED: Reading MasterMetaData Header Information: Error= %d or corrupted header magic <%d>\n", 0,
                static_cast<int>(m_header.m_dwMagicHeader));
        return false;
    }
    ArchLog(kLogDetail, L"SUCCESS: Reading MasterMetaData Header Information\n");
    if (m_image.size() < kBitmapOffset) {
        ArchLog(kLogError, L"FAILED: Reading MasterMetaData File Block/Version info, Error[%d]\n", 38);
        return false;
    }
    std::memcpy(&m_info, m_image.data() + kVersionInfoOffset, sizeof m_info);
    // A damaged field may lack its terminator; this bounds the path read below.
    m_info.SourcePath[511] = 0;
    // The counters must describe at least one version, oldest first.
    if (m_info.StartingVersion == 0 || m_info.StartingVersion > m_info.IncrementalVersion ||
        m_info.IncrementalVersion == 0xFFFFFFFFu) {
        // Counters 3 and 5 pass and describe versions 3, 4 and 5; 6 and 5 are refused. The highest
        // 32-bit value is refused too, because StartForWriting adds one and the version would wrap
        // to 0.
        ArchLog(kLogError, L"FAILED: MasterMetaData version counters are damaged [%u, %u]\n", m_info.StartingVersion,
                m_info.IncrementalVersion);
        return false;
    }
    // A master belongs to the file whose source path it holds; the archive
    // would otherwise carry another path into every later version.
    const std::wstring stored = plat::FromU16Field(m_info.SourcePath, 512);
    // The stored field holds at most 511 characters, so the job's path is cut to the same length
    // before the comparison. Restores and browses have an empty sourcePath and accept the path as
    // stored.
    if (!m_fileInfo->sourcePath.empty() && !EqualsNoCaseText(stored, m_fileInfo->sourcePath.substr(0, 511))) {
        ArchLog(kLogError, L"FAILED: MasterMetaData names another source path [%s]\n", stored.c_str());
        return false;
    }
    return true;
}

// TRUE does not mean that a master was found: a missing file also gives TRUE, with m_existed
// false, so callers have to test both. Only a load for writing creates the local folder and asks
// the cloud.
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
        // The download lands at the local path, so the read below serves a fetched master and a
        // local one alike.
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
    // Set only after the whole file was read; a failed read leaves the master counted as not
    // there.
    m_existed = true;
    ArchLog(kLogDetail, L"SUCCESS: Creating/Opening MasterMetaData File:%s\n", path.c_str());
    return TRUE;
}

// Only the counters in memory advance. A master with versions 3 to 5 gives IncrementalVersion 6
// and keeps StartingVersion 3 until ProcessMerge raises it; a new file starts with all three
// counters at 1.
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
        // Other backup types build on earlier versions, so they stop here and report the damage
        // through Damaged(). Type 2 goes on as if no master had existed.
        if (m_fileInfo->BackUpType != 2) {
            m_damaged = true;
            return FALSE;
        }
        m_existed = false;
        // Emptied so that Image() no longer offers the damaged file's bitmap to the caller.
        m_image.clear();
    }
    if (m_existed) {
        ++m_info.IncrementalVersion;
        ArchLog(kLogDetail, L"Next version [DataFileVersion: %d],[IncrementalVersion: %d],[StartingVersion: %d]\n",
                m_info.DataFileVersion, m_info.IncrementalVersion, m_info.StartingVersion);
    } else {
        // ParseImage may have filled m_info from a damaged file; none of it may reach the new
        // master.
        std::memset(&m_info, 0, sizeof m_info);
        m_header = {kMasterMagic, kFormatVersion};
        m_info.DataFileVersion = m_info.IncrementalVersion = m_info.StartingVersion = 1;
        (void)plat::ToU16Field(m_fileInfo->sourcePath.substr(0, 511), m_info.SourcePath, 512);
        ArchLog(kLogDetail, L"Create [DataFileVersion: %d],[IncrementalVersion: %d],[StartingVersion: %d]\n", 1, 1, 1);
    }
    // The version file manager reads these copies: WriteStandardInfo stamps them into the version
    // file and GetSTDInfo counts from StartingVersion.
    m_fileInfo->DataFileVersion = m_info.DataFileVersion;
    m_fileInfo->StartingVersion = m_info.StartingVersion;
    m_fileInfo->IncrementalVersion = m_info.IncrementalVersion;
    return TRUE;
}

BOOL CMasterMetaDataMngr::ReadForCatalog() {
    ArchLog(kLogDetail, L"Reading Master Metadata File for Catalog information\n");
    // Load gives TRUE for a missing file, so m_existed is tested before the empty image would be
    // parsed.
    if (!Load(false) || !m_existed || !ParseImage()) {
        ArchLog(kLogError, L"FAILED: Reading Master Metadata File for Catalog information\n");
        return FALSE;
    }
    m_fileInfo->DataFileVersion = m_info.DataFileVersion;
    m_fileInfo->StartingVersion = m_info.StartingVersion;
    m_fileInfo->IncrementalVersion = m_info.IncrementalVersion;
    // The catalog record's path may lie elsewhere than the archived file did, so the cloud folder
    // comes from the source path kept in the master.
    m_fileInfo->cloudDestinationDir = SessionCloudDirectoryOf(plat::FromU16Field(m_info.SourcePath, 512));
    ArchLog(kLogDetail, L"DONE: Reading Master Metadata File for Catalog information.\n");
    return TRUE;
}

// Damaged() tells the two failures apart: it is true only when the file was read and its contents
// were refused, and false when the file is missing or could not be read.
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

std::string CMasterMetaDataMngr::Bytes(const std::string& bitmapBytes) {
    m_header = {kMasterMagic, kFormatVersion};
    // Zero-filled up to the bitmap's offset, so bytes that neither structure covers are written as
    // zeros and the bitmap starts at its fixed place whatever its length.
    std::string out(kBitmapOffset, '\0');
    std::memcpy(out.data(), &m_header, sizeof m_header);
    std::memcpy(out.data() + kVersionInfoOffset, &m_info, sizeof m_info);
    out += bitmapBytes;
    return out;
}

BOOL CMasterMetaDataMngr::Stage(const std::string& bitmapBytes, std::wstring* temporary) {
    // Shared by all managers of the process, so that two files staged at once get different names;
    // the process number in the name keeps processes apart. Process 812 with count 7 gives the
    // ending ".~812.g7.tmp".
    static std::atomic<unsigned> counter{0};
    const std::string out = Bytes(bitmapBytes);
    ArchLog(kLogDetail, L"START: Staging MasterMetaData File Version Info DataVersion[%d]:IncrementalVersion[%d]\n",
            m_info.DataFileVersion, m_info.IncrementalVersion);
    std::unique_ptr<plat::IFile> file;
    // Starts as "exists" so that the loop makes its first attempt; any other result, success
    // included, ends it.
    DWORD rc = ERROR_FILE_EXISTS;
    // A name left by a process that ended before its rename is passed over.
    for (int attempt = 0; attempt < 16 && rc == ERROR_FILE_EXISTS; ++attempt) {
        *temporary = m_fileInfo->masterMetaDataPath +
                     plat::Format(L".~%u.g%u.tmp", static_cast<unsigned>(::getpid()), counter.fetch_add(1) + 1);
        rc = plat::Fs().Open(*temporary, plat::OpenMode::ReadWrite(plat::Disposition::CreateNew), &file);
    }
    if (rc == ERROR_SUCCESS) rc = plat::WriteAll(*file, 0, out.data(), out.size());
    // The handle is closed before the file is deleted on failure, or opened again by PublishStaged
    // for its flush.
    file.reset();
    if (rc != ERROR_SUCCESS) {
        ArchLog(kLogError, L"FAILED: Staging MasterMetaData File, Error [%d]\n", static_cast<int>(rc));
        if (!temporary->empty()) (void)plat::Fs().Delete(*temporary);
        temporary->clear();
        return FALSE;
    }
    return TRUE;
}

namespace {

// A trailing separator marks a folder, and is cut off before the folder is flushed. A file is
// flushed through a handle of its own, which also covers what was written through an earlier one.
DWORD FlushPath(const std::wstring& path) {
    if (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        return plat::Fs().SyncDirectory(path.substr(0, path.size() - 1));
    std::unique_ptr<plat::IFile> file;
    const DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    return rc == ERROR_SUCCESS ? file->Sync() : rc;
}

}  // namespace

// The order is what keeps the masters whole: the staged files and all they name are flushed first,
// then the renames are made, then the folders are flushed so that the renames last.
DWORD CMasterMetaDataMngr::PublishStaged(const std::vector<std::pair<std::wstring, std::wstring>>& staged,
                                         const std::vector<std::wstring>& alsoFlush,
                                         const std::function<DWORD()>& alongside, std::vector<bool>* published) {
    published->assign(staged.size(), false);
    // Everything the new masters name, and the masters themselves, in one round.
    const size_t files = staged.size() + alsoFlush.size();
    // One index runs over three groups. With 2 staged files, 3 further paths and an alongside
    // call, 0 and 1 are staged files, 2 to 4 the further paths, and 5 the call.
    DWORD rc = plat::RunTogether(files + (alongside ? 1 : 0), [&](size_t i) -> DWORD {
        if (i == files) return alongside();
        return FlushPath(i < staged.size() ? staged[i].first : alsoFlush[i - staged.size()]);
    });
    // No master has been touched yet, so published stays all false and the old masters remain
    // valid.
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::wstring> folders;
    for (size_t i = 0; i < staged.size(); ++i) {
        const DWORD renamed = plat::Fs().Rename(staged[i].first, staged[i].second, true);
        if (renamed != ERROR_SUCCESS) {
            ArchLog(kLogError, L"FAILED: Writing MasterMetaData File, Error [%d]\n", static_cast<int>(renamed));
            // The first error is kept for the result, but the loop goes on: the other files of the
            // group are independent and can still be published.
            if (rc == ERROR_SUCCESS) rc = renamed;
            continue;
        }
        (*published)[i] = true;
        const std::wstring folder = plat::ParentPath(staged[i].second);
        // Many masters share a folder, and one flush after the last rename covers them all.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    const DWORD synced =
        plat::RunTogether(folders.size(), [&](size_t i) -> DWORD { return plat::Fs().SyncDirectory(folders[i]); });
    return rc != ERROR_SUCCESS ? rc : synced;
}

// Has the same layout as Stage, but flushes and renames this one file itself. When the write or
// beforeRename fails, m_image and m_existed keep their earlier values.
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
    // Image() now matches the file on disk. Stage leaves m_image alone, since its file is not yet
    // the master.
    m_image = out;
    m_existed = true;
    return TRUE;
}

BOOL CMasterMetaDataMngr::CloudCopyExists() const { return CloudFileExists(m_fileInfo->CloudMasterPath()); }

// Replaces the file only; the counters and image in memory stay as they were until the master is
// loaded again.
BOOL CMasterMetaDataMngr::DownloadFromCloud() {
    return CloudDownload(m_fileInfo->LocalMasterPath(), m_fileInfo->CloudMasterPath());
}

// The result is TRUE even when there was no file to delete.
BOOL CMasterMetaDataMngr::DeleteLocal() {
    m_image.clear();
    m_existed = false;
    (void)plat::Fs().Delete(m_fileInfo->LocalMasterPath());
    return TRUE;
}

}  // namespace archive
