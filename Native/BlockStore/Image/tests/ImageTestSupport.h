// Shared helpers of the native image tests: a disk model, writing and reading
// whole images through CDynamicVHD2, a file system that records reads and
// can pretend a volume is nearly full, and for the merge tests a two-image
// chain on a destination (parent in session 1, child in session 2), running a
// merge as a caller does, and copies of a prepared chain.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BlockIo/tests/BsLogText.h"
#include "FaultFs.h"
#include "Files.h"
#include "ForwardingFs.h"
#include "Image/DynamicVHD2.h"
#include "Image/Vhd2Merge.h"
#include "TestSupport.h"
#include "Text.h"

// (BsLogText.h sends the module log of each test program to a private install
// folder, named by the "VantorInstallPath" variable.)

namespace image_test {

constexpr DWORD kBlock = VHD2_BLOCK_SIZE;
using Bytes = std::vector<uint8_t>;

inline std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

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
            case 0:
                for (size_t k = 0; k < n; ++k) v[i + k] = static_cast<uint8_t>("nox image "[k % 10]);
                break;
            case 1:
                break;  // zeros
            default:
                for (size_t k = 0; k < n; ++k) v[i + k] = static_cast<uint8_t>(rng());
                break;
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

// A new folder (named after prefix) and in it the paths of disk 1 of a full
// session and of the incremental after it, their session folders made.
inline void MakeChainFolders(const char* prefix, std::wstring* folder, std::wstring* full, std::wstring* inc) {
    *folder = W(nox_test::MakeTempFolder(prefix));
    *full = *folder + L"\\S0000000001\\disk0000000001.Nox";
    *inc = *folder + L"\\S0000000002\\disk0000000001.Nox";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(*full)));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(*inc)));
}

// One write of the model: data at a sector-aligned offset.
struct Change {
    uint64_t offset;
    std::vector<uint8_t> data;
};

// Creates an image (a child of parent when given), writes the changes in
// order and closes it; applies the changes to the model's bytes. 0 or the
// first code.
inline DWORD WriteImage(const std::wstring& path, const std::wstring& parent, uint64_t diskSize, DWORD level,
                        const std::vector<Change>& changes, Bytes* model, const ENC_INFO* enc = nullptr) {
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
        if (model) std::memcpy(model->data() + c.offset, c.data.data(), c.data.size());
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

// The code of opening an image (with its chain); the image is closed again.
inline DWORD OpenCode(const std::wstring& path, const ENC_INFO* enc = nullptr, const wchar_t* indexFolder = nullptr) {
    CDynamicVHD2 image;
    const DWORD rc = OpenImage(image, path, enc, indexFolder);
    image.Close();
    return rc;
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
class RecordingFs final : public nox_test::ForwardingFs {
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
        std::unique_ptr<plat::IFile> opened;
        const DWORD rc = inner().Open(path, mode, &opened);
        if (rc) return rc;
        if (plat::ToLower(path).find(plat::ToLower(watch_)) == std::wstring::npos ||
            plat::ToLower(path).find(L".nox.") != std::wstring::npos) {
            *file = std::move(opened);
        } else {
            *file = std::make_unique<File>(this, std::move(opened));
        }
        return 0;
    }
    DWORD GetDiskSpace(const std::wstring& p, uint64_t* freeBytes, uint64_t* total) override {
        if (!freeFor_.empty() && plat::ToLower(p).find(plat::ToLower(freeFor_)) != std::wstring::npos) {
            if (freeBytes) *freeBytes = freeBytes_;
            if (total) *total = freeBytes_ * 2;
            return 0;
        }
        return inner().GetDiskSpace(p, freeBytes, total);
    }

private:
    class File final : public nox_test::ForwardingFile {
    public:
        File(RecordingFs* owner, std::unique_ptr<plat::IFile> inner)
            : ForwardingFile(std::move(inner)), owner_(owner) {}
        DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
            {
                std::lock_guard<std::mutex> g(owner_->lock_);
                owner_->reads_.push_back({Path(), offset, len});
            }
            return inner().ReadAt(offset, buffer, len, done);
        }

    private:
        RecordingFs* owner_;
    };

    std::wstring watch_;
    mutable std::mutex lock_;
    std::vector<Read> reads_;
    std::wstring freeFor_;
    uint64_t freeBytes_ = 0;
};

// Host bytes of a file ("" when it cannot be read).
inline std::string FileBytes(const std::wstring& path) {
    std::string bytes;
    if (plat::ReadWholeFile(path, &bytes) != 0) return std::string();
    return bytes;
}

