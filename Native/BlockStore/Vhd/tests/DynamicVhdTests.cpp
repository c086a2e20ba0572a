// The dynamic VHD disk: the file it writes field by field, reading and writing
// through the block map, the trailing footer, pre-allocation, failures and the
// checks of files it opens.
#include <cstdlib>
#include <ctime>

#include "BlockIo/MemPool.h"
#include "FakeVolumes.h"
#include "FaultFs.h"
#include "SectorSize.h"
#include "Vhd/VhdEnvironment.h"
#include "VhdTestUtil.h"

using namespace vhdtest;

namespace {

// Drives CDynamicVHD directly on a mapped X: volume, then checks the raw file on the host or reads
// it again through CVHDImage.
class DynamicVhd : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = MapDrive(L'X', "dyn");
        // Most offsets below assume 512-byte destination sectors; the tests on 4 KiB sectors
        // override this after SetUp.
        plat::SetSectorSizeOverride(512);
    }
    void TearDown() override { plat::SetSectorSizeOverride(0); }

    std::wstring Path(const std::wstring& name = L"disk0000000001.VHD") {
        const std::wstring p = L"X:\\dest\\VStore\\S0000000001\\" + name;
        MakeFolderOf(p);
        return p;
    }
    // Creates a disk of size bytes and leaves it open.
    void CreateDisk(CDynamicVHD& disk, CVhdBlockMap& map, const std::wstring& path, uint64_t size) {
        const VHD_CREATE_PARAMS p = Params(size);
        // Callers declare the map before the disk, so the disk is destroyed first and is not left
        // with a map that is gone. Disposition 1 refuses a file that exists, hence the distinct
        // names in tests that loop.
        ASSERT_EQ(0u, disk.Create(path.c_str(), 1, &map, &p)) << std::hex << disk.GetLastErrorCode();
    }

    std::string host_;
};

}  // namespace

TEST_F(DynamicVhd, A100MiBDiskIsWrittenWithTheSystemsValues) {
    const std::wstring path = Path();
    const char* oldTz = std::getenv("TZ");
    setenv("TZ", "JST-9", 1);  // the stamp is on UTC whatever the zone
    tzset();
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    {
        CVhdBlockMap map;
        CDynamicVHD disk;
        CreateDisk(disk, map, path, 100 * kMiB);
        // 100 MiB are 50 blocks, but the table is filled up to a whole sector of 128 four-byte
        // entries, and the map grows to the table. A stored block is one bitmap sector (4096
        // sectors at one bit each) and 2 MiB of data.
        EXPECT_EQ(128u, map.Count());
        EXPECT_EQ(2097664u, disk.GetStoredBlockLength());
        ASSERT_EQ(0u, disk.Close());
    }
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    if (oldTz)
        setenv("TZ", oldTz, 1);
    else
        unsetenv("TZ");
    tzset();

    const std::string f = ReadHostFile(HostPath(path));
    ASSERT_EQ(1536u + 512u + 512u, f.size());  // header area, BAT of 128 entries, footer
    const std::string footer = f.substr(f.size() - 512);
    EXPECT_EQ(footer, f.substr(0, 512));  // the copy at offset 0
    EXPECT_EQ("conectix", footer.substr(0, 8));
    EXPECT_EQ(2u, Be32(footer, 8));
    EXPECT_EQ(0x00010000u, Be32(footer, 12));
    EXPECT_EQ(512u, Be64(footer, 16));
    const uint32_t stamp = Be32(footer, 24);
    // 946684800 is the start of the year 2000 in UTC as Unix time, from which VHD stamps count.
    // The stamp must lie between the clock readings taken around the creation, so the check holds
    // however long that took.
    EXPECT_GE(int64_t{stamp}, before - 946684800);
    EXPECT_LE(int64_t{stamp}, after - 946684800);
    EXPECT_EQ(std::string("Wyt\0", 4), footer.substr(28, 4));
    EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), footer.substr(32, 4));
    EXPECT_EQ("Wi2k", footer.substr(36, 4));
    EXPECT_EQ(100 * kMiB, Be64(footer, 40));
    EXPECT_EQ(100 * kMiB, Be64(footer, 48));
    EXPECT_EQ(3u, Be32(footer, 60));
    // The checksum covers the sector with its own field taken as zero, so the copy is cleared
    // there before the sum is compared.
    std::string zeroed = footer;
    std::memset(&zeroed[64], 0, 4);
    EXPECT_EQ(CalcChecksum(zeroed.data(), 512), Be32(footer, 64));
    EXPECT_EQ(0, footer[84]);
    EXPECT_EQ(std::string(427, '\0'), footer.substr(85));

    const std::string h = f.substr(512, 1024);
    EXPECT_EQ("cxsparse", h.substr(0, 8));
    EXPECT_EQ(~0ull, Be64(h, 8));
    EXPECT_EQ(1536u, Be64(h, 16));
    EXPECT_EQ(0x00010000u, Be32(h, 24));
    EXPECT_EQ(128u, Be32(h, 28));
    EXPECT_EQ(0x00200000u, Be32(h, 32));
    std::string hz = h;
    std::memset(&hz[36], 0, 4);
    EXPECT_EQ(CalcChecksum(hz.data(), 1024), Be32(h, 36));
    // A dynamic disk has no parent: id, time stamp, name and locator entries stay zero to the end
    // of the header.
    EXPECT_EQ(std::string(1024 - 40, '\0'), h.substr(40));
    EXPECT_EQ(std::string(512, '\xFF'), f.substr(1536, 512));
}

