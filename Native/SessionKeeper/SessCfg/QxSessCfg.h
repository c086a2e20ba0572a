// QxSessCfg: reads, changes and rebuilds the "SessCfg.ses" of one destination
// folder (SessCfgFile.h), and walks the destination chain to find the full
// session that an incremental session depends on.
//
// Every operation that touches the file takes the folder's lock file
// "SessCfgLck" first (shared to read, exclusive to change; the file exists
// while somebody holds it and vanishes with its last holder), reads the whole
// file, and, to change it, writes it whole again (SessCfgFile.h). A file that
// is missing or shorter than its header is rebuilt from the folder's sessions
// by whichever operation reads it first. The lock is tried up to 10 times
// with growing pauses between the tries.
//
// A short-lived object: one per call, used by one thread. The log is borrowed.
#pragma once

#include <string>
#include <vector>

#include "ModuleLog.h"
#include "SessCfgFile.h"
#include "WinTypes.h"

namespace sesskeeper {

// Sessions first to last of one folder of the chain.
struct SessionRange {
    uint32_t First = 0;
    uint32_t Last = 0;
    std::wstring Folder;  // at most 260 characters
};

class QxSessCfg {
public:
    QxSessCfg(CModuleLog* log, std::wstring destination);
    QxSessCfg(const QxSessCfg&) = delete;
    QxSessCfg& operator=(const QxSessCfg&) = delete;

    const std::wstring& Destination() const { return destination_; }
    void SetDestination(const std::wstring& folder) { destination_ = folder; }
    // The folder whose previous folder could not be read by GetFullSessForInc.
    const std::wstring& ErrorDestination() const { return errorDestination_; }

    // Lists N as full (a listed N stays as it is). 0; 10 for a file of another
    // kind (left alone); or the lock's or the write's code.
    DWORD AddFullSess(DWORD n);
    // Sets N's state to full, listing it when missing. 0 or a code.
    DWORD MarkSessAsFull(DWORD n);
    // Sets N's state to under merge: 0; 10 when nothing is listed; 1168 when N
    // is not.
    DWORD MarkSessAsMerge(DWORD n);
    // Removes N's entry: 0 (also when N is not listed); 259 when nothing is.
    DWORD RemoveSess(DWORD n);
    // Whether N is listed (either state); *entry gets its entry. FALSE with
    // the reason in the last error when the file could not be read.
    BOOL IsSessExistCfg(DWORD n, SessCfgEntry* entry = nullptr);
    // Appends every entry in file order: 0, 259 when there is none.
    DWORD GetFullSess(std::vector<SessCfgEntry>& entries);
    // The full session in this folder for session N: the first entry at or
    // below N when it is full, or under merge while this engine's session
    // format is at least the version required by the last GetFullSessForInc.
    // 0, 1168 when there is none.
    DWORD GetSpecFullSess(DWORD n, DWORD* full);

    // The folder of the chain that holds session N: by its "BackupInfo.XML",
    // or by its entry. 0 or 1168.
    DWORD GetDestBySessNo(DWORD n, std::wstring& folder);
    DWORD GetDestBySessNoCfg(DWORD n, std::wstring& folder);
    // The lowest session number with an index file in folder's "Index". 0;
    // 1168 when there is none; the listing's code.
    DWORD GetStartSessFromDest2(const std::wstring& folder, DWORD* start);
    // Walks from the destination to older folders until one lists the full
    // session of N. folders gets each folder visited put at its front. 0; the
    // code of a previous folder that cannot be read (ErrorDestination names
    // the folder that points at it); 1168 when the chain ends first.
    DWORD GetFullSessForInc(DWORD n, DWORD* full, std::vector<std::wstring>& folders);
    // The sessions from the full session of N to N, one range per folder,
    // oldest folder first.
    DWORD GetSessFromInc(DWORD n, std::vector<SessionRange>& ranges);

private:
    // The lock file, held for one operation.
    class CfgLock;
    DWORD LockSessCfg(const wchar_t* fn, bool exclusive, CfgLock& lock);
    // Reads the file: entries sorted; a missing or cut file is rebuilt
    // (*rebuildFailed tells when that failed, leaving entries empty). 0; 10
    // without destination; 1169 for a file of another kind; the read's code.
    DWORD ReadCfg(const wchar_t* fn, std::vector<SessCfgEntry>& entries, DWORD* rebuildCode = nullptr);
    // LockSessCfg and ReadCfg, each failure logged under fn.
    DWORD LockAndRead(const wchar_t* fn, bool exclusive, CfgLock& lock, std::vector<SessCfgEntry>& entries,
                      DWORD* rebuildCode = nullptr);
    // Writes the whole file.
    DWORD WriteCfg(const wchar_t* fn, const std::vector<SessCfgEntry>& entries);
    // Removes the temporary files of rewrites cut off by a crash (the
    // exclusive lock held).
    void RemoveCfgLeftovers();
    // The entries of the folder's sessions: merging ones under merge, full
    // ones full. Written as the file. 0 or a code.
    DWORD RebuildSessCfg(const wchar_t* fn, std::vector<SessCfgEntry>& entries);
    // The walk of GetDestBySessNo: the destination, then the other folders of
    // its chain; holds(folder) tells whether a folder holds N.
    template <class Holds>
    DWORD FindHoldingFolder(const wchar_t* fn, DWORD n, std::wstring& folder, Holds holds);

    std::wstring CfgPath() const;
    std::wstring LockPath() const;

    CModuleLog* log_;
    std::wstring destination_;
    std::wstring errorDestination_;
    DWORD requiredMajor_ = 0;
    DWORD requiredMinor_ = 0;
};

// The number in a session folder or index file name ("S%010d", "S%010d.idx"):
// the decimal digits after the first letter of the path's last component
// (one trailing separator ignored). 0 when there are none; numbers past
// 0x7FFFFFFF read as 0x7FFFFFFF.
DWORD SessionNumberOfName(const std::wstring& path);

}  // namespace sesskeeper
