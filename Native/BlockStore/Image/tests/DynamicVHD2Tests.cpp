// The native image object: format, creation and opening, the stream
// position, the read and write paths, closing, and appending to an image.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../../BlockIo/tests/BsLogText.h"
#include "FaultFs.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/tests/ImageChecker.h"
#include "Image/tests/ImageTestUtil.h"
#include "Registry.h"
#include "Vhd/VhdHelpers.h"

namespace {

using namespace imgtest;

// Fixture of the tests that need a file. Each test gets its own folder and image path from SetUp,
// and the helpers work on that path unless told otherwise. Several helpers use ASSERT, which in
// GoogleTest leaves just the function it stands in: after a failed CreateImage or WriteAt the
// calling test still runs on, so the first failure reported is the one to look at.
class ImageTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = NewFolder();
        path_ = ImageIn(folder_);
    }
    // A new image object with the usual settings.
    std::unique_ptr<CDynamicVHD2> Make(const ENC_INFO* enc = nullptr) {
        auto d = std::make_unique<CDynamicVHD2>();
        // The encryption goes in before the image is created or opened, the same order the
        // encrypted cases of the sequential reads keep.
        if (enc) d->SetVHDEncInfo(enc);
        return d;
    }
    void CreateImage(CDynamicVHD2& d, uint64_t size, DWORD level = 2, const std::wstring& parent = {},
                     const std::wstring& path = {}) {
        // An empty path stands for path_, so a test with a single image passes none. Tests with a
        // parent and a child, or with two images to compare, name their paths themselves.
        const VHD2_CREATE_PARAMS p = Params(size, level, parent);
        ASSERT_EQ(0u, d.Create((path.empty() ? path_ : path).c_str(), VHD2_MODE_CREATE, &p, nullptr));
    }
    // For writes that must be taken whole: the count has to equal the data's size, so a write that
    // reaches past the disk's end fails here. Tests of short or failing writes call Write
    // directly. Success means that the data was accepted; the block may still be waiting in
    // memory, which is why tests look at the file after Flush or Close.
    void WriteAt(CDynamicVHD2& d, uint64_t offset, const Bytes& data) {
        ASSERT_EQ(0u, d.Seek(static_cast<LONGLONG>(offset), nullptr, 0));
        DWORD got = 0;
        ASSERT_EQ(0u, d.Write(data.data(), static_cast<DWORD>(data.size()), &got));
        ASSERT_EQ(data.size(), got);
    }
    Bytes ReadAt(CDynamicVHD2& d, uint64_t offset, size_t length) {
        // Filled with 0xEE so that bytes Read leaves untouched cannot pass for the zeros of an
        // unwritten block. The checks below are EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        Bytes out(length, 0xEE);
        EXPECT_EQ(0u, d.Seek(static_cast<LONGLONG>(offset), nullptr, 0));
        DWORD got = 0;
        EXPECT_EQ(0u, d.Read(out.data(), static_cast<DWORD>(length), &got));
        EXPECT_EQ(length, got);
        return out;
    }
    // The image at path_, opened anew, reads back as disk and passes the checker.
    void ExpectImageHolds(const Bytes& disk) {
        // The writer has to be closed first: before an image's first close its header is still
        // zero and the open would fail. The argument must span the whole disk, gaps included,
        // since it is compared from offset 0 in a single read. No encryption is set here, so this
        // suits plain images.
        CDynamicVHD2 r;
        const VHD2_CREATE_PARAMS none{};
        ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
        EXPECT_TRUE(disk == ReadAt(r, 0, disk.size())) << "the disk reads back as written";
        EXPECT_EQ(0u, r.Close());
        EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_, {}));
    }
    // Built before SetUp runs and destroyed after the test body, so it covers the image opens of
    // the whole test. A test that needs the other mode puts a ScopedOpenSettings of its own in its
    // body, on top of this one.
    ScopedOpenSettings settings_{true};
    std::wstring folder_, path_;
};

// ---- Format -------------------------------------------------------------------------

TEST(Vhd2FormatTest, HeaderFieldsSitAtTheirOffsets) {
    VHD2_HEADER h;
    h.Clear();
    h.SetMagic();
    // The eight bytes of each of these three values differ from one another, so a single byte
    // checked below fixes both the place and the byte order. The lowest byte of BATOffset, 0x88,
    // must be at 24; DiskSize runs from 0x08 at 36 to 0x01 at 36 + 7 = 43.
    h.SetBATOffset(0x1122334455667788ull);
    h.SetDiskSize(0x0102030405060708ull);
    h.SetBATPaddedSize(0xA1A2A3A4A5A6A7A8ull);
    h.SetEncInfoWritten(1);
    h.SetParentPath(L"D:\\B\\S0000000001\\disk0000000001.Nox");
    h.SetFormatLevel(16);
    EXPECT_EQ(0, std::memcmp(h.bytes, "ZQ.VDISK", 8));
    EXPECT_EQ(0x88, h.bytes[24]);
    EXPECT_EQ(0x08, h.bytes[36]) << "DiskSize at 36, not 8-aligned";
    EXPECT_EQ(0x01, h.bytes[43]);
    EXPECT_EQ(0xA8, h.bytes[2421]);
    EXPECT_EQ(1, h.bytes[91]);
    EXPECT_EQ('D', h.bytes[349]);
    EXPECT_EQ(0, h.bytes[350]) << "UTF-16LE";
    EXPECT_EQ(16, h.bytes[2437]);
    EXPECT_EQ(L"D:\\B\\S0000000001\\disk0000000001.Nox", h.ParentPath());
}

TEST(Vhd2FormatTest, ChecksumIsTakenWithItsOwnFieldZero) {
    VHD2_HEADER h;
    h.Clear();
    h.SetMagic();
    h.SetDiskSize(1 << 30);
    // The field must hold something other than zero here. Clear leaves it zero, and then a sum
    // that wrongly took the field in would give the same result as one that leaves it out.
    h.SetChecksum(0x12345678);
    const DWORD right = h.ComputeChecksum();
    VHD2_HEADER zeroed = h;
    zeroed.SetChecksum(0);
    EXPECT_EQ(right, CalcChecksum(zeroed.bytes, sizeof(zeroed.bytes)));
    EXPECT_NE(right, CalcChecksum(h.bytes, sizeof(h.bytes))) << "summed with a non-zero field it differs";
    // Has to follow the last change to a field, as the sum covers the other header bytes. The
    // field still holds 0x12345678 until this call replaces it.
    h.UpdateChecksum();
    EXPECT_TRUE(h.ChecksumMatches());
}

TEST(Vhd2FormatTest, HeaderBoundsAreCheckedBeforeUse) {
    VHD2_HEADER h;
    h.Clear();
    h.SetMagic();
    h.SetBlockSize(VHD2_BLOCK_SIZE);
    h.SetHeaderSize(VHD2_HEADER_SIZE);
    h.SetDiskSize(65537);
    h.SetBATOffset(VHD2_HEADER_SIZE);
    EXPECT_EQ(2u, h.BlockCount()) << "a disk of 65,537 bytes has two blocks";
    // The second argument is the size of the file; UINT64_MAX takes it out of the question, so
    // that the header's own fields decide. A table with no stored bytes yet is accepted. From here
    // on each bad field is put right before the next is broken, so the name returned can come from
    // one cause alone.
    EXPECT_EQ(nullptr, Vhd2HeaderBoundsError(h, UINT64_MAX));
    h.SetBATStoredSize(100);
    h.SetBATPaddedSize(512);
    // Two blocks at 12 bytes an entry make 24. The stored form of 100 bytes is padded to 512, so a
    // file that ends 512 bytes after the header just holds it, while one that ends 50 bytes after
    // the header cannot hold even the 100.
    h.SetBATSize(24);
    EXPECT_EQ(nullptr, Vhd2HeaderBoundsError(h, VHD2_HEADER_SIZE + 512));
    EXPECT_STREQ("BATOffset", Vhd2HeaderBoundsError(h, VHD2_HEADER_SIZE + 50)) << "table beyond the file";
    // Room for one entry where the disk has two blocks: a lookup of block 1 would run past the
    // table.
    h.SetBATSize(12);
    EXPECT_STREQ("BATSize", Vhd2HeaderBoundsError(h, UINT64_MAX));
    h.SetBATSize(24);
    h.SetBlockSize(1u << 31);
    EXPECT_STREQ("BlockSize", Vhd2HeaderBoundsError(h, UINT64_MAX));
    h.SetBlockSize(VHD2_BLOCK_SIZE);
    // At this size, rounding up to whole blocks by adding 65,535 would wrap round 64 bits to a
    // tiny count, so the size must be refused before a block count is taken from it.
    h.SetDiskSize(~0ull);
    EXPECT_STREQ("DiskSize", Vhd2HeaderBoundsError(h, UINT64_MAX));
    h.SetDiskSize(65537);
    // The file has room enough, but header size + 100 is not on a 512-byte boundary.
    h.SetBATOffset(VHD2_HEADER_SIZE + 100);
    EXPECT_STREQ("BATOffset", Vhd2HeaderBoundsError(h, UINT64_MAX));
}

// ---- Creating and closing -------------------------------------------------------------

