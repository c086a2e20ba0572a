// The reader of one Microsoft VHD file behind the IVHDFile interface:
// CDynVHDFile for a dynamic disk (type 3), CDiffVHDFile for a differencing
// disk (type 4), which adds the parent locators, the parent name and the
// parent time stamp, and can rewrite them in place.
//
// The footer and the dynamic header are kept in host order (VhdHelpers
// converts them). A block of the file is its sector bitmap (a set bit, most
// significant first, marks a sector whose data is in this file) followed by
// its data. The sector bitmap of the block last positioned on stays in a
// buffer while the position stays in that block. Every length and offset
// read from the file is checked against the file before it sizes a buffer.
//
// One thread uses a reader at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileIo/QxFile.h"
#include "Files.h"
#include "IVHDFile.h"
#include "Readers/ReaderCommon.h"
#include "Vhd/VhdFormat.h"

class CDynVHDFile : public CDiskFileReader {
public:
    CDynVHDFile() : CDiskFileReader("Normal VHD") {}
    ~CDynVHDFile() override = default;

    DWORD GetBitmap(int64_t startSector, int32_t byteCount, SectorBitmap* bitmap) override;
    DWORD QueryRange(const ByteRange* question, ByteRange* runs, int32_t* count) override;
    DWORD SetPos(ULONGLONG offset) override;
    DWORD Read(void* buffer, DWORD size, DWORD* bytesRead, ULONGLONG offset) override;
    DWORD Read(void* buffer, DWORD size, ByteRange* got, ULONGLONG offset) override;
    DWORD GetDiskType() override { return VHD_DISK_TYPE_DYNAMIC; }
    DWORD GetFormat() override;
    DWORD GetGeometry(DISK_GEOMETRY* geometry) override;
    DWORD GetUniqueID(BYTE* id16) override;
    DWORD GetParentPath(INT kind, char16_t** path) override;
    DWORD SetParentPath(INT kind, const wchar_t* path) override;
    DWORD GetParentTimestamp(DWORD* stamp) override;
    DWORD SetParentTimestamp(DWORD stamp) override;

    // The 512-byte footer and the 1,024-byte dynamic header, host order.
    virtual DWORD GetFooter(BYTE* footer);
    virtual DWORD GetDynamicHeader(BYTE* header);
    // Rewrites the footer's cookie (at most 8 bytes of it) in both footers.
    virtual DWORD SetCreatorCookie(const char* cookie);
    // The path, desired access, share mode and disposition (3: open existing).
    virtual DWORD Init(const wchar_t* path, DWORD access, DWORD share, DWORD disposition);
    // Makes block b current: its sector bitmap in the buffer, the position at
    // its first byte (or left inside it when the bitmap is there already).
    virtual DWORD PositionBlock(ULONGLONG block);

    DWORD BlockSize() const { return m_header.BlockSize; }
    ULONGLONG EntryCount() const { return m_header.MaxTableEntries; }
    ULONGLONG DiskSize() const override { return m_footer.CurrentSize; }
    // The table entry of block b (VHD_BAT_UNUSED beyond the table).
    DWORD TableEntry(ULONGLONG block) const { return block < m_bat.size() ? m_bat[block] : VHD_BAT_UNUSED; }

protected:
    // The disk type this reader opens.
    virtual DWORD OwnType() const { return VHD_DISK_TYPE_DYNAMIC; }
    DWORD LoadHeaders();
    // True when bit s of the bitmap buffer is set.
    bool BitSet(uint64_t sector) const { return (m_bitmap[sector / 8] & (0x80 >> (sector % 8))) != 0; }
    // File offset of sector s of block b's data.
    uint64_t DataOffset(ULONGLONG block, uint64_t sector) const {
        return (static_cast<uint64_t>(m_bat[block]) + m_bitmapSectors + sector) * VHD_SECTOR_SIZE;
    }
    // Writes the dynamic header (a big-endian copy, checksum recomputed) in place.
    DWORD WriteDynamicHeader(const char* who);

    VHD_FOOTER m_footer{};
    VHD_DYNAMIC_HEADER m_header{};
    std::vector<DWORD> m_bat;
    uint64_t m_sectorsPerBlock = 0;
    uint64_t m_bitmapSectors = 0;
    std::vector<BYTE> m_bitmap;
    ULONGLONG m_bitmapBlock = ~0ull;
};

class CDiffVHDFile final : public CDynVHDFile {
public:
    DWORD GetDiskType() override { return VHD_DISK_TYPE_DIFFERENCING; }
    DWORD GetParentPath(INT kind, char16_t** path) override;
    DWORD SetParentPath(INT kind, const wchar_t* path) override;
    DWORD GetParentTimestamp(DWORD* stamp) override;
    DWORD SetParentTimestamp(DWORD stamp) override;

protected:
    DWORD OwnType() const override { return VHD_DISK_TYPE_DIFFERENCING; }
};
