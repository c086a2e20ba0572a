// Sessions (recovery points) of a destination chain: session objects, paths,
// sizes, lists, catalog information, destination queries and the reclaim
// scan. CoreFuncs' exports of that family and the interfaces and records
// they pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Handle.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

// The session information record of the RecoveryCore library.
struct BackupInfoRecord;

// One database. GRTPath is absolute in memory.
struct DB_GRT_INFO {
    std::wstring LogicalPath;
    std::wstring DBName;
    std::wstring Caption;  // names the database in log lines
    std::wstring EdbPath;  // the four per-role paths: record kind 1 only
    std::wstring StmPath;
    std::wstring SysPath;
    std::wstring LogPath;
    std::wstring GRTPath;
    bool IsCreated = false;
    std::vector<std::wstring> DBFileList;  // record kind 2 only
};

// Record kinds: which optional fields travel through the file. The kind is
// not stored; writer and reader must agree on it.
constexpr DWORD kGrtKindRolePaths = 1;
constexpr DWORD kGrtKindFileList = 2;

constexpr DWORD kGrtInvalidParam = 0xA1000057u;
constexpr DWORD kGrtNoRecords = 0xFFFFFFFFu;
constexpr DWORD kGrtNotFound = 0xFFFFFFFEu;

// Called with the unreachable folder, domain, user and password, which it may
// change; non-zero to try again, 0 to cancel.
typedef BOOL (*DR_DEST_CALLBACK)(std::wstring* folder, std::wstring* domain, std::wstring* user,
                                 std::wstring* password);

// Backup type numbers of QxChangeBakTypeForSess.
constexpr DWORD kBakTypeFull = 0;
constexpr DWORD kBakTypeIncremental = 1;
constexpr DWORD kBakTypeResync = 2;

// Catalog states of QxCheckCatalogStatus.
constexpr DWORD kCatalogFailed = 0;
constexpr DWORD kCatalogCreated = 1;
constexpr DWORD kCatalogNone = 2;
constexpr DWORD kCatalogDisabled = 3;

// Input of QxCheckSessCanMerge: the session number directly followed by the
// destination root as a zero-terminated wide string.
struct SESS_MERGE_CHECK {
    uint32_t dwSessNum;
    wchar_t szBackupDest[1];  // zero-terminated, as long as the caller made it
};

// Value of the volume map of QxGetFileLogicalSize: only root is read, the root
// under which the volume's contents are reached now.
struct VOL_MAP_ENTRY {
    std::wstring root;
};

// Volume GUID path (compared exactly) -> where its contents are now.
using VOL_PATH_MAP = std::map<std::wstring, VOL_MAP_ENTRY>;

constexpr DWORD kSessPathInvalidArg = 0x80070057;
constexpr DWORD kSessPathNotFound = 0xFFFFFFFE;

// The sub-session item that matched a volume path.
struct SUB_SESSION_INFO {
    std::wstring MountPoint;  // the matching mount point, no trailing backslash
    std::wstring Type;
    std::wstring DisplayName;
    std::wstring MountPoints;
    std::wstring GUID;
    std::wstring VolumeDataSizeB;
    std::wstring SubSessNo;
    std::wstring CatalogFile;
    bool IsBootVolume = false;
    bool IsSystemVolume = false;
};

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

