// Shared helpers of the session tests: source disks and the backup write
// streams made from them (a full session and an incremental one, two disks,
// metadata blocks), feeding a stream in pieces, snapshots of a destination
// folder, reading a session's disks back, and SHA-256.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "CoreFuncsDestinations.h"
#include "Image/DynamicVHD2.h"
#include "Image/tests/ImageTestUtil.h"
#include "Session/QxSession.h"
#include "Session/SessionExports.h"
#include "Store/DescFile.h"
#include "Helpers/SessionLayout.h"
#include "Store/VHDMetaFile.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/VHDImage.h"

namespace session_test {

constexpr uint64_t kMiB = 1ull << 20;

// ---- SHA-256 ------------------------------------------------------------------------

inline std::string Sha256(const void* data, size_t length) {
    imgtest::Sha256 sha;
    sha.Update(data, length);
    return sha.HexDigest();
}
inline std::string Sha256(const std::vector<uint8_t>& v) { return Sha256(v.data(), v.size()); }

// ---- Sources and streams ------------------------------------------------------------

// A source disk: data, zero stretches and a partial last stretch.
inline std::vector<uint8_t> SourceDisk(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> raw(size, 0);
    std::mt19937 rng(seed);
    for (uint64_t off = 0; off < size; off += 64 * 1024) {
        const uint64_t len = std::min<uint64_t>(64 * 1024, size - off);
        switch ((off / (64 * 1024) + seed) % 4) {
            case 0:
                break;  // zeros
            case 1:
                for (uint64_t i = 0; i < len; ++i) raw[off + i] = static_cast<uint8_t>("session "[i % 8]);
                break;
            default:
                for (uint64_t i = 0; i < len; ++i) raw[off + i] = static_cast<uint8_t>(rng());
                break;
        }
    }
    return raw;
}

// Changes a source the way an incremental backup sees it: a few stretches.
inline std::vector<std::pair<uint64_t, uint32_t>> ChangeSource(std::vector<uint8_t>& raw, uint32_t seed) {
    std::vector<std::pair<uint64_t, uint32_t>> changed;
    std::mt19937 rng(seed);
    const uint64_t sectors = raw.size() / 512;
    for (int i = 0; i < 6; ++i) {
        const uint64_t at = (rng() % sectors) * 512;
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>((1 + rng() % 300) * 512, raw.size() - at));
        for (uint32_t b = 0; b < len; ++b) raw[at + b] = static_cast<uint8_t>(rng());
        changed.emplace_back(at, len);
    }
    changed.emplace_back(raw.size() - 512, 512);  // the last sector too
    std::memset(raw.data() + raw.size() - 512, 0x5A, 512);
    return changed;
}

using vhdtest::Geometry;

// The metadata blocks every test stream carries.
inline std::vector<uint8_t> BlockBytes(DWORD block, size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(block * 31 + i * 7);
    return v;
}

struct StreamDisk {
    DWORD number;
    const std::vector<uint8_t>* source;
    // Stretches to send: empty for a full backup (every non-zero 256 KiB piece).
    std::vector<std::pair<uint64_t, uint32_t>> changed;
};

// A whole session's stream: init, a session header block, each disk (create,
// data, backup size, close) with its map entry, sub-session metadata written in
// two pieces, a block kept out of the map, dummy data, a trailer, end.
inline std::vector<BYTE> MakeStream(const std::vector<StreamDisk>& disks, DWORD parentSession, DWORD level,
                                    bool end = true) {
    std::vector<BYTE> s;
    CBackupStreamBuilder b(&s);
    b.InitBackup(u"VStore");
    const auto header = BlockBytes(1, 700);
    b.CreateBlock(1, DESC_SECTION_SESSION_HEADER);
    b.BlockData(1, 0, header.data(), static_cast<DWORD>(header.size()));
    for (const StreamDisk& d : disks) {
        const std::vector<uint8_t>& raw = *d.source;
        b.CreateDisk(d.number, d.number, parentSession, Geometry(raw.size()), raw.size(), level);
        ULONGLONG sent = 0;
        if (d.changed.empty()) {
            for (uint64_t off = 0; off < raw.size(); off += 256 * 1024) {
                const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(256 * 1024, raw.size() - off));
                if (std::all_of(raw.begin() + off, raw.begin() + off + len, [](uint8_t c) { return c == 0; })) continue;
                b.DiskData(d.number, off, raw.data() + off, len);
                sent += len;
            }
        } else {
            for (const auto& [off, len] : d.changed) {
                b.DiskData(d.number, off, raw.data() + off, len);
                sent += len;
            }
        }
        b.SetBackupSize(d.number, sent);
        b.CloseDisk(d.number);
        b.CreateBlock(100 + d.number, DESC_SECTION_VHD, d.number);
    }
    const auto meta = BlockBytes(2, 5000);
    b.CreateBlock(2, DESC_SECTION_SUBSESSION_METADATA);
    b.BlockData(2, 0, meta.data(), 3000);
    b.BlockData(2, 3000, meta.data() + 3000, 2000);
    const auto hidden = BlockBytes(7, 512);
    b.CreateBlock(7, DESC_SECTION_UNLISTED);
    b.BlockData(7, 0, hidden.data(), static_cast<DWORD>(hidden.size()));
    b.Dummy(1500);
    const auto trailer = BlockBytes(6, 64);
    b.CreateBlock(6, DESC_SECTION_SESSION_TRAILER);
    b.BlockData(6, 0, trailer.data(), static_cast<DWORD>(trailer.size()));
    if (end) b.EndOfStream();
    return s;
}

