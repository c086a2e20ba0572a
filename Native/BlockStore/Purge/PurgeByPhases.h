// The purge by phases: the older road that retires sessions one at a time.
// A session is queued by moving its index file to ToPurge\S%010u.idx_step1;
// phase 1 merges its disks into its child session's disks (each disk image
// merged into its parent under an undo point, the merged file keeping the
// child's name) and renames the step file to .idx_step2; phase 2 relinks the
// disk chain around the session, deletes its folder and then the step file.
// Every step tolerates finding its work done, so a cut run is picked up by
// the next BLIPurgeSessions.
//
// Exclusion across processes, per destination (the lock name of the
// destination folder, StoreHelpers.h):
//   - Purge holds the purge mutex (lock name + "__P") while it runs and
//     refuses to start (ERROR_BUSY) while another process holds it;
//   - it does not run while a backup or restore holds the backup/restore
//     mutex (lock name + "__BR"): ERROR_BUSY, the queue stays for later;
//   - a starting backup sets the destination's stop event; Purge resets it
//     when it starts and stops (3) at its next stop test or inside the disk
//     merge, leaving the disk's undo point for the next run.
// A road keeps off another road's journal: a destination whose ToPurge
// folder holds the purge transaction's journal (CheckPointMark) is not
// purged by phases (ERROR_BUSY), nor is any folder of a chain that holds the
// merge driver's journal (MergeSessionsMark, MergeHelper.h): a merge cut off
// after hiding its sessions leaves step-1 files that look queued.
//
// No thread of its own; the callback is called on the caller's thread.
#pragma once

#include <string>

#include "WinTypes.h"

class IMergeCallback;
class IEventMessage;

constexpr DWORD ERROR_PURGE_UNKNOWN = 0x3310;
constexpr DWORD ERROR_PURGE_SESSION_ACTIVE = 0x3311;
constexpr DWORD ERROR_PURGE_SESSION_NOT_EXIST = 0x3312;

// Queues one session of the destination root; ERROR_BUSY (nothing moved)
// while the chain holds an unfinished purge transaction's or merge's journal.
DWORD BLIPurgeOneSession(const std::wstring& root, DWORD session);
// Runs the queued sessions of every destination folder of root's chain
// (one session when onlyOne is 1).
DWORD BLIPurgeSessions(const std::wstring& root, DWORD onlyOne, IMergeCallback* callback, IEventMessage* context);
// Both phases for one queued session of one destination folder.
int Purge(const std::wstring& dest, DWORD session, IMergeCallback* callback, IEventMessage* context);
// 1 when the session's backup did not finish (or its information cannot be read), else 0.
int IsSessionUnfinished(const std::wstring& dest, DWORD session);

// The two phases are CBLISession::PurgePhase1 and CBLISession::PurgePhase2
// (Session/BLISession.h), defined in PurgeByPhases.cpp.

// Tests: the pause between the reads of IsSessionUnfinished (0: 1000 ms).
void SetUnfinishedRetryWaitForTesting(DWORD milliseconds);
