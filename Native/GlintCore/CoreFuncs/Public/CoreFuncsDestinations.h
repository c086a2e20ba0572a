// Backup destinations: the destination device, chains, locks, path checks,
// discovery, signature readers, integrity lock files and network connections.
// CoreFuncs' exports of that family and the interfaces and records they pass.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BackupDevSig.h"
#include "Handle.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

// "NodeInfo" in a destination folder: one record of 516 bytes.
struct NOX_NODE_INFO {
    uint32_t nodeKind;               // 0 physical machine, 1 Hyper-V guest, 2 VMware virtual machine
    char16_t computerName[128];      // at most 127 characters
    char16_t physicalHostName[128];  // the virtual machine's host; empty for a physical machine
};
static_assert(sizeof(NOX_NODE_INFO) == 516);
inline constexpr const wchar_t* kNodeInfoFileName = L"NodeInfo";

// The device's interface, in slot order. Release deletes the object.
class IQorGlintDev {
public:
    virtual void Release() = 0;
    // Prepares the current folder: creates it when missing, then makes its
    // signature (no former record, or one with an empty path) or links it after
    // the former folder. jobFlag: see InitBackupDevEx.
    virtual DWORD InitBackupDev(const NET_CONN_INFO* current, const NET_CONN_INFO* former, DWORD jobFlag) = 0;
    // TRUE when the folder's signature opens, its header reads whole and its
    // kind GUID is the signature's (else last error 1169 or the failing call's).
    virtual BOOL IsBackupDev(const wchar_t* folder) = 0;
    // TryToAccess, then IsBackupDev of the record's path.
    virtual BOOL IsBackupDest(const NET_CONN_INFO* record) = 0;
    // The folders of the chain that holds folder, oldest first.
    virtual DWORD GetAllBackupDestinations(const wchar_t* folder, std::vector<std::wstring>& folders) = 0;
    virtual DWORD GetAllBackupDestinationsEx(const wchar_t* folder, std::vector<std::wstring>& folders) = 0;
    virtual DWORD CheckAvailableBackupDestinations(const wchar_t* folder, std::vector<std::wstring>& folders,
                                                   std::wstring& failedFolder) = 0;
    // Rewrites the neighbours' links that point at the record's folder with its
    // current path and credentials.
    virtual DWORD UpdateExistBackupDestination(const NET_CONN_INFO* record) = 0;
    virtual DWORD TrackAllBackupDestinations(const NET_CONN_INFO* current, const std::vector<NET_CONN_INFO>& candidates,
                                             std::vector<NET_CONN_INFO>& chain, NET_CONN_INFO* unreachable,
                                             DWORD* driveType) = 0;
    // Local path: 0 when it exists. Remote path: connects it (QxConnectRemoteSource).
    virtual DWORD TryToAccess(const NET_CONN_INFO* record) = 0;
    virtual DWORD FinishAccess(const NET_CONN_INFO* record) = 0;
    // The Prev (prev TRUE) or Next link of the folder's signature decoded into
    // *record; a missing link leaves *record untouched and gives 0.
    virtual DWORD GetNetConnFromDest(const std::wstring& folder, NET_CONN_INFO* record, BOOL prev) = 0;
    virtual DWORD GetNetConnFromDestWrap(const wchar_t* folder, NET_CONN_INFO* record, BOOL prev) = 0;
    // Makes B the Prev (prev TRUE) or Next neighbour of A and A the opposite
    // neighbour of B; each rewritten entry keeps its stored linked GUID.
    virtual DWORD UpdateBackupDest(const NET_CONN_INFO* a, const NET_CONN_INFO* b, BOOL prev) = 0;
    virtual BOOL CheckDestInChain(const wchar_t* folder, BOOL prev) = 0;
    virtual DWORD GetNoxNodeInfo(const wchar_t* folder, NOX_NODE_INFO* info) = 0;
    virtual ~IQorGlintDev() = default;
    virtual DWORD DeleteBackupDevSig(const wchar_t* folder) = 0;
    virtual DWORD FindVhdFile(const wchar_t* currentFile, const wchar_t* missingFile, std::wstring& found) = 0;
    // current/former: entries the caller owns (former may be null). jobFlag set:
    // the activity message about former backups is written and the Bdi record
    // of a first destination is not updated.
    virtual DWORD InitBackupDevEx(const wchar_t* displayPath, const QORGLINT_DEV_ENTRY* current,
                                  const QORGLINT_DEV_ENTRY* former, DWORD jobFlag) = 0;
};