TEST_F(DynamicVhd, StoredBlocksAreAppendedWithAFullBitmap) {
    const std::wstring path = Path();
    std::vector<uint8_t> model(100 * kMiB, 0);
    {
        CVhdBlockMap map;
        CDynamicVHD disk;
        CreateDisk(disk, map, path, 100 * kMiB);
        ASSERT_EQ(0u, WriteAt(disk, 5 * kBlock + 4096, 8192, 1, &model));  // block 5 first
        ASSERT_EQ(0u, WriteAt(disk, 0, 512, 2, &model));                   // then block 0
        ASSERT_EQ(0u, disk.Close());
    }
    const std::string f = ReadHostFile(HostPath(path));
    ASSERT_EQ(2048u + 2 * 2097664u + 512u, f.size());
    // Places go by the order of writing, not by block number: block 5 gets sector 4, right after
    // the table, and block 0 gets 2099712 / 512 = sector 4101. Block 1 keeps the unused mark.
    EXPECT_EQ(2048u / 512, Be32(f, 1536 + 5 * 4));
    EXPECT_EQ((2048u + 2097664u) / 512, Be32(f, 1536));
    EXPECT_EQ(0xFFFFFFFFu, Be32(f, 1536 + 4));
    // The bitmap marks every sector of the block although only 8 KiB were written: a block is
    // stored whole, with zeros filled in, so no sector of it is left undefined.
    EXPECT_EQ(std::string(512, '\xFF'), f.substr(2048, 512));
    // The block holds zeros around the piece that was written.
    EXPECT_EQ(std::string(4096, '\0'), f.substr(2560, 4096));
    EXPECT_EQ(0, std::memcmp(f.data() + 2560 + 4096, model.data() + 5 * kBlock + 4096, 8192));

    CVHDImage image;
    ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    EXPECT_EQ(model, ReadImage(image, model.size()));
}

TEST_F(DynamicVhd, A3GiBDiskPlacesItsFirstBlockAfterTheTable) {
    const std::wstring path = Path();
    CVhdBlockMap map;
    CDynamicVHD disk;
    CreateDisk(disk, map, path, 3ull << 30);
    // 3 GiB fill 1536 entries exactly, so the table takes 6144 bytes and ends at 1536 + 6144 =
    // 7680, where the first block goes (sector 15).
    EXPECT_EQ(1536u, disk.GetDynamicHeader()->MaxTableEntries);
    ASSERT_EQ(0u, WriteAt(disk, 0, 512, 3));
    ASSERT_EQ(0u, WriteAt(disk, 9 * kBlock, 512, 3));
    VHD_DISK_BITMAP* bitmap = nullptr;
    ASSERT_EQ(0u, disk.GetDiskBitMap(0, &bitmap));
    EXPECT_EQ(kBlock, bitmap->BlockSize);
    EXPECT_EQ(0u, bitmap->FirstBlock);
    EXPECT_EQ(1536u, bitmap->NumberOfBlocks);
    // Bits run from the highest down: block 0 is 0x80 of byte 0, and block 9 is the second bit of
    // byte 1, 0x40.
    EXPECT_EQ(0x80, bitmap->Bitmap[0]);
    EXPECT_EQ(0x40, bitmap->Bitmap[1]);
    EXPECT_EQ(0, bitmap->Bitmap[2]);
    CVirtualHardDisk::FreeDiskBitMap(bitmap);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, disk.GetDiskBitMap((3ull << 30) + 512, &bitmap));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, disk.GetDiskBitMap(0, nullptr));
    ASSERT_EQ(0u, disk.Close());
    const std::string f = ReadHostFile(HostPath(path));
    EXPECT_EQ(7680u / 512, Be32(f, 1536));
    EXPECT_EQ(6144u, 1536u * 4);
}

