// The merge engine's utilities: building session and index paths, finding
// sessions on the destination chain (also those a merge or purge took out of
// the index), choosing the sessions of a merge range, reading a session's
// information file and a disk's header, removing a session, and volume tests.
//
// Session lookups read the index files of the chain's destinations (the
// chain as BLIHelper::GetAllBackupDestinations gives it): "Index\S%010u.idx"
// for a session in use, "ToPurge\S%010u.idx_step1" / "_step2" for one that a
// merge or purge took out of the enumeration.
//
// Every operation is static except EnumSess2Merge, which fills the object's
// members; an object is used by one thread. Trace lines go to the library's
// log as "[Merge] CUtitily::<operation>: <text>".
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

struct BackupInfoRecord;
class IVDiskMerger;

// One session of a merge list.
struct MergeSessRecord {
    DWORD dwSession = 0;
    std::wstring strSessPath;  // the session folder
    std::wstring strDestPath;  // the destination of the chain whose Index or ToPurge folder holds its index file
};

// The index file steps of GetIdxFilePath and the merge driver's index moves.
constexpr DWORD kIdxStepIndex = 0;  // Index\S%010u.idx
constexpr DWORD kIdxStepMerge = 1;  // ToPurge\S%010u.idx_step1
constexpr DWORD kIdxStepPurge = 2;  // ToPurge\S%010u.idx_step2
constexpr DWORD kIdxStepDelete = 0xFFFFFFFFu;
// The size of a native disk image's header, as GetDiskHeader reads it.
constexpr DWORD kMergeDiskHeaderBytes = 16384;

// A session on the destination chain of dest: purge FALSE looks for its
// index file in the Index folders, TRUE in the ToPurge folders. 0 with the
// destination that holds it (ending in a backslash) and the session folder;
// ERROR_FILE_NOT_FOUND (both outputs emptied) when there is none; 87 for an
// empty dest or session 0.
DWORD FindSessionPaths(const std::wstring& dest, DWORD session, BOOL purge, std::wstring& destFolder,
                       std::wstring& sessFolder);

class CUtitily {
public:
    // ---- Paths ----------------------------------------------------------------------------
    // The path with one backslash appended unless it ends in one; "" stays "",
    // a null path gives "\".
    static std::wstring AddBackslash(const wchar_t* path);
    static std::wstring AddBackslash(const std::wstring& path) { return AddBackslash(path.c_str()); }
    // "disk%010u.Nox" for format 0, "disk%010u.VHD" for format 1, else "".
    static std::wstring GetDiskFileName(DWORD disk, DWORD format);
    // The name of the disk's file in a session folder ("disk%010u.Nox" looked
    // at first, then "disk%010u.VHD") when it begins with the native image's
    // magic; empty when neither does. What a file holds is told by its first
    // bytes alone, never by its name: an encrypted session of the VHD format
    // stores native images under the VHD name, and a native-format session
    // that neither compresses nor encrypts stores VHD images under the
    // native name.
    static std::wstring GetNativeDiskFileName(const std::wstring& sessFolder, DWORD disk);
    // The same for a Microsoft VHD image (a file that begins with the VHD
    // cookie "conectix"); empty when neither file is one.
    static std::wstring GetVhdDiskFileName(const std::wstring& sessFolder, DWORD disk);
    // dest + "\VStore\S%010u" (at most 260 characters).
    static std::wstring GetSessPath(const std::wstring& dest, DWORD session);
    // folder + "\Index\S%010u.idx" for step 0, folder + "\ToPurge\S%010u" +
    // ".idx_step1" / ".idx_step2" / ".idx" for step 1 / 2 / any other step;
    // the Index or ToPurge folder is created on the way.
    static std::wstring GetIdxFilePath(const std::wstring& folder, DWORD session, DWORD step);
    // The session's destination and folder: first in the Index folders, then
    // in the ToPurge folders (*inPurge set to 1 only then). The last lookup's result.
    static DWORD GetSessPathByNum(std::wstring& destFolder, std::wstring& sessFolder, const std::wstring& dest,
                                  DWORD session, BYTE* inPurge = nullptr);
    // The order of a disk chain: true when a's session is below b's.
    static bool CompareSessNum(IVDiskMerger* a, IVDiskMerger* b);

    // ---- Sessions and disks -----------------------------------------------------------------
    // Reads "BackupInfo.XML" (or, when missing, "BackupInfo.XML_BAK") of a
    // session folder (session 0) or of session on the destination path.
    static DWORD GetBackupInfo(BackupInfoRecord& record, const std::wstring& path, DWORD session);
    // The 16,384-byte header of a closed native disk of the session folder:
    // the disk *disk, or any when disk is null or *disk is 0 (the disk found
    // is stored back). 0; 0xF0000002 when a link file cannot be opened; 2
    // when no header could be had.
    static DWORD GetDiskHeader(BYTE* header, const std::wstring& sessFolder, DWORD* disk);
    // Deletes the files of folder (not its subfolders) and the folder. 0 also
    // when the folder does not exist; else the last failing step's error.
    static DWORD RemoveFolder(const std::wstring& folder);
    // Removes a session's folder and its index file (Index, or ToPurge step 1).
    static DWORD RemoveOneSess(const std::wstring& dest, DWORD session);
    // Appends the sessions whose index files lie in the chain's ToPurge
    // folders ("*.idx_step*"), then sorts the whole vector.
    static DWORD GetSessMerging(std::vector<DWORD>& sessions, const std::wstring& dest);
    // The volume of a path ("\\?\Volume{GUID}\"), or for a remote path its server part.
    static DWORD GetVolNameAndMntForPath(std::wstring* volume, const std::wstring& path);
    // True when the disk's link file in the session folder names no parent session.
    static bool IsFullDisk(const std::wstring& sessFolder, DWORD disk);
    // True when both paths lie on one volume (also when one contains the
    // other, or when a volume cannot be told).
    static bool IsOnSameVolume(const std::wstring& a, const std::wstring& b);
    // True when the oldest session under merge on dest holds VHD disks: told
    // by what its disk files begin with; only when none can be read, by its
    // information file (no compression and no encryption).
    static bool IsVHDMerging(const std::wstring& dest);
    // Appends the session numbers of the chain (Index files, each destination
    // in name order), after those under merge when includeMerging.
    static DWORD EnumSessNum(std::vector<DWORD>& sessions, const std::wstring& dest, bool includeMerging);

    // ---- The merge range ---------------------------------------------------------------------
    // Fills the members from the sessions of dest (those under merge
    // included): the last one below first, those from first to last in the
    // listed order, and the first one above last. With only, the sessions
    // from first to last that it does not list are passed over.
    DWORD EnumSess2Merge(const std::wstring& dest, DWORD first, DWORD last, const std::vector<DWORD>* only = nullptr);

    DWORD m_dwPrevSess = 0;
    std::wstring m_strPrevSessPath;
    std::wstring m_strPrevDestPath;
    std::vector<MergeSessRecord> m_vecSessions;
    DWORD m_dwNextSess = 0;
    std::wstring m_strNextSessPath;
    std::wstring m_strNextDestPath;
};
