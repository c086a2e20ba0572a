/*
 * Builds a std::recursive_mutex by placement new in the caller's storage and locks it there, so a
 * section must be initialised before it is entered.
 */
#include "CriticalSection.h"

#include <new>

#pragma GCC visibility pop

namespace {

std::recursive_mutex& LockOf(CRITICAL_SECTION* section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    new (section->storage) std::recursive_mutex();
    section->initialised = 1;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    // A cleared flag makes a repeated delete do nothing.
    if (!section->initialised) return;
    LockOf(section).~recursive_mutex();
    section->initialised = 0;
}

void EnterCriticalSection(CRITICAL_SECTION* section) { LockOf(section).lock(); }

void LeaveCriticalSection(CRITICAL_SECTION* section) { LockOf(section).unlock(); }
