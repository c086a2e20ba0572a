/*
 * Stores a virtual disk as a growing file: blocks are appended when first written, and a table of
 * sector numbers says where each one lies. Create writes or checks footer, header and table
 * through one file handle, then FinishCreate swaps it for the handle that Read, Write and Close
 * use. The block map, shared by a chain of disks, records which disk holds each block, so Read
 * passes a piece on to an older disk or returns zeros. Write changes the map in memory, and the
 * table and trailing footer reach the file only in Close. Destruction without Close therefore
 * drops the record of newly added blocks.
 */
#include "DynamicVHD.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "BlockIo/MemPool.h"
#include "Helpers.h"
#include "Log/LogStream.h"
#include "Text.h"
#include "Time.h"
#include "VhdEnvironment.h"
#include "VhdHelpers.h"
#include "VhdParentPaths.h"
#include "Merge/VhdUndoPoint.h"

// A macro, so that __FUNCTION__ and __LINE__ are those of the place that logs; inside a helper
// function they would name the helper.
#define VHDLOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)

namespace {

// The numbers are those of the CreateFile dispositions. Any other number returns false and leaves
// *out unset, so the caller must not use it then.
bool ToDisposition(DWORD d, plat::Disposition* out) {
    switch (d) {
        case 1:
            *out = plat::Disposition::CreateNew;
            return true;
        case 2:
            *out = plat::Disposition::CreateAlways;
            return true;
        case 3:
            *out = plat::Disposition::OpenExisting;
            return true;
        case 4:
            *out = plat::Disposition::OpenAlways;
            return true;
        case 5:
            *out = plat::Disposition::TruncateExisting;
            return true;
        default:
            return false;
    }
}

// v & (v - 1) clears the lowest set bit, so the result is zero just when one bit was set: 0x200000
// & 0x1FFFFF is 0. Zero passes that test too and is ruled out separately.
bool IsPowerOfTwo(DWORD v) { return v != 0 && (v & (v - 1)) == 0; }

// The folder of a path, up to and with its last separator.
std::wstring FolderOf(const std::wstring& path) {
    const size_t sep = path.find_last_of(L"\\/");
    // A bare file name has no folder part and gives an empty string, which Close takes as no
    // folder to flush.
    return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

int64_t NowUnix() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return plat::FileTimeToUnixTime(ft);
}

// One pool buffer for the length of a Read or Write call, returned to the pool
// it came from on every exit.
class CVhdBufferLease {
public:
    // The lease stays empty when the length is 0, when there is no fitting pool or when the pool
    // hands out nothing. Callers must test Get() for null before they use the buffer. Its old
    // contents are not cleared.
    explicit CVhdBufferLease(DWORD length) {
        if (length == 0) return;
        m_pool = GetGlobalMemPool(length);
        // A pool whose buffers are shorter than a stored block would be overrun.
        if (!m_pool || m_pool->PayloadSize() < length) {
            m_pool = nullptr;
            return;
        }
        m_buffer = static_cast<BYTE*>(m_pool->Get());
    }
    ~CVhdBufferLease() {
        if (m_buffer) m_pool->Put(m_buffer);
    }
    // A copy would put the same buffer back into the pool twice.
    CVhdBufferLease(const CVhdBufferLease&) = delete;
    CVhdBufferLease& operator=(const CVhdBufferLease&) = delete;
    BYTE* Get() const { return m_buffer; }

private:
    CMemList* m_pool = nullptr;
    BYTE* m_buffer = nullptr;
};

}  // namespace

// ---- CVirtualHardDisk ------------------------------------------------------------

CVirtualHardDisk::CVirtualHardDisk() {
    // With a zeroed footer the disk size is 0, so each position counts as past the end until
    // Create has filled it.
    std::memset(&m_stFooter, 0, sizeof(m_stFooter));
    std::memset(&m_stHeader, 0, sizeof(m_stHeader));
}

CVirtualHardDisk::~CVirtualHardDisk() = default;

// GetDiskBitMap allocates the record as an array of BYTE, so it has to be released as one; a plain
// delete of the structure would not match.
void CVirtualHardDisk::FreeDiskBitMap(VHD_DISK_BITMAP* bitmap) { delete[] reinterpret_cast<BYTE*>(bitmap); }

// ---- CDynamicVHD -------------------------------------------------------------------

CDynamicVHD::CDynamicVHD() = default;

CDynamicVHD::~CDynamicVHD() {
    // Closes without writing anything: a disk that was not closed keeps the
    // state of its last Close.
    CloseNative();
    m_hVHDFile.Close();
}

// GetLastError is read before the log and the report run, because either may make calls that
// replace it. The return value is the stored code, so a caller can return it directly.
DWORD CDynamicVHD::SeekFailed(const char* fn, LONGLONG pos, const char* whence) {
    m_ulLastError = GetLastError();
    CLogStream(fn, __LINE__, m_ulLastError, kLogInfo)
        << "SetFilePointerEx1(m_hVHDFile, liPos[" << pos << "], NULL, " << whence << ")  err[" << m_ulLastError << "]";
    ReportFailure();
    return m_ulLastError;
}

void CDynamicVHD::ReportFailure(DWORD code, const std::wstring& path) { ReportVhdFailure(m_pEventMessage, code, path); }

// An object can be used for a second file: both handles of the first are closed before the new
// path is stored. The path has to be set before OpenNative, which opens m_strPath. On FALSE the
// code is already in m_ulLastError.
BOOL CDynamicVHD::BeginCreate(const wchar_t* who, const wchar_t* path, DWORD disposition, CVhdBlockMap* map,
                              bool reportFailure) {
    CloseNative();
    m_hVHDFile.Close();
    m_strPath = path;
    m_pBlockMap = map;
    if (!OpenNative(who, disposition, reportFailure)) return FALSE;
    m_bDirty = FALSE;
    return TRUE;
}

// Fills the footer in host byte order; whoever writes it swaps a copy first. The checksum comes
// last because it covers the other fields, the fresh unique id included, so a later change to a
// field needs a new checksum.
void CDynamicVHD::NewFooter(DWORD diskType, uint64_t originalSize, uint64_t currentSize, DWORD geometry) {
    std::memset(&m_stFooter, 0, sizeof(m_stFooter));
    std::memcpy(m_stFooter.Cookie, "conectix", 8);
    m_stFooter.Features = VHD_FEATURES;
    m_stFooter.FileFormatVersion = VHD_FILE_FORMAT_VERSION;
    m_stFooter.DataOffset = VHD_HEADER_OFFSET;
    m_stFooter.TimeStamp = GetVHDTimeStamp(NowUnix());
    std::memcpy(m_stFooter.CreatorApplication, "Wyt\0", 4);
    m_stFooter.CreatorVersion = 0x01000000;
    std::memcpy(m_stFooter.CreatorHostOS, "Wi2k", 4);
    m_stFooter.OriginalSize = originalSize;
    m_stFooter.CurrentSize = currentSize;
    m_stFooter.DiskGeometry = geometry;
    m_stFooter.DiskType = diskType;
    NewGuid(m_stFooter.UniqueId);
    m_stFooter.Checksum = VhdFooterChecksum(m_stFooter);
}

