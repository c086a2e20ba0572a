/*
 * Opens a fixed VHD or a raw image as a disk of 512-byte sectors and moves whole sectors by
 * absolute number. OpenVDisk_HyperV inspects the last 512 bytes once, settles data size and
 * geometry, and hands both with the open file to a HyperVDisk. Each transfer then passes Check
 * against that size before it touches the file. The object keeps no position, so transfers may
 * come in any order until Release.
 */
#include "HyperVDisk.h"

#include <cstring>
#include <memory>
#include <new>

#include "Coding.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"

namespace {

constexpr DWORD kSector = 512;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr uint32_t kVhdFixed = 2;

class HyperVDisk : public IVDiskHyperV {
public:
    HyperVDisk(std::unique_ptr<plat::IFile> file, uint64_t dataSize, DISK_GEOMETRY geometry)
        : file_(std::move(file)), dataSize_(dataSize), geometry_(geometry) {}

    void Release() override { delete this; }

    DWORD GetDiskGeometry(DISK_GEOMETRY* geometry) override {
        if (!geometry) return ERROR_INVALID_PARAMETER;
        *geometry = geometry_;
        return ERROR_SUCCESS;
    }

    // All or nothing: *done is 0 from the start and becomes count once the whole range has been
    // read.
    DWORD ReadSectors(void* buffer, DWORD count, DWORD* done, uint64_t first) override {
        if (done) *done = 0;
        DWORD rc = Check(buffer, count, first);
        if (rc != ERROR_SUCCESS) return rc;
        // Check has bounded first, so the offset cannot overflow. The count is widened before
        // multiplying, as 8388608 sectors * 512 would wrap to 0 in 32 bits.
        rc = plat::ReadExact(*file_, first * kSector, buffer, size_t{count} * kSector);
        if (rc == ERROR_SUCCESS && done) *done = count;
        return rc;
    }

    DWORD WriteSectors(const void* buffer, DWORD count, DWORD* done, uint64_t first) override {
        if (done) *done = 0;
        DWORD rc = Check(buffer, count, first);
        if (rc != ERROR_SUCCESS) return rc;
        rc = plat::WriteAll(*file_, first * kSector, buffer, size_t{count} * kSector);
        // The sectors count as written once Sync has succeeded too; if it fails, *done stays 0
        // although data may have reached the file.
        if (rc == ERROR_SUCCESS) rc = file_->Sync();
        if (rc == ERROR_SUCCESS && done) *done = count;
        return rc;
    }

private:
    ~HyperVDisk() override = default;

    DWORD Check(const void* buffer, DWORD count, uint64_t first) const {
        if (!buffer) return ERROR_INVALID_PARAMETER;
        const uint64_t sectors = dataSize_ / kSector;
        // Compares with what is left, since first + count could wrap. With 100 sectors, first 98
        // and count 3 are refused because 2 remain; first 100 with count 0 passes.
        if (first > sectors || count > sectors - first) return ERROR_SECTOR_NOT_FOUND;
        return ERROR_SUCCESS;
    }

    std::unique_ptr<plat::IFile> file_;
    uint64_t dataSize_;
    DISK_GEOMETRY geometry_;
};

}  // namespace

extern "C" DWORD OpenVDisk_HyperV(const wchar_t* path, DWORD /*flags*/, IVDiskHyperV** disk) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!path || !disk) return ERROR_INVALID_PARAMETER;
        *disk = nullptr;
        std::unique_ptr<plat::IFile> file;
        DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file);
        if (rc != ERROR_SUCCESS) return rc;
        uint64_t size = 0;
        rc = file->GetSize(&size);
        if (rc != ERROR_SUCCESS) return rc;
        DISK_GEOMETRY g{};
        g.MediaType = 12;
        g.BytesPerSector = kSector;
        // A raw image's trailing partial sector is left out: 1300 bytes give 1024.
        uint64_t dataSize = size - size % kSector;
        BYTE footer[kSector];
        if (size >= kSector && plat::ReadExact(*file, size - kSector, footer, kSector) == ERROR_SUCCESS &&
            std::memcmp(footer, "conectix", 8) == 0) {
            // Dynamic and differencing VHDs end in the same cookie, but their sectors do not lie
            // in order in the file, so offsets computed from sector numbers would be wrong.
            if (plat::LoadBe<uint32_t>(footer + 60) != kVhdFixed) return ERROR_NOT_SUPPORTED;
            dataSize = size - kSector;
            g.Cylinders = plat::LoadBe<uint16_t>(footer + 56);
            g.TracksPerCylinder = footer[58];
            g.SectorsPerTrack = footer[59];
        } else {
            g.TracksPerCylinder = 255;
            g.SectorsPerTrack = 63;
            // One cylinder is 255 * 63 * 512 = 8225280 bytes, so an image of 20000000 bytes
            // reports 2. The sectors beyond the last full cylinder stay readable, as Check goes by
            // dataSize_.
            g.Cylinders = static_cast<int64_t>(dataSize / (uint64_t{255} * 63 * kSector));
        }
        auto* made = new (std::nothrow) HyperVDisk(std::move(file), dataSize, g);
        if (!made) return ERROR_NOT_ENOUGH_MEMORY;
        *disk = made;
        return ERROR_SUCCESS;
    });
}