TEST_F(ImageTest, NewImageHasZeroHeaderUntilItsFirstClose) {
    auto d = Make();
    CreateImage(*d, 10 * kMiB);
    EXPECT_EQ(VHD2_HEADER_SIZE, FileSize(path_));
    // 10 MiB in blocks of 64 KiB are 160 blocks, with 12 bytes for each entry. While the image is
    // open the index may be longer than that; the close cuts it to exactly 1,920 bytes.
    EXPECT_GE(FileSize(path_ + L".idx"), 160u * 12);
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &bytes));
    EXPECT_EQ(std::string(VHD2_HEADER_SIZE, '\0'), bytes);
    // In an open image the header in memory runs ahead of the one in the file. Its BATOffset is
    // the end of the data, the place where the next record goes, and later tests read it as that.
    // The table itself is put there by the close.
    EXPECT_EQ(VHD2_HEADER_SIZE, d->DiskList()[0].hdr.BATOffset());
    EXPECT_EQ(0u, d->DiskList()[0].hdr.BATStoredSize());
    // It cannot be opened yet.
    CDynamicVHD2 reader;
    const VHD2_CREATE_PARAMS none{};
    // The header in the file is still all zeros and so lacks the magic. An image whose first
    // session did not reach its close is therefore turned away and not taken for an empty disk.
    EXPECT_EQ(VHD2_ERR_MAGIC, reader.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    reader.Close();

    ASSERT_EQ(0u, d->Close());
    const VHD2_HEADER h = ReadHeader(path_);
    EXPECT_TRUE(h.HasMagic());
    EXPECT_TRUE(h.ChecksumMatches());
    EXPECT_EQ(160u * 12, FileSize(path_ + L".idx")) << "closing sets the index to the table's length";
    EXPECT_EQ(VHD2_DISK_TYPE, h.DiskType());
    EXPECT_EQ(VHD2_BLOCK_SIZE, h.BlockSize());
    EXPECT_EQ(VHD2_HEADER_SIZE, h.HeaderSize());
    EXPECT_EQ(10 * kMiB, h.DiskSize());
    EXPECT_EQ(VHD2_HEADER_SIZE, h.BATOffset()) << "nothing written: the table follows the header";
    EXPECT_EQ(160u * 12, h.BATSize());
    EXPECT_GT(h.BATStoredSize(), 0u);
    EXPECT_EQ(h.BATOffset() + h.BATPaddedSize(), FileSize(path_)) << "the file ends after the stored table";
    EXPECT_EQ(16u, h.FormatLevel());
    EXPECT_EQ(1u, h.Get<DWORD>(84));
    EXPECT_EQ(VHD2_FIXED_2417, h.Get<DWORD>(2417));
    EXPECT_EQ(0u, h.EncInfoWritten());
    EXPECT_EQ(255u, h.Geometry().TracksPerCylinder);
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_));
}

TEST_F(ImageTest, CreatingOverAnExistingFileFailsAndLeavesItAlone) {
    ASSERT_EQ(0u, plat::WriteFileAtomic(path_, "keep me"));
    auto d = Make();
    const VHD2_CREATE_PARAMS p = Params(kMiB);
    EXPECT_EQ(ERROR_FILE_EXISTS, d->Create(path_.c_str(), VHD2_MODE_CREATE, &p, nullptr));
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &bytes));
    EXPECT_EQ("keep me", bytes);
    // The refusal must leave no index behind either, or the file that was there would end up with
    // an index that has nothing to do with it.
    EXPECT_FALSE(plat::PathExists(path_ + L".idx"));
}

TEST_F(ImageTest, UnknownModeAndMissingArgumentsAreRefused) {
    auto d = Make();
    const VHD2_CREATE_PARAMS p = Params(kMiB);
    // Mode 2 is neither the create nor the open mode. The refused calls must come back before a
    // file is made, so one look for the image at the end serves for them.
    EXPECT_EQ(VHD2_ERR_GENERIC, d->Create(path_.c_str(), 2, &p, nullptr));
    EXPECT_EQ(VHD2_ERR_BAD_ARGUMENT, d->Create(path_.c_str(), VHD2_MODE_CREATE, nullptr, nullptr));
    EXPECT_EQ(VHD2_ERR_BAD_ARGUMENT, d->Create(L"", VHD2_MODE_CREATE, &p, nullptr));
    EXPECT_FALSE(plat::PathExists(path_));
}

// ---- Seek --------------------------------------------------------------------------------

TEST_F(ImageTest, SeekFollowsItsRules) {
    auto d = Make();
    CreateImage(*d, 10 * kMiB);
    const ULONGLONG size = 10 * kMiB;
    ULONGLONG pos = 1;
    // The end of the disk itself is a valid position: a stream that has written the last byte
    // stands there. One sector further is an error, yet the position moves all the same, so a
    // caller that ignores the code goes on from beyond the disk.
    EXPECT_EQ(0u, d->Seek(static_cast<LONGLONG>(size), &pos, 0));
    EXPECT_EQ(size, pos);
    EXPECT_EQ(VHD2_ERR_GENERIC, d->Seek(static_cast<LONGLONG>(size + 512), &pos, 0));
    EXPECT_EQ(size + 512, d->GetCurrentPosition()) << "the position keeps the new value";
    // The position is beyond the disk after the failed move. An absolute seek brings it back to a
    // known place before the relative one: 512 - 512 = 0, the lowest position there is.
    ASSERT_EQ(0u, d->Seek(512, nullptr, 0));
    EXPECT_EQ(0u, d->Seek(-512, &pos, 1));
    EXPECT_EQ(0u, pos);
    // From position 0 this would land 100 bytes before the start of the disk.
    EXPECT_EQ(VHD2_ERR_BAD_ARGUMENT, d->Seek(-100, &pos, 1));
    EXPECT_EQ(0u, d->Seek(0, &pos, 2));
    EXPECT_EQ(size, pos);
    EXPECT_EQ(VHD2_ERR_BAD_METHOD, d->Seek(0, &pos, 3));
    // An unknown method leaves the position alone, unlike the move past the end above, which was
    // reported as an error and carried out.
    EXPECT_EQ(size, d->GetCurrentPosition());
    EXPECT_EQ(0u, d->Close());
}

// ---- Read and write -------------------------------------------------------------------------

TEST_F(ImageTest, ReadEdgesAndUnwrittenBlocks) {
    auto d = Make();
    CreateImage(*d, 3 * kBlock);
    EXPECT_EQ(Bytes(kBlock, 0), ReadAt(*d, kBlock, kBlock)) << "a never-written block reads as zeros";
    // Neither the 0xEE bytes nor the count of 7 is a result Read may give here, so values left
    // over from before the call cannot pass the checks.
    Bytes buf(1024, 0xEE);
    DWORD got = 7;
    // 512 bytes before the end of a three-block disk. The read of 1,024 gives 512 and succeeds,
    // and the rest of the buffer is cleared so that a caller who overlooks the count sees zeros
    // and not old memory. The position moves by the 512 bytes really read, to the very end, where
    // the next read is an error and not a success with no bytes.
    ASSERT_EQ(0u, d->Seek(3 * kBlock - 512, nullptr, 0));
    EXPECT_EQ(0u, d->Read(buf.data(), 1024, &got));
    EXPECT_EQ(512u, got);
    EXPECT_EQ(Bytes(1024, 0), buf) << "the part beyond the disk is zero";
    EXPECT_EQ(VHD2_ERR_GENERIC, d->Read(buf.data(), 512, &got)) << "at the end of the disk";
    ASSERT_EQ(0u, d->Seek(0, nullptr, 0));
    // Lengths that are no multiple of 512, a length of zero and a null buffer are refused before
    // the stream moves; the position checked next is still 0.
    EXPECT_EQ(VHD2_ERR_BAD_ARGUMENT, d->Read(buf.data(), 100, &got));
    EXPECT_EQ(0u, d->GetCurrentPosition());
    EXPECT_EQ(VHD2_ERR_BAD_ARGUMENT, d->Read(buf.data(), 0, &got));
    EXPECT_EQ(VHD2_ERR_BAD_ARGUMENT, d->Read(nullptr, 512, &got));
    EXPECT_EQ(0u, d->Close());
}

TEST_F(ImageTest, WritesAreReadBackAcrossBlocksAndAfterReopen) {
    auto d = Make();
    // The disk is 266,240 bytes long, and its fifth block has just 4,096 bytes in use. The write
    // of 262,144 bytes from offset 512 thus falls into 65,024 bytes of block 0, three whole blocks
    // and 512 bytes of the short one.
    CreateImage(*d, 4 * kBlock + 4096);
    const Bytes big = Pattern(4 * kBlock, 7, 1);
    WriteAt(*d, 512, big);  // head, three whole blocks, tail, into a partial last block
    DWORD got = 0;
    const Bytes last = Pattern(8192, 9, 2);
    // 512 bytes before the end of the disk, so half of the 1,024 bytes have a place. The write
    // succeeds with the smaller count, as a read does in the same spot, and the place is clear of
    // the big pattern, which ended at 262,656.
    ASSERT_EQ(0u, d->Seek(4 * kBlock + 4096 - 512, nullptr, 0));
    EXPECT_EQ(0u, d->Write(last.data(), 1024, &got));
    EXPECT_EQ(512u, got) << "bytes beyond the disk are dropped";
    EXPECT_EQ(big, ReadAt(*d, 512, big.size()));
    ASSERT_EQ(0u, d->Close());
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_));

    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(Bytes(512, 0), ReadAt(r, 0, 512));
    EXPECT_EQ(big, ReadAt(r, 512, big.size()));
    const Bytes tail = ReadAt(r, 4 * kBlock + 4096 - 512, 512);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 512), tail);
    EXPECT_EQ(0u, r.Close());
}

