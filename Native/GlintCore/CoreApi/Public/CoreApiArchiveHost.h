// What the archive store asks of the job interface about this machine.
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {
// Copies this machine's DNS host name into buffer (at least 256 wide
// characters, terminated, when buffer is not null); 1 on success, 0 on failure (no name,
// or a name of 256 characters or more).
DWORD QxArchiveGetDNSHostName(wchar_t* buffer);
}
#pragma GCC visibility pop