// Tries read/write first and then read alone with the same disposition, so a file that denies
// writing can still be opened for its data. When both fail, the code kept is that of the second
// attempt; the first one is only logged.
BOOL CDynamicVHD::OpenNative(const wchar_t* who, DWORD disposition, bool reportFailure) {
    plat::Disposition d;
    if (!ToDisposition(disposition, &d)) {
        m_ulLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    plat::OpenMode mode = plat::OpenMode::ReadWrite(d);
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD rc = plat::Fs().Open(m_strPath, mode, &m_pNativeFile);
    if (rc == ERROR_SUCCESS) return TRUE;
    VHDLOG(rc) << who << L": CreateFileW[" << m_strPath << L"] by read/write failed. err[" << rc << L"]";
    mode.write = false;
    rc = plat::Fs().Open(m_strPath, mode, &m_pNativeFile);
    if (rc == ERROR_SUCCESS) return TRUE;
    VHDLOG(rc) << who << L": CreateFileW[" << m_strPath << L"] by read failed. err[" << rc << L"]";
    m_ulLastError = rc;
    if (reportFailure) ReportFailure();
    return FALSE;
}

// Derives the stored shape of a block, which is its sector bitmap followed by its data. A 2 MB
// block has 4096 sectors, needs 512 bitmap bytes and so 1 bitmap sector, and takes 2,097,664 bytes
// in the file. Read and Write size their buffer by this length, so it must be set before either
// runs.
void CDynamicVHD::SetBlockLayout() {
    m_ulSectorsPerBlock = m_stHeader.BlockSize / VHD_SECTOR_SIZE;
    m_ulBlockBitmapSectorCount = ((m_ulSectorsPerBlock + 7) / 8 + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE;
    m_ulStoredBlockLength = m_ulBlockBitmapSectorCount * VHD_SECTOR_SIZE + m_stHeader.BlockSize;
}

// The checksum stays 0 here. The caller computes it once the last header field is set.
void CDynamicVHD::FillDynamicHeader(uint64_t diskSize) {
    std::memset(&m_stHeader, 0, sizeof(m_stHeader));
    std::memcpy(m_stHeader.Cookie, "cxsparse", 8);
    m_stHeader.DataOffset = VHD_NO_DATA_OFFSET;
    m_stHeader.TableOffset = VHD_TABLE_OFFSET;
    m_stHeader.HeaderVersion = VHD_HEADER_VERSION;
    m_stHeader.MaxTableEntries = static_cast<DWORD>(VhdTableEntriesFor(diskSize, VHD_DEFAULT_BLOCK_SIZE));
    m_stHeader.BlockSize = VHD_DEFAULT_BLOCK_SIZE;
}

// Needs m_stFooter read beforehand, as its data offset says where the header is. On success the
// block layout and the file length are set, and ReadTableIntoMap relies on both. On failure the
// code is in m_ulLastError and the file is still open, so the caller has to close it.
DWORD CDynamicVHD::ReadDynamicHeader(const char* who) {
    uint64_t fileSize = 0;
    DWORD rc = ERROR_SUCCESS;
    // The header must lie inside the file; a data offset beyond it reads as the end of the file.
    if (m_stFooter.DataOffset > UINT64_MAX - VHD_DYNAMIC_HEADER_SIZE)
        rc = ERROR_HANDLE_EOF;
    else
        rc = plat::ReadExact(*m_pNativeFile, m_stFooter.DataOffset, &m_stHeader, sizeof(m_stHeader));
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << who << ": ReadFile1 failed. err[" << rc << "]";
        m_ulLastError = rc;
        ReportFailure();
        return rc;
    }
    // The swap comes before the checksum test because the checksum is computed over host-order
    // fields, the same order in which Create computes it.
    SwapVHDDynamicHeader(&m_stHeader);
    if (VhdHeaderChecksum(m_stHeader) != m_stHeader.Checksum) {
        VHDLOG(VHD_ERR_HEADER_CHECKSUM) << who
                                        << (std::strstr(who, "CDiffVHD") ? ": check sum failed."
                                                                         : ": check sum error.");
        m_ulLastError = VHD_ERR_HEADER_CHECKSUM;
        return m_ulLastError;
    }
    rc = m_pNativeFile->GetSize(&fileSize);
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << who << ": GetFileSizeEx failed. err[" << rc << "]";
        m_ulLastError = rc;
        return rc;
    }
    m_ullFileLength = fileSize;
    // Every size the rest of the disk relies on is checked against the file
    // before use: a block size the buffers are made for, and a table inside
    // the file.
    const uint64_t tableBytes = uint64_t{m_stHeader.MaxTableEntries} * sizeof(VHD_BAT_ENTRY);
    // The table offset is tested against the file size first, so the subtraction in the last
    // condition cannot go below zero. Adding offset and table length instead could overflow with a
    // huge offset.
    if (!IsPowerOfTwo(m_stHeader.BlockSize) || m_stHeader.BlockSize < VHD_MIN_BLOCK_SIZE ||
        m_stHeader.BlockSize > VHD_MAX_BLOCK_SIZE || m_stHeader.TableOffset > fileSize ||
        tableBytes > fileSize - m_stHeader.TableOffset) {
        VHDLOG(ERROR_INVALID_DATA) << who << ": dynamic header out of bounds. BlockSize[" << m_stHeader.BlockSize
                                   << "] TableOffset[" << m_stHeader.TableOffset << "] MaxTableEntries["
                                   << m_stHeader.MaxTableEntries << "] file size[" << fileSize << "]";
        m_ulLastError = ERROR_INVALID_DATA;
        return m_ulLastError;
    }
    SetBlockLayout();
    return ERROR_SUCCESS;
}

// Works in two passes: the first checks each entry, the second enters them, so a bad table leaves
// the shared map as it was. An entry is claimed only while it is free, so the newest disk of a
// chain has to be opened first. If child and parent both store block 5, the child's sector is
// already there and the parent's is ignored.
DWORD CDynamicVHD::ReadTableIntoMap(const char* who) {
    const DWORD entries = m_stHeader.MaxTableEntries;
    // ReadDynamicHeader has checked that the table fits in the file, which bounds this allocation
    // by the file's size.
    std::vector<DWORD> bat(entries);
    const DWORD rc = entries == 0 ? ERROR_SUCCESS
                                  : plat::ReadExact(*m_pNativeFile, m_stHeader.TableOffset, bat.data(),
                                                    size_t{entries} * sizeof(VHD_BAT_ENTRY));
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << who << (std::strstr(who, "CDiffVHD") ? ": ReadFile3 failed. err[" : ": ReadFile2 failed. err[")
                   << rc << "]";
        m_ulLastError = rc;
        ReportFailure();
        return rc;
    }
    // A block number must mean the same byte range in each disk that shares the map. A size of 0
    // means that no disk has set one yet.
    if (m_pBlockMap->BlockSize() != 0 && m_pBlockMap->BlockSize() != m_stHeader.BlockSize) {
        VHDLOG(ERROR_NOT_SUPPORTED) << who << ": block size[" << m_stHeader.BlockSize << "] differs from the chain's["
                                    << m_pBlockMap->BlockSize() << "]";
        m_ulLastError = ERROR_NOT_SUPPORTED;
        return m_ulLastError;
    }
    // A stored block lies after the header and the table and before the footer;
    // an entry elsewhere would make writes into the block overwrite them.
    const uint64_t metaEnd = std::max(m_stFooter.DataOffset + VHD_DYNAMIC_HEADER_SIZE,
                                      m_stHeader.TableOffset + uint64_t{entries} * sizeof(VHD_BAT_ENTRY));
    // Only 511 bytes are set aside at the end, so a file whose footer is one byte short of the
    // full sector still passes. A file shorter than that gets limit 0, which refuses any stored
    // block.
    const uint64_t limit = m_ullFileLength >= VHD_FOOTER_SIZE - 1 ? m_ullFileLength - (VHD_FOOTER_SIZE - 1) : 0;
    for (DWORD i = 0; i < entries; ++i) {
        const DWORD sector = VhdBigEndian32(bat[i]);
        if (sector == VHD_BAT_UNUSED) continue;
        // A 32-bit sector number times 512 stays below 2^41, so neither this product nor the sum
        // in the next test can overflow 64 bits.
        const uint64_t start = uint64_t{sector} * VHD_SECTOR_SIZE;
        if (start < metaEnd || start + m_ulStoredBlockLength > limit) {
            VHDLOG(ERROR_INVALID_DATA) << who << ": BAT entry[" << i << "] = " << sector
                                       << " lies outside the data. file size[" << m_ullFileLength << "]";
            m_ulLastError = ERROR_INVALID_DATA;
            return m_ulLastError;
        }
    }
    m_pBlockMap->SetBlockSize(m_stHeader.BlockSize);
    // The loop below uses the result of Entry unchecked, so the map has to cover the whole table
    // before it starts.
    m_pBlockMap->Grow(entries);
    for (DWORD i = 0; i < entries; ++i) {
        const DWORD sector = VhdBigEndian32(bat[i]);
        if (sector == VHD_BAT_UNUSED) continue;
        VHD_BLOCK_MAP_ENTRY* e = m_pBlockMap->Entry(i);
        if (e->ulSector == VHD_BAT_UNUSED) {
            e->ulSector = sector;
            e->pDisk = this;
        }
    }
    return ERROR_SUCCESS;
}

