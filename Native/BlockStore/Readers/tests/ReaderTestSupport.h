// Shared helpers of the reader tests: random session chains of either format
// (a full disk and incrementals, written through the image objects, with the
// raw disk each session should show), and reading a chain back through the
// disk file readers alone, newest file first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BlockIo/EncryptPro.h"
#include "BlockIo/tests/BsLogText.h"
#include "Files.h"
#include "IVHDFile.h"
#include "Image/DynamicVHD2.h"
#include "Readers/VHDFileCreator.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/VHDImage.h"

namespace reader_test {

using Bytes = std::vector<uint8_t>;

enum class Format { Native, Vhd };

struct Session {
    std::wstring path;  // the session's disk file
    Bytes raw;          // the whole disk as this session shows it
};

struct Chain {
    Format format = Format::Native;
    uint64_t diskSize = 0;
    bool encrypted = false;
    ENC_INFO enc{};
    std::vector<Session> sessions;  // oldest (the full disk) first
    const BYTE* Encryption() const { return encrypted ? reinterpret_cast<const BYTE*>(&enc) : nullptr; }
};

inline ENC_INFO MakeEnc(const std::wstring& passPhrase) {
    ENC_INFO info{};
    const std::u16string units = plat::ToU16(passPhrase);
    for (size_t i = 0; i < units.size() && i < 23; ++i) info.wszPassword[i] = units[i];
    info.usEncType = 1;
    info.ucEncAlg = 2;
    return info;
}

// Data that compresses well in places and not at all in others.
inline Bytes Data(size_t len, uint32_t seed) {
    Bytes v(len);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < len; i += 512) {
        const size_t n = std::min<size_t>(512, len - i);
        switch ((i / 512 + seed) % 3) {
            case 0:
                for (size_t k = 0; k < n; ++k) v[i + k] = static_cast<uint8_t>("session "[k % 8]);
                break;
            case 1:
                break;
            default:
                for (size_t k = 0; k < n; ++k) v[i + k] = static_cast<uint8_t>(rng());
                break;
        }
    }
    return v;
}

struct Extent {
    uint64_t offset;
    Bytes data;
};

// Random sector-aligned extents inside the disk; the last session also
// writes the disk's last sector (the partial last block).
inline std::vector<Extent> RandomExtents(std::mt19937& rng, uint64_t diskSize, int count, bool touchEnd) {
    std::vector<Extent> out;
    for (int i = 0; i < count; ++i) {
        const uint64_t sectors = diskSize / 512;
        const uint64_t len = 512 * (1 + rng() % 700);
        const uint64_t at = 512 * (rng() % sectors);
        const uint64_t n = std::min<uint64_t>(len, diskSize - at);
        out.push_back({at, Data(n, static_cast<uint32_t>(rng()))});
    }
    if (touchEnd) out.push_back({diskSize - 1024, Data(1024, static_cast<uint32_t>(rng()))});
    return out;
}

inline std::wstring SessionDisk(const std::wstring& root, size_t session, Format f) {
    return root + plat::Format(L"/S%010u/disk0000000007", static_cast<unsigned>(session + 1)) +
           (f == Format::Native ? L".Nox" : L".VHD");
}

// Writes one session's file (a child of parent when given). 0 or the code.
inline DWORD WriteSession(const Chain& chain, const std::wstring& path, const std::wstring& parent,
                          const std::vector<Extent>& extents) {
    EXPECT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(path)));
    if (chain.format == Format::Native) {
        CDynamicVHD2 image;
        image.SetVHDEncInfo(chain.encrypted ? &chain.enc : nullptr);
        VHD2_CREATE_PARAMS params{};
        params.DiskSize = chain.diskSize;
        params.dwCompressLevel = 1;
        for (size_t i = 0; i < parent.size() && i + 1 < MAX_PATH; ++i) params.szParentDiskFileName[i] = parent[i];
        DWORD rc = image.Create(path.c_str(), VHD2_MODE_CREATE, &params, nullptr);
        for (const Extent& e : extents) {
            if (rc == 0) rc = image.Seek(static_cast<LONGLONG>(e.offset), nullptr, 0);
            DWORD written = 0;
            if (rc == 0) rc = image.Write(e.data.data(), static_cast<DWORD>(e.data.size()), &written);
        }
        const DWORD closed = image.Close();
        return rc ? rc : closed;
    }
    CVHDImage image;
    IMAGE_CREATE_REQUEST request{};
    request.Geometry = DISK_GEOMETRY{static_cast<int64_t>(chain.diskSize / 512 / 63 / 255), 12, 255, 63, 512};
    request.Size = chain.diskSize;
    request.ParentPath = parent.empty() ? nullptr : parent.c_str();
    if (!image.Create(path.c_str(), &request, 1)) return image.GetErrorCode() ? image.GetErrorCode() : 0xFFFFFFFFu;
    DWORD rc = 0;
    for (const Extent& e : extents) {
        DWORD written = 0;
        if (rc == 0 && !image.Seek(static_cast<LONGLONG>(e.offset), nullptr, 0)) rc = image.GetErrorCode();
        if (rc == 0 && !image.Write(e.data.data(), static_cast<DWORD>(e.data.size()), &written))
            rc = image.GetErrorCode();
    }
    if (!image.Close() && rc == 0) rc = image.GetErrorCode();
    return rc;
}

