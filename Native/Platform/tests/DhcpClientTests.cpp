// The DHCP client's bookkeeping without a network: names that are no
// interface names are refused, pid files that name no client of ours count
// as no client and are cleared by a stop. The client against a real server
// and its lease events on a real interface are tested with the host network
// settings (StandbyFuncs), in network namespaces of that test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "DataRoot.h"
#include "DhcpClient.h"
#include "Errors.h"
#include "TestSupport.h"

namespace {

// No interface of any namespace has this name.
constexpr const char* kAbsent = "nxabsent0";

std::string ClientFile(const std::string& suffix) { return plat::DataRootFolder("dhcp") + "/" + kAbsent + suffix; }

TEST(DhcpClient, NamesThatAreNoInterfaceNamesAreRefused) {
    for (const std::string name :
         {"", ".", "..", "../etc", "a/b", "eth0:1", "two words", "sixteen-chars-xx", "tab\t"}) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), plat::StartDhcpClient(name)) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), plat::StopDhcpClient(name)) << name;
        EXPECT_FALSE(plat::DhcpClientRunning(name)) << name;
        plat::DhcpLeaseEvent event;
        event.event = "bound";
        event.interfaceName = name;
        event.ip = "10.231.0.150";
        event.subnet = "255.255.255.0";
        EXPECT_EQ(1, plat::ApplyDhcpLeaseEvent(event)) << name;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), plat::StartDhcpClient(kAbsent));
}

pid_t EndedProcess() {
    const pid_t pid = nox_test::RunInChild([] { return 0; });
    (void)nox_test::WaitChild(pid);
    return pid;
}

TEST(DhcpClient, APidFileThatNamesNoClientOfOursIsNoClient) {
    const struct {
        const char* what;
        std::string pid;
    } cases[] = {
        {"garbage", "not a number\n"},
        {"zero", "0\n"},
        {"too large", "99999999999\n"},
        {"this test program, no udhcpc", std::to_string(::getpid()) + "\n"},
        {"a process that ended", std::to_string(EndedProcess()) + "\n"},
    };
    for (const auto& c : cases) {
        nox_test::WriteHostFile(ClientFile(".pid"), c.pid);
        nox_test::WriteHostFile(ClientFile(".lease"), "address=10.231.0.150\nprefix=24\n");
        EXPECT_FALSE(plat::DhcpClientRunning(kAbsent)) << c.what;
        EXPECT_EQ(0u, plat::StopDhcpClient(kAbsent)) << c.what;
        EXPECT_NE(0, ::access(ClientFile(".pid").c_str(), F_OK)) << c.what;
        EXPECT_NE(0, ::access(ClientFile(".lease").c_str(), F_OK)) << c.what;
    }
    EXPECT_EQ(0u, plat::StopDhcpClient(kAbsent));  // none ran: nothing to do
}

}  // namespace
