// The DHCP client that obtains an interface's IPv4 address and keeps it
// renewed: busybox's udhcpc (package busybox), one process per interface of
// the calling thread's network namespace, started by absolute path with an
// argument vector. Its files live in the data root's "dhcp" folder:
//   <interface>.pid    the client's process id (the client writes it)
//   <interface>.lease  the lease it holds, "name=value" lines: address,
//                      prefix, router, dns, lease (seconds; written by the hook)
//   <interface>.log    what the client printed before it went to the background
// At each of its events the client runs our hook program, DhcpLeaseHook
// (beside libNoxPlatform.so), which puts the leased address and the default
// route through rtnetlink and changes nothing else: not the resolver
// configuration, not another interface. Asked to stop, the client releases
// its lease and the hook takes the address away.
#pragma once

#include <string>

#include "WinTypes.h"

namespace plat {

// The client program (udhcpc is one of its applets).
constexpr const char* kDhcpClientProgram = "/bin/busybox";

// True when the client program and our hook program are installed.
bool DhcpClientInstalled();

// Starts our client for the interface (one that runs for it already is
// stopped first) and returns once it holds a lease or, without an answer to
// its first three requests (about three seconds), has gone on asking in the
// background. 0; ERROR_INVALID_NAME for a name that is not an interface
// name; ERROR_NOT_FOUND when the namespace has no such interface;
// ERROR_NOT_SUPPORTED when the client or the hook is missing;
// ERROR_GEN_FAILURE when the client ended at once (its log says why); else
// the start's error.
DWORD StartDhcpClient(const std::string& interfaceName);

// Stops our client for the interface: it releases its lease and ends; one
// that has not ended within five seconds is killed, and an address its lease
// record still names is removed. Its files are removed. 0, also when none
// ran; ERROR_INVALID_NAME as above; ERROR_GEN_FAILURE when it would not end.
DWORD StopDhcpClient(const std::string& interfaceName);

// True while a client of ours runs for the interface: its pid file names a
// live process that is our client with that pid file.
bool DhcpClientRunning(const std::string& interfaceName);

// One event of the client, as udhcpc hands it to its hook (the first
// argument and the environment variables of the same names).
struct DhcpLeaseEvent {
    std::string event;          // deconfig, bound, renew, leasefail, nak
    std::string interfaceName;  // "interface"
    std::string ip, subnet;     // the leased address and its mask, dotted
    std::string router, dns;    // space-separated lists
    std::string lease;          // seconds
};

// The hook's work: "bound" and "renew" put the leased address (an earlier
// leased one that differs is removed), the default route through the first
// router, and write the lease record; "deconfig" removes the recorded
// address and the record; other events change nothing. 0, or 1 when the
// event was not applied (a bad interface name or address, a refused change).
int ApplyDhcpLeaseEvent(const DhcpLeaseEvent& event);

}  // namespace plat
