// The native disk merger (see NoxRWMerger.h).
#include "SessionMerge/NoxRWMerger.h"

#include <cstring>

#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Helpers/StorePaths.h"
#include "Image/ScanProgress.h"
#include "Merge/MergeMarks.h"
#include "SessionMerge/MergeTrace.h"

namespace {

constexpr DWORD kOpenFlags = VHD2_MODE_OPEN | VHD2_FLAG_MERGE_TARGET | VHD2_FLAG_IMAGE_ALONE;  // 0x3000003
constexpr DWORD kAppendFlags = kOpenFlags | VHD2_FLAG_MERGE_WRITE;                             // 0x3020003
constexpr DWORD kNotReady = static_cast<DWORD>(E_INVALIDARG);

// Deletes a file and makes the deletion durable. 0 also when it did not exist.
DWORD DeleteDurably(const std::wstring& path) {
    DWORD rc = plat::Fs().Delete(path);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(path));
    return rc;
}

}  // namespace

CNoxRWMerger::CNoxRWMerger(const std::wstring& diskPath, bool useHole, const MergeCallbackPair* pair)
    : m_strDiskPath(diskPath), m_bUseHole(useHole) {
    if (pair) m_pair = *pair;
    SetEventMessage(m_pair.pContext);
}

CNoxRWMerger::~CNoxRWMerger() {
    UnInitialize();
    m_holes.Close();
    if (!m_vtDiskList.empty()) ReleaseChain();
}

DWORD CNoxRWMerger::Initialize(const wchar_t* path) {
    static const char kOp[] = "CNoxRWMerger::Initialize";
    if (m_bInitialized) return 0;
    if (path) m_strDiskPath = path;
    // Records go straight to the file and are moved as stored: no cache, no
    // encryption set-up.
    SetCacheBypass(1);
    SetRawAccess(1);
    if (m_bAppendMode) {
        SetKeepCommitted(1);
        if (m_bDiscardMergeCopy) {
            const DWORD rc = DeleteDurably(m_strDiskPath + VHD2_INDEX_SUFFIX + VHD2_MERGE_COPY_SUFFIX);
            if (rc) {
                MERGE_FAIL(kOp, rc) << "Failed to drop the merge copy of the index of " << m_strDiskPath
                                    << ", Err: " << rc;
                return rc;
            }
        }
    }
    VHD2_CREATE_PARAMS params{};
    const DWORD rc = CreateEx(m_strDiskPath.c_str(), m_bAppendMode ? kAppendFlags : kOpenFlags, &params, nullptr, 0);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to open Nox disk: " << m_strDiskPath << ", Err: " << rc;
        CDynamicVHD2::Close();
        return rc;
    }
    if (m_vtDiskList.empty() || !m_vtDiskList[0].hIndexFile) {
        MERGE_TRACE(kOp) << "Si-BAT buffer is empty.";
        return 0;
    }
    m_pSiBat = m_vtDiskList[0].hIndexFile;
    m_dwBlockSize = m_vtDiskList[0].hdr.BlockSize();
    m_dwBlockCount = static_cast<DWORD>(m_vtDiskList[0].hdr.BlockCount());
    if (m_bUseHole) InitHoleLogic();
    m_bInitialized = true;
    return 0;
}

bool CNoxRWMerger::IsHoleFormatDisk() {
    return !m_vtDiskList.empty() && m_vtDiskList[0].hdr.FormatLevel() >= VHD2_FORMAT_LEVEL;
}

