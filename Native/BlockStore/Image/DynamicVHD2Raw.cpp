// Raw block transfer and hole reuse: stored block records move from one image
// into another without being decoded, and the slots they leave free are filed
// in the receiving image's hole file for later merge writes.
#include <algorithm>
#include <string>

#include "Errors.h"
#include "Image/DynamicVHD2.h"
#include "Image/HoleStackFile.h"
#include "Log/LogStream.h"
#include "Text.h"

namespace {

constexpr ULONGLONG kMaxSector = ~0ull / VHD2_SECTOR;

std::wstring Decimal(ULONGLONG value) { return plat::Format(L"%I64u", value); }

}  // namespace

DWORD CDynamicVHD2::RawBlockRead(BYTE** ppRecord, DWORD dwBlock, DWORD dwBlockSize, const SIBAT_ENTRY& entry) {
    static const char kFn[] = "CDynamicVHD2::RawBlockRead";
    if (m_vtDiskList.empty()) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located() << "VHD not opened.";
        return 2;
    }
    if (!ppRecord) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located() << "Bad parameter pBuffer.";
        return 1;
    }
    if (const DWORD rc = StoreStagedBlocks()) return rc;
    const DWORD blockSize = BlockSize();
    if (dwBlockSize != blockSize) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located() << "Bad block size." << blockSize << "|" << dwBlockSize;
        return 1;
    }
    m_ullCurPos = static_cast<ULONGLONG>(dwBlock) * blockSize;
    if (entry.ullSector == VHD2_UNUSED_SECTOR) return 3;
    if (entry.dwIndex != 0) return 4;

    VHD2_DISK_ENTRY& disk = m_vtDiskList[0];
    if (entry.ullSector > kMaxSector) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located()
            << "SetFilePointerEx Failed. [EC=" << ERROR_NEGATIVE_SEEK << "]";
        return 2;
    }
    const ULONGLONG position = entry.ullSector * VHD2_SECTOR;
    if (!QxSeekFile(disk.hFile, static_cast<LONGLONG>(position), nullptr, FILE_BEGIN)) {
        CLogStream(kFn, __LINE__, GetLastError(), kLogInfo).Located()
            << "SetFilePointerEx Failed. [EC=" << GetLastError() << "]";
        return 2;
    }
    CAlignedBuffer first;
    if (!first.Allocate(VHD2_SECTOR)) return 2;
    std::memset(first.Data(), 0, VHD2_SECTOR);
    DWORD got = 0;
    if (!QxReadFile(disk.hFile, first.Data(), VHD2_SECTOR, &got) || got < VHD2_SECTOR) {
        const DWORD code = got < VHD2_SECTOR && GetLastError() == 0 ? 0 : GetLastError();
        CLogStream(kFn, __LINE__, code, kLogInfo).Located()
            << ": ReadFile[" << position << ", " << got << "] failed. err=" << code;
        if (code) ReportIoFailure(code, disk.strImagePath);
        return 2;
    }
    const VHD2_RECORD_HEADER header = LoadRecordHeader(first.Data());
    if (header.dwChecksum != Vhd2RecordChecksum(header)) {
        CLogStream(kFn, __LINE__, 0, kLogInfo)
            << "Data block header check sum error, logical offset[" << dwBlock << "] offset[" << entry.ullSector
            << "], index[" << 0 << "] file name[" << disk.strImagePath << "]";
        LogJobActivity(m_pEventMessage, 1, 3, Decimal(static_cast<ULONGLONG>(dwBlock) * dwBlockSize).c_str(),
                       Decimal(entry.ullSector).c_str(), disk.strImagePath.c_str());
        return VHD2_ERR_CHECKSUM;
    }

    // The sizes come from the file: a record that claims more than the record
    // buffer holds is as damaged as one whose checksum fails.
    const DWORD sectorSize = m_ulSectorSize < VHD2_SECTOR ? VHD2_SECTOR : m_ulSectorSize;
    const size_t capacity = m_recordBuffer.Size();
    const ULONGLONG stored = header.dwStoredSize;
    const ULONGLONG length = (stored == 0 ? blockSize : stored) + VHD2_RECORD_HEADER_SIZE;
    const ULONGLONG toRead = (length + sectorSize - 1) / sectorSize * sectorSize;
    if (toRead > capacity || header.dwRecordLength > capacity || header.dwRecordLength % VHD2_SECTOR != 0 ||
        header.dwRecordLength < stored + VHD2_RECORD_HEADER_SIZE) {
        CLogStream(kFn, __LINE__, 0, kLogInfo)
            << "Data block header sizes invalid, stored size[" << header.dwStoredSize << "] record length["
            << header.dwRecordLength << "], logical offset[" << dwBlock << "] offset[" << entry.ullSector
            << "] file name[" << disk.strImagePath << "]";
        LogJobActivity(m_pEventMessage, 1, 3, Decimal(static_cast<ULONGLONG>(dwBlock) * dwBlockSize).c_str(),
                       Decimal(entry.ullSector).c_str(), disk.strImagePath.c_str());
        return VHD2_ERR_CHECKSUM;
    }

    if (!QxSeekFile(disk.hFile, static_cast<LONGLONG>(position), nullptr, FILE_BEGIN)) {
        CLogStream(kFn, __LINE__, GetLastError(), kLogInfo).Located()
            << "Error calling SetFilePointerEx. [EC=" << GetLastError() << "]";
        return 2;
    }
    got = 0;
    if (!QxReadFile(disk.hFile, m_recordBuffer.Data(), static_cast<DWORD>(toRead), &got) || got < toRead) {
        const DWORD code = GetLastError();
        CLogStream(kFn, __LINE__, code, kLogInfo).Located() << ": read file error=" << code;
        if (code) ReportIoFailure(code, disk.strImagePath);
        return 2;
    }
    // The block buffer still holds whatever it held; only the record buffer changed.
    *ppRecord = m_recordBuffer.Data();
    m_ullCurPos += blockSize;
    return 0;
}

