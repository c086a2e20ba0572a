#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Errors.h"
#include "Files.h"
#include "HostServices/DriveTypes.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"
#include "Volumes.h"

namespace fs = std::filesystem;

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// A host with the disks the engine has to tell apart, described by a mount
// table and a sysfs tree of its own:
//   <root>/sata     ext4 on 8:1, a partition of a SATA disk
//   <root>/usb      ext4 on 8:17, a partition of a disk behind a USB bridge (not "removable")
//   <root>/fw       ext4 on 8:33, a FireWire disk
//   <root>/stick    vfat on 8:49, a disk whose medium is removable
//   <root>/nfs      nfs4 from server:/export
//   <root>/ram      tmpfs
//   <root>/lvm      ext4 on 253:0, a device-mapper volume over the USB disk
class DriveTypesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = nox_test::MakeTempFolder("drives");
        const std::string sys = root_ + "/sys";
        auto disk = [&](const std::string& path, const std::string& dev, const std::string& removable) {
            fs::create_directories(sys + path);
            std::ofstream(sys + path + "/removable") << removable << "\n";
            fs::create_directories(sys + path + "/" + dev + "1");
            std::ofstream(sys + path + "/" + dev + "1/partition") << "1\n";
        };
        disk("/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda", "0");
        disk("/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb", "0");
        disk("/devices/pci0000:00/0000:00:1e.0/firewire/fw1/fw1.0/host7/target7:0:0/7:0:0:0/block/sdc", "sdc", "0");
        disk("/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd", "sdd", "1");
        fs::create_directories(sys + "/devices/virtual/block/dm-0/slaves");
        fs::create_directories(sys + "/dev/block");
        const auto link = [&](const std::string& target, const std::string& name) {
            fs::create_directory_symlink(sys + target, sys + name);
        };
        link("/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "/dev/block/8:1");
        link("/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
             "/dev/block/8:17");
        link("/devices/pci0000:00/0000:00:1e.0/firewire/fw1/fw1.0/host7/target7:0:0/7:0:0:0/block/sdc/sdc1",
             "/dev/block/8:33");
        link("/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd/sdd1",
             "/dev/block/8:49");
        link("/devices/virtual/block/dm-0", "/dev/block/253:0");
        link("/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
             "/devices/virtual/block/dm-0/slaves/sdb1");

        for (const char* m : {"sata", "usb", "fw", "stick", "nfs", "ram", "lvm"})
            fs::create_directories(root_ + "/" + m);
        fs::create_directories(root_ + "/usb/dest/sub");
        std::ofstream table(root_ + "/mountinfo");
        table << "20 1 0:1 / / rw - ext4 /dev/root rw\n"
              << "30 20 8:1 / " << root_ << "/sata rw - ext4 /dev/sda1 rw\n"
              << "31 20 8:17 / " << root_ << "/usb rw - ext4 /dev/sdb1 rw\n"
              << "32 20 8:33 / " << root_ << "/fw rw - ext4 /dev/sdc1 rw\n"
              << "33 20 8:49 / " << root_ << "/stick rw - vfat /dev/sdd1 rw\n"
              << "34 20 0:50 / " << root_ << "/nfs rw - nfs4 server:/export rw\n"
              << "35 20 0:51 / " << root_ << "/ram rw - tmpfs tmpfs rw\n"
              << "36 20 253:0 / " << root_ << "/lvm rw - ext4 /dev/mapper/vg-lv rw\n";
        table.close();
        plat::SetVolumeFactsRootsForTesting(root_ + "/mountinfo", sys);
        plat::PathMap::SetDrive(L'U', root_ + "/usb");
        plat::PathMap::SetDrive(L'S', root_ + "/sata");
    }
    static void TearDownTestSuite() { plat::SetVolumeFactsRootsForTesting("", ""); }

    static std::string root_;
};
std::string DriveTypesTest::root_;

TEST_F(DriveTypesTest, PathsAreToldApartByTheirVolume) {
    const struct {
        std::wstring path;
        UINT type;
    } cases[] = {
        {W(root_ + "/sata/dest"), DRIVE_FIXED},
        {W(root_ + "/usb/dest"), DRIVE_REMOVABLE},        // fixed disk on a USB bus
        {W(root_ + "/usb/dest/sub\\"), DRIVE_REMOVABLE},  // the walk to the mount point uses either separator
        {W(root_ + "/usb/dest/not/there"), DRIVE_REMOVABLE},
        {W(root_ + "/fw"), DRIVE_REMOVABLE},       // IEEE 1394
        {W(root_ + "/stick/x"), DRIVE_REMOVABLE},  // removable medium
        {W(root_ + "/lvm"), DRIVE_REMOVABLE},      // mapped volume over the USB disk
        {W(root_ + "/nfs/dest"), DRIVE_REMOTE},
        {W(root_ + "/ram"), DRIVE_RAMDISK},
        {L"U:\\dest", DRIVE_REMOVABLE},
        {L"U:", DRIVE_REMOVABLE},  // C: is taken as C:\ .
        {L"S:\\Backups\\Nightly", DRIVE_FIXED},
        {L"\\\\server\\share\\dest", DRIVE_REMOTE},  // never asked
        {L"\\\\unknown-host-7f\\share", DRIVE_REMOTE},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(QxGetPathDriveType(c.path.c_str()), c.type) << plat::ToUtf8(c.path);
    }
}