DWORD CNoxRWMerger::InitHoleLogic() {
    static const char kOp[] = "CNoxRWMerger::InitHoleLogic";
    if (!m_bUseHole) return 0;
    const std::wstring holesPath = m_strDiskPath + VHD2_HOLES_SUFFIX;
    const std::wstring progressPath = m_strDiskPath + VHD2_PROGRESS_SUFFIX;
    DWORD last = 0;
    {
        ULONGLONG value = SCAN_PROGRESS_NONE;
        const DWORD rc = ReadScanProgressFile(progressPath, &value);
        if (rc != ERROR_SUCCESS) {
            MERGE_FAIL(kOp, rc) << "Failed to read progress file: " << progressPath << ", Err: " << rc;
            last = rc;
        } else {
            if (value != SCAN_PROGRESS_NONE)
                MERGE_TRACE(kOp) << "Deal with " << value << " in progress file: " << progressPath;
            m_ullScanLimit = value;
        }
    }
    if (!IsHoleFormatDisk()) {
        std::unique_ptr<plat::IFile> probe;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
        mode.share = FILE_SHARE_READ;
        const DWORD rc = plat::Fs().Open(holesPath, mode, &probe);
        if (rc != ERROR_SUCCESS) {
            m_bUseHole = false;
            MERGE_TRACE(kOp) << "Check hole file " << holesPath << " exist result: " << rc;
        }
    }
    if (m_bUseHole) {
        if (IsMergeJobCrashFlagExist(m_strDiskPath)) {
            const DWORD rc = RollBackHoleFile(holesPath);
            if (rc) {
                MERGE_FAIL(kOp, rc) << " RollBack hole file " << holesPath << " failed, Error code:" << rc;
                m_bUseHole = false;
                return rc;
            }
            MERGE_TRACE(kOp) << " RollBack hole file " << holesPath << " succeeded.";
        } else {
            const DWORD rc = BackupHoleFile(holesPath);
            if (rc) {
                MERGE_FAIL(kOp, rc) << " Backup hole file " << holesPath << " failed, Error code:" << rc;
                m_bUseHole = false;
                return rc;
            }
        }
        if (!m_holes.Create(holesPath, (m_dwBlockSize >> 9) + 1, 0)) {
            last = GetLastError();
            MERGE_FAIL(kOp, last) << "Failed open hole file " << holesPath << ", Err: " << last;
            m_bUseHole = false;
        }
    }
    return last;
}

DWORD CNoxRWMerger::GetSIBat(DWORD block, SIBAT_ENTRY* entry) {
    if (!m_pSiBat) return kNotReady;
    return CDynamicVHD2::GetSIBat(m_pSiBat, block, entry);
}

DWORD CNoxRWMerger::SetSIBat(DWORD block, const SIBAT_ENTRY& entry) {
    if (!m_pSiBat) return kNotReady;
    const DWORD rc = CDynamicVHD2::SetSIBat(m_pSiBat, block, entry);
    if (rc == 0) m_vtDiskList[0].ulFinalizeOnClose = 1;
    return rc;
}

DWORD CNoxRWMerger::PreProcessSiBat(SiBatStat* stats, DWORD chainLength, bool readCheckPoint) {
    static const char kOp[] = "CNoxRWMerger::PreProcessSiBat";
    if (!m_bInitialized) Initialize(nullptr);
    if (!m_bInitialized) return kNotReady;
    DWORD rc = 0;
    if (m_stat.ullChainLength == chainLength && chainLength != 0) {
        MERGE_TRACE(kOp) << "Pre-process SIBAT is skipped because already done. dwSessDistance=" << chainLength;
    } else {
        MERGE_TRACE(kOp) << "Pre-process SIBAT because " << m_stat.ullChainLength << " != " << chainLength;
        m_stat = SiBatStat{};
        if (readCheckPoint) {
            ULONGLONG merged = 0, size = 0;
            rc = CVhdProcessCheckPoint::GetProcess(m_vtDiskList[0].strImagePath, merged, size);
            if (rc)
                MERGE_FAIL(kOp, rc) << "Get previous process failed for " << m_vtDiskList[0].strImagePath
                                    << ", Error code:" << rc;
            else
                m_stat.ullMerged = merged;
        }
        m_stat.ullTotal = m_dwBlockCount;
        for (DWORD b = 0; b < m_dwBlockCount; ++b) {
            SIBAT_ENTRY e;
            rc = GetSIBat(b, &e);
            if (rc) break;
            if (e.ullSector == VHD2_UNUSED_SECTOR) continue;
            ++m_stat.ullUsed;
            if (e.dwIndex == 0)
                ++m_stat.ullLocal;
            else if (static_cast<ULONGLONG>(e.dwIndex) + 1 >= chainLength)
                ++m_stat.ullOldest;
            else if (b < m_stat.ullMerged)
                ++m_stat.ullMergedUsed;
        }
        m_stat.ullChainLength = chainLength;
    }
    if (stats) *stats = m_stat;
    MERGE_TRACE(kOp) << "Disk Chain [" << m_strDiskPath << "]";
    MERGE_TRACE(kOp) << "  Total block count    : " << m_stat.ullTotal;
    MERGE_TRACE(kOp) << "  Used block count     : " << m_stat.ullUsed;
    MERGE_TRACE(kOp) << "  Local block count    : " << m_stat.ullLocal;
    MERGE_TRACE(kOp) << "  Oldest block count   : " << m_stat.ullOldest;
    MERGE_TRACE(kOp) << "  Merged block count     : " << m_stat.ullMerged;
    MERGE_TRACE(kOp) << "  Merged used block count: " << m_stat.ullMergedUsed;
    MERGE_TRACE(kOp) << "  Disk chain length    : " << m_stat.ullChainLength;
    return rc;
}

