// The block iterators over random session chains of both formats: the chain
// rule walks every block the chain holds and rebuilds each session's raw
// disk; the own rule walks exactly the blocks of the session's own file (as
// its disk file reader sees them); any block reads through the chain; resume,
// stop, used space and an empty disk.
#include "ReaderTestSupport.h"
#include "Readers/ReaderIterators.h"

using namespace reader_test;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

std::unique_ptr<replicationInterface, void (*)(replicationInterface*)> NewIterator(const Chain& chain, size_t s,
                                                                                   bool* ready) {
    if (chain.format == Format::Native) {
        auto* it = new CPVHDReaderIterator(chain.sessions[s].path, chain.Encryption(), 7, L"standby job");
        *ready = it->IsReady();
        return {it, [](replicationInterface* p) { delete static_cast<CPVHDReaderIterator*>(p); }};
    }
    auto* it = new PUVHDReaderIterator(chain.sessions[s].path, 7, L"standby job");
    *ready = it->IsReady();
    return {it, [](replicationInterface* p) { delete static_cast<PUVHDReaderIterator*>(p); }};
}

// The blocks of a disk that hold sectors of the file's own data, by its reader.
std::vector<bool> OwnBlocks(const Chain& chain, size_t s, uint64_t sectorsPerBlock) {
    ReaderPtr r = OpenReader(chain.sessions[s].path, chain.Encryption());
    EXPECT_TRUE(r);
    std::vector<bool> blocks((chain.diskSize / 512 + sectorsPerBlock - 1) / sectorsPerBlock, false);
    if (!r) return blocks;
    const std::vector<bool> own = OwnSectors(*r, chain.diskSize);
    for (uint64_t sec = 0; sec < own.size(); ++sec)
        if (own[sec]) blocks[sec / sectorsPerBlock] = true;
    return blocks;
}

struct Walk {
    std::vector<int64_t> blocks;
    Bytes disk;
    bool ok = true;
};

Walk WalkAll(replicationInterface& it, uint64_t diskSize, bool chainRule, size_t stopAfter = SIZE_MAX) {
    Walk w;
    w.disk.assign(diskSize, 0);
    const uint64_t bytes = static_cast<uint64_t>(it.getSectorsPerBlock()) * 512;
    Bytes buffer(bytes);
    bool more = chainRule ? it.findFirstInChain(buffer.data()) : it.findFirst(buffer.data());
    while (more) {
        EXPECT_EQ(it.getCurrentBlock() * it.getSectorsPerBlock(), it.getBeginSector());
        EXPECT_EQ(it.getBeginSector() + it.getSectorsPerBlock() - 1, it.getEndSector());
        const uint64_t at = static_cast<uint64_t>(it.getBeginSector()) * 512;
        std::memcpy(w.disk.data() + at, buffer.data(), std::min(bytes, diskSize - at));
        w.blocks.push_back(it.getCurrentBlock());
        if (w.blocks.size() >= stopAfter) break;
        const int32_t next = chainRule ? it.findNextInChain(buffer.data()) : it.findNext(buffer.data());
        if (next == kReplicationFailed) w.ok = false;
        more = next == kReplicationBlockRead;
    }
    return w;
}

class IteratorChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(IteratorChains, WalksRebuildEverySessionAndItsOwnBlocks) {
    const ChainCase& c = GetParam();
    const Chain chain = MakeChain(c.format, c.encrypted, c.diskSize, 3, c.seed);
    for (size_t s = 0; s < chain.sessions.size(); ++s) {
        SCOPED_TRACE("session " + std::to_string(s + 1));
        const Bytes& raw = chain.sessions[s].raw;
        bool ready = false;
        auto it = NewIterator(chain, s, &ready);
        ASSERT_TRUE(ready);
        const uint64_t spb = static_cast<uint64_t>(it->getSectorsPerBlock());
        EXPECT_EQ(c.format == Format::Native ? 128u : 4096u, spb);
        const uint64_t blocks = (c.diskSize / 512 + spb - 1) / spb;

        // Chain rule: the walk rebuilds the session's disk.
        const Walk chained = WalkAll(*it, c.diskSize, true);
        EXPECT_TRUE(chained.ok);
        EXPECT_EQ(raw, chained.disk);

        // Own rule: the walk is the set of blocks the file itself holds, and
        // each block reads as the whole chain shows it.
        bool ready2 = false;
        auto own = NewIterator(chain, s, &ready2);
        ASSERT_TRUE(ready2);
        const Walk mine = WalkAll(*own, c.diskSize, false);
        EXPECT_TRUE(mine.ok);
        const std::vector<bool> expected = OwnBlocks(chain, s, spb);
        std::vector<bool> walked(expected.size(), false);
        for (int64_t b : mine.blocks) walked[static_cast<size_t>(b)] = true;
        EXPECT_EQ(expected, walked);
        for (int64_t b : mine.blocks) {
            const uint64_t at = static_cast<uint64_t>(b) * spb * 512;
            const uint64_t n = std::min(spb * 512, c.diskSize - at);
            EXPECT_EQ(0, std::memcmp(mine.disk.data() + at, raw.data() + at, n)) << "block " << b;
        }

        // Used space: whole blocks, the partial last one counted by its sectors.
        uint64_t usedOwn = 0;
        for (int64_t b : mine.blocks) usedOwn += std::min(spb, c.diskSize / 512 - static_cast<uint64_t>(b) * spb);
        EXPECT_EQ(usedOwn, own->calcUsedDskSpace());
        EXPECT_GE(own->calcUsedDskSpaceInChain(), own->calcUsedDskSpace());

        // Any block through the chain: the newest copy of each sector.
        Bytes block(spb * 512);
        for (uint64_t b : {uint64_t{0}, blocks / 2, blocks - 1}) {
            ASSERT_TRUE(own->readBlockInChain(static_cast<int64_t>(b), block.data())) << b;
            const uint64_t at = b * spb * 512;
            const uint64_t n = std::min(spb * 512, c.diskSize - at);
            EXPECT_EQ(0, std::memcmp(block.data(), raw.data() + at, n)) << "block " << b;
        }
        EXPECT_FALSE(own->readBlockInChain(static_cast<int64_t>(blocks), block.data()));
    }
}