TEST_F(DriveTypesTest, VolumeGuidPathsAreAnsweredAsTheyStand) {
    wchar_t name[128];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(W(root_ + "/usb").c_str(), name, 128));
    const std::wstring usbVolume = name;
    ASSERT_EQ(usbVolume.size(), 49u);
    EXPECT_EQ(QxGetPathDriveType(usbVolume.c_str()), DRIVE_REMOVABLE);
    EXPECT_EQ(QxGetPathDriveType((usbVolume + L"dest").c_str()), DRIVE_REMOVABLE);
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(W(root_ + "/sata").c_str(), name, 128));
    EXPECT_EQ(QxGetPathDriveType(name), DRIVE_FIXED);
}

TEST_F(DriveTypesTest, ShortPathsAreRefused) {
    for (const wchar_t* p : {static_cast<const wchar_t*>(nullptr), L"", L"C"}) {
        SetLastError(0);
        EXPECT_EQ(QxGetPathDriveType(p), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(DriveTypesTest, VolumeGuidPathOfAFolderClimbsToItsMountPoint) {
    wchar_t name[128];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(W(root_ + "/usb").c_str(), name, 128));
    std::wstring expected = name;
    expected.pop_back();  // without the trailing backslash

    std::wstring found;
    ASSERT_TRUE(GetVolumeGuidPathOfFolder(W(root_ + "/usb/dest/sub/"), found));
    EXPECT_EQ(found, expected);
    ASSERT_TRUE(GetVolumeGuidPathOfFolder(L"U:\\dest\\sub", found));
    EXPECT_EQ(found, expected);
    // A path that already names a volume gives its first 48 characters.
    ASSERT_TRUE(GetVolumeGuidPathOfFolder(L"\\\\?\\volume{01234567-89ab-cdef-0123-456789abcdef}\\x\\y", found));
    EXPECT_EQ(found, L"\\\\?\\volume{01234567-89ab-cdef-0123-456789abcdef}");
    // A share has no volume.
    EXPECT_FALSE(GetVolumeGuidPathOfFolder(L"\\\\server\\share\\x", found));

    DWORD bus = 0;
    ASSERT_EQ(GetVolumeBusType(expected, &bus), 0u);
    EXPECT_EQ(bus, BusTypeUsb);
    ASSERT_TRUE(GetVolumeGuidPathOfFolder(W(root_ + "/sata/"), found));
    ASSERT_EQ(GetVolumeBusType(found, &bus), 0u);
    EXPECT_EQ(bus, BusTypeSata);
    EXPECT_NE(GetVolumeBusType(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", &bus), 0u);
}

TEST(LogonIdTest, ThreadWithoutTokenGivesNoToken) {
    LUID id{0x1234, 0x5678};
    EXPECT_EQ(GetLogonId(&id), static_cast<DWORD>(ERROR_NO_TOKEN));
    EXPECT_EQ(id.LowPart, 0x1234u);
    EXPECT_EQ(id.HighPart, 0x5678);
}

TEST(LogonIdTest, ImpersonatingThreadGetsItsTokensLogonId) {
    HANDLE token = nullptr;
    ASSERT_EQ(plat::OpenProcessToken(&token), 0u);
    plat::TokenInfo info;
    ASSERT_EQ(plat::GetTokenInfo(token, &info), 0u);
    std::thread worker([&] {
        ASSERT_EQ(plat::ImpersonateToken(token), 0u);
        LUID id{};
        EXPECT_EQ(GetLogonId(&id), 0u);
        EXPECT_EQ(id.LowPart, info.logonId.LowPart);
        EXPECT_EQ(id.HighPart, info.logonId.HighPart);
        plat::RevertThreadToSelf();
        EXPECT_EQ(GetLogonId(&id), static_cast<DWORD>(ERROR_NO_TOKEN));
    });
    worker.join();
    CloseHandle(token);
}

TEST(PrivilegeTest, EnableAndRestoreAPrivilege) {
    HANDLE token = nullptr;
    ASSERT_EQ(plat::OpenProcessToken(&token), 0u);
    plat::TokenInfo info;
    ASSERT_EQ(plat::GetTokenInfo(token, &info), 0u);

    EXPECT_FALSE(EnableTokenPrivilege(token, L"SeNoSuchPrivilege"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    EXPECT_FALSE(SetProcessPrivilege(nullptr, TRUE, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    if (!info.administrator) {
        EXPECT_FALSE(EnableTokenPrivilege(token, SE_BACKUP_NAME));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
        TOKEN_PRIVILEGES previous{};
        EXPECT_TRUE(SetProcessPrivilege(SE_RESTORE_NAME, TRUE, &previous));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
        EXPECT_EQ(previous.PrivilegeCount, 0u);
        CloseHandle(token);
        GTEST_SKIP() << "not an administrator: the privileges are not held";
    }
    TOKEN_PRIVILEGES previous{};
    ASSERT_TRUE(SetProcessPrivilege(SE_RESTORE_NAME, FALSE, nullptr));
    ASSERT_TRUE(SetProcessPrivilege(SE_RESTORE_NAME, TRUE, &previous));
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u) << "was disabled";
    EXPECT_TRUE(plat::IsTokenPrivilegeEnabled(token, SE_RESTORE_NAME));
    ASSERT_TRUE(SetTokenPrivilege(token, &previous, SE_RESTORE_NAME, FALSE));
    EXPECT_EQ(previous.Privileges[0].Attributes, SE_PRIVILEGE_ENABLED);
    EXPECT_FALSE(plat::IsTokenPrivilegeEnabled(token, SE_RESTORE_NAME));
    EXPECT_TRUE(EnableTokenPrivilege(token, SE_BACKUP_NAME));
    EXPECT_TRUE(plat::IsTokenPrivilegeEnabled(token, SE_BACKUP_NAME));
    SetTokenPrivilege(token, nullptr, SE_BACKUP_NAME, FALSE);
    CloseHandle(token);
}

}  // namespace
