// Helpers of the merge tests: a two-image chain on a destination (parent in
// session 1, child in session 2), the disk model it should read as, running
// a merge as a caller does, and copies of a prepared chain.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/Vhd2Merge.h"
#include "TestSupport.h"
#include "Text.h"

namespace mergetest {

constexpr DWORD kBlock = VHD2_BLOCK_SIZE;
using Bytes = std::vector<uint8_t>;

inline bool LongTests() {
    const char* v = std::getenv("NOX_LONG_TESTS");
    return v && std::string(v) == "1";
}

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

struct Write {
    ULONGLONG offset;
    Bytes data;
};

// Creates an image (a child of parent when given), writes, closes. 0 or the code.
inline DWORD WriteImage(const std::wstring& path, const std::wstring& parent, ULONGLONG diskSize, DWORD level,
                        const std::vector<Write>& writes, Bytes* model, const ENC_INFO* enc = nullptr) {
    CDynamicVHD2 image;
    if (enc) image.SetVHDEncInfo(enc);
    VHD2_CREATE_PARAMS params{};
    params.DiskSize = diskSize;
    params.dwCompressLevel = level;
    for (size_t i = 0; i < parent.size() && i + 1 < MAX_PATH; ++i) params.szParentDiskFileName[i] = parent[i];
    DWORD rc = image.Create(path.c_str(), VHD2_MODE_CREATE, &params, nullptr);
    if (rc) return rc;
    for (const Write& w : writes) {
        rc = image.Seek(static_cast<LONGLONG>(w.offset), nullptr, 0);
        DWORD written = 0;
        if (rc == 0) rc = image.Write(w.data.data(), static_cast<DWORD>(w.data.size()), &written);
        if (rc) {
            image.Close();
            return rc;
        }
        if (model) std::memcpy(model->data() + w.offset, w.data.data(), w.data.size());
    }
    return image.Close();
}

inline DWORD OpenImage(CDynamicVHD2& image, const std::wstring& path, const ENC_INFO* enc = nullptr,
                       DWORD flags = VHD2_MODE_OPEN) {
    if (enc) image.SetVHDEncInfo(enc);
    VHD2_CREATE_PARAMS params{};
    return image.Create(path.c_str(), flags, &params, nullptr);
}

// Reads the whole disk of an image and its chain; *chainLength gets the
// number of images of the opened chain. 0 or the first code.
inline DWORD ReadDisk(const std::wstring& path, Bytes* out, size_t* chainLength = nullptr,
                      const ENC_INFO* enc = nullptr, DWORD flags = VHD2_MODE_OPEN) {
    CDynamicVHD2 image;
    DWORD rc = OpenImage(image, path, enc, flags);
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

// Host bytes of a file ("" when it cannot be read).
inline std::string FileBytes(const std::wstring& path) {
    std::string bytes;
    if (plat::ReadWholeFile(path, &bytes) != 0) return std::string();
    return bytes;
}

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

// The header of an image file as stored.
inline VHD2_HEADER ReadHeader(const std::wstring& path) {
    VHD2_HEADER h;
    h.Clear();
    const std::string bytes = FileBytes(path);
    if (bytes.size() >= sizeof(h)) std::memcpy(h.bytes, bytes.data(), sizeof(h));
    return h;
}

inline void WriteHeader(const std::wstring& path, const VHD2_HEADER& h) {
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(0u, plat::WriteAll(*f, 0, h.bytes, sizeof(h.bytes)));
}

// Reads entry n of an index file.
inline SIBAT_ENTRY IndexEntry(const std::wstring& indexPath, DWORD n) {
    const std::string bytes = FileBytes(indexPath);
    if (bytes.size() < (n + 1) * 12ull) return SIBAT_UNWRITTEN;
    return LoadSiBat(bytes.data() + 12ull * n);
}

}  // namespace mergetest