// A disk whose size is not a whole number of blocks keeps its partial last
// block in the table: 256 MiB + 4 KiB has 128 whole blocks, and the 129th,
// which holds the last 4 KiB, needs a second table sector.
TEST_F(DynamicVhd, ThePartialLastBlockHasATableEntry) {
    struct Case {
        uint64_t size;
        uint32_t entries;
    };
    // 256 MiB + 4 KiB rounds up to 129 blocks, so two table sectors or 256 entries; 1 MiB needs
    // one block and 5 MiB + 512 needs three, and both get the single sector of 128.
    const Case cases[] = {{256 * kMiB + 4096, 256}, {1 * kMiB, 128}, {5 * kMiB + 512, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::wstring path = Path(L"tail" + std::to_wstring(c.size) + L".VHD");
        std::vector<uint8_t> tail;
        {
            CVhdBlockMap map;
            CDynamicVHD disk;
            CreateDisk(disk, map, path, c.size);
            EXPECT_EQ(c.entries, disk.GetDynamicHeader()->MaxTableEntries);
            ASSERT_GE(map.Count(), (c.size + kBlock - 1) / kBlock);
            // This write uses seed 7 and the next overwrites the same bytes with seed 8, so the
            // tail read back proves that the cut write was stored and not merely counted.
            ASSERT_EQ(0u, WriteAt(disk, c.size - 4096, 4096, 7));
            // A write that runs past the end is cut at the disk size.
            ASSERT_EQ(0u, disk.Seek(-4096, nullptr, FILE_END));
            std::vector<uint8_t> big = Pattern(8192, c.size - 4096, 8);
            DWORD done = 0;
            ASSERT_EQ(0u, disk.Write(big.data(), 8192, &done));
            EXPECT_EQ(4096u, done);
            tail.assign(big.begin(), big.begin() + 4096);
            ASSERT_EQ(0u, disk.Close());
        }
        CVHDImage image;
        ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
        ASSERT_TRUE(image.Seek(static_cast<LONGLONG>(c.size - 4096), nullptr, FILE_BEGIN));
        std::vector<uint8_t> got(4096);
        DWORD done = 0;
        ASSERT_TRUE(image.Read(got.data(), 4096, &done));
        EXPECT_EQ(tail, got);
    }
}

TEST_F(DynamicVhd, SeekReadAndWriteBoundaries) {
    const std::wstring path = Path();
    const uint64_t size = 6 * kMiB;
    CVhdBlockMap map;
    CDynamicVHD disk;
    CreateDisk(disk, map, path, size);
    ULONGLONG pos = 0;
    struct SeekCase {
        LONGLONG distance;
        DWORD method;
        DWORD rc;
        ULONGLONG pos;
    };
    // The rows run in order on one disk, each from the position the row before left. A refused
    // seek answers 2 and leaves the position: 511 is no whole sector, 512 past the end and 512
    // before the start are out of range, 7 is no method. The disk size itself is a valid position.
    const SeekCase seeks[] = {
        {512, FILE_CURRENT, 0, 512},
        {512, FILE_CURRENT, 0, 1024},
        {511, FILE_BEGIN, 2, 1024},
        {0, FILE_END, 0, size},
        {512, FILE_END, 2, size},
        {-512, FILE_END, 0, size - 512},
        {-512, FILE_BEGIN, 2, size - 512},
        {0, 7, 2, size - 512},
        {static_cast<LONGLONG>(size), FILE_BEGIN, 0, size},
    };
    for (const SeekCase& s : seeks) {
        SCOPED_TRACE(s.distance);
        EXPECT_EQ(s.rc, disk.Seek(s.distance, &pos, s.method));
        EXPECT_EQ(s.pos, disk.GetPosition());
    }
    std::vector<uint8_t> buf(8192);
    DWORD done = 77;
    ASSERT_EQ(0u, disk.Seek(-4096, nullptr, FILE_END));
    EXPECT_EQ(0u, disk.Read(buf.data(), 4096, &done));
    EXPECT_EQ(4096u, done);
    // A read that starts at the end fails with a count of 0, while one that starts before it and
    // runs over is cut and succeeds.
    EXPECT_EQ(2u, disk.Read(buf.data(), 4096, &done));  // at the disk size
    EXPECT_EQ(0u, done);
    ASSERT_EQ(0u, disk.Seek(-4096, nullptr, FILE_END));
    EXPECT_EQ(0u, disk.Read(buf.data(), 8192, &done));
    EXPECT_EQ(4096u, done);
    ASSERT_EQ(0u, disk.Seek(0, nullptr, FILE_BEGIN));
    EXPECT_EQ(2u, disk.Read(buf.data(), 100, &done));
    EXPECT_EQ(2u, disk.Write(buf.data(), 100, &done));
    ASSERT_EQ(0u, disk.Seek(0, nullptr, FILE_END));
    EXPECT_EQ(2u, disk.Write(buf.data(), 512, &done));

    // Nothing written: every block reads as zeros.
    ASSERT_EQ(0u, disk.Seek(0, nullptr, FILE_BEGIN));
    std::fill(buf.begin(), buf.end(), 0xAB);
    EXPECT_EQ(0u, disk.Read(buf.data(), 8192, &done));
    EXPECT_EQ(std::vector<uint8_t>(8192, 0), buf);

    // A write of 0 bytes answers 87 and gives its pool buffer back.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, disk.Write(buf.data(), 0, &done));
    GlobalMemPool* pool = GetGlobalMemPool(disk.GetStoredBlockLength());
    ASSERT_NE(nullptr, pool);
    std::vector<void*> taken;
    // Taking every buffer with no wait succeeds only if the write above kept none. The pool is
    // shared by the process, so all go back before Close.
    for (DWORD i = 0; i < kGlobalMemPoolBuffers; ++i) {
        taken.push_back(pool->GetWithTimeout(0));
        EXPECT_NE(nullptr, taken.back());
    }
    for (void* p : taken) pool->Put(p);
    EXPECT_EQ(0u, disk.Close());
}

TEST_F(DynamicVhd, ClosingAnOpenedDiskWithoutNewBlocksChangesNothing) {
    const std::wstring path = Path();
    std::vector<uint8_t> model(8 * kMiB, 0);
    {
        CVhdBlockMap map;
        CDynamicVHD disk;
        CreateDisk(disk, map, path, model.size());
        ASSERT_EQ(0u, WriteAt(disk, kBlock, kBlock, 1, &model));
        ASSERT_EQ(0u, disk.Close());
    }
    const std::string before = ReadHostFile(HostPath(path));
    {
        CVhdBlockMap map;
        CDynamicVHD disk;
        ASSERT_EQ(0u, disk.Create(path.c_str(), 3, &map, nullptr)) << std::hex << disk.GetLastErrorCode();
        EXPECT_EQ(model, ReadAll(disk, model.size()));
        // A write into a block the file stores rewrites it in place.
        ASSERT_EQ(0u, WriteAt(disk, kBlock + 512, 1024, 2, &model));
        // Rewriting a stored block moves nothing: the table stays as it is, so the disk is not
        // dirty and the file has the same length after Close.
        EXPECT_FALSE(disk.IsDirty());
        ASSERT_EQ(0u, disk.Close());
    }
    std::string after = ReadHostFile(HostPath(path));
    ASSERT_EQ(before.size(), after.size());
    // The only stored block starts at 2048; its bitmap takes 512 bytes and the piece lies 512
    // bytes into the data.
    EXPECT_EQ(0, std::memcmp(after.data() + 2048 + 512 + 512, model.data() + kBlock + 512, 1024));
    {
        // New blocks of an opened disk: the old footer goes, blocks follow the
        // data, and Close writes the table and a new footer.
        CVHDImage image;
        ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3));
        ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), 3 * kBlock, 4096, 3, &model));
        ASSERT_TRUE(image.Close());
    }
    after = ReadHostFile(HostPath(path));
    // The new block starts where the old footer was and a footer of the same 512 bytes ends the
    // file again, so the growth is exactly one stored block.
    EXPECT_EQ(before.size() + 2097664u, after.size());
    EXPECT_EQ(after.substr(0, 512), after.substr(after.size() - 512));
    CVHDImage image;
    ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3));
    EXPECT_EQ(model, ReadImage(image, model.size()));
}

