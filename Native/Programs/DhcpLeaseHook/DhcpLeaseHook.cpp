// Run by udhcpc as "DhcpLeaseHook <event>" with the lease in its environment
// (interface, ip, subnet, router, dns, lease). Exits 0 when the event was
// applied, 1 when not, 2 without an event.
#include <cstdlib>
#include <string>

#include "DhcpClient.h"

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    plat::DhcpLeaseEvent event;
    event.event = argv[1];
    event.interfaceName = Variable("interface");
    event.ip = Variable("ip");
    event.subnet = Variable("subnet");
    event.router = Variable("router");
    event.dns = Variable("dns");
    event.lease = Variable("lease");
    return plat::ApplyDhcpLeaseEvent(event);
}
