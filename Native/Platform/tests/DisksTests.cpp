/*
 * Checks how Windows-style disk, partition and volume calls answer on a made-up machine. A test
 * builds its own FakeDisks, whose images and device entries stand for the disks, and then asks for
 * layouts, extents, locks or mount points through the public functions. The expected values follow
 * from that fake: sdx is the GPT disk 0 and sdx1 its EFI partition, reached either by device name
 * or by the volume name of the folder it is mounted on. Output objects are often reused between
 * calls, so the order of the calls in a test matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "Disks.h"
#include "FakeDisks.h"
#include "Errors.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"
#include "Volumes.h"

using namespace plat;
using namespace nox_test;

TEST(Disks, LayoutsOfGptAndMbrDisks) {
    FakeDisks fake;
    DriveLayout layout;
    ASSERT_EQ(ERROR_SUCCESS, GetDriveLayout(0, &layout));
    EXPECT_EQ(PartitionStyle::Gpt, layout.style);
    EXPECT_TRUE(SameGuid(kDiskId, layout.diskId));
    ASSERT_EQ(3u, layout.partitions.size());
    EXPECT_EQ(1u, layout.partitions[0].number);
    // Offsets and lengths are in bytes, while partition tables count 512-byte sectors. Sector 2048
    // becomes byte 1048576, and a length of 2048 sectors ends the partition right before sector
    // 4096, where sdx2 begins.
    EXPECT_EQ(2048 * 512, layout.partitions[0].startingOffset);
    EXPECT_EQ(2048 * 512, layout.partitions[0].length);
    EXPECT_TRUE(SameGuid(kEfiSystem, layout.partitions[0].gptType));
    EXPECT_EQ(L"EFI system partition", layout.partitions[0].gptName);
    EXPECT_EQ(L"Recovery", layout.partitions[2].gptName);

    // The layout still holds the GPT answer with three partitions, so the count of one below also
    // shows that a second call replaces the earlier result.
    ASSERT_EQ(ERROR_SUCCESS, GetDriveLayout(1, &layout));
    EXPECT_EQ(PartitionStyle::Mbr, layout.style);
    EXPECT_EQ(0x12345678u, layout.mbrSignature);
    ASSERT_EQ(1u, layout.partitions.size());
    EXPECT_EQ(63 * 512, layout.partitions[0].startingOffset);
    EXPECT_EQ(0x07, layout.partitions[0].mbrType);
    EXPECT_TRUE(layout.partitions[0].bootIndicator);

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDriveLayout(3, &layout));
    EXPECT_EQ(L"\\\\.\\PHYSICALDRIVE1", PhysicalDriveName(1));
}

TEST(Disks, DamagedPartitionTablesAreRefused) {
    FakeDisks fake;
    const std::string dev = fake.Root() + "/dev/sdx";
    DriveLayout layout;
    // The second and third numbers of an entry are its first and last sector, the last one
    // included: 4096 to 12287 is 12287 - 4096 + 1 = 8192 sectors.
    const std::vector<std::vector<unsigned char>> broken = {
        GptImage({{kBasicData, 4096, 12287, u"x"}}, 128, 1u << 30),  // entries beyond the device
        GptImage({{kBasicData, 4096, 100, u"x"}}),                   // ends before it starts
        GptImage({{kBasicData, 4096, 1ull << 40, u"x"}}),            // beyond the device
    };
    for (const auto& image : broken) {
        fake.Write(dev, image);
        EXPECT_EQ(ERROR_FILE_CORRUPT, GetDriveLayout(0, &layout));
    }
    // A table of more entries than a layout holds is read up to that many.
    fake.Write(dev, GptImage({{kBasicData, 4096, 12287, u"x"}}, 100000));
    EXPECT_EQ(ERROR_SUCCESS, GetDriveLayout(0, &layout));
    // No partition table at all: a raw disk.
    fake.Write(dev, std::vector<unsigned char>(4096, 0));
    // A zeroed disk is a success with the style Raw rather than an error, so callers tell it from
    // a damaged table by the return code.
    ASSERT_EQ(ERROR_SUCCESS, GetDriveLayout(0, &layout));
    EXPECT_EQ(PartitionStyle::Raw, layout.style);
    EXPECT_TRUE(layout.partitions.empty());
}

TEST(Disks, VolumesLeadToTheirPartitions) {
    FakeDisks fake;
    std::vector<VolumeExtent> extents;
    // A volume can be named by its device or by its volume GUID path. Both forms must lead to the
    // same kind of extent on the parent disk.
    ASSERT_EQ(ERROR_SUCCESS, GetVolumeDiskExtents(L"\\\\?\\GLOBALROOT\\Device\\sdx2", &extents));
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(0u, extents[0].diskNumber);
    EXPECT_EQ(4096 * 512, extents[0].startingOffset);
    EXPECT_EQ(8192 * 512, extents[0].length);
    ASSERT_EQ(ERROR_SUCCESS, GetVolumeDiskExtents(fake.VolumeOf(fake.Root() + "/esp"), &extents));
    // The vector still held the extent of sdx2, so finding the start of sdx1 at index 0 proves
    // that the call replaces the list and does not append to it.
    EXPECT_EQ(2048 * 512, extents[0].startingOffset);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetVolumeDiskExtents(L"\\\\?\\GLOBALROOT\\Device\\nope", &extents));
    // A name of dots would resolve to a folder rather than a device, and it must be answered like
    // a name that does not exist.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetVolumeDiskExtents(L"\\\\?\\GLOBALROOT\\Device\\..", &extents));

    PartitionStyle style;
    PartitionInfo info;
    ASSERT_EQ(ERROR_SUCCESS, GetVolumePartitionInfo(fake.VolumeOf(fake.Root() + "/recovery"), &style, &info));
    EXPECT_EQ(PartitionStyle::Gpt, style);
    EXPECT_TRUE(SameGuid(kRecovery, info.gptType));
    EXPECT_EQ(L"Recovery", info.gptName);
    // A whole disk is a valid device but not a partition, hence a different code from that of an
    // unknown name.
    EXPECT_EQ(ERROR_INVALID_FUNCTION, GetVolumePartitionInfo(L"\\\\.\\PHYSICALDRIVE0", &style, &info));

    std::wstring system;
    ASSERT_EQ(ERROR_SUCCESS, GetSystemPartitionDeviceName(&system));
    EXPECT_EQ(L"\\Device\\sdx1", system);
}

TEST(Disks, AVolumeLockIsExclusive) {
    FakeDisks fake;
    HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, OpenDevice(L"\\\\?\\GLOBALROOT\\Device\\sdx1", true, &a));
    // The second handle reaches the same volume by another name. The refusal further down
    // therefore shows that the lock belongs to the volume, not to the path it was opened by.
    ASSERT_EQ(ERROR_SUCCESS, OpenDevice(fake.VolumeOf(fake.Root() + "/esp"), true, &b));
    // Unlocking needs a lock held through this very handle; without one it is an error rather than
    // a silent success.
    EXPECT_EQ(ERROR_NOT_LOCKED, UnlockVolume(a));
    EXPECT_EQ(ERROR_SUCCESS, LockVolume(a));
    EXPECT_EQ(ERROR_ACCESS_DENIED, LockVolume(b));
    EXPECT_EQ(ERROR_SUCCESS, UnlockVolume(a));
    EXPECT_EQ(ERROR_SUCCESS, LockVolume(b));
    CloseHandle(b);  // closing drops the lock
    EXPECT_EQ(ERROR_SUCCESS, LockVolume(a));
    CloseHandle(a);
    EXPECT_EQ(ERROR_INVALID_HANDLE, LockVolume(a));
    HANDLE c = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenDevice(L"\\\\?\\GLOBALROOT\\Device\\sdx2", false, &c));  // no such device file
    // A failed open overwrites the null with INVALID_HANDLE_VALUE, so callers must compare with
    // that value and not with null.
    EXPECT_EQ(INVALID_HANDLE_VALUE, c);
}

TEST(Disks, AVolumeIsMountedOnAnEmptyFolderAndTakenAwayAgain) {
    FakeDisks fake;
    const std::wstring volume = fake.VolumeOf(fake.Root() + "/esp");
    // The length is 11 characters up to and including the opening brace, 36 for the GUID, and 2
    // for the closing brace and the backslash: 49. The substr(11, 36) below relies on this to cut
    // out the bare GUID.
    ASSERT_EQ(49u, volume.size());
    std::ofstream(fake.Root() + "/esp/boot.efi") << "loader";
    const std::wstring folder = L"C:\\Windows\\TEMP\\" + volume.substr(11, 36) + L"\\";
    ASSERT_EQ(ERROR_SUCCESS, CreateDirectoryTree(folder));

    // Only the trailing backslash is taken off, so the refusal comes from the form of the name and
    // not from the folder.
    EXPECT_FALSE(SetVolumeMountPointW(folder.substr(0, folder.size() - 1).c_str(), volume.c_str()));
    EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
    ASSERT_TRUE(SetVolumeMountPointW(folder.c_str(), volume.c_str()));
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(folder + L"boot.efi", &bytes));
    EXPECT_EQ("loader", bytes);
    EXPECT_FALSE(SetVolumeMountPointW(folder.c_str(), volume.c_str())) << "mounted already";
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());

    DWORD needed = 0;
    wchar_t small[4];
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(volume.c_str(), small, 4, &needed));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    // The failed call above still reported the size it needs, in characters, and that size is used
    // for the second attempt.
    std::vector<wchar_t> buffer(needed);
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), needed, &needed));
    std::vector<std::wstring> points;
    // The answer is a run of null-terminated strings closed by an empty one. Each step skips a
    // string and its terminator, and the loop stops at the empty string.
    for (const wchar_t* p = buffer.data(); *p; p += std::wcslen(p) + 1) points.push_back(p);
    EXPECT_EQ((std::vector<std::wstring>{folder, L"/boot/efi/", FromUtf8(fake.Root() + "/esp/")}), points);

    ASSERT_TRUE(DeleteVolumeMountPointW(folder.c_str()));
    // Taking the mount away leaves the folder itself, but what was seen through it is gone, and a
    // second removal finds no mount point.
    EXPECT_TRUE(IsDirectory(folder));
    EXPECT_FALSE(PathExists(folder + L"boot.efi"));
    EXPECT_FALSE(DeleteVolumeMountPointW(folder.c_str()));
    EXPECT_EQ(ERROR_NOT_A_REPARSE_POINT, GetLastError());
    std::vector<std::wstring> after;
    ASSERT_EQ(ERROR_SUCCESS, ListVolumeMountPoints(volume, &after));
    EXPECT_EQ(2u, after.size());

    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(folder + L"keep.txt", "x"));
    EXPECT_FALSE(SetVolumeMountPointW(folder.c_str(), volume.c_str()));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
    // The folder still holds keep.txt here, yet the unknown volume is what gets reported, so that
    // error takes precedence over the non-empty folder.
    EXPECT_FALSE(SetVolumeMountPointW(folder.c_str(), L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    wchar_t windows[MAX_PATH];
    // The returned length leaves out the terminating null: "C:\Windows" has 10 characters.
    EXPECT_EQ(10u, GetWindowsDirectoryW(windows, MAX_PATH));
    EXPECT_EQ(std::wstring(L"C:\\Windows"), windows);
}
