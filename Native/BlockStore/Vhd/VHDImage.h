// The owner of a Microsoft VHD chain: one disk object per file (the newest
// first, each followed by its parent) and one block map for the whole chain.
// Creating makes a CDiffVHD when a parent path is given, else a CDynamicVHD;
// opening reads the newest file's footer and then opens every parent that the
// differencing disks find, with the same block map. Reads and writes go
// through the newest disk.
//
// It is the VHD kind of the disk image object (DiskImage.h). Opening keeps
// the file's creation and last-write times and Close puts them back, so an
// open, read or write, close leaves them as they were. Merge folds the image
// into its parent (VhdImageMerge.cpp). One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DiskImage.h"
#include "Files.h"
#include "VirtualHardDisk.h"

class IEventMessage;

// What a creator passes to Create with mode 1.
struct IMAGE_CREATE_REQUEST {
    DISK_GEOMETRY Geometry;
    ULONGLONG Size;
    const wchar_t* ParentPath;  // null for a full image
};

class CVHDImage : public CDiskImage {
public:
    CVHDImage() = default;
    ~CVHDImage() override;

    // mode 1 creates the file from the request; any other mode opens the
    // existing file and its parents. FALSE with GetErrorCode() on failure (the
    // disks opened so far stay in the chain until Close).
    BOOL Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode);
    BOOL Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode, DWORD, const wchar_t*) override {
        return Create(path, request, mode);
    }
    // Opens one VHD file without its parents (the standby reader).
    BOOL Create_PYX(const wchar_t* path);
    // Closes every disk (the newest writes its table and footer), frees the
    // chain and puts back the file times read at open. FALSE with the first
    // failure's code.
    BOOL Close() override;
    BOOL Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) override;
    BOOL Read(void* buffer, DWORD length, DWORD* bytesRead) override;
    BOOL Write(const void* buffer, DWORD length, DWORD* bytesWritten) override;
    BOOL GetGeometry(DISK_GEOMETRY* geometry) override;
    BOOL GetSize(ULONGLONG* size) const override;
    // The merge of a differencing VHD into its parent (VhdImageMerge.cpp).
    BOOL Merge(ULONGLONG value, IMergeCallback* callback) override;
    BOOL SortSectors(DWORD* sectors, DWORD count) override;
    BOOL QuerySectorsInTop(DWORD* sectors, DWORD count) override;
    BOOL GetFooter(void* buffer, DWORD size) override;
    BOOL SetVHDEncInfo(const ENC_INFO*) override { return FALSE; }
    BOOL GetUsedSize(ULONGLONG* size) override;
    DWORD GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) override;
    BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) override;
    void SetCreateTag(DWORD tag) override { m_ulCreateTag = tag; }
    void SetPreAllocSize(ULONGLONG bytes) override;
    void SetActivityLog(IEventMessage* message) override;
    DWORD GetErrorCode() const override { return m_ulErrorCode; }
    IEventMessage* GetActivityLog() const { return m_pActivityLog; }
    const std::wstring& GetPath() const { return m_strPath; }
    // Whether the newest disk of the chain writes through the host's cache.
    bool WritesThroughCache() const;
    // The last-write time read at open (zero when nothing is kept).
    const FILETIME& GetKeptLastWriteTime() const { return m_ftLastWrite; }

    // The chain, newest first.
    size_t GetChainLength() const { return m_chain.size(); }
    CVirtualHardDisk* GetDisk(size_t index) const { return index < m_chain.size() ? m_chain[index].get() : nullptr; }
    CVhdBlockMap& GetBlockMap() { return m_blockMap; }

private:
    BOOL Open(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode, bool parentsToo);
    BOOL Fail(DWORD code) {
        m_ulErrorCode = code;
        return FALSE;
    }
    CVirtualHardDisk* Top() const { return m_chain.empty() ? nullptr : m_chain.front().get(); }

    DWORD m_ulErrorCode = 0;
    std::vector<std::unique_ptr<CVirtualHardDisk>> m_chain;
    CVhdBlockMap m_blockMap;
    ULONGLONG m_ullSize = 0;
    std::wstring m_strPath;
    DWORD m_ulCreateTag = 0;
    ULONGLONG m_ullPreAllocSize = 0;
    IEventMessage* m_pActivityLog = nullptr;  // not owned
    FILETIME m_ftCreation{};
    FILETIME m_ftLastWrite{};
};
