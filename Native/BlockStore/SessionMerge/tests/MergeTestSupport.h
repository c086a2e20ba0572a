// Destinations for the merge tests: a chain of sessions written through the
// backup write path (a full session and incrementals with partial-block
// writes, native or VHD disks, with or without encryption), what every
// session's disks must read, and reading them back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BlockIo/EncryptPro.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/tests/ImageTestSupport.h"
#include "Merge/MergeCallback.h"
#include "BackupCommand.h"
#include "Session/QxSession.h"
#include "Session/SessionExports.h"
#include "Store/DescFile.h"
#include "Helpers/SessionLayout.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/VHDImage.h"
#include "Vhd/tests/VhdTestUtil.h"

namespace merge_test {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kBlock = 65536;

inline DWORD NoPreparation(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) { return 0; }

inline ENC_INFO TestCipher() {
    ENC_INFO e{};
    const std::u16string pass = u"merge-chain";
    std::memcpy(e.wszPassword, pass.data(), pass.size() * 2);
    e.usEncType = 1;
    e.ucEncAlg = 3;
    return e;
}

struct ChainSpec {
    DWORD format = kDiskFormatNative;
    bool encrypted = false;
    uint64_t diskSize = 2 * 1024 * 1024;
    int sessions = 4;  // the full one and sessions - 1 incrementals
    uint32_t seed = 1;
    // A second disk that first appears in this session (0: none).
    DWORD secondDiskFrom = 0;
    // Native-format sessions written without compression: unless encrypted,
    // their disks are VHD images under the native names.
    bool uncompressed = false;
};

// One session's writes to one disk: (offset, bytes).
using Writes = std::vector<std::pair<uint64_t, Bytes>>;

struct Chain {
    ChainSpec spec;
    std::string host;   // the destination's host folder
    std::wstring root;  // the destination
    ENC_INFO enc{};
    // models[session][disk]: what the disk of the session reads.
    std::map<DWORD, std::map<DWORD, Bytes>> models;

    std::wstring Folder(DWORD session) const { return root + plat::Format(L"\\VStore\\S%010u", session); }
    std::wstring DiskPath(DWORD session, DWORD disk) const {
        return Folder(session) + L"\\" + DiskImageName(disk, spec.format);
    }
};

// The random writes of an incremental: pieces of blocks and whole blocks,
// sector-aligned, somewhere on the disk.
inline Writes RandomWrites(std::mt19937& rng, uint64_t size, int count) {
    Writes w;
    for (int i = 0; i < count; ++i) {
        const uint64_t sectors = size / 512;
        const uint64_t at = (rng() % sectors) * 512;
        uint64_t len = (rng() % 4 == 0) ? kBlock * (1 + rng() % 2) : (1 + rng() % 40) * 512;
        len = std::min<uint64_t>(len, size - at);
        Bytes data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        w.emplace_back(at, std::move(data));
    }
    return w;
}

// The full backup of a disk: data in most blocks, some zero blocks left out.
inline Writes FullWrites(std::mt19937& rng, uint64_t size) {
    Writes w;
    for (uint64_t at = 0; at < size; at += kBlock) {
        if (rng() % 5 == 0) continue;
        const uint64_t len = std::min<uint64_t>(kBlock, size - at);
        Bytes data(len);
        for (size_t i = 0; i < len; ++i)
            data[i] = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i);
        w.emplace_back(at, std::move(data));
    }
    return w;
}

inline DWORD WriteSession(const Chain& c, const std::map<DWORD, std::pair<DWORD, Writes>>& disks) {
    std::vector<BYTE> s;
    CBackupStreamBuilder b(&s);
    b.InitBackup(u"VStore");
    const Bytes header(512, 0x11);
    b.CreateBlock(1, DESC_SECTION_SESSION_HEADER);
    b.BlockData(1, 0, header.data(), static_cast<DWORD>(header.size()));
    const DWORD level = c.spec.format == kDiskFormatNative && !c.spec.uncompressed ? 1 : 0;
    for (const auto& [disk, parentAndWrites] : disks) {
        const auto& [parentSession, writes] = parentAndWrites;
        b.CreateDisk(disk, disk, parentSession, vhdtest::Geometry(c.spec.diskSize), c.spec.diskSize, level);
        ULONGLONG sent = 0;
        for (const auto& [at, data] : writes) {
            b.DiskData(disk, at, data.data(), static_cast<DWORD>(data.size()));
            sent += data.size();
        }
        b.SetBackupSize(disk, sent);
        b.CloseDisk(disk);
        b.CreateBlock(100 + disk, DESC_SECTION_VHD, disk);
    }
    b.EndOfStream();
    IQxSession* session = nullptr;
    const DWORD rc = NewSession(c.root.c_str(), &session,
                                c.spec.encrypted ? reinterpret_cast<const BYTE*>(&c.enc) : nullptr, c.spec.format);
    if (rc) return rc;
    DWORD written = 0;
    for (size_t at = 0; at < s.size() && written == 0; at += 1 << 20)
        written = session->Write(s.data() + at, static_cast<DWORD>(std::min<size_t>(1 << 20, s.size() - at)));
    const BOOL released = session->Release();
    return written ? written : (released ? 0 : 0xFFFFFFFFu);
}

