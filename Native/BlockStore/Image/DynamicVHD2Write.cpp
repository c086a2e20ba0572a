// The block write path of the native image: Write, WriteOneBlock, the block
// store, pre-allocation and Flush.
//
// Order of a block store: the record is written first and only then does the
// block's table entry name it, so a failed or interrupted write never leaves
// an entry that points at garbage or hides the parent's copy. A record is
// rewritten in its own slot only when it fits there and the slot was written
// by this object's session (an opened image never overwrites what its last
// close stored); a failed rewrite in place is stored at the data end instead.
#include <algorithm>
#include <new>

#include "Helpers/StorePaths.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Vhd/DynamicVHD.h"
#include "Vhd/VhdEnvironment.h"
#include "Vhd/VhdHelpers.h"

#define V2LOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)
#define V2LOC(fn, code) CLogStream((fn), __LINE__, (code), kLogInfo).Located()

namespace {

const char* const kWrite = "CDynamicVHD2::Write";
const char* const kWriteOneBlock = "CDynamicVHD2::WriteOneBlock";

DWORD RoundUp(DWORD value, DWORD unit) { return (value + unit - 1) / unit * unit; }

// Whole blocks encoded at once on the worker pool: enough that the workers
// seldom wait for the slowest block of a batch, few enough that their
// payloads stay small (8 MiB of 64 KiB blocks).
constexpr DWORD kPreEncodeBlocks = 128;
// Whole blocks gathered over Write calls before they are encoded and stored.
constexpr DWORD kStageBlocks = kPreEncodeBlocks;

}  // namespace

BOOL CDynamicVHD2::WriteTop(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten) {
    HQXFILE file = m_vtDiskList[0].hFile;
    if (UseFileCache()) {
        const DWORD rc = m_pFileCache->Write(file, pBuffer, dwCount, pdwWritten);
        if (rc != 0) {
            SetLastError(rc);
            return FALSE;
        }
        return TRUE;
    }
    const BOOL ok = QxWriteFile(file, pBuffer, dwCount, pdwWritten);
    if (ok && m_pThrottle && pdwWritten) m_pThrottle->Throttle(*pdwWritten);
    return ok;
}

