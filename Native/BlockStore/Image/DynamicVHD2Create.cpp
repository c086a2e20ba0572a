// Creating and opening a native image (CreateEx).
//
// Crash safety of an opened image. The state of an image's last close (its
// header, the records it names and the stored table after them) is never
// changed before the next close is complete:
//   - new records go after the stored table, never over it, and records of
//     the last close are never rewritten in place (the write path appends);
//   - before the first table entry of a write session can reach the index
//     file, the image file is made durably longer than the last close left
//     it (BeginSession). A clean close sets the file's end right after the
//     new stored table. So an image file longer than BATOffset +
//     BATPaddedSize says that a session changed the index file and did not
//     close: its index file is stale, and opening drops it so that it is
//     rebuilt from the stored table. A write session in progress holds a lock
//     on a byte range of the image file; while that lock is held elsewhere
//     the index is left alone.
#include <algorithm>

#include "Config/ReadConfiguration.h"
#include "Crypto.h"
#include "Guid.h"
#include "Helpers/BLIHelper.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Vhd/DynamicVHD.h"
#include "Vhd/VhdEnvironment.h"
#include "Merge/VhdUndoPoint.h"

#define V2LOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)
#define V2LOC(code) CLogStream("CDynamicVHD2::CreateEx", __LINE__, (code), kLogInfo).Located()

// The byte range of an image file that a write session holds locked (far
// beyond any data, so it never meets a real transfer's own locking).
constexpr uint64_t kSessionLockOffset = 0x7FFFFFFF00000000ull;
constexpr uint64_t kSessionLockLength = 1;

namespace {

// The index path an image uses beside itself (what the opener looks at first).
std::wstring DefaultIndexPath(const VHD2_DISK_ENTRY& entry) {
    if (!entry.strIndexPath.empty()) return entry.strIndexPath;
    std::wstring base = entry.strImagePath;
    if (base.find(VHD2_TEMP_SUFFIX) != std::wstring::npos && base.size() >= 4) base.resize(base.size() - 4);
    return base + VHD2_INDEX_SUFFIX;
}

}  // namespace

DWORD CDynamicVHD2::CreateEx(const wchar_t* pszFilename, DWORD dwFlags, const VHD2_CREATE_PARAMS* pParam,
                             const wchar_t* pszIndexFolder, DWORD dwStandalone) {
    ReadLogHoleSetting();
    if (!pszFilename || !*pszFilename) {
        V2LOC(0) << ": pszFilename is empty";
        return VHD2_ERR_BAD_ARGUMENT;
    }
    if (!pParam) {
        V2LOC(0) << ": pParam is empty";
        return VHD2_ERR_BAD_ARGUMENT;
    }
    m_ulStandalone = dwStandalone;
    m_ullMinimalFreeSpace = GetVhdMinimalFreeSpace();
    m_bBuffered = 0;
    const VhdOpenSettings settings = GetVhdOpenSettings(pszFilename);
    m_bBuffered = settings.buffering ? 1 : 0;
    m_bWriteThrough = settings.writeThrough ? 1 : 0;
    m_bSeqReadBuffering = ReadConfigurationInt(L"Configuration", L"BufferingForSequentialRead", 0) != 0;
    m_ullPreAllocStep = 0;
    m_llPreAllocTail = 0;
    m_strImagePath = pszFilename;
    m_ullCommittedEnd = 0;
    m_bSessionStarted = 0;
    m_bCreatedImage = 0;
    m_bMergeResume = 0;

    std::wstring indexPath;
    if (pszIndexFolder && *pszIndexFolder) {
        indexPath = pszIndexFolder;
        if (indexPath.back() != L'\\' && indexPath.back() != L'/') indexPath += L'\\';
        indexPath += plat::FileNamePart(m_strImagePath);
    } else {
        indexPath = m_strImagePath;
    }
    indexPath += VHD2_INDEX_SUFFIX;

    const INT configured =
        ReadConfigurationInt(L"Configuration", L"CompressingLevel", static_cast<INT>(pParam->dwCompressLevel));
    m_ulCompressLevel = static_cast<DWORD>(configured);
    V2LOC(0) << ": The compressing level is set to " << m_ulCompressLevel;
    if (m_bBuffered) V2LOG(0) << "Using buffering mode...";

    m_ulFlags = dwFlags;
    const DWORD mode = dwFlags & 0xFF;
    DWORD rc;
    if (mode == VHD2_MODE_CREATE) {
        rc = CreateNewImage(pszFilename, pParam, pszIndexFolder, indexPath);
    } else if (mode == VHD2_MODE_OPEN) {
        rc = OpenExistingImage(pszFilename, pszIndexFolder);
    } else {
        return VHD2_ERR_GENERIC;
    }
    if (rc != 0) return rc;

    // Common end.
    m_pThrottle = std::make_unique<CDiskIOThrottleer>();
    DWORD result = InitEncrypt();
    if (result == 0) {
        result = InitCompress();
    } else {
        m_bEncryptOn = 0;
    }
    if (mode == VHD2_MODE_OPEN && (dwFlags & VHD2_FLAG_MERGE_WRITE)) {
        const DWORD prepared = PrepareOpenedImage();
        if (prepared != 0 && result == 0) result = prepared;
    }
    return result;
}

