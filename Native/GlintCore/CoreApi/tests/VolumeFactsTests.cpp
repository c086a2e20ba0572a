// Disk and volume facts on made-up hosts (sysfs trees, device image files
// and mount tables in a temporary folder), so that every kind of disk and
// volume is seen without root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "BlockDevices.h"
#include "CoreApiTestSupport.h"
#include "CoreApiVolumes.h"
#include "CoreFuncsDestinations.h"
#include "FakeDisks.h"
#include "FakeRaidHost.h"
#include "FakeVolumes.h"
#include "Files.h"
#include "LoopDisks.h"
#include "PageFiles.h"
#include "Registry.h"
#include "Text.h"
#include "Volumes/DiskFacts.h"
#include "Volumes/VolumeFacts.h"
#include "VolumeHosts.h"

using namespace nsWriterMetadataManager;
using namespace coreapi_test;

namespace {

// The variable exists only to make the registration run during static initialization; the
// anonymous namespace keeps its name private to this source.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

TEST(DiskFacts, DiskTypesByTheirTables) {
    Host host;
    uint32_t type = 99;
    EXPECT_EQ(0u, GetDiskType(0, &type));
    EXPECT_EQ(kDiskTypeBasicGpt, type);
    EXPECT_EQ(0u, GetDiskType(1, &type));
    EXPECT_EQ(kDiskTypeBasicMbr, type);
    EXPECT_EQ(0u, GetDiskType(2, &type));  // a disk whose table cannot be read
    EXPECT_EQ(kDiskTypeNone, type);
    EXPECT_EQ(0u, GetDiskType(3, &type));  // the loop disk
    EXPECT_EQ(kDiskTypeBasicMbr, type);
    type = 99;
    // No disk has number 9. The call fails, yet it still replaces the 99 with kDiskTypeNone, so
    // the output is defined on failure too.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDiskType(9, &type));
    EXPECT_EQ(kDiskTypeNone, type);

    // Dynamic disks: an LDM partition anywhere in the table, also past the fourth entry.
    host.Write(host.Dev() + "/sdx", nox_test::GptImage({{nox_test::kBasicData, 2048, 4095, u"a"},
                                                        {nox_test::kBasicData, 4096, 6143, u"b"},
                                                        {nox_test::kBasicData, 6144, 8191, u"c"},
                                                        {nox_test::kBasicData, 8192, 10239, u"d"},
                                                        {kLdmData, 10240, 14335, u"LDM data partition"}}));
    EXPECT_EQ(0u, GetDiskType(0, &type));
    EXPECT_EQ(kDiskTypeDynamicGpt, type);
    // 8 << 20 is 8388608 bytes, or 16384 sectors of 512 bytes.
    std::vector<unsigned char> mbr(8 << 20, 0);
    // The partition table of an MBR starts at byte 446 with entries of 16 bytes, and the type is
    // byte 4 of an entry. So byte 450 is the type of the first entry and byte 466 that of the
    // second, whose 0x42 makes the disk dynamic.
    mbr[446 + 4] = 0x07;
    mbr[446 + 16 + 4] = 0x42;
    // The bytes 55 AA at the end of the first sector mark it as an MBR.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // The image sets only type bytes, so the place of the second partition is given in sysfs, in
    // sectors of 512 bytes: it starts at 8192 * 512 = 4 MiB and is 4096 * 512 = 2 MiB long, inside
    // the 8 MiB disk.
    Dirs(host.Sys() + "/block/sdy/sdy2");
    WriteText(host.Sys() + "/block/sdy/sdy2/partition", "2");
    WriteText(host.Sys() + "/block/sdy/sdy2/start", "8192");
    WriteText(host.Sys() + "/block/sdy/sdy2/size", "4096");
    host.Write(host.Dev() + "/sdy", mbr);
    EXPECT_EQ(0u, GetDiskType(1, &type));
    EXPECT_EQ(kDiskTypeDynamicMbr, type);
    // A table without entries counts as no partition, whatever its style.
    host.Write(host.Dev() + "/sdx", nox_test::GptImage({}));
    EXPECT_EQ(0u, GetDiskType(0, &type));
    EXPECT_EQ(kDiskTypeNone, type);
}

TEST(DiskFacts, ExtentsLengthsAndBus) {
    Host host;
    const std::wstring data = VolumeOfDevice("sdx2"), usb = VolumeOfDevice("sdz1");
    std::vector<DiskExtent> extents;
    EXPECT_EQ(0u, GetVolumeDiskExtents(data, &extents));
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(0u, extents[0].DiskNumber);
    // Extents are in bytes while sysfs counts sectors: start 4096 is 2097152 bytes, length 8192 is
    // 4194304 bytes.
    EXPECT_EQ(4096 * 512, extents[0].StartingOffset);
    EXPECT_EQ(8192 * 512, extents[0].ExtentLength);
    EXPECT_EQ(0u, GetVolumeDiskExtents(data.substr(0, data.size() - 1), &extents));  // appended, no backslash needed
    // The second call left the first extent in place. A caller that wants the extents of one
    // volume only must start with an empty vector.
    EXPECT_EQ(2u, extents.size());
    EXPECT_NE(0u, GetVolumeDiskExtents(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", &extents));

    uint64_t length = 0;
    EXPECT_EQ(0u, GetDiskLength(L"\\\\.\\PhysicalDrive0", &length));
    // 16384 sectors make 8388608 bytes. The next call shows that a final backslash on the drive
    // path changes nothing.
    EXPECT_EQ(16384u * 512, length);
    EXPECT_EQ(0u, GetDiskLength(L"\\\\.\\PhysicalDrive0\\", &length));
    // E_INVALIDARG is a signed HRESULT, so it is cast to compare with the DWORD returned.
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetDiskLengthByHandle(INVALID_HANDLE_VALUE, &length));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDiskLength(L"\\\\.\\PhysicalDrive9", &length));

    uint32_t bus = 0;
    EXPECT_EQ(0u, GetDriveBusType(usb, &bus));
    EXPECT_EQ(BusTypeUsb, bus);
    EXPECT_EQ(0u, GetDriveBusType(data, &bus));
    EXPECT_EQ(BusTypeSata, bus);
    // A marker: on failure GetDriveBusType leaves the caller's value alone, unlike GetDiskType,
    // which resets it.
    bus = 77;
    EXPECT_NE(0u, GetDriveBusType(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", &bus));
    EXPECT_EQ(77u, bus);
}

TEST(DiskFacts, TwoTebibyteDisksFromTheExactSize) {
    Host host;
    const std::wstring data = VolumeOfDevice("sdx2");
    EXPECT_FALSE(IsVolumeOn2TDisk(nullptr));
    EXPECT_FALSE(IsVolumeOn2TDisk(data.c_str()));
    // The division rounds down. With 2 TiB as 2199023255552 bytes this writes 4294967295 sectors,
    // one less than the 4294967296 written below. The limit itself counts as a 2T disk, so the
    // comparison has to include it. The size is looked up again on each call, as the same Host
    // sees both values.
    WriteText(host.Sys() + "/block/sdx/size", std::to_string((kTwoTiB - 1) / 512));  // one sector short
    EXPECT_FALSE(IsVolumeOn2TDisk(data.c_str()));
    WriteText(host.Sys() + "/block/sdx/size", std::to_string(kTwoTiB / 512));
    EXPECT_TRUE(IsVolumeOn2TDisk(data.c_str()));
}

TEST(DiskFacts, IdentitiesAndVirtualDisks) {
    Host host;
    std::vector<DiskIdentity> ids;
    EXPECT_EQ(0u, GetDiskIdentitiesOfVolume(VolumeOfDevice("sdx2"), &ids));
    ASSERT_EQ(1u, ids.size());
    // Style 1 is GPT, where all 16 bytes of Id count; style 0 is MBR, where the signature is in
    // the first four.
    EXPECT_EQ(1u, ids[0].PartitionStyle);
    EXPECT_EQ(0, std::memcmp(ids[0].Id, &nox_test::kDiskId, 16));
    EXPECT_EQ(0u, GetDiskIdentitiesOfVolume(VolumeOfDevice("sdy1"), &ids));
    // The identities of the second volume are added behind those of the first, hence ids[1] below.
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(0u, ids[1].PartitionStyle);
    uint32_t signature = 0;
    std::memcpy(&signature, ids[1].Id, 4);
    EXPECT_EQ(0x12345678u, signature);

    std::vector<DiskIdentity> virtualDisks;
    EXPECT_EQ(0u, GetVirtualDiskSignatureByReg(&virtualDisks));
    ASSERT_EQ(1u, virtualDisks.size());  // only the loop disk
    std::memcpy(&signature, virtualDisks[0].Id, 4);
    EXPECT_EQ(kLoopSignature, signature);
    const std::wstring onLoop = VolumeOfDevice("loop0p1");
    EXPECT_TRUE(IsVolumeOnVirtualDisk(onLoop, &virtualDisks));
    // With a null list the caller need not collect the virtual disks first; the answers for the
    // loop disk and for a real disk stay the same.
    EXPECT_TRUE(IsVolumeOnVirtualDisk(onLoop, nullptr));
    EXPECT_FALSE(IsVolumeOnVirtualDisk(VolumeOfDevice("sdy1"), &virtualDisks));
    EXPECT_FALSE(IsVolumeOnVirtualDisk(VolumeOfDevice("sdx2"), nullptr));
}

TEST(DiskFacts, AnyDiskInList) {
    auto mbr = [](uint32_t sig) {
        DiskIdentity d;
        d.PartitionStyle = 0;
        std::memcpy(d.Id, &sig, 4);
        d.Id[8] = 0x55;  // beyond the signature: not compared
        return d;
    };
    // Sixteen rising bytes: gpt(1) holds 1 to 16 and gpt(2) holds 2 to 17, so the two differ at
    // every position.
    auto gpt = [](uint8_t first) {
        DiskIdentity d;
        d.PartitionStyle = 1;
        for (int i = 0; i < 16; ++i) d.Id[i] = static_cast<uint8_t>(first + i);
        return d;
    };
    // Has the same bytes as gpt(1), so that in the cases below only its style 2 can keep it from
    // matching.
    DiskIdentity raw = gpt(1);
    raw.PartitionStyle = 2;
    DiskIdentity mbrInGptEntry = gpt(9);
    // The bytes 78 56 34 12 read as 0x12345678 on a little-endian machine. The style stays 1,
    // which makes this a GPT entry whose first four bytes equal an MBR signature.
    mbrInGptEntry.Id[0] = 0x78, mbrInGptEntry.Id[1] = 0x56, mbrInGptEntry.Id[2] = 0x34, mbrInGptEntry.Id[3] = 0x12;
    struct {
        std::vector<DiskIdentity> volume, list;
        bool found;
    } const cases[] = {
        {{mbr(0x12345678)}, {mbr(0x12345678)}, true},
        {{mbr(0x12345678)}, {mbrInGptEntry}, true},  // the entry's style is not looked at
        {{mbr(0x12345678)}, {mbr(0x12345679)}, false},
        {{gpt(1)}, {gpt(1)}, true},
        {{gpt(1)}, {gpt(2)}, false},
        {{raw}, {gpt(1)}, false},  // other styles are passed over
        {{raw, gpt(2)}, {gpt(1), gpt(2)}, true},
        {{}, {gpt(1)}, false},
        {{gpt(1)}, {}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].found, IsAnyDiskInList(cases[i].volume, cases[i].list)) << i;
}

TEST(DiskFacts, HyperVScsiDisksByContainerAndInstanceName) {
    // Both keys made below have names beginning with '2', so only their container ids can account
    // for the different answers.
    const std::wstring base = L"SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_Msft&Prod_Virtual_Disk\\";
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, base + L"2&2c6e5a0&0&000001"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"ContainerID", L"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}"));
    plat::RegKey other;
    ASSERT_EQ(ERROR_SUCCESS, other.Create(HKEY_LOCAL_MACHINE, base + L"2&1f4adffe&0&000002"));
    ASSERT_EQ(ERROR_SUCCESS,
              plat::RegSetString(other.get(), L"ContainerID", L"{12345678-0000-0000-0000-000000000001}"));
    // The name is what follows the last separator. "SCSI#Disk#1&xyz" gives "1&xyz", which does not
    // begin with '2' and so counts as Hyper-V; "2abc" has no separator, is taken whole and does
    // not. The container id is considered before the name, as the first row shows.
    struct {
        std::wstring path;
        bool hyperV;
    } const cases[] = {
        {base + L"2&2c6e5a0&0&000001", true},    // the container id says so
        {base + L"2&1f4adffe&0&000002", false},  // another container, a name beginning with '2'
        {base + L"5&3a9d2f&0&000000", true},     // a name beginning with another character
        {base + L"2&unknown", false},            // no key: the name decides
        {L"SCSI#Disk#1&xyz", true},              // after the last '#'
        {base, false},                           // no name
        {L"2abc", false},                        // neither separator: the whole text
    };
    for (const auto& c : cases) EXPECT_EQ(c.hyperV, IsHyperVScsiDisk(c.path.c_str())) << plat::ToUtf8(c.path);
    EXPECT_FALSE(IsHyperVScsiDisk(nullptr));
    // The keys outlast the RegKey objects, so the branch is removed to keep it out of other tests
    // in the same process.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\SCSI");
}

TEST(VolumeFacts, FileSystemTypes) {
    Host host;
    // The null volume is turned down before anything is written, so the 42 must survive.
    DWORD type = 42;
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetFileSystemType(nullptr, &type));
    EXPECT_EQ(42u, type);
    // rc and type are checked together because a volume without a known file system gives both an
    // error and a definite type, kFsTypeNone.
    struct {
        const char* device;
        DWORD rc, type;
    } const cases[] = {
        {"sdx1", 0, kFsTypeFat},  // mounted: by the mount's type (its device holds no file system)
        {"sdx3", 0, kFsTypeNtfs},
        {"sdx2", 0, kFsTypeOther},  // ext4
        {"sdy1", ERROR_UNRECOGNIZED_VOLUME, kFsTypeNone},
    };
    for (const auto& c : cases) {
        const std::wstring volume = VolumeOfDevice(c.device);
        EXPECT_EQ(c.rc, QxGetFileSystemType(volume.c_str(), &type)) << c.device;
        EXPECT_EQ(c.type, type) << c.device;
        // Without the final backslash too.
        EXPECT_EQ(c.rc, QxGetFileSystemType(volume.substr(0, volume.size() - 1).c_str(), &type)) << c.device;
    }
    // An ordinary folder path works as well as a volume path; this folder lies on the volume
    // mounted as FAT.
    EXPECT_EQ(0u, QxGetFileSystemType(plat::FromUtf8(host.Root() + "/esp").c_str(), &type));
    EXPECT_EQ(kFsTypeFat, type);

