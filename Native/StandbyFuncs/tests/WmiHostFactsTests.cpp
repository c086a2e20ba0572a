/*
 * Runs the host queries of WmiLayer against a made-up hardware tree and against class providers
 * that the tests register themselves. Roots and providers are state outside the tests, so each
 * test resets the providers first, and the two that register some reset them again at the end.
 * FakeHardware redirects the roots for as long as it lives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Disks/WmiHostFacts.h"
#include "Dmi.h"
#include "HostHardware.h"
#include "StandbyFuncsHost.h"
#include "SystemInfo.h"
#include "TestSupport.h"

using namespace WmiLayer;

namespace {

// Two processor packages of eight logical processors each, 8 GiB, a board of the given maker.
struct FakeHardware {
    explicit FakeHardware(const std::string& boardVendor) {
        root = nox_test::MakeTempFolder("hw");
        ::mkdir((root + "/cpu").c_str(), 0755);
        ::mkdir((root + "/dmi").c_str(), 0755);
        // 8388608 kB times 1024 is 8589934592 bytes, the 8ull << 30 expected below. Each temporary
        // stream closes at the end of its statement, so the tree is complete on disk before the
        // roots point to it.
        std::ofstream(root + "/meminfo") << "MemTotal:        8388608 kB\n";
        std::ofstream(root + "/cpu/online") << "0-15\n";
        for (int c = 0; c < 16; ++c) {
            const std::string cpu = root + "/cpu/cpu" + std::to_string(c);
            ::mkdir(cpu.c_str(), 0755);
            ::mkdir((cpu + "/topology").c_str(), 0755);
            // Integer division puts processors 0 to 7 in package 0 and 8 to 15 in package 1.
            std::ofstream(cpu + "/topology/physical_package_id") << c / 8 << "\n";
        }
        std::ofstream(root + "/dmi/board_vendor") << boardVendor << "\n";
        plat::SetHostHardwareRootsForTesting(root, root + "/cpu");
        plat::SetDmiRootForTesting(root + "/dmi");
    }
    // Also runs when an ASSERT leaves the test early, so the next test does not inherit the
    // redirected roots.
    ~FakeHardware() {
        plat::SetHostHardwareRootsForTesting("", "");
        plat::SetDmiRootForTesting("");
    }
    std::string root;
};

}  // namespace

TEST(WmiHostFacts, ProcessorsMemoryAndRoles) {
    ResetProvidersForTesting();
    FakeHardware hw("MICROSOFT CORPORATION");
    uint32_t count = 0;
    ASSERT_EQ(0u, GetHostProcessorCount(&count));
    EXPECT_EQ(16u, count) << "the logical processors";
    uint64_t memory = 0;
    EXPECT_EQ(0u, GetHostPhysicalMemory(&memory));
    EXPECT_EQ(8ull << 30, memory);
    EXPECT_FALSE(IsHyperVRole());
    plat::ProcessorInfo cpu;
    plat::GetProcessorInfo(&cpu);
    EXPECT_EQ(cpu.processorArchitecture, GetHostCPUArchitecture());
    WmiHostContext context;
    EXPECT_TRUE(IsMicrosoftBaseBoard(context));
    EXPECT_FALSE(IsHeartbeatServicePresent(context));
}

// With no computer system object the two queries differ: the processor count fails and leaves its
// output alone, while the memory query succeeds and stores 0. The starting values 77 and 5 make
// that difference visible.
TEST(WmiHostFacts, WithoutAComputerSystem) {
    ResetProvidersForTesting();
    RegisterClassProvider(L"root\\cimv2", L"Win32_ComputerSystem", [] { return std::vector<WbemClassObject>(); });
    RegisterClassProvider(L"root\\cimv2", L"Win32_ServerFeature", [] {
        WbemClassObject role;
        role.properties[L"ID"] = WmiValue::Number(20);
        return std::vector<WbemClassObject>{role};
    });
    uint32_t count = 77;
    EXPECT_EQ(1168u, GetHostProcessorCount(&count));
    EXPECT_EQ(77u, count) << "left unset";
    uint64_t memory = 5;
    EXPECT_EQ(0u, GetHostPhysicalMemory(&memory));
    EXPECT_EQ(0u, memory);
    EXPECT_TRUE(IsHyperVRole());
    ResetProvidersForTesting();
}

TEST(WmiHostFacts, ReadyCdromDrives) {
    ResetProvidersForTesting();
    RegisterClassProvider(L"root\\cimv2", L"Win32_CDROMDrive", [] {
        std::vector<WbemClassObject> list;
        const struct {
            const wchar_t* drive;
            int availability;
        } drives[] = {{L"D:", 3}, {L"E:\\", 3}, {L"F:", 8}, {L"", 3}};
        for (const auto& d : drives) {
            WbemClassObject o;
            o.properties[L"Drive"] = WmiValue::Text(d.drive);
            o.properties[L"Availability"] = WmiValue::Number(d.availability);
            list.push_back(o);
        }
        return list;
    });
    WmiHostContext context;
    EXPECT_EQ((std::vector<std::wstring>{L"D:\\", L"E:\\"}), GetReadyCdromDrives(context));
    ResetProvidersForTesting();
}
