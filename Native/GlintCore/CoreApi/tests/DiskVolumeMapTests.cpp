// The disk and volume map of a session: the map file's disks joined with the
// volumes of the session's configuration, and map files that do not hold
// together.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Coding.h"
#include "CoreApiDiskVolumeMap.h"
#include "CoreApiJobs.h"
#include "CoreApiTestSupport.h"
#include "Files.h"
#include "Launch/JobLaunch.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// A map file of the disks (identifier, file name); lengthOverride replaces the payload length.
std::string MapFile(const std::vector<std::pair<uint32_t, std::wstring>>& disks, int64_t lengthOverride = -1,
                    uint32_t countOverride = 0) {
    std::string bytes(kDmiHeaderBytes + disks.size() * kDmiDiskEntryBytes, '\0');
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    plat::StoreLe<uint32_t>(
        p, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride) : static_cast<uint32_t>(bytes.size() - 4));
    plat::StoreLe<uint32_t>(p + 8, countOverride ? countOverride : static_cast<uint32_t>(disks.size()));
    for (size_t k = 0; k < disks.size(); ++k) {
        unsigned char* e = p + kDmiHeaderBytes + k * kDmiDiskEntryBytes;
        plat::StoreLe<uint32_t>(e, disks[k].first);
        for (size_t c = 0; c < disks[k].second.size(); ++c)
            plat::StoreLe<uint16_t>(e + 4 + 2 * c, static_cast<uint16_t>(disks[k].second[c]));
        plat::StoreLe<uint64_t>(e + 3596, 1000 + k);
    }
    return bytes;
}

const char* kConfig =
    "<Adr BackupType=\"Full\"><DiskLayout>"
    "<Disk Number=\"5\" Value2=\"11\" PartitionStyle=\"1\" Signature=\"1\">"
    "<Extent VolumeGuid=\"{11111111-0000-0000-0000-000000000001}\" StartingOffset=\"0\" Length=\"1\" "
    "VolumeOffset=\"0\"/>"
    "</Disk>"
    "<Disk Number=\"6\" Value2=\"33\" PartitionStyle=\"1\" Signature=\"2\">"
    "<Extent VolumeGuid=\"{11111111-0000-0000-0000-000000000001}\" StartingOffset=\"0\" Length=\"1\" "
    "VolumeOffset=\"1\"/>"
    "<Extent VolumeGuid=\"{22222222-0000-0000-0000-000000000002}\" StartingOffset=\"2\" Length=\"1\" "
    "VolumeOffset=\"0\"/>"
    "</Disk></DiskLayout><Volumes>"
    "<Volume Guid=\"{11111111-0000-0000-0000-000000000001}\" Value1=\"1\" Name=\"C:\"/>"
    "<Volume Guid=\"{22222222-0000-0000-0000-000000000002}\" Value1=\"2\" Name=\"D:\"/>"
    "</Volumes></Adr>";

TEST(DiskVolumeMap, DisksOfTheMapFileCarryTheVolumesOfTheConfiguration) {
    const std::string dir = nox_test::MakeTempFolder("map");
    const std::string disk = coreapi_test::MakeDisk(dir, 3, 1u << 20);
    const std::string dest = dir + "/dest";
    _QXJOBSCRIPT r = coreapi_test::BackupRecord(901, disk, dest);
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    coreapi::WaitForWaiters();
    const std::string session = dest + "/VStore/S0000000001";
    ASSERT_TRUE(plat::IsDirectory(plat::FromUtf8(session)));

    NET_CONN_INFO info{};
    SetNetConnField(info.szDestPath, plat::FromUtf8(dest));
    IDiskVolumeMap* map = nullptr;
    ASSERT_EQ(0u, CreateIDiskVolumeMap(&info, &map));
    const std::wstring ref = L"S0000000001";

    nox_test::WriteHostFile(session + "/VMDiskMapInfo.DMI",
                            MapFile({{11, L"[ds1] vm/vm.vmdk"}, {0, L"[ds1] gone.vmdk"}, {33, L"plain.vmdk"}}));
    std::vector<VM_DISK_VOL_MAP> disks;
    ASSERT_EQ(0u, map->GetDiskVolMap(plat::FromUtf8(dest), ref, disks));
    ASSERT_EQ(2u, disks.size());
    EXPECT_EQ(0u, disks[0].diskNumber);
    EXPECT_EQ(2u, disks[1].diskNumber);
    EXPECT_EQ(L"[ds1]", disks[0].datastore);
    EXPECT_EQ(L"", disks[1].datastore);
    EXPECT_EQ(1002u, disks[1].diskValue);
    EXPECT_TRUE(disks[0].volumes.empty());  // no configuration yet

    nox_test::WriteHostFile(session + "/AdrConfigure.xml", kConfig);
    disks.clear();
    ASSERT_EQ(0u, map->GetDiskVolMap(plat::FromUtf8(dest), ref, disks));
    ASSERT_EQ(2u, disks.size());
    EXPECT_EQ(5u, disks[0].diskNumber);
    EXPECT_EQ((std::vector<VM_DISK_VOLUME>{{1, L"C:"}}), disks[0].volumes);
    EXPECT_EQ(6u, disks[1].diskNumber);
    EXPECT_EQ((std::vector<VM_DISK_VOLUME>{{1, L"C:"}, {2, L"D:"}}), disks[1].volumes);

    // Map files that do not hold together: nothing is read past them.
    const std::string broken[] = {MapFile({{11, L"a"}}, 0), MapFile({{11, L"a"}}, 100000),
                                  MapFile({{11, L"a"}}, -1, 1000), std::string("\x02\x00", 2)};
    for (const std::string& bytes : broken) {
        nox_test::WriteHostFile(session + "/VMDiskMapInfo.DMI", bytes);
        disks.clear();
        EXPECT_EQ(kDiskMapUnreadable, map->GetDiskVolMap(plat::FromUtf8(dest), ref, disks));
        EXPECT_TRUE(disks.empty());
    }
    disks.clear();
    EXPECT_EQ(kDiskMapUnreadable, map->GetDiskVolMap(plat::FromUtf8(dest), L"S0000000009", disks));
    map->Release();
}

}  // namespace
