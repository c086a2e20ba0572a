// Raw block transfer, hole reuse and block location queries on images laid
// out by hand: records of chosen lengths at chosen sectors, so that every
// placement rule of the merge write can be seen at work.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../../BlockIo/tests/BsLogText.h"
#include "Errors.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/HoleStackFile.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

constexpr DWORD kBlock = VHD2_BLOCK_SIZE;

// An image object whose chain is put together by the test.
class HandImage : public CDynamicVHD2 {
public:
    using CDynamicVHD2::m_vtDiskList;

    ~HandImage() override { ReleaseChain(); }

    // Adds a chain entry: an image file of fileSectors sectors (header space
    // included) and an index of blocks entries, all unwritten.
    void AddImage(const std::wstring& path, DWORD blocks, ULONGLONG dataEndSector) {
        VHD2_DISK_ENTRY e;
        e.hdr.SetMagic();
        e.hdr.SetDiskType(VHD2_DISK_TYPE);
        e.hdr.SetBlockSize(kBlock);
        e.hdr.SetHeaderSize(VHD2_HEADER_SIZE);
        e.hdr.SetDiskSize(static_cast<ULONGLONG>(blocks) * kBlock);
        e.hdr.SetBATOffset(dataEndSector * VHD2_SECTOR);
        e.hFile = QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL);
        ASSERT_NE(QX_INVALID_HANDLE, e.hFile);
        ASSERT_TRUE(QxSeekFile(e.hFile, static_cast<LONGLONG>(dataEndSector * VHD2_SECTOR), nullptr, FILE_BEGIN));
        ASSERT_TRUE(QxSetEndOfFile(e.hFile));
        e.strImagePath = path;
        e.strIndexPath = path + L".idx";
        e.hIndexFile = new CIndexFile();
        ASSERT_EQ(0u, e.hIndexFile->Open(e.strIndexPath, blocks, INDEX_FLAG_CREATE | INDEX_FLAG_WRITE, FALSE));
        for (DWORD b = 0; b < blocks; ++b) ASSERT_EQ(0u, e.hIndexFile->SetEntry(b, SIBAT_UNWRITTEN));
        m_vtDiskList.push_back(e);
        if (m_vtDiskList.size() == 1) {
            m_ulBlockCount = blocks;
            m_ulSectorSize = VHD2_SECTOR;
            m_bCacheBypass = 1;
            m_ulRecordBufferSize = 2 * kBlock;
            ASSERT_TRUE(m_recordBuffer.Allocate(m_ulRecordBufferSize + VHD2_RECORD_HEADER_SIZE));
        }
    }

    void SetEntry(size_t image, DWORD block, SIBAT_ENTRY entry) {
        ASSERT_EQ(0u, m_vtDiskList[image].hIndexFile->SetEntry(block, entry));
    }
    SIBAT_ENTRY Entry(size_t image, DWORD block) {
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        EXPECT_EQ(0u, m_vtDiskList[image].hIndexFile->GetEntry(block, &e));
        return e;
    }
    ULONGLONG DataEnd() const { return m_vtDiskList[0].hdr.BATOffset(); }
    DWORD Finalize() const { return m_vtDiskList[0].ulFinalizeOnClose; }

    // Writes a record of lengthSectors sectors whose payload is fill.
    void PutRecord(size_t image, ULONGLONG sector, DWORD lengthSectors, BYTE fill) {
        std::vector<BYTE> r = Record(lengthSectors, fill);
        ASSERT_TRUE(
            QxSeekFile(m_vtDiskList[image].hFile, static_cast<LONGLONG>(sector * VHD2_SECTOR), nullptr, FILE_BEGIN));
        DWORD done = 0;
        ASSERT_TRUE(QxWriteFile(m_vtDiskList[image].hFile, r.data(), static_cast<DWORD>(r.size()), &done));
    }
    std::vector<BYTE> ReadAt(size_t image, ULONGLONG sector, DWORD bytes) {
        std::vector<BYTE> out(bytes);
        EXPECT_TRUE(
            QxSeekFile(m_vtDiskList[image].hFile, static_cast<LONGLONG>(sector * VHD2_SECTOR), nullptr, FILE_BEGIN));
        DWORD done = 0;
        EXPECT_TRUE(QxReadFile(m_vtDiskList[image].hFile, out.data(), bytes, &done));
        out.resize(done);
        return out;
    }

    // A record image of lengthSectors sectors: header with a stored size that
    // fills the slot, payload bytes of fill.
    static std::vector<BYTE> Record(DWORD lengthSectors, BYTE fill) {
        const DWORD length = lengthSectors * VHD2_SECTOR;
        std::vector<BYTE> r(length, fill);
        VHD2_RECORD_HEADER h{};
        h.dwMethod = 1;
        h.dwOrigSize = kBlock;
        h.dwStoredSize = length - VHD2_RECORD_HEADER_SIZE - 7;
        h.dwRecordLength = length;
        h.dwChecksum = Vhd2RecordChecksum(h);
        StoreRecordHeader(r.data(), h);
        return r;
    }
};