DWORD CDynamicVHD2::RawBlockWrite(const BYTE* pRecord, DWORD dwBlock, DWORD dwBlockSize, TStackFile<_Hole>* pHoles,
                                  ULONGLONG ullSectorLimit) {
    if (const DWORD rc = m_vtDiskList.empty() ? 0 : StoreStagedBlocks()) return rc;
    return MergeWrite(pRecord, dwBlock, dwBlockSize, pHoles, ullSectorLimit);
}

DWORD CDynamicVHD2::ReadRawBlockHeader(VHD2_DISK_ENTRY& disk, const SIBAT_ENTRY& entry, DWORD dwBlock,
                                       VHD2_RECORD_HEADER* pHeader) {
    if (entry.ullSector > kMaxSector) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NEGATIVE_SEEK, kLogInfo)
            << "SetFilePointerEx() failed. Err= " << ERROR_NEGATIVE_SEEK << ", at " << entry.ullSector
            << ", file:" << disk.strImagePath;
        return ERROR_NEGATIVE_SEEK;
    }
    const ULONGLONG position = entry.ullSector * VHD2_SECTOR;
    if (!QxSeekFile(disk.hFile, static_cast<LONGLONG>(position), nullptr, FILE_BEGIN)) {
        const DWORD code = GetLastError();
        CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)
            << "SetFilePointerEx() failed. Err= " << code << ", at " << position << ", file:" << disk.strImagePath;
        return code ? code : VHD2_ERR_GENERIC;
    }
    CAlignedBuffer buffer;
    if (!buffer.Allocate(VHD2_SECTOR)) return ERROR_NOT_ENOUGH_MEMORY;
    std::memset(buffer.Data(), 0, VHD2_SECTOR);
    DWORD got = 0;
    DWORD code = 0;
    const bool cached = UseFileCache() && !m_vtDiskList.empty() && &disk == &m_vtDiskList[0];
    if (cached) {
        code = m_pFileCache->Read(disk.hFile, buffer.Data(), VHD2_SECTOR, &got);
    } else if (!QxReadFile(disk.hFile, buffer.Data(), VHD2_SECTOR, &got)) {
        code = GetLastError();
    }
    if (got < VHD2_SECTOR) {
        CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)
            << ": read error, at " << entry.ullSector << ", SI " << entry.dwIndex << ", Error = " << code
            << ", real read " << got;
        if (code == 0) return 2;
        ReportIoFailure(code, disk.strImagePath);
    }
    const VHD2_RECORD_HEADER header = LoadRecordHeader(buffer.Data());
    if (header.dwChecksum != Vhd2RecordChecksum(header)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << ": Compress header check sum error, " << disk.strImagePath
                                                        << ", " << entry.dwIndex << ", " << entry.ullSector;
        LogJobActivity(m_pEventMessage, 2, 3, Decimal(static_cast<ULONGLONG>(dwBlock) * disk.hdr.BlockSize()).c_str(),
                       Decimal(entry.ullSector).c_str(), disk.strImagePath.c_str());
        return VHD2_ERR_CHECKSUM;
    }
    *pHeader = header;
    return code;
}