TEST_F(DynamicVhd, TheTrailingFooterEndsTheFileOnADestinationSector) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = Path();
    std::vector<uint8_t> model(4 * kMiB, 0);
    {
        CVhdBlockMap map;
        CDynamicVHD disk;
        CreateDisk(disk, map, path, model.size());
        ASSERT_EQ(0u, disk.Close());  // data ends at 2048: footer at 4096 - 512
    }
    std::string f = ReadHostFile(HostPath(path));
    EXPECT_EQ(4096u, f.size());
    // 3584 is 4096 - 512: the footer is pushed to the end of the sector, and the bytes from 2048
    // up to it are a gap.
    EXPECT_EQ(f.substr(0, 512), f.substr(3584));
    {
        CVHDImage image;
        ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3));
        ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), 0, 4096, 5, &model));
        ASSERT_TRUE(image.Close());
    }
    // The new block takes the place of the old footer (3584); the data ends at
    // 3584 + 2097664 = 2101248, a whole number of 4 KiB sectors: one more sector.
    f = ReadHostFile(HostPath(path));
    EXPECT_EQ(2101248u + 4096u, f.size());
    EXPECT_EQ(f.substr(0, 512), f.substr(f.size() - 512));
    CVHDImage image;
    ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3));
    EXPECT_EQ(model, ReadImage(image, model.size()));
}

