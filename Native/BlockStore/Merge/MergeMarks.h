// The marks a merge keeps beside the disk it writes (folder F, disk number n
// read from the disk's file name "disk%010u..."):
//
//   crash flag     F + "disk%010u.Nox.crh"   empty; exists exactly while a merge
//                                           writes into the disk
//   hole backup    <disk>.holes.bak          byte copy of the hole file, taken at
//                                           each progress mark
//   set-aside holes <disk>.holes_YYYYMMDD-hhmmssmmm  a hole file moved away by a
//                                           rollback that found no backup
//   merge mark     F + "disk%010u-<a>-<b>"   its name is the progress check point
//                                           (a = blocks merged, b = data size, both
//                                           decimal); its contents are the name log
//   older mark     F + "disk%010u-<a>"       the older form: blocks merged only
//
// The name log (little-endian): 16 zero bytes; four entries {u32 byte length,
// u32 offset}; then the names, UTF-16 without terminators, back to back from
// offset 48. A name not given has length 0 and offset 0. An empty mark file
// is valid and holds no names.
//
// Writers of the hole backup, the rolled-back hole file and the name log write
// a temporary file beside the target and rename it over the target, so a
// reader finds the old file or the new one, never a part of one. Functions
// keep no state; the merge that writes a disk holds its session locks.
#pragma once

#include <string>

#include "WinTypes.h"

// ---- Crash flag and hole-file backups ------------------------------------------------

// Creates (or empties) the crash flag of the disk. 0, 87 for a path without a
// folder or disk number, or the error of the create.
DWORD SetMergeJobCrashFlag(const std::wstring& diskPath);
// Deletes the crash flag (0 also when there is none); 87 for a bad path.
DWORD ClearMergeJobCrashFlag(const std::wstring& diskPath);
// TRUE when the crash flag exists; FALSE when not or for a bad path
// ("Full VHD Path <path> is invalid.").
BOOL IsMergeJobCrashFlagExist(const std::wstring& diskPath);
// Copies the hole file H to H + ".bak" (replacing it). 0 without copying when
// H does not exist.
DWORD BackupHoleFile(const std::wstring& holePath);
// Copies H + ".bak" back over H; without a backup, moves H aside under a dated
// name (so the disk has no hole file). 0 when there is neither.
DWORD RollBackHoleFile(const std::wstring& holePath);
// Copies source over target (replacing it). 0 or the Win32 error, logged.
DWORD CopyFileLogged(const std::wstring& source, const std::wstring& target);

// ---- Merge mark file -------------------------------------------------------------------

class CVhdNameMark {
public:
    // 0 and the path of the disk's existing mark (the first "disk%010u-*-*" the
    // folder lists); 2 and F + "disk%010u-0-0" when there is none; 87 for a
    // disk path without folder or disk number; else the error of the search.
    static DWORD GetVhdMarkFileName(const std::wstring& diskPath, std::wstring& markPath);
    // Writes the name log into the disk's mark (made as "disk%010u-0-0" when
    // there is none; an existing mark keeps its name, so its progress stays).
    // A null or empty name keeps the one the mark holds. 0, a Win32 code, 8
    // out of memory or -1 for a short write.
    static DWORD SetName(const std::wstring& diskPath, const wchar_t* name1, const wchar_t* name2, const wchar_t* name3,
                         const wchar_t* name4);
    // The four names of the disk's name log: 0 (outputs untouched when the
    // mark is empty), 2 without a mark, -1 for a mark shorter than 48 bytes or
    // a short read, 8 out of memory, else a Win32 code. A name whose entry
    // points beyond the file comes back empty.
    static DWORD GetName(const std::wstring& diskPath, std::wstring& name1, std::wstring& name2, std::wstring& name3,
                         std::wstring& name4);
    // The names the image opener looks for after an interrupted newer-into-older
    // merge: the temporary image path (name 2), the moved image name (name 1)
    // and the temporary index path (name 4). Results as the four-name form.
    static DWORD GetName(const std::wstring& diskPath, std::wstring& tempImagePath, std::wstring& movedImageName,
                         std::wstring& tempIndexPath);
};

class CVhdProcessCheckPoint {
public:
    CVhdProcessCheckPoint() = default;
    CVhdProcessCheckPoint(const CVhdProcessCheckPoint&) = delete;
    CVhdProcessCheckPoint& operator=(const CVhdProcessCheckPoint&) = delete;

    // Makes sure the disk has a mark (an existing one is adopted, else an
    // empty "disk%010u-0-0" is made) and loads its numbers. 0 or a Win32 code
    // (87 for a bad path).
    DWORD CreateCheckPoint(const std::wstring& diskPath);
    // Renames the mark to carry (offset, size). 0 when the numbers are the
    // kept ones; 87 without a mark, or for a new size at the same offset (but
    // from 0-0 a size alone may be set); else the error of the rename.
    DWORD UpdateProcess(ULONGLONG offset, ULONGLONG size);

    // The numbers in the name of the disk's mark: 0 (outputs untouched when
    // there is no mark), -1 for a malformed name, else the search's code.
    static DWORD GetProcess(const std::wstring& diskPath, ULONGLONG& offset, ULONGLONG& size);
    // TRUE with the number when a mark of the older form "disk%010u-<n>"
    // exists beside the disk; FALSE otherwise.
    static BOOL IsExistOldProcessFlag(const std::wstring& diskPath, ULONGLONG& offset);

    const std::wstring& MarkPath() const { return m_strMarkPath; }
    ULONGLONG Offset() const { return m_ullOffset; }
    ULONGLONG Size() const { return m_ullSize; }

private:
    std::wstring m_strFolder;
    DWORD m_dwDisk = 0;
    std::wstring m_strMarkPath;
    ULONGLONG m_ullOffset = 0;
    ULONGLONG m_ullSize = 0;
};

// The folder (with its separator) and disk number of a disk path; false when
// either is missing or the number is 0.
bool SplitDiskPath(const std::wstring& diskPath, std::wstring* folder, DWORD* disk);