// A chain of spec.sessions sessions on a new destination.
inline Chain MakeChain(const ChainSpec& spec) {
    CQxSession::SetDestinationPreparationForTesting(&NoPreparation);
    Chain c;
    c.spec = spec;
    c.host = nox_test::MakeTempFolder("mchain");
    c.root = plat::FromUtf8(c.host + "/dest");
    std::filesystem::create_directories(c.host + "/dest");
    EXPECT_EQ(0u, QxInitBackupDestForBackend(c.root.c_str(), L"", L"", L""));  // a chain of its own
    if (spec.encrypted) c.enc = TestCipher();
    std::mt19937 rng(spec.seed);
    std::map<DWORD, Bytes> current;
    for (int s = 1; s <= spec.sessions; ++s) {
        std::map<DWORD, std::pair<DWORD, Writes>> disks;
        std::vector<DWORD> numbers = {1};
        if (spec.secondDiskFrom && s >= static_cast<int>(spec.secondDiskFrom)) numbers.push_back(2);
        for (DWORD disk : numbers) {
            const bool fresh = current.find(disk) == current.end();
            if (fresh) current[disk] = Bytes(spec.diskSize, 0);
            Writes w = fresh ? FullWrites(rng, spec.diskSize)
                             : RandomWrites(rng, spec.diskSize, 3 + static_cast<int>(rng() % 6));
            for (const auto& [at, data] : w) std::memcpy(current[disk].data() + at, data.data(), data.size());
            disks[disk] = {fresh ? 0 : static_cast<DWORD>(s - 1), std::move(w)};
        }
        EXPECT_EQ(0u, WriteSession(c, disks)) << "session " << s;
        c.models[s] = current;
    }
    return c;
}

// The whole disk image at path with its parents; empty when it does not open.
inline Bytes ReadDiskAt(const std::wstring& path, uint64_t size, const ENC_INFO* enc, DWORD* code = nullptr) {
    Bytes out(size, 0);
    std::string head;
    (void)plat::ReadWholeFile(path, &head);  // a missing file reads as empty
    if (head.size() >= 8 && std::memcmp(head.data(), "ZQ.VDISK", 8) == 0) {
        CDynamicVHD2 image;
        if (enc) image.SetVHDEncInfo(enc);
        VHD2_CREATE_PARAMS params{};
        const DWORD rc = image.Create(path.c_str(), VHD2_MODE_OPEN, &params, nullptr);
        if (rc) {
            if (code) *code = rc;
            image.Close();
            return {};
        }
        image.Seek(0, nullptr, 0);
        for (uint64_t at = 0; at < size;) {
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(256 * 1024, size - at));
            DWORD got = 0;
            const DWORD read = image.Read(out.data() + at, n, &got);
            if (read) {
                if (code) *code = read;
                image.Close();
                return {};
            }
            at += n;
        }
        image.Close();
        return out;
    }
    CVHDImage image;
    if (!image.Create(path.c_str(), nullptr, 3)) {
        if (code) *code = image.GetErrorCode();
        return {};
    }
    out = vhdtest::ReadImage(image, size);
    image.Close();
    return out;
}

inline Bytes ReadSession(const Chain& c, DWORD session, DWORD disk, DWORD* code = nullptr) {
    return ReadDiskAt(c.DiskPath(session, disk), c.spec.diskSize, c.spec.encrypted ? &c.enc : nullptr, code);
}

// Host paths below the destination, relative, with a name matching a test.
inline std::vector<std::string> FilesWhere(const Chain& c, const std::function<bool(const std::string&)>& test) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(c.host + "/dest"))
        if (e.is_regular_file() && test(e.path().filename().string()))
            out.push_back(std::filesystem::relative(e.path(), c.host + "/dest").string());
    return out;
}

// Marks a merge leaves only while it runs: crash flags, check points and
// name marks ("disk%010u-<a>-<b>"), merge copies of indexes, temporary names.
inline bool IsMergeMark(const std::string& name) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crh") == 0) return true;
    if (name.find(".mrg") != std::string::npos || name.find("_tmp") != std::string::npos) return true;
    return name.rfind("disk", 0) == 0 && name.size() > 14 && name[14] == '-';
}

// Index files of a destination folder ("Index" or "ToPurge"), by name.
inline std::vector<std::string> IndexFiles(const Chain& c, const char* folder) {
    std::vector<std::string> names;
    const std::string path = c.host + "/dest/" + folder;
    if (!std::filesystem::exists(path)) return names;
    for (const auto& e : std::filesystem::directory_iterator(path))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of a chain in a new destination folder (same layout, same files).
inline Chain CopyChain(const Chain& from) {
    Chain c = from;
    c.host = nox_test::MakeTempFolder("mcopy");
    c.root = plat::FromUtf8(c.host + "/dest");
    std::filesystem::copy(from.host + "/dest", c.host + "/dest", std::filesystem::copy_options::recursive);
    return c;
}

class RecordingCallback : public IMergeCallback {
public:
    std::function<void(const MergeProgressRecord&)> onProgress;
    std::function<BOOL()> isStopped;
    std::vector<DWORD> started;
    std::vector<BOOL> ended;
    DWORD startAnswer = 0;
    DWORD endAnswer = ~0u;  // ~0: the default (0 for success, else all ones)
    int blocks = 0;
    BOOL IsStopped() override { return isStopped ? isStopped() : FALSE; }
    void OnProgress(MergeProgressRecord* p) override {
        if (p->dwKind == 3 && p->ullStepBytes == 65536) ++blocks;
        if (onProgress) onProgress(*p);
    }
    DWORD OnMergeStart(const DWORD* sessions, DWORD count) override {
        started.assign(sessions, sessions + count);
        return startAnswer;
    }
    DWORD OnMergeEnd(BOOL succeeded) override {
        ended.push_back(succeeded);
        if (endAnswer != ~0u) return endAnswer;
        return succeeded ? 0 : 0xFFFFFFFFu;
    }
};

}  // namespace merge_test