TEST_F(ImageTest, PartialWriteToANeverWrittenBlockStartsFromZeros) {
    auto d = Make();
    CreateImage(*d, 4 * kBlock);
    const Bytes full = Pattern(kBlock, 0, 3);
    WriteAt(*d, 0, full);  // block 0 stored
    // The block buffer now holds block 0's decoded data after this read ...
    EXPECT_EQ(full, ReadAt(*d, 0, kBlock));
    // ... and a partial write into never-written block 2 must not inherit it.
    const Bytes part = Pattern(512, 2, 4);
    WriteAt(*d, 2 * kBlock + 1024, part);
    ASSERT_EQ(0u, d->Close());
    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    // The whole block is compared, not just the 512 bytes written. Data left over from block 0
    // would show up around them.
    Bytes expect(kBlock, 0);
    std::copy(part.begin(), part.end(), expect.begin() + 1024);
    EXPECT_EQ(expect, ReadAt(r, 2 * kBlock, kBlock));
    EXPECT_EQ(full, ReadAt(r, 0, kBlock)) << "block 0 itself is untouched";
    EXPECT_EQ(0u, r.Close());
}

TEST_F(ImageTest, PartialWriteAfterOpenDoesNotInheritBlockZero) {
    // Opening reads block 0 into the block buffer.
    {
        auto d = Make();
        CreateImage(*d, 4 * kBlock);
        WriteAt(*d, 0, Pattern(kBlock, 0, 5));
        ASSERT_EQ(0u, d->Close());
    }
    CDynamicVHD2 w;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, w.Create(path_.c_str(), kOpenWrite, &none, nullptr));
    const Bytes part = Pattern(1024, 3, 6);
    // Nothing is read or written between the open and this call, so whatever the block buffer
    // holds was put there by the open. Block 3 has no record, and its bytes around the new part
    // must be zeros all the same.
    WriteAt(w, 3 * kBlock + 4096, part);
    ASSERT_EQ(0u, w.Close());
    CDynamicVHD2 r;
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    Bytes expect(kBlock, 0);
    std::copy(part.begin(), part.end(), expect.begin() + 4096);
    EXPECT_EQ(expect, ReadAt(r, 3 * kBlock, kBlock));
    EXPECT_EQ(0u, r.Close());
}

TEST_F(ImageTest, ReadsBetweenWritesNeitherLoseNorMisplaceTheAssembledBlock) {
    auto d = Make();
    CreateImage(*d, 8 * kBlock);
    const Bytes b1 = Pattern(kBlock, 1, 7), b5 = Pattern(kBlock, 5, 7);
    WriteAt(*d, kBlock, b1);
    // A partial write leaves block 3 being assembled ...
    const Bytes part = Pattern(2048, 3, 8);
    WriteAt(*d, 3 * kBlock, part);
    // ... a read of another block goes through the block buffer ...
    EXPECT_EQ(b1, ReadAt(*d, kBlock, kBlock));
    // ... and the stream, moved on by a read, writes a whole block without a seek.
    Bytes sink(kBlock);
    ASSERT_EQ(0u, d->Seek(4 * kBlock, nullptr, 0));
    DWORD got = 0;
    // Leaves the stream at the start of block 5 while the block last handled is 4. The write that
    // follows has to go by the stream's position; going by the last block handled would put the
    // data into block 4, which is checked below to be still zero.
    ASSERT_EQ(0u, d->Read(sink.data(), kBlock, &got));
    ASSERT_EQ(0u, d->Write(b5.data(), kBlock, &got));
    ASSERT_EQ(0u, d->Close());

    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    Bytes b3(kBlock, 0);
    std::copy(part.begin(), part.end(), b3.begin());
    EXPECT_EQ(b3, ReadAt(r, 3 * kBlock, kBlock));
    EXPECT_EQ(Bytes(kBlock, 0), ReadAt(r, 4 * kBlock, kBlock)) << "block 4 was only read";
    EXPECT_EQ(b5, ReadAt(r, 5 * kBlock, kBlock));
    EXPECT_EQ(b1, ReadAt(r, kBlock, kBlock));
    EXPECT_EQ(0u, r.Close());
}

TEST_F(ImageTest, RewriteKeepsTheSlotWhenItFitsElseAppends) {
    auto d = Make();
    CreateImage(*d, 8 * kBlock, 2);
    const Bytes random = Pattern(kBlock, 1, 9);
    Bytes text(kBlock);
    for (DWORD i = 0; i < kBlock; ++i) text[i] = static_cast<uint8_t>("abcdefgh"[i % 8]);
    WriteAt(*d, 0, random);
    // Taken before the rewrite, as the entry to compare with. The lambda lets it be const and
    // still be filled by a call that reports errors.
    const SIBAT_ENTRY first = [&] {
        SIBAT_ENTRY e;
        EXPECT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, 0, &e));
        return e;
    }();
    // The end of the data after one record. A rewrite that fits into its old slot must leave it
    // unchanged, so that rewriting a block again and again does not make the file grow.
    const ULONGLONG end1 = d->DiskList()[0].hdr.BATOffset();
    WriteAt(*d, 0, text);  // smaller record: same slot, same data end
    SIBAT_ENTRY e;
    ASSERT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, 0, &e));
    EXPECT_EQ(first.ullSector, e.ullSector);
    EXPECT_EQ(end1, d->DiskList()[0].hdr.BATOffset());
    EXPECT_EQ(text, ReadAt(*d, 0, kBlock));
    // The other way round: block 1 is first stored as the short text, which gives it a small slot.
    // The larger record does not fit there and goes to the data end noted here; divided by 512
    // that is the sector its entry must name.
    WriteAt(*d, kBlock, text);
    const ULONGLONG end2 = d->DiskList()[0].hdr.BATOffset();
    WriteAt(*d, kBlock, random);  // larger record: goes to the data end
    ASSERT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, 1, &e));
    EXPECT_EQ(end2 / 512, e.ullSector);
    ASSERT_EQ(0u, d->Close());
    // The slot kept its length field.
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &bytes));
    // Block 0's slot was cut for the larger record and now holds the short one. Its length field
    // must still span the whole slot, or stepping from record to record by that length would end
    // up inside the slot. A stored size of 300, for example, needs (300 + 20 + 511) / 512 * 512 =
    // 512 bytes, and the kept length has to be more than what is needed.
    const VHD2_RECORD_HEADER h = LoadRecordHeader(&bytes[first.ullSector * 512]);
    EXPECT_GT(h.dwRecordLength, (h.dwStoredSize + 20 + 511) / 512 * 512);
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_));
}

TEST_F(ImageTest, IncompressibleBlockWithoutEncryptionIsStoredAsIsAtLevelZero) {
    auto d = Make();
    CreateImage(*d, 2 * kBlock, 0);
    const Bytes random = Pattern(kBlock, 0, 10);
    WriteAt(*d, 0, random);
    ASSERT_EQ(0u, d->Close());
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &bytes));
    // The first record of an image starts right behind the header.
    const VHD2_RECORD_HEADER h = LoadRecordHeader(&bytes[VHD2_HEADER_SIZE]);
    EXPECT_EQ(0u, h.dwMethod);
    EXPECT_EQ(kBlock, h.dwStoredSize);
    // Without compression or encryption the payload is the block itself, starting after the record
    // header's 20 bytes, so it can be compared with the source directly.
    EXPECT_EQ(0, std::memcmp(&bytes[VHD2_HEADER_SIZE + 20], random.data(), kBlock));
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_));
}

// Whole blocks of one write go to the worker pool together, one block per
// worker; each is stored as it is when written alone (cut into one part per
// worker), so the records do not depend on how the data came. A read of many
// blocks decodes them together; a damaged record among them fails the read.
TEST_F(ImageTest, BlocksWrittenTogetherAreStoredAsWhenWrittenAloneAndReadBackTogether) {
    constexpr DWORD kBlocks = 6;
    Bytes text(kBlocks * kBlock);
    // The literal has 24 characters and its closing zero, so an index of i % 25 stays inside it. A
    // block is no multiple of 25 bytes (65,536 % 25 = 11), so neighbouring blocks start at
    // different characters and would not pass for one another if they were swapped.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<BYTE>("0123456789 line of text\n"[i % 25] + (i / 997) % 7);
    // Walks the records from the end of the header, stepping by each one's length, and returns
    // their raw bytes, padding included. The count of blocks stops it before the stored table,
    // which follows the last record and is not one. Where a vector is given it receives the file
    // offset of each record, for the damage done further down.
    auto records = [&](const std::wstring& path, std::vector<size_t>* at) {
        std::string bytes;
        EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes));
        std::vector<std::string> out;
        for (size_t p = VHD2_HEADER_SIZE, i = 0; i < kBlocks && p + VHD2_RECORD_HEADER_SIZE <= bytes.size(); ++i) {
            const VHD2_RECORD_HEADER h = LoadRecordHeader(&bytes[p]);
            EXPECT_EQ(h.dwChecksum, Vhd2RecordChecksum(h));
            EXPECT_NE(0u, h.dwMethod);
            out.push_back(bytes.substr(p, h.dwRecordLength));
            if (at) at->push_back(p);
            p += h.dwRecordLength;
        }
        return out;
    };
    const std::wstring alone = folder_ + L"/alone.Nox";
    {
        auto d = Make();
        CreateImage(*d, kBlocks * kBlock, 2, {}, alone);
        for (DWORD i = 0; i < kBlocks; ++i)
            WriteAt(*d, i * kBlock, Bytes(text.begin() + i * kBlock, text.begin() + (i + 1) * kBlock));
        ASSERT_EQ(0u, d->Close());
    }
    {
        auto d = Make();
        CreateImage(*d, kBlocks * kBlock);
        WriteAt(*d, 0, text);
        ASSERT_EQ(0u, d->Close());
    }
    std::vector<size_t> at;
    const auto together = records(path_, &at);
    ASSERT_EQ(kBlocks, together.size());
    // Whole records are compared byte for byte, headers and padding included. This holds because
    // both images store their blocks in the same order and at the same compression level.
    EXPECT_EQ(records(alone, nullptr), together);

    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(text, ReadAt(r, 0, text.size()));
    // Starts and ends inside a block: 65,024 bytes of the first, four whole blocks, 65,024 bytes
    // of the last. The partial ends must join up with the blocks decoded together.
    EXPECT_EQ(Bytes(text.begin() + 512, text.end() - 512), ReadAt(r, 512, text.size() - 1024));
    EXPECT_EQ(0u, r.Close());

    // A damaged payload in the middle of a read of every block.
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &bytes));
    // A byte in the payload of block 3's record. The record's header stays as it was and its
    // checksum still matches, so it is the decoding that finds the damage, and the whole read of
    // six blocks fails for it.
    bytes[at[3] + VHD2_RECORD_HEADER_SIZE + 8 + 40] ^= 0x5A;
    ASSERT_EQ(0u, plat::WriteFileAtomic(path_, bytes));
    CDynamicVHD2 damaged;
    ASSERT_EQ(0u, damaged.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    Bytes buf(text.size());
    DWORD got = 0;
    ASSERT_EQ(0u, damaged.Seek(0, nullptr, 0));
    EXPECT_EQ(VHD2_ERR_DECODE, damaged.Read(buf.data(), static_cast<DWORD>(buf.size()), &got));
    EXPECT_EQ(0u, damaged.Close());
}

