// Link files of session disks.
#include "Store/VHDMetaFile.h"

#include "Errors.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "Helpers/SessionLayout.h"
#include "Text.h"

namespace {

plat::OpenMode LinkMode(plat::Disposition disposition, DWORD share) {
    plat::OpenMode mode = plat::OpenMode::ReadWrite(disposition);
    mode.share = share;
    return mode;
}

DWORD ReadRecord(plat::IFile& file, VHD_META_RECORD* record, size_t* done) {
    return file.ReadAt(0, record, sizeof(*record), done);
}

DWORD WriteRecord(plat::IFile& file, const VHD_META_RECORD& record) {
    return plat::WriteAll(file, 0, &record, sizeof(record));
}

// Opens another disk's link file in the folder of session, changes its record
// with change and writes it back durably. The log lines carry who.
template <typename Change>
BOOL UpdateOtherLink(const std::wstring& root, DWORD session, DWORD disk, const char* who, Change change) {
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(root, session, folder, TRUE)) {
        CLogStream(who, __LINE__, 0, kLogInfo) << who << "::Error locating session" << session << "'s folder.";
        return FALSE;
    }
    const std::wstring path = WithTrailingBackslash(folder) + DiskLinkFileName(disk);
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, LinkMode(plat::Disposition::OpenExisting, FILE_SHARE_READ), &file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(who, __LINE__, rc, kLogInfo) << who << ": CreateFileW[" << path << "] failed. err[" << rc << "]";
        return FALSE;
    }
    VHD_META_RECORD record{};
    size_t done = 0;
    rc = ReadRecord(*file, &record, &done);
    if (rc == ERROR_SUCCESS && done != sizeof(record)) rc = ERROR_HANDLE_EOF;
    if (rc != ERROR_SUCCESS) {
        CLogStream(who, __LINE__, rc, kLogInfo) << who << ": ReadFile[" << path << "] failed. err[" << rc << "]";
        return FALSE;
    }
    change(record);
    rc = WriteRecord(*file, record);
    if (rc == ERROR_SUCCESS) rc = file->Sync();
    if (rc != ERROR_SUCCESS) {
        CLogStream(who, __LINE__, rc, kLogInfo) << who << ": WriteFile[" << path << "] failed. err[" << rc << "]";
        return FALSE;
    }
    return TRUE;
}

}  // namespace

CVHDMetaFile::~CVHDMetaFile() {
    if (!m_file) return;
    const DWORD rc = WriteNode(m_record);
    if (rc != ERROR_SUCCESS) SetLastError(rc);
    m_file.reset();
}

void CVHDMetaFile::Close() { m_file.reset(); }

BOOL CVHDMetaFile::Locate(const std::wstring& root, DWORD session, DWORD disk, BOOL searchPurge, const char* who) {
    Close();
    m_record = VHD_META_RECORD{};
    m_strRoot = WithTrailingBackslash(root);
    m_dwSession = session;
    m_dwDisk = disk;
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(root, session, folder, searchPurge)) {
        CLogStream(who, __LINE__, 0, kLogInfo) << who << "::Error locating session" << session << "'s folder.";
        return FALSE;
    }
    m_strPath = WithTrailingBackslash(folder) + DiskLinkFileName(disk);
    return TRUE;
}

BOOL CVHDMetaFile::Create(const std::wstring& root, DWORD session, DWORD disk) {
    if (!Locate(root, session, disk, FALSE, "CVHDMetaFile::Create")) return FALSE;
    const DWORD rc = plat::Fs().Open(m_strPath, LinkMode(plat::Disposition::CreateAlways, FILE_SHARE_READ), &m_file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CVHDMetaFile::Create: CreateFileW[" << m_strPath << "] failed. err[" << rc << "]";
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL CVHDMetaFile::Open(const std::wstring& root, DWORD session, DWORD disk) {
    if (!Locate(root, session, disk, TRUE, "CVHDMetaFile::Open")) return FALSE;
    DWORD rc = plat::Fs().Open(m_strPath, LinkMode(plat::Disposition::OpenExisting, FILE_SHARE_READ), &m_file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CVHDMetaFile::Open: CreateFileW[" << m_strPath << "] failed. err[" << rc << "]";
        SetLastError(rc);
        return FALSE;
    }
    size_t done = 0;
    rc = ReadRecord(*m_file, &m_record, &done);
    if (rc == ERROR_SUCCESS && done != sizeof(m_record)) rc = ERROR_HANDLE_EOF;
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CVHDMetaFile::Open: ReadFile[" << m_strPath << "] failed. err[" << rc << "]";
        return DropUnread(rc);
    }
    return TRUE;
}

BOOL CVHDMetaFile::DropUnread(DWORD rc) {
    // A record that did not read must not be written back over the file.
    m_file.reset();
    m_record = VHD_META_RECORD{};
    SetLastError(rc);
    return FALSE;
}

BOOL CVHDMetaFile::Open2(const std::wstring& path) {
    Close();
    m_record = VHD_META_RECORD{};
    m_strPath = path;
    DWORD rc =
        plat::Fs().Open(path, LinkMode(plat::Disposition::OpenExisting, FILE_SHARE_READ | FILE_SHARE_WRITE), &m_file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Open mta file [" << path << "] failed. Error code:" << rc;
        SetLastError(rc);
        return FALSE;
    }
    size_t done = 0;
    rc = ReadRecord(*m_file, &m_record, &done);
    if (rc != ERROR_SUCCESS || done != sizeof(m_record)) {
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Read meta file " << path << " failed, Error code:" << rc;
        } else {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Read meta file " << path << " failed, required size:" << static_cast<DWORD>(sizeof(m_record))
                << ", real size:" << static_cast<DWORD>(done);
            rc = 0xFFFFFFFF;
        }
        return DropUnread(rc);
    }
    return TRUE;
}

