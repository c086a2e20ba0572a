// Golden bytes of the archive's stored records and the chunk bitmap's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ArchiveTestSupport.h"
#include "Formats/ArchiveFormats.h"
#include "Store/ChunkBitmap.h"

using namespace archive;
using archive_test::Hex;

namespace {

// Joins n copies of s and gives an empty string for n of 0. The bitmap test uses it to spell out a
// chunk's words, so Repeat("ffff0000", 16) stands for 64 stored bytes.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Takes the length in bytes, two for each UTF-16 unit, so every unit becomes four hex digits:
// "$DATA" has 5 units and gives 20 digits.
std::string U16Hex(const std::u16string& s) { return Hex(s.data(), s.size() * 2); }

}  // namespace

TEST(ArchiveFormatsTest, FileMetadataHeaderAndStandardInformation) {
    // The integers are stored little-endian: 4096 is 0x00001000 and appears as 00100000. This
    // header takes 12 bytes and the StandardInfo below 64, which gives the offset 76 where the
    // block records start in BlockRecordEnd's test.
    FileMetaHeader h{kFileMetaMagic, kFormatVersion, 4096};
    EXPECT_EQ(
        "07870000"
        "10000000"
        "00100000",
        Hex(&h, sizeof h));

    StandardInfo si;
    // The whole struct is cleared first because the comparison covers sizeof si bytes, padding
    // included. The two zero bytes after m_wCallerValue6 are such a gap, and without the memset
    // they could hold anything.
    std::memset(&si, 0, sizeof si);
    si.m_dwDataFileVersion = 1;
    si.m_dwIncrementalVersion = 3;
    si.m_dwCallerValue1 = 0x11223344;
    si.m_dwCallerValue2 = 5;
    si.m_ullCallerValue3 = 0x0102030405060708ull;
    si.m_ullCallerValue4 = 9;
    // The time's low half comes first, so 0xAABBCCDD is stored as ddccbbaa ahead of the high half
    // 0000d001.
    si.m_stModifiedDateTime = {0xAABBCCDD, 0x01D00000};
    si.m_stArchivedTime = {1, 2};
    si.m_dwCallerValue5 = 7;
    si.m_wCallerValue6 = 0x0A0B;
    si.m_FileType = 2;
    si.dwFileAttributes = 0x20;
    EXPECT_EQ(
        "01000000"
        "03000000"
        "44332211"
        "05000000"
        "0807060504030201"
        "0900000000000000"
        "ddccbbaa0000d001"
        "0100000002000000"
        "07000000"
        "0b0a"
        "0000"
        "02000000"
        "20000000",
        Hex(&si, sizeof si));
}

TEST(ArchiveFormatsTest, BlockHeaderIs536BytesWithTheNameAt16) {
    FMBlockHeader b;
    // Clears the six bytes between BlockType and the name as well as the unused tail of the name,
    // since all of them are compared below.
    std::memset(&b, 0, sizeof b);
    b.DataBlockSizeInBytes = 0x123456789ull;
    b.IsResident = 1;
    b.BlockType = 0x80;
    std::u16string name = u"$DATA";
    std::memcpy(b.BlockName, name.data(), name.size() * 2);
    std::string hex = Hex(&b, sizeof b);
    EXPECT_EQ(536u * 2, hex.size());
    // In hex digits, the record is 536 * 2 = 1072 long. The 16 bytes before the name take 32 and
    // "$DATA" takes 20, so 1020 zeros must follow.
    EXPECT_EQ(
        "8967452301000000"
        "01"
        "80"
        "000000000000" +
            U16Hex(name) + std::string(1072 - 32 - 20, '0'),
        hex);
}