std::wstring NewFolder() { return plat::FromUtf8(nox_test::MakeTempFolder("raw")); }

_Hole Hole(ULONGLONG sector, ULONGLONG size) {
    _Hole h{sector, size, 0, 0};
    SealHoleRecord(&h);
    return h;
}

// Every hole of the file as {sector, size}.
std::map<ULONGLONG, ULONGLONG> HoleSet(CHoleStackFile& holes) {
    std::map<ULONGLONG, ULONGLONG> out;
    for (DWORD i = 0; i < holes.StackCount(); ++i) {
        for (ULONGLONG at = holes.Head(i); at != 0;) {
            TStackNode<_Hole> node{};
            EXPECT_EQ(0u, holes.GetNodeDbg(&node, at));
            EXPECT_TRUE(IsHoleRecordSound(node.item));
            EXPECT_EQ(i + 1, node.item.llSizeInSector);
            out[node.item.llSector] = node.item.llSizeInSector;
            at = node.ullDown;
        }
    }
    return out;
}

class MergeWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = NewFolder();
        image.AddImage(folder + L"/disk0000000001.Nox", 16, 4000);
        ASSERT_TRUE(holes.Create(folder + L"/disk0000000001.Nox.holes", HOLE_STACK_COUNT, 1));
    }
    void TearDown() override { holes.Close(); }

    // Block `block` stored in the image's own file: a record of `sectors`
    // sectors at sector.
    void Stored(DWORD block, ULONGLONG sector, DWORD sectors, BYTE fill = 0x11) {
        image.PutRecord(0, sector, sectors, fill);
        image.SetEntry(0, block, {0, sector});
    }
    // A new record of `sectors` sectors for block, merge-written under the
    // sector limit (checked to succeed); the record.
    std::vector<BYTE> MergeNew(DWORD block, DWORD sectors, BYTE fill, ULONGLONG limit = ~0ull) {
        auto record = HandImage::Record(sectors, fill);
        EXPECT_EQ(0u, image.MergeWrite(record.data(), block, kBlock, &holes, limit));
        return record;
    }

    std::wstring folder;
    HandImage image;
    CHoleStackFile holes;
};

TEST_F(MergeWriteTest, SmallerRecordGoesIntoOldSlotAndFilesTheRest) {
    Stored(3, 100, 60);
    const auto record = MergeNew(3, 40, 0xA1);
    EXPECT_EQ(100u, image.Entry(0, 3).ullSector);
    EXPECT_EQ(record, image.ReadAt(0, 100, 40 * 512));
    EXPECT_EQ((std::map<ULONGLONG, ULONGLONG>{{140, 20}}), HoleSet(holes));
    EXPECT_EQ(4000u * 512, image.DataEnd());
}