TEST_F(DynamicVhd, PreAllocationGrowsTheFileAheadOfTheData) {
    const std::wstring path = Path();
    CVhdBlockMap map;
    CDynamicVHD disk;
    constexpr uint64_t kStep = 64 * kMiB;
    // The expected size is set before Create and so before any block is written. An expected 640
    // MiB gives a step of 64 MiB.
    disk.SetExpectedDataSize(10 * kStep);
    EXPECT_EQ(static_cast<LONGLONG>(kStep), disk.GetPreAllocStep());
    CreateDisk(disk, map, path, 64 * kMiB);
    ASSERT_EQ(0u, WriteAt(disk, 0, 4096, 1));
    const uint64_t dataEnd = 2048 + 2097664;
    EXPECT_EQ(2048u + kStep, HostFileSize(path));
    // The reserve is the disk's, as the grown file's clusters are where the
    // images come from, not a hole that the writes must fill block by block.
    EXPECT_GE(HostAllocatedBytes(path), 2048u + kStep);
    // The tail is what the reserve has left behind the first block: 64 MiB less one stored block
    // of 2097664 bytes, 65011200.
    EXPECT_EQ(static_cast<LONGLONG>(2048 + kStep - dataEnd), disk.GetPreAllocatedTail());
    ULONGLONG used = 0;
    ASSERT_TRUE(disk.GetUsedFileSize(&used));
    // The used size counts to the end of the data and leaves out the reserve, though the file on
    // the host is longer.
    EXPECT_EQ(dataEnd, used);
    ASSERT_EQ(0u, WriteAt(disk, kBlock, 4096, 2));  // lands inside the reserve
    // Block 1 fits in the tail, so the file does not grow a second time.
    EXPECT_EQ(2048u + kStep, HostFileSize(path));
    ASSERT_EQ(0u, disk.Close());
    // Close cuts the file back to the two blocks and puts the footer right behind them.
    EXPECT_EQ(2048u + 2 * 2097664u + 512u, HostFileSize(path));
    EXPECT_LT(HostAllocatedBytes(path), HostFileSize(path) + kMiB) << "the close gives the rest of the reserve back";

    // With the expected size already reached, blocks follow each other directly.
    const std::wstring small = Path(L"small.VHD");
    CVhdBlockMap map2;
    CDynamicVHD disk2;
    disk2.SetExpectedDataSize(kMiB);
    CreateDisk(disk2, map2, small, 64 * kMiB);
    ASSERT_EQ(0u, WriteAt(disk2, 0, 4096, 1));
    EXPECT_EQ(2048u + 2097664u, HostFileSize(small));
    ASSERT_EQ(0u, WriteAt(disk2, kBlock, 4096, 1));
    EXPECT_EQ(2048u + 2 * 2097664u, HostFileSize(small));
    ASSERT_EQ(0u, disk2.Close());
}

// A reserve the disk cannot hold, even the smaller one above the minimal free
// space: the write that needs it fails as a full disk, and the file neither
// grew nor keeps anything reserved; with room again the write goes through.
TEST_F(DynamicVhd, AReserveTheDiskCannotHoldFailsTheWriteAndLeavesTheFile) {
    const std::wstring path = Path();
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    CVhdBlockMap map;
    CDynamicVHD disk;
    disk.SetExpectedDataSize(640 * kMiB);
    CreateDisk(disk, map, path, 16 * kMiB);
    const uint64_t size = HostFileSize(path);
    nox_test::FaultSpec full;
    // The fault must hold for each try: after the full step the disk tries the smaller reserve,
    // and one success there would let the write through. Only allocation fails; plain writes would
    // still work.
    full.count = nox_test::FaultSpec::kForever;
    full.error = ERROR_DISK_FULL;
    full.ops = nox_test::kOpAllocate;
    fs.InjectFault(full);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), WriteAt(disk, 0, 4096, 1));
    EXPECT_GE(fs.FaultsInjected(), 2u) << "the step, then what is free";
    EXPECT_EQ(size, HostFileSize(path));
    EXPECT_LT(HostAllocatedBytes(path), size + kMiB);
    // GetBlockStatus sets the flag only for a stored block, so it has to start as FALSE.
    BOOL allocated = FALSE;
    EXPECT_EQ(0u, disk.GetBlockStatus(0, &allocated));
    EXPECT_FALSE(allocated);
    fs.ClearFaults();
    // The model starts from zeros without the failed write, so any seed 1 byte left in the file
    // would show as a difference.
    std::vector<uint8_t> model(16 * kMiB, 0);
    ASSERT_EQ(0u, WriteAt(disk, 0, 4096, 3, &model));
    EXPECT_GT(HostFileSize(path), size + 2097664u) << "the reserve is made now";
    ASSERT_EQ(0u, disk.Close());
    CVHDImage image;
    ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    EXPECT_EQ(model, ReadImage(image, model.size()));
}