TEST(ArchiveFormatsTest, MasterHeaderAndVersionInformation) {
    MasterHeader m{kMasterMagic, kFormatVersion};
    EXPECT_EQ(
        "ff2a0100"
        "10000000",
        Hex(&m, sizeof m));
    VersionInfo v;
    std::memset(&v, 0, sizeof v);
    v.DataFileVersion = 1;
    v.StartingVersion = 3;
    v.IncrementalVersion = 5;
    std::u16string path = u"C:\\d\\a.txt";
    std::memcpy(v.SourcePath, path.data(), path.size() * 2);
    // Three 4-byte versions come first, then a path field of 1024 bytes. The 10-unit path fills 20
    // of those bytes and the rest must be zero.
    EXPECT_EQ(
        "01000000"
        "03000000"
        "05000000" +
            U16Hex(path) + std::string((1024 - path.size() * 2) * 2, '0'),
        Hex(&v, sizeof v));
    // VersionInfo is 12 + 1024 = 1036 bytes, so it starts at 8, directly after the MasterHeader,
    // and the bitmap follows at 1044 with no gap. A size change in either struct would move the
    // bitmap in stored files.
    EXPECT_EQ(1044u, kVersionInfoOffset + sizeof(VersionInfo));
    EXPECT_EQ(kBitmapOffset, kVersionInfoOffset + sizeof(VersionInfo));
}

TEST(ArchiveFormatsTest, BitmapOfANewFileAfterThreeChunks) {
    CBlockAllocMgr bm;
    // An empty image with the second argument true starts a new bitmap that holds chunk 0 alone.
    // The first CreateNewChunk therefore returns 1, and a returned number is the index of the new
    // chunk.
    ASSERT_TRUE(bm.Init({}, true, kChunkSize, 4096));
    EXPECT_EQ(1u, bm.ChunkCount());
    for (int i = 0; i < 3; ++i) {
        uint32_t n = 0;
        ASSERT_TRUE(bm.CreateNewChunk(&n));
        EXPECT_EQ(static_cast<uint32_t>(i + 1), n);
    }
    bm.SetCluster(256);       // chunk 1, cluster 0: bit 15 of word 0
    bm.SetCluster(256 + 17);  // chunk 1, cluster 17: bit 14 of word 1
    bm.MarkChunkUsed(3);
    std::string bytes = bm.CommitBytes();
    // A 16-byte header comes before the chunks. With 4096-byte clusters a 1048576-byte chunk has
    // 256 clusters, 16 to a 32-bit word, hence 16 words or 64 bytes a chunk. Chunk c starts at 16
    // + 64 * c: 16, 80, 144 and 208.
    ASSERT_EQ(16u + 4 * 64, bytes.size());
    EXPECT_EQ(
        "94260000"
        "00001000"
        "00100000"
        "04000000",
        Hex(bytes.substr(0, 16)));
    // Chunk 0 is full although the test did not mark it. Only the low 16 bits of each word carry
    // clusters, so a full word is 0x0000FFFF and is stored as ffff0000.
    EXPECT_EQ(Repeat("ffff0000", 16), Hex(bytes.substr(16, 64)));
    // Clusters count down from bit 15 within a word. Cluster 17 is word 17 / 16 = 1, bit 15 - 1 =
    // 14, which is 0x4000 and is stored as 00400000.
    EXPECT_EQ(
        "00800000"
        "00400000" +
            Repeat("00000000", 14),
        Hex(bytes.substr(80, 64)));
    EXPECT_EQ(Repeat("00000000", 16), Hex(bytes.substr(144, 64)));
    EXPECT_EQ(Repeat("ffff0000", 16), Hex(bytes.substr(208, 64)));
}