DWORD CDynamicVHD2::WriteOneRawBlock(VHD2_DISK_ENTRY& disk, const SIBAT_ENTRY& entry, DWORD dwBlock,
                                     const BYTE* pRecord, DWORD dwLength, DWORD dwSetEntry) {
    if (entry.ullSector > kMaxSector) return ERROR_NEGATIVE_SEEK;
    const ULONGLONG position = entry.ullSector * VHD2_SECTOR;
    if (!QxSeekFile(disk.hFile, static_cast<LONGLONG>(position), nullptr, FILE_BEGIN)) {
        const DWORD code = GetLastError();
        CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)
            << "SetFilePointerEx() failed. Err=" << code << ", at " << position << " file:" << disk.strImagePath;
        return code ? code : VHD2_ERR_GENERIC;
    }
    DWORD written = 0;
    DWORD code = 0;
    const bool cached = UseFileCache() && !m_vtDiskList.empty() && &disk == &m_vtDiskList[0];
    if (cached) {
        code = m_pFileCache->Write(disk.hFile, pRecord, dwLength, &written);
    } else if (!QxWriteFile(disk.hFile, pRecord, dwLength, &written)) {
        code = GetLastError();
    }
    if (code == 0 && written == dwLength) {
        if (!dwSetEntry) return 0;
        // The record is complete before its entry points at it.
        const DWORD rc = SetSIBat(disk.hIndexFile, dwBlock, entry);
        disk.ulFinalizeOnClose = 1;
        if (rc) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "SetSIBat() failed. err=" << rc << ", index " << dwBlock << ", file:" << disk.strIndexPath;
        }
        return rc;
    }
    CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)
        << ": write data failed, at " << position << ", error" << code << ", real write " << written << ", request "
        << dwLength << ", file:" << disk.strImagePath;
    if (code == 0) return VHD2_ERR_GENERIC;
    ReportIoFailure(code, disk.strImagePath);
    return code;
}