TEST_F(DynamicVhd, ADiskFullWriteWithSpaceLeftIsTold) {
    const std::wstring path = Path();
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    CVhdBlockMap map;
    CDynamicVHD disk;
    CreateDisk(disk, map, path, 16 * kMiB);
    // The first write puts half its bytes in the file and then reports a full disk. As the volume
    // still has free space, the disk answers with its own code in place of the Win32 one.
    fs.ShortWrite(1, nox_test::FaultSpec::kHalf, ERROR_DISK_FULL);
    EXPECT_EQ(VHD_ERR_DISK_FULL_WITH_SPACE, WriteAt(disk, 0, 4096, 1));
    EXPECT_EQ(VHD_ERR_DISK_FULL_WITH_SPACE, disk.GetLastErrorCode());
    // The failed block is not in the map, so nothing names its half-written bytes.
    BOOL allocated = FALSE;
    EXPECT_EQ(0u, disk.GetBlockStatus(0, &allocated));
    EXPECT_FALSE(allocated);
    fs.ClearFaults();
    std::vector<uint8_t> model(16 * kMiB, 0);
    // The retry uses another seed, so bytes left from the half-written block would be told from
    // the new ones when the file is read.
    ASSERT_EQ(0u, WriteAt(disk, 0, 4096, 2, &model));
    ASSERT_EQ(0u, disk.Close());
    CVHDImage image;
    ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    EXPECT_EQ(model, ReadImage(image, model.size()));
}

TEST_F(DynamicVhd, ThroughputNeedsACreatedDisk) {
    CDynamicVHD disk;
    // The throttle comes with the created disk; before that there is nothing to set the limit on,
    // and the call answers FALSE.
    EXPECT_FALSE(disk.SetMaxWriteThroughput(1 << 20));
    CVhdBlockMap map;
    CreateDisk(disk, map, Path(), 4 * kMiB);
    EXPECT_TRUE(disk.SetMaxWriteThroughput(1 << 20));
    ASSERT_NE(nullptr, disk.GetThrottle());
    EXPECT_EQ(1u << 20, disk.GetThrottle()->GetLimit());
    EXPECT_EQ(0u, disk.Close());
}

TEST_F(DynamicVhd, BadArgumentsNeverTouchTheFile) {
    const std::wstring path = Path();
    // These four bytes stand for a file that was there before; they must survive every refused
    // call, including the create that gets as far as finding the file.
    WriteHostFile(HostPath(path), "keep", 4);
    CVhdBlockMap map;
    CDynamicVHD disk;
    const VHD_CREATE_PARAMS p = Params(4 * kMiB);
    EXPECT_EQ(2u, disk.Create(path.c_str(), 2, &map, &p));  // CREATE_ALWAYS would truncate
    EXPECT_EQ(VHD_ERR_BAD_ARGUMENT, disk.GetLastErrorCode());
    EXPECT_EQ(2u, disk.Create(path.c_str(), 1, &map, nullptr));
    EXPECT_EQ(2u, disk.Create(nullptr, 3, &map, nullptr));
    EXPECT_EQ(VHD_ERR_BAD_ARGUMENT, disk.GetLastErrorCode());
    EXPECT_EQ("keep", ReadHostFile(HostPath(path)));
    EXPECT_EQ(2u, disk.Create(path.c_str(), 1, &map, &p));  // exists already
    EXPECT_EQ(ERROR_FILE_EXISTS, disk.GetLastErrorCode());
    EXPECT_EQ("keep", ReadHostFile(HostPath(path)));
}

TEST_F(DynamicVhd, FailuresToOpenAreReportedOncePerFileAndCode) {
    ActivityCapture capture;
    CActiveMsg message;
    const std::wstring path = Path(L"missing.VHD");
    // Each turn has a new disk and a new map, so the record of what was already reported cannot
    // belong to the disk object. Two failures give one entry.
    for (int i = 0; i < 2; ++i) {
        CVhdBlockMap map;
        CDynamicVHD disk;
        disk.SetEventMessage(&message);
        EXPECT_EQ(2u, disk.Create(path.c_str(), 3, &map, nullptr));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, disk.GetLastErrorCode());
    }
    ASSERT_EQ(1u, ActivityCapture::Entries().size());
    EXPECT_EQ(4114u, ActivityCapture::Entries()[0].messageId);
    EXPECT_EQ(2u, ActivityCapture::Entries()[0].severity);
    EXPECT_EQ(path, ActivityCapture::Entries()[0].firstArg);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ActivityCapture::Entries()[0].secondArg);
}