TEST_F(MergeWriteTest, LargerRecordTakesAHoleAndFreesItsOldSlot) {
    Stored(3, 100, 30);
    ASSERT_TRUE(holes.Push(63, Hole(2000, 64)));
    const auto record = MergeNew(3, 40, 0xA2);
    EXPECT_EQ((SIBAT_ENTRY{0, 2000}).ullSector, image.Entry(0, 3).ullSector);
    EXPECT_EQ(0u, image.Entry(0, 3).dwIndex);
    EXPECT_EQ(record, image.ReadAt(0, 2000, 40 * 512));
    EXPECT_EQ((std::map<ULONGLONG, ULONGLONG>{{100, 30}, {2040, 24}}), HoleSet(holes));
    EXPECT_EQ(4000u * 512, image.DataEnd());
    EXPECT_EQ(1u, image.Finalize());
}

TEST_F(MergeWriteTest, SameLengthOverwritesWithoutSettingTheEntry) {
    Stored(3, 100, 40);
    const auto record = MergeNew(3, 40, 0xA3);
    EXPECT_EQ(100u, image.Entry(0, 3).ullSector);
    EXPECT_EQ(record, image.ReadAt(0, 100, 40 * 512));
    EXPECT_EQ(0u, image.Finalize());
    EXPECT_TRUE(HoleSet(holes).empty());
}

TEST_F(MergeWriteTest, BlockFromParentIsAppendedAtTheDataEnd) {
    image.SetEntry(0, 5, {1, 777});
    const auto record = MergeNew(5, 9, 0xA4);
    EXPECT_EQ((4000u), image.Entry(0, 5).ullSector);
    EXPECT_EQ(4009u * 512, image.DataEnd());
    EXPECT_EQ(record, image.ReadAt(0, 4000, 9 * 512));
}

TEST_F(MergeWriteTest, UnalignedDataEndIsRoundedUpToAWholeSector) {
    image.m_vtDiskList[0].hdr.SetBATOffset(4000 * 512 + 100);
    const auto record = MergeNew(6, 2, 0xA5);
    EXPECT_EQ(4001u, image.Entry(0, 6).ullSector);
    EXPECT_EQ(4003u * 512, image.DataEnd());
}

TEST_F(MergeWriteTest, SectorLimitKeepsHolesUnused) {
    Stored(3, 2000, 30);
    ASSERT_TRUE(holes.Push(63, Hole(100, 64)));
    const auto record = MergeNew(3, 40, 0xA6, 1000);
    EXPECT_EQ(4000u, image.Entry(0, 3).ullSector);  // data end, not the hole
    EXPECT_EQ((std::map<ULONGLONG, ULONGLONG>{{100, 64}}), HoleSet(holes));
}

TEST_F(MergeWriteTest, HolesOutsideTheDataAreaAreNotUsed) {
    ASSERT_TRUE(holes.Push(9, Hole(10, 10)));     // inside the header
    ASSERT_TRUE(holes.Push(10, Hole(4005, 11)));  // runs past the data end
    const auto record = MergeNew(1, 10, 0xA7);
    EXPECT_EQ(4000u, image.Entry(0, 1).ullSector);
    ASSERT_EQ(0u, image.MergeWrite(record.data(), 2, kBlock, &holes, ~0ull));
    EXPECT_EQ(4010u, image.Entry(0, 2).ullSector);
}

TEST_F(MergeWriteTest, SlotLargerThanAnyStackDisablesTheHoleFile) {
    // A block stored as is on a volume of 4,096-byte sectors takes 136 sectors.
    Stored(3, 100, 136);
    const auto small = MergeNew(3, 20, 0xA8);
    EXPECT_EQ(100u, image.Entry(0, 3).ullSector);  // the old slot is reused
    EXPECT_EQ((std::map<ULONGLONG, ULONGLONG>{{120, 116}}), HoleSet(holes));
    EXPECT_EQ(1u, holes.m_bEnabled);
    // A record that does not fit leaves the whole 136-sector slot free, which
    // no stack can hold: the push fails and the hole file is disabled.
    Stored(4, 300, 136, 0x12);
    const auto big = MergeNew(4, 140, 0xA9);
    EXPECT_EQ(4000u, image.Entry(0, 4).ullSector);
    EXPECT_EQ(0u, holes.m_bEnabled);
}