DWORD CDynamicVHD2::MergeWrite(const BYTE* pRecord, DWORD dwBlock, DWORD dwBlockSize, TStackFile<_Hole>* pHoles,
                               ULONGLONG ullSectorLimit) {
    if (m_vtDiskList.empty()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "VHD was not opened.";
        return 2;
    }
    if (!pRecord) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Bad parameter pBuffer.";
        return 1;
    }
    if (dwBlockSize != BlockSize()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Bad block size. expect " << dwBlockSize << ", real " << BlockSize();
        return 1;
    }
    VHD2_DISK_ENTRY& disk = m_vtDiskList[0];
    SIBAT_ENTRY current = SIBAT_UNWRITTEN;
    DWORD rc = GetSIBat(disk.hIndexFile, dwBlock, &current);
    if (rc) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "GetSIBat failed for block " << dwBlock << ", err=" << rc;
        return 2;
    }

    const VHD2_RECORD_HEADER header = LoadRecordHeader(pRecord);
    const DWORD newLength = header.dwRecordLength;
    // A slot is whole sectors and at least holds its own header.
    if (newLength < VHD2_RECORD_HEADER_SIZE || newLength % VHD2_SECTOR != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Bad parameter pBuffer. record length " << newLength;
        return 1;
    }
    const DWORD need = newLength / VHD2_SECTOR;
    DWORD oldLength = 0;
    const bool inThisImage = current.dwIndex == 0 && current.ullSector != VHD2_UNUSED_SECTOR;
    // A record of the image's last close stays where it is (SetKeepCommitted).
    const bool keep = inThisImage && m_bKeepCommitted && current.ullSector < m_ullCommittedEnd / VHD2_SECTOR;
    if (inThisImage) {
        VHD2_RECORD_HEADER old{};
        rc = ReadRawBlockHeader(disk, SIBAT_ENTRY{0, current.ullSector}, dwBlock, &old);
        if (rc) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Read block header failed for block " << dwBlock << ", Error code:" << rc;
            return rc;
        }
        if (old.dwRecordLength == newLength && !keep) {
            rc = WriteOneRawBlock(disk, current, dwBlock, pRecord, newLength, 0);
            if (rc) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "Write OneRawBlock to orginal space failed for block " << dwBlock << ", Error code:" << rc;
            }
            return rc;
        }
        oldLength = old.dwRecordLength;
    }

    const bool useHoles =
        pHoles && pHoles->m_bEnabled && (ullSectorLimit == VHD2_UNUSED_SECTOR || current.ullSector <= ullSectorLimit);
    enum class Place { Hole, OldSlot, DataEnd } place = Place::DataEnd;
    ULONGLONG sector = 0;
    ULONGLONG slotSectors = 0;
    _Hole hole{};
    const ULONGLONG dataEndSector = disk.hdr.BATOffset() / VHD2_SECTOR;
    if (useHoles && FindSuitableHole(pHoles, need, &hole)) {
        // A hole must lie between the header and the data end: one inside the
        // header or beyond the data end would be overwritten again (by the
        // header at close, by appended records), so it is dropped.
        if (hole.llSector >= VHD2_HEADER_SIZE / VHD2_SECTOR && hole.llSector <= dataEndSector &&
            hole.llSizeInSector <= dataEndSector - hole.llSector) {
            place = Place::Hole;
            sector = hole.llSector;
            slotSectors = hole.llSizeInSector;
        } else {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Hole outside the data area dropped, offset " << hole.llSector << ", size " << hole.llSizeInSector;
        }
    }
    if (place != Place::Hole && inThisImage && newLength < oldLength && !keep) {
        place = Place::OldSlot;
        sector = current.ullSector;
        slotSectors = oldLength / VHD2_SECTOR;
    } else if (place != Place::Hole) {
        // The data end of a resumed merge is the file's length, which a crash
        // may have left inside a sector: never write back into that sector.
        sector = (disk.hdr.BATOffset() + VHD2_SECTOR - 1) / VHD2_SECTOR;
    }

    rc = WriteOneRawBlock(disk, SIBAT_ENTRY{0, sector}, dwBlock, pRecord, newLength, 1);
    if (rc) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Write OneRawBlock to hole failed, Error code:" << rc;
        return rc;
    }

    if (place == Place::DataEnd) {
        disk.hdr.SetBATOffset(sector * VHD2_SECTOR + newLength);
    } else if (useHoles && pHoles->m_bEnabled && slotSectors > need) {
        _Hole rest{sector + need, slotSectors - need, 0, 0};
        PushHoleElement(pHoles, &rest);
    }
    if (keep && oldLength / VHD2_SECTOR != 0) {
        m_keptSlots.emplace_back(current.ullSector, oldLength / VHD2_SECTOR);
    } else if (inThisImage && place != Place::OldSlot && useHoles && pHoles->m_bEnabled &&
               oldLength / VHD2_SECTOR != 0) {
        _Hole freed{current.ullSector, oldLength / VHD2_SECTOR, 0, 0};
        PushHoleElement(pHoles, &freed);
    }
    return 0;
}