DWORD CNoxRWMerger::ReadBlock(BYTE** record, DWORD block, DWORD* unused) {
    static const char kOp[] = "CNoxRWMerger::ReadBlock";
    if (unused) *unused = 0;
    if (!m_bInitialized || block >= m_dwBlockCount) return kNotReady;
    SIBAT_ENTRY entry;
    DWORD rc = GetSIBat(block, &entry);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to get SI-BAT for index: " << block << ". Err=" << rc
                            << ", Path=" << m_session.strSessPath;
        return rc;
    }
    rc = RawBlockRead(record, block, m_dwBlockSize, entry);
    if (rc != 0 && rc != 3 && rc != 4) {
        MERGE_FAIL(kOp, rc) << "Failed to read raw block: " << block << ", Err: " << rc;
        MERGE_FAIL(kOp, rc) << "SiBat in session " << m_session.strSessPath << ": SI=" << entry.dwIndex
                            << ", BAT=" << entry.ullSector;
    }
    return rc;
}

DWORD CNoxRWMerger::RawBlockAppend(const BYTE* record, DWORD block, DWORD blockSize) {
    static const char kOp[] = "CNoxRWMerger::RawBlockAppend";
    if (m_vtDiskList.empty()) {
        MERGE_FAIL(kOp, 2) << "VHD not opened.";
        return 2;
    }
    if (!record) {
        MERGE_FAIL(kOp, 1) << "Bad parameter pBuffer.";
        return 1;
    }
    if (blockSize != m_vtDiskList[0].hdr.BlockSize()) {
        MERGE_FAIL(kOp, 1) << "Bad block size." << m_vtDiskList[0].hdr.BlockSize() << "|" << blockSize;
        return 1;
    }
    const DWORD length = LoadRecordHeader(record).dwRecordLength;
    if (length < VHD2_RECORD_HEADER_SIZE || length % VHD2_SECTOR != 0) {
        MERGE_FAIL(kOp, 1) << "Bad record length " << length;
        return 1;
    }
    VHD2_DISK_ENTRY& disk = m_vtDiskList[0];
    m_ullCurPos = static_cast<ULONGLONG>(block) * blockSize;
    // The data end of a resumed merge is the file's length, which may lie
    // inside a sector: the record starts at the next whole sector.
    const ULONGLONG sector = (disk.hdr.BATOffset() + VHD2_SECTOR - 1) / VHD2_SECTOR;
    // The record is written before the entry names it.
    const DWORD rc = WriteOneRawBlock(disk, SIBAT_ENTRY{0, sector}, block, record, length, 1);
    if (rc == 0) {
        disk.hdr.SetBATOffset(sector * VHD2_SECTOR + length);
        return 0;
    }
    DWORD code = rc;
    if (code == ERROR_DISK_FULL) {
        uint64_t freeBytes = 0;
        if (plat::Fs().GetDiskSpace(plat::ParentPath(m_strDiskPath), &freeBytes, nullptr) == ERROR_SUCCESS &&
            freeBytes > length)
            code = VHD2_ERR_NO_SPACE;
    }
    MERGE_FAIL(kOp, code) << ": write error, Error = " << code;
    return code;
}