    // Names are matched without regard to case. FAT16 shares the number of FAT, while FAT32 has
    // its own, and a name outside the table, such as ext4, gives 0.
    struct {
        const wchar_t* name;
        DWORD type;
    } const names[] = {{L"NTFS", 2},  {L"ntfs", 2},   {L"FAT", 3},  {L"FAT16", 3}, {L"FAT32", 4}, {L"fat32", 4},
                       {L"exFAT", 5}, {L"TexFAT", 6}, {L"HPFS", 7}, {L"ReFS", 8},  {L"ext4", 0},  {L"", 0}};
    for (const auto& n : names) EXPECT_EQ(n.type, FileSystemTypeOfName(n.name)) << plat::ToUtf8(n.name);

    std::wstring volume = VolumeOfDevice("sdx3");
    EXPECT_FALSE(QxIsDedupedNTFSVolume(volume));  // NTFS, but nothing is deduplicated here
    std::wstring empty;
    EXPECT_FALSE(QxIsDedupedNTFSVolume(empty));
}

TEST(VolumeFacts, LabelsOfRealFileSystems) {
    const std::string mkfs = nox_test::FindTool("mkfs.fat");
    if (mkfs.empty()) GTEST_SKIP() << "mkfs.fat (dosfstools) is not installed";
    Host host;
    // sdy1 holds a FAT file system now.
    std::string out, err;
    // The old device file has to go first, because mkfs.fat -C creates its image and refuses one
    // that exists. The size is in blocks of 1024 bytes, so 4096 makes an image of 4 MiB.
    const std::string image = host.Dev() + "/sdy1";
    ::unlink(image.c_str());
    ASSERT_EQ(0, nox_test::RunTool({mkfs, "-C", "-n", "BACKUPS", image, "4096"}, &out, "", &err)) << err;
    const std::wstring volume = VolumeOfDevice("sdy1");
    std::wstring label;
    EXPECT_TRUE(GetVolumeLabel(volume, &label));
    EXPECT_EQ(L"BACKUPS", label);
    DWORD type = 0;
    // The same volume gives ERROR_UNRECOGNIZED_VOLUME in the file system test above; the new image
    // alone changes the answer.
    EXPECT_EQ(0u, QxGetFileSystemType(volume.c_str(), &type));
    EXPECT_EQ(kFsTypeFat, type);
    EXPECT_FALSE(GetVolumeLabel(volume.substr(0, volume.size() - 1), &label));  // a root needs its backslash
    EXPECT_FALSE(GetVolumeLabel(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", &label));
}

TEST(VolumeFacts, MountPathsBootAndSystemPartition) {
    Host host;
    const std::wstring esp = VolumeOfDevice("sdx1"), data = VolumeOfDevice("sdx2"), loose = VolumeOfDevice("sdy1");
    std::wstring path = L"x";
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetShortestVolumePath(nullptr, &path));
    EXPECT_EQ(0u, GetShortestVolumePath(esp.c_str(), &path));
    EXPECT_EQ(L"/boot/efi/", path);
    // Gives the volume a second path. "P:\" has 3 characters and "/boot/efi/" has 10, so the drive
    // letter wins from here on.
    plat::PathMap::SetDrive(L'P', host.Root() + "/esp");
    EXPECT_EQ(0u, GetShortestVolumePath(esp.c_str(), &path));
    EXPECT_EQ(L"P:\\", path);
    // A volume mounted nowhere is no error: the call succeeds and empties the path, which still
    // held "P:\".
    EXPECT_EQ(0u, GetShortestVolumePath(loose.c_str(), &path));
    EXPECT_EQ(L"", path);

    // The Windows folder is on C:, whose folder lies on "/" here.
    EXPECT_TRUE(IsBootVol(data));
    EXPECT_TRUE(IsBootVol(data.substr(0, data.size() - 1)));
    EXPECT_FALSE(IsBootVol(esp));

    std::wstring device;
    // Nothing is recorded under SYSTEM\Setup yet, so the answer comes from the mounted EFI
    // partition. Once the value below is written it takes precedence, and IsSystemPartition
    // follows it.
    EXPECT_EQ(0u, GetSystemPartition(&device));
    EXPECT_EQ(L"\\Device\\sdx1", device);  // the host's own: /boot/efi
    EXPECT_TRUE(IsSystemPartition(esp));
    EXPECT_FALSE(IsSystemPartition(data));
    {
        // The inner scope ends the life of this key object before the value is read back and the
        // branch deleted.
        plat::RegKey setup;
        ASSERT_EQ(ERROR_SUCCESS, setup.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup"));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(setup.get(), L"SystemPartition", L"\\Device\\sdx2"));
    }
    EXPECT_EQ(0u, GetSystemPartition(&device));
    EXPECT_EQ(L"\\Device\\sdx2", device);  // what the setup recorded
    EXPECT_TRUE(IsSystemPartition(data));
    // Left in place, the recorded partition would decide the answer for later tests in this
    // process too.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup");

    // The device name is compared without regard to case: "SDY1" matches sdy1.
    EXPECT_TRUE(IsVolumeOfDevice(L"\\device\\SDY1", loose.c_str()));  // not mounted: by its block device
    EXPECT_FALSE(IsVolumeOfDevice(nullptr, loose.c_str()));
    EXPECT_FALSE(IsVolumeOfDevice(L"\\Device\\sdy1", nullptr));
    EXPECT_FALSE(IsVolumeOfDevice(L"\\Device\\sdy1", L"\\\\?\\"));
    // Drive letters are kept by PathMap, not by Host, so the mapping has to be removed by hand.
    plat::PathMap::RemoveDrive(L'P');
}

TEST(VolumeFacts, PageFilesOfTheHost) {
    Host host;
    const std::wstring esp = VolumeOfDevice("sdx1"), data = VolumeOfDevice("sdx2"), recovery = VolumeOfDevice("sdx3");
    // Creates an empty file whose name has a space, to exercise the escaping in the table below.
    std::ofstream(host.Root() + "/esp/page file") << "";
    const std::string table = host.Root() + "/swaps";
    // Laid out like /proc/swaps, with a heading line first. There a space within a name is written
    // as the four characters \040, so the reader has to turn "page\040file" back into "page file"
    // to find the file.
    std::ofstream(table) << "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                         << host.Root() << "/esp/page\\040file                          file\t\t1024\t\t0\t\t-2\n"
                         << "/dev/sdx3                               partition\t2048\t\t0\t\t-3\n";
    plat::SetPageFileTableForTesting(table);
    plat::PathMap::SetDrive(L'P', host.Root() + "/esp");
    // Only the drive itself is accepted, with or without its backslash. A folder on it is not, and
    // the letter is compared with its case: "p:" does not find P:.
    struct {
        const wchar_t* text;
        bool found;
    } const cases[] = {{L"P:", true},  {L"P:\\", true},      {L"p:", false},
                       {L"Q:", false}, {L"P:\\page", false}, {L"", false}};
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a call that writes nothing is caught.
        bool answer = !c.found;
        EXPECT_EQ(0u, IsPageFileInVolume(c.text, &answer)) << plat::ToUtf8(c.text);
        EXPECT_EQ(c.found, answer) << plat::ToUtf8(c.text);
    }
    EXPECT_TRUE(VolumeHoldsPageFile(esp));       // the swap file
    EXPECT_TRUE(VolumeHoldsPageFile(recovery));  // the swap partition
    EXPECT_FALSE(VolumeHoldsPageFile(data));

    // A table that cannot be opened is an error for IsPageFileInVolume, which also sets the answer
    // to false. VolumeHoldsPageFile has only its bool to return, so there the failure looks like
    // "no page file".
    plat::SetPageFileTableForTesting(host.Root() + "/no-such-table");
    bool answer = true;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, IsPageFileInVolume(L"P:", &answer));
    EXPECT_FALSE(answer);
    EXPECT_FALSE(VolumeHoldsPageFile(esp));
    plat::SetPageFileTableForTesting("");
    plat::PathMap::RemoveDrive(L'P');
}

