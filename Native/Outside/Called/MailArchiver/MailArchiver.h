// MailArchiver: the mail server organisation browser that CoreApi's Exchange
// exports load. This host has no Exchange organisation: the library
// initialises, finds no server, storage group, database or mailbox
// (ERROR_NOT_FOUND with empty results), checks no account, and reports every
// Exchange service as not running.
#pragma once

#include <cstdint>

#include "WinTypes.h"

// The functions as CoreApi calls them: pointer-sized arguments, 32-bit results.
#pragma GCC visibility push(default)
extern "C" {

DWORD AEInit();
DWORD AEUninit();
// The lists (servers, storage groups, databases, mailboxes, organisation) and
// their release: all of one form.
DWORD AEGetServers(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEFreeServers(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEGetSGroup(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEFreeSGroup(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEGetEDBs(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEFreeEDBs(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEGetMailbox(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEFreeMailbox(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEGetOrgBaseinfo(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD AEFreeOrgBaseinfo(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
DWORD NoxExCheckUserW(uintptr_t, uintptr_t, uintptr_t);
DWORD AECheckServiceStatus(DWORD* store, DWORD* directory, DWORD* attendant);

}  // extern "C"
#pragma GCC visibility pop

using PFN_AEInit = decltype(&AEInit);
using PFN_AEUninit = decltype(&AEUninit);
using PFN_AEGetServers = decltype(&AEGetServers);
// Every list call and its release have the form of AEGetServers.
using PFN_AEList = PFN_AEGetServers;
using PFN_NoxExCheckUserW = decltype(&NoxExCheckUserW);
using PFN_AECheckServiceStatus = decltype(&AECheckServiceStatus);