// Replaces the handle used for the metadata by the one for block data, opened with the caching
// mode that the settings give for this path. Returns 0, or 2 with the code in m_ulLastError. The
// map must already hold this disk's entries, since a failed open takes them out again.
DWORD CDynamicVHD::FinishCreate(const char* who, bool dynamicDisk) {
    CloseNative();
    if (dynamicDisk) m_ullMinimalFreeSpace = GetVhdMinimalFreeSpace();
    m_bBuffering = FALSE;
    const VhdOpenSettings settings = GetVhdOpenSettings(m_strPath);
    m_bBuffering = settings.buffering;
    m_bWriteThrough = settings.writeThrough;
    DWORD flags;
    if (m_bBuffering) {
        VHDLOG(0) << "Using buffering mode...";
        flags = FILE_ATTRIBUTE_NORMAL;
    } else {
        // Write-through is added only when buffering is off; in buffering mode the setting is
        // stored but does not change the flags.
        flags = FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL | (m_bWriteThrough ? FILE_FLAG_WRITE_THROUGH : 0);
    }
    HQXFILE h =
        QxOpenFile(m_strPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, flags);
    if (h == QX_INVALID_HANDLE) {
        DWORD rc = GetLastError();
        VHDLOG(rc) << who << L": CreateFileW[" << m_strPath
                   << (dynamicDisk ? L"] failed. err[" : L"] by read/write failed. err[") << rc << L"]";
        h = QxOpenFile(m_strPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, flags);
        if (h == QX_INVALID_HANDLE) {
            rc = GetLastError();
            VHDLOG(rc) << who << L": CreateFileW[" << m_strPath << L"] by read failed. err[" << rc << L"]";
            m_ulLastError = rc;
            ReportFailure();
            // The table was entered into the shared map before this open failed. Entries left
            // behind would send the chain's reads to a disk that has no open file.
            m_pBlockMap->Forget(this);
            return 2;
        }
    }
    m_hVHDFile.Reset(h);
    LONGLONG length = 0;
    // If the length cannot be read, the value found while the file was created or its header read
    // stays in force.
    if (QxGetFileLength(h, &length)) m_ullFileLength = static_cast<ULONGLONG>(length);
    Seek(0, nullptr, FILE_BEGIN);
    m_pThrottle.reset();
    // Without a throttle, Write skips its Throttle calls and SetMaxWriteThroughput answers FALSE.
    if (dynamicDisk) m_pThrottle = std::make_unique<CDiskIOThrottleer>();
    return 0;
}

// Disposition 1 makes a new file from pParams, and 3 opens an existing one, for which pParams is
// not read. The answer is 0, or 2 with the code in m_ulLastError. A new file has a footer copy at
// its start but none at its end until Close writes it.
DWORD CDynamicVHD::Create(const wchar_t* pszFilename, DWORD dwDisposition, CVhdBlockMap* pBlockMap,
                          const VHD_CREATE_PARAMS* pParams) {
    if (!pszFilename || !*pszFilename) {
        VHDLOG(VHD_ERR_BAD_ARGUMENT) << "CDynamicVHD::Create: !pszFilename";
        m_ulLastError = VHD_ERR_BAD_ARGUMENT;
        return 2;
    }
    // Arguments are checked before the file is touched, so a bad call never
    // creates or truncates a file.
    if ((dwDisposition != 1 && dwDisposition != 3) || !pBlockMap || (dwDisposition == 1 && !pParams)) {
        VHDLOG(VHD_ERR_BAD_ARGUMENT) << "CDynamicVHD::Create: default";
        m_ulLastError = VHD_ERR_BAD_ARGUMENT;
        return 2;
    }
    // The limit keeps the table's byte length inside a DWORD, in which Close holds it: 0x3FFFFFFF
    // entries of 4 bytes are 0xFFFFFFFC.
    if (dwDisposition == 1 && VhdTableEntriesFor(pParams->DiskSize, VHD_DEFAULT_BLOCK_SIZE) > 0x3FFFFFFFull) {
        VHDLOG(ERROR_INVALID_PARAMETER) << "CDynamicVHD::Create: disk size[" << pParams->DiskSize << "] too large";
        m_ulLastError = ERROR_INVALID_PARAMETER;
        return 2;
    }
    if (!BeginCreate(L"CDynamicVHD::Create", pszFilename, dwDisposition, pBlockMap, true)) return 2;
    // The flag follows the disk's own name whether it is created or opened.
    m_bNativeExtension = HasNativeExtension(m_strPath) ? TRUE : FALSE;

    if (dwDisposition == 1) {
        // A new file has no trailing footer yet. The flag makes Close write one even if no block
        // is ever stored, and keeps Write from cutting 512 bytes off the end as it does for an
        // opened file.
        m_bDirty = TRUE;
        m_bCreatedFile = TRUE;
        const DISK_GEOMETRY& g = pParams->Geometry;
        // The geometry is passed on as a sector count: 1024 cylinders of 255 tracks with 63
        // sectors are 16,450,560 sectors. The cast on the first factor makes the whole product 64
        // bits wide.
        NewFooter(VHD_DISK_TYPE_DYNAMIC, pParams->DiskSize, pParams->DiskSize,
                  CalcVHDGeometry(static_cast<uint64_t>(g.Cylinders) * g.TracksPerCylinder * g.SectorsPerTrack));
        FillDynamicHeader(pParams->DiskSize);
        m_stHeader.Checksum = VhdHeaderChecksum(m_stHeader);

        // Copies are swapped to the file's byte order. The members stay in host order because
        // Seek, Read and Write use their sizes directly.
        VHD_FOOTER footer = m_stFooter;
        SwapVHDFooter(&footer);
        VHD_DYNAMIC_HEADER header = m_stHeader;
        SwapVHDDynamicHeader(&header);
        // All bits set is the mark of an unused entry and reads the same in both byte orders, so
        // the table needs no swap.
        const std::vector<BYTE> bat(size_t{m_stHeader.MaxTableEntries} * sizeof(VHD_BAT_ENTRY), 0xFF);
        struct Piece {
            uint64_t offset;
            const void* data;
            size_t length;
            const char* text;
        };
        const Piece pieces[] = {
            {0, &footer, sizeof(footer), "CDynamicVHD::Create: write copy footer failed. err["},
            {VHD_HEADER_OFFSET, &header, sizeof(header), "CDynamicVHD::Create: write header failed. err["},
            {VHD_TABLE_OFFSET, bat.data(), bat.size(), "CDynamicVHD::Create: write bat failed. err["},
        };
        for (const Piece& p : pieces) {
            // A disk of size 0 may have an empty table, for which there is nothing to write.
            if (p.length == 0) continue;
            const DWORD rc = plat::WriteAll(*m_pNativeFile, p.offset, p.data, p.length);
            if (rc != ERROR_SUCCESS) {
                VHDLOG(rc) << p.text << rc << "]";
                CloseNative();
                m_ulLastError = rc;
                ReportFailure();
                return 2;
            }
        }
        m_ullFileLength = VHD_TABLE_OFFSET + bat.size();
        SetBlockLayout();
        // A size already set in a shared map is left alone; only an empty map takes this disk's.
        if (m_pBlockMap->BlockSize() == 0) m_pBlockMap->SetBlockSize(m_stHeader.BlockSize);
        m_pBlockMap->Grow(m_stHeader.MaxTableEntries);
    } else {
        if (!VHDUndoPoint::CheckUndoPoint(m_strPath, m_pEventMessage)) {
            VHDLOG(VHD_ERR_UNDO_POINT) << "CDynamicVHD::Create::Error checking the undo point.";
            CloseNative();
            m_ulLastError = VHD_ERR_UNDO_POINT;
            return 2;
        }
        if (!ReadVHDFooter(*m_pNativeFile, &m_stFooter, TRUE)) {
            VHDLOG(VHD_ERR_FOOTER) << "CDynamicVHD::Create: ReadFooter failed";
            CloseNative();
            m_ulLastError = VHD_ERR_FOOTER;
            return 2;
        }
        // Only a plain dynamic disk is opened here. A differencing disk opened this way would have
        // no parent, and the blocks it lacks would read as zeros instead of the parent's data.
        if (m_stFooter.DiskType != VHD_DISK_TYPE_DYNAMIC) {
            VHDLOG(VHD_ERR_DISK_TYPE) << "CDynamicVHD::Create: disk type mismatch";
            CloseNative();
            m_ulLastError = VHD_ERR_DISK_TYPE;
            return 2;
        }
        // The order matters, because the table is read with the offset, entry count and block
        // length that the header step has checked. Both steps store their own code, so none is set
        // here.
        if (ReadDynamicHeader("CDynamicVHD::Create") != ERROR_SUCCESS ||
            ReadTableIntoMap("CDynamicVHD::Create") != ERROR_SUCCESS) {
            CloseNative();
            return 2;
        }
    }
    return FinishCreate("CDynamicVHD::Create", true);
}

