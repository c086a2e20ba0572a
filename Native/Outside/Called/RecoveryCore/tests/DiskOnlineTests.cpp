// Disk onlining on a fixture sysfs tree: exactly the offline disks are
// written, every one of them also after a failure, and the first failure's
// code is the answer.
#include <gtest/gtest.h>

#include "DiskOnline.h"
#include "Errors.h"
#include "FakeScsiDisks.h"

using nox_test::FakeScsiDisks;

namespace {

TEST(DiskOnline, OnlyTheOfflineDisksAreBroughtBack) {
    FakeScsiDisks host({{"sda", "running"},
                        {"sdb", "offline"},
                        {"vda", nullptr},
                        {"sdc", "blocked"},
                        {"sdd", "offline"},
                        {"sr0", "offline"}});
    EXPECT_EQ(0u, RcOnlineDisks());
    EXPECT_EQ("running\n", host.StateText("sdb"));
    EXPECT_EQ("running\n", host.StateText("sdd"));
    EXPECT_EQ("running\n", host.StateText("sda")) << "as it was";
    EXPECT_EQ("blocked\n", host.StateText("sdc"));
    EXPECT_EQ("offline\n", host.StateText("sr0")) << "an optical drive is no disk";
}

TEST(DiskOnline, NoOfflineDiskWritesNothing) {
    {
        FakeScsiDisks host({{"sda", "running"}, {"vda", nullptr}});
        // A running disk's file that is not the kernel's form would show any write.
        nox_test::WriteHostFile(host.StateFile("sda"), "running");
        EXPECT_EQ(0u, RcOnlineDisks());
        EXPECT_EQ("running", host.StateText("sda"));
    }
    FakeScsiDisks none({});
    EXPECT_EQ(0u, RcOnlineDisks());
}

TEST(DiskOnline, AnUnwritableDiskGivesItsCodeAndTheOthersStillComeBack) {
    FakeScsiDisks host({{"sda", "offline"}, {"sdb", "offline"}, {"sdc", "running"}});
    if (!host.MakeStateUnwritable("sda")) GTEST_SKIP() << "cannot make a file unwritable here (chattr missing?)";
    EXPECT_EQ(ERROR_ACCESS_DENIED, RcOnlineDisks());
    EXPECT_EQ("offline\n", host.StateText("sda"));
    EXPECT_EQ("running\n", host.StateText("sdb"));
}

}  // namespace
