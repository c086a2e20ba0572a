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

#include "Destinations/NetConnInfo.h"
#include "ModuleLog.h"
#include "WinTypes.h"

// This engine's session format version.
constexpr DWORD kSessVerMajor = 2;
constexpr DWORD kSessVerMinor = 1;

// Slots in this order; every code is 0 or a Win32 code.
class IQxSess {
public:
    // Deletes the object.
    virtual void Release() = 0;
    // Appends every session folder of the chain that holds path: oldest folder
    // first, each folder's sessions in ascending number. 1168 when none.
    virtual DWORD GetSessPath(const std::wstring& path, std::vector<std::wstring>& list) = 0;
    // The same for the one folder path; 259 when it holds no session.
    virtual DWORD GetSpecifiedSessPath(const std::wstring& path, std::vector<std::wstring>& list) = 0;
    // The newest session of the chain whose "BackupInfo.XML" exists; 1168 when none.
    virtual DWORD GetLastSessPath(const std::wstring& path, std::wstring& sessPath) = 0;
    // TRUE when the session's backup type is "Full"; FALSE with the reason in
    // the last error when its information file cannot be read.
    virtual BOOL IsSessionFull(const std::wstring& sessPath) = 0;
    // Appends index file, session folder and catalog folder of session number
    // in the folder root (purge: the index file set aside in "ToPurge").
    virtual DWORD GetSessInfoByNum(const std::wstring& root, DWORD number, std::vector<std::wstring>& list,
                                   BOOL purge) = 0;
    // Session number searched over the chain, newest folder first; root is the
    // folder that holds it.
    virtual DWORD GetSessPathByNum(const std::wstring& path, DWORD number, std::wstring& sessPath, std::wstring& root,
                                   BOOL purge) = 0;
    // The same with the connection record of the holding folder; 87 for number 0.
    virtual DWORD GetSessPathByNumEx(const std::wstring& path, DWORD number, std::wstring& sessPath,
                                     NET_CONN_INFO* connInfo, BOOL purge) = 0;
    virtual DWORD GetSessVerByNo(const std::wstring& path, DWORD number, DWORD& major, DWORD& minor) = 0;
    // result: 1 newer than 2.1, 0 equal, -1 older.
    virtual DWORD CheckSessVerByNo(const std::wstring& path, DWORD number, int32_t& result) = 0;
    // Session folders ("S" + ten digits) found by scanning root's "VStore";
    // the whole list is then sorted by session number.
    virtual DWORD GetSessFromSpecificDest(const std::wstring& root, std::vector<std::wstring>& list) = 0;
    // 1 when a purge or merge has set the session's index file aside, else 0.
    virtual DWORD CheckSessPurgeState(const std::wstring& sessPath) = 0;
    virtual ~IQxSess() = default;
};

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

class CQorGlintDev;
// The first step of the destination checks: a record is given and its folder
// is reached (dev.TryToAccess). 0, or the code, logged under fn.
DWORD ReachDestForCheck(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* conn, CQorGlintDev& dev);

// ---- Session exports -------------------------------------------------------

// The current encryption settings of a coming backup.
struct ENC_INFO {
    wchar_t szPassword[24];  // at most 23 characters
    uint16_t wEncLib;
    uint8_t byEncAlg;
};

// OS facts of a session's "AdrConfigure.xml".
struct GRT_OS_INFO {
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwProcessorArchitecture;
};
static_assert(sizeof(GRT_OS_INFO) == 16);

// Registry key of the last session's identity (under HKLM) and its value.
inline constexpr const wchar_t* kSessGuidValueName = L"SessionGuid";

extern "C" {

// 0 and a new object in *out (null first), or 8.
DWORD QxCreateIQxSess(CModuleLog* log, IQxSess** out);
void QxReleaseIQxSess(IQxSess* sess);
// Always 2 and 1.
void GetSessVer(DWORD* major, DWORD* minor);

// Every session folder of the record's chain (GetSessPath); connects a network
// folder for the call and disconnects it again.
DWORD QxGetSess(const NET_CONN_INFO* conn, std::vector<std::wstring>& list);
// GetSessPathByNum: the holding folder in root, the session folder in sessPath.
// Callers ask with purge FALSE first, then TRUE to learn of a purge.
DWORD QxGetSessPathByNo(const std::wstring& path, DWORD number, std::wstring& root, std::wstring& sessPath,
                        BOOL purge);
// OS version and processor architecture of session number.
DWORD QxGetGrtOSInfo(const std::wstring& path, DWORD number, GRT_OS_INFO* info);
// TRUE when the one folder holds no session with an information file; the
// last error is set on every return.
BOOL QxCheckDestEmpty(const NET_CONN_INFO* conn);
// TRUE when some folder of the chain holds a session with an information file.
BOOL QxCheckDestChainContainSess(const NET_CONN_INFO* conn);
// TRUE when compression is switched on or off against the last session.
// The last error tells an answer from a failure: 0 after an answer (also
// FALSE when the chain holds no session to compare with), the reason when the
// check could not be made. A failed check answers TRUE, so that a caller that
// does not look at the last error never continues a chain it could not check.
BOOL IsVhdFormatChanged(const NET_CONN_INFO* conn, DWORD level);
// 0 unchanged, 1 password changed, 2 encryption type changed. The last error
// is 0 after an answer (also 0 when there is no session to compare with) and
// the reason when the check could not be made; a failed check answers 2.
DWORD IsEncInfoChanged(const NET_CONN_INFO* conn, const ENC_INFO* info);
DWORD QxRecordSessGuid(const std::wstring& guid, const wchar_t* vmUuid);
DWORD QxGetLastIncBackupPath(const std::wstring& path, std::wstring& sessPath);
BOOL QxCheckIncBackupCanBeDone(const std::wstring& path, const wchar_t* vmUuid);

}  // extern "C"

// "%d.%d" of the session version: "2.1".
std::wstring GetSessVerStr();
