/*
 * Presents the disk at one point of a backup chain for reading, together with a bitmap of its
 * changed sectors. The three exports differ in where those sectors come from: the chain's files
 * newer than a stop path, a bitmap reader given by the caller, or both. They all go through Make,
 * which builds a DiskDiff and has Open fill it. Reads are served by the one disk opened with
 * OpenVHD, while GetBitmap joins the files in own_ and the reader in bitmap_. Neither of these two
 * paths depends on the other.
 */
#include "BlockStoreDiskDiff.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BlockStoreExports.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Text.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr DWORD kInvalidArg = 0x80070057u;
// Bounds the walk in Open, so that parent links forming a loop cannot keep it running.
constexpr size_t kMaxChain = 4096;
// CreateVHDDiskEx's access and share values, as CreateFileW takes them.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kShareReadWrite = 0x1u | 0x2u;

// Both interfaces end their objects through Release, so the smart pointers need deleters that call
// it.
struct FileRelease {
    void operator()(IVHDFile* f) const {
        if (f) f->Release();
    }
};
using FilePtr = std::unique_ptr<IVHDFile, FileRelease>;

struct DiskRelease {
    void operator()(IQxVHD* d) const {
        if (d) d->Release();
    }
};

// Paths compare with either separator and without case.
std::wstring PathKey(std::wstring p) {
    std::replace(p.begin(), p.end(), L'\\', L'/');
    return p;
}

// A comparison of text: "D:\a\x.vhd" equals "d:/A/X.vhd", but relative parts or links are not
// resolved.
bool SamePath(const std::wstring& a, const std::wstring& b) { return plat::EqualsNoCase(PathKey(a), PathKey(b)); }

// These are the two types whose parent Open follows; any other type ends the chain.
bool Differencing(IVHDFile* f) {
    const DWORD t = f->GetDiskType();
    return t == kVhdFileNativeDiff || t == kVhdFileDifferencing;
}

DWORD ParentOf(IVHDFile* f, std::wstring* parent) {
    char16_t* text = nullptr;
    const DWORD rc = f->GetParentPath(kParentPathAbsolute, &text);
    if (rc != 0) return rc;
    *parent = text ? plat::FromU16(text) : std::wstring();
    // The text belongs to the reader that made it, so it is copied first and then given back to
    // that same reader. A null text leaves an empty parent, which Open takes as the end of the
    // chain.
    if (text) f->FreeBuffer(text);
    return 0;
}

class DiskDiff final : public VhdTools::IVDiskDiff {
public:
    void Release() override { delete this; }

