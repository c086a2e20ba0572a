// The SCSI states of the disks on a fixture sysfs tree: read, listed and set
// back to running there only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DiskStates.h"
#include "Errors.h"
#include "FakeScsiDisks.h"

using namespace plat;
using nox_test::FakeScsiDisks;

TEST(DiskStates, StatesOfScsiDisksOnly) {
    FakeScsiDisks host({{"sda", "running"}, {"sdb", "offline"}, {"vda", nullptr}, {"sdc", "transport-offline"}});
    std::string state = "kept";
    ASSERT_EQ(ERROR_SUCCESS, GetDiskDeviceState("sda", &state));
    EXPECT_EQ("running", state);
    ASSERT_EQ(ERROR_SUCCESS, GetDiskDeviceState("sdb", &state));
    EXPECT_EQ("offline", state);
    ASSERT_EQ(ERROR_SUCCESS, GetDiskDeviceState("sdc", &state));
    EXPECT_EQ("transport-offline", state);
    state = "kept";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDiskDeviceState("vda", &state)) << "no SCSI device";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDiskDeviceState("sda1", &state)) << "a partition has no state";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDiskDeviceState("sdz", &state));
    EXPECT_EQ("kept", state);
    for (const char* bad : {"", ".", "..", "../sda", "sda/device"})
        EXPECT_EQ(ERROR_INVALID_NAME, GetDiskDeviceState(bad, &state)) << bad;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetDiskDeviceState("sda", nullptr));

    EXPECT_EQ(std::vector<std::string>{"sdb"}, OfflineDiskNames()) << "only \"offline\" counts";
}

TEST(DiskStates, OfflineDisksInDiskOrderWithoutOpticalDrives) {
    FakeScsiDisks host({{"sdd", "offline"}, {"sr0", "offline"}, {"sda", "offline"}, {"sdb", "running"}});
    EXPECT_EQ((std::vector<std::string>{"sda", "sdd"}), OfflineDiskNames());
}

TEST(DiskStates, RunningIsWrittenWithItsLineEndAndNothingIsCreated) {
    FakeScsiDisks host({{"sda", "offline"}, {"vda", nullptr}});
    ASSERT_EQ(ERROR_SUCCESS, SetDiskDeviceRunning("sda"));
    EXPECT_EQ("running\n", host.StateText("sda")) << "the kernel takes a state only with its line end";
    EXPECT_TRUE(OfflineDiskNames().empty());

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, SetDiskDeviceRunning("vda"));
    struct stat st {};
    EXPECT_NE(0, ::stat(host.StateFile("vda").c_str(), &st)) << "no state file was made";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, SetDiskDeviceRunning("sda1"));
    EXPECT_EQ(ERROR_INVALID_NAME, SetDiskDeviceRunning("../sda"));
    EXPECT_EQ(ERROR_INVALID_NAME, SetDiskDeviceRunning(""));
}

TEST(DiskStates, AStateFileThatCannotBeWrittenGivesTheHostsRefusal) {
    FakeScsiDisks host({{"sda", "offline"}, {"vda", nullptr}});
    if (!host.MakeStateUnwritable("sda")) GTEST_SKIP() << "cannot make a file unwritable here (chattr missing?)";
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetDiskDeviceRunning("sda"));
    EXPECT_EQ("offline\n", host.StateText("sda"));
}