DWORD CDynamicVHD2::Write(const void* pBuffer, DWORD dwLength, DWORD* pdwWritten) {
    m_ullWrittenDataSize += dwLength;
    DWORD scratch = 0;
    DWORD& got = pdwWritten ? *pdwWritten : scratch;
    got = 0;
    if (dwLength % 512 != 0) {
        V2LOC(kWrite, 0) << ": not align to sector size, " << dwLength;
        return VHD2_ERR_BAD_ARGUMENT;
    }
    const ULONGLONG diskSize = DiskSize();
    if (dwLength != 0 && m_ullCurPos >= diskSize) {
        V2LOC(kWrite, 0) << ": current position error " << m_ullCurPos << "|" << diskSize;
        return VHD2_ERR_GENERIC;
    }
    if (dwLength == 0) {
        V2LOC(kWrite, 0) << ": dwNumberOfBytesToRead is 0";
        return VHD2_ERR_BAD_ARGUMENT;
    }
    if (!pBuffer || !m_pBlockBuffer) return VHD2_ERR_BAD_ARGUMENT;
    const DWORD blockSize = BlockSize();
    // The block being assembled is the one the stream stands in: after a Read
    // moved the position, a block left dirty is stored before another starts.
    if (BlockOf(m_ullAssemblyPos) != BlockOf(m_ullCurPos)) {
        const DWORD rc = WriteOneBlock(0);
        if (rc != 0) {
            V2LOC(kWrite, rc) << ": write one block error";
            return rc;
        }
    }
    const BYTE* in = static_cast<const BYTE*>(pBuffer);
    DWORD left = dwLength;
    // Blocks encoded ahead point into the caller's buffer: they are forgotten
    // however this call ends.
    struct ForgetPreEncoded {
        PreEncoded& pre;
        ~ForgetPreEncoded() { pre.count = pre.next = 0; }
    } forget{m_pre};

    // A piece within one block (the head or the tail).
    auto partial = [&](DWORD length) -> DWORD {
        // The block may be one of those gathered, and blocks are stored in
        // the order they were written.
        if (const DWORD rc = StoreStagedBlocks()) {
            V2LOC(kWrite, rc) << ": write one block error";
            return rc;
        }
        const DWORD offset = static_cast<DWORD>(m_ullCurPos % blockSize);
        if (!m_bBlockDirty) {
            // Bring the block's current data in under the new bytes; a block
            // never written anywhere starts from zeros, whatever the buffer
            // held before (another block's data after a read, or block 0).
            SIBAT_ENTRY e;
            const DWORD rc = ReadOneBlock(&e);
            if (rc != 0) {
                V2LOC(kWrite, rc) << ": read one block error";
                return rc;
            }
            if (e.ullSector == VHD2_UNUSED_SECTOR) {
                std::memset(m_pBlockBuffer.get(), 0, blockSize);
                m_ulCachedChainIndex = 0xFFFFFFFFu;
                m_ullCachedRecordPos = VHD2_UNUSED_SECTOR;
            }
        }
        std::memcpy(m_pBlockBuffer.get() + offset, in, length);
        m_bBlockDirty = 1;
        m_ullCurPos += length;
        in += length;
        left -= length;
        got += length;
        const DWORD rc = WriteOneBlock(0);
        if (rc != 0) V2LOC(kWrite, rc) << ": write one block error";
        return rc;
    };
    // A whole block, stored straight from the caller's buffer.
    auto whole = [&]() -> DWORD {
        const DWORD n = static_cast<DWORD>(m_ullCurPos / blockSize);
        // Whatever was assembled of this block is replaced whole.
        m_bBlockDirty = 0;
        const DWORD rc = StoreBlock(n, in);
        if (rc != 0) {
            // Kept in the block buffer, so the next block switch or Close tries again.
            std::memcpy(m_pBlockBuffer.get(), in, blockSize);
            m_bBlockDirty = 1;
            m_ullAssemblyPos = m_ullCurPos;
            V2LOC(kWrite, rc) << ": write one block error";
        } else {
            m_ullAssemblyPos = m_ullCurPos + blockSize;
        }
        m_ullCurPos += blockSize;
        in += blockSize;
        left -= blockSize;
        got += blockSize;
        return rc;
    };

    DWORD head = std::min<DWORD>(left, blockSize - static_cast<DWORD>(m_ullCurPos % blockSize));
    if (diskSize - m_ullCurPos < head) head = static_cast<DWORD>(diskSize - m_ullCurPos);
    if (head != 0 && head != blockSize) {
        if (const DWORD rc = partial(head)) return rc;
    }
    // Whole blocks (the head too, when it is one), gathered or encoded ahead in runs.
    const bool stages = StagesBlocks();
    while (left >= blockSize && diskSize - m_ullCurPos >= blockSize) {
        if (stages) {
            bool taken = false;
            const DWORD rc = StageBlock(in, &taken);
            if (rc != 0) V2LOC(kWrite, rc) << ": write one block error";
            if (taken) {
                m_ullCurPos += blockSize;
                in += blockSize;
                left -= blockSize;
                got += blockSize;
            }
            if (rc != 0) return rc;
            continue;
        }
        if (!PreEncodedNext(in)) {
            const ULONGLONG run = std::min<ULONGLONG>(left / blockSize, (diskSize - m_ullCurPos) / blockSize);
            PreEncodeBlocks(in, static_cast<DWORD>(std::min<ULONGLONG>(run, kPreEncodeBlocks)));
        }
        if (const DWORD rc = whole()) return rc;
    }
    if (left != 0 && m_ullCurPos < diskSize) {
        DWORD tail = left;
        if (diskSize - m_ullCurPos < tail) tail = static_cast<DWORD>(diskSize - m_ullCurPos);
        if (tail != 0) {
            if (const DWORD rc = partial(tail)) return rc;
        }
    }
    return 0;
}

bool CDynamicVHD2::EncodesBlocks() const {
    const bool encrypted = m_bEncryptOn && m_stEncInfo.usEncType != 0;
    const DWORD method = m_pEncCompressor->CompressManager() ? m_pEncCompressor->CompressManager()->Method() : 0;
    return method != CMPR_METHOD_NONE || encrypted;
}