TEST_F(MergeWriteTest, BadArgumentsAndBadRecords) {
    const auto record = HandImage::Record(4, 0x10);
    EXPECT_EQ(1u, image.MergeWrite(nullptr, 0, kBlock, &holes, ~0ull));
    EXPECT_EQ(1u, image.MergeWrite(record.data(), 0, 4096, &holes, ~0ull));
    auto odd = record;
    VHD2_RECORD_HEADER h = LoadRecordHeader(odd.data());
    h.dwRecordLength = 1000;
    StoreRecordHeader(odd.data(), h);
    EXPECT_EQ(1u, image.MergeWrite(odd.data(), 0, kBlock, &holes, ~0ull));
    // A damaged old record in this image.
    image.PutRecord(0, 100, 10, 0x11);
    auto garbage = image.ReadAt(0, 100, 512);
    garbage[3] ^= 0xFF;
    ASSERT_TRUE(QxSeekFile(image.m_vtDiskList[0].hFile, 100 * 512, nullptr, FILE_BEGIN));
    DWORD done = 0;
    ASSERT_TRUE(QxWriteFile(image.m_vtDiskList[0].hFile, garbage.data(), 512, &done));
    image.SetEntry(0, 7, {0, 100});
    EXPECT_EQ(VHD2_ERR_CHECKSUM, image.MergeWrite(record.data(), 7, kBlock, &holes, ~0ull));
    HandImage empty;
    EXPECT_EQ(2u, empty.MergeWrite(record.data(), 0, kBlock, &holes, ~0ull));
}

TEST(FindSuitableHole, SearchOrderAndDamagedRecords) {
    const std::wstring folder = NewFolder();
    CHoleStackFile holes;
    ASSERT_TRUE(holes.Create(folder + L"/x.holes", HOLE_STACK_COUNT, 1));
    _Hole out{};
    EXPECT_FALSE(CDynamicVHD2::FindSuitableHole(&holes, 130, &out));

    ASSERT_TRUE(holes.Push(128, Hole(500, 129)));
    ASSERT_TRUE(holes.Push(127, Hole(700, 128)));
    EXPECT_FALSE(CDynamicVHD2::FindSuitableHole(&holes, 129, &out) == FALSE);
    EXPECT_EQ(500u, out.llSector);
    EXPECT_EQ(0u, out.ulCheckSum);
    EXPECT_FALSE(CDynamicVHD2::FindSuitableHole(&holes, 129, &out));  // stack 127 is not looked at
    ASSERT_TRUE(holes.Pop(127, &out));

    // A damaged record on stack 9 is dropped and the search goes on at stack 10.
    _Hole bad = Hole(900, 10);
    bad.ulCheckSum ^= 0x100;
    ASSERT_TRUE(holes.Push(9, bad));
    ASSERT_TRUE(holes.Push(10, Hole(950, 11)));
    const size_t mark = BsLogText().size();
    ASSERT_TRUE(CDynamicVHD2::FindSuitableHole(&holes, 10, &out));
    EXPECT_EQ(950u, out.llSector);
    EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"Hole checkSum failed."));
    EXPECT_EQ(0u, holes.Head(9));

    // A record smaller than its stack goes back to the stack of its size.
    ASSERT_TRUE(holes.Push(19, Hole(1200, 5)));
    EXPECT_FALSE(CDynamicVHD2::FindSuitableHole(&holes, 20, &out));
    EXPECT_NE(0u, holes.Head(4));
    ASSERT_TRUE(CDynamicVHD2::FindSuitableHole(&holes, 5, &out));
    EXPECT_EQ(1200u, out.llSector);
    ASSERT_TRUE(holes.Close());
}