TEST(ArchiveFormatsTest, PendingSlotAndListHeader) {
    PendingHeader h{kPendingMagic, 101};
    EXPECT_EQ(
        "04270000"
        "65000000",
        Hex(&h, sizeof h));
    PendingSlot s;
    std::memset(&s, 0, sizeof s);
    s.Signature = kPendingSlotSignature;
    s.LocalBasePath[0] = u'L';
    s.CloudDirectory[0] = u'\\';
    s.Version = 4;
    s.SecondMark = kPendingSlotMark;
    s.Valid = 1;
    std::string hex = Hex(&s, sizeof s);
    // The first 6 bytes: the 4-byte signature, then 'L' (0x4c) as the first unit of LocalBasePath.
    EXPECT_EQ(
        "94260000"
        "4c00",
        hex.substr(0, 12));
    // LocalBasePath takes 2048 bytes from offset 4, so CloudDirectory starts at 2052. Another 2048
    // bytes lead to Version at 4100. The last comparison runs to the end of the record, so it also
    // fixes the total size at 4112.
    EXPECT_EQ("5c00", hex.substr(2052 * 2, 4));
    EXPECT_EQ(
        "04000000"
        "851a0000"
        "01000000",
        hex.substr(4100 * 2));
}

TEST(ArchiveFormatsTest, DestinationIdentityRecord) {
    DestinationGuidRecord r;
    std::memset(&r, 0, sizeof r);
    r.Magic = kDestinationGuidMagic;
    std::u16string g = u"{ABC}";
    std::memcpy(r.GuidText, g.data(), g.size() * 2);
    // The text field is 80 bytes, or 40 UTF-16 units. "{ABC}" fills 10 of them and the remainder
    // stays zero.
    EXPECT_EQ("106d0100" + U16Hex(g) + std::string((80 - 10) * 2, '0'), Hex(&r, sizeof r));
}

// A non-resident block is followed by one 8-byte entry for each started cluster, a resident block
// by its data bytes themselves. The end offset therefore depends on IsResident as well as on the
// size.
TEST(ArchiveFormatsTest, BlockRecordEndsAndBlockSizes) {
    FMBlockHeader b{};
    b.DataBlockSizeInBytes = 1;
    uint64_t end = 0;
    ASSERT_TRUE(BlockRecordEnd(76, b, 4096, &end));
    EXPECT_EQ(76u + 536 + 8, end);  // one entry for one byte
    b.IsResident = 1;
    b.DataBlockSizeInBytes = 100;
    ASSERT_TRUE(BlockRecordEnd(76, b, 4096, &end));
    EXPECT_EQ(76u + 536 + 100, end);
    // The block is still resident here, and a resident size of 2^31 bytes must be refused.
    b.DataBlockSizeInBytes = 0x80000000ull;
    EXPECT_FALSE(BlockRecordEnd(76, b, 4096, &end));
    for (uint32_t ok : {512u, 4096u, 65536u, 16u}) EXPECT_TRUE(IsSupportedBlockSize(ok)) << ok;
    // 3000 and 12288 do not divide a chunk evenly. 131072 does, but would leave 8 clusters in a
    // chunk, fewer than the 16 of one bitmap word.
    for (uint32_t bad : {0u, 3000u, 131072u, 12288u}) EXPECT_FALSE(IsSupportedBlockSize(bad)) << bad;
}

// A stored image: 1,044 bytes of master fields, then the given bitmap bytes.
static std::string MasterImage(const std::string& bitmap) { return std::string(kBitmapOffset, '\0') + bitmap; }

TEST(ChunkBitmapTest, LoadRules) {
    CBlockAllocMgr writer;
    ASSERT_TRUE(writer.Init({}, true, kChunkSize, 4096));
    uint32_t n = 0;
    ASSERT_TRUE(writer.CreateNewChunk(&n));
    writer.SetCluster(256 + 3);
    std::string bytes = writer.CommitBytes();

    // Each case damages its own copy of one valid two-chunk bitmap, or reads it with another
    // cluster size. Bytes 12 to 15 hold the chunk count: a count of 3 needs 16 + 3 * 64 = 208
    // bytes, while the image holds 144.
    struct Case {
        const char* what;
        uint32_t clusterSize;
        std::function<void(std::string&)> damage;
        bool loads;
    } cases[] = {
        {"as written", 4096, [](std::string&) {}, true},
        {"another block size", 8192, [](std::string&) {}, false},
        {"wrong signature", 4096, [](std::string& b) { b[0] = 1; }, false},
        {"chunk count 0", 4096, [](std::string& b) { std::memset(&b[12], 0, 4); }, false},
        {"count past the end", 4096, [](std::string& b) { b[12] = 3; }, false},
        {"cut short", 4096, [](std::string& b) { b.resize(b.size() - 1); }, false},
    };
    for (auto& c : cases) {
        std::string b = bytes;
        c.damage(b);
        CBlockAllocMgr reader;
        EXPECT_EQ(c.loads, reader.Init(MasterImage(b), false, kChunkSize, c.clusterSize) == TRUE) << c.what;
    }
}

