// Critical sections: a lock of one process that its holder may take again
// (recursive), kept in a record the caller owns, so that a library can export
// one for its host to initialise, as on Windows.
#pragma once

#include <mutex>

#include "WinTypes.h"

struct CRITICAL_SECTION {
    alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
    int initialised;
};

// InitializeCriticalSection: makes the lock; call once before any other use.
void InitializeCriticalSection(CRITICAL_SECTION* section);
// DeleteCriticalSection: ends a lock nobody holds.
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