bool CDynamicVHD2::StagesBlocks() {
    if (!m_bGatherWrites || !m_pEncCompressor || m_pEncCompressor->WorkerCount() < 2 || !EncodesBlocks()) return false;
    // Without the room the blocks are stored as they come.
    const size_t room = static_cast<size_t>(kStageBlocks) * BlockSize();
    for (StagedBlocks& set : m_stagedSets) {
        if (!set.data.Reserve(room)) return false;
        if (set.numbers.size() < kStageBlocks) {
            try {
                set.numbers.resize(kStageBlocks);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
    }
    return true;
}

ULONGLONG CDynamicVHD2::StagedEnd() const {
    const StagedBlocks& last =
        m_stagedSets[m_gathering].count != 0 ? m_stagedSets[m_gathering] : m_stagedSets[m_gathering ^ 1];
    return (static_cast<ULONGLONG>(last.numbers[last.count - 1]) + 1) * BlockSize();
}

DWORD CDynamicVHD2::StageBlock(const BYTE* pData, bool* pTaken) {
    *pTaken = false;
    const DWORD blockSize = BlockSize();
    const DWORD n = static_cast<DWORD>(m_ullCurPos / blockSize);
    // A set still sent is one whose predecessor failed to store: the workers
    // may be reading it, and everything before it must be stored first. A
    // block at or before the last one gathered is stored after them.
    StagedBlocks* set = &Gathered();
    if (set->sent || (HasStagedBlocks() && m_ullCurPos < StagedEnd())) {
        if (const DWORD rc = StoreStagedBlocks()) return rc;
        set = &Gathered();
    }
    // Whatever was assembled of this block is replaced whole.
    m_bBlockDirty = 0;
    m_ullAssemblyPos = m_ullCurPos + blockSize;
    *pTaken = true;
    set->numbers[set->count] = n;
    std::memcpy(set->data.Data() + static_cast<size_t>(set->count) * blockSize, pData, blockSize);
    ++set->count;
    return set->count >= kStageBlocks ? SendStagedBlocks() : 0;
}

DWORD CDynamicVHD2::SendStagedBlocks() {
    StagedBlocks& full = Gathered();
    StagedBlocks& before = InFlight();
    // The pool runs one set at a time; the one before is encoded by now
    // unless the workers are slower than the blocks come.
    EndStagedEncoding(before);
    full.encoding = EncodeBlocksInto(full.pre, full.data.Data(), full.count, true);
    full.sent = true;
    if (const DWORD rc = StoreStagedSet(before)) return rc;
    m_gathering ^= 1;
    return 0;
}

void CDynamicVHD2::EndStagedEncoding(StagedBlocks& set) {
    if (!set.encoding) return;
    m_pEncCompressor->EndEncodeBlocks();
    set.encoding = false;
}

DWORD CDynamicVHD2::StoreStagedSet(StagedBlocks& set) {
    EndStagedEncoding(set);
    if (set.count == 0) {
        set.sent = false;
        return 0;
    }
    const DWORD blockSize = BlockSize();
    const BYTE* data = set.data.Data();
    // BuildRecord takes the payloads of a set sent from m_pre.
    if (set.sent) m_pre.Swap(set.pre);
    DWORD done = 0;
    DWORD rc = 0;
    while (done < set.count) {
        const BYTE* block = data + static_cast<size_t>(done) * blockSize;
        if (!PreEncodedNext(block)) PreEncodeBlocks(block, std::min(set.count - done, kPreEncodeBlocks));
        rc = StoreBlock(set.numbers[done], block);
        if (rc != 0) break;
        ++done;
    }
    m_pre.count = m_pre.next = 0;
    if (set.sent) m_pre.Swap(set.pre);
    set.sent = false;
    if (done != 0 && done < set.count) {
        std::memmove(set.data.Data(), data + static_cast<size_t>(done) * blockSize,
                     static_cast<size_t>(set.count - done) * blockSize);
    }
    std::copy(set.numbers.begin() + static_cast<std::ptrdiff_t>(done),
              set.numbers.begin() + static_cast<std::ptrdiff_t>(set.count), set.numbers.begin());
    set.count -= done;
    return rc;
}

DWORD CDynamicVHD2::StoreStagedBlocks() {
    if (const DWORD rc = StoreStagedSet(InFlight())) return rc;
    return StoreStagedSet(Gathered());
}

DWORD CDynamicVHD2::WriteOneBlock(DWORD dwForce) {
    if (m_vtDiskList.empty()) {
        V2LOC(kWriteOneBlock, 0) << ": disk list size is 0";
        return VHD2_ERR_GENERIC;
    }
    if (BlockOf(m_ullAssemblyPos) == BlockOf(m_ullCurPos) && !dwForce) return 0;
    if (m_bBlockDirty) {
        const DWORD rc = StoreBlock(static_cast<DWORD>(BlockOf(m_ullAssemblyPos)), m_pBlockBuffer.get());
        if (rc != 0) return rc;
        m_bBlockDirty = 0;
    }
    m_ullAssemblyPos = m_ullCurPos;
    return 0;
}

DWORD CDynamicVHD2::BuildRecord(const BYTE* pData, DWORD* pdwLength) {
    const DWORD blockSize = BlockSize();
    BYTE* record = m_recordBuffer.Data();
    BYTE* payload = record + VHD2_RECORD_HEADER_SIZE;
    const bool encrypted = m_bEncryptOn && m_stEncInfo.usEncType != 0;
    const DWORD method = m_pEncCompressor->CompressManager() ? m_pEncCompressor->CompressManager()->Method() : 0;
    VHD2_RECORD_HEADER h{};
    h.dwOrigSize = blockSize;
    bool asIs = method == CMPR_METHOD_NONE && !encrypted;
    if (!asIs) {
        DWORD length = m_ulRecordBufferSize;
        bool encoded = false;
        if (PreEncodedNext(pData)) {
            // Encoded ahead: the payload only moves into the record.
            const DWORD i = m_pre.next++;
            if (m_pre.ok[i] && m_pre.lengths[i] <= length) {
                length = m_pre.lengths[i];
                std::memcpy(payload, m_pre.dests[i], length);
                encoded = true;
            }
        } else {
            encoded = m_pEncCompressor->EncodeBlock(pData, blockSize, payload, &length);
        }
        if (encoded) {
            h.dwMethod = method;
            if (encrypted)
                h.dwMethod |= (static_cast<DWORD>(m_stEncInfo.usEncType & 0xFF) << 16) |
                              (static_cast<DWORD>(m_stEncInfo.ucEncAlg) << 24);
            h.dwStoredSize = length;
            h.dwRecordLength = RoundUp(length + VHD2_RECORD_HEADER_SIZE, VHD2_SECTOR);
        } else if (encrypted) {
            V2LOC(kWriteOneBlock, VHD2_ERR_ENCODE) << ": Encrypt data error";
            return VHD2_ERR_ENCODE;
        } else {
            asIs = true;
        }
    }
    m_pRecordData = nullptr;
    if (asIs) {
        // Stored as is: method word 0, the block itself as the payload, which
        // the file (or the file cache's window) takes from the caller's
        // buffer in the same write as the header (WriteRecordTop).
        h.dwMethod = 0;
        h.dwStoredSize = blockSize;
        h.dwRecordLength = RoundUp(blockSize + VHD2_RECORD_HEADER_SIZE, m_ulSectorSize);
        m_pRecordData = pData;
    }
    // The slot's tail carries no meaning; it is zeroed so a record never
    // carries bytes of an earlier one.
    const DWORD used = VHD2_RECORD_HEADER_SIZE + h.dwStoredSize;
    std::memset(m_pRecordData ? payload : record + used, 0, h.dwRecordLength - used);
    h.dwChecksum = Vhd2RecordChecksum(h);
    StoreRecordHeader(record, h);
    *pdwLength = h.dwRecordLength;
    return 0;
}

void CDynamicVHD2::PreEncodeBlocks(const BYTE* pData, DWORD count) { EncodeBlocksInto(m_pre, pData, count, false); }

bool CDynamicVHD2::EncodeBlocksInto(PreEncoded& pre, const BYTE* pData, DWORD count, bool begin) {
    pre.count = pre.next = 0;
    if (count < 2 || !EncodesBlocks()) return false;
    const DWORD slot = RoundUp(m_ulRecordBufferSize, 64);
    if (pre.buffer.Size() < static_cast<size_t>(slot) * kPreEncodeBlocks) {
        if (!pre.buffer.Allocate(static_cast<size_t>(slot) * kPreEncodeBlocks)) return false;  // one at a time then
        pre.dests.resize(kPreEncodeBlocks);
        pre.lengths.resize(kPreEncodeBlocks);
        pre.ok.reset(new (std::nothrow) bool[kPreEncodeBlocks]);
        if (!pre.ok) {
            pre.buffer.Free();
            return false;
        }
    }
    count = std::min(count, kPreEncodeBlocks);
    for (DWORD i = 0; i < count; ++i) {
        pre.dests[i] = pre.buffer.Data() + static_cast<size_t>(i) * slot;
        pre.lengths[i] = m_ulRecordBufferSize;
    }
    if (begin) {
        m_pEncCompressor->BeginEncodeBlocks(pData, BlockSize(), count, pre.dests.data(), pre.lengths.data(),
                                            pre.ok.get());
    } else {
        m_pEncCompressor->EncodeBlocks(pData, BlockSize(), count, pre.dests.data(), pre.lengths.data(), pre.ok.get());
    }
    pre.first = pData;
    pre.count = count;
    return begin;
}

void CDynamicVHD2::PreEncoded::Swap(PreEncoded& other) {
    std::swap(first, other.first);
    std::swap(count, other.count);
    std::swap(next, other.next);
    buffer.Swap(other.buffer);
    dests.swap(other.dests);
    lengths.swap(other.lengths);
    ok.swap(other.ok);
}

BOOL CDynamicVHD2::WriteRecordTop(DWORD dwLength, DWORD* pdwWritten) {
    if (!m_pRecordData) return WriteTop(m_recordBuffer.Data(), dwLength, pdwWritten);
    // Header, the caller's block and the zeroed tail in one write.
    const DWORD blockSize = BlockSize();
    const BYTE* head = m_recordBuffer.Data();
    const plat::IFile::Piece pieces[] = {
        {head, VHD2_RECORD_HEADER_SIZE},
        {m_pRecordData, blockSize},
        {head + VHD2_RECORD_HEADER_SIZE, dwLength - VHD2_RECORD_HEADER_SIZE - blockSize},
    };
    if (UseFileCache()) {
        const DWORD rc = m_pFileCache->WriteGather(m_vtDiskList[0].hFile, pieces, 3, pdwWritten);
        if (rc != 0) {
            SetLastError(rc);
            return FALSE;
        }
        return TRUE;
    }
    const BOOL ok = QxWriteFileGather(m_vtDiskList[0].hFile, pieces, 3, pdwWritten);
    if (ok && m_pThrottle && pdwWritten) m_pThrottle->Throttle(*pdwWritten);
    return ok;
}

DWORD CDynamicVHD2::StoreBlock(DWORD dwBlock, const BYTE* pData) {
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];
    SIBAT_ENTRY e;
    DWORD rc = GetSIBat(top.hIndexFile, dwBlock, &e);
    if (rc != 0) {
        V2LOG(rc) << "GetSIBat failed. err=" << rc;
        return rc;
    }
    // Any store changes what the block buffer's record names.
    m_ulCachedChainIndex = 0xFFFFFFFFu;
    m_ullCachedRecordPos = VHD2_UNUSED_SECTOR;

    const bool own = e.dwIndex == 0 && e.ullSector != VHD2_UNUSED_SECTOR && e.ullSector <= (VHD2_UNUSED_SECTOR >> 10);
    const ULONGLONG p = own ? e.ullSector * VHD2_SECTOR : 0;
    if (!own || p < m_ullCommittedEnd || p < VHD2_HEADER_SIZE) {
        DWORD length = 0;
        rc = BuildRecord(pData, &length);
        return rc != 0 ? rc : AppendRecord(dwBlock, length);
    }

    // In place: read the old record's header to learn its slot.
    HQXFILE file = top.hFile;
    if (!QxSeekFile(file, static_cast<LONGLONG>(p), nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        ReportIoFailure(rc, top.strImagePath);
        V2LOG(rc) << "SetFilePointerEx() failed. Err=" << rc;
        return rc;
    }
    BYTE* old = m_headerBuffer.Data();
    DWORD got = 0;
    if (!ReadTop(old, VHD2_SECTOR, &got) || got < VHD2_SECTOR) {
        rc = got < VHD2_SECTOR && GetLastError() == 0 ? VHD2_ERR_GENERIC : Vhd2LastCode();
        ReportIoFailure(rc, top.strImagePath);
        V2LOC(kWriteOneBlock, rc) << ": read error, Error = " << rc;
        return rc;
    }
    const VHD2_RECORD_HEADER oldHeader = LoadRecordHeader(old);
    DWORD length = 0;
    rc = BuildRecord(pData, &length);
    if (rc != 0) return rc;
    if (oldHeader.dwChecksum != Vhd2RecordChecksum(oldHeader)) {
        // The old slot cannot be trusted: the block goes to the data end.
        V2LOC(kWriteOneBlock, VHD2_ERR_CHECKSUM)
            << ": Compress header check sum error, " << top.strImagePath << ", " << 0 << ", " << e.ullSector;
        return AppendRecord(dwBlock, length);
    }
    const DWORD slot = oldHeader.dwRecordLength;
    if (slot < length || slot % VHD2_SECTOR != 0) return AppendRecord(dwBlock, length);

    BYTE* record = m_recordBuffer.Data();
    VHD2_RECORD_HEADER h = LoadRecordHeader(record);
    h.dwRecordLength = slot;
    h.dwChecksum = Vhd2RecordChecksum(h);
    StoreRecordHeader(record, h);
    DWORD written = 0;
    if (QxSeekFile(file, static_cast<LONGLONG>(p), nullptr, FILE_BEGIN) && WriteRecordTop(length, &written) &&
        written == length) {
        return 0;
    }
    rc = written < length && GetLastError() == 0 ? VHD2_ERR_GENERIC : Vhd2LastCode();
    ReportIoFailure(rc, top.strImagePath);
    V2LOC(kWriteOneBlock, rc) << ": write data error" << rc;
    // The slot may hold part of the new record now: the block is stored at
    // the data end, and its entry moves there.
    h.dwRecordLength = length;
    h.dwChecksum = Vhd2RecordChecksum(h);
    StoreRecordHeader(record, h);
    const DWORD again = AppendRecord(dwBlock, length);
    if (again == 0) return 0;
    // Neither place took it: the torn slot is made to fail its checksum, so
    // the block reads as an error rather than as wrong data.
    std::memset(old, 0, VHD2_SECTOR);
    if (QxSeekFile(file, static_cast<LONGLONG>(p), nullptr, FILE_BEGIN)) WriteTop(old, VHD2_SECTOR, &written);
    return rc;
}

DWORD CDynamicVHD2::AppendRecord(DWORD dwBlock, DWORD dwLength) {
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];
    HQXFILE file = top.hFile;
    DWORD rc = BeginSession();
    if (rc != 0) {
        ReportIoFailure(rc, top.strImagePath);
        V2LOC(kWriteOneBlock, rc) << ": write error, Error = " << rc;
        return rc;
    }
    const ULONGLONG p = top.hdr.BATOffset();
    if (!QxSeekFile(file, static_cast<LONGLONG>(p), nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        ReportIoFailure(rc, top.strImagePath);
        V2LOG(rc) << "SetFilePointerEx() failed. Err=" << rc;
        return rc;
    }
    rc = PreAllocBuffer(file, dwLength);
    if (rc != 0) {
        V2LOG(rc) << "PreAllocBuffer() failed. Err=" << rc;
        return rc;
    }
    DWORD written = 0;
    const BOOL ok = WriteRecordTop(dwLength, &written);
    if (m_ullPreAllocStep > 0) m_llPreAllocTail = std::max<LONGLONG>(0, m_llPreAllocTail - written);
    if (!ok || written != dwLength) {
        rc = ok ? VHD2_ERR_GENERIC : Vhd2LastCode();
        ReportIoFailure(rc, top.strImagePath);
        if (rc == ERROR_DISK_FULL) {
            uint64_t available = 0, total = 0;
            const ULONGLONG needed = UseFileCache() ? m_pFileCache->WindowSize() : dwLength - written;
            if (plat::Fs().GetDiskSpace(GetFolderOfPath(top.strImagePath), &available, &total) == 0 &&
                available > needed)
                rc = VHD2_ERR_NO_SPACE;
        }
        V2LOC(kWriteOneBlock, rc) << ": write error, Error = " << rc;
        return rc;
    }
    // Only now, with the record in the file, does the table name it.
    rc = SetSIBat(top.hIndexFile, dwBlock, SIBAT_ENTRY{0, p / VHD2_SECTOR});
    if (rc != 0) {
        V2LOG(rc) << "SetSIBat() failed. err=" << rc;
        return rc;
    }
    top.ulFinalizeOnClose = 1;
    top.hdr.SetBATOffset(p + dwLength);
    if (!UseFileCache()) m_writeBehind.Wrote(file, p, dwLength);
    m_ullFileLength = std::max<ULONGLONG>(m_ullFileLength, p + dwLength);
    return 0;
}

DWORD CDynamicVHD2::PreAllocBuffer(HQXFILE hFile, DWORD dwNeed) {
    if (m_ullPreAllocStep == 0) return 0;
    if (m_llPreAllocTail < 0) m_llPreAllocTail = 0;
    if (m_llPreAllocTail >= static_cast<LONGLONG>(dwNeed)) return 0;
    const LONGLONG remaining = std::max<LONGLONG>(
        0, static_cast<LONGLONG>(m_ullExpectedDataSize) - static_cast<LONGLONG>(m_ullWrittenDataSize));
    LONGLONG grow = std::min<LONGLONG>(static_cast<LONGLONG>(m_ullPreAllocStep), remaining);
    if (grow <= 0) return 0;
    DWORD rc = CDynamicVHD::AllocBuffer(hFile, grow);
    if (rc == ERROR_DISK_FULL) {
        uint64_t available = 0, total = 0;
        if (plat::Fs().GetDiskSpace(GetFolderOfPath(m_strImagePath), &available, &total) != 0) {
            V2LOG(0) << "GetDiskFreeSpaceEx failed!";
            return 1;
        }
        if (available < m_ullMinimalFreeSpace) return ERROR_DISK_FULL;
        grow = static_cast<LONGLONG>(available - m_ullMinimalFreeSpace);
        rc = CDynamicVHD::AllocBuffer(hFile, grow);
    }
    if (rc != 0) return rc;
    m_llPreAllocTail += grow;
    LONGLONG length = 0;
    if (QxGetFileLength(hFile, &length)) m_ullFileLength = static_cast<ULONGLONG>(length);
    return 0;
}

void CDynamicVHD2::SetExpectedDataSize(ULONGLONG ullSize) {
    m_ullExpectedDataSize = ullSize;
    const ULONGLONG percent = GetVhdPreAllocatePercent();
    m_ullPreAllocStep = percent * ullSize / 100 / VHD2_SECTOR * VHD2_SECTOR;
}

DWORD CDynamicVHD2::Flush() {
    if (m_vtDiskList.empty()) return 0;
    if (const DWORD rc = StoreStagedBlocks()) return rc;
    VHD2_DISK_ENTRY& top = m_vtDiskList[0];
    if (UseFileCache()) {
        const DWORD rc = m_pFileCache->FlushBuffer(top.hFile, 0, 0);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
                << "Flush the file cache failed for " << top.strImagePath << ", Error code:" << rc;
            return rc;
        }
    }
    if (!QxFlushFile(top.hFile)) {
        const DWORD rc = Vhd2LastCode();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
            << "Flush file buffer failed for " << top.strImagePath << ", Error code:" << rc;
        return rc;
    }
    if (!top.hIndexFile) return 0;
    const DWORD rc = top.hIndexFile->Sync();
    if (rc != 0)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
            << "Flush SIBAT idx file " << top.strIndexPath << " failed, Error code:" << rc;
    return rc;
}