BOOL CDynamicVHD2::FindSuitableHole(TStackFile<_Hole>* pHoles, DWORD dwNeed, _Hole* pHole) {
    if (!pHoles || dwNeed == 0) return FALSE;
    const DWORD stacks = pHoles->StackCount();
    for (DWORD i = dwNeed - 1; i < stacks; ++i) {
        _Hole h{};
        if (!pHoles->Pop(i, &h)) {
            // A failed file operation left the file disabled: no more pops.
            if (!pHoles->m_bEnabled) return FALSE;
            continue;
        }
        const DWORD stored = h.ulCheckSum;
        h.ulCheckSum = 0;
        const DWORD computed = HoleRecordChecksum(h);
        if (stored != computed) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Hole checkSum failed. record check sum " << stored << ", caculate check sum " << computed;
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Hole size " << h.llSizeInSector << ", offset " << h.llSector;
            continue;
        }
        if (h.llSizeInSector >= dwNeed && h.llSizeInSector <= stacks) {
            *pHole = h;
            return TRUE;
        }
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Read a incorrect hole element, the hole size " << h.llSizeInSector << " sectors, required " << i + 1
            << " sectors";
        // Filed on a stack larger than its size: put it where it belongs. A
        // size no stack holds cannot be filed and is dropped.
        if (h.llSizeInSector >= 1 && h.llSizeInSector <= stacks) {
            h.ulCheckSum = stored;
            pHoles->Push(static_cast<DWORD>(h.llSizeInSector - 1), h);
        }
    }
    return FALSE;
}

DWORD CDynamicVHD2::PushHoleElement(TStackFile<_Hole>* pHoles, _Hole* pHole) {
    if (!pHoles) return ERROR_INVALID_PARAMETER;
    SealHoleRecord(pHole);
    const ULONGLONG size = pHole->llSizeInSector;
    const DWORD index = size == 0 || size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(size - 1);
    if (!pHoles->Push(index, *pHole)) {
        pHoles->m_bEnabled = 0;
        const DWORD code = GetLastError();
        CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)
            << "push hole failed. Err=" << code << ", sector size " << size;
        return code ? code : VHD2_ERR_GENERIC;
    }
    return 0;
}

DWORD CDynamicVHD2::PushKeptSlots(TStackFile<_Hole>* pHoles) {
    if (!pHoles || !pHoles->m_bEnabled || m_keptSlots.empty()) {
        m_keptSlots.clear();
        return 0;
    }
    // Neighbouring slots are joined and filed again in pieces a stack holds,
    // all with one batch of pushes.
    std::sort(m_keptSlots.begin(), m_keptSlots.end());
    const ULONGLONG largest = pHoles->StackCount();
    std::vector<std::pair<DWORD, _Hole>> items;
    const auto file = [&](ULONGLONG first, ULONGLONG count) {
        for (ULONGLONG at = first, left = count; left != 0;) {
            const ULONGLONG piece = std::min(left, largest);
            _Hole hole{at, piece, 0, 0};
            SealHoleRecord(&hole);
            items.emplace_back(static_cast<DWORD>(piece - 1), hole);
            at += piece;
            left -= piece;
        }
    };
    ULONGLONG runStart = m_keptSlots.front().first, runEnd = runStart;
    for (const auto& [first, count] : m_keptSlots) {
        if (first > runEnd) {
            file(runStart, runEnd - runStart);
            runStart = first;
        }
        runEnd = std::max(runEnd, first + count);
    }
    file(runStart, runEnd - runStart);
    m_keptSlots.clear();
    if (pHoles->PushBatch(items)) return 0;
    pHoles->m_bEnabled = 0;
    const DWORD code = GetLastError();
    CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "push kept slots failed. Err=" << code;
    return code ? code : VHD2_ERR_GENERIC;
}
