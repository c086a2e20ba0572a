/*
 * Checks the volume functions against a set of fake mounts: reading the mount table, finding the
 * mount of a path, and telling drive type, bus type, volume name and device. Every test but the
 * last builds its own FakeVolumes first, and its expectations name that object's mounts. VolumeOf
 * turns a host path into a volume GUID path, which many checks then hand to the function under
 * test. The last test builds no fake and asks the machine it runs on, so it accepts a range of
 * answers.
 */
#include <gtest/gtest.h>

#include "Errors.h"
#include "FakeVolumes.h"
#include "Files.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

using namespace plat;

namespace {

std::wstring W(const std::string& s) { return FromUtf8(s); }

// Checks with EXPECT because gtest's ASSERT macros need a function that returns void. After a
// failure the test goes on with whatever v holds.
std::wstring VolumeOf(const std::string& hostPath) {
    std::wstring v;
    EXPECT_EQ(ERROR_SUCCESS, GetVolumeGuidPathOfPath(W(hostPath), &v)) << hostPath;
    return v;
}

}  // namespace

TEST(VolumesTest, TheMountTableIsReadWithItsEscapesAndOptionalFields) {
    nox_test::FakeVolumes fake;
    std::vector<MountEntry> mounts;
    ASSERT_EQ(ERROR_SUCCESS, ReadMountTable(&mounts));
    // The indexes below rely on the table's order, so a wrong count has to stop the test before
    // mounts[7] is read.
    ASSERT_EQ(8u, mounts.size());
    EXPECT_EQ("/", mounts[0].mountPoint);
    EXPECT_EQ("ext4", mounts[0].fsType);
    EXPECT_EQ(8u, mounts[0].major);
    EXPECT_EQ(1u, mounts[0].minor);
    EXPECT_EQ("server:/export", mounts[3].source);
    EXPECT_EQ("nfs4", mounts[3].fsType);
    // Linux writes a space in a mount point as \040, so this match needs the escape decoded.
    EXPECT_EQ(fake.Mount("with space"), mounts[7].mountPoint);
    EXPECT_EQ("xfs", mounts[7].fsType);
    EXPECT_EQ("/dev/nvme0n1p1", mounts[7].source);
}

TEST(VolumesTest, APathBelongsToTheDeepestMountThatHoldsIt) {
    nox_test::FakeVolumes fake;
    MountEntry m;
    // This test makes no such folder: the mount must be found for a destination that does not
    // exist yet.
    ASSERT_EQ(ERROR_SUCCESS, FindMountOfHostPath(fake.Mount("usbdisk") + "/not/yet/made", &m));
    EXPECT_EQ(fake.Mount("usbdisk"), m.mountPoint);
    ASSERT_EQ(ERROR_SUCCESS, FindMountOfHostPath(fake.Root() + "/usbdiskette", &m));
    EXPECT_EQ("/", m.mountPoint) << "a name that only starts like a mount point";
    // The mount point itself belongs to its mount, not to the one above it.
    ASSERT_EQ(ERROR_SUCCESS, FindMountOfHostPath(fake.Mount("with space"), &m));
    EXPECT_EQ("xfs", m.fsType);
}

