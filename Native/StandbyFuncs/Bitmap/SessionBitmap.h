// Session bitmap files and their readers. A bitmap file is a 256-byte head
// (version 1, differencing flag, total sectors) followed by one bit per
// sector, written once by the bitmap builder and never updated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockStoreBitmapReader.h"
#include "Files.h"
#include "WinTypes.h"

constexpr uint32_t BITMAP_HEADER_SIZE = 256;

// The head of a bitmap file (little-endian fields).
struct BITMAP_HEADER {
    uint32_t Version;       // always 1
    uint32_t Differencing;  // 1: the session's image was a differencing image
    int64_t TotalSectors;   // disk size in bytes / bytes per sector
    uint8_t Reserved[240];
};
static_assert(sizeof(BITMAP_HEADER) == BITMAP_HEADER_SIZE);

// The reader over one bitmap file.
class CDiskBmpFileRD : public VhdTools::IDiskBmpReader {
public:
    CDiskBmpFileRD();
    CDiskBmpFileRD(const CDiskBmpFileRD&) = delete;
    CDiskBmpFileRD& operator=(const CDiskBmpFileRD&) = delete;

    DWORD Release() override;
    DWORD GetBitmap(int64_t startSector, uint32_t cbData, void* buffer) override;
    DWORD GetTotalSectors(int64_t* total) override;

    // Opens the file and reads its head. 0x80070057, the open's code, or
    // 0xFFFFFFFF for a file shorter than the head.
    DWORD Init(const std::wstring& path);
    DWORD GetHeader(BITMAP_HEADER* header);

protected:
    virtual ~CDiskBmpFileRD();

private:
    DWORD ReadBmpHeader();

    std::unique_ptr<plat::IFile> file_;
    std::wstring path_;
    BITMAP_HEADER header_;
};

// The OR of several readers of one disk (the first the newest session); it
// owns them. Throws the unsigned 32-bit values 0x80070057 (no member) and
// 0x8007000E (no memory) when built.
class CDiskBmpReader_OR : public VhdTools::IDiskBmpReader {
public:
    CDiskBmpReader_OR(std::vector<VhdTools::IDiskBmpReader*> members, uint32_t capacity);
    CDiskBmpReader_OR(const CDiskBmpReader_OR&) = delete;
    CDiskBmpReader_OR& operator=(const CDiskBmpReader_OR&) = delete;

    DWORD Release() override;
    DWORD GetBitmap(int64_t startSector, uint32_t cbData, void* buffer) override;
    DWORD GetTotalSectors(int64_t* total) override;

protected:
    virtual ~CDiskBmpReader_OR();

private:
    std::vector<VhdTools::IDiskBmpReader*> members_;
    uint32_t capacity_;
    std::vector<uint8_t> scratch_;  // capacity + 16 bytes
};

// "S%010u".
std::wstring MakeSessionName(uint32_t sessNum);
// The destination root (the text before "VStore", without the separator
// before it) and the session number of a session folder; false when its last
// component is not "S" followed by digits.
bool GetRootAndSessNumFromPath(const std::wstring& sessionFolder, std::wstring& root, uint32_t& sessNum);