DWORD CDynamicVHD2::CreateNewImage(const wchar_t* pszFilename, const VHD2_CREATE_PARAMS* pParam,
                                   const wchar_t* pszIndexFolder, const std::wstring& indexPath) {
    V2LOG(0) << "Create Nox File:" << pszFilename;
    const DWORD attributes = m_bBuffered ? FILE_ATTRIBUTE_NORMAL
                                         : (FILE_FLAG_NO_BUFFERING | (m_bWriteThrough ? FILE_FLAG_WRITE_THROUGH : 0));
    HQXFILE file = QxOpenFile(pszFilename, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, m_ulFlags, attributes);
    if (file == QX_INVALID_HANDLE) {
        const DWORD rc = Vhd2LastCode();
        V2LOC(rc) << ": CreateFile " << pszFilename << " failed, Error = " << rc;
        ReportIoFailure(rc, pszFilename);
        return rc;
    }
    // Whatever fails from here on takes the new files away again.
    CIndexFile* index = nullptr;
    auto fail = [&](DWORD rc) {
        if (index) {
            index->Close();
            delete index;
            (void)plat::Fs().Delete(indexPath);  // best effort: the failure above is what is reported
        }
        QxCloseFile(file);
        (void)plat::Fs().Delete(pszFilename);  // best effort: the failure above is what is reported
        return rc;
    };

    const std::wstring parentPath = pParam->szParentDiskFileName;
    DWORD rc = CheckParent(parentPath, 0, 0);
    if (rc != 0) {
        V2LOC(rc) << ": CheckParent failed, " << parentPath;
        return fail(rc);
    }
    for (const auto& ancestor : m_vtDiskList) {
        LONGLONG length = 0;
        const uint64_t known = QxGetFileLength(ancestor.hFile, &length) ? static_cast<uint64_t>(length) : UINT64_MAX;
        if (const char* field = Vhd2HeaderBoundsError(ancestor.hdr, known)) {
            V2LOC(0) << ": header field " << field << " out of bounds, " << ancestor.strImagePath;
            return fail(VHD2_ERR_MAGIC);
        }
    }

    VHD2_DISK_ENTRY entry;
    VHD2_HEADER& hdr = entry.hdr;
    hdr.Clear();
    hdr.SetMagic();
    hdr.SetDiskType(VHD2_DISK_TYPE);
    hdr.SetBlockSize(VHD2_BLOCK_SIZE);
    hdr.SetBATOffset(VHD2_HEADER_SIZE);
    hdr.SetHeaderSize(VHD2_HEADER_SIZE);
    hdr.SetDiskSize(pParam->DiskSize);
    hdr.SetGeometry(pParam->Geometry);
    hdr.SetUniqueID(plat::NewGuid());
    hdr.Put<DWORD>(vhd2hdr::kFixed84, VHD2_FIXED_84);
    hdr.Put<DWORD>(vhd2hdr::kFixed2417, VHD2_FIXED_2417);
    hdr.SetFormatLevel(VHD2_FORMAT_LEVEL);
    if (hdr.BlockCount() > 0xFFFFFFFFull) {
        V2LOC(0) << ": disk size too large, " << pParam->DiskSize;
        return fail(VHD2_ERR_BAD_ARGUMENT);
    }
    if (!m_vtDiskList.empty()) {
        hdr.SetParentPath(parentPath);
        hdr.SetParentUniqueID(m_vtDiskList[0].hdr.UniqueID());
        std::wstring relative;
        rc = GenParentRelitivePath(pszFilename, parentPath, relative);
        if (rc != 0) {
            V2LOC(rc) << ": GenParentRelitivePath" << pszFilename;
            return fail(rc);
        }
        hdr.SetParentRelativePath(relative);
    }
    hdr.UpdateChecksum();
    m_ulBlockCount = static_cast<DWORD>(hdr.BlockCount());
    m_ullTableBytes = static_cast<ULONGLONG>(m_ulBlockCount) * SIBAT_ENTRY_SIZE;

    index = new CIndexFile;
    const DWORD indexFlags = INDEX_FLAG_CREATE | INDEX_FLAG_UNBUFFERED | (m_ulStandalone ? 0 : INDEX_FLAG_COMPRESS);
    rc = index->Open(indexPath, m_ulBlockCount, indexFlags, TRUE);
    if (rc != 0) {
        V2LOG(rc) << "Allocate SI BAT file Buffer " << indexPath << " failed, count: " << m_ulBlockCount
                  << ", Error code:" << rc;
        return fail(rc);
    }

    if (!m_vtDiskList.empty()) {
        VHD2_DISK_ENTRY& parent = m_vtDiskList[0];
        // The new session inherits the parent's table. A closed parent's table
        // is the one stored in its image; the working index file beside it is
        // only a copy that anyone with access to the destination may have
        // replaced (by another session's, say), so it is made again from the
        // stored table before the new session is built on it.
        if (parent.hdr.BATStoredSize() != 0 && parent.strIndexPath.empty()) {
            const std::wstring working = DefaultIndexPath(parent);
            plat::FileInfo info;
            if (plat::Fs().GetInfo(working, &info) == ERROR_SUCCESS) {
                const DWORD del = BLIHelper::SafeDeleteFile(working, 3, 200);
                if (del != 0) {
                    V2LOC(del) << ": cannot remove the working index " << working << " to rebuild it from the table of "
                               << parent.strImagePath;
                    return fail(del);
                }
            }
        }
        rc = SplitSIBat(parent, pszIndexFolder, 0, 1);
        if (rc != 0) {
            V2LOC(rc) << ": SplitSIBat failed, " << parent.strImagePath;
            return fail(rc);
        }
        rc = InitSiBatFromParent(parent.hIndexFile, m_ulBlockCount, index);
        if (rc != 0) {
            V2LOG(rc) << "Init SIBAT from parent " << parent.strImagePath << " to " << indexPath
                      << "failed. Error code:" << rc;
            return fail(rc);
        }
        if (m_vtDiskList.size() >= 2) {
            if (parent.hIndexFile) {
                parent.hIndexFile->Close();
                delete parent.hIndexFile;
                parent.hIndexFile = nullptr;
            }
            // A working index left here is rebuilt from the stored table at the next open.
            if (m_ulStandalone) (void)plat::Fs().Delete(parent.strIndexPath);
            parent.strIndexPath.clear();
            VHD2_DISK_ENTRY& root = m_vtDiskList.back();
            rc = SplitSIBat(root, pszIndexFolder, 0, 0);
            if (rc != 0) {
                V2LOC(rc) << ": SplitSIBat failed, " << root.strImagePath;
                return fail(rc);
            }
        }
    } else {
        rc = InitSiBatFromParent(nullptr, m_ulBlockCount, index);
        if (rc != 0) {
            V2LOG(rc) << "Init SIBAT file " << indexPath << " failed. Error code:" << rc;
            return fail(rc);
        }
    }

    if (!QxSeekFile(file, VHD2_HEADER_SIZE, nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Error calling SetFilePointer. [EC=" << rc << "]";
        return fail(rc);
    }
    QxSetEndOfFile(file);

    hdr.SetEncInfoWritten(0);
    entry.hFile = file;
    entry.hIndexFile = index;
    entry.strImagePath = pszFilename;
    entry.strIndexPath = indexPath;
    entry.ulFinalizeOnClose = 1;
    m_vtDiskList.insert(m_vtDiskList.begin(), std::move(entry));
    m_ullFileLength = VHD2_HEADER_SIZE;
    m_bCreatedImage = 1;
    return 0;
}

DWORD CDynamicVHD2::OpenExistingImage(const wchar_t* pszFilename, const wchar_t* pszIndexFolder) {
    V2LOG(0) << "Open Nox File:" << pszFilename;
    m_ullExpectedDataSize = 0;
    m_ullPreAllocStep = 0;
    if (!VHDUndoPoint::CheckUndoPoint(pszFilename, m_pEventMessage)) {
        V2LOG(0) << "CDiffVHD::Create::Error checking the undo point.";
        return VHD2_ERR_UNDO_POINT;
    }
    DWORD rc = CheckParent(pszFilename, m_ulStandalone, (m_ulFlags & VHD2_FLAG_IMAGE_ALONE) ? 1 : 0);
    if (rc != 0) {
        V2LOC(rc) << ": CheckParent failed, " << pszFilename;
        return rc;
    }
    if (m_vtDiskList.empty()) return VHD2_ERR_MAGIC;
    for (const auto& disk : m_vtDiskList) {
        LONGLONG length = 0;
        const uint64_t known = QxGetFileLength(disk.hFile, &length) ? static_cast<uint64_t>(length) : UINT64_MAX;
        if (const char* field = Vhd2HeaderBoundsError(disk.hdr, known)) {
            V2LOC(0) << ": header field " << field << " out of bounds, " << disk.strImagePath;
            return VHD2_ERR_MAGIC;
        }
    }
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];
    m_stEncInfo.usEncType = top.hdr.EncType();
    m_stEncInfo.ucEncAlg = top.hdr.EncAlgorithm();

    DropStaleIndex(top);
    const ULONGLONG closedDataEnd = top.hdr.BATOffset();

    rc =
        SplitSIBat(top, pszIndexFolder, m_vtDiskList.size() == 1 ? 1 : 0, (m_ulFlags & VHD2_FLAG_MERGE_TARGET) ? 1 : 0);
    if (rc != 0) {
        V2LOC(rc) << ": SplitSIBat failed, " << pszFilename << ",Error code:" << rc;
        return rc;
    }
    if (m_vtDiskList.size() >= 2) {
        VHD2_DISK_ENTRY& root = m_vtDiskList.back();
        rc = SplitSIBat(root, pszIndexFolder, 1, 0);
        if (rc != 0) {
            V2LOC(rc) << ": SplitSIBat failed, " << root.strImagePath;
            return rc;
        }
    }
    // The data end the index preparation may have moved (the checkpoint of a
    // merge that resumes), and where the last close ended the image.
    m_ullCheckpointEnd = m_vtDiskList[0].hdr.BATOffset() != closedDataEnd ? m_vtDiskList[0].hdr.BATOffset() : 0;
    m_ullCommittedEnd = closedDataEnd + m_vtDiskList[0].hdr.BATPaddedSize();

    LONGLONG length = 0;
    if (QxGetFileLength(m_vtDiskList[0].hFile, &length)) {
        m_ullFileLength = static_cast<ULONGLONG>(length);
    } else {
        const DWORD code = GetLastError();
        V2LOG(code) << "CDynamicVHD2::WriteOneBlock::Get VHD file's size error. [ms=" << code << "]";
    }
    if (QxRewindFile(m_vtDiskList[0].hFile) < 0) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Error calling SetFilePointer. [EC=" << rc << "]";
        return rc;
    }
    m_ulBlockCount = static_cast<DWORD>(m_vtDiskList[0].hdr.BlockCount());
    m_ullTableBytes = static_cast<ULONGLONG>(m_ulBlockCount) * SIBAT_ENTRY_SIZE;
    if (!QxSeekFile(m_vtDiskList[0].hFile, VHD2_HEADER_SIZE, nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Error calling SetFilePointerEx. [EC=" << rc << "]";
        return rc;
    }
    return 0;
}