TEST(PushHoleElement, SealsAndFilesByItsSize) {
    CHoleStackFile holes;
    ASSERT_TRUE(holes.Create(NewFolder() + L"/y.holes", HOLE_STACK_COUNT, 1));
    _Hole h{300, 7, 0xDEAD, 0};
    EXPECT_EQ(0u, CDynamicVHD2::PushHoleElement(&holes, &h));
    EXPECT_TRUE(IsHoleRecordSound(h));
    EXPECT_NE(0u, holes.Head(6));
    _Hole big{300, 130, 0, 0};
    EXPECT_EQ(STACK_FILE_INDEX_ERROR, CDynamicVHD2::PushHoleElement(&holes, &big));
    EXPECT_EQ(0u, holes.m_bEnabled);
    ASSERT_TRUE(holes.Close());
}

class RawReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = NewFolder();
        image.AddImage(folder + L"/disk0000000002.Nox", 8, 1000);
        image.AddImage(folder + L"/disk0000000001.Nox", 8, 1000);
    }
    std::wstring folder;
    HandImage image;
};

TEST_F(RawReadTest, StatusCodes) {
    BYTE* record = nullptr;
    EXPECT_EQ(3u, image.RawBlockRead(&record, 2, kBlock, SIBAT_UNWRITTEN));
    EXPECT_EQ(2u * kBlock, image.GetCurrentPosition());
    EXPECT_EQ(4u, image.RawBlockRead(&record, 2, kBlock, {1, 100}));
    EXPECT_EQ(1u, image.RawBlockRead(&record, 2, 4096, {0, 100}));
    EXPECT_EQ(1u, image.RawBlockRead(nullptr, 2, kBlock, {0, 100}));
    // Beyond the end of the file: a short read.
    EXPECT_EQ(2u, image.RawBlockRead(&record, 2, kBlock, {0, 5000}));

    image.PutRecord(0, 100, 12, 0x5A);
    ASSERT_EQ(0u, image.RawBlockRead(&record, 2, kBlock, {0, 100}));
    EXPECT_EQ(HandImage::Record(12, 0x5A), std::vector<BYTE>(record, record + 12 * 512));
    EXPECT_EQ(3u * kBlock, image.GetCurrentPosition());

    HandImage empty;
    EXPECT_EQ(2u, empty.RawBlockRead(&record, 0, kBlock, {0, 100}));
}

