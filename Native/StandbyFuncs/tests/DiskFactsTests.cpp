#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "BlockDevices.h"
#include "FakeRaidHost.h"
#include "Files.h"
#include "LoopDisks.h"
#include "StandbyFuncsDisks.h"
#include "TestSupport.h"
#include "Text.h"

using namespace nox_test;

TEST(DiskFacts, SystemDiskSignatureOfTheWindowsDrive) {
    // The fixture mounts "/" from sda1, so the Windows folder's drive lies on sda.
    FakeRaidHost host;
    uint32_t signature = 7;
    ASSERT_EQ(0u, GetSystemDiskSignature(&signature));
    EXPECT_EQ(0xAAAA0001u, signature);
    EXPECT_EQ(0x80070057u, GetSystemDiskSignature(nullptr));
}

TEST(DiskFacts, DisksLargerThanTwoTebibytes) {
    FakeRaidHost host;
    const std::string sys = host.Root() + "/sys/block/";
    const struct {
        uint64_t sectors;
        bool larger;
    } cases[] = {{131072, false}, {0x20000000000ull / 512, false}, {0x20000000000ull / 512 + 1, true}};
    for (const auto& c : cases) {
        std::ofstream(sys + "sdb/size") << c.sectors << "\n";
        bool exists = !c.larger;
        EXPECT_EQ(0u, CheckIfExistDiskLargerThan2T(&exists)) << c.sectors;
        EXPECT_EQ(c.larger, exists) << c.sectors;
    }
}

TEST(DiskFacts, CompressedAndEncryptedLocations) {
    bool compressed = true, encrypted = true;
    EXPECT_EQ(0x80070057u, CheckFileCryptCmprsAttr(L"", &compressed, &encrypted));
    EXPECT_EQ(0x80070057u, CheckFileCryptCmprsAttr(nullptr, &compressed, &encrypted));
    EXPECT_FALSE(compressed);
    EXPECT_FALSE(encrypted);
    const std::wstring folder = plat::FromUtf8(MakeTempFolder("cmprs"));
    // A path whose folders do not exist yet: its nearest existing ancestor answers.
    compressed = encrypted = true;
    EXPECT_EQ(0u, CheckFileCryptCmprsAttr((folder + L"\\not\\yet\\file.bin").c_str(), &compressed, &encrypted));
    EXPECT_FALSE(compressed);
    EXPECT_FALSE(encrypted);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              CheckFileCryptCmprsAttr(L"no-such-relative-name", &compressed, &encrypted));
    bool onCompressed = true;
    EXPECT_EQ(0u, CheckIfFileOnCmprsVol((folder + L"\\file.bin").c_str(), &onCompressed));
    EXPECT_FALSE(onCompressed);
    EXPECT_EQ(0x80070057u, CheckIfFileOnCmprsVol(L"", &onCompressed));
}

TEST(DiskFactsLoop, SystemDiskSignatureOfAMountedLoopDisk) {
    const std::string why = LoopDisksUsable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (FindTool("mkfs.ext4").empty() || ReadHostFile("/proc/filesystems").find("ext4") == std::string::npos)
        GTEST_SKIP() << "ext4 cannot be made or mounted here";
    LoopDisk disk;
    std::string error, out;
    ASSERT_TRUE(disk.Attach(16, "label: dos\nlabel-id: 0x51d15c00\nstart=2048, size=16384, type=83\n", &error))
        << error;
    ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", disk.Partition(1)}, &out));
    const std::string folder = MakeTempFolder("sysdrive");
    ASSERT_EQ(0, ::mount(disk.Partition(1).c_str(), folder.c_str(), "ext4", MS_RDONLY, nullptr)) << errno;
    plat::PathMap::SetDrive(L'C', folder);
    uint32_t signature = 0;
    const DWORD rc = GetSystemDiskSignature(&signature);
    plat::PathMap::RemoveDrive(L'C');
    ::umount(folder.c_str());
    ASSERT_EQ(0u, rc);
    EXPECT_EQ(0x51d15c00u, signature);
}