// A full session and `incrementals` more, each with random changes, in the
// session folders of root (a new temporary folder when empty).
inline Chain MakeChain(Format format, bool encrypted, uint64_t diskSize, int incrementals, uint32_t seed,
                       const std::wstring& rootFolder = L"") {
    Chain chain;
    chain.format = format;
    chain.diskSize = diskSize;
    chain.encrypted = encrypted && format == Format::Native;
    if (chain.encrypted) chain.enc = MakeEnc(L"reader pass 1");
    const std::wstring root = rootFolder.empty() ? plat::FromUtf8(nox_test::MakeTempFolder("readers")) : rootFolder;
    std::mt19937 rng(seed);
    Bytes raw(diskSize, 0);
    for (int s = 0; s <= incrementals; ++s) {
        const std::wstring path = SessionDisk(root, static_cast<size_t>(s), format);
        const std::wstring parent = s == 0 ? L"" : chain.sessions.back().path;
        const auto extents = RandomExtents(rng, diskSize, s == 0 ? 40 : 12, s == incrementals);
        EXPECT_EQ(0u, WriteSession(chain, path, parent, extents)) << plat::ToUtf8(path);
        for (const Extent& e : extents) std::memcpy(raw.data() + e.offset, e.data.data(), e.data.size());
        chain.sessions.push_back({path, raw});
    }
    return chain;
}

// A random chain of a parameterized test: its format, encryption, disk size
// and seed, named for the test's name.
struct ChainCase {
    const char* name;
    Format format;
    bool encrypted;
    uint64_t diskSize;
    uint32_t seed;
};

inline std::string ChainCaseName(const ::testing::TestParamInfo<ChainCase>& i) { return i.param.name; }

struct ReaderDeleter {
    void operator()(IVHDFile* r) const {
        if (r) r->Release();
    }
};
using ReaderPtr = std::unique_ptr<IVHDFile, ReaderDeleter>;

inline ReaderPtr OpenReader(const std::wstring& path, const BYTE* enc, DWORD* code = nullptr,
                            DWORD access = 0x80000000u) {
    IVHDFile* r = nullptr;
    const DWORD rc = CVHDFileCreator::Open(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, enc, &r);
    if (code) *code = rc;
    return ReaderPtr(r);
}

// The bits of the file's own sectors over the whole disk.
inline std::vector<bool> OwnSectors(IVHDFile& r, uint64_t diskSize) {
    const uint64_t sectors = diskSize / 512;
    std::vector<BYTE> room(16 + (sectors + 7) / 8 + 8, 0);
    auto* bm = reinterpret_cast<SectorBitmap*>(room.data());
    EXPECT_EQ(0u, r.GetBitmap(0, static_cast<int32_t>((sectors + 7) / 8), bm));
    EXPECT_EQ(0u, bm->FirstSector);
    EXPECT_EQ(sectors, bm->SectorCount);
    std::vector<bool> own(sectors);
    for (uint64_t s = 0; s < sectors; ++s) own[s] = (bm->Bits[s / 8] & (0x80 >> (s % 8))) != 0;
    return own;
}

// The disk as the chain's files show it, read through readers alone: each
// sector from the newest file that holds it, zeros where none does.
inline Bytes ReadThroughReaders(const Chain& chain, size_t upTo) {
    Bytes out(chain.diskSize, 0);
    for (size_t s = 0; s <= upTo; ++s) {  // oldest first: newer files overwrite
        ReaderPtr r = OpenReader(chain.sessions[s].path, chain.Encryption());
        EXPECT_TRUE(r) << plat::ToUtf8(chain.sessions[s].path);
        if (!r) return out;
        const std::vector<bool> own = OwnSectors(*r, chain.diskSize);
        Bytes whole(chain.diskSize);
        for (uint64_t at = 0; at < chain.diskSize;) {
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(3u << 20, chain.diskSize - at));
            DWORD got = 0;
            EXPECT_EQ(0u, r->Read(whole.data() + at, n, &got, at));
            EXPECT_EQ(n, got);
            at += n;
        }
        for (uint64_t sec = 0; sec < own.size(); ++sec)
            if (own[sec]) std::memcpy(out.data() + sec * 512, whole.data() + sec * 512, 512);
    }
    return out;
}

}  // namespace reader_test