void CDynamicVHD2::DropStaleIndex(const VHD2_DISK_ENTRY& top) {
    // Only an image that a close finished has a stored table to rebuild from.
    if (top.hdr.BATStoredSize() == 0) return;
    LONGLONG length = 0;
    if (!QxGetFileLength(top.hFile, &length)) return;
    const ULONGLONG closedEnd = top.hdr.BATOffset() + top.hdr.BATPaddedSize();
    if (static_cast<ULONGLONG>(length) <= closedEnd) return;
    plat::IFile* file = QxGetFile(top.hFile);
    if (!file) return;
    // A session that is still writing holds the lock: its index is live.
    // (A shared probe: the image may be open for reading only.)
    if (file->LockRange(kSessionLockOffset, kSessionLockLength, false, false) == ERROR_LOCK_VIOLATION) return;
    (void)file->UnlockRange(kSessionLockOffset, kSessionLockLength);  // the probe only asked whether the lock was free
    const std::wstring index = DefaultIndexPath(top);
    if (!plat::PathExists(index)) return;
    V2LOG(0) << "The image " << top.strImagePath << " was changed after its last close ([" << length << "] > ["
             << closedEnd << "]); its index " << index << " is rebuilt from the stored table.";
    const DWORD rc = plat::Fs().Delete(index);
    if (rc != 0) V2LOG(rc) << "Delete the stale idx " << index << " failed, Error code:" << rc;
}