// Every size and offset of an opened file is checked against the file.
TEST_F(DynamicVhd, DamagedFilesAreRefused) {
    const std::wstring path = Path();
    {
        CVhdBlockMap map;
        CDynamicVHD disk;
        CreateDisk(disk, map, path, 8 * kMiB);
        // Block 0 is stored in the good file, so the table cases have an entry to damage and the
        // status check after a refused open has something to get wrong.
        ASSERT_EQ(0u, WriteAt(disk, 0, 4096, 1));
        ASSERT_EQ(0u, disk.Close());
    }
    const std::string good = ReadHostFile(HostPath(path));
    // Recomputes the header checksum after the change, so that the open gets past it and must find
    // fault with the value itself.
    auto setHeader = [](std::string& f, size_t offset, uint32_t value) {
        const uint32_t be = __builtin_bswap32(value);
        std::memcpy(&f[512 + offset], &be, 4);
        std::memset(&f[512 + 36], 0, 4);
        const uint32_t sum = __builtin_bswap32(CalcChecksum(f.data() + 512, 1024));
        std::memcpy(&f[512 + 36], &sum, 4);
    };
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        DWORD code;
    };
    // 0x10000000 entries of 4 bytes would be a 1 GiB table in a file of about 2 MiB; 0x00300000 is
    // 3 MiB, no power of two. A zero entry names sector 0, the footer copy, and bytes of 0x7F name
    // a sector far past the end.
    const Case cases[] = {
        {"footer checksum", [](std::string& f) { f[f.size() - 100] ^= 1; }, VHD_ERR_FOOTER},
        {"header checksum", [](std::string& f) { f[512 + 100] ^= 1; }, VHD_ERR_HEADER_CHECKSUM},
        {"short file", [](std::string& f) { f.resize(300); }, VHD_ERR_FOOTER},
        {"huge table", [&](std::string& f) { setHeader(f, 28, 0x10000000); }, ERROR_INVALID_DATA},
        {"odd block size", [&](std::string& f) { setHeader(f, 32, 0x00300000); }, ERROR_INVALID_DATA},
        {"BAT into the header", [](std::string& f) { std::memset(&f[1536], 0, 4); }, ERROR_INVALID_DATA},
        {"BAT past the end", [](std::string& f) { std::memset(&f[1536], 0x7F, 4); }, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = good;
        c.damage(f);
        WriteHostFile(HostPath(path), f.data(), f.size());
        CVhdBlockMap map;
        CDynamicVHD disk;
        EXPECT_EQ(2u, disk.Create(path.c_str(), 3, &map, nullptr));
        EXPECT_EQ(c.code, disk.GetLastErrorCode());
        BOOL allocated = FALSE;
        // A refused open leaves no entry in the map, so the disk reports block 0 as not stored,
        // although the file may hold it.
        EXPECT_EQ(0u, disk.GetBlockStatus(0, &allocated));
        EXPECT_FALSE(allocated);
    }
    WriteHostFile(HostPath(path), good.data(), good.size());
    // A left-over undo point is checked first: an incomplete one (a crash
    // while it was written) is deleted and the disk opens as it is.
    WriteHostFile(HostPath(path + L".undo"), "x", 1);
    CVhdBlockMap map;
    CDynamicVHD disk;
    EXPECT_EQ(0u, disk.Create(path.c_str(), 3, &map, nullptr));
    EXPECT_FALSE(plat::PathExists(path + L".undo"));
    disk.Close();
}

// Unbuffered (and write-through) files, on 512-byte and 4 KiB sectors, where
// the file layer rounds every transfer to whole sectors.
TEST_F(DynamicVhd, UnbufferedFilesOnLargeSectorsRoundTrip) {
    VhdOpenSettings unbuffered;
    unbuffered.buffering = FALSE;
    unbuffered.writeThrough = TRUE;
    // The settings stay in force until null is passed at the end, so they cover the files of both
    // sector sizes and the reopening through CVHDImage.
    SetVhdOpenSettingsForTesting(&unbuffered);
    for (const DWORD sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        plat::SetSectorSizeOverride(sector);
        const std::wstring path = Path(L"unbuffered" + std::to_wstring(sector) + L".VHD");
        // The size is no multiple of 4 KiB, so on large sectors the last write ends inside a
        // sector and the file layer has to round it.
        const uint64_t size = 5 * kMiB + 512;
        std::vector<uint8_t> model(size, 0);
        {
            CVhdBlockMap map;
            CDynamicVHD disk;
            disk.SetExpectedDataSize(size);
            CreateDisk(disk, map, path, size);
            EXPECT_FALSE(disk.IsBuffered());
            ASSERT_EQ(0u, WriteAt(disk, 512, 1536, 1, &model));
            // One call writes 512 bytes into block 0, which is stored already, and 3584 into block
            // 1, which is new.
            ASSERT_EQ(0u, WriteAt(disk, kBlock - 512, 4096, 2, &model));  // across a block boundary
            ASSERT_EQ(0u, WriteAt(disk, size - 512, 512, 3, &model));
            ASSERT_EQ(0u, WriteAt(disk, 1024, 512, 4, &model));  // in place
            EXPECT_EQ(model, ReadAll(disk, size));
            ASSERT_EQ(0u, disk.Close());
        }
        EXPECT_EQ(0u, HostFileSize(path) % sector);
        CVHDImage image;
        ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
        EXPECT_EQ(model, ReadImage(image, size));
        // Block 2 was stored by the write to the last sector, at 5 MiB, so this one changes it in
        // place after the reopen.
        ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), 2 * kBlock, 512, 5, &model));
        ASSERT_TRUE(image.Close());
        CVHDImage again;
        ASSERT_TRUE(again.Create(path.c_str(), nullptr, 3)) << std::hex << again.GetErrorCode();
        EXPECT_EQ(model, ReadImage(again, size));
    }
    SetVhdOpenSettingsForTesting(nullptr);
}