// ---- Sequential reads decode blocks ahead -------------------------------------------------

// A disk of 200 blocks, more than one read-ahead batch: every seventh block
// never written, every fifth block random (stored without compression), the
// others half text. The blocks of a read are in the reads before it.
constexpr DWORD kAheadBlocks = 200;

Bytes AheadDiskBlock(DWORD block) {
    // This test comes first and wins where both rules match: block 31 is 3 modulo 7 and 1 modulo
    // 5, and it is a zero block. WriteAheadDisk leaves out the write by the same rule, so the two
    // must be changed together.
    if (block % 7 == 3) return Bytes(kBlock, 0);
    if (block % 5 == 1) {
        Bytes b(kBlock);
        // Seeded with the block's number: the generator's sequence is fixed by the C++ standard,
        // so a block has the same bytes at each call and no two random blocks are mixed up
        // unnoticed.
        std::mt19937 rng(block);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }
    return Pattern(kBlock, block, 5);
}

// Fills an image that is already created and returns what the whole disk must read as, 200 *
// 65,536 = 13,107,200 bytes. Closing the image is left to the caller.
Bytes WriteAheadDisk(CDynamicVHD2& d) {
    Bytes all;
    for (DWORD i = 0; i < kAheadBlocks; ++i) {
        const Bytes b = AheadDiskBlock(i);
        all.insert(all.end(), b.begin(), b.end());
        // The zeros are in the expected disk but are not written, so the block gets no record and
        // the reader has to supply them. Written zeros would be a stored block like the others and
        // would not test that.
        if (i % 7 == 3) continue;
        EXPECT_EQ(0u, d.Seek(static_cast<LONGLONG>(i) * kBlock, nullptr, 0));
        DWORD got = 0;
        EXPECT_EQ(0u, d.Write(b.data(), kBlock, &got));
    }
    return all;
}

// One way of reading the disk. The size must be a multiple of 512, since Read refuses others, and
// the name becomes part of the test's name, so GoogleTest wants it unique and made of letters,
// digits and underscores.
struct AheadCase {
    DWORD readSize;
    bool buffered;
    bool encrypted;
    const char* name;
};

// Joins the fixture with a parameter: ImageTest is already a Test, so the interface class adds
// GetParam without bringing in a second Test base.
class SequentialReadTest : public ImageTest, public testing::WithParamInterface<AheadCase> {};

TEST_P(SequentialReadTest, EveryReadSizeGivesTheDiskAndReadsBackAfterSeeks) {
    const AheadCase& c = GetParam();
    ScopedOpenSettings settings(c.buffered);
    const ENC_INFO enc = Aes(u"read ahead");
    Bytes disk;
    {
        CDynamicVHD2 d;
        if (c.encrypted) d.SetVHDEncInfo(&enc);
        const VHD2_CREATE_PARAMS p = Params(static_cast<uint64_t>(kAheadBlocks) * kBlock, 2);
        ASSERT_EQ(0u, d.Create(path_.c_str(), VHD2_MODE_CREATE, &p, nullptr));
        disk = WriteAheadDisk(d);
        ASSERT_EQ(0u, d.Close());
    }
    CDynamicVHD2 r;
    if (c.encrypted) r.SetVHDEncInfo(&enc);
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    // The whole disk in reads of the case's size, one after another.
    ASSERT_EQ(0u, r.Seek(0, nullptr, 0));
    Bytes whole;
    Bytes buf(c.readSize);
    while (whole.size() < disk.size()) {
        // The last read is cut to what is left. Three sectors go into the disk 8,533 times with
        // 512 bytes over, and reads of 5 MiB end with one of 2,621,440 bytes. Without the cut the
        // count would be smaller than the size asked for and the next check would fail.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(c.readSize, disk.size() - whole.size()));
        DWORD got = 0;
        ASSERT_EQ(0u, r.Read(buf.data(), want, &got)) << "at " << whole.size();
        ASSERT_EQ(want, got);
        whole.insert(whole.end(), buf.begin(), buf.begin() + want);
    }
    EXPECT_TRUE(whole == disk);
    // Back and forth: blocks of an earlier window, then the disk's start, then
    // a read across blocks that starts inside one.
    for (const auto& [offset, length] : std::vector<std::pair<uint64_t, size_t>>{{150ull * kBlock, 40 * kBlock},
                                                                                 {0, 2u << 20},
                                                                                 {130ull * kBlock, 3 * kBlock},
                                                                                 {5ull * kBlock + 512, 9 * kBlock}}) {
        EXPECT_TRUE(ReadAt(r, offset, length) == Bytes(disk.begin() + offset, disk.begin() + offset + length))
            << "at " << offset;
        // Goes on right where the read before it ended, so that after a jump there is again a
        // sequential step. After blocks 150 to 189, for instance, it reads 190 and 191, which must
        // not come from blocks decoded before the jump. The offsets are chosen so that these two
        // blocks still lie on the disk.
        EXPECT_TRUE(ReadAt(r, offset + length, 2 * kBlock) ==
                    Bytes(disk.begin() + offset + length, disk.begin() + offset + length + 2 * kBlock))
            << "after " << offset;
    }
    EXPECT_EQ(0u, r.Close());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SequentialReadTest,
                         testing::Values(AheadCase{3 * 512, true, false, "ThreeSectors"},
                                         AheadCase{kBlock, true, false, "OneBlock"},
                                         AheadCase{3 * kBlock + 512, true, false, "BlocksAndASector"},
                                         AheadCase{2u << 20, true, false, "TwoMiB"},
                                         AheadCase{5u << 20, true, false, "FiveMiB"},
                                         AheadCase{2u << 20, false, false, "TwoMiBUnbuffered"},
                                         AheadCase{kBlock, true, true, "OneBlockEncrypted"},
                                         AheadCase{2u << 20, false, true, "TwoMiBUnbufferedEncrypted"}),
                         [](const testing::TestParamInfo<AheadCase>& p) { return std::string(p.param.name); });

TEST_F(ImageTest, ADamagedBlockAheadOfTheReadsIsReportedOnceWhenItIsRead) {
    Bytes disk;
    {
        auto d = Make();
        CreateImage(*d, static_cast<uint64_t>(kAheadBlocks) * kBlock);
        disk = WriteAheadDisk(*d);
        ASSERT_EQ(0u, d->Close());
    }
    // Block 152 is compressed; the reads of 32 blocks from block 0 on meet it
    // in the read of blocks 128 to 159, after the batches ahead decoded it.
    constexpr DWORD kDamaged = 152;
    // 152 % 7 is 5 and 152 % 5 is 2, so the block is written and compressed. Should the layout of
    // the disk or the number change, these two lines fail before the damage is done to a block
    // that cannot show it.
    ASSERT_NE(kDamaged % 7, 3u);
    ASSERT_NE(kDamaged % 5, 1u);
    ULONGLONG at = 0;
    {
        // The place of the record cannot be worked out from the block's number, as compressed
        // records differ in length and unwritten blocks have none. The table is asked for it
        // through an image that is closed again before the file is changed.
        CDynamicVHD2 probe;
        const VHD2_CREATE_PARAMS none{};
        ASSERT_EQ(0u, probe.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
        SIBAT_ENTRY e;
        ASSERT_EQ(0u, probe.GetSIBat(probe.DiskList()[0].hIndexFile, kDamaged, &e));
        at = e.ullSector * VHD2_SECTOR;
        EXPECT_EQ(0u, probe.Close());
    }
    std::string good;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &good));
    // Two kinds of damage with different answers. A flipped payload byte leaves the record's
    // header valid and is found by decoding; a flipped byte in the header itself fails the
    // header's checksum before the payload is looked at.
    const struct {
        size_t byte;  // flipped, from the record's start
        DWORD code;
        const wchar_t* logged;
    } kDamages[] = {{VHD2_RECORD_HEADER_SIZE + 8 + 40, VHD2_ERR_DECODE, L"Uncompress data block size is invalid"},
                    {4, VHD2_ERR_CHECKSUM, L"Data block header check sum error"}};
    for (const auto& damage : kDamages) {
        SCOPED_TRACE(plat::ToUtf8(damage.logged));
        // Each round starts from the undamaged copy, so the second damage does not come on top of
        // the first.
        std::string bytes = good;
        bytes[at + damage.byte] ^= 0x5A;
        ASSERT_EQ(0u, plat::WriteFileAtomic(path_, bytes));

        CDynamicVHD2 r;
        const VHD2_CREATE_PARAMS none{};
        ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
        // The log goes on growing over the rounds and over other tests. Its length now lets the
        // later checks look at the text added since.
        const size_t mark = BsLogText().size();
        ASSERT_EQ(0u, r.Seek(0, nullptr, 0));
        constexpr DWORD kRead = 2u << 20;
        Bytes buf(kRead);
        // Reads of 2 MiB take 32 blocks each, so these four cover blocks 0 to 127. They must
        // succeed and give the right data although the damaged block may already have been decoded
        // ahead of them: damage there is no concern of a read that does not contain it.
        for (DWORD first = 0; first < 128; first += kRead / kBlock) {
            DWORD got = 0;
            ASSERT_EQ(0u, r.Read(buf.data(), kRead, &got)) << "block " << first;
            EXPECT_TRUE(buf == Bytes(disk.begin() + static_cast<size_t>(first) * kBlock,
                                     disk.begin() + static_cast<size_t>(first) * kBlock + kRead))
                << "block " << first;
        }
        // Nothing may be logged yet either. An error in a block decoded ahead is held back until a
        // read really needs that block; a reader that stops earlier does not hear of it.
        EXPECT_EQ(std::wstring::npos, BsLogSince(mark).find(damage.logged));
        DWORD got = 0;
        // The fifth read covers blocks 128 to 159 and so has the damaged one in it. It must give
        // the same code as a read that had decoded nothing ahead.
        EXPECT_EQ(damage.code, r.Read(buf.data(), kRead, &got));
        const std::wstring log = BsLogSince(mark);
        const size_t first = log.find(damage.logged);
        ASSERT_NE(std::wstring::npos, first);
        // Searching again from just behind the first match shows that the message is there once,
        // though the block was met both ahead of the reads and in one of them.
        EXPECT_EQ(std::wstring::npos, log.find(damage.logged, first + 1));
        // The number is that of the damaged block and has to follow kDamaged if that is changed.
        EXPECT_NE(std::wstring::npos, log.find(L"logical offset[152]"));
        // The blocks before and after the damaged one still read.
        EXPECT_TRUE(ReadAt(r, 140ull * kBlock, 12 * kBlock) ==
                    Bytes(disk.begin() + 140 * kBlock, disk.begin() + 152 * kBlock));
        EXPECT_TRUE(ReadAt(r, 153ull * kBlock, 47 * kBlock) == Bytes(disk.begin() + 153 * kBlock, disk.end()));
        EXPECT_EQ(0u, r.Close());
    }
}