// The lock of a destination, in slot order.
class IQxLockDest {
public:
    // Reaches the destination with its credentials and locks the oldest folder
    // of its chain. TRUE, or FALSE with the reason in the last error.
    virtual BOOL LockFolder(DWORD write) = 0;
    // Ends the lock and wipes the credentials: the object cannot lock again.
    virtual void Unlock() = 0;
    // Unlocks and deletes the object.
    virtual void Release() = 0;

protected:
    ~IQxLockDest() = default;
};

constexpr DWORD QXERR_REMOTE_DEST_INFO_NOT_FOUND = 0xA1000036;

// One chain entry in plain form.
struct BKDEV_ENTRY {
    GUID linkedDestGuid{};  // destGuid of the folder the entry points to
    DWORD driveType = 0;    // GetDriveTypeW values; 4 = network folder
    std::wstring path;
    std::wstring domain;    // decrypted
    std::wstring user;      // decrypted
    std::wstring password;  // decrypted
    // Empties the strings (the password's memory is overwritten) and zeroes the numbers.
    void Clear();
};

// A whole signature in plain form.
struct BKDEV_SIG_INFO {
    GUID kindGuid{};
    GUID destGuid{};
    DWORD prevEntrySize = 0;
    DWORD nextEntrySize = 0;
    BKDEV_ENTRY prevEntry;  // empty when prevEntrySize is 0
    BKDEV_ENTRY nextEntry;  // empty when nextEntrySize is 0
    void Clear();
};

inline constexpr const wchar_t* kBackupLockFileName = L"backup.lck";
inline constexpr const wchar_t* kCatalogLockFileName = L"catalog.lck";
inline constexpr const wchar_t* kMergeLockFileName = L"merge.lck";
inline constexpr const wchar_t* kBackupLockSig = L"ABCECBD0-9CA3-42e0-8AD4-4243877F0075";
inline constexpr const wchar_t* kMergeLockSig = L"05C7389F-AA3C-49f4-99BB-F7C6AFFBBA6C";

// The merge lock handed to a merge job: one handle per "merge.lck" held.
struct MERGE_LCK {
    std::vector<HANDLE> handles;
};

enum : DWORD {
    kIntegrityLockAbsent = 0,  // no file: no job of that kind is under way or unfinished
    kIntegrityLockHeld = 1,    // a running job holds it
    kIntegrityLockStale = 2,   // left by a job that never finished
};

// One connection of the calling identity, as QxGetCurrentConnections lists it.
struct NET_CONNECTION_ENTRY {
    char16_t remoteName[260];  // zero-terminated
    char16_t userName[260];    // zero-terminated; empty when unknown
};
static_assert(sizeof(NET_CONNECTION_ENTRY) == 1040);

using MappedDriveList = std::vector<std::pair<std::wstring, std::wstring>>;  // ("X:", remote name)

