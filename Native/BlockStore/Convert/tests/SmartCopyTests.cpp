// The smart copy: changed ranges from a difference object's bitmap, pieces
// that add up to the used sectors exactly, resume points, relative parent
// paths; and the whole job: a VMDK converted from session 1, then brought up
// to session 4 by copying only what sessions 2 to 4 changed.
#include <gtest/gtest.h>

#include <set>

#include "Convert/SmartCopy.h"
#include "Convert/VhdReaderThread.h"
#include "Convert/tests/ConversionTestSupport.h"
#include "Readers/tests/ReaderTestSupport.h"
#include "VmdkConversionExports.h"

using namespace reader_test;
using namespace conv_test;

namespace {

// A difference object over a bit per sector; sector s reads as bytes of (s & 0xFF).
class FakeDiff final : public VhdTools::IVDiskDiff {
public:
    explicit FakeDiff(std::vector<bool> changed) : changed_(std::move(changed)) {}
    void Release() override { delete this; }
    DWORD GetBitmap(uint64_t start, uint32_t bytes, void* buffer) override {
        auto* head = static_cast<VhdTools::SectorBitmapHead*>(buffer);
        unsigned char* bits = static_cast<unsigned char*>(buffer) + 16;
        std::memset(bits, 0, bytes);
        head->FirstSector = start & ~uint64_t{7};
        head->SectorCount = std::min<uint64_t>(uint64_t{bytes} * 8, changed_.size() - head->FirstSector);
        for (uint64_t i = 0; i < head->SectorCount; ++i)
            if (changed_[head->FirstSector + i]) bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        return 0;
    }
    DWORD GetSectorCount(uint64_t* n) override {
        *n = changed_.size();
        return 0;
    }
    DWORD GetSectorSize(uint32_t* s) override {
        *s = 512;
        return 0;
    }
    uint64_t Seek(uint64_t, uint64_t*, DWORD) override { return 0; }
    uint64_t Read(void* buffer, uint32_t count, uint32_t* read, uint64_t sector) override {
        if (sector + count > changed_.size()) return 27;
        for (uint32_t i = 0; i < count; ++i)
            std::memset(static_cast<char*>(buffer) + i * 512, static_cast<int>((sector + i) & 0xFF), 512);
        *read = count;
        return 0;
    }

private:
    std::vector<bool> changed_;
};

struct SectorRun {
    uint64_t first, count;
};

std::vector<bool> Bits(uint64_t sectors, std::initializer_list<SectorRun> runs) {
    std::vector<bool> v(sectors, false);
    for (const SectorRun& r : runs)
        for (uint64_t i = 0; i < r.count; ++i) v[r.first + i] = true;
    return v;
}

struct RangeCase {
    const char* name;
    uint64_t sectors;
    std::vector<SectorRun> runs;
    std::vector<ScpyRange> ranges;  // without the leading empty one
    std::vector<SectorRun> pieces;  // what readNextBlock hands out, in order
};

class ScpyRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ScpyRanges, BitmapBecomesRangesAndPiecesAddUpToTheUsedSectors) {
    const RangeCase& c = GetParam();
    std::vector<bool> bits(c.sectors, false);
    for (const SectorRun& r : c.runs)
        for (uint64_t i = 0; i < r.count; ++i) bits[r.first + i] = true;
    SmartCopy_Nox2VMDK scpy;
    scpy.UseDiff(new FakeDiff(bits), 128);
    ASSERT_EQ(0u, scpy.InitLocalAllocRange());
    ASSERT_FALSE(scpy.Ranges().empty());
    EXPECT_EQ(0, scpy.Ranges()[0].offset);
    EXPECT_EQ(0, scpy.Ranges()[0].length);
    ASSERT_EQ(c.ranges.size() + 1, scpy.Ranges().size());
    uint64_t used = 0;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
        EXPECT_EQ(c.ranges[i].offset, scpy.Ranges()[i + 1].offset) << i;
        EXPECT_EQ(c.ranges[i].length, scpy.Ranges()[i + 1].length) << i;
        used += static_cast<uint64_t>(c.ranges[i].length) / 512;
    }
    EXPECT_EQ(used, scpy.getUsedSectors());
    scpy.rewindRanges();
    std::vector<char> buffer(128 * 512);
    std::vector<SectorRun> pieces;
    uint64_t handed = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        const int32_t r = scpy.readNextBlock(reinterpret_cast<BYTE*>(buffer.data()));
        if (r == 2) break;
        ASSERT_EQ(1, r);
        const uint64_t b = scpy.getBeginSector(), e = scpy.getEndSector();
        ASSERT_LT(b, e);
        ASSERT_LE(e, c.sectors);
        EXPECT_EQ(static_cast<char>(b & 0xFF), buffer[0]);
        EXPECT_EQ(static_cast<char>((e - 1) & 0xFF), buffer[(e - b - 1) * 512]);
        pieces.push_back({b, e - b});
        handed += e - b;
    }
    EXPECT_EQ(scpy.getUsedSectors(), handed);
    EXPECT_EQ(scpy.getUsedSectors() * 512, scpy.getBytesCopied());
    ASSERT_EQ(c.pieces.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(c.pieces[i].first, pieces[i].first) << i;
        EXPECT_EQ(c.pieces[i].count, pieces[i].count) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScpyRanges,
    ::testing::Values(
        RangeCase{"nothing_changed", 1000, {}, {}, {}},
        RangeCase{"short_range_is_one_short_piece", 1000, {{10, 100}}, {{5120, 51200}}, {{10, 100}}},
        RangeCase{"long_range_in_block_steps", 1000, {{0, 300}}, {{0, 153600}}, {{0, 128}, {128, 128}, {256, 44}}},
        RangeCase{"run_to_the_disk_end_partial_block", 1000 + 5, {{900, 105}}, {{460800, 53760}}, {{900, 105}}},
        RangeCase{"two_ranges_in_one_block", 1000, {{3, 2}, {9, 1}}, {{1536, 1024}, {4608, 512}}, {{3, 2}, {9, 1}}},
        RangeCase{"across_bitmap_windows",
                  262144 + 300,
                  {{262140, 10}, {262144 + 290, 10}},
                  {{int64_t{262140} * 512, 5120}, {int64_t{262144 + 290} * 512, 5120}},
                  {{262140, 10}, {262144 + 290, 10}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScpyResume, GoesOnWithThePieceAtTheHeartbeatsBlockAndCountsWhatLiesBefore) {
    SmartCopy_Nox2VMDK scpy;
    // Ranges: [10, 20) and [200, 600); blocks of 128 sectors.
    scpy.UseDiff(new FakeDiff(Bits(1000, {{10, 10}, {200, 400}})), 128);
    ASSERT_EQ(0u, scpy.InitLocalAllocRange());
    // A heartbeat at block 2 (sector 256) lies inside the second range's second piece.
    ASSERT_TRUE(scpy.setResumePoint(2, 256));
    EXPECT_EQ((10u + 128u) * 512, scpy.getBytesCopied());
    std::vector<char> buffer(128 * 512);
    ASSERT_EQ(1, scpy.readNextBlock(reinterpret_cast<BYTE*>(buffer.data())));
    EXPECT_EQ(328u, scpy.getBeginSector());
    EXPECT_EQ(456u, scpy.getEndSector());
    // A heartbeat in a gap goes on with the next range from its start.
    SmartCopy_Nox2VMDK gap;
    gap.UseDiff(new FakeDiff(Bits(1000, {{10, 10}, {200, 400}})), 128);
    ASSERT_EQ(0u, gap.InitLocalAllocRange());
    ASSERT_TRUE(gap.setResumePoint(1, 128));
    EXPECT_EQ(10u * 512, gap.getBytesCopied());
    ASSERT_EQ(1, gap.readNextBlock(reinterpret_cast<BYTE*>(buffer.data())));
    EXPECT_EQ(200u, gap.getBeginSector());
    // Behind every range: no resume point.
    EXPECT_FALSE(gap.setResumePoint(7, 896));
}

struct RelCase {
    const wchar_t* relative;
    const wchar_t* current;
    bool ok;
    const wchar_t* absolute;
};

class ScpyRelativePath : public ::testing::TestWithParam<RelCase> {};

TEST_P(ScpyRelativePath, ResolvesAgainstTheCurrentFilesFolder) {
    const RelCase& c = GetParam();
    std::wstring path = c.relative;
    EXPECT_EQ(c.ok ? TRUE : FALSE, SmartCopy_Nox2VMDK::GetAbsPathByRel(path, c.current));
    if (c.ok) {
        EXPECT_EQ(std::wstring(c.absolute), path);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScpyRelativePath,
                         ::testing::Values(RelCase{L"..\\S0000000003\\disk0000000001.Nox",
                                                   L"D:\\dest\\VStore\\S0000000005\\disk0000000001.Nox", true,
                                                   L"D:\\dest\\VStore\\S0000000003\\disk0000000001.Nox"},
                                           RelCase{L".\\disk2.Nox", L"D:\\dest\\VStore\\S0000000005\\disk1.Nox", true,
                                                   L"D:\\dest\\VStore\\S0000000005\\disk2.Nox"},
                                           RelCase{L"..\\..\\..\\..\\x.Nox", L"D:\\dest\\S5\\disk1.Nox", false, L""}));

// The sectors the files of sessions from..to (indexes) hold themselves.
std::set<uint64_t> OwnSectors(const Chain& chain, size_t from, size_t to) {
    std::set<uint64_t> out;
    const uint64_t sectors = chain.diskSize / 512;
    for (size_t s = from; s <= to; ++s) {
        ReaderPtr r = OpenReader(chain.sessions[s].path, nullptr);
        EXPECT_TRUE(r);
        if (!r) return out;
        std::vector<unsigned char> bits(16 + (sectors + 7) / 8 + 8);
        auto* b = reinterpret_cast<SectorBitmap*>(bits.data());
        EXPECT_EQ(0u, r->GetBitmap(0, static_cast<int32_t>((sectors + 7) / 8), b));
        for (uint64_t i = 0; i < b->SectorCount; ++i)
            if (b->Bits[i / 8] & (0x80 >> (i % 8))) out.insert(b->FirstSector + i);
    }
    return out;
}

class SmartCopyJob : public ::testing::TestWithParam<bool> {};

TEST_P(SmartCopyJob, LaterSessionsCopyOnlyTheirChangesAndTheDiskEqualsTheLastSession) {
    const bool nbd = GetParam();
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const uint64_t size = (6u << 20) + 5 * 512;  // a partial last block, written by the last session
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("scpy"));
    const Chain chain = MakeChain(Format::Native, false, size, 3, 21, root + L"/VStore");
    auto disk = [&](size_t s) { return WindowsTail(chain.sessions[s].path, 3); };
    for (size_t s = 0; s < 4; ++s) {
        const std::wstring d = disk(s);
        WriteBackupInfo(d.substr(0, d.find_last_of(L'\\') + 1));
    }
    const std::string ds = MakeTargetDisk("scpy.vmdk", size / 512);
    const std::wstring url = L"[datastore1] vm1/scpy.vmdk";
    auto status = StatusRecord();
    const DWORD converted =
        Nox2VmdkConversion(disk(0).c_str(), L"moref=vm-3", L"esx01", L"root", L"secret", url.c_str(), 902, 0,
                           nbd ? L"" : L"snap-1", L"79", L"uid-3", 1 << 20, status.get());
    ASSERT_EQ(nbd ? 0u : 3u, converted);
    const std::string vmdk = ds + "/vm1/scpy.vmdk";
    ExpectVmdkEquals(vmdk, std::string(chain.sessions[0].raw.begin(), chain.sessions[0].raw.end()));
    const DWORD copied =
        Nox2VmdkSmartCopy(disk(1).c_str(), disk(3).c_str(), L"moref=vm-3", L"esx01", L"root", L"secret", url.c_str(),
                          902, 0, nbd ? L"" : L"snap-1", L"79", 1 << 20, status.get());
    EXPECT_EQ(nbd ? 0u : 3u, copied);
    ExpectVmdkEquals(vmdk, std::string(chain.sessions[3].raw.begin(), chain.sessions[3].raw.end()));
    // The heartbeat counts what was copied: exactly the sectors sessions 2 to 4 hold.
    const std::wstring heart = conv::HeartbeatPath(chain.sessions[3].path, L"moref=vm-3", L"_ScpyHartFile.txt");
    const std::string bytes = nox_test::ReadHostFile(plat::ToUtf8(heart));
    ASSERT_EQ(conv::kProgressBytes, bytes.size());
    unsigned char record[conv::kProgressBytes];
    std::memcpy(record, bytes.data(), sizeof record);
    const conv::StoredProgress stored = conv::LoadProgress(record);
    const std::set<uint64_t> changed = OwnSectors(chain, 1, 3);
    EXPECT_EQ(changed.size(), stored.totalValidSectors);
    EXPECT_EQ(changed.size(), stored.sectorsWrittenAlready);
    EXPECT_LT(stored.totalValidSectors, OwnSectors(chain, 0, 3).size());
    EXPECT_TRUE(changed.count(size / 512 - 1)) << "the last partial block changed in the last session";
}

INSTANTIATE_TEST_SUITE_P(Transports, SmartCopyJob, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "nbd" : "direct"); });

}  // namespace