TEST(VolumeFacts, RecoveryPartitionAndDriveKinds) {
    Host host;
    std::wstring name;
    EXPECT_TRUE(IsUefiRecoveryVol(VolumeOfDevice("sdx3"), &name));
    EXPECT_EQ(L"Recovery", name);
    // Cleared once for the three refusals that follow; the check after them shows that none of
    // them writes a name.
    name.clear();
    EXPECT_FALSE(IsUefiRecoveryVol(VolumeOfDevice("sdx1"), &name));  // an EFI system partition
    ::unlink((host.Dev() + "/sdx2").c_str());
    EXPECT_FALSE(IsUefiRecoveryVol(VolumeOfDevice("sdx2"), &name));  // no device file to open
    EXPECT_FALSE(IsUefiRecoveryVol(VolumeOfDevice("sdy1"), &name));  // MBR
    EXPECT_TRUE(name.empty());

    uint32_t kind = 99;
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetVolumeDriveKind(nullptr, &kind));
    // An unknown volume is not an error: the call returns 0 and reports kDriveKindNoRoot. Only the
    // null pointer above is refused.
    struct {
        std::wstring volume;
        uint32_t kind;
    } const cases[] = {
        {VolumeOfDevice("sdx2"), kDriveKindFixed},
        {VolumeOfDevice("sdz1"), kDriveKindFixedUsb},
        {VolumeOfDevice("sdy1"), kDriveKindFixed},  // not mounted
        {host.VolumeOf(host.Root() + "/floppy"), kDriveKindFloppy},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", kDriveKindNoRoot},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0u, GetVolumeDriveKind(c.volume.c_str(), &kind)) << plat::ToUtf8(c.volume);
        EXPECT_EQ(c.kind, kind) << plat::ToUtf8(c.volume);
    }
    // The disk on the USB bus was kDriveKindFixedUsb so far. The removable flag outweighs the bus,
    // so changing this one file changes the kind.
    WriteText(host.Sys() + "/block/sdz/removable", "1");
    EXPECT_EQ(0u, GetVolumeDriveKind(VolumeOfDevice("sdz1").c_str(), &kind));
    EXPECT_EQ(kDriveKindRemovable, kind);
}