// The header bytes of an image file.
inline VHD2_HEADER ReadHeader(const std::wstring& path) {
    VHD2_HEADER h;
    h.Clear();
    const std::string bytes = FileBytes(path);
    if (bytes.size() >= VHD2_HEADER_SIZE) std::memcpy(h.bytes, bytes.data(), VHD2_HEADER_SIZE);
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

// ---- Merge tests: a chain on a destination, whole-disk reads, merge runs

using nox_test::LongTests;

// A two-image chain on a destination: the parent in session 1, the child in
// session 2.
struct ChainPaths {
    std::wstring root, parent, child;
};

inline ChainPaths NewChainPaths(const std::string& prefix = "merge") {
    ChainPaths c;
    c.root = plat::FromUtf8(nox_test::MakeTempFolder(prefix));
    EXPECT_EQ(0u, plat::CreateDirectoryTree(c.root + L"/VStore/S0000000001"));
    EXPECT_EQ(0u, plat::CreateDirectoryTree(c.root + L"/VStore/S0000000002"));
    c.parent = c.root + L"/VStore/S0000000001/disk0000000001.Nox";
    c.child = c.root + L"/VStore/S0000000002/disk0000000001.Nox";
    return c;
}

// A block of data whose compressibility depends on (block, seed): a random
// run of 0 to 60 KB, the rest text, so records of many lengths appear.
inline Bytes BlockData(DWORD block, uint32_t seed, size_t len = kBlock) {
    Bytes b(len);
    std::mt19937 rng(block * 2654435761u ^ seed * 40503u);
    const size_t random = (rng() % 16) * 4096;
    for (size_t i = 0; i < len; ++i) {
        if (i < random)
            b[i] = static_cast<uint8_t>(rng());
        else
            b[i] = static_cast<uint8_t>("merge the chain "[(i + block + seed) % 16]);
    }
    return b;
}

// Reads the whole disk of an image and its chain; *chainLength gets the
// number of images of the opened chain. 0 or the first code.
inline DWORD ReadDisk(const std::wstring& path, Bytes* out, size_t* chainLength = nullptr,
                      const ENC_INFO* enc = nullptr, DWORD flags = VHD2_MODE_OPEN) {
    CDynamicVHD2 image;
    DWORD rc = OpenImage(image, path, enc, nullptr, flags);
    if (rc) {
        image.Close();
        return rc;
    }
    if (chainLength) *chainLength = image.DiskList().size();
    const ULONGLONG size = image.DiskList()[0].hdr.DiskSize();
    out->assign(size, 0);
    rc = image.Seek(0, nullptr, 0);
    for (ULONGLONG at = 0; rc == 0 && at < size;) {
        const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(4 * kBlock, size - at));
        DWORD got = 0;
        rc = image.Read(out->data() + at, n, &got);
        at += n;
    }
    const DWORD closeRc = image.Close();
    return rc ? rc : closeRc;
}

// The caller's side of a merge: open the chain from its newest image, set the
// raw mode, merge. The open's code when it fails.
inline DWORD RunMerge(const std::wstring& child, DWORD raw, IVHDMergeCallback* callback,
                      const ENC_INFO* enc = nullptr) {
    CDynamicVHD2 image;
    image.SetRawAccess(raw);
    DWORD rc = OpenImage(image, child, enc);
    if (rc) {
        image.Close();
        return rc;
    }
    return image.Merge(0, callback);
}

class Callback : public IVHDMergeCallback {
public:
    std::function<bool(int query)> stop;
    std::function<void(const VHD2_MERGE_PROGRESS&)> progress;
    std::vector<VHD2_MERGE_PROGRESS> reports;
    int queries = 0;

    BOOL QueryStop() override { return stop && stop(++queries) ? TRUE : FALSE; }
    void ReportProgress(VHD2_MERGE_PROGRESS* p) override {
        reports.push_back(*p);
        if (progress) progress(*p);
    }
};

// Copies every session folder of a chain's destination into a new one; the
// paths keep their session folders and file names.
inline ChainPaths CopyChain(const ChainPaths& from, const std::string& prefix = "mcopy") {
    ChainPaths to;
    to.root = plat::FromUtf8(nox_test::MakeTempFolder(prefix));
    to.parent = to.root + from.parent.substr(from.root.size());
    to.child = to.root + from.child.substr(from.root.size());
    std::vector<plat::DirEntry> sessions;
    EXPECT_EQ(0u, plat::Fs().List(from.root + L"/VStore", &sessions));
    for (const auto& session : sessions) {
        if (!session.info.IsDirectory()) continue;
        const std::wstring src = from.root + L"/VStore/" + session.name;
        const std::wstring dst = to.root + L"/VStore/" + session.name;
        EXPECT_EQ(0u, plat::CreateDirectoryTree(dst));
        std::vector<plat::DirEntry> entries;
        EXPECT_EQ(0u, plat::Fs().List(src, &entries));
        for (const auto& e : entries) {
            if (e.info.IsDirectory()) continue;
            EXPECT_EQ(0u, plat::CopyWholeFile(src + L"/" + e.name, dst + L"/" + e.name, true));
        }
    }
    return to;
}

// Reads entry n of an index file.
inline SIBAT_ENTRY IndexEntry(const std::wstring& indexPath, DWORD n) {
    const std::string bytes = FileBytes(indexPath);
    if (bytes.size() < (n + 1) * 12ull) return SIBAT_UNWRITTEN;
    return LoadSiBat(bytes.data() + 12ull * n);
}

}  // namespace image_test
