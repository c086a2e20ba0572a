// Undo points of disk images. Before a merge writes into a disk file D, its
// caller records what says where D's data lies (for a VHD: both footers, the
// dynamic header and the block allocation table; for a native image: its
// header, stored block index and hole file) with D's length and times, in
// D + ".undo". If the merge does not finish, the next open of D puts those
// structures back and cuts D to its old length.
//
// Undo file (little-endian, fields back to back):
//   0       u32   flags (bit 0: native image)
//   4       u64   length of the disk file
//   12      512   the first 512 bytes of the disk file
//   524     16384 header area (VHD: the 1,024-byte dynamic header, then zeros)
//   16908   u32   n, the table's byte count
//   16912   n     the table (VHD: the BAT as stored; native: the stored index)
//   +n      8+8   creation and last-write time (FILETIME)
//   +n+16   u32   m, the hole copy's byte count (absent in the older layout)
//   +n+20   m     the hole copy
//   end-4   u32   checksum: NOT of the 32-bit sum of every byte before it
// The file is written once, through a temporary name, and never changed in
// place: a half-written file never passes its length and checksum test.
//
// Blocks of D that a merge overwrote in place are not in an undo point: the
// merges here never overwrite a block D stored when its undo point was taken
// (they write the new data elsewhere and switch the table), so rolling the
// allocation structures back restores D's own recovery point whole.
//
// Who may roll back. A merge holds the disk's merge lock (CDiskMergeLock)
// from before it takes the undo point until it removed it. CheckUndoPoint
// rolls a disk back only on the thread that holds that lock, or when it can
// take the lock itself (no merge runs on the disk anywhere); any other open
// while a merge runs leaves the disk as it is and reads it as it stands: a
// merge never changes a block of the disk's own state, so the data it reads
// is sound.
#pragma once

#include <memory>
#include <string>

#include "WinTypes.h"

class IEventMessage;
namespace plat {
class LockFile;
}

// The undo file's fixed parts.
constexpr DWORD UNDO_FIRST_BYTES = 512;
constexpr DWORD UNDO_HEADER_AREA = 16384;
constexpr DWORD UNDO_FIXED_BEFORE_TABLE = 4 + 8 + UNDO_FIRST_BYTES + UNDO_HEADER_AREA + 4;  // 16,912
constexpr DWORD UNDO_MIN_FILE = 1548;
constexpr DWORD UNDO_FLAG_NATIVE = 1;

class VHDUndoPoint {
public:
    // Writes D + ".undo" from D's current state, replacing an older one. TRUE
    // when it was written; FALSE otherwise (no undo file is left then).
    static BOOL CreateUndoPoint(const std::wstring& diskPath);
    // TRUE when the disk is in the state of its undo point or has none (after
    // rolling it back when needed and allowed); FALSE when it could not be
    // read or rolled back. The undo file stays.
    static BOOL CheckUndoPoint(const std::wstring& diskPath, IEventMessage* message);
    // TRUE when the undo file was deleted; FALSE when there was none or it
    // could not be deleted.
    static BOOL RemoveUndoPoint(const std::wstring& diskPath);
};

// The lock a merge holds on a disk it writes into (the file D + ".undo.lck",
// locked exclusively across processes). One holder at a time in the whole
// machine; a second Acquire, from any process or thread, fails with 32.
class CDiskMergeLock {
public:
    // 0 and the holder; 32 (ERROR_SHARING_VIOLATION) when a merge holds it;
    // else the error of the lock file.
    static DWORD Acquire(const std::wstring& diskPath, std::unique_ptr<CDiskMergeLock>* out);
    ~CDiskMergeLock();
    CDiskMergeLock(const CDiskMergeLock&) = delete;
    CDiskMergeLock& operator=(const CDiskMergeLock&) = delete;

    // True when the calling thread holds the lock of diskPath.
    static bool HeldByThisThread(const std::wstring& diskPath);

private:
    CDiskMergeLock() = default;
    std::unique_ptr<plat::LockFile> m_lock;
    std::wstring m_strKey;
};
