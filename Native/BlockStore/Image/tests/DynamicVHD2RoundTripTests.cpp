// A 1 GiB sparse virtual disk written through the image's write path with
// every compression method, with and without encryption, closed, reopened
// (once more for appending) and read back whole: its SHA-256 is the
// source's, and the independent checker finds every record sound.
//
// The short form writes a few MiB in the patterns a backup produces
// (sequential runs, scattered blocks, partial sectors across block edges,
// rewrites, the disk's last block); NOX_LONG_TESTS=1 adds a run of 256 MiB.
// After the first close the written blocks and their neighbours are read
// back; after the second the whole disk is hashed, by the image's read path
// and by the checker.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <mutex>

#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/tests/ImageChecker.h"
#include "Image/tests/ImageTestUtil.h"

namespace {

using namespace imgtest;

constexpr uint64_t kDiskSize = kGiB;

// One write of the source stream.
struct Piece {
    uint64_t offset;
    uint32_t length;
    uint32_t seed;
};

std::vector<Piece> SourcePieces(bool appendPhase) {
    std::vector<Piece> p;
    if (!appendPhase) {
        for (uint64_t off = 0; off < 4 * kMiB; off += kMiB) p.push_back({off, static_cast<uint32_t>(kMiB), 1});
        for (uint64_t k = 1; k <= 24; ++k) p.push_back({k * 37 * kMiB + (k % 4) * kBlock, kBlock, 2});
        p.push_back({300 * kMiB + 512, 512, 3});                 // one sector
        p.push_back({301 * kMiB - 1024, 3 * 512, 4});            // across a block edge
        p.push_back({302 * kMiB + 4096, 2 * kBlock + 1024, 5});  // head, block, tail
        p.push_back({kDiskSize - kBlock, kBlock, 6});            // the last block
        p.push_back({kMiB, kBlock, 7});                          // rewrite in this session
        p.push_back({kMiB + kBlock + 512, 1024, 8});             // partial rewrite
        if (LongTests()) {
            for (uint64_t off = 512 * kMiB; off < 768 * kMiB; off += kMiB)
                p.push_back({off, static_cast<uint32_t>(kMiB), 9});
        }
    } else {
        p.push_back({2 * kMiB, kBlock, 10});          // a block of the last close, rewritten
        p.push_back({3 * kMiB + 2048, 512, 11});      // partial over a closed block
        p.push_back({600 * kMiB, 4 * kBlock, 12});    // new blocks
        p.push_back({600 * kMiB + kBlock, 512, 13});  // partial over a block of this session
    }
    return p;
}

Bytes PieceData(const Piece& piece) {
    Bytes b(piece.length);
    for (uint32_t at = 0; at < piece.length; at += kBlock) {
        const uint32_t n = std::min<uint32_t>(kBlock, piece.length - at);
        FillBlock(b.data() + at, n, (piece.offset + at) / 512, piece.seed);
    }
    return b;
}

// The source disk: the written blocks, the rest zeros.
class SourceDisk {
public:
    void Apply(const Piece& piece) {
        const Bytes data = PieceData(piece);
        for (uint32_t done = 0; done < piece.length;) {
            const uint64_t pos = piece.offset + done;
            const uint64_t block = pos / kBlock;
            const uint32_t in = static_cast<uint32_t>(pos % kBlock);
            const uint32_t n = std::min<uint32_t>(kBlock - in, piece.length - done);
            Bytes& b = blocks_[block];
            if (b.empty()) b.assign(kBlock, 0);
            std::memcpy(b.data() + in, data.data() + done, n);
            done += n;
        }
    }
    // Compares the blocks the source wrote, and the blocks on either side of
    // each, read through the image, with the source. (The whole disk, the
    // never-written blocks included, is compared through its hash after the
    // second session.)
    void ExpectSame(CDynamicVHD2& disk) const {
        std::set<uint64_t> blocks;
        for (const auto& written : blocks_) {
            for (uint64_t b = written.first > 0 ? written.first - 1 : 0; b <= written.first + 1; ++b)
                if (b < kDiskSize / kBlock) blocks.insert(b);
        }
        Bytes buf(kBlock);
        const Bytes zeros(kBlock, 0);
        for (const uint64_t block : blocks) {
            ASSERT_EQ(0u, disk.Seek(static_cast<LONGLONG>(block * kBlock), nullptr, 0));
            DWORD got = 0;
            ASSERT_EQ(0u, disk.Read(buf.data(), kBlock, &got)) << "block " << block;
            auto it = blocks_.find(block);
            EXPECT_TRUE(buf == (it == blocks_.end() ? zeros : it->second)) << "block " << block;
        }
    }
    std::string Hash() const {
        Sha256 sha;
        const Bytes zeros(kBlock, 0);
        for (uint64_t block = 0; block < kDiskSize / kBlock; ++block) {
            auto it = blocks_.find(block);
            sha.Update(it == blocks_.end() ? zeros.data() : it->second.data(), kBlock);
        }
        return sha.HexDigest();
    }

private:
    std::map<uint64_t, Bytes> blocks_;
};

struct Config {
    DWORD level;
    bool aes;
    bool buffered;
    const char* name;
};

class RoundTripTest : public testing::TestWithParam<Config> {};

void WritePieces(CDynamicVHD2& d, const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) {
        const Bytes data = PieceData(piece);
        ASSERT_EQ(0u, d.Seek(static_cast<LONGLONG>(piece.offset), nullptr, 0));
        DWORD got = 0;
        ASSERT_EQ(0u, d.Write(data.data(), piece.length, &got)) << "at " << piece.offset;
        ASSERT_EQ(piece.length, got);
    }
}

