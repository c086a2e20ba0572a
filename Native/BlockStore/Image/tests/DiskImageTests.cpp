// The disk image objects over both formats: which blocks the image's own
// file holds, the sort of sectors by the file that holds them, the footer,
// a damaged native header, and the file times an open, read and close leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Files.h"
#include "Image/VHDImage2.h"
#include "Image/tests/ImageTestSupport.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/tests/VhdTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSize = 8 * vhdtest::kMiB;  // four 2 MiB VHD blocks
constexpr DWORD kSectorsPerVhdBlock = 2 * 1024 * 1024 / 512;

struct VhdPair {
    std::wstring parent, child;
};

// A dynamic parent holding blocks 0 and 1, a differencing child holding
// block 2 (and nothing of block 3).
VhdPair MakeVhdPair() {
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("dimage"));
    VhdPair p{root + L"\\S0000000001\\disk0000000001.VHD", root + L"\\S0000000002\\disk0000000001.VHD"};
    for (const std::wstring* path : {&p.parent, &p.child}) {
        EXPECT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(*path)));
        IMAGE_CREATE_REQUEST r = vhdtest::Request(kSize, path == &p.child ? p.parent.c_str() : nullptr);
        CVHDImage image;
        EXPECT_TRUE(image.Create(path->c_str(), &r, 1)) << std::hex << image.GetErrorCode();
        for (uint64_t block : path == &p.child ? std::vector<uint64_t>{2} : std::vector<uint64_t>{0, 1}) {
            const Bytes data = vhdtest::Pattern(4096, block, 5);
            DWORD done = 0;
            EXPECT_TRUE(image.Seek(static_cast<LONGLONG>(block * vhdtest::kBlock), nullptr, 0));
            EXPECT_TRUE(image.Write(data.data(), 4096, &done));
        }
        EXPECT_TRUE(image.Close());
    }
    return p;
}

FILETIME Written(const std::wstring& path) {
    plat::FileInfo info;
    EXPECT_EQ(0u, plat::Fs().GetInfo(path, &info));
    return info.lastWriteTime;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Sets a file's last-write time to a fixed moment in the past, so that a
// later write would show.
void BackDate(const std::wstring& path) {
    FILETIME old{};
    old.dwHighDateTime = 0x01D00000;
    ASSERT_EQ(0u, plat::Fs().SetTimes(path, nullptr, &old));
}

TEST(DiskImage, VhdSectorsOfTheOwnFileAndTheirOrder) {
    const VhdPair p = MakeVhdPair();
    CVHDImage image;
    ASSERT_TRUE(image.Create(p.child.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    // One sector in each block: 0 and 1 from the parent, 2 from the child, 3 from none.
    const DWORD block[4] = {0, kSectorsPerVhdBlock + 3, 2 * kSectorsPerVhdBlock + 7, 3 * kSectorsPerVhdBlock};
    DWORD query[4];
    std::copy(block, block + 4, query);
    EXPECT_TRUE(image.QuerySectorsInTop(query, 4));
    EXPECT_EQ((std::vector<DWORD>{0, 0, 1, 0}), std::vector<DWORD>(query, query + 4));
    // None of the asked blocks in the child's own file: FALSE, every entry 0.
    DWORD parentOnly[2] = {block[0], block[1]};
    EXPECT_FALSE(image.QuerySectorsInTop(parentOnly, 2));
    EXPECT_EQ(0u, parentOnly[0] + parentOnly[1]);
    EXPECT_FALSE(image.QuerySectorsInTop(parentOnly, 0));
    // Sorted, the sectors of one file come together.
    DWORD mixed[5] = {block[0], block[2], block[1], block[2] + 1, block[3]};
    ASSERT_TRUE(image.SortSectors(mixed, 5));
    std::vector<int> holder;
    for (DWORD s : mixed) {
        DWORD one = s;
        image.QuerySectorsInTop(&one, 1);
        const bool none = s / kSectorsPerVhdBlock == 3;
        holder.push_back(none ? 2 : static_cast<int>(one));
    }
    for (size_t i = 0; i + 2 < holder.size(); ++i)
        for (size_t j = i + 2; j < holder.size(); ++j)
            if (holder[i] == holder[j]) {
                for (size_t k = i + 1; k < j; ++k) EXPECT_EQ(holder[i], holder[k]) << "sorted " << i << ".." << j;
            }
    // The footer of the child's own file, in host order.
    Bytes footer(512, 0);
    ASSERT_TRUE(image.GetFooter(footer.data(), 512));
    EXPECT_EQ(0, std::memcmp(footer.data(), "conectix", 8));
    EXPECT_TRUE(image.Close());
}

TEST(DiskImage, NativeFooterEncryptionRecordAndDamagedHeader) {
    const image_test::ChainPaths p = image_test::NewChainPaths("dimage2");
    const uint64_t size = 8 * image_test::kBlock;
    std::vector<image_test::Change> writes{{0, image_test::BlockData(0, 3)}};
    ASSERT_EQ(0u, image_test::WriteImage(p.parent, L"", size, 1, writes, nullptr));
    DWORD error = 0;
    CDiskImage* image = OpenVDisk(p.parent, &error, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, image) << std::hex << error;
    EXPECT_NE(nullptr, dynamic_cast<CVHDImage2*>(image));
    // A native image has no footer: TRUE, the buffer untouched.
    Bytes footer(512, 0xAB);
    EXPECT_TRUE(image->GetFooter(footer.data(), 512));
    EXPECT_EQ(Bytes(512, 0xAB), footer);
    // No record: no encryption, answered FALSE.
    EXPECT_FALSE(image->SetVHDEncInfo(nullptr));
    ULONGLONG bytes = 0;
    EXPECT_TRUE(image->GetSize(&bytes));
    EXPECT_EQ(size, bytes);
    ReleaseVDisk(image);
    // A header checksum off by one refuses the open.
    VHD2_HEADER h = image_test::ReadHeader(p.parent);
    h.SetChecksum(h.Checksum() + 1);
    image_test::WriteHeader(p.parent, h, true);
    CVHDImage2 damaged;
    EXPECT_FALSE(damaged.Create(p.parent.c_str(), nullptr, 3, 0, nullptr));
    EXPECT_EQ(DISK_IMAGE_ERR_CHECKSUM, damaged.GetErrorCode());
}

TEST(DiskImage, OpenReadCloseLeavesTheFileTimes) {
    const VhdPair v = MakeVhdPair();
    const image_test::ChainPaths n = image_test::NewChainPaths("dimage3");
    std::vector<image_test::Change> writes{{0, image_test::BlockData(0, 4)}};
    ASSERT_EQ(0u, image_test::WriteImage(n.parent, L"", 4 * image_test::kBlock, 1, writes, nullptr));
    for (const std::wstring& path : {v.child, v.parent, n.parent}) {
        SCOPED_TRACE(plat::ToUtf8(path));
        BackDate(path);
        const FILETIME before = Written(path);
        DWORD error = 0;
        CDiskImage* image = OpenVDisk(path, &error, nullptr, 0, nullptr, 0, nullptr);
        ASSERT_NE(nullptr, image) << std::hex << error;
        Bytes buffer(64 * 1024);
        DWORD got = 0;
        EXPECT_TRUE(image->Seek(0, nullptr, 0));
        EXPECT_TRUE(image->Read(buffer.data(), static_cast<DWORD>(buffer.size()), &got));
        EXPECT_TRUE(image->Close());
        ReleaseVDisk(image);
        EXPECT_TRUE(SameTime(before, Written(path)));
    }
}

}  // namespace
