// Block I/O set-up, allocation-table entries and the read path of the native image.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "Config/ReadConfiguration.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "SectorSize.h"
#include "Vhd/VhdHelpers.h"

// V2LOC takes the method name as an argument, so a message logged inside a lambda still carries
// the name of the enclosing method, where __FUNCTION__ would give the lambda's call operator.
#define V2LOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)
#define V2LOC(fn, code) CLogStream((fn), __LINE__, (code), kLogInfo).Located()

namespace {

const char* const kInitCompress = "CDynamicVHD2::InitCompress";
const char* const kReadOneBlock = "CDynamicVHD2::ReadOneBlock";
const char* const kReadInternal = "CDynamicVHD2::ReadInternal";
const char* const kRead = "CDynamicVHD2::Read";

// Works for any non-zero unit, not just powers of two, as long as value + unit - 1 fits in 32
// bits. RoundUp(5000, 4096) computes 9095 / 4096 = 2 and returns 8192; an exact multiple such as
// 4096 comes back unchanged.
DWORD RoundUp(DWORD value, DWORD unit) { return (value + unit - 1) / unit * unit; }

// Whole blocks of one Read decoded at once on the worker pool.
constexpr ULONGLONG kReadBatchBlocks = 32;
// A sequential reader's batches: the blocks it asks for and those after them,
// up to this many in all, so that the workers are not held up by the end of
// every short batch and the reads of its records.
constexpr DWORD kReadAheadBlocks = 128;

// The write-back cache size (CacheSizeKB, 2,048 KB unless 64 to 524,288).
DWORD CacheSizeBytes() {
    INT kb = ReadConfigurationInt(L"Configuration", L"CacheSizeKB", 2048);
    // A value out of range is replaced by the default, not moved to the nearer limit. The upper
    // limit gives 536,870,912 bytes, so the multiplication below stays within a DWORD.
    if (kb < 64 || kb > 524288) kb = 2048;
    return static_cast<DWORD>(kb) * 1024u;
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------------

DWORD CDynamicVHD2::InitCompress() {
    if (!m_pEncCompressor->InitCom(m_ulCompressLevel)) {
        V2LOC(kInitCompress, VHD2_ERR_GENERIC) << ":Init Compress failed, Error code:" << VHD2_ERR_GENERIC;
        return VHD2_ERR_GENERIC;
    }
    if (m_vtDiskList.empty()) return VHD2_ERR_GENERIC;
    // Entry 0 is the image that this object works on; its ancestors follow, with the root image
    // last. LocateRecord relies on this order.
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];

    DWORD bytesPerSector = 0;
    // When the volume query fails or reports 0, the value that m_ulSectorSize already holds is
    // kept, and 512 is used only if that is 0 too. The buffers below and the transfer lengths in
    // LoadRecord are derived from it, so it must be settled first.
    if (plat::GetVolumeSectorSize(top.strImagePath, &bytesPerSector) == 0 && bytesPerSector != 0)
        m_ulSectorSize = bytesPerSector;
    if (m_ulSectorSize == 0) m_ulSectorSize = 512;

    const bool cached = UseFileCache();
    // Every failure after the cache has been initialised must leave through this lambda, or the
    // cache would stay attached to the handle. If the clean-up fails as well, its code replaces
    // the one passed in.
    auto failWith = [&](DWORD rc) {
        if (cached) {
            const DWORD un = m_pFileCache->UnInit(top.hFile);
            if (un != 0) {
                V2LOC(kInitCompress, un) << ":UnInit FileCache failed, Error code:" << un;
                V2LOC(kInitCompress, un) << "VHD file name:" << m_strImagePath;
                return un;
            }
        }
        return rc;
    };
    if (cached) {
        const DWORD rc = m_pFileCache->Init(top.hFile, CacheSizeBytes(), (m_ulFlags & 0xFF) == VHD2_MODE_CREATE);
        if (rc != 0) {
            V2LOC(kInitCompress, rc) << ":Init FileCache failed, Error code:" << rc;
            V2LOC(kInitCompress, rc) << "VHD file name:" << m_strImagePath;
            // Returned directly, not through failWith: Init did not succeed, so there is no cache
            // set-up to undo.
            return rc;
        }
        if (m_bSeqReadBuffering) m_pFileCache->SetCachedRead(TRUE);
    }

    const DWORD blockSize = top.hdr.BlockSize();
    m_ulBlockBufferSize = blockSize;
    m_pBlockBuffer.reset(new (std::nothrow) BYTE[blockSize]());
    if (!m_pBlockBuffer) {
        V2LOC(kInitCompress, ERROR_NOT_ENOUGH_MEMORY) << ": alloc cache buffer error";
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Room for the largest record a read may meet: a payload of twice the
    // block size after the header, rounded up to any sector size.
    m_ulRecordBufferSize = 2 * blockSize;
    // RefuseRecord turns away payloads above m_ulRecordBufferSize, and LoadRecord rounds its
    // transfers to m_ulSectorSize. Rounding here to at least 4,096 bytes keeps even the longest
    // accepted transfer inside this buffer.
    const size_t recordBytes =
        RoundUp(m_ulRecordBufferSize + VHD2_RECORD_HEADER_SIZE, std::max<DWORD>(m_ulSectorSize, 4096));
    if (!m_recordBuffer.Allocate(recordBytes) || !m_headerBuffer.Allocate(std::max<DWORD>(m_ulSectorSize, 4096))) {
        V2LOC(kInitCompress, ERROR_NOT_ENOUGH_MEMORY) << ": alloc compress buffer error";
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memset(m_recordBuffer.Data(), 0, m_recordBuffer.Size());

    const DWORD seek = Seek(0, nullptr, 0);
    if (seek != 0) {
        V2LOC(kInitCompress, seek) << ": seek error";
        return failWith(seek);
    }
    // These two fields together name the record whose decoded data is in m_pBlockBuffer. The pair
    // set here means none, so the first ReadOneBlock cannot mistake the zeroed buffer for a loaded
    // block.
    m_ulCachedChainIndex = 0xFFFFFFFFu;
    m_ullCachedRecordPos = VHD2_UNUSED_SECTOR;

    if (top.hdr.EncType() != 0 && m_bRawAccess) return 0;
    if (m_ulStandalone) {
        SIBAT_ENTRY e;
        GetSIBat(top.hIndexFile, 0, &e);
        V2LOC(kInitCompress, 0) << ":Non-smart copy PYX, block SI: " << e.dwIndex;
        if (e.dwIndex != 0) return 0;
    }
    if (m_bRawAccess) return 0;
    // A trial read of the block at position 0, so that a damaged first record fails the set-up and
    // not some later Read. Raw access leaves before this point, and so does a standalone image
    // whose entry for block 0 has a non-zero index. A block that was never written passes without
    // any record being read.
    const DWORD rc = ReadOneBlock(nullptr);
    if (rc == 0) return 0;
    V2LOC(kInitCompress, rc) << ": read one block";
    return failWith(rc);
}

// ---- Table entries ---------------------------------------------------------------------------

DWORD CDynamicVHD2::GetSIBat(CIndexFile* pIndex, DWORD dwBlock, SIBAT_ENTRY* pEntry, bool report) {
    // The caller may pass null when it only wants the return code. Otherwise the entry is always
    // defined afterwards: it is set to SIBAT_UNWRITTEN before the lookup and again when the lookup
    // fails, so a half-filled entry never gets out.
    SIBAT_ENTRY scratch;
    if (!pEntry) pEntry = &scratch;
    *pEntry = SIBAT_UNWRITTEN;
    if (!pIndex) {
        if (!report) return ERROR_INVALID_PARAMETER;
        V2LOG(ERROR_INVALID_PARAMETER) << "Get SIBAT at " << dwBlock
                                       << " failed from (none), Error code:" << ERROR_INVALID_PARAMETER;
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD rc = pIndex->GetEntry(dwBlock, pEntry);
    if (rc != 0) {
        *pEntry = SIBAT_UNWRITTEN;
        // With report false the failure is returned without a log line or an I/O report.
        // ReadWholeBlocks uses this for blocks that nobody has asked for yet.
        if (!report) return rc;
        V2LOG(rc) << "Get SIBAT at " << dwBlock << " failed from " << pIndex->FileName() << ", Error code:" << rc;
        ReportIoFailure(rc, pIndex->FileName());
    }
    return rc;
}

DWORD CDynamicVHD2::SetSIBat(CIndexFile* pIndex, DWORD dwBlock, const SIBAT_ENTRY& entry) {
    if (!pIndex) {
        V2LOG(ERROR_INVALID_PARAMETER) << "Set SIBAT at " << dwBlock
                                       << " failed into (none), Error code:" << ERROR_INVALID_PARAMETER;
        return ERROR_INVALID_PARAMETER;
    }
    // A read-only table is refused here without calling SetEntry, and the refusal is logged and
    // reported like a failed write.
    const DWORD rc = pIndex->IsReadOnly() ? ERROR_ACCESS_DENIED : pIndex->SetEntry(dwBlock, entry);
    if (rc != 0) {
        V2LOG(rc) << "Set SIBAT at " << dwBlock << " failed into " << pIndex->FileName() << ", Error code:" << rc;
        ReportIoFailure(rc, pIndex->FileName());
    }
    return rc;
}

// Both callers pass a length of one sector, because the record's real size is known only once its
// header has been read. A true result therefore vouches for the first sector alone.
bool CDynamicVHD2::RecordInsideImage(const VHD2_DISK_ENTRY& disk, ULONGLONG sector, ULONGLONG length) {
    // The sector number is bounded before it is multiplied, to keep the byte offset from wrapping
    // round to a small value that would pass the checks below. The bound also turns away
    // VHD2_UNUSED_SECTOR itself.
    if (sector > (VHD2_UNUSED_SECTOR >> 10)) return false;
    const ULONGLONG start = sector * VHD2_SECTOR;
    if (start < disk.hdr.HeaderSize()) return false;
    // A closed image's data ends where its stored table begins; an image still
    // being written has no such end yet.
    if (disk.hdr.BATStoredSize() == 0) return true;
    // A record may end exactly where the table begins, hence the inclusive comparison.
    return start + length <= disk.hdr.BATOffset();
}

// Fills a new image's table from its parent's. The new image goes in front of the chain, so every
// image the parent knows moves back by one: an entry with index 0, data in the parent itself,
// becomes index 1. Without a parent every entry is written as SIBAT_UNWRITTEN.
DWORD CDynamicVHD2::InitSiBatFromParent(CIndexFile* pParent, DWORD dwCount, CIndexFile* pTarget) {
    if (!pTarget) return VHD2_ERR_GENERIC;
    pTarget->SetEntryCount(dwCount);
    DWORD rc = 0;
    SIBAT_ENTRY e = SIBAT_UNWRITTEN;
    for (DWORD n = 0; n < dwCount; ++n) {
        if (pParent) {
            // The entry is read afresh on each pass, so the increment below never adds up. Its
            // index is still the parent's own numbering, so the check against m_vtDiskList holds
            // only while the parent is entry 0 of that list.
            rc = pParent->GetEntry(n, &e);
            if (rc != 0) {
                V2LOG(rc) << "Get SIBAT from parent failed, at:" << n << ", Error code:" << rc;
                ReportIoFailure(rc, pParent->FileName());
                break;
            }
            // An entry that names an image of the chain must lie inside that
            // image's data: a damaged or planted table is refused here, before
            // a new session is built on it and reads back another block.
            if (e.ullSector != VHD2_UNUSED_SECTOR && e.dwIndex < m_vtDiskList.size() &&
                !RecordInsideImage(m_vtDiskList[e.dwIndex], e.ullSector, VHD2_SECTOR)) {
                rc = ERROR_FILE_CORRUPT;
                V2LOG(rc) << "The table of " << pParent->FileName() << " names sector " << e.ullSector << " of "
                          << m_vtDiskList[e.dwIndex].strImagePath << " for block " << n
                          << ", outside that image's data: the table is damaged.";
                break;
            }
            // A damaged entry stays out of range rather than wrapping to this image.
            if (e.dwIndex != 0xFFFFFFFFu) ++e.dwIndex;
        }
        rc = pTarget->IsReadOnly() ? ERROR_ACCESS_DENIED : pTarget->SetEntry(n, e);
        if (rc != 0) {
            V2LOG(rc) << "Set SIBAT failed, at:" << n << ", Error code:" << rc;
            ReportIoFailure(rc, pTarget->FileName());
            break;
        }
    }
    pTarget->SetLoadMode(1);
    return rc;
}

// ---- Read path -----------------------------------------------------------------------------

BOOL CDynamicVHD2::ReadTop(void* pBuffer, DWORD dwCount, DWORD* pdwRead) {
    // Reads of the top image go through the cache when there is one, since written data may still
    // be held there. A cache error code is turned into SetLastError and FALSE, so that callers
    // handle both routes the way they handle QxReadFile.
    if (UseFileCache()) {
        const DWORD rc = m_pFileCache->Read(m_vtDiskList[0].hFile, pBuffer, dwCount, pdwRead);
        if (rc != 0) {
            SetLastError(rc);
            return FALSE;
        }
        return TRUE;
    }
    return QxReadFile(m_vtDiskList[0].hFile, pBuffer, dwCount, pdwRead);
}

// There are three outcomes: an error code; 0 with *k set to the image that holds the record; or 0
// with *k left at kNoRecord, meaning the block was never written and reads as zeros. The disk list
// must not be empty.
DWORD CDynamicVHD2::LocateRecord(DWORD n, SIBAT_ENTRY* e, size_t* k, bool report) {
    *k = kNoRecord;
    // The top image's table answers for the whole chain, so one lookup is normally enough and the
    // ancestors' tables need not be searched in turn.
    DWORD rc = GetSIBat(m_vtDiskList[0].hIndexFile, n, e, report);
    if (rc != 0) {
        if (report) V2LOG(rc) << "GetSIBat failed. err=" << rc;
        return rc;
    }
    if (e->ullSector == VHD2_UNUSED_SECTOR) return 0;
    const size_t last = m_vtDiskList.size() - 1;
    size_t chain = e->dwIndex;
    // In a chain of three images last is 2: index 0 or 1 is used as it stands, while 2 or more is
    // looked up again in the root's table. The exception is a single image, which is its own root
    // and whose entry 0 is already the answer.
    if (e->dwIndex >= last && !(last == 0 && e->dwIndex == 0)) {
        // Resolved through the root image's own table: the root has no
        // parent, so its own entry must name itself.
        rc = GetSIBat(m_vtDiskList[last].hIndexFile, n, e, report);
        if (rc != 0) {
            if (report) V2LOG(rc) << "GetSIBat failed. err=" << rc;
            return rc;
        }
        if (e->dwIndex != 0) {
            if (report) V2LOC(kReadOneBlock, 0) << ": SI error, " << e->dwIndex;
            return VHD2_ERR_GENERIC;
        }
        // The root's entry has replaced the top's in *e, so a caller that tests ullSector
        // afterwards, as ReadInternal does, sees the final answer.
        if (e->ullSector == VHD2_UNUSED_SECTOR) return 0;
        chain = last;
    }
    // The sector bound matters most for the top image, which LoadRecord does not pass through
    // RecordInsideImage: it protects the multiplication by VHD2_SECTOR there.
    if (chain >= m_vtDiskList.size() || e->ullSector > (VHD2_UNUSED_SECTOR >> 10)) {
        if (report) V2LOC(kReadOneBlock, 0) << ": SI error, " << e->dwIndex;
        return VHD2_ERR_GENERIC;
    }
    *k = chain;
    return 0;
}

// Shared by records refused for their header sizes and records that failed to decode. It logs,
// posts a job event and always returns VHD2_ERR_DECODE, so callers can return its result directly.
// A produced value of 0 comes from the header check, where nothing was decoded.
DWORD CDynamicVHD2::RefuseRecord(DWORD n, size_t k, const SIBAT_ENTRY& e, const VHD2_RECORD_HEADER& h, DWORD produced) {
    const VHD2_DISK_ENTRY& disk = m_vtDiskList[k];
    V2LOG(VHD2_ERR_DECODE) << "Uncompress data block size is invalid, logical offset[" << n << "] offset["
                           << e.ullSector << "], index[" << k << "] file name[" << disk.strImagePath << "]";
    if (produced != h.dwOrigSize)
        V2LOG(VHD2_ERR_DECODE) << "Original size [" << h.dwOrigSize << "], real size[" << produced << "]";
    // The product is taken in 64 bits: with blocks of 2,097,152 bytes, block 2048 starts at
    // 4,294,967,296, which would wrap to 0 in a DWORD.
    const std::wstring offset = std::to_wstring(static_cast<ULONGLONG>(n) * BlockSize());
    const std::wstring sector = std::to_wstring(e.ullSector);
    LogJobActivity(m_pEventMessage, 1, 4, offset.c_str(), sector.c_str(), disk.strImagePath.c_str());
    return VHD2_ERR_DECODE;
}

// Reads one record, header first, into the caller's buffer and checks the header, but does not
// decode the payload. The buffer must have room for m_recordBuffer.Size() bytes from the given
// address. With report false all failures are returned silently.
DWORD CDynamicVHD2::LoadRecord(DWORD n, size_t k, const SIBAT_ENTRY& e, BYTE* record, VHD2_RECORD_HEADER* h,
                               bool report) {
    VHD2_DISK_ENTRY& disk = m_vtDiskList[k];
    const DWORD blockSize = BlockSize();
    const ULONGLONG p = e.ullSector * VHD2_SECTOR;
    // Ancestors are closed images that this object never writes: their data ends
    // at their stored table. (The top image may be growing past its old end.)
    if (k > 0 && !RecordInsideImage(disk, e.ullSector, VHD2_SECTOR)) {
        if (!report) return ERROR_FILE_CORRUPT;
        V2LOC(kReadOneBlock, ERROR_FILE_CORRUPT)
            << ": the table entry of block " << n << " names sector " << e.ullSector << " outside the data of "
            << disk.strImagePath << ": the table is damaged.";
        return ERROR_FILE_CORRUPT;
    }
    // Only the top image is read through the cache; ancestors are read straight from their own
    // handles.
    const bool cached = k == 0 && UseFileCache();
    auto readAt = [&](void* buffer, DWORD count, DWORD* got) {
        return cached ? ReadTop(buffer, count, got) : QxReadFile(disk.hFile, buffer, count, got);
    };
    DWORD rc = 0;
    if (!QxSeekFile(disk.hFile, static_cast<LONGLONG>(p), nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        if (!report) return rc;
        ReportIoFailure(rc, disk.strImagePath);
        V2LOC(kReadOneBlock, rc) << "Error calling SetFilePointerEx[" << p << "]. [EC=" << rc << "], si:" << k
                                 << ", BAT:" << e.ullSector;
        return rc;
    }
    // The first sector: it tells the record's size.
    DWORD got = 0;
    BOOL ok = readAt(record, VHD2_SECTOR, &got);
    if (!ok || got < VHD2_SECTOR) {
        // A short read that raised no error has no system code to pass on, so it becomes
        // VHD2_ERR_GENERIC; otherwise a caller could take the result for success.
        rc = ok ? VHD2_ERR_GENERIC : Vhd2LastCode();
        if (!report) return rc;
        ReportIoFailure(rc, disk.strImagePath);
        V2LOC(kReadOneBlock, rc) << ": read file error=" << rc << ", Requre" << VHD2_SECTOR << ", Real:" << got
                                 << ", from " << disk.strImagePath;
        V2LOG(rc) << "Position:" << p << ", logical pos:" << static_cast<ULONGLONG>(n) * blockSize;
        return rc;
    }
    *h = LoadRecordHeader(record);
    // The header is verified before any of its fields is used, since the sizes in it decide how
    // much is read next.
    if (h->dwChecksum != Vhd2RecordChecksum(*h)) {
        if (!report) return VHD2_ERR_CHECKSUM;
        V2LOG(VHD2_ERR_CHECKSUM) << "Data block header check sum error, logical offset[" << n << "] offset["
                                 << e.ullSector << "], index[" << k << "] file name[" << disk.strImagePath << "]";
        const std::wstring offset = std::to_wstring(static_cast<ULONGLONG>(n) * blockSize);
        const std::wstring sector = std::to_wstring(e.ullSector);
        LogJobActivity(m_pEventMessage, 1, 3, offset.c_str(), sector.c_str(), disk.strImagePath.c_str());
        return VHD2_ERR_CHECKSUM;
    }
    // Sizes from the file are bounded before they size a transfer or a copy.
    if (h->dwOrigSize != blockSize || h->dwStoredSize > m_ulRecordBufferSize ||
        (h->dwMethod == 0 && h->dwStoredSize < h->dwOrigSize)) {
        // Method 0 is copied out as a full block, so a stored size below the block size is
        // refused: the copy would run past the payload into bytes left in the buffer by an earlier
        // record.
        return report ? RefuseRecord(n, k, e, *h, 0) : VHD2_ERR_DECODE;
    }
    // A stored size of 0 gets this far only with a non-zero method, and then a whole block's worth
    // is read. Lengths are rounded to full sectors: with 4,096-byte sectors, header and payload of
    // 10,000 bytes together give a length of 12,288.
    const DWORD length = h->dwStoredSize == 0 ? RoundUp(blockSize + VHD2_RECORD_HEADER_SIZE, m_ulSectorSize)
                                              : RoundUp(h->dwStoredSize + VHD2_RECORD_HEADER_SIZE, m_ulSectorSize);
    if (length > VHD2_SECTOR) {
        // The rest of the record follows the first sector.
        if (!QxSeekFile(disk.hFile, static_cast<LONGLONG>(p + VHD2_SECTOR), nullptr, FILE_BEGIN)) {
            rc = Vhd2LastCode();
            if (!report) return rc;
            V2LOC(kReadOneBlock, rc) << "Error calling SetFilePointerEx. [EC=" << rc << "]";
            return rc;
        }
        const DWORD rest = length - VHD2_SECTOR;
        ok = readAt(record + VHD2_SECTOR, rest, &got);
        if (!ok || got < rest) {
            rc = ok ? VHD2_ERR_GENERIC : Vhd2LastCode();
            if (!report) return rc;
            ReportIoFailure(rc, disk.strImagePath);
            V2LOC(kReadOneBlock, rc) << ": read file error=" << rc << ", Requre" << length
                                     << ", Real:" << got + VHD2_SECTOR << ", from " << disk.strImagePath;
            V2LOG(rc) << "Position:" << p << ", logical pos:" << static_cast<ULONGLONG>(n) * blockSize;
            return rc;
        }
    }
    return 0;
}

// Brings the block at m_ullCurPos into m_pBlockBuffer: LocateRecord finds the record, LoadRecord
// reads it, and it is then copied or decoded. The buffer acts as a cache of one block, so small
// reads within the same block decode it once.
DWORD CDynamicVHD2::ReadOneBlock(SIBAT_ENTRY* pEntryOut) {
    if (m_vtDiskList.empty() || !m_pBlockBuffer) return VHD2_ERR_GENERIC;
    const DWORD n = static_cast<DWORD>(m_ullCurPos / BlockSize());
    SIBAT_ENTRY e;
    size_t k = kNoRecord;
    DWORD rc = LocateRecord(n, &e, &k);
    // Handed out even on failure, because GetSIBat has left a defined entry in it.
    if (pEntryOut) *pEntryOut = e;
    if (rc != 0) return rc;
    if (k == kNoRecord) {
        // An unwritten block leaves the block buffer and its cached identity alone, so the buffer
        // still holds some other block. The caller must see the unused sector in the entry and
        // supply the zeros itself.
        std::memset(m_recordBuffer.Data(), 0, VHD2_RECORD_HEADER_SIZE);
        return 0;
    }
    const ULONGLONG p = e.ullSector * VHD2_SECTOR;
    // Both parts are compared because two images of the chain can each have a record at the same
    // file position.
    if (p == m_ullCachedRecordPos && k == m_ulCachedChainIndex) return 0;
    // From here the block buffer changes: it names no record until it holds one whole.
    m_ulCachedChainIndex = 0xFFFFFFFFu;
    m_ullCachedRecordPos = VHD2_UNUSED_SECTOR;
    BYTE* record = m_recordBuffer.Data();
    VHD2_RECORD_HEADER h{};
    rc = LoadRecord(n, k, e, record, &h);
    if (rc != 0) return rc;
    if (h.dwMethod == 0) {
        std::memcpy(m_pBlockBuffer.get(), record + VHD2_RECORD_HEADER_SIZE, BlockSize());
    } else {
        // On the way in this is the room in the block buffer, on the way out the number of bytes
        // decoded. Anything but the original size from the header counts as a failure.
        DWORD produced = m_ulBlockBufferSize;
        const DWORD decoded = m_pEncCompressor->DecodeBlock(record + VHD2_RECORD_HEADER_SIZE, m_pBlockBuffer.get(),
                                                            &produced, h.dwMethod, h.dwStoredSize);
        if (!decoded || produced != h.dwOrigSize) return RefuseRecord(n, k, e, h, produced);
    }
    // Set only once the block is whole. After any failure above the buffer names no record, and
    // the next call loads it again.
    m_ullCachedRecordPos = p;
    m_ulCachedChainIndex = static_cast<DWORD>(k);
    return 0;
}

bool CDynamicVHD2::ReadsAhead() const {
    // The low byte of the flags holds the open mode, the higher bits hold options. Blocks decoded
    // ahead outlive the call and are later served without another look at the table, so they are
    // limited to this mode.
    return (m_ulFlags & 0xFF) == VHD2_MODE_OPEN && (m_ulFlags & VHD2_FLAG_MERGE_WRITE) == 0 && !m_bRawAccess;
}

// Reads count whole blocks from m_ullCurPos, which must lie on a block boundary, and tries to
// decode up to ahead more into m_ahead. The position is left as it was; the caller advances it.
// Trouble with the blocks ahead never fails the call, it only shortens the window.
DWORD CDynamicVHD2::ReadWholeBlocks(BYTE* out, DWORD count, DWORD ahead) {
    const DWORD blockSize = BlockSize();
    // The old window is dropped first, because its buffer is about to be reused: a failure further
    // down must not leave a count that describes overwritten data.
    m_ahead.count = 0;
    if (ahead != 0 && !m_ahead.data.Reserve(static_cast<size_t>(ahead) * blockSize)) ahead = 0;
    // The records lie one after another in the batch buffer, each at a page
    // (or sector) boundary; the blocks asked for always find room, those
    // ahead as far as it goes (all of them unless records outgrow a block).
    const size_t slot = m_recordBuffer.Size();
    const size_t align = std::max<DWORD>(m_ulSectorSize, 4096);
    // With 2,097,152-byte blocks, an alignment of 4,096 and a header no larger than that, each
    // block ahead is given 2,101,248 bytes. One full slot is added because the loop wants that
    // much free before it reads a record whose size it does not know yet.
    const size_t aheadRoom =
        ahead == 0 ? 0 : slot + ahead * ((VHD2_RECORD_HEADER_SIZE + size_t{blockSize} + align - 1) / align * align);
    if (ahead != 0 && m_readBatch.Size() < slot * count + aheadRoom && !m_readBatch.Allocate(slot * count + aheadRoom))
        ahead = 0;
    if (m_readBatch.Size() < slot * count && !m_readBatch.Allocate(slot * count)) {
        // Without the room the blocks are read one at a time.
        const ULONGLONG start = m_ullCurPos;
        DWORD rc = 0;
        for (DWORD i = 0; i < count && rc == 0; ++i) {
            DWORD got = 0;
            // ReadInternal works from m_ullCurPos, so the position is moved for each block and put
            // back afterwards, on failure too.
            m_ullCurPos = start + static_cast<ULONGLONG>(i) * blockSize;
            rc = ReadInternal(out + static_cast<size_t>(i) * blockSize, blockSize, &got);
        }
        m_ullCurPos = start;
        return rc;
    }
    // Kept until decoding is finished, so that a block that fails then can still be reported with
    // its entry and header.
    struct Pending {
        DWORD n;
        size_t k;
        SIBAT_ENTRY e;
        VHD2_RECORD_HEADER h;
    };
    std::vector<Pending> pending;
    std::vector<const BYTE*> payloads;
    std::vector<DWORD> payloadLens, infos, lengths;
    std::vector<BYTE*> dests;
    const DWORD first = static_cast<DWORD>(m_ullCurPos / blockSize);
    // Blocks ahead that read well so far; the window ends at the first that does not.
    DWORD aheadRead = 0;
    size_t used = 0;
    for (DWORD i = 0; i < count + ahead; ++i) {
        const bool asked = i < count;
        // Applies only to blocks ahead. An accepted record takes at most one slot, so the blocks
        // asked for always fit in slot * count.
        if (!asked && m_readBatch.Size() - used < slot) break;
        BYTE* dest = asked ? out + static_cast<size_t>(i) * blockSize
                           : m_ahead.data.Data() + static_cast<size_t>(i - count) * blockSize;
        Pending item{first + i, kNoRecord, {}, {}};
        // The asked flag doubles as the report flag: a bad block ahead is passed over quietly and
        // is reported only if the reader gets to it.
        DWORD rc = LocateRecord(item.n, &item.e, &item.k, asked);
        if (rc == 0 && item.k != kNoRecord) {
            rc = LoadRecord(item.n, item.k, item.e, m_readBatch.Data() + used, &item.h, asked);
        }
        if (rc != 0) {
            if (asked) return rc;
            break;
        }
        // Counts unwritten and uncompressed blocks as well, so the window has no gaps. Compressed
        // ones are counted on trust here and may be taken off again after decoding.
        if (!asked) ++aheadRead;
        if (item.k == kNoRecord) {
            std::memset(dest, 0, blockSize);
            continue;
        }
        BYTE* record = m_readBatch.Data() + used;
        // Follows the rule in LoadRecord, where a stored size of 0 means that a whole block's
        // worth was read; otherwise the next record would overwrite this payload.
        const size_t stored = item.h.dwStoredSize == 0 ? blockSize : item.h.dwStoredSize;
        used += (VHD2_RECORD_HEADER_SIZE + stored + align - 1) / align * align;
        if (item.h.dwMethod == 0) {
            std::memcpy(dest, record + VHD2_RECORD_HEADER_SIZE, blockSize);
            continue;
        }
        pending.push_back(item);
        // The pointer stays valid until decoding because m_readBatch is not reallocated once the
        // loop has begun.
        payloads.push_back(record + VHD2_RECORD_HEADER_SIZE);
        payloadLens.push_back(item.h.dwStoredSize);
        infos.push_back(item.h.dwMethod);
        dests.push_back(dest);
        lengths.push_back(blockSize);
    }
    if (!pending.empty()) {
        std::vector<DWORD> results(pending.size(), 0);
        m_pEncCompressor->DecodeBlocks(payloads.data(), payloadLens.data(), infos.data(),
                                       static_cast<DWORD>(pending.size()), dests.data(), lengths.data(),
                                       results.data());
        // The items are in block order, so a failed block that was asked for is met before any
        // failure ahead. The lengths array carries the room in and the decoded size out.
        for (size_t j = 0; j < pending.size(); ++j) {
            if (results[j] && lengths[j] == pending[j].h.dwOrigSize) continue;
            // With first 100, count 8 and 20 blocks ahead, a failure in block 113 gives i = 13 and
            // cuts aheadRead to 5: blocks 108 to 112 stay usable. Later failures cannot raise it
            // again.
            const DWORD i = pending[j].n - first;
            if (i < count) return RefuseRecord(pending[j].n, pending[j].k, pending[j].e, pending[j].h, lengths[j]);
            aheadRead = std::min(aheadRead, i - count);
        }
    }
    m_ahead.first = first + count;
    m_ahead.count = aheadRead;
    return 0;
}

// Serves a piece that lies within one block; the caller must see to it that the piece does not
// cross a block's end, as only one block is loaded. At or past the end of the disk it succeeds
// with 0 bytes.
DWORD CDynamicVHD2::ReadInternal(void* pDest, DWORD dwLength, DWORD* pdwRead) {
    DWORD scratch = 0;
    DWORD& got = pdwRead ? *pdwRead : scratch;
    got = 0;
    if (dwLength % 512 != 0) {
        V2LOC(kReadInternal, 0) << ": not align to sector size, " << dwLength;
        return 1;
    }
    if (dwLength == 0) return 0;
    const ULONGLONG diskSize = DiskSize();
    if (m_ullCurPos >= diskSize) return 0;
    SIBAT_ENTRY e;
    const DWORD rc = ReadOneBlock(&e);
    if (rc != 0) {
        V2LOC(kReadInternal, rc) << ": read one block error";
        return rc;
    }
    DWORD length = dwLength;
    // At the end of the disk only the bytes that exist are copied and counted; the rest of the
    // request is filled with zeros.
    if (diskSize - m_ullCurPos < length) length = static_cast<DWORD>(diskSize - m_ullCurPos);
    if (e.ullSector != VHD2_UNUSED_SECTOR) {
        std::memcpy(pDest, m_pBlockBuffer.get() + m_ullCurPos % BlockSize(), length);
        if (length < dwLength) std::memset(static_cast<BYTE*>(pDest) + length, 0, dwLength - length);
    } else {
        std::memset(pDest, 0, dwLength);
    }
    got += length;
    return 0;
}

// Splits a request into a head up to the next block boundary, runs of whole blocks, and a tail.
// The count returned covers only bytes inside the disk, even though the buffer is filled to its
// full length.
DWORD CDynamicVHD2::Read(void* pBuffer, DWORD dwLength, DWORD* pdwRead) {
    if (!pBuffer) {
        V2LOC(kRead, 0) << ": pBuffer is empty";
        return VHD2_ERR_BAD_ARGUMENT;
    }
    DWORD scratch = 0;
    DWORD& got = pdwRead ? *pdwRead : scratch;
    got = 0;
    if (dwLength % 512 != 0) {
        V2LOC(kRead, 0) << ": not align to sector size, " << dwLength;
        return VHD2_ERR_BAD_ARGUMENT;
    }
    const ULONGLONG diskSize = DiskSize();
    if (dwLength != 0 && m_ullCurPos >= diskSize) {
        V2LOC(kRead, 0) << ": current position error " << m_ullCurPos << "|" << diskSize;
        return VHD2_ERR_GENERIC;
    }
    // A length of zero is an error here, whereas ReadInternal accepts it.
    if (dwLength == 0) {
        V2LOC(kRead, 0) << ": dwNumberOfBytesToRead is 0";
        return VHD2_ERR_BAD_ARGUMENT;
    }
    // Gathered blocks and a block still being assembled are stored first:
    // reading goes through the table and the block buffer, which would
    // otherwise lose the latter (or have it stored as another block's data).
    if (const DWORD rc = StoreStagedBlocks()) {
        V2LOC(kRead, rc) << ": write one block error";
        return rc;
    }
    if (m_bBlockDirty) {
        const DWORD rc = WriteOneBlock(1);
        if (rc != 0) {
            V2LOC(kRead, rc) << ": write one block error";
            return rc;
        }
    }
    const DWORD blockSize = BlockSize();
    BYTE* out = static_cast<BYTE*>(pBuffer);
    DWORD left = dwLength;
    // Moves the buffer by the length asked for, but the position and the count by the bytes read.
    // The two agree because each caller first limits the length to what the disk still has.
    auto piece = [&](DWORD length) -> DWORD {
        DWORD read = 0;
        const DWORD rc = ReadInternal(out, length, &read);
        if (rc != 0) {
            V2LOC(kRead, rc) << ": ReadInternal error";
            return rc;
        }
        out += length;
        left -= length;
        got += read;
        m_ullCurPos += read;
        return 0;
    };

    // A reader that goes on where its last read ended gets the blocks after
    // its request decoded in the same batch, for its next reads.
    const bool sequential = m_ahead.next == m_ullCurPos && ReadsAhead();
    // Head: up to the end of the first block, when the read starts inside one.
    DWORD head = 0;
    if (m_ullCurPos % blockSize != 0) {
        // With 2 MB blocks and a position of 3 MB, the head is at most 1 MB, after which the
        // position is on a block boundary as ReadWholeBlocks needs.
        head = std::min<DWORD>(left, blockSize - static_cast<DWORD>(m_ullCurPos % blockSize));
        if (diskSize - m_ullCurPos < head) head = static_cast<DWORD>(diskSize - m_ullCurPos);
    }
    if (head != 0) {
        if (const DWORD rc = piece(head)) return rc;
    }
    // Whole blocks, many at once where they follow each other (or decoded
    // ahead already), then the tail.
    while (left >= blockSize && diskSize - m_ullCurPos >= blockSize) {
        const ULONGLONG block = m_ullCurPos / blockSize;
        // The lower bound is tested first, since the unsigned subtraction would wrap for a block
        // before the window.
        if (block >= m_ahead.first && block - m_ahead.first < m_ahead.count) {
            // The smallest of three limits: what remains of the window, the whole blocks still
            // wanted, and the whole blocks left on the disk.
            const DWORD have = static_cast<DWORD>(std::min<ULONGLONG>(
                {m_ahead.first + m_ahead.count - block, left / blockSize, (diskSize - m_ullCurPos) / blockSize}));
            const DWORD bytes = have * blockSize;
            std::memcpy(out, m_ahead.data.Data() + (block - m_ahead.first) * blockSize, bytes);
            out += bytes;
            left -= bytes;
            got += bytes;
            m_ullCurPos += bytes;
            continue;
        }
        const DWORD run = static_cast<DWORD>(
            std::min<ULONGLONG>({left / blockSize, (diskSize - m_ullCurPos) / blockSize, kReadBatchBlocks}));
        // A sequential request of 8 blocks gets up to 120 more, fewer near the end of the disk.
        // Neither subtraction can go below zero, as run is at most 32 and never more than the
        // blocks left.
        const DWORD ahead = sequential ? static_cast<DWORD>(std::min<ULONGLONG>(
                                             kReadAheadBlocks - run, (diskSize - m_ullCurPos) / blockSize - run))
                                       : 0;
        // A lone block with nothing to read ahead goes through the block buffer, where a following
        // read of the same block can find it.
        if (run < 2 && ahead == 0) {
            if (const DWORD rc = piece(blockSize)) return rc;
            continue;
        }
        if (const DWORD rc = ReadWholeBlocks(out, run, ahead)) {
            V2LOC(kRead, rc) << ": ReadInternal error";
            return rc;
        }
        const DWORD bytes = run * blockSize;
        out += bytes;
        left -= bytes;
        got += bytes;
        m_ullCurPos += bytes;
    }
    if (left != 0 && m_ullCurPos < diskSize) {
        // What is left is shorter than a block, or the disk itself ends inside its last block.
        DWORD tail = left;
        if (diskSize - m_ullCurPos < tail) tail = static_cast<DWORD>(diskSize - m_ullCurPos);
        if (tail != 0) {
            if (const DWORD rc = piece(tail)) return rc;
        }
    }
    // Beyond the end of the disk the caller's buffer reads as zeros.
    if (left != 0) std::memset(out, 0, left);
    // Set only when the whole read has succeeded. The next Read counts as sequential if it starts
    // exactly here.
    m_ahead.next = m_ullCurPos;
    return 0;
}