extern "C" {

// ---- Granular catalog information ---------------------------------------------------------------
// Saves records as the file of sub-session sub of session num of dest. 0,
// 0x80070057 for a missing argument or a missing folder (without
// createFolder), the path lookups' codes, or the script's own code when the
// file could not be written.
DWORD QxSaveDatabaseCatalogInformation(std::vector<DB_GRT_INFO>& records, const wchar_t* dest, DWORD num, DWORD sub,
                                       bool createFolder, DWORD kind);
// Appends the records of that file to records. 0 also when the file does not
// exist (no records); 0x80070057, the path lookups' codes, or the script's
// code when an existing file cannot be read.
DWORD QxReadDatabaseCatalogInformation(std::vector<DB_GRT_INFO>& records, const wchar_t* dest, DWORD num, DWORD sub,
                                       DWORD kind);
// The first record whose LogicalPath joined with DBName equals identity
// (without case). 0, 0x80070057, or kGrtNotFound.
DWORD QxGetDatabaseCatalogInformation(DB_GRT_INFO* out, const wchar_t* identity, const wchar_t* dest, DWORD num,
                                      DWORD sub);
// The first record whose EdbPath equals edbPath (without case).
DWORD QxGetDatabaseCatalogInformationByEDBPath(DB_GRT_INFO* out, const wchar_t* edbPath, const wchar_t* dest, DWORD num,
                                               DWORD sub);
// The same over every Exchange writer sub-session of the session at sessPath.
DWORD QxGetExchDBGRTCatalogInformationByEDBPath(DB_GRT_INFO* out, const wchar_t* edbPath, const wchar_t* sessPath);

// ---- Destination queries ------------------------------------------------------------------------
// The chain as a multi-string from the shared C run time's heap (the caller frees it with free()):
// each folder with its terminator, then one more terminator; *chars gets the
// total length. An empty chain: 0 and a null list. A chain that cannot be
// walked whole: the walk's error and no list.
DWORD QxGetAllBackupDestinations(const wchar_t* dest, wchar_t** list, DWORD* chars);
// 0 and the chain's records in records; otherwise the drive type of the folder
// that could not be reached (4 for a network folder the user could not reach),
// or, when the walk failed before it met such a folder, the walk's error. The
// walk's error is in the last error after every failure.
DWORD DRGetAllBackupDestinations(const NET_CONN_INFO* dest, std::vector<NET_CONN_INFO>& records,
                                 NET_CONN_INFO* unreachable, DR_DEST_CALLBACK callback);
DWORD QxGetSharedResource(const NET_CONN_INFO* dest, std::vector<std::wstring>& shares);
// The volume GUID paths of the chain's fixed-disk folders.
DWORD QxGetLocalDestVolPath(const std::wstring& dest, std::vector<std::wstring>& volumes);
BOOL QxCheckDestContainBackup(const std::wstring& folder);
// The destination GUID of folder's signature as text (37 characters with the terminator).
DWORD QxReadDestinationSig(const wchar_t* folder, wchar_t* buffer, DWORD chars);
// TRUE when level differs from the latest session's compression level. FALSE
// for a first backup with a last error of 0; FALSE with the reason in the last
// error when it cannot decide.
BOOL IsCompressLevelChanged(const NET_CONN_INFO* dest, DWORD level);

// ---- Session objects and versions, session exports and chain checks -----------------------------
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
DWORD QxGetSessPathByNo(const std::wstring& path, DWORD number, std::wstring& root, std::wstring& sessPath, BOOL purge);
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

// ---- The reclaim scan ---------------------------------------------------------------------------
// TRUE when BlockStore says the session folder needs a scan; FALSE also when
// BlockStore cannot be bound.
BOOL QxIsSessNeedScan(const wchar_t* sessionFolder);
// Creates empty hole files beside the session's disks. 0 (also when BlockStore
// cannot be bound or a file fails: both are logged), 0xA1000057 for a missing path.
DWORD QxCreateSessHoleFile(const wchar_t* sessionFolder);
// More than one path: hole files for each (createHoleFiles) and an empty list.
// One path with checkSingle: kept only when it needs a scan. Always 0.
DWORD QxFilterSess2Scan(std::vector<std::wstring>& list, bool createHoleFiles, bool checkSingle);
// Appends the full sessions of the record's chain to list; onlyWithFollower
// takes a full session only when the next folder is not a full one, and the
// follower is not examined itself. 0, kReclaimNoFullSession, 0x80070057 for a
// missing record, or the listing's code.
DWORD QxGetAllFullSessPath(std::vector<std::wstring>& list, const NET_CONN_INFO* record, bool stopAtFirst,
                           bool onlyWithFollower);
// TRUE when the chain's single full session needs a scan, and TRUE when the
// sessions cannot be listed (a scan is assumed to be needed). list, when
// given, receives the sessions to scan.
BOOL QxIsSessScanNeedRun(const NET_CONN_INFO* record, std::vector<std::wstring>* list);
// Starts the scan program without waiting for it. tempFolder may be null (the
// installation's "BIN\temp"); pid receives the program's id when given.
// 0, 0x80070057 for a missing record, or the start's error.
DWORD QxScanSession4ReclaimHole(const NET_CONN_INFO* record, const wchar_t* tempFolder, DWORD* pid);

// ---- The session list, backup type and catalog state --------------------------------------------
// Appends item to the list value of key (under HKLM). With create, a missing
// key is made. The value keeps the type it had (REG_NONE for a new value).
// 0, or the registry's code (the transaction's commit included).
DWORD QxSetSessionItem(uint64_t item, const wchar_t* key, const wchar_t* value, bool create);
// The items of the list value in a new array that the caller frees with
// QxFreeSessionItem, and their count. 0 with no items (array left as it was)
// for a value below 8 bytes or missing; 2 when the key is missing; else the
// registry's code.
DWORD QxGetSessionItems(uint64_t** items, DWORD* count, const wchar_t* key, const wchar_t* value);
BOOL QxFreeSessionItem(uint64_t* items);
// Gives the first item of session oldNumber the number newNumber and drops
// later items of oldNumber. 0 also when the key is missing, the list is empty
// or oldNumber is not listed; the registry's code when the list cannot be read
// or the new list cannot be written.
DWORD QxUpdateSessionItemById(DWORD oldNumber, DWORD newNumber, const wchar_t* key, const wchar_t* value);
// Drops the items of the sessions first..last (both included). Results as above.
DWORD QxDeleteSessionItemsById(DWORD first, DWORD last, const wchar_t* key, const wchar_t* value);

// TRUE when the session folder's "BackupInfo.XML" says "Full"; the record read
// is copied into record when given. FALSE when the file cannot be read.
BOOL QxIsFullSession(const wchar_t* sessionFolder, BackupInfoRecord* record);
// Sets the backup type text of the session's "BackupInfo.XML" (0 "Full",
// 1 "Incremental", 2 "Resync"; other numbers keep it) and writes the file
// back. 0, 0x80070057 for a missing path, or the file's error.
DWORD QxChangeBakTypeForSess(const std::wstring& sessionFolder, DWORD type);
DWORD QxChangeBakTypeForSessWrap(const wchar_t* sessionFolder, DWORD type);
// kCatalogFailed, kCatalogCreated, kCatalogNone or kCatalogDisabled for the
// first volume item with a catalog file, or the error of the file (which may
// coincide in value with a state: callers check the file first).
DWORD QxCheckCatalogStatus(const std::wstring& sessionFolder);
// Empties the catalog file of every volume item. 0 or the file's error.
DWORD QxUpdateCatalogStatus(const std::wstring& destination, const std::wstring& sessionFolder);
// TRUE when the session can be found for a merge and its information file can
// be read; a session caught in a purge counts as found. FALSE with the reason
// in the last error when it cannot be found or its information file cannot
// be read (a merge must not work on a session it cannot describe).
BOOL QxCheckSessCanMerge(const SESS_MERGE_CHECK* check);
// The information record of session number of the destination's chain.
// 0, 0xA1000057 for a missing argument, or the lookup's or the file's code.
DWORD QxGetBackupDetails(BackupInfoRecord* record, const wchar_t* destination, DWORD number);

// ---- Session paths and sub-session lookup -------------------------------------------------------
DWORD QxGetCurrentBackupDestination(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetExchBinDirectory(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionDataFullPath(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionCatalogFullPath(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionIndexFullPath(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionGRTCatalogFullPath(std::wstring& out, const wchar_t* dest, DWORD num, DWORD sub);
// "<dest>\VStore\S%010d..." or "<dest>\Catalog\S%010d..." (markers in exact
// case). dest and num are optional outputs; a number that cannot be read
// leaves *num as it was and still returns 0.
DWORD QxParseSessionPath(const wchar_t* sessPath, std::wstring* dest, DWORD* num);
DWORD QxGetExchBinDirectoryBySessPath(std::wstring& out, const wchar_t* sessPath);
DWORD QxGetCatalogPathFromSessPath(std::wstring& out, const wchar_t* sessPath);
DWORD QxGetSessPathFromCatalogPath(std::wstring& out, const wchar_t* catalogPath);
// "<dest>\Catalog\S%010d\GRT_%u\..."; info (optional) gets the granular
// catalog record of that exact path when one exists.
DWORD QxParseGRTCatalogPath(const wchar_t* grtCatalogPath, std::wstring* dest, DWORD* num, DWORD* sub,
                            DB_GRT_INFO* info);
DWORD QxGetSubSessionInformation(SUB_SESSION_INFO* out, const wchar_t* volumePath, const wchar_t* dest, DWORD num);
DWORD QxGetVolumeGUIDForPath(std::wstring& out, const wchar_t* volumePath, const wchar_t* dest, DWORD num);
DWORD QxSetGlobalUserToken(HANDLE token);
DWORD QxClearGlobalUserToken();

// ---- Session sizes and sub-session numbers ------------------------------------------------------
DWORD QxGetFileSize(const wchar_t* path, uint64_t* size);
DWORD QxGetFileLogicalSize(const wchar_t* path, uint64_t* size, const VOL_PATH_MAP* volumes);
// The sub-session number, or 0 with the reason in the last error (the last
// error is 0 after a success, so sub-session 0 can be told from a failure).
DWORD QxGetSubSessionNo(const wchar_t* dest, DWORD number, const wchar_t* file, DWORD* split);

}  // extern "C"
#pragma GCC visibility pop
