// The session object: finds the sessions (recovery points) of a destination
// chain through the index files of each folder's "Index", reads their
// versions and tells a session caught in a purge. It only reads.
//
// Destination folder layout (relative to one folder of the chain, the
// "destination root"; %010d is the session number):
//   Index\S%010d.idx                  index file; its presence makes a session known
//   VStore\S%010d                     session folder ("BackupInfo.XML", "AdrConfigure.xml", disks)
//   Catalog\S%010d                    catalog folder
//   ToPurge\S%010d.idx_step1/_step2   index file set aside by a purge in progress
//
// An index file holds, as UTF-16LE text without terminator, the session
// folder's path relative to the destination root. That text is outside input:
// it is accepted only in that relative form (no root, no drive, no ".."); any
// other text makes the index file unreadable for this object.
//
// REQUIRES: one object per thread (it keeps the current root of the last
// search as working state). The log is borrowed and must outlive the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreFuncsSessions.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

class CQorGlintDev;

class QxSess : public IQxSess {
public:
    explicit QxSess(CModuleLog* log) : m_log(log) {}
    ~QxSess() override = default;
    QxSess(const QxSess&) = delete;
    QxSess& operator=(const QxSess&) = delete;

    void Release() override;
    DWORD GetSessPath(const std::wstring& path, std::vector<std::wstring>& list) override;
    DWORD GetSpecifiedSessPath(const std::wstring& path, std::vector<std::wstring>& list) override;
    DWORD GetLastSessPath(const std::wstring& path, std::wstring& sessPath) override;
    BOOL IsSessionFull(const std::wstring& sessPath) override;
    DWORD GetSessInfoByNum(const std::wstring& root, DWORD number, std::vector<std::wstring>& list,
                           BOOL purge) override;
    DWORD GetSessPathByNum(const std::wstring& path, DWORD number, std::wstring& sessPath, std::wstring& root,
                           BOOL purge) override;
    DWORD GetSessPathByNumEx(const std::wstring& path, DWORD number, std::wstring& sessPath, NET_CONN_INFO* connInfo,
                             BOOL purge) override;
    DWORD GetSessVerByNo(const std::wstring& path, DWORD number, DWORD& major, DWORD& minor) override;
    DWORD CheckSessVerByNo(const std::wstring& path, DWORD number, int32_t& result) override;
    DWORD GetSessFromSpecificDest(const std::wstring& root, std::vector<std::wstring>& list) override;
    DWORD CheckSessPurgeState(const std::wstring& sessPath) override;

private:
    // Makes folder (without trailing separators) the current root.
    void UseRoot(const std::wstring& folder);
    // The start of a search from path: no current root; 0 when path is a
    // backup destination, else the thread's last error, logged as notDest
    // (with fn and the path).
    DWORD StartSearch(const wchar_t* fn, const std::wstring& path, CQorGlintDev& dev, const wchar_t* notDest);
    // The index files of the current index folder, ascending by number.
    DWORD FindIdxWithSort(std::vector<std::wstring>& files);
    // The session folder an index file names, joined to the current root.
    DWORD GetSessPathFromIdx(const std::wstring& indexFile, std::wstring& sessPath);
    // The index file of session number in root ("Index", or "ToPurge" with purge).
    DWORD GetIdxFileByNo(const std::wstring& root, DWORD number, std::wstring& indexFile, BOOL purge);
    // Reads each index file (joined to the current root) and appends the
    // session folders; unreadable ones are logged as skipLine (with fn) at
    // skipLevel. True when one was appended.
    bool AppendSessions(const wchar_t* fn, const std::vector<std::wstring>& files, std::vector<std::wstring>& list,
                        const wchar_t* skipLine, DWORD skipLevel);
    // Shared search of GetSessPathByNum and GetSessPathByNumEx: lists the
    // chain of path (GetAllBackupDestinationsEx when ex), then looks for the
    // index file newest folder first; *holder is the holding folder's index.
    DWORD FindNumOnChain(const wchar_t* fn, const std::wstring& path, DWORD number, BOOL purge, bool ex,
                         std::vector<std::wstring>& folders, std::wstring& indexFile, size_t* holder);

    CModuleLog* m_log;     // borrowed; may be null
    std::wstring m_root;   // current destination root
    std::wstring m_index;  // m_root + "\Index"
};

// The session number of a session folder path: the decimal value of the text
// after its last backslash, from its second character on (one trailing
// separator ignored). 0 when there are no digits.
DWORD SessionNumberOfPath(const std::wstring& sessPath);
// Reads an index file (at most 518 bytes, up to the first NUL) and joins its
// text to root. ERROR_INVALID_DATA when the text is not a relative path that
// stays inside the destination (a root, a drive or a ".." component).
DWORD ReadSessIndexFile(const std::wstring& indexFile, const std::wstring& root, std::wstring& sessPath);
// The BackupInfo.XML path of a session folder (one separator between them).
std::wstring SessInfoFile(const std::wstring& sessPath);
// The first session of list whose information file exists; empty when none.
std::wstring FirstSessWithInfo(const std::vector<std::wstring>& list);

// The first step of the destination checks: a record is given and its folder
// is reached (dev.TryToAccess). 0, or the code, logged under fn and left as
// the thread's last error.
DWORD ReachDestForCheck(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* conn, CQorGlintDev& dev);

// ---- Session exports -------------------------------------------------------

// Registry key of the last session's identity (under HKLM) and its value.
inline constexpr const wchar_t* kSessGuidValueName = L"SessionGuid";

// "%d.%d" of the session version: "2.1".
std::wstring GetSessVerStr();
