// The abstract VHD disk and the block map that the disks of one chain share.
//
// A chain owner (CVHDImage) makes one disk object per file of a chain and one
// block map for the whole chain, opens the files newest first with that map,
// and then reads and writes through the newest disk, which hands each block to
// the disk of the chain that holds it. All calls of one chain come from one
// thread at a time; the disks take no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "IQxVHD.h"
#include "VhdFormat.h"

class IEventMessage;
class CVirtualHardDisk;

// One block of the virtual disk: the newest disk of the chain that stores it
// (null when none) and the sector of the block's bitmap in that disk's file.
struct VHD_BLOCK_MAP_ENTRY {
    CVirtualHardDisk* pDisk;
    DWORD ulSector;  // VHD_BAT_UNUSED when no disk stores the block
};
static_assert(sizeof(VHD_BLOCK_MAP_ENTRY) == 16);

// The block map of a chain, owned by the chain's owner. Entries start as
// {null, VHD_BAT_UNUSED}. The disks grow it at open to cover their own table,
// so a map made too small by its owner is never indexed past its end.
class CVhdBlockMap {
public:
    CVhdBlockMap() = default;
    explicit CVhdBlockMap(uint64_t entries) { Reset(entries); }
    CVhdBlockMap(const CVhdBlockMap&) = delete;
    CVhdBlockMap& operator=(const CVhdBlockMap&) = delete;

    // Every entry back to {null, unused}, count entries, no block size yet.
    void Reset(uint64_t entries) {
        m_entries.assign(entries, VHD_BLOCK_MAP_ENTRY{nullptr, VHD_BAT_UNUSED});
        m_blockSize = 0;
    }
    // Adds unused entries up to count (never shrinks). Only while no caller
    // holds an entry pointer (at open).
    void Grow(uint64_t count) {
        if (count > m_entries.size()) m_entries.resize(count, VHD_BLOCK_MAP_ENTRY{nullptr, VHD_BAT_UNUSED});
    }
    uint64_t Count() const { return m_entries.size(); }
    // The entry of a block, or null beyond the map.
    VHD_BLOCK_MAP_ENTRY* Entry(uint64_t block) { return block < m_entries.size() ? &m_entries[block] : nullptr; }
    // Forgets every entry that names disk (a disk that is destroyed before its map).
    void Forget(const CVirtualHardDisk* disk) {
        for (auto& e : m_entries)
            if (e.pDisk == disk) e = VHD_BLOCK_MAP_ENTRY{nullptr, VHD_BAT_UNUSED};
    }

    // The block size shared by every disk of the chain (0 until the first disk
    // created or opened with this map sets it). Block numbers only mean the
    // same thing in every disk when the block sizes agree.
    DWORD BlockSize() const { return m_blockSize; }
    void SetBlockSize(DWORD blockSize) { m_blockSize = blockSize; }

private:
    std::vector<VHD_BLOCK_MAP_ENTRY> m_entries;
    DWORD m_blockSize = 0;
};

class CVirtualHardDisk {
public:
    CVirtualHardDisk();
    virtual ~CVirtualHardDisk();
    CVirtualHardDisk(const CVirtualHardDisk&) = delete;
    CVirtualHardDisk& operator=(const CVirtualHardDisk&) = delete;

    // disposition 1 creates a new file (params required), 3 opens an existing
    // one. 0 on success; 2 on failure with the code in GetLastErrorCode().
    virtual DWORD Create(const wchar_t* pszFilename, DWORD dwDisposition, CVhdBlockMap* pBlockMap,
                         const VHD_CREATE_PARAMS* pParams) = 0;
    // 0, or the Win32 code of the failed step (the file is closed either way).
    virtual DWORD Close() = 0;
    // method 0 from the start, 1 from the current position, 2 from the disk size.
    virtual DWORD Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) = 0;
    virtual DWORD Read(void* buffer, DWORD length, DWORD* bytesRead) = 0;
    virtual DWORD Write(const void* buffer, DWORD length, DWORD* bytesWritten) = 0;
    // 0 for a dynamic disk; the parent footer's disk type for a differencing one.
    virtual DWORD GetParentDiskType() = 0;
    virtual BOOL GetUsedFileSize(ULONGLONG* length) = 0;
    virtual BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) = 0;
    virtual void SetOwnerTag(DWORD tag) = 0;
    virtual void SetExpectedDataSize(ULONGLONG bytes) = 0;
    virtual BOOL SetEventMessage(IEventMessage* message) = 0;
    virtual DWORD GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) = 0;
    // Sets *allocated to 1 for a stored block and leaves it otherwise.
    virtual DWORD GetBlockStatus(ULONGLONG block, BOOL* allocated) = 0;
    virtual const VHD_FOOTER* GetFooter() { return &m_stFooter; }
    virtual const VHD_DYNAMIC_HEADER* GetDynamicHeader() { return &m_stHeader; }
    virtual void SetParentDisk(CVirtualHardDisk* parent) { m_pParentDisk = parent; }
    virtual CVirtualHardDisk* GetParentDisk() { return m_pParentDisk; }
    // The code of the last failure, which the owner and the other disks of the
    // chain read after a failed call.
    virtual DWORD GetLastErrorCode() const = 0;

    static void FreeDiskBitMap(VHD_DISK_BITMAP* bitmap);

protected:
    VHD_FOOTER m_stFooter;
    VHD_DYNAMIC_HEADER m_stHeader;
    CVirtualHardDisk* m_pParentDisk = nullptr;  // not owned
};
