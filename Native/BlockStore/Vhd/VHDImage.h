// The owner of a Microsoft VHD chain: one disk object per file (the newest
// first, each followed by its parent) and one block map for the whole chain.
// Creating makes a CDiffVHD when a parent path is given, else a CDynamicVHD;
// opening reads the newest file's footer and then opens every parent that the
// differencing disks find, with the same block map. Reads and writes go
// through the newest disk.
//
// This is the part of the disk image objects that the VHD disks need to be
// used as a chain; the image interface around it belongs to merge and purge.
// One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VirtualHardDisk.h"

class IEventMessage;

// What a creator passes to Create with mode 1.
struct IMAGE_CREATE_REQUEST {
    DISK_GEOMETRY Geometry;
    ULONGLONG Size;
    const wchar_t* ParentPath;  // null for a full image
};

class CVHDImage {
public:
    CVHDImage() = default;
    ~CVHDImage();
    CVHDImage(const CVHDImage&) = delete;
    CVHDImage& operator=(const CVHDImage&) = delete;

    // mode 1 creates the file from the request; any other mode opens the
    // existing file and its parents. FALSE with GetErrorCode() on failure (the
    // disks opened so far stay in the chain until Close).
    BOOL Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode);
    // Closes every disk (the newest writes its table and footer) and frees the
    // chain. FALSE with the first failure's code.
    BOOL Close();
    BOOL Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method);
    BOOL Read(void* buffer, DWORD length, DWORD* bytesRead);
    BOOL Write(const void* buffer, DWORD length, DWORD* bytesWritten);
    BOOL GetSize(ULONGLONG* size) const;
    BOOL GetUsedSize(ULONGLONG* size);
    DWORD GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap);
    BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond);
    void SetCreateTag(DWORD tag) { m_ulCreateTag = tag; }
    void SetPreAllocSize(ULONGLONG bytes);
    void SetActivityLog(IEventMessage* message);
    DWORD GetErrorCode() const { return m_ulErrorCode; }

    // The chain, newest first.
    size_t GetChainLength() const { return m_chain.size(); }
    CVirtualHardDisk* GetDisk(size_t index) const { return index < m_chain.size() ? m_chain[index].get() : nullptr; }
    CVhdBlockMap& GetBlockMap() { return m_blockMap; }

private:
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
};