// Moves only the position in the virtual disk; the file is not touched. The end itself is a valid
// position, although Read and Write refuse to start there. A refused move returns 2, keeps the old
// position and leaves m_ulLastError unchanged, which is why callers fall back to the return value
// when a disk has kept no code.
DWORD CDynamicVHD::Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) {
    if (distance % static_cast<LONGLONG>(VHD_SECTOR_SIZE) != 0) return 2;
    const ULONGLONG size = m_stFooter.OriginalSize;
    ULONGLONG base;
    switch (method) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = m_ullCurPos;
            break;
        case FILE_END:
            base = size;
            break;
        default:
            return 2;
    }
    if (distance < 0) {
        // Negating the smallest LONGLONG would overflow, so the value is raised by one first and
        // the one is added back unsigned: -1024 becomes 1023 and then 1024.
        const ULONGLONG back = static_cast<ULONGLONG>(-(distance + 1)) + 1;
        if (back > base) return 2;
        base -= back;
    } else {
        // The first test keeps size - distance from wrapping, and the second then compares without
        // computing base + distance, which could overflow.
        if (static_cast<ULONGLONG>(distance) > size || base > size - static_cast<ULONGLONG>(distance)) return 2;
        base += static_cast<ULONGLONG>(distance);
    }
    m_ullCurPos = base;
    if (newPosition) *newPosition = base;
    return 0;
}

// Cuts the range at block boundaries and fetches each piece from the disk that the map names. An
// older disk runs this same method, finds itself in the shared map and reads its own file. On an
// error bytesRead counts the pieces completed before it, and the position stands behind them.
DWORD CDynamicVHD::Read(void* buffer, DWORD length, DWORD* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    CVhdBufferLease lease(m_ulStoredBlockLength);
    BYTE* chunk = lease.Get();
    if (!chunk) return 2;
    const ULONGLONG size = m_stFooter.OriginalSize;
    if (length % VHD_SECTOR_SIZE != 0) {
        VHDLOG(0) << "CDynamicVHD::Read: dwNumberOfBytesToRead[" << length << "] % VHD_SECTOR_SIZE";
        return 2;
    }
    if (m_ullCurPos >= size) {
        VHDLOG(0) << "CDynamicVHD::Read: m_ullCurPos[" << m_ullCurPos << "] >= m_stFooter.OriginalSize[" << size << "]";
        return 2;
    }
    // A range reaching past the end is shortened, not refused, so the caller has to look at
    // bytesRead. The remainder is smaller than the old length and therefore fits the cast.
    if (length > size - m_ullCurPos) length = static_cast<DWORD>(size - m_ullCurPos);
    auto* out = static_cast<BYTE*>(buffer);
    const DWORD blockSize = m_stHeader.BlockSize;
    while (length > 0) {
        const ULONGLONG block = m_ullCurPos / blockSize;
        const DWORD offset = static_cast<DWORD>(m_ullCurPos % blockSize);
        // With 2 MB blocks, 1024 bytes at position 2,096,640 become 512 bytes at the end of block
        // 0 and 512 at the start of block 1.
        const DWORD piece = std::min<DWORD>(length, blockSize - offset);
        VHD_BLOCK_MAP_ENTRY* e = m_pBlockMap ? m_pBlockMap->Entry(block) : nullptr;
        if (e && e->pDisk && e->pDisk != this) {
            CVirtualHardDisk* disk = e->pDisk;
            DWORD rc = disk->Seek(static_cast<LONGLONG>(m_ullCurPos), nullptr, FILE_BEGIN);
            if (rc != 0) {
                // The other disk's code, or its own answer when it kept none: a
                // failed piece is never reported as success.
                m_ulLastError = disk->GetLastErrorCode() ? disk->GetLastErrorCode() : rc;
                VHDLOG(m_ulLastError) << "pDisk->Seek failed. err=" << m_ulLastError;
                return m_ulLastError;
            }
            DWORD done = 0;
            rc = disk->Read(out, piece, &done);
            if (rc != 0 || done != piece) {
                m_ulLastError = disk->GetLastErrorCode() ? disk->GetLastErrorCode() : (rc ? rc : ERROR_HANDLE_EOF);
                VHDLOG(m_ulLastError) << "pDisk->Read failed. err=" << m_ulLastError;
                return m_ulLastError;
            }
        } else if (e && e->ulSector != VHD_BAT_UNUSED) {
            // Table sectors point at the bitmap, so the data starts behind it: sector 4, one
            // bitmap sector and offset 1024 give (4 + 1) * 512 + 1024 = 3584.
            const LONGLONG pos = (LONGLONG{e->ulSector} + m_ulBlockBitmapSectorCount) * VHD_SECTOR_SIZE + offset;
            if (!QxSeekFile(m_hVHDFile.Get(), pos, nullptr, FILE_BEGIN)) {
                m_ulLastError = GetLastError();
                VHDLOG(m_ulLastError) << "SetFilePointerEx(" << pos << ") failed. err=" << m_ulLastError;
                ReportFailure();
                return m_ulLastError;
            }
            DWORD done = 0;
            if (!QxReadFile(m_hVHDFile.Get(), out, piece, &done) || done != piece) {
                m_ulLastError = GetLastError();
                // A read that comes back short may leave no error code. Returning 0 here would
                // look like success to the caller.
                if (m_ulLastError == 0) m_ulLastError = ERROR_HANDLE_EOF;
                VHDLOG(m_ulLastError) << "ReadFile(" << piece << ", " << done << ") failed. err=" << m_ulLastError;
                ReportFailure();
                return m_ulLastError;
            }
        } else {
            // No disk of the chain stores this block, so by the format it holds zeros.
            std::memset(out, 0, piece);
        }
        m_ullCurPos += piece;
        out += piece;
        length -= piece;
        if (bytesRead) *bytesRead += piece;
    }
    return 0;
}