BOOL CVHDMetaFile::ParseDiskPath(const std::wstring& diskPath) {
    // root \ base \ S%010u \ disk%010u.ext
    size_t pos = diskPath.size();
    for (int i = 0; i < 3; ++i) {
        if (pos == 0) return FALSE;
        pos = diskPath.rfind(L'\\', pos - 1);
        if (pos == std::wstring::npos) return FALSE;
    }
    DWORD session = 0, disk = 0;
    if (GetSessionNumberByFullPath(diskPath, &session) != 1) return FALSE;
    GetDiskNumberFromPath(diskPath, &disk);
    return Open(diskPath.substr(0, pos + 1), session, disk);
}

BOOL CVHDMetaFile::SetParent(DWORD parentSession, DWORD parentDisk) {
    m_record.parentSession = parentSession;
    m_record.parentDisk = parentDisk;
    const DWORD rc = WriteNode(m_record);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CVHDMetaFile::SetParent: WriteFile[m_hFile] failed. err[" << rc << "]";
        return FALSE;
    }
    const DWORD session = m_dwSession, disk = m_dwDisk;
    return UpdateOtherLink(m_strRoot, parentSession, parentDisk, "CVHDMetaFile::SetParent",
                           [session, disk](VHD_META_RECORD& parent) {
                               parent.childSession = session;
                               parent.childDisk = disk;
                           });
}

BOOL CVHDMetaFile::SetChild(DWORD childSession, DWORD childDisk) {
    if (childSession != 0) {
        const DWORD session = m_dwSession, disk = m_dwDisk;
        if (!UpdateOtherLink(m_strRoot, childSession, childDisk, "CVHDMetaFile::SetChild",
                             [session, disk](VHD_META_RECORD& child) {
                                 child.parentSession = session;
                                 child.parentDisk = disk;
                             }))
            return FALSE;
    }
    m_record.childSession = childSession;
    m_record.childDisk = childDisk;
    const DWORD rc = WriteNode(m_record);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CVHDMetaFile::SetChild: WriteFile[m_hFile] failed. err[" << rc << "]";
        return FALSE;
    }
    return TRUE;
}

BOOL CVHDMetaFile::SetStatus() {
    m_record.status = 1;
    DWORD rc = WriteNode(m_record);
    // "Closed" is what tells a finished disk from a torn one: make it durable.
    if (rc == ERROR_SUCCESS) rc = Flush();
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CVHDMetaFile::SetStatus: WriteFile[m_hFile] failed. err[" << rc << "]";
        return FALSE;
    }
    return TRUE;
}

DWORD CVHDMetaFile::WriteNode(const VHD_META_RECORD& record) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    size_t done = 0;
    const DWORD rc = m_file->WriteAt(0, &record, sizeof(record), &done);
    if (rc != ERROR_SUCCESS && done == 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Write meta data to file failed, Error code:" << rc;
        return rc;
    }
    if (done != sizeof(record)) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Write meta data failed, required size " << static_cast<DWORD>(sizeof(record)) << ", real size "
            << static_cast<DWORD>(done);
        return 0xFFFFFFFF;
    }
    return ERROR_SUCCESS;
}

DWORD CVHDMetaFile::Flush() { return m_file ? m_file->Sync() : ERROR_INVALID_HANDLE; }

BOOL CMetaFileMgr::SetParent(DWORD parentSession, DWORD parentDisk) {
    if (parentSession != 0) {
        CVHDMetaFile::SetParent(parentSession, parentDisk);
        return TRUE;
    }
    m_record.parentSession = 0;
    m_record.parentDisk = 0;
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "[Merge] CMetaFileMgr::SetParent: CVHDMetaFile::SetParent: Parent[" << 0 << ", " << 0 << "]";
    const DWORD rc = WriteNode(m_record);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "[Merge] CMetaFileMgr::SetParent: CVHDMetaFile::SetParent: WriteFile[m_hFile] failed. err[" << rc << "]";
        return FALSE;
    }
    return TRUE;
}