TEST(ChunkBitmapTest, ChunkZeroIsAlwaysSetAndHighBitsAreIgnored) {
    CBlockAllocMgr writer;
    ASSERT_TRUE(writer.Init({}, true, kChunkSize, 65536));  // 16 clusters: one word per chunk
    uint32_t n = 0;
    ASSERT_TRUE(writer.CreateNewChunk(&n));
    std::string bytes = writer.CommitBytes();
    ASSERT_EQ(16u + 8, bytes.size());
    // Turns the stored word of chunk 0 from 0xFFFF into 0xFF00. The reader must still report no
    // free cluster there, which keeps chunk 0 from being handed out.
    bytes[16] = 0;           // stored chunk 0 with clear bits
    bytes[20 + 2] = '\xFF';  // high bits of chunk 1's word
    bytes[20 + 3] = '\xFF';
    bytes[20] = 0x01;  // cluster 15 of chunk 1
    CBlockAllocMgr reader;
    ASSERT_TRUE(reader.Init(MasterImage(bytes), false, kChunkSize, 65536));
    EXPECT_EQ(0u, reader.FreeCount(0));
    // Only bit 0 of the low half counts, and it stands for cluster 15, so 16 - 1 = 15 clusters are
    // free. Counting the high bits as well would give a different number.
    EXPECT_EQ(15u, reader.FreeCount(1));
    EXPECT_TRUE(reader.IsClusterSet(16 + 15));
    EXPECT_FALSE(reader.IsClusterSet(16 + 14));
}

TEST(ChunkBitmapTest, FreeChunksAndClustersBeyondTheCount) {
    CBlockAllocMgr bm;
    ASSERT_TRUE(bm.Init({}, true, kChunkSize, 4096));
    // A result of 0 means that no chunk has enough free clusters. It cannot be confused with a
    // real chunk, as chunk 0 is always full.
    EXPECT_EQ(0u, bm.FindFreeChunk(256));  // chunk 0 only
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(bm.CreateNewChunk(&a));
    ASSERT_TRUE(bm.CreateNewChunk(&b));
    EXPECT_EQ(1u, bm.FindFreeChunk(256));
    bm.SetCluster(256 + 10);
    bm.SetCluster(512 + 10);
    EXPECT_EQ(0u, bm.FindFreeChunk(256));  // every chunk partly used
    // Chunks 1 and 2 both have 255 clusters free, and the lower index is returned.
    EXPECT_EQ(1u, bm.FindFreeChunk(255));
    bm.ClearCluster(256 * 9);  // beyond the chunk count: nothing changes
    bm.SetCluster(256 * 9);
    EXPECT_EQ(3u, bm.ChunkCount());
    bm.ClearCluster(256 + 10);
    EXPECT_EQ(1u, bm.FindFreeChunk(256));
    bm.MarkChunkUsed(1);
    EXPECT_EQ(0u, bm.FreeCount(1));
    bm.ClearChunk(1);
    EXPECT_EQ(256u, bm.FreeCount(1));
}

TEST(ChunkBitmapTest, UnsupportedBlockSizesAreRefused) {
    CBlockAllocMgr bm;
    EXPECT_FALSE(bm.Init({}, true, kChunkSize, 3000));
    EXPECT_FALSE(bm.Init({}, true, kChunkSize, 131072));
    // The cluster size is valid here, but a chunk size of 4096 is refused.
    EXPECT_FALSE(bm.Init({}, true, 4096, 4096));
}