// Tells a disk that is really full from one that says so with room left. If 1,048,576 of 2,097,664
// bytes were written, 1,049,088 are still needed; more free space than that turns the code into
// VHD_ERR_DISK_FULL_WITH_SPACE. The min keeps the subtraction from wrapping. The report goes out
// before the code is changed.
DWORD CDynamicVHD::WriteFailure(DWORD code, DWORD bytesDone) {
    m_ulLastError = code;
    VHDLOG(code) << "WriteFile failed. err=" << code;
    ReportFailure();
    if (code == ERROR_DISK_FULL) {
        uint64_t available = 0, total = 0;
        if (plat::Fs().GetDiskSpace(FolderOf(m_strPath), &available, &total) == ERROR_SUCCESS &&
            available > static_cast<uint64_t>(m_ulStoredBlockLength) - std::min(bytesDone, m_ulStoredBlockLength))
            m_ulLastError = VHD_ERR_DISK_FULL_WITH_SPACE;
    }
    return m_ulLastError;
}

// A block that this file already stores is overwritten in place. Any other block is built whole
// and appended behind the data, with the part the caller did not supply taken from the older disk,
// from the kept block or from zeros. Lengths must be whole sectors, and a range past the end is
// shortened as in Read.
DWORD CDynamicVHD::Write(const void* buffer, DWORD length, DWORD* bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    // PreAllocBuffer subtracts this running total from the expected data size to judge how much
    // growth is still to come.
    m_ullBytesRequested += length;
    CVhdBufferLease lease(m_ulStoredBlockLength);
    BYTE* chunk = lease.Get();
    if (!chunk) return 2;
    const DWORD bitmapBytes = m_ulBlockBitmapSectorCount * VHD_SECTOR_SIZE;
    // Each sector of a new block is marked present. That holds because the whole block is always
    // filled before it is stored.
    std::memset(chunk, 0xFF, bitmapBytes);
    BYTE* data = chunk + bitmapBytes;
    const ULONGLONG size = m_stFooter.OriginalSize;
    if (length == 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogWarning) << "There is 0 byte to write.";
        return ERROR_INVALID_PARAMETER;
    }
    if (length % VHD_SECTOR_SIZE != 0) {
        VHDLOG(0) << "CDynamicVHD::Write: dwNumberOfBytesToWrite[" << length << "] % VHD_SECTOR_SIZE";
        return 2;
    }
    if (m_ullCurPos >= size) {
        VHDLOG(0) << "CDynamicVHD::Write: m_ullCurPos[" << m_ullCurPos << "] >= m_stFooter.OriginalSize[" << size
                  << "] && dwNumberOfBytesToWrite[" << length << "]>0";
        return 2;
    }
    if (length > size - m_ullCurPos) length = static_cast<DWORD>(size - m_ullCurPos);
    const auto* in = static_cast<const BYTE*>(buffer);
    const DWORD blockSize = m_stHeader.BlockSize;
    HQXFILE file = m_hVHDFile.Get();
    while (length > 0) {
        const ULONGLONG block = m_ullCurPos / blockSize;
        const DWORD offset = static_cast<DWORD>(m_ullCurPos % blockSize);
        const DWORD piece = std::min<DWORD>(length, blockSize - offset);
        VHD_BLOCK_MAP_ENTRY* e = m_pBlockMap ? m_pBlockMap->Entry(block) : nullptr;
        // A block this file's table cannot name would be written and then lost
        // at Close (files of older writers lack an entry for a partial last block).
        if (!e || block >= m_stHeader.MaxTableEntries) {
            VHDLOG(0) << "CDynamicVHD::Write: block[" << block << "] >= m_stHeader.MaxTableEntries["
                      << m_stHeader.MaxTableEntries << "]";
            return 2;
        }
        DWORD written = 0;
        // A kept block starts below the mark taken by SetKeepStoredBlocks. It must not change in
        // place, so its new contents are appended as a copy and the map is turned to that copy,
        // while the old sectors stay in the file.
        const bool kept = e->pDisk == this && e->ulSector != VHD_BAT_UNUSED && e->ulSector < m_ullKeepBelowSector;
        if (e->ulSector != VHD_BAT_UNUSED && e->pDisk == this && !kept) {
            const LONGLONG pos = (LONGLONG{e->ulSector} + m_ulBlockBitmapSectorCount) * VHD_SECTOR_SIZE + offset;
            if (!QxSeekFile(file, pos, nullptr, FILE_BEGIN)) return SeekFailed(__FUNCTION__, pos, "FILE_BEGIN");
            if (!QxWriteFile(file, in, piece, &written) || written != piece) {
                const DWORD rc = GetLastError();
                return WriteFailure(rc ? rc : ERROR_WRITE_FAULT, written);
            }
            if (m_pThrottle) m_pThrottle->Throttle(written);
        } else {
            // Overwriting in place leaves table and footer valid, so only an appended block makes
            // the disk dirty. From here until Close the file has no trailing footer, and m_bDirty
            // is what makes Close write one.
            if (!m_bDirty) {
                // An opened disk gets its first new block: its trailing footer goes.
                if (!QxSeekFile(file, -static_cast<LONGLONG>(VHD_FOOTER_SIZE) - m_llPreAllocTail, nullptr, FILE_END) ||
                    !QxSetEndOfFile(file))
                    return SeekFailed(__FUNCTION__, -512 - m_llPreAllocTail, "FILE_END");
                m_bDirty = TRUE;
            }
            LONGLONG place = 0;
            // The data ends where the reserved tail begins: a 10 MB file with a 4 MB tail takes
            // its next block at 6 MB.
            if (!QxSeekFile(file, -m_llPreAllocTail, &place, FILE_END))
                return SeekFailed(__FUNCTION__, -m_llPreAllocTail, "FILE_END");
            // Blocks start on a sector: sector numbers name them in the table.
            if (place % VHD_SECTOR_SIZE != 0) {
                // An end at 1936 is 400 bytes into a sector, so 112 are skipped and the block
                // starts at 2048. The skipped bytes come out of the reserve, if there is one.
                const LONGLONG skip = VHD_SECTOR_SIZE - place % VHD_SECTOR_SIZE;
                place += skip;
                m_llPreAllocTail = std::max<LONGLONG>(0, m_llPreAllocTail - skip);
            }
            if (kept && piece < blockSize) {
                // The rest of a kept block comes from the block itself.
                const LONGLONG from = (LONGLONG{e->ulSector} + m_ulBlockBitmapSectorCount) * VHD_SECTOR_SIZE;
                DWORD got = 0;
                if (!QxSeekFile(file, from, nullptr, FILE_BEGIN) || !QxReadFile(file, data, blockSize, &got) ||
                    got != blockSize) {
                    m_ulLastError = GetLastError() ? GetLastError() : ERROR_HANDLE_EOF;
                    VHDLOG(m_ulLastError) << "ReadFile of kept block at [" << from << "] failed. err=" << m_ulLastError;
                    ReportFailure();
                    return m_ulLastError;
                }
            } else if (e->pDisk && e->pDisk != this && piece < blockSize) {
                // The older disk finds the block through the same map, so the entry must still
                // name that disk while it is read. A write that covers the whole block skips this
                // read, since nothing of the old contents would remain.
                CVirtualHardDisk* disk = e->pDisk;
                const LONGLONG blockStart = static_cast<LONGLONG>(block * blockSize);
                DWORD rc = disk->Seek(blockStart, nullptr, FILE_BEGIN);
                if (rc != 0) {
                    m_ulLastError = disk->GetLastErrorCode() ? disk->GetLastErrorCode() : rc;
                    VHDLOG(m_ulLastError)
                        << "pDisk->Seek(liSeek[" << blockStart << "], NULL, FILE_BEGIN) failed. err=" << m_ulLastError;
                    return m_ulLastError;
                }
                DWORD got = 0;
                rc = disk->Read(data, blockSize, &got);
                if (rc != 0) {
                    m_ulLastError = disk->GetLastErrorCode() ? disk->GetLastErrorCode() : rc;
                    VHDLOG(m_ulLastError)
                        << "pDisk->Read(m_pChunkBuf+m_ulBlockBitmapSectorCount*VHD_SECTOR_SIZE, m_stHeader.BlockSize["
                        << blockSize << "], &dwRead[" << got << "]) failed. err=" << m_ulLastError;
                    return m_ulLastError;
                }
                // The last block of a disk whose size is not a whole number of
                // blocks reads short: the rest of the stored block is zeros.
                if (got < blockSize) std::memset(data + got, 0, blockSize - got);
            }
            // A whole block goes out from the caller's buffer behind its
            // bitmap; a part of a new block is framed by zeros.
            const bool whole = piece == blockSize;
            if (!whole) {
                const bool filled = kept || (e->pDisk && e->pDisk != this);  // read in above
                if (!filled) {
                    // The pool buffer may hold bytes of an earlier use, so both sides of the piece
                    // are cleared. For 512 bytes at offset 1024 of a 2 MB block, that is the first
                    // 1024 bytes and the last 2,095,616.
                    std::memset(data, 0, offset);
                    std::memset(data + offset + piece, 0, blockSize - offset - piece);
                }
                std::memcpy(data + offset, in, piece);
            }
            // PreAllocBuffer takes the current file position as the end of the data, so this seek
            // must come before it. It leaves the position there when it succeeds, and the write
            // below depends on that.
            if (!QxSeekFile(file, place, nullptr, FILE_BEGIN)) return SeekFailed(__FUNCTION__, place, "FILE_BEGIN");
            const DWORD pre = PreAllocBuffer(m_ulStoredBlockLength);
            if (pre != 0) {
                m_ulLastError = pre;
                VHDLOG(pre) << "PreAllocBuffer failed. Err=" << pre;
                return pre;
            }
            DWORD blockWritten = 0;
            // The second piece is a full block long and may be used only when the caller supplied
            // a full block; otherwise it would run past the caller's buffer.
            const plat::IFile::Piece pieces[] = {{chunk, bitmapBytes}, {in, blockSize}};
            const BOOL wrote = whole ? QxWriteFileGather(file, pieces, 2, &blockWritten)
                                     : QxWriteFile(file, chunk, m_ulStoredBlockLength, &blockWritten);
            if (!wrote || blockWritten != m_ulStoredBlockLength) {
                const DWORD rc = GetLastError();
                // The error is recorded and reported first, because the calls that trim the file
                // below can replace the last error.
                const DWORD code = WriteFailure(rc ? rc : ERROR_WRITE_FAULT, blockWritten);
                // What a short write left beyond the data goes, so that the next
                // block starts where this one should have.
                LONGLONG fileLength = 0;
                const LONGLONG keep = place + m_llPreAllocTail;
                if (QxGetFileLength(file, &fileLength) && fileLength > keep &&
                    QxSeekFile(file, keep, nullptr, FILE_BEGIN))
                    QxSetEndOfFile(file);
                return code;
            }
            // The block joins the map only once it is in the file, so a failed
            // write never leaves an entry that names garbage.
            e->ulSector = static_cast<DWORD>(static_cast<ULONGLONG>(place) / VHD_SECTOR_SIZE);
            e->pDisk = this;
            m_writeBehind.Wrote(file, static_cast<uint64_t>(place), blockWritten);
            // The block has used up part of the reserve. When it was longer than the reserve, the
            // file grew by the difference and the tail is 0.
            if (m_llPreAllocStep > 0) m_llPreAllocTail = std::max<LONGLONG>(0, m_llPreAllocTail - blockWritten);
            if (m_pThrottle) m_pThrottle->Throttle(blockWritten);
            written = piece;
        }
        m_ullCurPos += piece;
        in += piece;
        length -= piece;
        if (bytesWritten) *bytesWritten += piece;
        // The length is measured again after each piece, with the reserved tail included. A
        // failure is only logged, as the piece itself is already written.
        LONGLONG fileLength = 0;
        if (QxGetFileLength(file, &fileLength)) {
            m_ullFileLength = static_cast<ULONGLONG>(fileLength);
        } else {
            const DWORD rc = GetLastError();
            VHDLOG(rc) << "CDynamicVHD::Write::Get VHD file's size error. [ms=" << rc << "]";
        }
    }
    return 0;
}