    // The answer is the union of all sources: a sector is marked when at least one of them marks
    // it. The buffer must hold the head and byteCount bytes after it.
    DWORD GetBitmap(uint64_t startSector, uint32_t byteCount, void* buffer) override {
        if (!buffer || byteCount == 0) return kInvalidArg;
        const uint64_t first = startSector & ~uint64_t{7};
        auto* head = static_cast<VhdTools::SectorBitmapHead*>(buffer);
        unsigned char* bits = static_cast<unsigned char*>(buffer) + sizeof(VhdTools::SectorBitmapHead);
        std::memset(bits, 0, byteCount);
        const uint64_t count = first >= sectors_ ? 0 : std::min<uint64_t>(uint64_t{byteCount} * 8, sectors_ - first);
        head->FirstSector = first;
        head->SectorCount = count;
        // A start at or past the disk's end is a success with a count of 0 and cleared bits, and
        // no source is asked.
        if (count == 0) return 0;
        std::vector<unsigned char> work(sizeof(VhdTools::SectorBitmapHead) + byteCount);
        // Both sources give the most significant bit first; this object hands
        // out the least significant bit first.
        auto merge = [&](uint64_t theirFirst, uint64_t theirCount, const unsigned char* theirs) {
            for (uint64_t i = 0; i < theirCount; ++i) {
                // With a theirFirst of 8 and i of 3, the source's bit is 0x80 >> 3 = 0x10 and the
                // sector is 11. If first is 8 too, at is 3 and the bit set here is 1 << 3 = 0x08.
                if (!(theirs[i / 8] & (0x80u >> (i % 8)))) continue;
                const uint64_t sector = theirFirst + i;
                // A source may answer with a range that starts or ends elsewhere. Without this
                // test at could wrap or point past the caller's buffer.
                if (sector < first || sector >= first + count) continue;
                const uint64_t at = sector - first;
                bits[at / 8] |= static_cast<unsigned char>(1u << (at % 8));
            }
        };
        for (const FilePtr& f : own_) {
            // The work buffer serves every source in turn and is cleared so that no marks of the
            // previous one are left in it.
            std::fill(work.begin(), work.end(), 0);
            auto* sb = reinterpret_cast<SectorBitmap*>(work.data());
            if (const DWORD rc = f->GetBitmap(static_cast<int64_t>(first), static_cast<int32_t>(byteCount), sb))
                return rc;
            // The source's own count is capped at the bits the work buffer has room for, which
            // keeps merge from reading beyond it.
            merge(sb->FirstSector, std::min<uint64_t>(sb->SectorCount, uint64_t{byteCount} * 8), sb->Bits);
        }
        if (bitmap_) {
            std::fill(work.begin(), work.end(), 0);
            if (const DWORD rc = bitmap_->GetBitmap(static_cast<int64_t>(first), byteCount, work.data())) return rc;
            const auto* h = reinterpret_cast<const VhdTools::SectorBitmapHead*>(work.data());
            merge(h->FirstSector, std::min<uint64_t>(h->SectorCount, uint64_t{byteCount} * 8),
                  work.data() + sizeof(VhdTools::SectorBitmapHead));
        }
        return 0;
    }

    DWORD GetSectorCount(uint64_t* count) override {
        if (!count) return kInvalidArg;
        *count = sectors_;
        return 0;
    }

    DWORD GetSectorSize(uint32_t* size) override {
        if (!size) return kInvalidArg;
        *size = kSector;
        return 0;
    }

    // Takes a sector but reports the position in bytes: sector 3 gives 1536. The sector just past
    // the last is accepted here, whereas Read refuses it.
    uint64_t Seek(uint64_t sector, uint64_t* position, DWORD) override {
        if (sector > sectors_) return ERROR_SECTOR_NOT_FOUND_CODE;
        if (!disk_->Seek(static_cast<LONGLONG>(sector * kSector), nullptr, 0)) return ERROR_SEEK;
        if (position) *position = sector * kSector;
        return 0;
    }

    uint64_t Read(void* buffer, uint32_t count, uint32_t* read, uint64_t sector) override {
        if (read) *read = 0;
        if (!buffer) return kInvalidArg;
        if (sector >= sectors_) return ERROR_SECTOR_NOT_FOUND_CODE;
        // A request crossing the end is shortened: with 100 sectors, 8 from sector 98 become 2,
        // and *read tells the caller so.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectors_ - sector));
        if (!disk_->Seek(static_cast<LONGLONG>(sector * kSector), nullptr, 0)) return ERROR_SEEK;
        DWORD got = 0;
        // Fewer bytes than asked for count as a failure, and *read stays 0.
        if (!disk_->Read(buffer, n * kSector, &got) || got != n * kSector) return ERROR_READ_FAULT;
        if (read) *read = n;
        return 0;
    }