TEST_F(RawReadTest, DamagedHeadersAndSizesAreRefused) {
    BYTE* record = nullptr;
    image.PutRecord(0, 100, 12, 0x5A);
    auto first = image.ReadAt(0, 100, 512);
    first[17] ^= 1;  // the checksum itself
    ASSERT_TRUE(QxSeekFile(image.m_vtDiskList[0].hFile, 100 * 512, nullptr, FILE_BEGIN));
    DWORD done = 0;
    ASSERT_TRUE(QxWriteFile(image.m_vtDiskList[0].hFile, first.data(), 512, &done));
    EXPECT_EQ(VHD2_ERR_CHECKSUM, image.RawBlockRead(&record, 2, kBlock, {0, 100}));

    // Sound checksum, impossible sizes.
    struct Case {
        DWORD stored, length;
    } cases[] = {{300000, 512 * 12}, {100, 512 * 400}, {100, 1000}, {6000, 512 * 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        VHD2_RECORD_HEADER h{1, kBlock, c.stored, c.length, 0};
        h.dwChecksum = Vhd2RecordChecksum(h);
        std::vector<BYTE> sector(512, 0);
        StoreRecordHeader(sector.data(), h);
        ASSERT_TRUE(QxSeekFile(image.m_vtDiskList[0].hFile, 200 * 512, nullptr, FILE_BEGIN));
        ASSERT_TRUE(QxWriteFile(image.m_vtDiskList[0].hFile, sector.data(), 512, &done));
        EXPECT_EQ(VHD2_ERR_CHECKSUM, image.RawBlockRead(&record, 2, kBlock, {0, 200}));
    }
}

TEST_F(RawReadTest, BlockQueries) {
    // Newest table: 0 unwritten anywhere, 1 {1,100} (parent), 2 {0,300}
    // (here), 3 {1, 400} where the parent's own table moved it to {0, 410},
    // 4 {2, 5}.
    image.SetEntry(0, 0, {1, VHD2_UNUSED_SECTOR});
    image.SetEntry(0, 1, {1, 100});
    image.SetEntry(0, 2, {0, 300});
    image.SetEntry(0, 3, {1, 400});
    image.SetEntry(1, 3, {0, 410});
    image.SetEntry(1, 1, {0, 100});
    image.SetEntry(0, 4, {2, 5});
    BOOL stored = 7;
    EXPECT_EQ(0u, image.GetBlockStatus(0, &stored));
    EXPECT_EQ(0, stored);
    EXPECT_EQ(0u, image.GetBlockStatus(2, &stored));
    EXPECT_EQ(1, stored);
    EXPECT_EQ(0u, image.GetBlockStatus(3, &stored));
    EXPECT_EQ(1, stored);
    // {2, 5} in a chain of two: read again from the parent's own table,
    // which says unwritten there: stored, chain index 0 of the parent.
    EXPECT_EQ(0u, image.GetBlockStatus(4, &stored));
    image.SetEntry(1, 4, {2, 5});
    EXPECT_EQ(VHD2_ERR_GENERIC, image.GetBlockStatus(4, &stored));
    image.SetEntry(1, 4, SIBAT_UNWRITTEN);

    // 128 positions of 512 bytes per block.
    DWORD positions[] = {1 * 128, 2 * 128 + 5, 3 * 128, 0, 2 * 128};
    EXPECT_EQ(0u, image.CheckBlocksInDisk(positions, 5));
    EXPECT_EQ((std::vector<DWORD>{1, 1, 1, 0, 1}), std::vector<DWORD>(positions, positions + 5));
    DWORD none[] = {0, 1};
    EXPECT_EQ(1u, image.CheckBlocksInDisk(none, 2));
    EXPECT_EQ(1u, image.CheckBlocksInDisk(none, 0));

    VHD_DISK_BITMAP* bitmap = nullptr;
    EXPECT_EQ(0u, image.GetDiskBitMap(0, &bitmap));
    ASSERT_NE(nullptr, bitmap);
    EXPECT_EQ(kBlock, bitmap->BlockSize);
    EXPECT_EQ(0u, bitmap->FirstBlock);
    EXPECT_EQ(8u, bitmap->NumberOfBlocks);
    EXPECT_EQ(0x78, bitmap->Bitmap[0]);  // blocks 1, 2, 3, 4
    CVirtualHardDisk::FreeDiskBitMap(bitmap);
    bitmap = nullptr;
    EXPECT_EQ(0u, image.GetDiskBitMap(kBlock + 512, &bitmap));
    ASSERT_NE(nullptr, bitmap);
    EXPECT_EQ(0u, bitmap->FirstBlock);  // one block before the block of the offset
    CVirtualHardDisk::FreeDiskBitMap(bitmap);
    bitmap = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, image.GetDiskBitMap(8ull * kBlock + 512, &bitmap));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, image.GetDiskBitMap(8ull * kBlock, &bitmap));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, image.GetDiskBitMap(0, nullptr));
}

TEST_F(RawReadTest, SortGroupsByImageThenSector) {
    image.SetEntry(0, 0, {1, 500});
    image.SetEntry(1, 0, {0, 500});
    image.SetEntry(0, 1, {0, 900});
    image.SetEntry(0, 2, {0, 100});
    image.SetEntry(0, 3, SIBAT_UNWRITTEN);
    image.SetEntry(0, 4, {0, 0x100000000ull + 5});
    image.SetEntry(0, 5, {0, 6});
    DWORD positions[] = {3 * 128, 0, 1 * 128, 2 * 128, 4 * 128, 5 * 128};
    ASSERT_EQ(0u, image.Sort(positions, 6));
    // Block 0 locates to the parent's own entry {0, 500}: chain index 0 of the root.
    EXPECT_EQ((std::vector<DWORD>{5 * 128, 2 * 128, 0, 1 * 128, 4 * 128, 3 * 128}),
              std::vector<DWORD>(positions, positions + 6));
}

}  // namespace