// Sets how far the file grows at a time, as a percentage of the expected data. Dividing before
// multiplying avoids overflow, and the second term restores the remainder: 1,000,050 bytes at 10
// percent give 100,000 + 5, cut to the whole-sector value 99,840. A step of 0 turns the growth
// ahead of writes off.
void CDynamicVHD::SetExpectedDataSize(ULONGLONG bytes) {
    m_ullExpectedDataSize = bytes;
    const ULONGLONG percent = GetVhdPreAllocatePercent();
    const ULONGLONG step = bytes / 100 * percent + bytes % 100 * percent / 100;
    m_llPreAllocStep = static_cast<LONGLONG>(step & ~ULONGLONG{VHD_SECTOR_SIZE - 1});
}

namespace {
// Growing a file with SetEndOfFile allocates its new clusters where the images
// come from; the host leaves a hole. The grown part is reserved on the disk
// too, so that a full disk says so here, where the caller asks for less, and
// the writes that fill it find their blocks there instead of allocating them
// page by page. 0, or ERROR_DISK_FULL with nothing reserved; a file system
// that cannot reserve grows the file as before.
DWORD ReserveGrowth(HQXFILE file, LONGLONG bytes) {
    plat::IFile* host = QxGetFile(file);
    uint64_t size = 0;
    // With no host file or size to work from, 0 lets AllocBuffer grow the file without a
    // reservation.
    if (!host || bytes <= 0 || host->GetSize(&size) != 0) return 0;
    const DWORD rc = host->Allocate(size, static_cast<uint64_t>(bytes));
    if (rc == 0 || rc == ERROR_NOT_SUPPORTED) return 0;
    // What a refused reservation took past the end goes again (cutting a file
    // at its own size frees the blocks reserved beyond it).
    if (host->SetSize(size) != 0) VHDLOG(rc) << "Dropping a refused reservation failed.";
    // Both codes for a full disk become one, because PreAllocBuffer retries with less only on
    // ERROR_DISK_FULL.
    if (rc == ERROR_DISK_FULL || rc == ERROR_HANDLE_DISK_FULL) return ERROR_DISK_FULL;
    VHDLOG(rc) << "Reserving " << bytes << " bytes failed; the file grows without them. Err=" << rc;
    return 0;
}
}  // namespace