// Feeds the stream in pieces; the first non-zero result, or 0.
inline DWORD Feed(IQxSession* session, const std::vector<BYTE>& stream, size_t piece, size_t upTo = SIZE_MAX) {
    const size_t end = std::min(upTo, stream.size());
    for (size_t at = 0; at < end; at += piece) {
        const DWORD rc = session->Write(stream.data() + at, static_cast<DWORD>(std::min(piece, end - at)));
        if (rc != 0) return rc;
    }
    return 0;
}

// ---- Destinations -------------------------------------------------------------------

// Keeps the writer thread away from CoreFuncs' destination preparation.
inline DWORD NoPreparation(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) { return 0; }

inline std::wstring SessionFolder(const std::wstring& root, DWORD session) {
    return root + L"\\VStore\\" + SessionName(session);
}
inline std::string Host(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(0u, plat::MapPath(path, &host));
    return host;
}

inline std::vector<uint8_t> ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}
inline void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every file below a host folder by relative path, with the identifiers and
// times that each new image file gets blanked (they differ on every run). The
// destination's signature, new with each destination, is left out.
inline std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file() || e.path().filename() == "BackupDev.sig") continue;
        std::vector<uint8_t> bytes = ReadHostFile(e.path().string());
        auto blank = [&](size_t at, size_t n) {
            if (at + n <= bytes.size()) std::memset(bytes.data() + at, 0, n);
        };
        if (bytes.size() >= 16384 && std::memcmp(bytes.data(), "ZQ.VDISK", 8) == 0) {
            blank(68, 16);    // the image's identifier
            blank(2397, 16);  // its parent's identifier
            blank(2413, 4);   // the header checksum over both
        } else if (bytes.size() >= 1024 && std::memcmp(bytes.data(), "conectix", 8) == 0) {
            for (size_t footer : {size_t(0), bytes.size() - 512}) {
                blank(footer + 24, 4);   // time stamp
                blank(footer + 64, 4);   // checksum
                blank(footer + 68, 16);  // identifier
            }
            blank(512 + 36, 4);   // dynamic header checksum
            blank(512 + 40, 16);  // parent identifier
            blank(512 + 56, 4);   // parent time stamp
        }
        files[std::filesystem::relative(e.path(), folder).string()] = std::move(bytes);
    }
    return files;
}

// The whole disk of an image file (with its parents), native or VHD.
inline std::vector<uint8_t> ReadDisk(const std::wstring& path, uint64_t size) {
    std::vector<uint8_t> out(size, 0);
    const std::vector<uint8_t> head = ReadHostFile(Host(path));
    if (head.size() >= 8 && std::memcmp(head.data(), "ZQ.VDISK", 8) == 0) {
        CDynamicVHD2 image;
        VHD2_CREATE_PARAMS params{};
        EXPECT_EQ(0u, image.Create(path.c_str(), VHD2_MODE_OPEN, &params, nullptr));
        EXPECT_EQ(0u, image.Seek(0, nullptr, 0));
        for (uint64_t at = 0; at < size;) {
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(512 * 1024, size - at));
            DWORD got = 0;
            EXPECT_EQ(0u, image.Read(out.data() + at, n, &got));
            at += n;
        }
        image.Close();
    } else {
        CVHDImage image;
        EXPECT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
        EXPECT_TRUE(image.Seek(0, nullptr, 0));
        for (uint64_t at = 0; at < size;) {
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(512 * 1024, size - at));
            DWORD got = 0;
            EXPECT_TRUE(image.Read(out.data() + at, n, &got));
            at += n;
        }
        image.Close();
    }
    return out;
}

