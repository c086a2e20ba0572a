/*
 * Covers volume GUID paths from end to end: recognising them, deriving a disk id, mounting a
 * volume on a temporary folder and dismounting it, and tracing a local share back to its volume.
 * The second half finds the system partition, describes it and locks it. The fixture provides fake
 * disks for each test and clears the registry's system partition afterwards, since a value left
 * behind would override the host's answer in later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Disks.h"
#include "Errors.h"
#include "FakeDisks.h"
#include "Files.h"
#include "HostFacts/VolumeMgr.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"
#include "Volumes.h"

using namespace plat;
using nox_test::FakeDisks;

namespace {

// The bit-by-bit form of the disk id, to check the table-driven one against.
uint32_t SlowDiskId(const GUID& g) {
    // Takes the GUID's bytes as they lie in memory, not in the order of its printed form.
    const auto* b = reinterpret_cast<const unsigned char*>(&g);
    // Standard CRC-32 starts with all bits set and inverts the result; this one starts at 16 and
    // does not invert, so a stock CRC routine gives other ids.
    uint32_t crc = 16;
    for (int i = 0; i < 16; ++i) {
        crc ^= b[i];
        // The lowest bit leaves first. With a zero first byte, 16 shifts to 8, 4, 2 and 1, and the
        // fifth step brings in the polynomial, giving 0xEDB88320.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

using share_test::SetSystemPartition;

class VolumeMgr : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, which a reset at the end of the test body
    // would not.
    void TearDown() override { SetSystemPartition(nullptr); }
    FakeDisks fake;
};

}  // namespace

TEST(VolumeGuids, PathTestsAndDiskIds) {
    EXPECT_TRUE(::IsVolumeGuidPath(L"\\\\?\\volume{0a1b2c3d-0000-0000-0000-000000000000}\\Folder\\File"));
    // The prefix is enough, in either letter case; neither a closing brace nor a valid GUID is
    // asked for. Callers that need a real id must check it themselves.
    EXPECT_TRUE(::IsVolumeGuidPath(L"\\\\?\\Volume{"));
    EXPECT_FALSE(::IsVolumeGuidPath(L"C:\\Folder"));
    // This path is 14 + 260 = 274 characters long and is refused for its length despite the right
    // prefix.
    EXPECT_FALSE(::IsVolumeGuidPath(L"\\\\?\\Volume{x}\\" + std::wstring(260, L'a')));

    const GUID zero{};
    EXPECT_NE(0u, DiskIdFromGuid(zero)) << "the register starts at 16";
    EXPECT_EQ(SlowDiskId(zero), DiskIdFromGuid(zero));
    const GUID g = nox_test::kDiskId;
    EXPECT_EQ(SlowDiskId(g), DiskIdFromGuid(g));
    EXPECT_NE(DiskIdFromGuid(zero), DiskIdFromGuid(g));
}

TEST_F(VolumeMgr, AVolumeIsMountedOnItsOwnTemporaryFolder) {
    const std::wstring volume = fake.VolumeOf(fake.Root() + "/esp");
    std::ofstream(fake.Root() + "/esp/loader.efi") << "boot";
    std::wstring usable;
    ASSERT_EQ(ERROR_SUCCESS, QxTrytoMountVolumeGuidPath(volume + L"loader.efi", usable));
    // The volume prefix up to and including the brace is 11 characters, and the GUID without
    // braces is 36, so the folder bears the bare GUID as its name.
    const std::wstring folder = L"C:\\Windows\\TEMP\\" + volume.substr(11, 36) + L"\\";
    EXPECT_EQ(folder + L"loader.efi", usable);
    std::string bytes;
    // Reading through the returned path proves that the mount works, not just that the path looks
    // right.
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(usable, &bytes));
    EXPECT_EQ("boot", bytes);

    std::vector<std::wstring> points;
    ASSERT_EQ(ERROR_SUCCESS, QxGetMntForVolumeGUID(volume, points));
    EXPECT_EQ(folder, points.front());
    std::vector<std::wstring> again;
    ASSERT_EQ(ERROR_SUCCESS, QxGetMntForVolumeGUID(volume.substr(0, volume.size() - 1), again));
    EXPECT_EQ(points, again) << "with and without the final backslash";

    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, QxTrytoMountVolumeGuidPath(volume, usable)) << "mounted there already";
    // Even when mounting fails, the output holds the volume path that was passed in.
    EXPECT_EQ(volume, usable);
    EXPECT_EQ(ERROR_SUCCESS, QxDismountVolume(volume));
    EXPECT_TRUE(IsDirectory(folder)) << "the empty folder stays";
    // A second dismount finds an ordinary folder, no longer a mount point.
    EXPECT_EQ(ERROR_NOT_A_REPARSE_POINT, QxDismountVolume(volume));

    EXPECT_EQ(ERROR_SUCCESS, QxTrytoMountVolumeGuidPath(L"D:\\data\\file", usable));
    EXPECT_EQ(L"D:\\data\\file", usable) << "not a volume path: used as it is";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetMntForVolumeGUID(L"", points));
    // The list still held the earlier mount points, so the failed call must have emptied it.
    EXPECT_TRUE(points.empty());
}

// The id becomes a folder name, so it must be checked before a path is built from it. The cases
// are an id that climbs upwards, an empty one, and one of 35 characters, a digit short.
TEST_F(VolumeMgr, ATemporaryFolderNeverLeavesTheMountRoot) {
    std::wstring usable;
    for (const wchar_t* path : {L"\\\\?\\Volume{..\\..\\..\\escape}\\x", L"\\\\?\\Volume{}\\",
                                L"\\\\?\\Volume{0a1b2c3d-0000-0000-0000-00000000000}\\"}) {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, QxTrytoMountVolumeGuidPath(path, usable)) << ToUtf8(path);
        EXPECT_EQ(ERROR_INVALID_PARAMETER, QxDismountVolume(path)) << ToUtf8(path);
    }
    // Climbing three levels from C:\Windows\TEMP would end at the drive root.
    EXPECT_FALSE(PathExists(L"C:\\escape"));
    EXPECT_FALSE(PathExists(L"C:\\Windows\\escape"));
}

TEST_F(VolumeMgr, ALocalShareLeadsToItsVolume) {
    PathMap::SetShare(L"127.0.0.1", L"esp", fake.Root() + "/esp");
    PathMap::SetShare(L"nas", L"esp", fake.Root() + "/esp");
    std::wstring volume = L"stale";
    ASSERT_EQ(ERROR_SUCCESS, QxGetVolumeGuidForLocalShare(L"\\\\127.0.0.1\\esp\\dest", volume));
    EXPECT_EQ(fake.VolumeOf(fake.Root() + "/esp"), volume);
    // The nas share points at the same folder but names another host, so it does not count as
    // local. The rest are device prefixes, a bare start of a network path and a drive path.
    for (const wchar_t* share : {L"\\\\nas\\esp", L"\\\\.\\esp", L"\\\\?\\esp", L"\\\\", L"C:\\esp"}) {
        EXPECT_EQ(0xFFFFFFFFu, QxGetVolumeGuidForLocalShare(share, volume)) << ToUtf8(share);
        // A failure clears the output, so the volume found before cannot be mistaken for an
        // answer.
        EXPECT_EQ(L"", volume);
    }
    // The share map is not part of the fixture, so its entries would stay for later tests.
    PathMap::RemoveShare(L"127.0.0.1", L"esp");
    PathMap::RemoveShare(L"nas", L"esp");
}

TEST_F(VolumeMgr, TheSystemPartitionIsFoundAndDescribed) {
    CSystemInfo system;
    std::wstring volume, device;
    ASSERT_EQ(ERROR_SUCCESS, system.GetSystemPartition(volume, device));
    EXPECT_EQ(L"\\Device\\sdx1", device) << "the host's EFI system partition";
    EXPECT_EQ(fake.VolumeOf(fake.Root() + "/esp"), volume);
    std::wstring boot;
    ASSERT_TRUE(system.GetBootVolumeGuid(boot));
    EXPECT_EQ(fake.VolumeOf("/"), boot);

    SYSTEM_VOLUME_INFO info{};
    ASSERT_EQ(ERROR_SUCCESS, QxGetSystemVolume(&info));
    EXPECT_EQ(kSystemVolumeEfi, info.kind);
    EXPECT_EQ(0u, info.diskNumber);
    EXPECT_EQ(DiskIdFromGuid(nox_test::kDiskId), info.diskSignature);
    // Offsets are in bytes: sector 2048 at 512 bytes a sector is 1,048,576.
    EXPECT_EQ(2048 * 512, info.startingOffset);
    EXPECT_EQ(2048 * 512, info.length);
    EXPECT_EQ(L"\\\\?\\GLOBALROOT\\Device\\sdx1", FromU16Field(info.devicePath, 260));
    EXPECT_EQ(volume, FromU16Field(info.volumeName, 260));

    // What setup recorded wins over the host's answer.
    SetSystemPartition(L"\\Device\\sdx3");
    ASSERT_EQ(ERROR_SUCCESS, QxGetSystemVolume(&info));
    EXPECT_EQ(kSystemVolumeOrdinary, info.kind) << "a GPT partition of another type";
    EXPECT_EQ(12288 * 512, info.startingOffset);
    SetSystemPartition(L"\\Device\\HarddiskVolume9");
    std::wstring result;
    ASSERT_EQ(ERROR_SUCCESS, system.GetSystemPartitionVolume(result));
    EXPECT_EQ(L"\\Device\\HarddiskVolume9", result) << "no volume has that device: the device name itself";
    // The name lookup above can fall back to the device name, but a description needs a partition
    // that exists.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetSystemVolume(&info));
}

TEST_F(VolumeMgr, TheSystemPartitionIsLockedForOneHolder) {
    SYSTEM_VOLUME_INFO info{};
    ASSERT_EQ(ERROR_SUCCESS, QxGetSystemVolume(&info));
    // The second handle starts out nonzero to show that a refused lock sets it to null.
    HANDLE first = nullptr, second = reinterpret_cast<HANDLE>(1);
    ASSERT_EQ(ERROR_SUCCESS, QxLockVolume(&info, &first));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(ERROR_ACCESS_DENIED, QxLockVolume(&info, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxUnlockVolume(&second)) << "the output of a failed lock";
    EXPECT_EQ(ERROR_SUCCESS, QxUnlockVolume(&first));
    EXPECT_NE(nullptr, first) << "the caller closes the handle";
    // Unlocking twice is an error, and on that path the handle is closed and set to null, so the
    // caller must not close it again.
    EXPECT_EQ(ERROR_NOT_LOCKED, QxUnlockVolume(&first));
    EXPECT_EQ(nullptr, first) << "a failed unlock closes it";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxUnlockVolume(nullptr));

    SYSTEM_VOLUME_INFO missing = info;
    // Just the device path changes in this copy, so the result shows that locking goes by that
    // path and not by the disk number or offset.
    ToU16Field(L"\\\\?\\GLOBALROOT\\Device\\sdx2", missing.devicePath, 260);  // no device file
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxLockVolume(&missing, &second));
}