// ---- Damaged records are refused, never read as data ----------------------------------------

TEST_F(ImageTest, DamagedRecordsAreRefused) {
    {
        auto d = Make();
        CreateImage(*d, 4 * kBlock);
        WriteAt(*d, kBlock, Pattern(kBlock, 1, 11));
        WriteAt(*d, 2 * kBlock, Pattern(kBlock, 2, 11));
        ASSERT_EQ(0u, d->Close());
    }
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &bytes));
    // Records lie in the order the blocks were written, so the first is block 1 and the second,
    // found by the first one's length, is block 2.
    VHD2_RECORD_HEADER h1 = LoadRecordHeader(&bytes[VHD2_HEADER_SIZE]);
    const size_t second = VHD2_HEADER_SIZE + h1.dwRecordLength;
    // Record 1: header byte sum off by one. Record 2: a stored size beyond any
    // buffer, with a checksum that matches.
    bytes[VHD2_HEADER_SIZE + 4] ^= 1;
    VHD2_RECORD_HEADER h2 = LoadRecordHeader(&bytes[second]);
    h2.dwStoredSize = 0x7FFFFFF0;
    // Computed after the size was changed. With a stale checksum the record would be refused for
    // that, and the check of the size itself would not be reached.
    h2.dwChecksum = Vhd2RecordChecksum(h2);
    StoreRecordHeader(&bytes[second], h2);
    ASSERT_EQ(0u, plat::WriteFileAtomic(path_, bytes));

    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    // The open succeeds in spite of both damaged records: the block it reads is block 0, which was
    // not written here. The damage is met by the reads.
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    Bytes buf(kBlock);
    DWORD got = 0;
    ASSERT_EQ(0u, r.Seek(kBlock, nullptr, 0));
    // 512 bytes are asked for, but a record is checked and decoded as a whole, so damage anywhere
    // in it fails the read. The object stays usable afterwards, as the next seek and read show.
    EXPECT_EQ(VHD2_ERR_CHECKSUM, r.Read(buf.data(), 512, &got));
    ASSERT_EQ(0u, r.Seek(2 * kBlock, nullptr, 0));
    EXPECT_EQ(VHD2_ERR_DECODE, r.Read(buf.data(), 512, &got));
    EXPECT_EQ(0u, r.Close());
}

TEST_F(ImageTest, EntryNamingAnImageBeyondTheChainIsAnError) {
    auto d = Make();
    CreateImage(*d, 4 * kBlock);
    // Names image 5 of a chain that has a single one. The index must be checked against the chain
    // before it is used to pick a file.
    ASSERT_EQ(0u, d->SetSIBat(d->DiskList()[0].hIndexFile, 1, SIBAT_ENTRY{5, 40}));
    Bytes buf(512);
    DWORD got = 0;
    ASSERT_EQ(0u, d->Seek(kBlock, nullptr, 0));
    EXPECT_EQ(VHD2_ERR_GENERIC, d->Read(buf.data(), 512, &got));
    // The entry is put back before the close, so that the table the close stores does not carry
    // the false one.
    ASSERT_EQ(0u, d->SetSIBat(d->DiskList()[0].hIndexFile, 1, SIBAT_UNWRITTEN));
    EXPECT_EQ(0u, d->Close());
}

TEST_F(ImageTest, TableEntryAccessors) {
    auto d = Make();
    CreateImage(*d, 4 * kBlock);
    // Starts as 9 and 9 so that the values checked next can only come from the failing call. It
    // sets the entry to an unwritten one, and a caller that overlooks the code does not go on with
    // leftovers.
    SIBAT_ENTRY e{9, 9};
    EXPECT_EQ(87u, d->GetSIBat(nullptr, 0, &e));
    EXPECT_EQ(0u, e.dwIndex);
    EXPECT_EQ(VHD2_UNUSED_SECTOR, e.ullSector);
    EXPECT_EQ(87u, d->SetSIBat(nullptr, 0, e));
    EXPECT_EQ(0u, d->Close());
}

TEST_F(ImageTest, TableOfAChildRaisesEveryChainIndex) {
    const std::wstring parentPath = ImageIn(folder_, 1), childFolder = NewFolder("child");
    {
        auto d = Make();
        CreateImage(*d, 4 * kBlock, 2, {}, parentPath);
        WriteAt(*d, 0, Pattern(kBlock, 0, 12));
        ASSERT_EQ(0u, d->Close());
    }
    const std::wstring childPath = ImageIn(childFolder, 1);
    auto c = Make();
    CreateImage(*c, 4 * kBlock, 2, parentPath, childPath);
    SIBAT_ENTRY e;
    // The child's table starts as a copy of its parent's with one added to each chain index: 0 is
    // the image itself, 1 its parent. The sector stays the same, as it counts inside the file the
    // index names.
    ASSERT_EQ(0u, c->GetSIBat(c->DiskList()[0].hIndexFile, 0, &e));
    EXPECT_EQ(1u, e.dwIndex);
    EXPECT_EQ(VHD2_HEADER_SIZE / 512, e.ullSector);
    // Entries of unwritten blocks are raised too. Whether a block is unwritten is told by its
    // sector, not by its index.
    ASSERT_EQ(0u, c->GetSIBat(c->DiskList()[0].hIndexFile, 1, &e));
    EXPECT_EQ(1u, e.dwIndex);
    EXPECT_EQ(VHD2_UNUSED_SECTOR, e.ullSector);
    // A partial write over the parent's block reads the parent's data first.
    const Bytes part = Pattern(512, 0, 13);
    WriteAt(*c, 512, part);
    ASSERT_EQ(0u, c->Close());
    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(childPath.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    Bytes expect = Pattern(kBlock, 0, 12);
    std::copy(part.begin(), part.end(), expect.begin() + 512);
    EXPECT_EQ(expect, ReadAt(r, 0, kBlock));
    // The partial write gave the child a whole block of its own, merged from the parent's data and
    // the 512 new bytes. The sector number is the same as in the parent's entry above; it is the
    // index, now 0, that tells the two records apart.
    ASSERT_EQ(0u, r.GetSIBat(r.DiskList()[0].hIndexFile, 0, &e));
    EXPECT_EQ(0u, e.dwIndex);
    EXPECT_EQ(VHD2_HEADER_SIZE / 512, e.ullSector) << "the child's first record starts its data";
    EXPECT_EQ(0u, r.Close());
    nox_image_test::CheckerOptions o;
    o.chain = true;
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(childPath, o));
}

// ---- Gathered writes ------------------------------------------------------------------------

