// The backup summary of a destination: counts and sizes of its recovery
// points by kind, the recent backup jobs of the history, the latest copy time
// and the space figures of the destination's volume (IBackupSumm).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreApiRestPoints.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// One backup job of the history.
struct BackupInfoSumm {
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    int32_t catalogState = 0;  // kCatalogState*, or 3: catalogs switched off
    uint32_t backupSetFlag = 0;
    std::wstring comment;
    std::wstring status;
    std::wstring backupKind;
    std::wstring date;  // the day
    std::wstring time;  // the start time
    std::wstring size;  // decimal
    std::wstring sessionNumber;

    bool operator==(const BackupInfoSumm&) const = default;
};

constexpr int32_t kCatalogStateDisabled = 3;

// One kind of backup on the destination: "Full", "Incremental" or "Resync".
struct BackupTypeSumm {
    std::wstring backupKind;
    std::wstring count;      // decimal
    std::wstring totalSize;  // decimal
    std::wstring lastTime;   // "yyyy-mm-dd hh:mm:ss" or empty

    bool operator==(const BackupTypeSumm&) const = default;
};

// Status bits of a filter.
constexpr uint32_t kFilterFinished = 0x01;
constexpr uint32_t kFilterFailed = 0x02;
constexpr uint32_t kFilterActive = 0x04;
constexpr uint32_t kFilterCrashed = 0x08;
constexpr uint32_t kFilterCanceled = 0x10;
// Kind bits of a filter.
constexpr uint32_t kFilterFull = 0x01;
constexpr uint32_t kFilterIncremental = 0x02;
constexpr uint32_t kFilterResync = 0x04;

struct BackupInfoFilter {
    uint32_t statusMask = 0;  // a zero mask passes nothing
    uint32_t kindMask = 0;    // a zero mask passes nothing
    std::wstring fromTime;    // "yyyy-mm-dd hh:mm:ss"; empty: no bound
    std::wstring toTime;
};

// Space of a destination's volume, signed decimal texts (bytes; the kinds'
// sizes are the sums of the sessions' data size texts as they stand).
struct BackupDevInfo {
    std::wstring fullSize;
    std::wstring incrementalSize;
    std::wstring resyncSize;
    std::wstring catalogSize;
    std::wstring freeSize;  // free to the caller
    std::wstring totalSize;

    bool operator==(const BackupDevInfo&) const = default;
};

// The status a recovery point of the summary and of the recovery point list
// carries when its session's information file is missing or cannot be read.
// It is counted nowhere and passes no filter.
inline constexpr const wchar_t* kDamagedSessionStatus = L"Damaged";

class IBackupSumm {
public:
    virtual void Release() = 0;
    // Recovery points that did not fail (and are not damaged).
    virtual uint32_t GetRestPointCount() = 0;
    // Of those, the ones that start a backup set.
    virtual uint32_t GetBackupSetCount() = 0;
    // Appends Full, Incremental and Resync: the points passing the filter,
    // data and catalog sizes added, and the latest start. Always 0.
    virtual DWORD GetBackupTypeSummByFilter(BackupInfoFilter filter, std::vector<BackupTypeSumm>& kinds) = 0;
    // Appends Full, Incremental and Resync with every point's data size. Always 0.
    virtual DWORD GetBackupTypeSumm(std::vector<BackupTypeSumm>& kinds) = 0;
    // Every job of the history, newest first.
    virtual DWORD GetBackupInfoSumm(std::vector<BackupInfoSumm>& jobs, const wchar_t* vmInstanceUuid) = 0;
    // The newest jobs of the history passing the filter; maximum < 0: all.
    virtual DWORD GetRecentBackupInfo(BackupInfoFilter filter, std::vector<BackupInfoSumm>& jobs, int32_t maximum,
                                      const wchar_t* vmInstanceUuid) = 0;
    // Space of the record's destination volume (null: the object's destination).
    virtual DWORD GetBackupDevInfo(const NET_CONN_INFO* info, BackupDevInfo& space) = 0;
    // Space of the path's volume (empty: the object's destination).
    virtual DWORD GetBackupDevInfo(const std::wstring& destination, BackupDevInfo& space) = 0;
    // The session a running (or crashed) backup writes, as the job programs
    // record it: its method and the bytes of its session and catalog folders.
    virtual DWORD GetActiveBackupDataSize(const std::wstring& destination, uint32_t* jobMethod, uint64_t* sessionSize,
                                          uint64_t* catalogSize) = 0;
    // The latest "copy date copy time" of the newest day.
    virtual DWORD GetLastSuccessfullCpyTime(std::wstring& copyTime) = 0;

protected:
    ~IBackupSumm() = default;
};

#pragma GCC visibility push(default)
extern "C" {

// The summary object of the destination in *out (also when its recovery
// points cannot be read: it then holds none). 0, 87 or 8.
DWORD CreateIBackupSumm(const NET_CONN_INFO* info, IBackupSumm** out);
// The newest jobs of the machine's history passing the filter
// (maximum 0xFFFFFFFF: all). 0, 87, or 10 when the history cannot be read.
DWORD GetHistoryBackupInfo(const BackupInfoFilter* filter, std::vector<BackupInfoSumm>& jobs, DWORD maximum);

}  // extern "C"
#pragma GCC visibility pop
