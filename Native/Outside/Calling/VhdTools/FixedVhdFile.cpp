// The reader of a fixed VHD (the disk's bytes followed by the 512-byte footer
// "conectix" of disk type 2), which the engine's readers do not open. Every
// sector of a fixed disk lies in its file, so its bitmap is all ones and its
// only run is the whole disk.
#include "FixedVhdFile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Coding.h"
#include "Errors.h"
#include "Files.h"

namespace {

constexpr DWORD kSector = 512;
constexpr uint32_t kVhdFixed = 2;

// Owns the open file and a copy of its footer. Objects are made on the heap by OpenFixedVhdFile
// and end with Release, after which no pointer obtained from them may be used.
class FixedVhdFile : public IVHDFile {
public:
    FixedVhdFile(std::unique_ptr<plat::IFile> file, std::wstring path, uint64_t size, const BYTE* footer)
        : file_(std::move(file)), path_(std::move(path)), size_(size) {
        std::memcpy(footer_, footer, kSector);
    }

    DWORD Release() override {
        delete this;
        return 0;
    }
    // The caller's buffer must have room for byteCount bytes of bits behind the two head fields.
    // The start is rounded down to a multiple of 8, so callers have to go by FirstSector and not
    // by the sector they asked for.
    DWORD GetBitmap(int64_t startSector, int32_t byteCount, SectorBitmap* bitmap) override {
        if (!bitmap || byteCount < 0) return VHDFILE_E_BAD_ARGUMENT;
        if (startSector < 0) return VHDFILE_E_INVALIDARG;
        const uint64_t first = static_cast<uint64_t>(startSector) & ~7ull, total = size_ / kSector;
        // On a disk of 20 sectors, a start of 13 becomes 8, and 4 bytes ask for 32 sectors, of
        // which the 12 up to the disk's end remain. A start at or past the end gives a count of 0
        // and success.
        const uint64_t count = first >= total ? 0 : std::min<uint64_t>(uint64_t(byteCount) * 8, total - first);
        bitmap->FirstSector = first;
        bitmap->SectorCount = count;
        std::memset(bitmap->Bits, 0, static_cast<size_t>(byteCount));
        std::memset(bitmap->Bits, 0xFF, static_cast<size_t>(count / 8));
        // The most significant bit stands for the lowest sector. With a count of 12 the first byte
        // is 0xFF and the second is 0xFF00 >> 4 cut to a byte, 0xF0. A remainder means count is
        // below byteCount * 8, so this index is still inside the buffer.
        if (count % 8) bitmap->Bits[count / 8] = static_cast<BYTE>(0xFF00 >> (count % 8));
        return 0;
    }
    // On entry *count is the room in runs, on success the number of runs filled. The answer is
    // clipped at the disk's end.
    DWORD QueryRange(const ByteRange* question, ByteRange* runs, int32_t* count) override {
        if (!question || !runs || !count) return VHDFILE_E_BAD_ARGUMENT;
        if (question->Offset < 0 || question->Length < 0) return VHDFILE_E_INVALIDARG;
        const uint64_t start = static_cast<uint64_t>(question->Offset) & ~511ull;
        const uint64_t length = start >= size_ ? 0 : std::min<uint64_t>(question->Length, size_ - start);
        if (length == 0) {
            *count = 0;
            return 0;
        }
        // Tested after the empty case, so a range past the end succeeds even with no room for a
        // run.
        if (*count < 1) return VHDFILE_E_MORE_RUNS;
        runs[0] = ByteRange{static_cast<int64_t>(start), static_cast<int64_t>(length)};
        *count = 1;
        return 0;
    }
    // kCurrentPosition leaves the position alone. An offset past the end is accepted; the next
    // Read from there gives zero bytes.
    DWORD SetPos(ULONGLONG offset) override {
        if (offset != kCurrentPosition) {
            if (offset % kSector) return VHDFILE_E_BAD_ARGUMENT;
            pos_ = offset;
        }
        return 0;
    }
    DWORD Read(void* buffer, DWORD size, DWORD* bytesRead, ULONGLONG offset) override {
        if (!buffer || size % kSector) return VHDFILE_E_BAD_ARGUMENT;
        const uint64_t at = offset == kCurrentPosition ? pos_ : offset;
        if (at % kSector) return VHDFILE_E_BAD_ARGUMENT;
        const uint64_t n = at >= size_ ? 0 : std::min<uint64_t>(size, size_ - at);
        // Whatever lies past the disk's end reads as zeros. On a disk of 1024 bytes, 1024 bytes
        // read at offset 512 give 512 bytes of data, 512 zeros and a *bytesRead of 512.
        std::memset(buffer, 0, size);
        if (n) {
            const DWORD rc = plat::ReadExact(*file_, at, buffer, static_cast<size_t>(n));
            if (rc != ERROR_SUCCESS) return rc;
        }
        // A read at an explicit offset moves the position too, while a failed one leaves it.
        // Because size_ is a multiple of 512, the position stays on a sector boundary.
        pos_ = at + n;
        if (bytesRead) *bytesRead = static_cast<DWORD>(n);
        return 0;
    }
    DWORD Read(void* buffer, DWORD size, ByteRange* got, ULONGLONG offset) override {
        if (!got) return VHDFILE_E_BAD_ARGUMENT;
        // The start is resolved before the inner Read, which moves pos_; afterwards it could no
        // longer be reported. A read that yields nothing is reported as offset -1 with length 0.
        const uint64_t at = offset == kCurrentPosition ? pos_ : offset;
        DWORD n = 0;
        const DWORD rc = Read(buffer, size, &n, at);
        if (rc != 0) return rc;
        *got = n ? ByteRange{static_cast<int64_t>(at), n} : ByteRange{-1, 0};
        return 0;
    }
    const wchar_t* GetFilePath() override { return path_.c_str(); }
    DWORD GetDiskType() override { return kVhdFixed; }
    DWORD GetFormat() override { return kVhdFormatConectix; }
    // The number is the ten digits after the last lower-case "disk" in the path, hence the minimum
    // of 14 characters: "disk0000000012" gives 12. A path without them fails before id is looked
    // at.
    DWORD GetDiskID(DWORD* id) override {
        const size_t at = path_.rfind(L"disk");
        if (at == std::wstring::npos || path_.size() - at < 14) return VHDFILE_E_GENERAL;
        uint64_t value = 0;
        for (size_t i = at + 4; i < at + 14; ++i) {
            if (path_[i] < L'0' || path_[i] > L'9') return VHDFILE_E_GENERAL;
            value = value * 10 + static_cast<uint64_t>(path_[i] - L'0');
        }
        if (!id) return VHDFILE_E_BAD_ARGUMENT;
        *id = static_cast<DWORD>(value);
        return 0;
    }
    DWORD GetGeometry(DISK_GEOMETRY* g) override {
        if (!g) return VHDFILE_E_INVALIDARG;
        // Multi-byte footer fields are big-endian. The geometry is passed on as the footer states
        // it and is not recomputed from size_.
        g->Cylinders = plat::LoadBe<uint16_t>(footer_ + 56);
        g->MediaType = 12;
        g->TracksPerCylinder = footer_[58];
        g->SectorsPerTrack = footer_[59];
        g->BytesPerSector = kSector;
        return 0;
    }
    DWORD GetSize(ULONGLONG* size) override {
        if (!size) return VHDFILE_E_INVALIDARG;
        *size = size_;
        return 0;
    }
    DWORD GetUniqueID(BYTE* id16) override {
        if (!id16) return VHDFILE_E_INVALIDARG;
        // The 16 bytes keep the footer's order, with no swapping of fields.
        std::memcpy(id16, footer_ + 68, 16);
        return 0;
    }
    // A fixed disk has no parent, so these four refuse and leave the output arguments untouched.
    DWORD GetParentPath(INT, char16_t**) override { return VHDFILE_E_NO_PARENT_GET; }
    DWORD SetParentPath(INT, const wchar_t*) override { return VHDFILE_E_NO_PARENT_SET; }
    DWORD GetParentTimestamp(DWORD*) override { return VHDFILE_E_NO_PARENT_GET; }
    DWORD SetParentTimestamp(DWORD) override { return VHDFILE_E_NO_PARENT_SET; }
    void FreeBuffer(void*) override {}  // this reader hands out no buffers

private:
    std::unique_ptr<plat::IFile> file_;
    std::wstring path_;
    uint64_t size_;
    uint64_t pos_ = 0;
    BYTE footer_[kSector];
};

}  // namespace

DWORD OpenFixedVhdFile(const wchar_t* path, DWORD access, DWORD share, IVHDFile** reader) {
    *reader = nullptr;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.write = (access & 0x40000000u) != 0;
    mode.share = share;
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc != ERROR_SUCCESS) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc != ERROR_SUCCESS) return rc;
    BYTE footer[kSector];
    // The size test comes first because size - kSector would wrap around for a shorter file. A
    // short file, an unreadable footer and another disk type all give the same code.
    if (size < kSector || plat::ReadExact(*file, size - kSector, footer, kSector) != ERROR_SUCCESS ||
        std::memcmp(footer, "conectix", 8) != 0 || plat::LoadBe<uint32_t>(footer + 60) != kVhdFixed)
        return ERROR_NOT_SUPPORTED;
    // The disk is what the footer says, never more than the file holds before it.
    const uint64_t disk = std::min<uint64_t>(plat::LoadBe<uint64_t>(footer + 48), size - kSector) & ~511ull;
    auto* made = new (std::nothrow) FixedVhdFile(std::move(file), path, disk, footer);
    if (!made) return ERROR_NOT_ENOUGH_MEMORY;
    *reader = made;
    return ERROR_SUCCESS;
}