// A backup session's image gathers whole blocks over its Write calls and
// encodes many at once. Whatever then reads, moves in, queries or closes the
// image finds every block written before it, stored in the order written.
TEST_F(ImageTest, GatheredBlocksAreStoredBeforeTheImageIsReadMovedQueriedOrClosed) {
    constexpr uint64_t kBlocks = 320;
    auto d = Make();
    if (d->EncCompressor().WorkerCount() < 2) GTEST_SKIP() << "with one worker nothing is gathered";
    // Called before the image is created. Without it a whole block is stored as it is written, and
    // the checks for blocks not yet stored would fail.
    d->GatherWrites();
    CreateImage(*d, kBlocks * kBlock);
    Bytes disk(kBlocks * kBlock, 0);
    // Writes and keeps a copy of what the disk must hold by now. Later data lands over earlier
    // data in the copy, so the comparison at the end also covers the steps below that check
    // nothing themselves.
    auto put = [&](uint64_t offset, const Bytes& data) {
        WriteAt(*d, offset, data);
        std::copy(data.begin(), data.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    // Reads the table entry directly. GetSIBat does not store gathered blocks first, which makes
    // it a way to look without changing anything; GetBlockStatus, used further down, does store
    // them.
    auto stored = [&](DWORD block) {
        SIBAT_ENTRY e;
        EXPECT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, block, &e));
        return e.ullSector != VHD2_UNUSED_SECTOR;
    };
    // Runs of whole blocks, a few per Write as a stream brings them: gathered.
    for (uint64_t b = 0; b < 40; b += 4) put(b * kBlock, Pattern(4 * kBlock, b, 20));
    EXPECT_FALSE(stored(0)) << "the blocks are gathered, not stored one by one";
    // A read stores them first, even one where they end, and sees them.
    Bytes next(kBlock, 0xEE);
    DWORD got = 0;
    // The stream stands at block 40, just behind the gathered blocks, so the read touches none of
    // them and gives zeros. It stores them nevertheless.
    EXPECT_EQ(0u, d->Read(next.data(), kBlock, &got));
    EXPECT_EQ(Bytes(kBlock, 0), next);
    EXPECT_TRUE(stored(0) && stored(39));
    EXPECT_EQ(Bytes(disk.begin() + 5 * kBlock, disk.begin() + 9 * kBlock), ReadAt(*d, 5 * kBlock, 4 * kBlock));
    // A partial write into a gathered block lands over the gathered data.
    for (uint64_t b = 40; b < 80; b += 8) put(b * kBlock, Pattern(8 * kBlock, b, 21));
    // Bytes 1,024 to 2,559 of block 45, from the middle of the gathered blocks 40 to 79. No check
    // follows here; the comparison of the whole disk at the end shows whether the merge was right.
    put(45 * kBlock + 1024, Pattern(1536, 45, 22));
    // Going on where they end, or past blocks a stream leaves out, keeps
    // them gathered; moving back to them stores them, in the order written.
    for (uint64_t b = 100; b < 110; ++b) put(b * kBlock, Pattern(kBlock, b, 23));
    EXPECT_FALSE(stored(100));
    ASSERT_EQ(0u, d->Seek(static_cast<LONGLONG>(110 * kBlock), nullptr, 0));
    EXPECT_FALSE(stored(100)) << "the next block follows them";
    // What counts as forward is measured from the last gathered block, not from the stream's
    // position. The next write goes back from 200 to 112, but 112 is still past block 109, and so
    // the blocks stay gathered, as the check after it shows.
    ASSERT_EQ(0u, d->Seek(static_cast<LONGLONG>(200 * kBlock), nullptr, 0));
    EXPECT_FALSE(stored(109)) << "a move forward keeps them";
    for (uint64_t b = 112; b < 120; b += 3) put(b * kBlock, Pattern(2 * kBlock, b, 33));
    EXPECT_FALSE(stored(100) || stored(112) || stored(119));
    // A part of a block in a gap: everything gathered is stored before it
    // (and it, once the next block is written).
    put(121 * kBlock + 512, Pattern(1024, 121, 34));
    EXPECT_TRUE(stored(100) && stored(119));
    for (uint64_t b = 122; b < 130; b += 2) put(b * kBlock, Pattern(kBlock, b, 35));
    EXPECT_FALSE(stored(122));
    // Block 125 was not written itself, yet it lies before the gathered block 128. Going there is
    // a move back, and that is enough to store them.
    ASSERT_EQ(0u, d->Seek(static_cast<LONGLONG>(125 * kBlock), nullptr, 0));
    EXPECT_TRUE(stored(122) && stored(128)) << "a move back stores them";
    auto sector = [&](DWORD block) {
        SIBAT_ENTRY e;
        EXPECT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, block, &e));
        return e.ullSector;
    };
    // The blocks in the order they were written, gaps left out. Since new records go to the data
    // end, sectors that rise along this list prove the order of storing; block 121 is in it with
    // its partial write.
    const DWORD order[] = {100, 105, 109, 112, 113, 115, 116, 118, 119, 121, 122, 124, 126, 128};
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(sector(order[i - 1]), sector(order[i]))
            << "block " << order[i] << " is stored after " << order[i - 1];
    // More than one set in one Write: the first set goes to the workers and
    // stays in flight while the rest is gathered; a query stores both.
    put(150 * kBlock, Pattern(170 * kBlock, 150, 26));
    // 170 blocks are one set of 128, blocks 150 to 277, and 42 more. Being with the workers does
    // not yet count as stored: the entry is set once the record is in the file. The query after
    // this has to wait for the first set and store the rest, hence the look at block 319 as well.
    EXPECT_FALSE(stored(150));
    BOOL here = FALSE;
    EXPECT_EQ(0u, d->GetBlockStatus(150, &here));
    EXPECT_TRUE(here && stored(150) && stored(319));
    // Blocks in flight written again while the next set gathers, and a run
    // that starts elsewhere: stored in the order written, the last data wins.
    put(0, Pattern(130 * kBlock, 0, 29));
    put(2 * kBlock, Pattern(3 * kBlock, 2, 30));
    put(260 * kBlock, Pattern(2 * kBlock, 260, 31));
    put(1 * kBlock, Pattern(kBlock, 1, 32));
    // A block written again after it was gathered: the last data wins.
    for (uint64_t b = 200; b < 210; ++b) put(b * kBlock, Pattern(kBlock, b, 24));
    put(203 * kBlock, Pattern(kBlock, 203, 25));
    // The table's queries see the last of them too.
    EXPECT_EQ(0u, d->GetBlockStatus(203, &here));
    EXPECT_TRUE(here);
    // Four blocks, far from a full set, that nothing but the close can store. They are the last
    // thing written before it.
    for (uint64_t b = 0; b < 4; ++b) put(b * kBlock, Pattern(kBlock, b, 27));
    ASSERT_EQ(0u, d->Close());
    ExpectImageHolds(disk);
}

// A store of gathered blocks that fails is returned by the call that made
// it; the blocks, those in flight and those gathered, stay for a later call.
TEST_F(ImageTest, GatheredBlocksThatFailToStoreAreKeptForTheNextTry) {
    constexpr uint64_t kBlocks = 288;  // two full sets of 128 and more
    nox_test::FaultFs faults;
    // Installed before the image object is made. Locals are destroyed in reverse order, so the
    // image goes first and its files are not used after the faulty file system is gone.
    nox_test::ScopedFs installed(faults);
    auto d = Make();
    if (d->EncCompressor().WorkerCount() < 2) GTEST_SKIP() << "with one worker nothing is gathered";
    d->GatherWrites();
    CreateImage(*d, kBlocks * kBlock);
    const Bytes data = Pattern(kBlocks * kBlock, 0, 28);
    // Set after the create, which has to write its files without an error.
    faults.FailWrites(ERROR_DISK_FULL, L".Nox");
    // Returns the code of the write instead of asserting success as WriteAt does. The seek inside
    // it has to succeed even while storing fails, which it does because it goes to the block right
    // after the last one taken and so has nothing to store.
    auto write = [&](uint64_t block, uint64_t count, DWORD* got) {
        EXPECT_EQ(0u, d->Seek(static_cast<LONGLONG>(block * kBlock), nullptr, 0));
        return d->Write(data.data() + block * kBlock, static_cast<DWORD>(count * kBlock), got);
    };
    DWORD got = 0;
    // 127 writes of two blocks, 254 in all: the first 128 are a full set, 126 wait for two more.
    // The disk is already full for these writes, but they do not touch it and so succeed.
    for (uint64_t b = 0; b < 254; b += 2) ASSERT_EQ(0u, write(b, 2, &got)) << "gathered: nothing is written yet";
    // The Write that fills the second set sends it and stores the first: that
    // fails, though both of its blocks were taken.
    EXPECT_NE(0u, write(254, 2, &got)) << "the disk is full";
    // A failed code with a full count: the blocks were accepted and are kept, so they need not be
    // written again. The next write fails with a count of 0, which means that its blocks were not
    // taken and the caller has to repeat them, as the test does once the fault is cleared.
    EXPECT_EQ(2 * kBlock, got);
    // Nothing more is gathered until the sets before are stored.
    EXPECT_NE(0u, write(256, 2, &got));
    EXPECT_EQ(0u, got);
    EXPECT_NE(0u, d->Flush());
    SIBAT_ENTRY e;
    ASSERT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, 0, &e));
    EXPECT_EQ(VHD2_UNUSED_SECTOR, e.ullSector) << "a failed store sets no entry";
    // The move back to block 0 has to store what is gathered before it, so a plain seek can return
    // a write error.
    EXPECT_NE(0u, d->Seek(0, nullptr, 0)) << "and every later call tries again";
    faults.ClearFaults();
    // Blocks 256 to 287, the ones refused above. Before they are taken the two sets kept from the
    // failed tries must go to the file, and the read at the end shows that no block was lost.
    ASSERT_EQ(0u, write(256, kBlocks - 256, &got));
    ASSERT_EQ(0u, d->Close());

    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_TRUE(data == ReadAt(r, 0, data.size()));
    EXPECT_EQ(0u, r.Close());
}

