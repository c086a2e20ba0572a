// Block location queries of an opened chain: where each block is stored, the
// block bitmap of the disk, which positions the newest image stores itself and
// the best reading order of a list of positions; and two small settings.
#include <algorithm>
#include <new>
#include <vector>

#include "Errors.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"

namespace {

// The 16-byte sort record of a position (in memory only).
struct BLOCK_POSITION_SORT {
    DWORD dwPosition;
    DWORD dwIndex;
    ULONGLONG ullSector;
};
static_assert(sizeof(BLOCK_POSITION_SORT) == 16);

// The bitmap's fixed part: block size, 4 zero bytes, first block, block count.
constexpr size_t kBitmapHeaderBytes = 24;
constexpr size_t kBitmapSlack = 32;

}  // namespace

namespace vhd2query {

// Reads the entry of block b from the newest image's table and, when it names
// the oldest image or beyond, again from the oldest image's own table. 0 or
// the error of the entry read.
DWORD LocateBlock(CDynamicVHD2& image, const std::vector<VHD2_DISK_ENTRY>& chain, DWORD block, SIBAT_ENTRY* entry) {
    DWORD rc = image.GetSIBat(chain[0].hIndexFile, block, entry);
    if (rc) return rc;
    if (entry->ullSector != VHD2_UNUSED_SECTOR && entry->dwIndex >= chain.size() - 1)
        rc = image.GetSIBat(chain.back().hIndexFile, block, entry);
    return rc;
}

}  // namespace vhd2query

DWORD CDynamicVHD2::GetBlockStatus(ULONGLONG ullBlock, BOOL* pbStored) {
    *pbStored = 0;
    if (m_vtDiskList.empty()) return ERROR_INVALID_PARAMETER;
    if (ullBlock > 0xFFFFFFFFull) return ERROR_INVALID_PARAMETER;
    const DWORD block = static_cast<DWORD>(ullBlock);
    SIBAT_ENTRY entry = SIBAT_UNWRITTEN;
    // The table answers for every block written: gathered blocks are stored first.
    DWORD rc = StoreStagedBlocks();
    if (rc) return rc;
    rc = GetSIBat(m_vtDiskList[0].hIndexFile, block, &entry);
    if (rc) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "GetSIBat failed. err=" << rc;
        return rc;
    }
    if (entry.ullSector == VHD2_UNUSED_SECTOR) return 0;
    if (entry.dwIndex >= m_vtDiskList.size() - 1) {
        rc = GetSIBat(m_vtDiskList.back().hIndexFile, block, &entry);
        if (rc) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "GetSIBat failed. err=" << rc;
            return rc;
        }
    }
    if (entry.dwIndex >= m_vtDiskList.size()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "SI error, SI: " << entry.dwIndex << ", disk list size :" << static_cast<ULONGLONG>(m_vtDiskList.size());
        return VHD2_ERR_GENERIC;
    }
    *pbStored = 1;
    return 0;
}

DWORD CDynamicVHD2::GetDiskBitMap(ULONGLONG ullOffset, VHD_DISK_BITMAP** ppBitmap) {
    if (!ppBitmap || m_vtDiskList.empty()) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = StoreStagedBlocks()) return rc;
    const ULONGLONG diskSize = DiskSize();
    const ULONGLONG blockSize = BlockSize();
    if (blockSize == 0) return ERROR_INVALID_PARAMETER;
    if (ullOffset > diskSize) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "The requrest offset [" << ullOffset << "] larger than the disk size [" << diskSize << "]";
        return ERROR_INVALID_PARAMETER;
    }
    ULONGLONG first = ullOffset / blockSize;
    if (ullOffset % blockSize != 0 && first > 0) --first;
    const ULONGLONG blocks = (diskSize + blockSize - 1) / blockSize;
    const ULONGLONG span = blockSize * 1073741824ull;
    const ULONGLONG end = std::min(blocks, first + span);
    const ULONGLONG bytes = end > first ? (end - first + 7) / 8 : 0;
    if (bytes == 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Requrest start block is [" << first << "] , the max blocks is [" << end << "]";
        return ERROR_INVALID_PARAMETER;
    }
    BYTE* record = new (std::nothrow) BYTE[bytes + kBitmapSlack];
    if (!record) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo)
            << "Allocate memory failed, size [" << bytes + kBitmapSlack << "].";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memset(record, 0, bytes + kBitmapSlack);
    auto* bitmap = reinterpret_cast<VHD_DISK_BITMAP*>(record);
    bitmap->BlockSize = static_cast<DWORD>(blockSize);
    bitmap->FirstBlock = first;
    bitmap->NumberOfBlocks = end - first;
    BYTE* bits = record + kBitmapHeaderBytes;
    for (ULONGLONG b = first; b < end; ++b) {
        BOOL stored = 0;
        const DWORD rc = GetBlockStatus(b, &stored);
        if (rc) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Get block [" << b << "] status failed, Error code:" << rc;
            CVirtualHardDisk::FreeDiskBitMap(bitmap);
            return rc;
        }
        const ULONGLONG i = b - first;
        if (stored) bits[i / 8] |= static_cast<BYTE>(0x80u >> (i % 8));
    }
    *ppBitmap = bitmap;
    return end == blocks ? 0 : ERROR_MORE_DATA;
}