// Lengthens the file by the given bytes and puts the position back where it was. If the
// reservation is refused, the file length and position are not changed here. If the extension
// itself fails, the file is cut at the current position, not at its former end, so an older
// reserve behind that position goes as well.
DWORD CDynamicVHD::AllocBuffer(HQXFILE file, LONGLONG bytes) {
    if (bytes == 0) return 0;
    if (const DWORD rc = ReserveGrowth(file, bytes)) return rc;
    LONGLONG position = 0;
    if (!QxSeekFile(file, 0, &position, FILE_CURRENT)) return GetLastError();
    DWORD err = 0;
    if (!QxSeekFile(file, bytes, nullptr, FILE_END)) {
        err = GetLastError();
        VHDLOG(err) << "SetFilePointerEx failed. Err=" << err;
    } else if (!QxSetEndOfFile(file)) {
        err = GetLastError();
        VHDLOG(err) << "SetEndOfFile failed. Err=" << err;
    } else {
        if (!QxSeekFile(file, position, nullptr, FILE_BEGIN)) {
            err = GetLastError();
            VHDLOG(err) << "SetFilePointerEx failed. Err=" << err;
            return err;
        }
        return 0;
    }
    // The file keeps nothing of the extension.
    QxSeekFile(file, position, nullptr, FILE_BEGIN);
    // SetEndOfFile cuts at the position restored just before it. The original error is returned
    // unless this cut fails too, in which case its code takes over.
    if (!QxSetEndOfFile(file)) {
        const DWORD rc = GetLastError();
        VHDLOG(rc) << "SetEndOfFile failed. Err=" << rc;
        return rc;
    }
    return err;
}

// Lets the file grow in large steps ahead of the data. The file position must be at the end of the
// data, and stays there on success. The growth can be smaller than the block to be written; the
// write then extends the file itself. Any answer but 0 makes Write give up.
DWORD CDynamicVHD::PreAllocBuffer(DWORD bytesNeeded) {
    if (m_llPreAllocStep == 0) return 0;
    // The current reserve already holds the coming block, so the file need not grow.
    if (m_llPreAllocTail >= static_cast<LONGLONG>(bytesNeeded)) return 0;
    // Signed values let a caller that exceeds the expected size give a result of 0 or less, which
    // ends the growth ahead. With 100 MB expected and 90 MB requested, at most 10 MB more are
    // reserved, even if the step is 20 MB.
    const LONGLONG remaining =
        static_cast<LONGLONG>(m_ullExpectedDataSize) - static_cast<LONGLONG>(m_ullBytesRequested);
    if (remaining <= 0) return 0;
    HQXFILE file = m_hVHDFile.Get();
    // The data ends where the caller stands; the tail is taken from the file
    // itself afterwards, because a failed extension cuts the file there and
    // drops the reserve it had.
    LONGLONG dataEnd = 0;
    if (!QxSeekFile(file, 0, &dataEnd, FILE_CURRENT)) return GetLastError();
    auto refreshTail = [&]() {
        LONGLONG length = 0;
        if (QxGetFileLength(file, &length)) m_llPreAllocTail = std::max<LONGLONG>(0, length - dataEnd);
    };
    LONGLONG grow = std::min(remaining, m_llPreAllocStep);
    DWORD rc = AllocBuffer(file, grow);
    if (rc == ERROR_DISK_FULL) {
        refreshTail();
        uint64_t available = 0, total = 0;
        if (plat::Fs().GetDiskSpace(FolderOf(m_strPath), &available, &total) != ERROR_SUCCESS) {
            VHDLOG(0) << "GetDiskFreeSpaceEx failed!";
            return 1;
        }
        // The retry leaves the minimal free space untouched: with 500 MB available and a minimum
        // of 100 MB it asks for 400 MB. Testing first keeps the subtraction from wrapping when
        // less than the minimum is left.
        if (available < m_ullMinimalFreeSpace) return ERROR_DISK_FULL;
        grow = static_cast<LONGLONG>(available - m_ullMinimalFreeSpace);
        rc = AllocBuffer(file, grow);
    }
    refreshTail();
    return rc;
}

// A second call finds no open file and returns 0. A failed call closes the file as well, so the
// steps cannot be tried again on this handle.
DWORD CDynamicVHD::Close() {
    m_pThrottle.reset();
    CloseNative();
    if (!m_hVHDFile.IsValid()) return 0;
    HQXFILE file = m_hVHDFile.Get();
    const char* const function = __FUNCTION__;  // the lambda's own is operator()
    auto fail = [&](const char* text, DWORD rc) {
        CLogStream(function, __LINE__, rc, kLogInfo) << text << rc << "]";
        m_hVHDFile.Close();
        m_ulLastError = rc;
        ReportFailure();
        return rc;
    };
    if (m_bDirty) {
        // Blocks first, then the table that names them, then the footer that
        // makes the file whole: a crash between two steps never leaves a valid
        // footer over a table that names blocks not on the disk.
        if (!QxFlushFile(file)) return fail("CDynamicVHD::Close: FlushFileBuffers failed. err[", GetLastError());

        const DWORD entries = m_stHeader.MaxTableEntries;
        // The table is rebuilt whole from the map. Only blocks this disk holds get a sector; those
        // of older disks stay unused, so that on the next open they are again looked up in the
        // older disks.
        std::vector<DWORD> bat(entries, VHD_BAT_UNUSED);
        for (DWORD i = 0; i < entries; ++i) {
            const VHD_BLOCK_MAP_ENTRY* e = m_pBlockMap ? m_pBlockMap->Entry(i) : nullptr;
            if (e && e->pDisk == this && e->ulSector != VHD_BAT_UNUSED) bat[i] = VhdBigEndian32(e->ulSector);
        }
        if (!QxSeekFile(file, static_cast<LONGLONG>(m_stHeader.TableOffset), nullptr, FILE_BEGIN))
            return fail("CDynamicVHD::Close: SetFilePointerEx3 failed. err[", GetLastError());
        DWORD done = 0;
        const DWORD batBytes = entries * sizeof(VHD_BAT_ENTRY);
        if (batBytes && (!QxWriteFile(file, bat.data(), batBytes, &done) || done != batBytes)) {
            const DWORD rc = GetLastError();
            return fail("CDynamicVHD::Close: WriteFile3 failed. err[", rc ? rc : ERROR_WRITE_FAULT);
        }
        if (!QxFlushFile(file)) return fail("CDynamicVHD::Close: FlushFileBuffers failed. err[", GetLastError());

        VHD_FOOTER footer = m_stFooter;
        footer.Checksum = VhdFooterChecksum(footer);
        SwapVHDFooter(&footer);
        LONGLONG dataEnd = 0;
        // The data end excludes the reserved tail, so the footer follows the blocks and not the
        // reserve.
        if (!QxSeekFile(file, -m_llPreAllocTail, &dataEnd, FILE_END))
            return fail("CDynamicVHD::Close: SetFilePointerEx4 failed. err[", GetLastError());
        const DWORD sector = GetVhdBytesPerSector(m_strPath);
        VHDLOG(0) << "The destination sector size is " << sector;
        const uint64_t d = static_cast<uint64_t>(dataEnd);
        // The footer fills the last 512 bytes of a destination sector, so the file ends on a
        // sector boundary. With 4096-byte sectors, data ending at 8192 or at 10,000 puts it at
        // 11,776 and the file ends at 12,288. Data ending at 12,000 would be overlapped there, so
        // the footer moves one sector on, to 15,872.
        uint64_t footerPos =
            d % sector == 0 ? d + sector - VHD_FOOTER_SIZE : (d + sector - 1) / sector * sector - VHD_FOOTER_SIZE;
        // Data that does not end on a 512-byte boundary (files of other writers)
        // must not lose its last bytes to the footer.
        if (footerPos < d) footerPos += sector;
        // Setting the end here drops what is left of the reserve, or lengthens the file up to the
        // footer's place. The footer written next then becomes the last thing in the file.
        if (!QxSeekFile(file, static_cast<LONGLONG>(footerPos), nullptr, FILE_BEGIN) || !QxSetEndOfFile(file) ||
            !QxSeekFile(file, static_cast<LONGLONG>(footerPos), nullptr, FILE_BEGIN))
            return fail("CDynamicVHD::Close: SetFilePointerEx5 failed. err[", GetLastError());
        if (!QxWriteFile(file, &footer, sizeof(footer), &done) || done != sizeof(footer)) {
            const DWORD rc = GetLastError();
            return fail("CDynamicVHD::Close: WriteFile4 failed. err[", rc ? rc : ERROR_WRITE_FAULT);
        }
        m_llPreAllocTail = 0;
        m_ullFileLength = footerPos + VHD_FOOTER_SIZE;
        m_bDirty = FALSE;
    }
    // This flush runs for a clean disk too, because blocks overwritten in place do not set
    // m_bDirty.
    if (!QxFlushFile(file)) return fail("CDynamicVHD::Close: FlushFileBuffers failed. err[", GetLastError());
    m_hVHDFile.Close();
    if (m_bCreatedFile) {
        // A new file's name is durable only once its folder is flushed.
        const std::wstring folder = FolderOf(m_strPath);
        if (!folder.empty()) {
            // A failure is only logged: the file's own contents are already flushed and closed by
            // now.
            if (const DWORD synced = plat::Fs().SyncDirectory(folder))
                VHDLOG(synced) << "Flushing the folder of " << m_strPath << " failed. err[" << synced << "]";
        }
        m_bCreatedFile = FALSE;
    }
    return 0;
}