TEST(VolumesTest, DriveTypesFollowTheFileSystemAndTheMedium) {
    nox_test::FakeVolumes fake;
    const struct {
        std::string path;
        UINT type;
    } cases[] = {
        {fake.Mount("usbdisk") + "/dest", DRIVE_FIXED},  // a fixed disk, whatever its bus
        {fake.Mount("stick") + "/dest", DRIVE_REMOVABLE},
        {fake.Mount("nas") + "/dest", DRIVE_REMOTE},
        {fake.Mount("ram"), DRIVE_RAMDISK},
        {fake.Mount("crypt"), DRIVE_FIXED},
        {fake.Root(), DRIVE_FIXED},
    };
    // The backslash closes the path as a root, after a host path that keeps its forward slashes.
    for (const auto& c : cases) EXPECT_EQ(c.type, GetDriveTypeW((W(c.path) + L"\\").c_str())) << c.path;
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeW(L"\\\\server\\share\\dest\\"));
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeW(VolumeOf(fake.Mount("nas")).c_str()));
    // A well-formed volume name that no mount has gives DRIVE_NO_ROOT_DIR, not a guessed type.
    EXPECT_EQ(DRIVE_NO_ROOT_DIR, GetDriveTypeW(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"));
}

TEST(VolumesTest, BusTypesComeFromTheDeviceAndTheDevicesUnderAMappedOne) {
    nox_test::FakeVolumes fake;
    const struct {
        std::string mount;
        DWORD bus;
    } cases[] = {
        {"/", BusTypeSata},
        {fake.Mount("usbdisk"), BusTypeUsb},
        {fake.Mount("stick"), BusTypeUsb},
        {fake.Mount("crypt"), BusTypeUsb},
        {fake.Mount("fw"), BusType1394},
        {fake.Mount("with space"), BusTypeNvme},
    };
    for (const auto& c : cases) {
        // 99 is none of the expected bus types, so a call that succeeds without setting bus still
        // fails the test.
        DWORD bus = 99;
        // The name has 49 characters, the last a backslash, so substr(0, 48) below drops just that
        // one.
        const std::wstring volume = VolumeOf(c.mount);
        EXPECT_EQ(ERROR_SUCCESS, GetStorageBusTypeOfVolume(volume, &bus)) << c.mount;
        EXPECT_EQ(c.bus, bus) << c.mount;
        // Without the trailing backslash too.
        EXPECT_EQ(ERROR_SUCCESS, GetStorageBusTypeOfVolume(volume.substr(0, 48), &bus));
    }
    // Three failures stay apart: a network mount has no bus, a volume name may be unknown, and a
    // drive root is not a volume name.
    DWORD bus = 0;
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetStorageBusTypeOfVolume(VolumeOf(fake.Mount("nas")), &bus));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              GetStorageBusTypeOfVolume(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", &bus));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetStorageBusTypeOfVolume(L"C:\\", &bus));
}

TEST(VolumesTest, OnlyMountPointsAndDriveRootsHaveAVolumeName) {
    nox_test::FakeVolumes fake;
    wchar_t name[128];
    const std::wstring usb = W(fake.Mount("usbdisk"));
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW((usb + L"\\").c_str(), name, 128));
    const std::wstring volume = name;
    // 4 characters for the prefix, 7 for "Volume{", 36 for the GUID and 2 for the closing brace
    // and backslash make 49, so the end starts at 47.
    EXPECT_EQ(49u, volume.size());
    EXPECT_EQ(0u, volume.find(L"\\\\?\\Volume{"));
    EXPECT_EQ(L"}\\", volume.substr(47));
    EXPECT_EQ(VolumeOf(fake.Mount("usbdisk")), volume);
    EXPECT_NE(VolumeOf(fake.Mount("stick")), volume);

    // Cleared so that the error checked next must come from this call.
    SetLastError(0);
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW((usb + L"\\sub\\").c_str(), name, 128));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"\\\\server\\share\\", name, 128));
    // 49 characters need room for 50 with the terminator, so this buffer is one short.
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW((usb + L"\\").c_str(), name, 49));
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, GetLastError());
    // A volume name is accepted as its own mount point and comes back unchanged.
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(volume.c_str(), name, 128));
    EXPECT_EQ(volume, std::wstring(name));

    // A drive root is its drive folder's volume.
    PathMap::SetDrive(L'U', fake.Mount("usbdisk") + "/drive-u");
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"U:\\", name, 128));
    EXPECT_EQ(volume, std::wstring(name));
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"U:\\folder\\", name, 128));
    PathMap::Reload();
}

TEST(VolumesTest, AVolumeGuidNameLeadsToItsHostFolderAndDevice) {
    nox_test::FakeVolumes fake;
    const std::wstring volume = VolumeOf(fake.Mount("stick"));  // "\\?\Volume{GUID}\"
    ASSERT_EQ(49u, volume.size());
    std::string host;
    // Skipping the 4-character prefix and the last backslash leaves 49 - 5 = 44 characters,
    // "Volume{GUID}". Upper case shows that the look-up ignores case.
    ASSERT_EQ(ERROR_SUCCESS, HostFolderOfVolume(ToUpper(volume.substr(4, 44)), &host));
    EXPECT_EQ(fake.Mount("stick"), host);
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND),
              HostFolderOfVolume(L"Volume{00000000-0000-0000-0000-000000000000}", &host));

    std::wstring device;
    ASSERT_EQ(ERROR_SUCCESS, QueryVolumeDosDevice(volume.substr(0, 48), &device));
    EXPECT_EQ(L"\\Device\\sdc1", device);
    // Emptied so that the next check cannot pass on the previous answer.
    device.clear();
    ASSERT_EQ(ERROR_SUCCESS, QueryVolumeDosDevice(L"//?/" + volume.substr(4, 44) + L"/", &device));
    EXPECT_EQ(L"\\Device\\sdc1", device);
    // The same unknown volume is ERROR_PATH_NOT_FOUND from HostFolderOfVolume but
    // ERROR_FILE_NOT_FOUND here.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              QueryVolumeDosDevice(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", &device));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QueryVolumeDosDevice(L"C:\\", &device));
}

TEST(VolumesTest, TheRealHostAnswersToo) {
    std::vector<MountEntry> mounts;
    ASSERT_EQ(ERROR_SUCCESS, ReadMountTable(&mounts));
    MountEntry m;
    ASSERT_EQ(ERROR_SUCCESS, FindMountOfHostPath("/", &m));
    EXPECT_EQ("/", m.mountPoint);
    // The test data may lie on any kind of disk, so just the unknown and no-root answers are ruled
    // out.
    const UINT type = GetDriveTypeW(W(nox_test::TestDataRoot()).c_str());
    EXPECT_TRUE(type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_REMOTE || type == DRIVE_RAMDISK)
        << type;
    wchar_t name[128];
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(L"/", name, 128));
}