DWORD CDynamicVHD2::CheckBlocksInDisk(DWORD* pPositions, DWORD dwCount) {
    if (!pPositions || dwCount == 0 || m_vtDiskList.empty()) return 1;
    if (StoreStagedBlocks() != 0) return 1;
    const ULONGLONG sectorSize = m_ulSectorSize ? m_ulSectorSize : VHD2_SECTOR;
    const ULONGLONG blockSize = BlockSize();
    bool any = false;
    for (DWORD k = 0; k < dwCount; ++k) {
        const ULONGLONG block = blockSize ? static_cast<ULONGLONG>(pPositions[k]) * sectorSize / blockSize : 0;
        SIBAT_ENTRY entry = SIBAT_UNWRITTEN;
        if (block <= 0xFFFFFFFFull) vhd2query::LocateBlock(*this, m_vtDiskList, static_cast<DWORD>(block), &entry);
        // Errors leave the entry as far as it was read.
        const bool here = entry.dwIndex == 0;
        pPositions[k] = here ? 1 : 0;
        any = any || here;
    }
    return any ? 0 : 1;
}

DWORD CDynamicVHD2::Sort(DWORD* pPositions, DWORD dwCount) {
    if (!pPositions || dwCount == 0) return 0;
    if (const DWORD rc = m_vtDiskList.empty() ? 0 : StoreStagedBlocks()) return rc;
    std::vector<BLOCK_POSITION_SORT> records;
    try {
        records.resize(dwCount);
    } catch (const std::bad_alloc&) {
        CLogStream("CDynamicVHD2::Sort", __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo).Located()
            << ": alloc SortStruct failed";
        const DWORD code = GetLastError();
        return code ? code : VHD2_ERR_GENERIC;
    }
    const ULONGLONG sectorSize = m_ulSectorSize ? m_ulSectorSize : VHD2_SECTOR;
    const ULONGLONG blockSize = BlockSize();
    for (DWORD k = 0; k < dwCount; ++k) {
        const ULONGLONG block = blockSize ? static_cast<ULONGLONG>(pPositions[k]) * sectorSize / blockSize : 0;
        SIBAT_ENTRY entry = SIBAT_UNWRITTEN;
        if (!m_vtDiskList.empty() && block <= 0xFFFFFFFFull)
            vhd2query::LocateBlock(*this, m_vtDiskList, static_cast<DWORD>(block), &entry);
        records[k] = BLOCK_POSITION_SORT{pPositions[k], entry.dwIndex, entry.ullSector};
    }
    // Grouped by the image that stores the block, in file order within each
    // image; never-written blocks last.
    std::sort(records.begin(), records.end(), [](const BLOCK_POSITION_SORT& a, const BLOCK_POSITION_SORT& b) {
        const bool aNone = a.ullSector == VHD2_UNUSED_SECTOR;
        const bool bNone = b.ullSector == VHD2_UNUSED_SECTOR;
        if (aNone || bNone) return !aNone && bNone;
        if (a.dwIndex != b.dwIndex) return a.dwIndex < b.dwIndex;
        return a.ullSector < b.ullSector;
    });
    for (DWORD k = 0; k < dwCount; ++k) pPositions[k] = records[k].dwPosition;
    return 0;
}

std::vector<VHD2_DISK_ENTRY>& CDynamicVHD2::GetDiskChain(std::vector<VHD2_DISK_ENTRY>& list) {
    list = m_vtDiskList;
    return list;
}

BOOL CDynamicVHD2::GetUsedFileSize(ULONGLONG* pullSize) {
    if (!m_vtDiskList.empty() && StoreStagedBlocks() != 0) return FALSE;
    const ULONGLONG tail = m_llPreAllocTail > 0 ? static_cast<ULONGLONG>(m_llPreAllocTail) : 0;
    if (pullSize) *pullSize = m_ullFileLength > tail ? m_ullFileLength - tail : 0;
    return TRUE;
}

BOOL CDynamicVHD2::SetMaxWriteThroughput(ULONGLONG ullBytesPerSecond) {
    if (m_pFileCache && m_pFileCache->GetThrottle()) m_pFileCache->GetThrottle()->SetLimit(ullBytesPerSecond);
    if (!m_pThrottle) return FALSE;
    m_pThrottle->SetLimit(ullBytesPerSecond);
    return TRUE;
}
