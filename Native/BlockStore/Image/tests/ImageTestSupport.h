// Shared helpers of the native image tests: a disk model, writing and reading
// whole images through CDynamicVHD2, and a file system that records reads and
// can pretend a volume is nearly full.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "TestSupport.h"
#include "Text.h"

namespace image_test {

// The bytes of a virtual disk as the tests expect to read them back.
struct DiskModel {
    std::vector<uint8_t> bytes;
    explicit DiskModel(size_t size = 0) : bytes(size, 0) {}
};

// Pieces of data that both compress well and do not: text-like runs, zeros
// and random bytes, so that every codec path is taken.
inline std::vector<uint8_t> Pattern(size_t len, uint32_t seed) {
    std::vector<uint8_t> v(len);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < len; i += 512) {
        const size_t n = std::min<size_t>(512, len - i);
        switch ((i / 512 + seed) % 4) {
            case 0: for (size_t k = 0; k < n; ++k) v[i + k] = static_cast<uint8_t>("nox image "[k % 10]); break;
            case 1: break;  // zeros
            default: for (size_t k = 0; k < n; ++k) v[i + k] = static_cast<uint8_t>(rng()); break;
        }
    }
    return v;
}

inline ENC_INFO MakeEncInfo(const std::wstring& passPhrase, uint16_t type = 1, uint8_t algorithm = 2) {
    ENC_INFO info{};
    const std::u16string units = plat::ToU16(passPhrase);
    for (size_t i = 0; i < units.size() && i < 23; ++i) info.wszPassword[i] = units[i];
    info.usEncType = type;
    info.ucEncAlg = algorithm;
    return info;
}

// One write of the model: data at a sector-aligned offset.
struct Change {
    uint64_t offset;
    std::vector<uint8_t> data;
};

// Creates an image (a child of parent when given), writes the changes in
// order and closes it; applies the changes to the model. 0 or the first code.
inline DWORD WriteImage(const std::wstring& path, const std::wstring& parent, uint64_t diskSize, DWORD level,
                        const std::vector<Change>& changes, DiskModel* model, const ENC_INFO* enc = nullptr) {
    CDynamicVHD2 image;
    image.SetVHDEncInfo(enc);
    VHD2_CREATE_PARAMS params{};
    params.DiskSize = diskSize;
    params.dwCompressLevel = level;
    for (size_t i = 0; i < parent.size() && i + 1 < MAX_PATH; ++i) params.szParentDiskFileName[i] = parent[i];
    DWORD rc = image.Create(path.c_str(), VHD2_MODE_CREATE, &params, nullptr);
    if (rc) return rc;
    for (const Change& c : changes) {
        ULONGLONG pos = 0;
        rc = image.Seek(static_cast<LONGLONG>(c.offset), &pos, 0);
        DWORD written = 0;
        if (rc == 0) rc = image.Write(c.data.data(), static_cast<DWORD>(c.data.size()), &written);
        if (rc) {
            image.Close();
            return rc;
        }
        if (model) std::memcpy(model->bytes.data() + c.offset, c.data.data(), c.data.size());
    }
    return image.Close();
}

// Opens an image (with its chain) for reading. 0 or the code of the open.
inline DWORD OpenImage(CDynamicVHD2& image, const std::wstring& path, const ENC_INFO* enc = nullptr,
                       const wchar_t* indexFolder = nullptr, DWORD flags = VHD2_MODE_OPEN) {
    image.SetVHDEncInfo(enc);
    VHD2_CREATE_PARAMS params{};
    return image.Create(path.c_str(), flags, &params, indexFolder);
}

// Reads the whole disk of an opened image.
inline DWORD ReadAll(CDynamicVHD2& image, uint64_t diskSize, std::vector<uint8_t>* out) {
    out->assign(diskSize, 0);
    DWORD rc = image.Seek(0, nullptr, 0);
    for (uint64_t at = 0; rc == 0 && at < diskSize;) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(192 * 1024, diskSize - at));
        DWORD got = 0;
        rc = image.Read(out->data() + at, n, &got);
        if (rc == 0 && got != n) rc = 0xFFFFFFFFu;
        at += n;
    }
    return rc;
}

// A file system over the host's that records every read of a file whose path
// contains a given text, and can answer a chosen free space.
class RecordingFs final : public plat::IFileSystem {
public:
    struct Read {
        std::wstring path;
        uint64_t offset;
        size_t length;
    };

    explicit RecordingFs(std::wstring watch = L".Nox") : watch_(std::move(watch)) {}

