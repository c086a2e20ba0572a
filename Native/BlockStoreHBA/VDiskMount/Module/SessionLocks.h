// The session locks that mounts hold: one restore-kind lock ("Mount Session")
// per mounted volume, keyed by the mount's disk signature, kept in a
// process-wide list until that volume is dismounted in this process or its
// mount fails. Touched only under the mount mutex.
#pragma once

#include "WinTypes.h"

// 0 when locked (also when the key holds a lock already); 87 for an empty
// root; else the lock manager's code (167 when another job keeps it out).
DWORD LockSession(const wchar_t* rootFolder, DWORD sessionNumber, DWORD key);
// 0, or 1168 when this process holds no lock of that key.
DWORD UnLockSession(DWORD key);
// How many locks the list holds (for tests).
size_t HeldSessionLocks();