extern "C" {

// ---- Destination chains -------------------------------------------------------------------------
// Looks for the disk file wantedPath (its file name, in the folder of its
// session) on every destination of the chain that imagePath belongs to. 0 and
// the path found in result (resultChars characters, terminator included); 87
// for an empty path or a missing buffer; 122 when the path found does not fit
// (nothing written); else the search's error (nothing written).
DWORD QxGetVhdPath(const wchar_t* imagePath, const wchar_t* wantedPath, wchar_t* result, DWORD resultChars);

// ---- The destination device and the destination exports for jobs --------------------------------
// A new device object in *out, freed through its Release. 0; 87 for a null
// pointer; 8 without memory.
DWORD CreateIQorGlintDev(IQorGlintDev** out);
// CQorGlintDev::InitBackupDev(current, previous, flag).
DWORD QxUpdateBackupDevSig(const NET_CONN_INFO* current, const NET_CONN_INFO* previous, DWORD flag);
// Reaches the destination and, with checkWrite, creates and deletes a test
// file of a name of its own in it. When the folder cannot be written, a
// connection that this call made is dropped again (one that was there before
// stays). 0, 87 for a null record, or the failing step's error.
DWORD QxCheckDestAccess(const NET_CONN_INFO* info, DWORD checkWrite);
// Drops the destination's connection; 0 for a null record.
DWORD QxFinishAccessDest(const NET_CONN_INFO* info);
// Reaches the destination, gives it a signature when it has none, and lists
// its chain. The connection stays open.
DWORD QxInitBackupDestForBackend(const wchar_t* dest, const wchar_t* domain, const wchar_t* user,
                                 const wchar_t* password);
// The same with a write test and the chain's reachable folders; the folder
// that could not be reached or written is named in failedFolder. A chain that
// cannot be listed does not fail a full backup (backupType 0). jobType 2 marks
// the signature made for the job's own first destination.
DWORD QxInitBackupDestForBackendEx(const NET_CONN_INFO* info, std::wstring& failedFolder, DWORD backupType,
                                   DWORD jobType);
// Drops the connections of every folder of the destination's chain (of the
// destination alone when the chain cannot be listed). The last disconnect's
// result.
DWORD QxDoneInitBackupDestForBackend(const wchar_t* dest);
// Writes the caller's node information record into the destination.
DWORD QxUpdateNodeInfo(const NET_CONN_INFO* info, const NOX_NODE_INFO* nodeInfo);
// Writes this machine's node information into the destination.
DWORD QxUpdateLocalNodeInfo(const NET_CONN_INFO* info);

// ---- Destination locks --------------------------------------------------------------------------
// A new destination lock for the record in *out, ended by its Release. TRUE;
// FALSE with last error 87 (a null argument) or 8 (no memory).
BOOL CreateIQxLockDest(IQxLockDest** out, const NET_CONN_INFO* info);

// ---- Destination path checks and the VM id file -------------------------------------------------
// Whether path may be used as this machine's destination, and the machine
// name to use below it (in/out: the caller's name, or "" for this computer's).
// vmId: the virtual machine's UUID text, null for a physical machine.
// 0; 87 (no path, not a folder, a machine name that is not one path
// component); 206 (path too long); 0xE0000004; 0xE0000005; 0xE00000B7; or the
// file system's error. On 0 the final folder is created (best effort).
DWORD QxCheckPathForBackup(const std::wstring& path, std::wstring& machineName, const wchar_t* vmId);
// Writes folder\machine.id unless a file of that name is there. 0 or error.
DWORD QxCreateIdFileForVM(const wchar_t* folder, const wchar_t* vmId);
// Prepares a copy job's destination: info's folder and the subfolder name
// below it (one path component) must hold no backup; the subfolder gets a
// first signature. 0 and the folder in outFolder, or an error.
DWORD QxInitCopyDest(const NET_CONN_INFO* info, const std::wstring& subFolder, std::wstring& outFolder);
// Creates info's folder (with its parents), connecting its share first and
// disconnecting it afterwards for a network path. 0 or an error (82 when the
// folder could not be made).
DWORD QxTryToCreateFolder(const NET_CONN_INFO* info);

// ---- The free-space threshold -------------------------------------------------------------------
// The threshold in megabytes (0 and the registry's error when there is none).
// 87 for a null output.
DWORD QxGetDestThreshold(ULONGLONG* thresholdMb);
DWORD QxSetDestThreshold(ULONGLONG thresholdMb);
// 1 when the free space of the destination's volume is below the threshold;
// 0 when it is not, or when the threshold or the free space cannot be read
// (the reason then in the last error); 87 for a null or empty path.
DWORD QxCheckDestThreshold(const wchar_t* destination);
// Whether the destination has room to merge the incremental session
// sessionNumber: *below is set when the free space is less than the factor
// times the session's disk image files ("*.Nox" in its folder, found on the
// destination's chain). nonZero must not be 0 (it is not otherwise used).
// 0; kThresholdCheckFailed for bad arguments, an unreadable free space or a
// session without image files (the outputs are then untouched).
DWORD QxCheckDestThresholdForMerge(const wchar_t* destination, DWORD nonZero, DWORD sessionNumber, DWORD* below,
                                   ULONGLONG* freeBytes, ULONGLONG* neededBytes);

// ---- Device discovery ---------------------------------------------------------------------------
// The destination to use for dest: dest itself unless it lies on a removable or
// vanished drive and holds no signature; then the remembered destination, or
// the removable folder whose signature carries the remembered GUID (recorded
// anew). capacity is in characters, terminator included; 122 when the folder
// does not fit (nothing written).
DWORD QxFindDest(const wchar_t* dest, wchar_t* buffer, DWORD capacity, const wchar_t* bdiFile);

// ---- Signature readers --------------------------------------------------------------------------
// The destination's whole signature; on failure *info is left unchanged.
DWORD QxGetBKDevSig(BKDEV_SIG_INFO* info, const wchar_t* dest);
// The credentials of a remote destination, found in its neighbours' entries
// that point back at it. A local destination gives 0 with only its path set.
DWORD QxGetBKInfo(NET_CONN_INFO* info, const wchar_t* dest);

// ---- Integrity lock files and restore skip rules ------------------------------------------------
// Writes "backup.lck" (or "catalog.lck") for the session and holds it. The
// lock handle, or null; the thread's last error is the result (0 on success,
// 87 for a missing destination).
HANDLE QxIntegrateBackupBegin(const wchar_t* root, DWORD sessionNumber);
// Ends the lock (the file goes) and sets *lock to null.
void QxIntegrateBackupEnd(HANDLE* lock);
HANDLE QxIntegrateCatalogBegin(const wchar_t* root, DWORD sessionNumber);
void QxIntegrateCatalogEnd(HANDLE* lock);
// Writes and holds "merge.lck" in every folder of the destination's chain. The
// merge lock (possibly holding no handle), or null; the last error is the
// result of the last folder tried.
MERGE_LCK* QxIntegrateMergeBegin(const wchar_t* root);
// Ends every lock of the merge lock and removes "merge.lck" from every folder
// of the chain; *mergeLock becomes null. Nothing when *mergeLock is null.
void QxIntegrateMergeEnd(MERGE_LCK** mergeLock, const wchar_t* root);

// Whether folder\fileName (fileName one of the lock file names) marks a running
// job, an unfinished one, or neither: 0 and the kIntegrityLock* state, 87 for a
// bad argument, or the file system's error.
DWORD QxIntegrityLockState(const wchar_t* folder, const wchar_t* fileName, DWORD* state);

// TRUE for "\ZQVolTrc.dat" and "\zqvoltrcsnapshot.dat" directly at the root of
// a volume (drive or volume GUID path), without case.
BOOL QxIsFileRestoreSkippedWithoutAddingCounter(const wchar_t* path);
// TRUE for "\System Volume Information", "\RECYCLER" and "\$Recycle.Bin"
// directly at the root of a volume, without case.
BOOL QxIsDirectoryRestoreSkippedWithoutAddingCounter(const wchar_t* path);

// ---- Remote source connections and destination chain connections --------------------------------
// Connects the share folder with the user ("DOMAIN\user", "user" or a user
// principal name; null or empty: the calling identity's own credentials) and
// password (may be null). 0 when the folder is usable: connected now, already
// connected, connected earlier by the same account (after 1219), or not a
// remote path at all; 87 for a null folder; else the last connection error
// (1326 logon failure, 86 wrong password, 53 server not found, 67 share not
// found, 1219 another account's connection is in the way, ...).
DWORD QxConnectRemoteSource(const wchar_t* user, const wchar_t* password, const wchar_t* folder);
// Cancels the connection of the folder (one trailing separator dropped), or
// the drive letter mapped to it. 0 when cancelled or when the folder is not
// remote; 2401 when files stay open after ten tries without force; else the
// cancel error. user only appears in the log.
DWORD QxDisconnectRemoteSource(const wchar_t* folder, BOOL force, const wchar_t* user);
// TRUE when no earlier connection of another account blocks the record's path
// (the connection made by the check stays in place); FALSE with last error
// 1219 when one does, and FALSE for a path that is not remote.
BOOL QxCheckNetPreConnect(const NET_CONN_INFO* info);
// The disk connections of the calling identity with their users; the list is
// cleared first. 0; 259 when there is none; 234 when they do not fit in one
// 16384-byte enumeration; 8 without memory.
DWORD QxGetCurrentConnections(std::vector<NET_CONNECTION_ENTRY>& connections);

// Connects every network folder of the destination's chain (the destination,
// then its previous and its next destinations as their signature files link
// them) and records each connected folder with a reference count under one
// chain id. 0 when the destination itself is usable (neighbours that fail are
// only logged); 87 for a null or empty path or a path, user or password of
// 260 characters or more; else the destination's own error. *chainId (when
// not null) receives the chain id: 0 when no folder of the chain is remote or
// the destination failed.
DWORD QxNetMgrInitDest(const wchar_t* destPath, DWORD* chainId, const wchar_t* user, const wchar_t* password);
// Drops one reference of every folder recorded under the chain id and
// disconnects the folders nobody uses any more. Always 0.
DWORD QxNetMgrDoneInitDest(DWORD chainId);

// ---- Network drive mapping ----------------------------------------------------------------------
// Maps the record's path to the first free drive letter from Z down (user and
// password of the record; its domain is not used). 0 with "X:\" in the buffer;
// 87 for a null record or buffer, or a buffer of fewer than 4 characters; else
// the mapping error.
DWORD QxGetMntPathForRemotePath(const NET_CONN_INFO* info, wchar_t* mountPoint, DWORD capacity);
// As QxDisconnectRemoteSource for the record's path; 87 for a null record.
DWORD QxCutMntPathForRemotePath(const NET_CONN_INFO* info, BOOL force);
// Appends ("X:", remote name) for each network drive of the user's active
// terminal session. 0; 259 when the session has none; else the error of
// finding or impersonating the session. Leaves the thread at the process
// identity.
DWORD QxGetAllMappedDrvPath(const std::wstring& user, MappedDriveList& drives);
// TRUE when some active session sees the drive ("K:" or "K:\") as a network
// drive. Leaves the thread at the process identity.
BOOL QxIsDriveLetterUsedForNet(const wchar_t* drive);

}  // extern "C"
#pragma GCC visibility pop