// Blocks gathered with gaps between them (the runs a stream leaves out) whose
// store fails part-way: the blocks not stored stay, each with its own number,
// and the next try stores them in the order written.
TEST_F(ImageTest, GatheredBlocksWithGapsThatFailPartWayAreStoredInOrderOnTheNextTry) {
    constexpr uint64_t kBlocks = 400;
    nox_test::FaultFs faults;
    nox_test::ScopedFs installed(faults);
    auto d = Make();
    if (d->EncCompressor().WorkerCount() < 2) GTEST_SKIP() << "with one worker nothing is gathered";
    d->GatherWrites();
    CreateImage(*d, kBlocks * kBlock);
    Bytes disk(kBlocks * kBlock, 0);
    std::vector<DWORD> written;
    // Two blocks written, one left out: 133 runs from block 0 to block 397, 266 blocks, which is
    // more than two sets of 128. Block numbers cannot be worked out from the first block and a
    // count here; each kept block needs its own.
    for (uint64_t b = 0; b + 2 < kBlocks; b += 3) {
        const Bytes data = Pattern(2 * kBlock, b, 36);
        WriteAt(*d, b * kBlock, data);
        std::copy(data.begin(), data.end(), disk.begin() + static_cast<std::ptrdiff_t>(b * kBlock));
        written.push_back(static_cast<DWORD>(b));
        written.push_back(static_cast<DWORD>(b + 1));
    }
    nox_test::FaultSpec fault;
    fault.first = 40;
    fault.error = ERROR_DISK_FULL;
    fault.ops = nox_test::kOpWrite;
    fault.pathContains = L".Nox";
    // Put in place after the writes, so that it strikes while the seek below stores the blocks,
    // some way into them and not at the first.
    faults.InjectFault(fault);
    EXPECT_NE(0u, d->Seek(0, nullptr, 0)) << "the move back stores them, and a write fails";
    // Exactly one fault was met, so the seek stopped at the first failing write and did not go on
    // with the blocks behind it, which would have broken the order.
    EXPECT_EQ(1u, faults.FaultsInjected());
    faults.ClearFaults();
    ASSERT_EQ(0u, d->Seek(0, nullptr, 0)) << "the next try stores the rest";
    std::vector<ULONGLONG> sectors;
    for (DWORD b : written) {
        SIBAT_ENTRY e;
        ASSERT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, b, &e));
        ASSERT_NE(VHD2_UNUSED_SECTOR, e.ullSector) << b;
        if (!sectors.empty()) {
            // Strictly rising over the whole list, across the point where the first try broke off.
            // A block taken up again under a wrong number, or put behind its successors, would
            // break the chain or leave an entry unset.
            EXPECT_LT(sectors.back(), e.ullSector) << "block " << b << " is stored after the one written before it";
        }
        sectors.push_back(e.ullSector);
    }
    ASSERT_EQ(0u, d->Close());
    ExpectImageHolds(disk);  // the gaps read as zeros
}

// ---- Failed writes --------------------------------------------------------------------------

TEST_F(ImageTest, FailedWriteNeverHidesTheParentsCopy) {
    const std::wstring parentPath = ImageIn(folder_, 1), childFolder = NewFolder("child");
    const Bytes parentBlock = Pattern(kBlock, 0, 14);
    {
        auto d = Make();
        CreateImage(*d, 4 * kBlock, 2, {}, parentPath);
        WriteAt(*d, 0, parentBlock);
        ASSERT_EQ(0u, d->Close());
    }
    const std::wstring childPath = ImageIn(childFolder, 1);
    nox_test::FaultFs faults;
    nox_test::ScopedFs installed(faults);
    auto c = Make();
    CreateImage(*c, 4 * kBlock, 2, parentPath, childPath);
    {
        // The text is part of the child folder's name, so writes to the child fail while the
        // parent's files are left alone.
        faults.FailWrites(ERROR_DISK_FULL, L"child");
        const Bytes fresh = Pattern(kBlock, 0, 15);
        ASSERT_EQ(0u, c->Seek(0, nullptr, 0));
        DWORD got = 0;
        EXPECT_NE(0u, c->Write(fresh.data(), kBlock, &got));
        SIBAT_ENTRY e;
        // The entry may change only after the record is in the file. Were it set first, the failed
        // write would leave block 0 pointing at a record that does not exist, and the parent's
        // good data could no longer be reached.
        ASSERT_EQ(0u, c->GetSIBat(c->DiskList()[0].hIndexFile, 0, &e));
        EXPECT_EQ(1u, e.dwIndex) << "the entry still names the parent's copy";
        faults.ClearFaults();
        // The block buffer keeps the data; a later block switch stores it.
        ASSERT_EQ(0u, c->Seek(2 * kBlock, nullptr, 0));
        ASSERT_EQ(0u, c->GetSIBat(c->DiskList()[0].hIndexFile, 0, &e));
        EXPECT_EQ(0u, e.dwIndex);
        EXPECT_EQ(fresh, ReadAt(*c, 0, kBlock));
    }
    EXPECT_EQ(0u, c->Close());
}

TEST_F(ImageTest, DiskFullWithRoomLeftIsReportedAsSuch) {
    nox_test::FaultFs faults;
    nox_test::ScopedFs installed(faults);
    auto d = Make();
    CreateImage(*d, 4 * kBlock);
    // Set after the create, so that the write cut short is that of the block's record.
    faults.ShortWrite(1, 1000, ERROR_DISK_FULL, L".Nox");
    const Bytes data = Pattern(kBlock, 0, 16);
    ASSERT_EQ(0u, d->Seek(0, nullptr, 0));
    DWORD got = 0;
    EXPECT_EQ(VHD2_ERR_NO_SPACE, d->Write(data.data(), kBlock, &got));
    faults.ClearFaults();
    SIBAT_ENTRY e;
    ASSERT_EQ(0u, d->GetSIBat(d->DiskList()[0].hIndexFile, 0, &e));
    EXPECT_EQ(VHD2_UNUSED_SECTOR, e.ullSector) << "a short write sets no entry";
    EXPECT_EQ(VHD2_HEADER_SIZE, d->DiskList()[0].hdr.BATOffset()) << "and does not move the data end";
    // The data end did not move, so the second try starts at the same place and goes over the
    // bytes the short write left behind. The caller does not have to repeat the write that was
    // reported as failed.
    EXPECT_EQ(0u, d->Close()) << "close stores the block that is still pending";
    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(data, ReadAt(r, 0, kBlock));
    EXPECT_EQ(0u, r.Close());
}

// ---- Appending to an image ---------------------------------------------------------------------

TEST_F(ImageTest, AppendingKeepsTheStoredTableUntilTheNewCloseIsComplete) {
    const Bytes b0 = Pattern(kBlock, 0, 17), b1 = Pattern(kBlock, 1, 17), b0new = Pattern(kBlock, 0, 18);
    {
        auto d = Make();
        CreateImage(*d, 8 * kBlock);
        WriteAt(*d, 0, b0);
        ASSERT_EQ(0u, d->Close());
    }
    const VHD2_HEADER closed = ReadHeader(path_);
    std::string before;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &before));
    // The table as the last close stored it, padding included. Until the next close is complete it
    // is what describes the image, should the session not get that far.
    const std::string table = before.substr(closed.BATOffset(), closed.BATPaddedSize());

    CDynamicVHD2 w;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, w.Create(path_.c_str(), kOpenWrite, &none, nullptr));
    WriteAt(w, kBlock, b1);
    // In place this would destroy the old record, which the stored table still names. Within one
    // session a rewrite may keep its slot; a block from an earlier close gets a new record even if
    // it would fit.
    WriteAt(w, 0, b0new);  // a block of the last close is not rewritten in place
    WriteAt(w, 2 * kBlock, b1);
    // Brings the session's data to the file so that the comparison after it sees the new records
    // and not just the old contents.
    ASSERT_EQ(0u, w.Flush());
    std::string during;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &during));
    // Everything up to the end of the old table is compared: header, records and table. New
    // records therefore start behind the old table and not at its place, where the data ended.
    EXPECT_EQ(before.substr(0, closed.BATOffset() + closed.BATPaddedSize()),
              during.substr(0, closed.BATOffset() + closed.BATPaddedSize()))
        << "header, old records and stored table are untouched while appending";
    EXPECT_EQ(table, during.substr(closed.BATOffset(), table.size()));
    ASSERT_EQ(0u, w.Close());

    const VHD2_HEADER h = ReadHeader(path_);
    // Greater and not equal, because the session's three records lie between the old table and the
    // new one. The room of the old table is not used again.
    EXPECT_GT(h.BATOffset(), closed.BATOffset() + closed.BATPaddedSize());
    EXPECT_EQ(h.BATOffset() + h.BATPaddedSize(), FileSize(path_));
    EXPECT_EQ(closed.UniqueID(), h.UniqueID());
    CDynamicVHD2 r;
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(b0new, ReadAt(r, 0, kBlock));
    EXPECT_EQ(b1, ReadAt(r, kBlock, kBlock));
    EXPECT_EQ(b1, ReadAt(r, 2 * kBlock, kBlock));
    EXPECT_EQ(0u, r.Close());
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_));
    nox_image_test::CheckerOptions o;
    o.noIndex = true;
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_, o)) << "the stored table alone locates every block";
}

