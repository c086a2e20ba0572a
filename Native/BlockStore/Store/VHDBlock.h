// The disk of a session read as a plain stream of its bytes through the
// session block reader interface: the disk file is opened with OpenVDisk
// (either format, with its chain), and the block keeps a VHD footer that
// describes the disk as a fixed VHD (a stream of the disk's bytes followed by
// that footer is a fixed VHD file). One thread per object.
#pragma once

#include <string>

#include "BlockIo/EncryptPro.h"
#include "Store/MetaDataFile.h"
#include "Vhd/DiskImage.h"
#include "Vhd/VhdFormat.h"

class IEventMessage;

class CVHDBlock final : public CSessionBlock {
public:
    CVHDBlock() = default;
    ~CVHDBlock() override;
    CVHDBlock(const CVHDBlock&) = delete;
    CVHDBlock& operator=(const CVHDBlock&) = delete;

    // Set before Open: the 64-byte encryption record (all zero: not
    // encrypted) and the pre-allocation base handed to the image.
    void SetEncryption(const ENC_INFO& info) { m_enc = info; }
    void SetPreAllocSize(ULONGLONG bytes) { m_preAlloc = bytes; }

    // Opens the disk file (indexFolder: where a native image unpacks its
    // block index, null beside it). 0 or the code of the open.
    DWORD Open(const wchar_t* path, const wchar_t* indexFolder, IEventMessage* activityLog);
    // size a multiple of 512, cut at the disk's end; 0, or the image's code
    // (0xFFFFFFFF when it has none).
    DWORD Read(void* buffer, DWORD size, DWORD* read) override;
    // Methods 0 (start), 1 (position), 2 (disk end). Up to 512 bytes past the
    // disk's end are allowed (the footer's place); beyond, 0xFFFFFFFF.
    DWORD Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) override;
    void Close() override;

    // The fixed-disk footer, in file (big-endian) order.
    const VHD_FOOTER& Footer() const { return m_footer; }
    ULONGLONG Position() const { return m_position; }

private:
    CDiskImage* m_image = nullptr;  // owned
    VHD_FOOTER m_footer{};
    ULONGLONG m_position = 0;
    ENC_INFO m_enc{};
    ULONGLONG m_preAlloc = 0;
};