// A walk stopped after some blocks and resumed in a new iterator from the
// last block written goes on with the next block.
TEST_P(IteratorChains, ResumeContinuesAfterTheLastBlockWritten) {
    const ChainCase& c = GetParam();
    const Chain chain = MakeChain(c.format, c.encrypted, c.diskSize, 1, c.seed + 100);
    for (size_t s = 0; s < chain.sessions.size(); ++s) {
        bool ready = false;
        auto full = NewIterator(chain, s, &ready);
        ASSERT_TRUE(ready);
        const Walk all = WalkAll(*full, c.diskSize, false);
        if (all.blocks.size() < 3) continue;
        auto first = NewIterator(chain, s, &ready);
        const Walk part = WalkAll(*first, c.diskSize, false, 2);
        auto second = NewIterator(chain, s, &ready);
        second->setResumePoint(first->getCurrentBlock(), first->getBeginSector(), first->getEndSector());
        Bytes buffer(static_cast<size_t>(second->getSectorsPerBlock()) * 512);
        ASSERT_EQ(kReplicationBlockRead, second->findNext(buffer.data()));
        EXPECT_EQ(all.blocks[2], second->getCurrentBlock());
        // Resumed on the last block of the walk: nothing follows.
        auto third = NewIterator(chain, s, &ready);
        const int64_t last = all.blocks.back();
        third->setResumePoint(last, last * third->getSectorsPerBlock(), (last + 1) * third->getSectorsPerBlock() - 1);
        EXPECT_EQ(kReplicationEnd, third->findNext(buffer.data()));
        EXPECT_FALSE(third->isStopFlagSet());
        third->setStopFlag();
        EXPECT_TRUE(third->isStopFlagSet());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, IteratorChains,
                         ::testing::Values(ChainCase{"Native", Format::Native, false, 12 * kMiB + 8192, 31},
                                           ChainCase{"NativeEncrypted", Format::Native, true, 10 * kMiB + 512, 32},
                                           ChainCase{"Vhd", Format::Vhd, false, 20 * kMiB + 4096, 33}),
                         ChainCaseName);

TEST(IteratorEdges, DiskWithoutDataHasNothingToWalk) {
    for (Format f : {Format::Native, Format::Vhd}) {
        Chain chain;
        chain.format = f;
        chain.diskSize = 6 * kMiB;
        const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("empty"));
        const std::wstring path = SessionDisk(root, 0, f);
        ASSERT_EQ(0u, WriteSession(chain, path, L"", {}));
        chain.sessions.push_back({path, Bytes(chain.diskSize, 0)});
        bool ready = false;
        auto it = NewIterator(chain, 0, &ready);
        ASSERT_TRUE(ready);
        EXPECT_EQ(0u, it->calcUsedDskSpace());
        EXPECT_EQ(0u, it->calcUsedDskSpaceInChain());
        Bytes buffer(static_cast<size_t>(it->getSectorsPerBlock()) * 512);
        EXPECT_FALSE(it->findFirst(buffer.data()));
        EXPECT_FALSE(it->findFirstInChain(buffer.data()));
        // Every block still reads (as zeros) through the chain.
        ASSERT_TRUE(it->readBlockInChain(1, buffer.data()));
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(IteratorEdges, MissingFileIsNotReady) {
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("missing"));
    CPVHDReaderIterator native(root + L"/disk0000000001.Nox", nullptr, 0, L"");
    EXPECT_FALSE(native.IsReady());
    PUVHDReaderIterator vhd(root + L"/disk0000000001.VHD", 0, L"");
    EXPECT_FALSE(vhd.IsReady());
    Bytes buffer(65536);
    EXPECT_FALSE(native.findFirst(buffer.data()));
    EXPECT_EQ(kReplicationFailed, native.findNext(buffer.data()));
}

TEST(IteratorEdges, EventMessageText) {
    CActiveMsg m;
    EXPECT_EQ(0u, m.GetNumber());
    EXPECT_EQ(0u, m.GetData());
    m.SetText(L"0123456789");
    wchar_t out[16];
    EXPECT_FALSE(m.GetText(out, 10));
    EXPECT_TRUE(m.GetText(out, 11));
    EXPECT_EQ(std::wstring(L"0123456789"), out);
    m.SetData(0x1234567890ull);
    EXPECT_EQ(0x1234567890ull, m.GetData());
}

}  // namespace
