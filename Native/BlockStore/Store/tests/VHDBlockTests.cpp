// The disk block of a session: a disk of either format read as a stream of
// its bytes (through its chain), its fixed-disk footer, and the seek rules
// at the disk's end.
#include "Readers/tests/ReaderTestSupport.h"
#include "Store/VHDBlock.h"
#include "Vhd/VhdHelpers.h"

using namespace reader_test;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(VHDBlock, ReadsTheSessionDiskAndDescribesItAsFixed) {
    for (Format f : {Format::Native, Format::Vhd}) {
        SCOPED_TRACE(f == Format::Native ? "native" : "vhd");
        const Chain chain = MakeChain(f, f == Format::Native, 5 * kMiB + 1024, 1, 51);
        CVHDBlock block;
        if (chain.encrypted) block.SetEncryption(chain.enc);
        ASSERT_EQ(0u, block.Open(chain.sessions[1].path.c_str(), nullptr, nullptr));
        // The buffer is 4096 bytes longer than the disk. The read has to stop at the disk's end
        // and report the shorter count as a success.
        Bytes disk(chain.diskSize + 4096, 0xEE);
        DWORD got = 0;
        ASSERT_EQ(0u, block.Read(disk.data(), static_cast<DWORD>(disk.size()), &got));
        EXPECT_EQ(chain.diskSize, got);
        disk.resize(chain.diskSize);
        EXPECT_EQ(chain.sessions[1].raw, disk);

        VHD_FOOTER footer = block.Footer();
        // Footer() answers the structure in its on-disk byte order, so the fields are checked as
        // raw bytes: the disk type occupies bytes 60 to 63 and the data offset bytes 16 to 23.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&footer);
        EXPECT_EQ(2, bytes[63]);  // disk type 2, big-endian
        const uint8_t offset[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(0, std::memcmp(bytes + 16, offset, 8));
        // The checksum is compared in host order, so the swap has to come first.
        SwapVHDFooter(&footer);
        EXPECT_EQ(VhdFooterChecksum(footer), footer.Checksum);

        ULONGLONG pos = 0;
        // One sector past the end, the room of the footer, may still be sought to and reads as 0
        // bytes. One byte more, 513, fails.
        EXPECT_EQ(0u, block.Seek(static_cast<LONGLONG>(chain.diskSize) + 512, &pos, 0));
        EXPECT_EQ(0u, block.Read(disk.data(), 512, &got));
        EXPECT_EQ(0u, got);
        EXPECT_EQ(0xFFFFFFFFu, block.Seek(513, &pos, 2));
        EXPECT_EQ(0u, block.Seek(-4096, &pos, 2));
        EXPECT_EQ(chain.diskSize - 4096, pos);
        ASSERT_EQ(0u, block.Read(disk.data(), 4096, &got));
        EXPECT_EQ(0, std::memcmp(disk.data(), chain.sessions[1].raw.data() + chain.diskSize - 4096, 4096));
        // The position is at the disk's end, where whole sectors read as 0 bytes with success; 100
        // is not a multiple of 512 and fails.
        EXPECT_EQ(0xFFFFFFFFu, block.Read(disk.data(), 100, &got));
        block.Close();
        EXPECT_EQ(0xFFFFFFFFu, block.Read(disk.data(), 512, &got));
    }
}

TEST(VHDBlock, OpenFailuresReportTheImageCode) {
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("vblock"));
    CVHDBlock block;
    EXPECT_NE(0u, block.Open((root + L"/disk0000000001.Nox").c_str(), nullptr, nullptr));
    // 100 bytes cannot hold a 512-byte footer, so this open fails although the file exists.
    ASSERT_EQ(0u, plat::WriteFileAtomic(root + L"/short.VHD", std::string(100, 'x')));
    EXPECT_NE(0u, block.Open((root + L"/short.VHD").c_str(), nullptr, nullptr));
}

}  // namespace