    // Opens the chain of current for reading and keeps the files newer than
    // stopAt (all when empty) as the sources of changed sectors (when own).
    DWORD Open(const std::wstring& current, const std::wstring& stopAt, bool own, const BYTE* encryption) {
        IQxVHD* disk = nullptr;
        if (OpenVHD(current.c_str(), encryption, &disk, 0) != 0 || !disk) return ERROR_OPEN_FAILED;
        // Taken over at once, so a failure further down still releases the disk.
        disk_.reset(disk);
        ULONGLONG sectors = 0;
        if (!disk_->GetSectorCount64(&sectors)) return ERROR_INVALID_DATA;
        sectors_ = sectors;
        if (!own) return 0;
        std::wstring path = current;
        // Without a stop path there is nothing to reach, and the walk goes on to the base of the
        // chain.
        bool reached = stopAt.empty();
        for (size_t depth = 0; depth < kMaxChain; ++depth) {
            // Compared before the file is opened, so the stop file itself adds no sectors. For a
            // chain c, b, a with stop path a, own_ holds c and b; if current is the stop file,
            // own_ stays empty and marks nothing.
            if (!stopAt.empty() && SamePath(path, stopAt)) {
                reached = true;
                break;
            }
            IVHDFile* f = nullptr;
            if (const DWORD rc = CreateVHDDiskEx(path.c_str(), kGenericRead, kShareReadWrite, encryption, &f))
                return rc;
            // Kept before its parent is asked for, so that an error there releases it with the
            // rest.
            own_.emplace_back(f);
            if (!Differencing(f)) break;
            std::wstring parent;
            if (const DWORD rc = ParentOf(f, &parent)) return rc;
            if (parent.empty()) break;
            path = parent;
        }
        // A stop path that never turned up on the way to the base means it is not an ancestor of
        // current.
        return reached ? 0 : ERROR_NOT_FOUND;
    }

    void UseBitmap(VhdTools::IDiskBmpReader* bitmap) { bitmap_ = bitmap; }

private:
    static constexpr DWORD ERROR_SECTOR_NOT_FOUND_CODE = 27;
    std::unique_ptr<IQxVHD, DiskRelease> disk_;
    uint64_t sectors_ = 0;
    std::vector<FilePtr> own_;
    VhdTools::IDiskBmpReader* bitmap_ = nullptr;  // the caller's; it outlives this object
};

DWORD Make(const std::wstring& current, const std::wstring& stopAt, bool own, VhdTools::IDiskBmpReader* bitmap,
           const BYTE* encryption, VhdTools::IVDiskDiff** out) {
    // Holds the object until Open has succeeded; on an error it is destroyed with whatever it had
    // opened, and *out is not set.
    std::unique_ptr<DiskDiff> diff(new (std::nothrow) DiskDiff());
    if (!diff) return ERROR_NOT_ENOUGH_MEMORY;
    diff->UseBitmap(bitmap);
    if (const DWORD rc = diff->Open(current, stopAt, own, encryption)) return rc;
    *out = diff.release();
    return 0;
}

}  // namespace

extern "C" DWORD CreateVDiskDiffEx(const wchar_t* parentPath, const wchar_t* currentPath, const BYTE* encryption,
                                   VhdTools::IVDiskDiff** diff) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!currentPath || !*currentPath || !diff) return kInvalidArg;
        *diff = nullptr;
        // A null parent path becomes an empty one, so every file down to the base supplies changed
        // sectors.
        return Make(currentPath, parentPath ? parentPath : L"", true, nullptr, encryption, diff);
    });
}

extern "C" DWORD GetIncDisksFromFull(const wchar_t* endPath, VhdTools::IDiskBmpReader* bitmap, const BYTE* encryption,
                                     VhdTools::IVDiskDiff** diff) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!endPath || !*endPath || !bitmap || !diff) return kInvalidArg;
        *diff = nullptr;
        // The chain is not walked: the changed sectors come from the caller's bitmap alone, and
        // endPath is opened for the data.
        return Make(endPath, L"", false, bitmap, encryption, diff);
    });
}

extern "C" DWORD GetIncDisks_MixMode(const wchar_t* fullPath, VhdTools::IDiskBmpReader* bitmap, const wchar_t* endPath,
                                     const BYTE* encryption, VhdTools::IVDiskDiff** diff) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!fullPath || !*fullPath || !endPath || !*endPath || !bitmap || !diff) return kInvalidArg;
        *diff = nullptr;
        // The full disk is the stop path. Changes are the sectors of the files newer than it
        // joined with those of the bitmap.
        return Make(endPath, fullPath, true, bitmap, encryption, diff);
    });
}
