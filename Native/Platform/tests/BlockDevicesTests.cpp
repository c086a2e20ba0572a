/*
 * Compares what the disk, volume and file system queries report with facts known beforehand. The
 * fixture tests build a FakeRaidHost first and query while it lives: three 64 MiB disks whose
 * partitions carry the arrays md0, md1 and md2, plus the plain partition sdc1. The loop tests
 * attach real loop devices and hold the answers against lsblk, blkid and the sfdisk script that
 * made the table. The image tests do the same for plain files that are never attached. Table
 * positions are written in sectors of 512 bytes, while the queries answer in bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "BlockDevices.h"
#include "Disks.h"
#include "FakeRaidHost.h"
#include "LoopDisks.h"
#include "TestSupport.h"
#include "Text.h"
#include "Volumes.h"

using namespace plat;
using namespace nox_test;

namespace {

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// Null means no volume has that device name, and callers assert on it before they read through it.
const BlockVolume* VolumeNamed(const std::vector<BlockVolume>& volumes, const std::string& device) {
    for (const BlockVolume& v : volumes)
        if (v.device == device) return &v;
    return nullptr;
}

// For md0 this gives \\?\GLOBALROOT\Device\md0, the path form the extent, length and offset
// queries take here for a device without a drive letter.
std::wstring GlobalRoot(const std::string& device) { return L"\\\\?\\GLOBALROOT\\Device\\" + FromUtf8(device); }

}  // namespace

TEST(BlockDevicesFixture, DisksWithTheirPartitionsAndTables) {
    FakeRaidHost host;
    // A disk's position in this list is its number, as the loop below checks.
    EXPECT_EQ((std::vector<std::string>{"sda", "sdb", "sdc"}), WholeDiskNames());
    std::vector<BlockDisk> disks;
    ASSERT_EQ(ERROR_SUCCESS, ListBlockDisks(&disks));
    ASSERT_EQ(3u, disks.size());
    const char* ids[3] = {"aaaa0001", "bbbb0002", "cccc0003"};
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i, disks[i].number);
        // 64 << 20 is 67108864 bytes.
        EXPECT_EQ(64u << 20, disks[i].size);
        EXPECT_EQ(8u, disks[i].major);
        // Linux gives each sd disk 16 minors, one for the disk and 15 for its partitions, so sdb
        // starts at 16 and sdc at 32.
        EXPECT_EQ(16 * i, disks[i].minor);
        EXPECT_EQ("ATA", disks[i].vendor);
        EXPECT_EQ("Fake Disk " + std::to_string(i), disks[i].model);
        EXPECT_EQ(BusTypeSata, disks[i].busType);
        EXPECT_FALSE(disks[i].removable);
        EXPECT_EQ("dos", disks[i].tableType);
        EXPECT_EQ(ids[i], disks[i].tableId);
        ASSERT_EQ(3u, disks[i].partitions.size());
        EXPECT_EQ(2048u * 512, disks[i].partitions[0].start);
        // 43008 * 512 is 22020096 bytes, or 21 MiB into the disk.
        EXPECT_EQ(43008u * 512, disks[i].partitions[1].start);
        EXPECT_EQ(16384u * 512, disks[i].partitions[1].length);
        // Partition numbers count from 1, so the entry at index 2 is number 3.
        EXPECT_EQ(3u, disks[i].partitions[2].number);
    }
    BlockDisk one;
    ASSERT_EQ(ERROR_SUCCESS, GetBlockDisk(1, &one));
    EXPECT_EQ("sdb", one.name);
    // 40960 sectors from 2048 end at 43008, exactly where the second partition starts.
    EXPECT_EQ(40960u * 512, one.partitions[0].length);
    // Numbers run from 0 to 2, so 3 is the first without a disk.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetBlockDisk(3, &one));
}

TEST(BlockDevicesFixture, AttachedLoopDevicesAreDisksAfterTheHostsOwn) {
    FakeRaidHost host;
    const std::string sys = host.Root() + "/sys";
    // loop10 is made before loop2, and a plain text sort would also put it first, so the expected
    // order shows that the digits are compared as a number.
    for (const char* loop : {"loop10", "loop2", "loop0", "sr0", "fd0"}) {
        const std::string folder = sys + "/devices/virtual/block/" + loop;
        ::mkdir(folder.c_str(), 0755);
        // sysfs gives the size in sectors of 512 bytes, so 2048 stands for 1 MiB.
        std::ofstream(folder + "/size") << (std::string(loop) == "loop0" ? "0" : "2048") << "\n";
        (void)::symlink(folder.c_str(), (sys + "/block/" + loop).c_str());
    }
    // loop0 is detached (size 0); the others count after the host's disks, by
    // number. Optical and floppy drives are no disks.
    EXPECT_EQ((std::vector<std::string>{"sda", "sdb", "sdc", "loop2", "loop10"}), WholeDiskNames());
    // An optical drive with a medium is a removable volume of its own.
    std::vector<BlockVolume> volumes;
    ASSERT_EQ(ERROR_SUCCESS, ListBlockVolumes(&volumes));
    const BlockVolume* optical = VolumeNamed(volumes, "sr0");
    ASSERT_TRUE(optical);
    EXPECT_TRUE(optical->optical);
    EXPECT_TRUE(optical->removable);
    // fd0 was given the same size as sr0, so it is not left out for being empty.
    EXPECT_EQ(nullptr, VolumeNamed(volumes, "fd0"));
}

TEST(BlockDevicesFixture, VolumesAreTopmostDevices) {
    FakeRaidHost host;
    std::vector<BlockVolume> volumes;
    ASSERT_EQ(ERROR_SUCCESS, ListBlockVolumes(&volumes));
    std::vector<std::string> names;
    for (const BlockVolume& v : volumes) names.push_back(v.device);
    // RAID members are held by their arrays and are no volumes of their own.
    EXPECT_EQ((std::vector<std::string>{"sdc1", "md0", "md1", "md2"}), names);
    const BlockVolume* spanned = VolumeNamed(volumes, "md0");
    ASSERT_TRUE(spanned);
    // 28672 KiB is the sum of the two members' shares, 9216 and 19456 KiB.
    EXPECT_EQ(28672u * 1024, spanned->length);
    ASSERT_EQ(1u, spanned->mountPoints.size());
    EXPECT_EQ(host.Root() + "/spanned", spanned->mountPoints[0]);
    // A mounted volume has the GUID every path query gives.
    std::wstring byPath;
    ASSERT_EQ(ERROR_SUCCESS, GetVolumeGuidPathOfPath(FromUtf8(host.Root() + "/spanned"), &byPath));
    EXPECT_EQ(L"\\\\?\\Volume" + spanned->guid + L"\\", byPath);

    // An unmounted one is found by its GUID, has no mount point, and its device answers.
    const BlockVolume* plain = VolumeNamed(volumes, "sdc1");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->mountPoints.empty());
    // Kept without the closing backslash, because the calls below use both spellings: with it for
    // the volume lookups, without it for the device query.
    const std::wstring guidPath = L"\\\\?\\Volume" + plain->guid;
    BlockVolume found;
    ASSERT_EQ(ERROR_SUCCESS, FindBlockVolume(guidPath + L"\\", &found));
    EXPECT_EQ("sdc1", found.device);
    // The old entry proves that the list is emptied on success and not just left as it was.
    std::vector<std::wstring> points{L"stale"};
    EXPECT_EQ(ERROR_SUCCESS, ListVolumeMountPoints(guidPath + L"\\", &points));
    EXPECT_TRUE(points.empty());
    std::vector<VolumeExtent> extents;
    ASSERT_EQ(ERROR_SUCCESS, GetVolumeDiskExtents(guidPath, &extents));
    ASSERT_EQ(1u, extents.size());
    EXPECT_EQ(2u, extents[0].diskNumber);
    EXPECT_EQ(2048 * 512, extents[0].startingOffset);
    // A well-formed volume path that matches nothing is not found, whereas a drive path is the
    // wrong kind of argument.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, FindBlockVolume(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", &found));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, FindBlockVolume(L"C:\\", &found));
}

TEST(BlockDevicesFixture, RaidLayoutsAndTheirExtents) {
    FakeRaidHost host;
    // 64 bits wide, so the sums and products built on it are too.
    const int64_t mib = 1 << 20;
    // Extents are disk number, start and length in bytes. An array's data begins 1 MiB into each
    // member partition, hence the added mib. A second partition has 16384 sectors, or 8 MiB, which
    // leaves 7 MiB for md1. sdc1 belongs to no array and starts right at its partition.
    struct Case {
        const char* device;
        VolumeLayoutKind kind;
        std::vector<VolumeExtent> extents;
    } cases[] = {
        {"md0", VolumeLayoutKind::Linear, {{0, 2048 * 512 + mib, 9216 * 1024}, {1, 2048 * 512 + mib, 19456 * 1024}}},
        {"md1",
         VolumeLayoutKind::Striped,
         {{0, 43008 * 512 + mib, 7 * mib}, {1, 43008 * 512 + mib, 7 * mib}, {2, 43008 * 512 + mib, 7 * mib}}},
        {"md2",
         VolumeLayoutKind::Parity,
         {{0, 59392 * 512 + mib, 3 * mib}, {1, 59392 * 512 + mib, 3 * mib}, {2, 59392 * 512 + mib, 3 * mib}}},
        {"sdc1", VolumeLayoutKind::Single, {{2, 2048 * 512, 16384 * 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        VolumeLayout layout;
        // The layout query takes the bare device name, the extent query below the full device
        // path.
        ASSERT_EQ(ERROR_SUCCESS, GetVolumeLayout(c.device, &layout));
        EXPECT_EQ(c.kind, layout.kind);
        std::vector<VolumeExtent> extents;
        ASSERT_EQ(ERROR_SUCCESS, GetVolumeDiskExtents(GlobalRoot(c.device), &extents));
        // The lengths must agree before the loop indexes both lists with one counter.
        ASSERT_EQ(c.extents.size(), extents.size());
        for (size_t i = 0; i < extents.size(); ++i) {
            EXPECT_EQ(c.extents[i].diskNumber, extents[i].diskNumber) << i;
            EXPECT_EQ(c.extents[i].startingOffset, extents[i].startingOffset) << i;
            EXPECT_EQ(c.extents[i].length, extents[i].length) << i;
        }
    }
    int64_t length = 0;
    ASSERT_EQ(ERROR_SUCCESS, GetDeviceLength(GlobalRoot("md1"), &length));
    // Three members of 7 MiB each; striping keeps no parity, so all of it counts.
    EXPECT_EQ(21 * mib, length);
    VolumeLayout layout;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetVolumeLayout("nope", &layout));
    // sda exists, yet a name with a path in it does not lead to it and gets the same answer as an
    // unknown device.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetVolumeLayout("../sda", &layout));
}

TEST(BlockDevicesFixture, OffsetsMapBothWays) {
    FakeRaidHost host;
    const int64_t mib = 1 << 20, k64 = 64 << 10;
    // The first partitions of disks 0 and 1 both start at sector 2048, so md0a is where the data
    // of either md0 member begins. md1 likewise serves all three of its members.
    const int64_t md0a = 2048 * 512 + mib, md1 = 43008 * 512 + mib, sdc1 = 2048 * 512;
    // Chunks of md1 are 64 KiB. Offset 3 * 65536 is chunk 3: 3 % 3 gives disk 0 and 3 / 3 gives
    // row 1, hence md1 + k64. Offset 2 * 65536 + 5 is byte 5 of chunk 2, on disk 2 in row 0. For
    // md0, byte 9437183 is the last on disk 0 and 9437184 the first on disk 1.
    struct Case {
        const char* device;
        int64_t logical;
        DWORD disk;
        int64_t physical;
    } cases[] = {
        {"md0", 0, 0, md0a},
        {"md0", 9216 * 1024 - 1, 0, md0a + 9216 * 1024 - 1},
        {"md0", 9216 * 1024, 1, md0a},  // the second member follows the first
        {"md1", 0, 0, md1},
        {"md1", k64, 1, md1},  // one chunk per member in turn
        {"md1", 2 * k64 + 5, 2, md1 + 5},
        {"md1", 3 * k64, 0, md1 + k64},  // the next row
        {"sdc1", 4096, 2, sdc1 + 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " @" + std::to_string(c.logical));
        // No case expects 99 or -1, so an output the call left unset would fail the comparison.
        DWORD disk = 99;
        int64_t physical = -1, logical = -1;
        ASSERT_EQ(ERROR_SUCCESS, VolumeLogicalToPhysical(GlobalRoot(c.device), c.logical, &disk, &physical));
        EXPECT_EQ(c.disk, disk);
        EXPECT_EQ(c.physical, physical);
        // The way back starts from the expected place and not from the one just computed, so the
        // two directions are tested independently.
        ASSERT_EQ(ERROR_SUCCESS, VolumePhysicalToLogical(GlobalRoot(c.device), c.disk, c.physical, &logical));
        EXPECT_EQ(c.logical, logical);
    }
    DWORD disk = 0;
    int64_t value = 0;
    // Parity layouts do not map; offsets outside a volume neither.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VolumeLogicalToPhysical(GlobalRoot("md2"), 0, &disk, &value));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VolumePhysicalToLogical(GlobalRoot("md2"), 0, 59392 * 512 + mib, &value));
    // 28672 * 1024 is the length of md0 itself, so it is the first offset past the end.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VolumeLogicalToPhysical(GlobalRoot("md0"), 28672 * 1024, &disk, &value));
    // Byte 0 of disk 0 lies before the first member's data, which starts at 2 MiB.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VolumePhysicalToLogical(GlobalRoot("md0"), 0, 0, &value));
    // The offset is right for sdc1 but the disk is not: sdc1 lies on disk 2.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VolumePhysicalToLogical(GlobalRoot("sdc1"), 1, sdc1, &value));
}

// ---- Real loop devices -----------------------------------------------------------------

namespace {

// lsblk -b: name -> (size, start sector) of a disk and its partitions.
std::map<std::string, std::pair<uint64_t, uint64_t>> LsblkSizes(const std::string& device) {
    std::string out;
    std::map<std::string, std::pair<uint64_t, uint64_t>> rows;
    // The options ask for bytes, no heading and unpadded columns, which is what the parsing below
    // relies on.
    EXPECT_EQ(0, RunTool({"lsblk", "-b", "-n", "-r", "-o", "NAME,SIZE,START", device}, &out));
    std::istringstream in(out);
    std::string name;
    uint64_t size = 0;
    while (in >> name >> size) {
        // The start column is blank for a whole disk, so the rest of the line is read as text;
        // another >> would take the next row's name for it. "loop7p1 4194304 2048" gives {4194304,
        // 2048}, and "loop7 25165824" gives {25165824, 0}.
        std::string start;
        std::getline(in, start);
        // stoull throws on text without digits, so a blank start becomes 0 first. The size is in
        // bytes, but the start stays in sectors.
        rows[name] = {size, start.find_first_of("0123456789") == std::string::npos ? 0 : std::stoull(start)};
    }
    return rows;
}

// The position among the whole disks is the number GetBlockDisk takes; -1 means the name is not
// listed.
int DiskNumberOf(const std::string& name) {
    const std::vector<std::string> disks = WholeDiskNames();
    const auto it = std::find(disks.begin(), disks.end(), name);
    return it == disks.end() ? -1 : static_cast<int>(it - disks.begin());
}

}  // namespace

TEST(BlockDevicesLoop, DisksAndFileSystemsEqualWhatTheToolsSay) {
    // The answer is the reason the test can't run, and empty when it can.
    const std::string why = LoopDisksUsable();
    if (!why.empty()) GTEST_SKIP() << why;
    const bool haveVfat = !FindTool("mkfs.vfat").empty(), haveExt4 = !FindTool("mkfs.ext4").empty();
    // Both ids are expected in lower case, the dos one without its 0x. The partitions are 4, 10
    // and 2 MiB long with gaps between them, and the third is never formatted.
    struct Table {
        const char* script;
        const char* type;
        const char* id;
    } tables[] = {
        {"label: dos\nlabel-id: 0x5eed0001\nstart=2048, size=8192, type=83\nstart=12288, size=20480, type=c\n"
         "start=34816, size=4096, type=83\n",
         "dos", "5eed0001"},
        {"label: gpt\nlabel-id: 0D5C6B3A-1E2F-4A5B-8C9D-0E1F2A3B4C5D\nstart=2048, size=8192\n"
         "start=12288, size=20480\nstart=34816, size=4096\n",
         "gpt", "0d5c6b3a-1e2f-4a5b-8c9d-0e1f2a3b4c5d"},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.type);
        LoopDisk disk;
        std::string error;
        ASSERT_TRUE(disk.Attach(24, t.script, &error)) << error;
        std::string out;
        if (haveExt4) {
            // The block size is fixed at 2048 so that the cluster size read back later is known.
            ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", "-b", "2048", "-L", "probe-ext4", disk.Partition(1)}, &out));
        }
        if (haveVfat) {
            // -F 32 is needed because a 10 MiB partition would get a smaller FAT by default. -s 2
            // makes clusters of 2 * 512 = 1024 bytes.
            ASSERT_EQ(0, RunTool({"mkfs.vfat", "-F", "32", "-s", "2", "-n", "PROBEFAT", disk.Partition(2)}, &out));
        }

        const int number = DiskNumberOf(disk.Name());
        // Checked before the cast to DWORD, which would turn -1 into a huge disk number.
        ASSERT_GE(number, 0) << "an attached loop device is a disk";
        BlockDisk facts;
        ASSERT_EQ(ERROR_SUCCESS, GetBlockDisk(static_cast<DWORD>(number), &facts));
        EXPECT_EQ(disk.Name(), facts.name);
        EXPECT_EQ(BusTypeFileBackedVirtual, facts.busType);
        const auto lsblk = LsblkSizes(disk.Device());
        EXPECT_EQ(lsblk.at(disk.Name()).first, facts.size);
        const auto table = nox_test::BlkidProbe(disk.Device());
        // The table is compared with blkid and then with the script, so agreeing with the tool on
        // a wrong value would still fail.
        EXPECT_EQ(table.at("PTTYPE"), facts.tableType);
        EXPECT_EQ(table.at("PTUUID"), facts.tableId);
        EXPECT_EQ(t.type, facts.tableType);
        EXPECT_EQ(t.id, facts.tableId);
        ASSERT_EQ(3u, facts.partitions.size());
        for (const BlockPartition& p : facts.partitions) {
            SCOPED_TRACE(p.name);
            const auto row = lsblk.at(p.name);
            EXPECT_EQ(row.first, p.length);
            // lsblk counts starts in sectors: 2048 * 512 is 1048576 bytes.
            EXPECT_EQ(row.second * 512, p.start);
            FileSystemFacts fs;
            ASSERT_EQ(ERROR_SUCCESS, ProbeFileSystem(p.name, &fs));
            // Not const, because operator[] adds an empty value for a tag blkid did not print.
            // That way the unformatted partition compares empty with empty.
            auto values = nox_test::BlkidProbe("/dev/" + p.name);
            EXPECT_EQ(values["TYPE"], fs.type);
            EXPECT_EQ(values["LABEL"], fs.label);
            EXPECT_EQ(values["UUID"], fs.uuid);
            EXPECT_EQ(values["VERSION"], fs.version);
            EXPECT_EQ(values["PART_ENTRY_UUID"], fs.partUuid);
        }
        if (haveExt4) {
            FileSystemFacts fs;
            // Linux puts a p before the partition number when the disk's name ends in a digit, as
            // in loop7p1.
            ASSERT_EQ(ERROR_SUCCESS, ProbeFileSystem(disk.Name() + "p1", &fs));
            EXPECT_EQ("ext4", fs.type);
            EXPECT_EQ("probe-ext4", fs.label);
            EXPECT_EQ(2048u, fs.clusterSize);
            EXPECT_EQ(L"ext4", WindowsFileSystemName(fs));
        }
        if (haveVfat) {
            FileSystemFacts fs;
            ASSERT_EQ(ERROR_SUCCESS, ProbeFileSystem(disk.Name() + "p2", &fs));
            EXPECT_EQ("PROBEFAT", fs.label);
            EXPECT_EQ(1024u, fs.clusterSize);  // two sectors per cluster
            EXPECT_EQ(L"FAT32", WindowsFileSystemName(fs));
        }
        // The unformatted partition is a volume without a file system.
        std::vector<BlockVolume> volumes;
        ASSERT_EQ(ERROR_SUCCESS, ListBlockVolumes(&volumes));
        const BlockVolume* third = VolumeNamed(volumes, disk.Name() + "p3");
        ASSERT_TRUE(third);
        EXPECT_EQ("", third->fs.type);
        EXPECT_EQ(4096u * 512, third->length);
        EXPECT_EQ(nullptr, VolumeNamed(volumes, disk.Name())) << "a partitioned disk is no volume itself";
    }
    // Reported as skipped at the very end, so the table checks still run and a missing tool does
    // not look like a full pass.
    if (!haveExt4 || !haveVfat)
        GTEST_SKIP() << "the partition tables were checked, but not the file systems: mkfs.ext4 (e2fsprogs) or "
                        "mkfs.vfat (dosfstools) is not installed";
}

TEST(BlockDevicesLoop, ProbesLeaveEveryByteAlone) {
    const std::string why = LoopDisksUsable();
    if (!why.empty()) GTEST_SKIP() << why;
    LoopDisk disk;
    std::string error;
    ASSERT_TRUE(disk.Attach(8, "label: dos\nstart=2048, size=8192, type=83\n", &error)) << error;
    const std::string before = DigestOfDevice(disk.Device());
    // Two failed digests would both be empty and compare equal, so the first must hold something.
    ASSERT_FALSE(before.empty());
    std::vector<BlockDisk> disks;
    std::vector<BlockVolume> volumes;
    ASSERT_EQ(ERROR_SUCCESS, ListBlockDisks(&disks));
    ASSERT_EQ(ERROR_SUCCESS, ListBlockVolumes(&volumes));
    DriveLayout layout;
    // Reading the table through the drive layout is a further path to the device, so it runs
    // before the second digest as well.
    ASSERT_EQ(ERROR_SUCCESS, GetDriveLayout(static_cast<DWORD>(DiskNumberOf(disk.Name())), &layout));
    EXPECT_EQ(before, DigestOfDevice(disk.Device()));
}

TEST(BlockDevicesProbe, BadNamesAndMissingDevices) {
    FakeRaidHost host;
    FileSystemFacts fs;
    // Empty names and names with a path in them are refused as names, apart from a proper name
    // that no device has.
    EXPECT_EQ(ERROR_INVALID_NAME, ProbeFileSystem("../etc", &fs));
    EXPECT_EQ(ERROR_INVALID_NAME, ProbeFileSystem("", &fs));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ProbeFileSystem("sdq9", &fs));
    // An image without any signature: found, but no file system.
    ASSERT_EQ(ERROR_SUCCESS, ProbeFileSystem("sda", &fs));
    EXPECT_EQ("", fs.type);
}

// The partitions of a disk image file as libblkid reads its table, each with
// its file system, and the whole disk as one volume when it has no table.
TEST(BlockDevicesImage, PartitionsOfAnImageFileAndOfOneWithoutATable) {
    // Both tools are needed for every case here, so without either one the whole test is skipped.
    for (const char* tool : {"sfdisk", "mkfs.ext4"})
        if (FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string folder = MakeTempFolder("image");
    const std::string image = folder + "/disk.img";
    std::string text;
    // In the dos script the second entry is an extended partition, type 5, over sectors 10240 to
    // 18431. The third lies inside it and is therefore a logical one, whose numbers begin at 5.
    // That leaves 1 and 5.
    struct Table {
        const char* script;
        const char* type;
        std::vector<DWORD> numbers;  // the volumes, an extended partition left out
    } tables[] = {
        {"label: gpt\nstart=2048, size=8192, type=L, uuid=0b7d9c11-2e3f-4a5b-8c6d-7e8f90a1b2c3\n"
         "start=10240, size=4096, type=L\n",
         "gpt",
         {1, 2}},
        {"label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=8192, type=5\n"
         "start=12288, size=2048, type=83\n",
         "dos",
         {1, 5}},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.type);
        {
            // Writing one byte at the last position makes a file of 10485760 bytes that reads as
            // zeros before it. Truncating drops the previous round's table, and the inner scope
            // closes the file before the tools open it.
            std::ofstream f(image, std::ios::binary | std::ios::trunc);
            f.seekp((10 << 20) - 1);
            f.put('\0');
        }
        // The file system is placed where partition 1 will be: 1048576 is 2048 * 512, and 4096k is
        // its 8192 sectors.
        ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", "-F", "-L", "imgext", "-E", "offset=1048576", image, "4096k"}, &text))
            << text;
        // The table is written after the file system, so sfdisk must be kept from wiping the
        // signature it finds there.
        ASSERT_EQ(0, RunTool({"sfdisk", "-q", "--wipe", "never", "--wipe-partitions", "never", image}, &text, t.script))
            << text;
        DiskImageFacts facts;
        ASSERT_EQ(ERROR_SUCCESS, ProbeDiskImage(image, &facts));
        EXPECT_EQ(t.type, facts.tableType);
        // The scripts set no id for the table, so sfdisk picks one and only its presence can be
        // checked.
        EXPECT_FALSE(facts.tableId.empty());
        EXPECT_EQ(10u << 20, facts.size);
        std::vector<DWORD> numbers;
        for (const ImagePartition& p : facts.partitions) numbers.push_back(p.number);
        EXPECT_EQ(t.numbers, numbers);
        ASSERT_FALSE(facts.partitions.empty());
        EXPECT_EQ(1u << 20, facts.partitions[0].start);
        EXPECT_EQ(8192u * 512, facts.partitions[0].length);
        EXPECT_EQ("ext4", facts.partitions[0].fs.type);
        EXPECT_EQ("imgext", facts.partitions[0].fs.label);
        // The second volume, number 2 or 5 by table, was never formatted and still has to be
        // listed.
        EXPECT_EQ("", facts.partitions[1].fs.type);
        // Only the gpt script gives its first partition a fixed uuid to compare with.
        if (std::string(t.type) == "gpt") {
            EXPECT_EQ("0b7d9c11-2e3f-4a5b-8c6d-7e8f90a1b2c3", facts.partitions[0].entryUuid);
        }
    }
    // Without a table: one volume over the whole file, its file system found.
    {
        // The same path is used again; truncating it removes the dos table of the last round.
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        f.seekp((8 << 20) - 1);
        f.put('\0');
    }
    // With neither an offset nor a size, the file system starts at byte 0 and takes the whole
    // file.
    ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", "-F", "-L", "whole", image}, &text)) << text;
    DiskImageFacts facts;
    ASSERT_EQ(ERROR_SUCCESS, ProbeDiskImage(image, &facts));
    EXPECT_EQ("", facts.tableType);
    ASSERT_EQ(1u, facts.partitions.size());
    // Real partitions count from 1, so number 0 marks the volume that is the whole image.
    EXPECT_EQ(0u, facts.partitions[0].number);
    EXPECT_EQ(0u, facts.partitions[0].start);
    EXPECT_EQ(8u << 20, facts.partitions[0].length);
    EXPECT_EQ("whole", facts.partitions[0].fs.label);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ProbeDiskImage(folder + "/missing.img", &facts));
}