TEST(VolumeFacts, RemoteAndMemoryDriveKinds) {
    nox_test::FakeVolumes fake;
    uint32_t kind = 0;
    std::wstring nas, ram;
    // The folders are turned into volume paths first, since GetVolumeDriveKind is asked by volume.
    // ASSERT is used because the checks below mean nothing without them.
    ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(plat::FromUtf8(fake.Mount("nas")), &nas));
    ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(plat::FromUtf8(fake.Mount("ram")), &ram));
    EXPECT_EQ(0u, GetVolumeDriveKind(nas.c_str(), &kind));
    EXPECT_EQ(kDriveKindRemote, kind);
    EXPECT_EQ(0u, GetVolumeDriveKind(ram.c_str(), &kind));
    EXPECT_EQ(kDriveKindRamDisk, kind);
}

TEST(VolumeFacts, LayoutsAndTypesOfRaidVolumes) {
    nox_test::FakeRaidHost host;
    // The type separates the plain partition from the md arrays, which are all dynamic; the layout
    // tells the arrays apart.
    struct {
        const char* device;
        uint32_t layout, type;
    } const cases[] = {
        {"sdc1", kLayoutSimple, kVolumeTypeBasic},
        {"md0", kLayoutSpanned, kVolumeTypeDynamic},  // members of different lengths
        {"md1", kLayoutStriped, kVolumeTypeDynamic},
        {"md2", kLayoutRaid5, kVolumeTypeDynamic},
    };
    for (const auto& c : cases) {
        const std::wstring volume = VolumeOfDevice(c.device);
        uint32_t layout = 99, type = 99;
        EXPECT_EQ(0u, GetVolumeLayout(volume.c_str(), &layout)) << c.device;
        EXPECT_EQ(c.layout, layout) << c.device;
        EXPECT_EQ(0u, GetVolumeType(volume, &type)) << c.device;
        EXPECT_EQ(c.type, type) << c.device;
    }
    uint32_t layout = 99;
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetVolumeLayout(nullptr, &layout));
    // The volume path is fetched while the device file still exists, so that the calls below are
    // the ones that meet the missing file.
    const std::wstring md1 = VolumeOfDevice("md1");
    ::unlink((host.DevFolder() + "/md1").c_str());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetVolumeLayout(md1.c_str(), &layout));
    // The failed call replaces the 99 with kLayoutUnknown, so callers do not keep a stale layout.
    EXPECT_EQ(kLayoutUnknown, layout);
    uint32_t type = 99;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetVolumeType(md1, &type));
}

TEST(VolumeFacts, BackupDestinationVolume) {
    Host host;
    const std::wstring esp = VolumeOfDevice("sdx1");
    const std::string dest = host.Root() + "/esp/dest";
    // The folder is made before the destination is initialised with it. It lies below the root of
    // the volume, so a match shows that the destination is traced to the volume holding it.
    Dirs(dest);
    ASSERT_EQ(0u, QxInitBackupDestForBackend(plat::FromUtf8(dest).c_str(), L"", L"", L""));
    EXPECT_TRUE(IsBackupDestVolume(esp, plat::FromUtf8(dest)));
    EXPECT_FALSE(IsBackupDestVolume(VolumeOfDevice("sdx3"), plat::FromUtf8(dest)));
    EXPECT_FALSE(IsBackupDestVolume(esp, L""));
}

}  // namespace
