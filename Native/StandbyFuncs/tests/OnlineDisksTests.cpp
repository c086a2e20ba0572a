/*
 * Checks the online disk and volume listings in two settings: a simulated RAID host whose layout
 * is known in advance, and real loop devices whose layout is read back through lsblk, blkid and
 * sfdisk. The tests hand in lists that are filled or empty, call the listing functions, then look
 * disks up by number and tie their extents to volumes through the volume guid. The loop test also
 * takes digests around the call to show that listing leaves the devices unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "BlockDevices.h"
#include "Disks/VdsLayer.h"
#include "FakeRaidHost.h"
#include "LoopDisks.h"
#include "StandbyFuncsDisks.h"
#include "TestSupport.h"
#include "Text.h"

using namespace nox_test;

namespace {

// The result points into the caller's vector, so it holds only until that vector changes; null
// means no entry has the number.
const OnlineDiskInfo* DiskNumbered(const std::vector<OnlineDiskInfo>& disks, uint32_t number) {
    for (const OnlineDiskInfo& d : disks)
        if (d.diskNumber == number) return &d;
    return nullptr;
}

// A disk's number is its position in WholeDiskNames, so the third name gives 2. An unknown name
// gives -1, which the callers' cast to uint32_t turns into 4294967295.
int DiskNumberOf(const std::string& name) {
    const std::vector<std::string> disks = plat::WholeDiskNames();
    const auto it = std::find(disks.begin(), disks.end(), name);
    return it == disks.end() ? -1 : static_cast<int>(it - disks.begin());
}

}  // namespace

TEST(OnlineDisks, RaidHostDisksExtentsAndVolumes) {
    FakeRaidHost host;
    std::vector<OnlineDiskInfo> disks{OnlineDiskInfo{}};
    // The lists start with blank entries so that a call which appends instead of replacing shows
    // up in the counts below.
    std::vector<OnlineVolumeInfo> volumes{OnlineVolumeInfo{}, OnlineVolumeInfo{}};
    ASSERT_EQ(0u, GetOnlineDisksAndVolumes(disks, volumes));
    ASSERT_EQ(3u, disks.size()) << "entries held before are dropped";
    const uint32_t signatures[3] = {0xAAAA0001u, 0xBBBB0002u, 0xCCCC0003u};
    std::set<std::wstring> volumeIds;
    for (const OnlineVolumeInfo& v : volumes) {
        volumeIds.insert(v.guid);
        EXPECT_TRUE(v.driveLetter.empty());
        EXPECT_EQ(1u, v.dynamic) << "every volume lies on the RAID disks";
    }
    // The set folds equal guids together, so this counts distinct volumes.
    EXPECT_EQ(4u, volumeIds.size());
    const uint64_t mib = 1 << 20;
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const OnlineDiskInfo* d = DiskNumbered(disks, n);
        ASSERT_TRUE(d);
        EXPECT_EQ(64u << 20, d->size);
        EXPECT_EQ(1u, d->partitionStyle);
        EXPECT_EQ(signatures[n], d->signature);
        std::vector<uint64_t> offsets;
        for (const OnlineDiskExtent& x : d->extents) {
            offsets.push_back(x.offset);
            EXPECT_EQ(1u, volumeIds.count(x.volumeGuid)) << "an extent names a listed volume";
        }
        // Sectors times 512 give bytes: 2048 * 512 + mib is 2097152. Only disk 2's first extent
        // starts without the extra MiB, at 1048576. Comparing whole vectors also fixes the order
        // of the extents, ascending by offset.
        const std::vector<uint64_t> want =
            n == 2 ? std::vector<uint64_t>{2048 * 512, 43008 * 512 + mib, 59392 * 512 + mib}
                   : std::vector<uint64_t>{2048 * 512 + mib, 43008 * 512 + mib, 59392 * 512 + mib};
        EXPECT_EQ(want, offsets);
    }
    // The striped array's three extents name one volume.
    EXPECT_EQ(disks[0].extents[1].volumeGuid, disks[1].extents[1].volumeGuid);
    // Both checks compare with the first entry, so together they make all three equal, whatever
    // order the disks are listed in.
    EXPECT_EQ(disks[0].extents[1].volumeGuid, disks[2].extents[1].volumeGuid);

    // The single listings must agree in count with the combined call.
    std::vector<OnlineVolumeInfo> only;
    ASSERT_EQ(0u, GetOnlineVolumes(only));
    EXPECT_EQ(volumes.size(), only.size());
    std::vector<OnlineDiskInfo> onlyDisks;
    ASSERT_EQ(0u, GetOnlineDisks(onlyDisks));
    EXPECT_EQ(disks.size(), onlyDisks.size());
}

TEST(OnlineDisks, NoServiceNoLists) {
    FakeRaidHost host;
    // The second root names a path under which the volume facts are not found, so the call returns
    // 1 and must still empty both lists.
    plat::SetVolumeFactsRootsForTesting(host.Root() + "/mounts", host.Root() + "/nothing");
    std::vector<OnlineDiskInfo> disks{OnlineDiskInfo{}};
    std::vector<OnlineVolumeInfo> volumes{OnlineVolumeInfo{}};
    EXPECT_EQ(1u, GetOnlineDisksAndVolumes(disks, volumes));
    EXPECT_TRUE(disks.empty());
    EXPECT_TRUE(volumes.empty());
}

TEST(OnlineDisks, DiskNumbersFromNames) {
    EXPECT_EQ(12u, DiskNumberOfName(L"\\\\?\\PhysicalDrive12"));
    // A name without trailing digits gives 0, the same value as drive 0, so the result alone can't
    // tell the two apart.
    EXPECT_EQ(0u, DiskNumberOfName(L"\\\\?\\PhysicalDrive"));
    EXPECT_EQ(345u, DiskNumberOfName(L"345"));
    EXPECT_EQ(0u, DiskNumberOfName(L""));
}

// The listings on real loop-device disks equal what lsblk, blkid and sfdisk
// say, and write nothing: a raw disk keeps every byte.
TEST(OnlineDisksLoop, ListingsEqualTheToolsAndWriteNothing) {
    // An empty string means loop devices can be used; otherwise the text is the reason shown for
    // the skip.
    const std::string why = LoopDisksUsable();
    if (!why.empty()) GTEST_SKIP() << why;
    LoopDisk mbr, raw;
    std::string error, out;
    ASSERT_TRUE(mbr.Attach(16,
                           "label: dos\nlabel-id: 0x0badcafe\nstart=2048, size=8192, type=83\n"
                           "start=12288, size=16384, type=c\n",
                           &error))
        << error;
    ASSERT_TRUE(raw.Attach(4, "", &error)) << error;
    if (!FindTool("mkfs.vfat").empty()) {
        ASSERT_EQ(0, RunTool({"mkfs.vfat", "-n", "STANDBY", mbr.Partition(2)}, &out));
    }
    // Digests are taken after mkfs.vfat, since formatting changes the disk's bytes.
    const std::string mbrBefore = DigestOfDevice(mbr.Device()), rawBefore = DigestOfDevice(raw.Device());

    std::vector<OnlineDiskInfo> disks;
    std::vector<OnlineVolumeInfo> volumes;
    ASSERT_EQ(0u, GetOnlineDisksAndVolumes(disks, volumes));
    EXPECT_EQ(mbrBefore, DigestOfDevice(mbr.Device()));
    EXPECT_EQ(rawBefore, DigestOfDevice(raw.Device())) << "a raw disk was written";
    std::string table;
    // sfdisk fails on a device without a partition table, so a nonzero exit is the wanted result.
    EXPECT_NE(0, RunTool({"sfdisk", "--dump", raw.Device()}, &table)) << "the raw disk got a partition table";

    const OnlineDiskInfo* d = DiskNumbered(disks, static_cast<uint32_t>(DiskNumberOf(mbr.Name())));
    ASSERT_TRUE(d);
    std::string size;
    ASSERT_EQ(0, RunTool({"lsblk", "-b", "-d", "-n", "-o", "SIZE", mbr.Device()}, &size));
    EXPECT_EQ(std::stoull(size), d->size);
    EXPECT_EQ(1u, d->partitionStyle);
    std::string ptuuid;
    RunTool({"blkid", "-p", "-s", "PTUUID", "-o", "value", mbr.Device()}, &ptuuid);
    // blkid prints the id as bare hexadecimal, hence base 16.
    EXPECT_EQ(std::stoul(ptuuid, nullptr, 16), d->signature);
    EXPECT_EQ(0x0badcafeu, d->signature);
    ASSERT_EQ(2u, d->extents.size());
    std::string dump;
    ASSERT_EQ(0, RunTool({"sfdisk", "--dump", mbr.Device()}, &dump));
    std::istringstream in(dump);
    std::string line;
    std::vector<uint64_t> starts;
    // Partition lines begin with the device path. The 6 skips "start=", and stoull passes over
    // padding and stops at the comma, so start=12288 becomes 6291456 bytes.
    while (std::getline(in, line))
        if (line.rfind("/dev/", 0) == 0) starts.push_back(std::stoull(line.substr(line.find("start=") + 6)) * 512);
    EXPECT_EQ(starts, (std::vector<uint64_t>{d->extents[0].offset, d->extents[1].offset}));
    for (const OnlineDiskExtent& x : d->extents) {
        const bool listed = std::any_of(volumes.begin(), volumes.end(),
                                        [&](const OnlineVolumeInfo& v) { return v.guid == x.volumeGuid; });
        EXPECT_TRUE(listed) << plat::ToUtf8(x.volumeGuid);
    }
    EXPECT_EQ(nullptr, DiskNumbered(disks, static_cast<uint32_t>(DiskNumberOf(raw.Name()))))
        << "a raw disk is not online until it has a layout";
}