DWORD CNoxRWMerger::WriteBlock(const BYTE* record, DWORD block, DWORD /*unused*/, bool raw) {
    if (!m_bInitialized) return kNotReady;
    if (raw) return RawBlockAppend(record, block, m_dwBlockSize);
    return MergeWrite(record, block, m_dwBlockSize, HoleStackOpen() ? &m_holes : nullptr, m_ullScanLimit);
}

DWORD CNoxRWMerger::FlushData() {
    static const char kOp[] = "CNoxRWMerger::FlushData";
    const DWORD rc = Flush();
    if (rc != 0 || !m_holes.IsOpen()) return rc;
    if (!m_holes.Flush()) {
        const DWORD code = GetLastError() ? GetLastError() : VHD2_ERR_GENERIC;
        MERGE_FAIL(kOp, code) << "Flush data for hole file failed, Error code:" << code;
        return code;
    }
    return 0;
}

DWORD CNoxRWMerger::CountMergedBlocks(DWORD count, DWORD limit, DWORD* out) {
    if (out) *out = 0;
    if (!m_bInitialized) return kNotReady;
    if (count == 0 || count >= m_dwBlockCount) return 0;
    DWORD found = 0;
    for (DWORD b = 0; b < count; ++b) {
        SIBAT_ENTRY e;
        const DWORD rc = GetSIBat(b, &e);
        if (rc) return rc;
        if (e.ullSector != VHD2_UNUSED_SECTOR && e.dwIndex < limit) ++found;
    }
    if (out) *out = found;
    return 0;
}

BOOL CNoxRWMerger::GetVHDCurDataSize(ULONGLONG* out) {
    if (!out || m_vtDiskList.empty()) return FALSE;
    if (!(m_ulFlags & VHD2_FLAG_MERGE_TARGET)) {
        *out = m_vtDiskList[0].hdr.BATOffset();
        return TRUE;
    }
    LONGLONG length = 0;
    if (!QxGetFileLength(m_vtDiskList[0].hFile, &length)) return FALSE;
    *out = static_cast<ULONGLONG>(length);
    return TRUE;
}

DWORD CNoxRWMerger::UnInitialize() {
    static const char kOp[] = "CNoxRWMerger::UnInitialize";
    if (!m_bInitialized) return 0;
    const bool finish = m_bDataMerged;
    // Without merged data nothing of the disk changes at the close.
    if (!finish) SetUpdateOnClose(0);
    if (finish && m_holes.IsOpen()) {
        if (m_bUseHole) {
            CompactHoleFile(&m_holes);
            MERGE_TRACE(kOp) << "Compact hole file";
        }
        // Slots the merge kept (records of the disk's last close) are free
        // once the close has stored the new table; filing them now is safe
        // because nothing reads the old table after a finished merge. They
        // come sorted and joined, so they need no compaction of their own.
        PushKeptSlots(&m_holes);
    }
    std::wstring mergeCopy;
    if (finish) {
        m_bDataMerged = false;
        // The disk's own index would not match the table the close stores:
        // it goes first, and the next open rebuilds it from the stored table.
        const std::wstring own = m_strDiskPath + VHD2_INDEX_SUFFIX;
        if (!plat::EqualsNoCase(own, m_vtDiskList[0].strIndexPath)) {
            const DWORD rc = DeleteDurably(own);
            if (rc) {
                MERGE_FAIL(kOp, rc) << "Failed to delete index file " << own << ". EC=" << rc;
                m_bDataMerged = true;
                return rc;
            }
            mergeCopy = m_vtDiskList[0].strIndexPath;
        }
    }
    // The image releases its files whether or not the close succeeded.
    const DWORD rc = CDynamicVHD2::Close();
    m_pSiBat = nullptr;
    m_bInitialized = false;
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to close disk. EC=" << rc;
        m_holes.Close();
        return rc;
    }
    if (!m_holes.Close()) {
        const DWORD code = GetLastError();
        MERGE_FAIL(kOp, code) << "Failed to close hole file " << m_holes.FileName() << ". EC=" << code;
    }
    if (!mergeCopy.empty()) DeleteDurably(mergeCopy);
    return 0;
}