DWORD CDynamicVHD2::PrepareOpenedImage() {
    if (m_vtDiskList.empty()) return 0;
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];
    HQXFILE file = top.hFile;
    const bool target = (m_ulFlags & VHD2_FLAG_MERGE_TARGET) != 0;
    if (target && m_bMergeResume) {
        V2LOG(0) << "This is a merge resume job, reset the data end to " << m_ullFileLength << " from "
                 << top.hdr.BATOffset();
        top.hdr.SetBATOffset((m_ullFileLength + VHD2_SECTOR - 1) / VHD2_SECTOR * VHD2_SECTOR);
    } else if (target && m_ullCheckpointEnd != 0) {
        // The checkpoint of an interrupted merge: what it wrote after that point goes.
        if (!QxSeekFile(file, static_cast<LONGLONG>(m_ullCheckpointEnd), nullptr, FILE_BEGIN)) {
            const DWORD rc = Vhd2LastCode();
            V2LOG(rc) << "Error calling SetFilePointerEx. [EC=" << rc << "]";
            return rc;
        }
        if (!QxSetEndOfFile(file)) {
            const DWORD rc = Vhd2LastCode();
            V2LOG(rc) << "Error calling SetEndofFile, [EC=" << rc << "]";
        } else {
            m_ullFileLength = m_ullCheckpointEnd;
        }
    } else {
        // New records go after the stored table, which stays what the image's
        // header names until the next close is complete.
        top.hdr.SetBATOffset(m_ullCommittedEnd);
        if (target && m_ullFileLength > m_ullCommittedEnd) {
            if (QxSeekFile(file, static_cast<LONGLONG>(m_ullCommittedEnd), nullptr, FILE_BEGIN) &&
                QxSetEndOfFile(file)) {
                m_ullFileLength = m_ullCommittedEnd;
            } else {
                const DWORD rc = Vhd2LastCode();
                V2LOG(rc) << "Error calling SetEndofFile, [EC=" << rc << "]";
            }
        }
    }
    if (target) top.ulFinalizeOnClose = 1;
    return 0;
}

