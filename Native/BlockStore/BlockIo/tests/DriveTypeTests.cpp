/*
 * Checks which drive type a destination path gets, and which volume GUID path and bus type stand
 * behind it. Each test first creates a FakeVolumes, whose mounts supply the volumes that the
 * lookups then find, so no real USB disk or network share is needed. The expected GUID paths come
 * from plat::GetVolumeGuidPathOfPath and are compared with what the functions under test return
 * for the same mounts.
 */
#include <gtest/gtest.h>

#include "BlockIo/DriveType.h"
#include "Errors.h"
#include "FakeVolumes.h"
#include "Files.h"
#include "Text.h"

using plat::FromUtf8;

TEST(DriveTypeTest, DestinationsAreClassifiedByTheirVolume) {
    nox_test::FakeVolumes fake;
    const struct {
        std::string folder;
        UINT type;
    } cases[] = {
        {fake.Mount("usbdisk") + "/Backups", DRIVE_REMOVABLE},  // a fixed disk on a USB bus
        {fake.Mount("fw") + "/Backups", DRIVE_REMOVABLE},       // IEEE 1394
        {fake.Mount("crypt") + "/Backups", DRIVE_REMOVABLE},    // encrypted volume on a USB disk
        {fake.Mount("stick"), DRIVE_REMOVABLE},
        {fake.Mount("nas") + "/Backups", DRIVE_REMOTE},
        {fake.Mount("with space") + "/Backups", DRIVE_FIXED},  // NVMe
        {fake.Root() + "/local", DRIVE_FIXED},                 // SATA
    };
    for (const auto& c : cases) EXPECT_EQ(c.type, GetDriveTypeOfPath(FromUtf8(c.folder))) << c.folder;
}

TEST(DriveTypeTest, ShortFormsAndSharesAreAnsweredAsWindowsWould) {
    nox_test::FakeVolumes fake;
    // Neither an empty path nor a single character that is no letter names a root to ask about, so
    // both are unknown rather than fixed.
    EXPECT_EQ(DRIVE_UNKNOWN, GetDriveTypeOfPath(L""));
    EXPECT_EQ(DRIVE_UNKNOWN, GetDriveTypeOfPath(L"1"));
    // A single letter is asked as its root.
    plat::PathMap::SetDrive(L'E', fake.Mount("stick") + "/drive-e");
    plat::PathMap::SetDrive(L'F', fake.Mount("usbdisk") + "/drive-f");
    EXPECT_EQ(DRIVE_REMOVABLE, GetDriveTypeOfPath(L"E"));
    EXPECT_EQ(DRIVE_REMOVABLE, GetDriveTypeOfPath(L"F:\\Backups"));
    plat::PathMap::Reload();

    // A share is remote without asking: not even a mount table is needed.
    plat::SetVolumeFactsRootsForTesting(fake.Root() + "/no-such-table", fake.Root() + "/no-sys");
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeOfPath(L"\\\\server\\share\\dest"));
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeOfPath(L"//server/share/dest"));
}

TEST(DriveTypeTest, AVolumeGuidPathIsAskedOfTheSystem) {
    nox_test::FakeVolumes fake;
    std::wstring nas, usb;
    ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(FromUtf8(fake.Mount("nas")), &nas));
    ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(FromUtf8(fake.Mount("usbdisk")), &usb));
    EXPECT_EQ(DRIVE_REMOTE, GetDriveTypeOfPath(nas));
    // The 48 characters are the GUID path without its closing backslash: 11 for \\?\Volume{, 36
    // for the GUID and 1 for the brace. The line above passes the form with the backslash, so both
    // spellings must be understood.
    EXPECT_EQ(DRIVE_REMOVABLE, GetDriveTypeOfPath(usb.substr(0, 48)));
}

TEST(DriveTypeTest, VolumeGuidPathsAreFoundByWalkingUpToTheMountPoint) {
    nox_test::FakeVolumes fake;
    std::wstring expected;
    ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(FromUtf8(fake.Mount("usbdisk")), &expected));
    // Drops the closing backslash, because GetVolumeGuidPath answers the 48-character form.
    expected.pop_back();

    std::wstring got;
    // The path mixes both separators and ends in one; the walk up has to cope with each.
    ASSERT_TRUE(GetVolumeGuidPath(FromUtf8(fake.Mount("usbdisk") + "/Backups/VStore\\S0000000001\\"), got));
    EXPECT_EQ(expected, got);
    EXPECT_EQ(48u, got.size());

    // Already a volume GUID path: its first 48 characters, unchanged.
    const std::wstring given = L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\Backups\\x";
    ASSERT_TRUE(GetVolumeGuidPath(given, got));
    EXPECT_EQ(given.substr(0, 48), got);

    // The walk ends at the host's root.
    ASSERT_TRUE(GetVolumeGuidPath(FromUtf8(fake.Root() + "/plain/folder\\"), got));
    std::wstring rootVolume;
    ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(L"/", &rootVolume));
    EXPECT_EQ(rootVolume.substr(0, 48), got);

    // Neither a path too short to hold a root nor a share has a volume GUID path.
    EXPECT_FALSE(GetVolumeGuidPath(L"ab", got));
    EXPECT_FALSE(GetVolumeGuidPath(L"\\\\server\\share\\x", got));

    DWORD bus = 0;
    EXPECT_EQ(ERROR_SUCCESS, GetStorageBusType(expected, bus));
    EXPECT_EQ(BusTypeUsb, bus);
}