TEST_P(RoundTripTest, SparseDiskReadsBackWithTheSourcesHash) {
    const Config& c = GetParam();
    ScopedOpenSettings settings(c.buffered);
    const std::wstring folder = NewFolder(c.name);
    const std::wstring path = ImageIn(folder);
    const ENC_INFO enc = Aes(u"round trip");
    const VHD2_CREATE_PARAMS params = Params(kDiskSize, c.level);
    const VHD2_CREATE_PARAMS none{};
    SourceDisk source;

    {
        CDynamicVHD2 d;
        if (c.aes) d.SetVHDEncInfo(&enc);
        d.SetExpectedDataSize(8 * kMiB);
        ASSERT_EQ(0u, d.Create(path.c_str(), VHD2_MODE_CREATE, &params, nullptr));
        const auto pieces = SourcePieces(false);
        WritePieces(d, pieces);
        for (const auto& p : pieces) source.Apply(p);
        ASSERT_EQ(0u, d.Close());
    }
    const VHD2_HEADER hdr = ReadHeader(path);
    EXPECT_EQ(c.aes ? 1u : 0u, hdr.EncInfoWritten());
    {
        CDynamicVHD2 r;
        if (c.aes) r.SetVHDEncInfo(&enc);
        ASSERT_EQ(0u, r.Create(path.c_str(), VHD2_MODE_OPEN, &none, nullptr));
        source.ExpectSame(r);
        EXPECT_EQ(0u, r.Close());
    }
    // Appending in a second session, then everything again.
    {
        CDynamicVHD2 w;
        if (c.aes) w.SetVHDEncInfo(&enc);
        ASSERT_EQ(0u, w.Create(path.c_str(), kOpenWrite, &none, nullptr));
        const auto pieces = SourcePieces(true);
        WritePieces(w, pieces);
        for (const auto& p : pieces) source.Apply(p);
        ASSERT_EQ(0u, w.Close());
    }
    // The source is the same for every configuration: hashed once.
    static std::once_flag once;
    static std::string expected;
    std::call_once(once, [&] { expected = source.Hash(); });
    {
        CDynamicVHD2 r;
        if (c.aes) r.SetVHDEncInfo(&enc);
        ASSERT_EQ(0u, r.Create(path.c_str(), VHD2_MODE_OPEN, &none, nullptr));
        EXPECT_EQ(expected, HashDisk(r, kDiskSize));
        EXPECT_EQ(0u, r.Close());
    }
    nox_image_test::CheckerOptions o;
    o.sha256 = true;
    if (c.aes) o.passPhrase = L"round trip";
    const auto checked = nox_image_test::RunImageChecker(path, o);
    EXPECT_EQ(0, checked.exitCode) << checked.output;
    EXPECT_EQ(expected, checked.sha256) << "the independent reader sees the same disk";
}

// The hash that every configuration is judged by: the standard's own examples.
TEST(Sha256Test, KnownDigests) {
    Sha256 abc;
    abc.Update("abc", 3);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", abc.HexDigest());
    Sha256 million;
    const std::string a(1001, 'a');
    for (int i = 0; i < 1000; ++i) million.Update(a.data(), i % 2 ? 999 : 1001);
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", million.HexDigest());
}

INSTANTIATE_TEST_SUITE_P(Methods, RoundTripTest,
                         testing::Values(Config{0, false, true, "none"}, Config{1, false, true, "lz"},
                                         Config{2, false, false, "zlib_cached"}, Config{0, true, true, "none_aes"},
                                         Config{1, true, false, "lz_aes_cached"}, Config{2, true, true, "zlib_aes"}),
                         [](const testing::TestParamInfo<Config>& p) { return std::string(p.param.name); });

}  // namespace
