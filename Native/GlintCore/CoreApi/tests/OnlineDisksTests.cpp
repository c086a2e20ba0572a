// QxOnlineDisks answers as RecoveryCore's disk onlining on a fixture sysfs
// tree, and with the binding's code when RecoveryCore or its operation is
// missing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Bindings/RecoveryCoreDisks.h"
#include "CoreApiMoreJobs.h"
#include "CoreApiTestSupport.h"
#include "DiskOnline.h"
#include "Errors.h"
#include "FakeScsiDisks.h"
#include "TestSupport.h"
#include "Text.h"

using nox_test::FakeScsiDisks;

namespace {

// Registered before main runs and owned by gtest, as the tests need the installation in place.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// Two offline disks allow one to fail while the other is brought back. transport-offline contains
// the word offline but must be left alone, and vda has no state at all.
const std::vector<FakeScsiDisks::Disk> kHost = {
    {"sda", "running"}, {"sdb", "offline"}, {"vda", nullptr}, {"sdc", "transport-offline"}, {"sdd", "offline"}};

// Disks without a state are left out, so the five of kHost give four entries.
std::map<std::string, std::string> States(const FakeScsiDisks& host) {
    std::map<std::string, std::string> states;
    for (const FakeScsiDisks::Disk& d : kHost)
        if (d.state) states[d.name] = host.StateText(d.name);
    return states;
}

TEST(OnlineDisks, TheExportWritesRunningToExactlyTheOfflineDisks) {
    // The direct call runs on its own tree, which is gone at the end of the block. The export then
    // starts from the same states and not from disks already online.
    std::map<std::string, std::string> byRecoveryCore;
    {
        FakeScsiDisks host(kHost);
        ASSERT_EQ(0u, RcOnlineDisks());
        byRecoveryCore = States(host);
    }
    FakeScsiDisks host(kHost);
    EXPECT_EQ(0u, QxOnlineDisks());
    // The texts include the newline that ends a state file, for changed and unchanged disks alike.
    const std::map<std::string, std::string> want = {
        {"sda", "running\n"}, {"sdb", "running\n"}, {"sdc", "transport-offline\n"}, {"sdd", "running\n"}};
    EXPECT_EQ(want, States(host));
    EXPECT_EQ(byRecoveryCore, States(host)) << "the export is RecoveryCore's operation";
    EXPECT_EQ(0u, QxOnlineDisks()) << "nothing left offline";
}

TEST(OnlineDisks, TheExportGivesRecoveryCoresFailureAsIs) {
    DWORD byRecoveryCore = 0;
    {
        FakeScsiDisks host(kHost);
        // The first tree finds out whether the host can do this and skips if not; the second one
        // below may therefore assert it.
        if (!host.MakeStateUnwritable("sdb")) GTEST_SKIP() << "cannot make a file unwritable here (chattr missing?)";
        byRecoveryCore = RcOnlineDisks();
    }
    FakeScsiDisks host(kHost);
    ASSERT_TRUE(host.MakeStateUnwritable("sdb"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, byRecoveryCore);
    EXPECT_EQ(byRecoveryCore, QxOnlineDisks());
    EXPECT_EQ("offline\n", host.StateText("sdb"));
    EXPECT_EQ("running\n", host.StateText("sdd")) << "the disks after the failed one still came back";
}

TEST(OnlineDisks, ARecoveryCoreWithoutTheOperationOrNoneAtAllGivesTheBindingsCode) {
    // One tree serves all calls. The three refused ones must leave sdb and sdd offline, or the
    // last call would have nothing to bring back and would prove nothing.
    FakeScsiDisks host(kHost);
    const std::wstring bin = plat::FromUtf8(nox_test::ProgramFolder());
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, coreapi::OnlineDisksThrough(bin + L"/libCoreApiTestPartialRecoveryCore.so"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, coreapi::OnlineDisksThrough(bin + L"/libNoSuchRecoveryCore.so"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, coreapi::OnlineDisksThrough(L"libRecoveryCore.so")) << "never a search path";
    EXPECT_EQ("offline\n", host.StateText("sdb"));
    EXPECT_EQ("offline\n", host.StateText("sdd"));
    // The module's own RecoveryCore has it.
    EXPECT_EQ(0u, coreapi::OnlineDisksThrough(bin + L"/libRecoveryCore.so"));
    EXPECT_EQ("running\n", host.StateText("sdb"));
}

}  // namespace
