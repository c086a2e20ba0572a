// The reader of one native disk image file ("disk%010u.Nox") behind the
// IVHDFile interface: CDynVHD2File for an image without parent,
// CDiffVHD2File for a differencing image (adds the parent path operations).
//
// Init checks the 16,384-byte header itself and then opens the image alone
// (never its parents) through the native image object, which extracts the
// block index beside the image once (under the index file's lock; later
// readers reuse it), sets up decryption and checks the session password
// against the image. A block belongs to this file when its index entry names
// disk 0 and a stored sector; blocks of a parent, or of none, are absent:
// the bitmap, range and range-read operations leave them out and the
// zero-filling read returns zeros for them.
//
// One thread uses a reader at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BlockIo/EncryptPro.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "IVHDFile.h"
#include "Image/DynamicVHD2.h"
#include "Image/Vhd2Format.h"
#include "Readers/ReaderCommon.h"

class CDynVHD2File : public CDiskFileReader {
public:
    CDynVHD2File();
    ~CDynVHD2File() override;

    DWORD GetBitmap(int64_t startSector, int32_t byteCount, SectorBitmap* bitmap) override;
    DWORD QueryRange(const ByteRange* question, ByteRange* runs, int32_t* count) override;
    DWORD SetPos(ULONGLONG offset) override;
    DWORD Read(void* buffer, DWORD size, DWORD* bytesRead, ULONGLONG offset) override;
    DWORD Read(void* buffer, DWORD size, ByteRange* got, ULONGLONG offset) override;
    DWORD GetDiskType() override { return kVhdFileNative; }
    DWORD GetFormat() override { return 2; }
    DWORD GetGeometry(DISK_GEOMETRY* geometry) override;
    DWORD GetUniqueID(BYTE* id16) override;
    DWORD GetParentPath(INT kind, char16_t** path) override;
    DWORD SetParentPath(INT kind, const wchar_t* path) override;
    DWORD GetParentTimestamp(DWORD* stamp) override;
    DWORD SetParentTimestamp(DWORD stamp) override;
    // The path, the desired access (GENERIC_READ / GENERIC_WRITE), the share
    // mode, the disposition (only logged: the file must exist) and the 64-byte
    // encryption record or null. Must succeed before anything else.
    virtual DWORD Init(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, const BYTE* encryption);

    // The index entry of block n (a block of the disk). 0 or the code.
    DWORD GetSIBat(ULONGLONG block, SIBAT_ENTRY* entry);
    // Decodes block n, whose entry is given, into buffer (bufferSize bytes,
    // at least the block size). 0xA00E0017 when the block is not in this file.
    DWORD ReadOneBlock(ULONGLONG block, const SIBAT_ENTRY& entry, BYTE* buffer, DWORD bufferSize);
    DWORD BlockSize() const { return m_header.BlockSize(); }
    ULONGLONG BlockCount() const { return m_header.BlockCount(); }
    ULONGLONG DiskSize() const override { return m_header.DiskSize(); }
    ULONGLONG Position() const { return m_pos; }
    const VHD2_HEADER& Header() const { return m_header; }

protected:
    static bool Present(const SIBAT_ENTRY& e) { return e.dwIndex == 0 && e.ullSector != VHD2_UNUSED_SECTOR; }
    DWORD ReadFileHeader();
    DWORD OpenImage();
    // Fills the block cache with block n (unless it holds it). 0 or the code.
    DWORD FillCache(ULONGLONG block, const SIBAT_ENTRY& entry);
    // The header field of a parent path kind, or 0 for another kind.
    static size_t ParentField(INT kind);

    VHD2_HEADER m_header;
    ENC_INFO m_enc{};
    std::unique_ptr<CDynamicVHD2> m_image;
    std::vector<BYTE> m_cache;
    ULONGLONG m_cachedBlock = ~0ull;
};

class CDiffVHD2File final : public CDynVHD2File {
public:
    DWORD GetDiskType() override { return kVhdFileNativeDiff; }
    DWORD GetParentPath(INT kind, char16_t** path) override;
    DWORD SetParentPath(INT kind, const wchar_t* path) override;
};
