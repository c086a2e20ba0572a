// MailArchiver: the mail server organisation browser that CoreApi's Exchange
// exports load. This host has no Exchange organisation: the library
// initialises, finds no server, storage group, database or mailbox
// (ERROR_NOT_FOUND with empty results), checks no account, and reports every
// Exchange service as not running.
#pragma once

#include <cstdint>

#include "WinTypes.h"

// The functions as CoreApi calls them: pointer-sized arguments, 32-bit results.
using AEFn0 = DWORD (*)();
using AEFn4 = DWORD (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using AEFn3 = DWORD (*)(uintptr_t, uintptr_t, uintptr_t);
using AEServiceFn = DWORD (*)(DWORD*, DWORD*, DWORD*);