// ---- A destination and its sessions -------------------------------------------------

inline constexpr DWORD kFailedRecord = 0xF0000007;

struct Scenario {
    std::vector<uint8_t> full1, full2;  // the sources at the full backup
    std::vector<uint8_t> inc1, inc2;    // ... and at the incremental one
    std::vector<std::pair<uint64_t, uint32_t>> changed1, changed2;
};

inline Scenario MakeScenario(uint64_t size1 = 4 * kMiB, uint64_t size2 = 3 * kMiB + 3584) {
    Scenario s;
    s.full1 = SourceDisk(size1, 1);
    s.full2 = SourceDisk(size2, 2);
    s.inc1 = s.full1;
    s.inc2 = s.full2;
    s.changed1 = ChangeSource(s.inc1, 11);
    s.changed2 = ChangeSource(s.inc2, 12);
    return s;
}

class SessionWrite : public ::testing::Test {
protected:
    void SetUp() override {
        CQxSession::SetDestinationPreparationForTesting(&NoPreparation);
        host_ = nox_test::MakeTempFolder("sess");
        root_ = plat::FromUtf8(host_ + "/dest");
        EmptyDestination();
    }
    // A fresh destination folder: its signature makes it a chain of its own.
    void EmptyDestination() {
        std::filesystem::remove_all(host_ + "/dest");
        std::filesystem::create_directories(host_ + "/dest");
        ASSERT_EQ(0u, QxInitBackupDestForBackend(root_.c_str(), L"", L"", L""));
    }
    void TearDown() override {
        CQxSession::SetDestinationPreparationForTesting(nullptr);
        CQxSession::FailBufferPoolForTesting(false);
    }

    // One session from a stream: its number, Write's result and Release's.
    struct Outcome {
        DWORD session = 0;
        DWORD write = 0;
        BOOL released = FALSE;
    };
    Outcome Backup(const std::vector<BYTE>& stream, DWORD format, size_t piece) {
        return BackupTo(root_, stream, format, piece);
    }
    Outcome BackupTo(const std::wstring& root, const std::vector<BYTE>& stream, DWORD format, size_t piece) {
        Outcome o;
        IQxSession* session = nullptr;
        EXPECT_EQ(0u, NewSession(root.c_str(), &session, nullptr, format));
        if (!session) return o;
        session->GetSessionNumber(&o.session);
        o.write = Feed(session, stream, piece);
        o.released = session->Release();
        return o;
    }

    // A full and an incremental session of two disks.
    void FullAndIncremental(const Scenario& s, DWORD format, DWORD level, size_t piece) {
        const Outcome full = Backup(MakeStream({{1, &s.full1, {}}, {2, &s.full2, {}}}, 0, level), format, piece);
        EXPECT_EQ(1u, full.session);
        EXPECT_EQ(0u, full.write);
        EXPECT_TRUE(full.released);
        const Outcome inc =
            Backup(MakeStream({{1, &s.inc1, s.changed1}, {2, &s.inc2, s.changed2}}, 1, level), format, piece);
        EXPECT_EQ(2u, inc.session);
        EXPECT_EQ(0u, inc.write);
        EXPECT_TRUE(inc.released);
    }

    std::wstring DiskPath(DWORD session, DWORD disk, DWORD format) {
        return SessionFolder(root_, session) + L"\\" + DiskImageName(disk, format);
    }

    void ExpectReadsBack(const Scenario& s, DWORD format) {
        const struct {
            DWORD session, disk;
            const std::vector<uint8_t>* source;
        } checks[] = {{1, 1, &s.full1}, {1, 2, &s.full2}, {2, 1, &s.inc1}, {2, 2, &s.inc2}};
        for (const auto& c : checks) {
            SCOPED_TRACE(::testing::Message() << "session " << c.session << " disk " << c.disk);
            EXPECT_EQ(Sha256(*c.source), Sha256(ReadDisk(DiskPath(c.session, c.disk, format), c.source->size())));
        }
    }

    std::string MapText(DWORD session) {
        const auto bytes = ReadHostFile(Host(SessionFolder(root_, session) + L"\\SessionMap.dsc"));
        return std::string(bytes.begin(), bytes.end());
    }
    bool HasMap(DWORD session) { return plat::PathExists(SessionFolder(root_, session) + L"\\SessionMap.dsc"); }

    std::string host_;
    std::wstring root_;
};


struct FormatCase {
    DWORD format;
    DWORD level;
    const char* name;
};
inline const FormatCase kFormats[] = {{kDiskFormatNative, 1, "native, compressed"}, {kDiskFormatVhd, 0, "VHD"}};

}  // namespace session_test
