/*
 * Checks how a destination path is classed as boot, system or recovery volume, whether a
 * destination is reachable, and how a server's shares are listed. Disks come from FakeDisks and
 * shares from PathMap, while the system partition may be overridden through the registry. That
 * value and the network connections outlive a single call, so the tests put them back themselves.
 * Passwords used on the way are searched for in the logs at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "Destinations/VolumeChecks.h"
#include "Errors.h"
#include "FakeDisks.h"
#include "Files.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"

using namespace plat;
using nox_test::FakeDisks;

namespace {

// Distinctive enough that finding it in a log can only mean the password was written there.
const wchar_t* const kPassword = L"Sh4res-secret";

// Registration happens during static initialization, because googletest needs it before the tests
// start. The framework owns the object and deletes it; the pointer is never read.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);

using share_test::Record;
using share_test::SetSystemPartition;
using share_test::UserOf;

}  // namespace

TEST(VolumeChecks, BootSystemAndRecoveryVolumesAreTold) {
    FakeDisks fake;
    // Without the registry value, the system partition is the one the host reports.
    SetSystemPartition(nullptr);
    const std::wstring onBoot = L"C:\\backups\\dest";                // the Windows folder's volume ("/")
    const std::wstring onEsp = FromUtf8(fake.Root() + "/esp/dest");  // the system partition
    const std::wstring onUsb = FromUtf8(fake.Root() + "/usb/dest");
    const std::wstring recovery = fake.VolumeOf(fake.Root() + "/recovery");
    const std::wstring onData = FromUtf8(fake.Root() + "/recovery/x");  // same volume, not a device path

    EXPECT_EQ(kErrDestOnBootVolume, QxCheckIsSysBootVolume(onBoot.c_str()));
    EXPECT_EQ(kErrDestOnSystemVolume, QxCheckIsSysBootVolume(onEsp.c_str()));
    EXPECT_EQ(0u, QxCheckIsSysBootVolume(onUsb.c_str())) << "a disk behind USB is never a boot volume";
    // The folder form of the recovery volume raises no objection as a destination; the device form
    // is what gets classed as recovery below.
    EXPECT_EQ(0u, QxCheckIsSysBootVolume(onData.c_str()));
    EXPECT_EQ(0u, QxCheckIsSysBootVolume(L"\\\\nas\\share\\dest"));
    EXPECT_EQ(0u, QxCheckIsSysBootVolume(nullptr));

    EXPECT_EQ(kVolumeClassBoot, QxGetVolumeBootSystemType(onBoot.c_str()));
    EXPECT_EQ(kVolumeClassSystem, QxGetVolumeBootSystemType(onEsp.c_str()));
    EXPECT_EQ(kVolumeClassUefiRecovery, QxGetVolumeBootSystemType(recovery.c_str()));
    EXPECT_EQ(0u, QxGetVolumeBootSystemType(onData.c_str())) << "only a volume device names a partition";
    EXPECT_EQ(0u, QxGetVolumeBootSystemType(onUsb.c_str()));

    std::wstring name;
    EXPECT_EQ(1, IsUefiRecoveryVol(recovery, name));
    EXPECT_EQ(L"Recovery", name);
    EXPECT_EQ(0, IsUefiRecoveryVol(fake.VolumeOf(fake.Root() + "/esp"), name));

    // Boot and system on one volume.
    SetSystemPartition(L"\\Device\\sdx2");
    // The classes are bits and can be combined, whereas QxCheckIsSysBootVolume returns a single
    // code and lets boot win.
    EXPECT_EQ(kVolumeClassBoot | kVolumeClassSystem, QxGetVolumeBootSystemType(onBoot.c_str()));
    EXPECT_EQ(kErrDestOnBootVolume, QxCheckIsSysBootVolume(onBoot.c_str()));
    // The recorded partition replaces the host's answer, so the EFI partition no longer counts as
    // the system volume.
    EXPECT_EQ(0u, QxGetVolumeBootSystemType(onEsp.c_str()));
    SetSystemPartition(nullptr);
}

TEST(VolumeChecks, ReachabilityIsReadNotConnected) {
    // Clears any earlier error, so the code read below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(QxCheckDestAvailable(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    const std::string folder = nox_test::MakeTempFolder("reach");
    NET_CONN_INFO here = Record(L"", L"someone", kPassword, FromUtf8(folder));
    EXPECT_TRUE(QxCheckDestAvailable(&here));
    // Two missing levels: the parent is absent as well, which gives path not found rather than
    // file not found.
    NET_CONN_INFO missing = Record(L"", L"someone", kPassword, FromUtf8(folder + "/missing/deeper"));
    EXPECT_FALSE(QxCheckDestAvailable(&missing));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    NET_CONN_INFO remote = Record(L"", L"someone", kPassword, L"\\\\nowhere\\share\\dest");
    EXPECT_FALSE(QxCheckDestAvailable(&remote));
    EXPECT_EQ(L"", UserOf(L"\\\\nowhere")) << "no connection is made";
    share_test::ExpectNotLogged({kPassword});
}

TEST(VolumeChecks, TheSharesOfAServerAreListedAfterConnecting) {
    const std::string folder = nox_test::MakeTempFolder("shares");
    // Enough shares with long names that one 16 KiB enumeration cannot hold them.
    std::vector<std::wstring> expected;
    // Fewer shares or shorter names could let a single pass hold the list, and continuing the
    // enumeration would go untested.
    for (int i = 0; i < 120; ++i) {
        const std::wstring share = L"share-with-a-rather-long-name-number-" + std::to_wstring(i);
        PathMap::SetShare(L"srv", share, folder);
        expected.push_back(L"\\\\srv\\" + share);
    }
    // The account is added for one share, yet the listing below must return all 120.
    ASSERT_EQ(ERROR_SUCCESS,
              ShareAccounts::Add(L"srv", L"share-with-a-rather-long-name-number-0", L"DOM\\u", kPassword));

    // The leftover entry shows that a failed logon still empties the caller's list.
    std::vector<std::wstring> shares{L"stale"};
    NET_CONN_INFO wrong = Record(L"DOM", L"u", L"nope", L"\\\\srv\\");
    EXPECT_EQ(ERROR_LOGON_FAILURE, QxEnumNetworkShare(&wrong, shares));
    EXPECT_TRUE(shares.empty());

    NET_CONN_INFO info = Record(L"DOM", L"u", kPassword, L"\\\\srv\\");
    ASSERT_EQ(ERROR_SUCCESS, QxEnumNetworkShare(&info, shares));
    EXPECT_EQ(L"DOM\\u", UserOf(L"\\\\srv")) << "connected as DOM\\u, and left connected";
    std::sort(shares.begin(), shares.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, shares);
    ASSERT_EQ(ERROR_SUCCESS, WNetCancelConnection2W(L"\\\\srv", 0, TRUE));

    // Without a domain the user name goes out bare, with no leading backslash. The server is also
    // given without its final backslash this time.
    NET_CONN_INFO noDomain = Record(L"", L"u", kPassword, L"\\\\srv");
    ASSERT_EQ(ERROR_SUCCESS, QxEnumNetworkShare(&noDomain, shares));
    EXPECT_EQ(L"u", UserOf(L"\\\\srv"));
    WNetCancelConnection2W(L"\\\\srv", 0, TRUE);
    share_test::ExpectNotLogged({kPassword});
}