    std::vector<Read> Reads() const {
        std::lock_guard<std::mutex> g(lock_);
        return reads_;
    }
    void ClearReads() {
        std::lock_guard<std::mutex> g(lock_);
        reads_.clear();
    }
    // Free space answered for paths containing pathContains (none: the host's).
    void SetFreeSpace(const std::wstring& pathContains, uint64_t bytes) {
        freeFor_ = pathContains;
        freeBytes_ = bytes;
    }

    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        std::unique_ptr<plat::IFile> inner;
        const DWORD rc = base().Open(path, mode, &inner);
        if (rc) return rc;
        if (plat::ToLower(path).find(plat::ToLower(watch_)) == std::wstring::npos ||
            plat::ToLower(path).find(L".nox.") != std::wstring::npos) {
            *file = std::move(inner);
        } else {
            *file = std::make_unique<File>(this, std::move(inner));
        }
        return 0;
    }
    DWORD GetInfo(const std::wstring& p, plat::FileInfo* i) override { return base().GetInfo(p, i); }
    DWORD Delete(const std::wstring& p) override { return base().Delete(p); }
    DWORD CreateDirectory(const std::wstring& p, unsigned m) override { return base().CreateDirectory(p, m); }
    DWORD RemoveDirectory(const std::wstring& p) override { return base().RemoveDirectory(p); }
    DWORD Rename(const std::wstring& f, const std::wstring& t, bool r) override { return base().Rename(f, t, r); }
    DWORD List(const std::wstring& f, std::vector<plat::DirEntry>* e) override { return base().List(f, e); }
    DWORD SyncDirectory(const std::wstring& f) override { return base().SyncDirectory(f); }
    DWORD GetDiskSpace(const std::wstring& p, uint64_t* freeBytes, uint64_t* total) override {
        if (!freeFor_.empty() && plat::ToLower(p).find(plat::ToLower(freeFor_)) != std::wstring::npos) {
            if (freeBytes) *freeBytes = freeBytes_;
            if (total) *total = freeBytes_ * 2;
            return 0;
        }
        return base().GetDiskSpace(p, freeBytes, total);
    }
    DWORD SetAttributes(const std::wstring& p, DWORD a) override { return base().SetAttributes(p, a); }
    DWORD SetTimes(const std::wstring& p, const FILETIME* a, const FILETIME* w) override {
        return base().SetTimes(p, a, w);
    }
    DWORD SetPermissions(const std::wstring& p, unsigned m) override { return base().SetPermissions(p, m); }

private:
    class File final : public plat::IFile {
    public:
        File(RecordingFs* owner, std::unique_ptr<plat::IFile> inner) : owner_(owner), inner_(std::move(inner)) {}
        DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
            {
                std::lock_guard<std::mutex> g(owner_->lock_);
                owner_->reads_.push_back({inner_->Path(), offset, len});
            }
            return inner_->ReadAt(offset, buffer, len, done);
        }
        DWORD WriteAt(uint64_t o, const void* b, size_t l, size_t* d) override { return inner_->WriteAt(o, b, l, d); }
        DWORD GetSize(uint64_t* s) override { return inner_->GetSize(s); }
        DWORD SetSize(uint64_t s) override { return inner_->SetSize(s); }
        DWORD Allocate(uint64_t o, uint64_t l) override { return inner_->Allocate(o, l); }
        DWORD Sync() override { return inner_->Sync(); }
        DWORD LockRange(uint64_t o, uint64_t l, bool e, bool w) override { return inner_->LockRange(o, l, e, w); }
        DWORD UnlockRange(uint64_t o, uint64_t l) override { return inner_->UnlockRange(o, l); }
        bool IsUnbuffered() const override { return inner_->IsUnbuffered(); }
        const std::wstring& Path() const override { return inner_->Path(); }
        int NativeHandle() const override { return inner_->NativeHandle(); }

    private:
        RecordingFs* owner_;
        std::unique_ptr<plat::IFile> inner_;
    };

    static plat::IFileSystem& base() { return plat::HostFs(); }

    std::wstring watch_;
    mutable std::mutex lock_;
    std::vector<Read> reads_;
    std::wstring freeFor_;
    uint64_t freeBytes_ = 0;
};

// Installs a file system as plat::Fs() for its lifetime.
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(plat::IFileSystem& fs) : previous_(plat::SetFs(&fs)) {}
    ~ScopedFileSystem() { plat::SetFs(previous_); }
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    plat::IFileSystem* previous_;
};

// The header bytes of an image file.
inline VHD2_HEADER ReadHeader(const std::wstring& path) {
    VHD2_HEADER h;
    h.Clear();
    std::string bytes;
    if (plat::ReadWholeFile(path, &bytes) == 0 && bytes.size() >= VHD2_HEADER_SIZE)
        std::memcpy(h.bytes, bytes.data(), VHD2_HEADER_SIZE);
    return h;
}

// Rewrites an image's header (its checksum made right unless keepChecksum).
inline void WriteHeader(const std::wstring& path, VHD2_HEADER h, bool keepChecksum = false) {
    if (!keepChecksum) h.UpdateChecksum();
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(0u, plat::WriteAll(*f, 0, h.bytes, VHD2_HEADER_SIZE));
}

inline uint64_t FileSize(const std::wstring& path) {
    uint64_t size = 0;
    if (plat::GetFileSize64(path, &size) != 0) return ~0ull;
    return size;
}

}  // namespace image_test