// Disks of other programs may use other block sizes: the disk reads and
// extends them with their own size, and borrows buffers long enough for it
// even after 2 MiB disks made the process's first pool.
TEST_F(DynamicVhd, DisksWithOtherBlockSizesAreReadAndExtended) {
    const uint64_t size = 16 * kMiB;
    {
        CVhdBlockMap map;
        CDynamicVHD first;  // the first pool: buffers for 2 MiB blocks
        CreateDisk(first, map, Path(L"first.VHD"), 4 * kMiB);
        ASSERT_EQ(0u, WriteAt(first, 0, 4096, 1));
        ASSERT_EQ(0u, first.Close());
    }
    // The header is patched while the file stores no block, so nothing lies in the old layout. The
    // 128 entries made for 2 MiB blocks are enough for both sizes: 16 MiB need 2 entries at 8 MiB
    // and 32 at 512 KiB.
    for (const DWORD blockSize : {8u << 20, 512u << 10}) {
        SCOPED_TRACE(blockSize);
        const std::wstring path = Path(L"bs" + std::to_wstring(blockSize) + L".VHD");
        {
            CVhdBlockMap map;
            CDynamicVHD disk;
            CreateDisk(disk, map, path, size);
            ASSERT_EQ(0u, disk.Close());
        }
        std::string f = ReadHostFile(HostPath(path));
        const uint32_t be = __builtin_bswap32(blockSize);
        std::memcpy(&f[512 + 32], &be, 4);
        std::memset(&f[512 + 36], 0, 4);
        const uint32_t sum = __builtin_bswap32(CalcChecksum(f.data() + 512, 1024));
        std::memcpy(&f[512 + 36], &sum, 4);
        WriteHostFile(HostPath(path), f.data(), f.size());

        std::vector<uint8_t> model(size, 0);
        {
            CVHDImage image;
            ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
            CDynamicVHD* disk = static_cast<CDynamicVHD*>(image.GetDisk(0));
            // One bit per sector, rounded up to bytes and then to sectors: 8 MiB has 16384 sectors
            // and needs 2048 bytes; 512 KiB has 1024 and needs 128, which takes 512.
            const DWORD bitmapBytes = ((blockSize / 512 + 7) / 8 + 511) / 512 * 512;
            EXPECT_EQ(bitmapBytes + blockSize, disk->GetStoredBlockLength());
            ASSERT_EQ(0u, WriteAt(*disk, blockSize + 4096, 8192, 2, &model));
            // At 8 MiB this is block 1 again, rewritten whole in place; at 512 KiB it is block 31
            // and newly stored.
            ASSERT_EQ(0u, WriteAt(*disk, size - blockSize, blockSize, 3, &model));
            ASSERT_EQ(0u, WriteAt(*disk, size - 512, 512, 4, &model));
            EXPECT_EQ(model, ReadAll(*disk, size));
            ASSERT_TRUE(image.Close());
        }
        CVHDImage image;
        ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
        EXPECT_EQ(model, ReadImage(image, size));
    }
}

// The kind of destination chooses how the file is opened: system buffering
// on local disks and shared folders, unbuffered and write-through on USB.
TEST_F(DynamicVhd, TheDestinationKindChoosesTheBuffering) {
    nox_test::FakeVolumes fake;
    struct Case {
        const char* mount;
        BOOL buffered;
        BOOL writeThrough;
    };
    const Case cases[] = {{"usbdisk", FALSE, TRUE}, {"stick", FALSE, TRUE}, {"nas", TRUE, FALSE}, {"fw", FALSE, TRUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        const std::wstring path = plat::FromUtf8(fake.Mount(c.mount)) + L"\\disk0000000001.VHD";
        (void)plat::Fs().Delete(path);  // it may be missing
        CVhdBlockMap map;
        CDynamicVHD disk;
        CreateDisk(disk, map, path, 4 * kMiB);
        EXPECT_EQ(c.buffered, disk.IsBuffered());
        // Write-through is compared for unbuffered files only.
        if (!c.buffered) {
            EXPECT_EQ(c.writeThrough, disk.IsWriteThrough());
        }
        std::vector<uint8_t> model(4 * kMiB, 0);
        ASSERT_EQ(0u, WriteAt(disk, 4096, 4096, 1, &model));
        ASSERT_EQ(0u, disk.Close());
        CVHDImage image;
        ASSERT_TRUE(image.Create(path.c_str(), nullptr, 3));
        EXPECT_EQ(model, ReadImage(image, model.size()));
    }
}
