// Recovery points of a backup destination: the recovery point object
// (IRestorePoint) with its records, the sub-session size and the test whether
// a destination holds recovery points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

// One volume or application of a recovery point.
struct BackupItemInfo {
    uint32_t reserved0 = 0;
    uint32_t reserved1 = 0;
    std::wstring itemType;  // "Volume", "Application", ...
    std::wstring displayName;
    std::wstring volumeGuid;
    std::wstring volumeDataSize;    // bytes, decimal
    std::wstring subSessionNumber;  // decimal
    std::wstring catalogPath;       // full path of the item's catalog file
    uint32_t isBootVolume = 0;
    uint32_t isSystemVolume = 0;
    uint32_t skipCatalogCheck = 0;
    uint32_t extra1 = 0;
    uint32_t extra2 = 0;
    uint32_t containsReplica = 0;

    bool operator==(const BackupItemInfo&) const = default;
};

// Catalog states of a recovery point.
constexpr int32_t kCatalogStateNoItem = -1;
constexpr int32_t kCatalogStateFailed = 0;
constexpr int32_t kCatalogStatePresent = 1;
constexpr int32_t kCatalogStateNotYet = 2;

// One recovery point.
struct RestPointInfo {
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    int32_t catalogState = 0;  // kCatalogState*
    uint32_t backupSetFlag = 0;
    std::wstring comment;        // the backup's name
    std::wstring sessionNumber;  // decimal
    std::wstring sessionGuid;
    std::wstring startTime;       // "hh:mm:ss"
    std::wstring copyDate;        // "yyyy-mm-dd" or empty
    std::wstring copyTime;        // "hh:mm:ss" or empty
    std::wstring status;          // "Active", "Failed", "Finished", "Crashed", "Canceled" or empty
    std::wstring backupKind;      // "Full", "Incremental", "Resync" or empty
    std::wstring dataSize;        // kilobytes, decimal
    std::wstring catalogSize;     // bytes, decimal
    std::wstring sessionSubPath;  // the session's folder, ending in "S%010d"
    std::wstring encryptType;
    std::wstring encryptPasswordHash;
    std::vector<BackupItemInfo> backupItems;  // only on request

    bool operator==(const RestPointInfo&) const = default;
};

// The recovery points of one day ("yyyy-mm-dd").
struct RestPointDay {
    std::wstring date;
    std::vector<RestPointInfo> points;

    bool operator==(const RestPointDay&) const = default;
};

// The recovery points of one destination chain, loaded once when the object
// is made (days and their points newest first). Destroyed through Release.
class IRestorePoint {
public:
    virtual void Release() = 0;
    // Appends the days whose points lie between from and to ("yyyy-mm-dd
    // hh:mm:ss" or "mm/dd/yyyy hh:mm:ss"; an empty from has no lower bound,
    // an empty to lets nothing through). withItems: every point of the list
    // gets its items; a point whose items cannot be read is dropped. Always 0.
    virtual DWORD GetRestorePoints(const std::wstring& from, const std::wstring& to, std::vector<RestPointDay>& days,
                                   BOOL withItems) = 0;
    // The first day equal to date; day stays unchanged when there is none. Always 0.
    virtual DWORD GetRestorePointsByDate(const std::wstring& date, RestPointDay& day) = 0;
    // Adds the loaded points to the days of the same date, the other days at the end. Always 0.
    virtual DWORD MergeRestorePoints(std::vector<RestPointDay>& days) = 0;
    virtual BOOL HasRestorePoints() = 0;
    // Appends the items of the session that reference names (its folder, or
    // "S%010d") from its "BackupInfo.XML".
    virtual DWORD GetBackupItem(const std::wstring& destination, const std::wstring& reference,
                                std::vector<BackupItemInfo>& items) = 0;
    // The folder of the session that reference names.
    virtual DWORD GetRestorePointPath(const std::wstring& reference, std::wstring& path) = 0;
    // Appends the recovery points of the backup history (<install>\BackupHistory,
    // or its folder of the virtual machine instance vmInstanceUuid), by day in
    // the order the files were read.
    virtual DWORD GetHistoryRestorePoints(std::vector<RestPointDay>& days, const wchar_t* vmInstanceUuid) = 0;
    // The bytes of the files under the destination's "Catalog" folder.
    virtual DWORD GetCatalogFileSize(uint64_t* size) = 0;

protected:
    ~IRestorePoint() = default;
};

// QxCheckDestContainRecoverPoint: the folder carries no destination signature.
constexpr DWORD kNotBackupDestination = 0xE0000002;

#pragma GCC visibility push(default)
extern "C" {

// ---- Destinations -------------------------------------------------------------------------------
// The drive type of the record's destination path (GetDriveType values) in
// *type. 0, 87 for a null argument, or the reason when the type is 0.
DWORD QxGetBakDestDriveType(const NET_CONN_INFO* info, DWORD* type);

// ---- Recovery points ----------------------------------------------------------------------------
// The recovery point object of the destination in *out. 0; the access
// check's code; 8; 259 when the destination holds no recovery point; 87, 2, 5
// or the library loader's code.
DWORD CreateIRestorePoint(const NET_CONN_INFO* info, IRestorePoint** out);
// The data size in bytes of sub-session subSession of session session. TRUE,
// or FALSE with the reason in the thread's last error (87 for a missing
// argument, 259 when the session has no such sub-session with a size, 2 when
// the destination holds no session of that number).
BOOL QxGetSubSessSize(const wchar_t* destination, DWORD session, DWORD subSession, int64_t* size);
// 0 when the destination holds recovery points; 0xE0000002 when the folder is
// not a backup destination; 259 when it holds none; else the failing step's code.
DWORD QxCheckDestContainRecoverPoint(const NET_CONN_INFO* info);

}  // extern "C"
#pragma GCC visibility pop