// Close makes the records durable before the table that names them, and the
// table before the header: the first flush that fails is the image's own, and
// while the index's flush fails no header is written.
TEST_F(ImageTest, CloseFlushesDataThenIndexThenHeader) {
    for (bool anyFile : {true, false}) {
        SCOPED_TRACE(anyFile);
        const std::wstring dataFolder = NewFolder("dataorder");
        const std::wstring indexFolder = NewFolder("idxorder");
        const std::wstring path = ImageIn(dataFolder);
        nox_test::FaultFs faults;
        nox_test::ScopedFs installed(faults);
        auto d = Make();
        const VHD2_CREATE_PARAMS p = Params(8 * kBlock, 2);
        // The last argument puts the index into a folder of its own, so that a fault can be aimed
        // at one of the two files by its path.
        ASSERT_EQ(0u, d->Create(path.c_str(), VHD2_MODE_CREATE, &p, indexFolder.c_str()));
        WriteAt(*d, 0, Pattern(3 * kBlock, 0, 5));
        nox_test::FaultSpec spec;
        spec.error = ERROR_CRC;
        spec.ops = nox_test::kOpSync;
        // The first flush of either file, or every flush of the index.
        spec.count = anyFile ? 1 : nox_test::FaultSpec::kForever;
        // Both folder names contain the shorter text, so in the first round the single fault hits
        // whichever file is flushed first, and the log then tells which it was. In the second
        // round just the index matches, and its flush fails however often it is tried.
        spec.pathContains = anyFile ? L"order" : L"idxorder";
        faults.InjectFault(spec);
        const size_t mark = BsLogText().size();
        // The code of the failed flush has to come back from the close. A close that hid it would
        // let the caller take the image for complete.
        EXPECT_EQ(DWORD{ERROR_CRC}, d->Close());
        faults.ClearFaults();
        if (anyFile) {
            EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"Flush file buffer failed for " + path))
                << "the index was flushed before the records it names";
        }
        // Holds in both rounds. This is the image's first close, so the header in the file is
        // still the zero one, and without its magic the image cannot be opened with records or a
        // table that may not be on the disk.
        EXPECT_FALSE(ReadHeader(path).HasMagic()) << "a header was written over an index that is not durable";
    }
}

TEST_F(ImageTest, AnAppendSessionThatDidNotCloseIsDroppedAtTheNextOpen) {
    const Bytes b0 = Pattern(kBlock, 0, 19), b0new = Pattern(kBlock, 0, 20);
    {
        auto d = Make();
        CreateImage(*d, 8 * kBlock);
        WriteAt(*d, 0, b0);
        ASSERT_EQ(0u, d->Close());
    }
    const VHD2_CREATE_PARAMS none{};
    {
        // A session that writes, flushes its index to the disk and then dies
        // before its close (the object's files are simply abandoned).
        nox_test::FaultFs faults;
        nox_test::ScopedFs installed(faults);
        faults.KeepUnsyncedData(true);
        CDynamicVHD2 w;
        ASSERT_EQ(0u, w.Create(path_.c_str(), kOpenWrite, &none, nullptr));
        WriteAt(w, 0, b0new);
        WriteAt(w, 3 * kBlock, b0new);
        ASSERT_EQ(0u, w.Flush());
        ASSERT_EQ(0u, faults.SimulateCrash());
        // Its files died with the power: the close only lets go of them.
        EXPECT_NE(0u, w.Close());
    }
    CDynamicVHD2 r;
    // The session had flushed its index, so the index file may well name its records. That the old
    // data is read shows that the open goes by the table of the last completed close.
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(b0, ReadAt(r, 0, kBlock)) << "the last close's data, not the session's";
    EXPECT_EQ(Bytes(kBlock, 0), ReadAt(r, 3 * kBlock, kBlock));
    EXPECT_EQ(0u, r.Close());
    // A new session appends after the abandoned one and closes soundly.
    CDynamicVHD2 w2;
    ASSERT_EQ(0u, w2.Create(path_.c_str(), kOpenWrite, &none, nullptr));
    // Writes block 1 and leaves blocks 0 and 3 alone. Those two are the ones the dropped session
    // had written, so reading them after this close shows that its entries do not come back
    // through the new table.
    WriteAt(w2, kBlock, b0new);
    ASSERT_EQ(0u, w2.Close());
    CDynamicVHD2 r2;
    ASSERT_EQ(0u, r2.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(b0, ReadAt(r2, 0, kBlock));
    EXPECT_EQ(b0new, ReadAt(r2, kBlock, kBlock));
    EXPECT_EQ(Bytes(kBlock, 0), ReadAt(r2, 3 * kBlock, kBlock));
    EXPECT_EQ(0u, r2.Close());
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(path_));
}

// Both files are compared byte for byte before and after, so a read-only session may not even
// refresh the header or cut the index. The query after the close finds an empty chain, returns
// false and leaves the string as it was.
TEST_F(ImageTest, ClosingAReadOnlyChainChangesNoFile) {
    {
        auto d = Make();
        CreateImage(*d, 8 * kBlock);
        WriteAt(*d, 0, Pattern(kBlock, 0, 21));
        ASSERT_EQ(0u, d->Close());
    }
    std::string before, idxBefore;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &before));
    ASSERT_EQ(0u, plat::ReadWholeFile(path_ + L".idx", &idxBefore));
    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r.Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(Pattern(kBlock, 0, 21), ReadAt(r, 0, kBlock));
    EXPECT_EQ(0u, r.Close());
    std::string after, idxAfter;
    ASSERT_EQ(0u, plat::ReadWholeFile(path_, &after));
    ASSERT_EQ(0u, plat::ReadWholeFile(path_ + L".idx", &idxAfter));
    EXPECT_EQ(before, after);
    EXPECT_EQ(idxBefore, idxAfter);
    std::wstring root;
    EXPECT_FALSE(r.GetRootImagePath(root));
    EXPECT_TRUE(root.empty());
}

TEST_F(ImageTest, RootPathsNameTheLastChainEntry) {
    auto d = Make();
    CreateImage(*d, 4 * kBlock);
    std::wstring image, index;
    EXPECT_TRUE(d->GetRootImagePath(image));
    EXPECT_TRUE(d->GetRootIndexPath(index));
    // With a single image in the chain its last entry is the image itself.
    EXPECT_EQ(path_, image);
    EXPECT_EQ(path_ + L".idx", index);
    EXPECT_EQ(0u, d->Close());
    EXPECT_FALSE(d->GetRootImagePath(image));
    Bytes buf(512);
    DWORD got = 0;
    EXPECT_NE(0u, d->Read(buf.data(), 512, &got)) << "after Close the chain is empty";
}

TEST_F(ImageTest, PreAllocationStepFollowsTheExpectedSize) {
    auto d = Make();
    d->SetExpectedDataSize(1000000);
    // 99,840 is 195 * 512: a tenth of the expected 1,000,000 bytes, rounded down to whole sectors.
    // The step can be asked for before an image is created.
    EXPECT_EQ(99840u, d->GetPreAllocStep());
}

// The used size leaves out the pre-allocated tail; the chain copy, the write
// limit and the LogHole setting as an opened image hands them out.
TEST_F(ImageTest, SmallQueriesOfAnOpenedImage) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\BlockStore", KEY_ALL_ACCESS));
    DWORD value = 7;
    // The value may be there from an earlier run. It is removed, and its absence confirmed, so
    // that the 0 found after the create must have been put there by it.
    RegDeleteValueW(key.get(), L"LogHole");
    ASSERT_NE(0, plat::RegGetDword(key.get(), L"LogHole", &value));

    auto d = Make();
    EXPECT_FALSE(d->SetMaxWriteThroughput(1 << 20)) << "no throttle before create";
    CreateImage(*d, 64 * kBlock);
    d->SetExpectedDataSize(64 * kBlock);  // after the create, which clears the step
    ASSERT_EQ(0, plat::RegGetDword(key.get(), L"LogHole", &value)) << "a missing LogHole is created";
    EXPECT_EQ(0u, value);
    EXPECT_EQ(0u, d->GetLogHole());
    EXPECT_TRUE(d->SetMaxWriteThroughput(0));

    // Measured before the first write, so that the growth checked below contains the record and
    // the room reserved behind it.
    const uint64_t allocatedBefore = vhdtest::HostAllocatedBytes(path_);
    WriteAt(*d, 0, Pattern(kBlock, 0, 1));
    ULONGLONG used = 0;
    EXPECT_TRUE(d->GetUsedFileSize(&used));
    EXPECT_GT(d->GetPreAllocTail(), 0) << "the file grew ahead of the data";
    // The data end, not the length of the file, which is larger by the tail reserved for later
    // records.
    EXPECT_EQ(d->DiskList()[0].hdr.BATOffset(), used);
    // Into room reserved on the disk, not a hole.
    EXPECT_GE(vhdtest::HostAllocatedBytes(path_) - allocatedBefore, static_cast<uint64_t>(d->GetPreAllocTail()));

    std::vector<VHD2_DISK_ENTRY> chain;
    // The vector passed in is filled and also returned, which the comparison of the two addresses
    // checks.
    EXPECT_EQ(&chain, &d->GetDiskChain(chain));
    ASSERT_EQ(1u, chain.size());
    EXPECT_EQ(path_, chain[0].strImagePath);
    EXPECT_EQ(path_ + L".idx", chain[0].strIndexPath);
    EXPECT_EQ(0, std::memcmp(chain[0].hdr.bytes, d->DiskList()[0].hdr.bytes, VHD2_HEADER_SIZE));
    EXPECT_EQ(0u, d->Close());
    // The comparison allows 1 MiB above the file's length, since a file system hands out space in
    // units of its own and may count more than the bytes in use.
    EXPECT_LT(vhdtest::HostAllocatedBytes(path_), FileSize(path_) + (1u << 20))
        << "the close gives the rest of the room back";

    // Set while no image is open; the new object has to pick the value up when it opens the image
    // and must leave an existing value as it is.
    ASSERT_EQ(0, plat::RegSetDword(key.get(), L"LogHole", 3));
    auto r = Make();
    const VHD2_CREATE_PARAMS none{};
    ASSERT_EQ(0u, r->Create(path_.c_str(), VHD2_MODE_OPEN, &none, nullptr));
    EXPECT_EQ(3u, r->GetLogHole());
    EXPECT_EQ(0u, r->Close());
}

}  // namespace