// Leaves the reserved tail out: a 10 MB file with a 4 MB tail counts as 6 MB. The length is the
// last one measured, and the limits keep the result from going below zero.
BOOL CDynamicVHD::GetUsedFileSize(ULONGLONG* length) {
    if (!length) return FALSE;
    *length = m_ullFileLength -
              std::min<ULONGLONG>(m_ullFileLength, static_cast<ULONGLONG>(std::max<LONGLONG>(0, m_llPreAllocTail)));
    return TRUE;
}

// The throttle exists from a successful Create until Close, so a limit has to be set in between.
// Reopening makes a new throttle, and the limit must then be set again.
BOOL CDynamicVHD::SetMaxWriteThroughput(ULONGLONG bytesPerSecond) {
    if (!m_pThrottle) return FALSE;
    m_pThrottle->SetLimit(bytesPerSecond);
    return TRUE;
}

// Sets *allocated to TRUE for a block stored anywhere in the chain and otherwise leaves it alone,
// so the caller has to start it at FALSE. A block for which the map has no entry is no error and
// counts as not stored.
DWORD CDynamicVHD::GetBlockStatus(ULONGLONG block, BOOL* allocated) {
    if (!allocated) return ERROR_INVALID_PARAMETER;
    VHD_BLOCK_MAP_ENTRY* e = m_pBlockMap ? m_pBlockMap->Entry(block) : nullptr;
    if (!e) return 0;
    if (e->pDisk && e->pDisk != this) return e->pDisk->GetBlockStatus(block, allocated);
    if (e->ulSector != VHD_BAT_UNUSED) *allocated = TRUE;
    return 0;
}

// Lists, from the block that contains offset to the last one, which blocks are stored in this disk
// or an older one. On success the caller owns the record and releases it with FreeDiskBitMap. On
// failure *bitmap is not changed.
DWORD CDynamicVHD::GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    const ULONGLONG size = m_stFooter.OriginalSize;
    if (offset > size) {
        VHDLOG(0) << "The requrest offset [" << offset << "] larger than the disk size [" << size << "]";
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD blockSize = m_stHeader.BlockSize;
    if (blockSize == 0) return ERROR_INVALID_PARAMETER;
    const ULONGLONG first = offset / blockSize;
    // Rounds up so that a partial last block is counted: 5 MB in 2 MB blocks gives 3. An offset of
    // 3 MB then starts at block 1 and covers 2 blocks.
    const ULONGLONG end = (size + blockSize - 1) / blockSize;
    // An offset equal to the disk size passes the earlier test; when the size is a whole number of
    // blocks it is refused here, as no block starts there.
    if (first >= end) {
        VHDLOG(0) << "Requrest start block is [" << first << "] , the max blocks is [" << end << "]";
        return ERROR_INVALID_PARAMETER;
    }
    const ULONGLONG count = end - first;
    const size_t bytes = static_cast<size_t>((count + 7) / 8) + 32;
    // The trailing parentheses zero the memory, so the loop below only has to set the bits of
    // stored blocks. The allocation is never smaller than the structure laid over it.
    BYTE* raw = new (std::nothrow) BYTE[std::max(bytes, sizeof(VHD_DISK_BITMAP))]();
    if (!raw) {
        VHDLOG(ERROR_NOT_ENOUGH_MEMORY) << "Allocate memory failed, size [" << bytes << "].";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto* record = reinterpret_cast<VHD_DISK_BITMAP*>(raw);
    record->BlockSize = blockSize;
    record->FirstBlock = first;
    record->NumberOfBlocks = count;
    BYTE* bits = raw + offsetof(VHD_DISK_BITMAP, Bitmap);
    for (ULONGLONG i = 0; i < count; ++i) {
        BOOL allocated = FALSE;
        const DWORD rc = GetBlockStatus(first + i, &allocated);
        if (rc != 0) {
            VHDLOG(rc) << "Get block [" << first + i << "] status failed, Error code:" << rc;
            FreeDiskBitMap(record);
            return rc;
        }
        // Bits run from the highest to the lowest in each byte and count from the first block of
        // the record: i = 10 is 0x20 in byte 1.
        if (allocated) bits[i / 8] |= static_cast<BYTE>(0x80u >> (i % 8));
    }
    *bitmap = record;
    return 0;
}

// Protects the blocks stored so far from being overwritten in place; Write compares their sectors
// with this mark. A length of 10,000 bytes rounds up to a mark of 20. A mark of 0 protects
// nothing, and without an open file or a known length the highest value protects all stored
// blocks.
void CDynamicVHD::SetKeepStoredBlocks(BOOL keep) {
    if (!keep) {
        m_ullKeepBelowSector = 0;
        return;
    }
    LONGLONG length = 0;
    if (m_hVHDFile.IsValid() && QxGetFileLength(m_hVHDFile.Get(), &length))
        m_ullKeepBelowSector = (static_cast<ULONGLONG>(length) + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE;
    else
        m_ullKeepBelowSector = ~0ull;
}