DWORD CDynamicVHD2::BeginSession() {
    if (m_bSessionStarted || m_vtDiskList.empty()) return 0;
    if (m_bCreatedImage) {
        // A new image has no state to keep: its header is written by its first close.
        m_bSessionStarted = 1;
        return 0;
    }
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];
    plat::IFile* file = QxGetFile(top.hFile);
    if (file) {
        if (const DWORD locked = file->LockRange(kSessionLockOffset, kSessionLockLength, true, false))
            CLogStream(__FUNCTION__, __LINE__, locked, kLogInfo)
                << "The session lock of " << top.strImagePath
                << " is held elsewhere; readers may take its index for a closed one.";
    }
    LONGLONG length = 0;
    if (!QxGetFileLength(top.hFile, &length)) return Vhd2LastCode();
    const ULONGLONG mark = std::max<ULONGLONG>(m_ullCommittedEnd, top.hdr.BATOffset()) + VHD2_SECTOR;
    if (static_cast<ULONGLONG>(length) < mark) {
        LONGLONG position = 0;
        QxSeekFile(top.hFile, 0, &position, FILE_CURRENT);
        if (!QxSeekFile(top.hFile, static_cast<LONGLONG>(mark), nullptr, FILE_BEGIN) || !QxSetEndOfFile(top.hFile)) {
            const DWORD rc = Vhd2LastCode();
            QxSeekFile(top.hFile, position, nullptr, FILE_BEGIN);
            return rc;
        }
        QxSeekFile(top.hFile, position, nullptr, FILE_BEGIN);
        m_ullFileLength = std::max<ULONGLONG>(m_ullFileLength, mark);
    }
    if (!QxFlushFile(top.hFile)) return Vhd2LastCode();
    m_bSessionStarted = 1;
    return 0;
}

void CDynamicVHD2::EndSession() {
    if (!m_bSessionStarted || m_bCreatedImage || m_vtDiskList.empty()) return;
    plat::IFile* file = QxGetFile(m_vtDiskList[0].hFile);
    if (file) (void)file->UnlockRange(kSessionLockOffset, kSessionLockLength);  // the close releases it as well
}
