// The backup history of the installation and what lives beside it:
//   - <install>\BackupHistory[\<machine>]\BackupInfo<N>.xml: one job's
//     BackupInfoRecord per file, with retention by age or by count;
//   - <install>\Configuration\BackupJob.cfg: the last finished job of each
//     kind, as 52-byte BACKUP_JOB_INFO records;
//   - the SQL Server and Exchange log purge intervals in the registry.
//
// Writers of the history and of BackupJob.cfg serialise on machine-wide
// named mutexes (Records/HistoryFiles.h) and replace files atomically: a
// reader sees the old or the new file, never a torn one, and a history file is
// removed only after the file that replaces it is in place. New history files
// claim their number by taking the name exclusively, so two writers never
// share a number, even one that does not take the lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "CoreFuncsRecords.h"
#include "ModuleLog.h"
#include "Time.h"
#include "WinTypes.h"

static_assert(std::endian::native == std::endian::little, "file records are stored in host order");

// One record of BackupJob.cfg: the last finished job of one kind.
//   offset  0, 4: kind (0 full, 1 incremental, 2 resynchronisation)
//   offset  4, 8: FILETIME of the job's date and time texts (unaligned)
//   offset 12, 22: date text, UTF-16, at most 10 characters and a zero
//   offset 34, 18: time text, UTF-16, at most 8 characters and a zero
// Bytes after each terminating zero are zero.
struct BACKUP_JOB_INFO {
    uint32_t kind;
    uint8_t time[8];
    char16_t date[11];
    char16_t timeText[9];

    uint64_t Time() const {
        uint64_t v;
        std::memcpy(&v, time, sizeof v);
        return v;
    }
    void SetTime(uint64_t v) { std::memcpy(time, &v, sizeof v); }
};
static_assert(sizeof(BACKUP_JOB_INFO) == 52);
static_assert(offsetof(BACKUP_JOB_INFO, time) == 4);
static_assert(offsetof(BACKUP_JOB_INFO, date) == 12);
static_assert(offsetof(BACKUP_JOB_INFO, timeText) == 34);

// Job kinds of BackupJob.cfg and of the history's BackupType texts.
enum : DWORD { kJobKindFull = 0, kJobKindIncremental = 1, kJobKindResync = 2 };

// The FILETIME of a record's date text (year-month-day) and time text
// (hour:minute:second) taken as they stand, without a time-zone conversion;
// 0 when they do not form a valid time.
uint64_t JobTextsToFileTime(const std::wstring& date, const std::wstring& time);

// Owner of one history folder for one call (made on the caller's stack).
class QxBackupHistory {
public:
    // Only the log and the job configuration path: for BackupJob.cfg and the
    // log purge check.
    QxBackupHistory();
    // A history folder (with or without its trailing separator), the retention
    // value (days, or files) and the mode (0 by age, else by count). "Now" of
    // the age test is the time of construction.
    QxBackupHistory(const std::wstring& historyFolder, DWORD retentionValue, DWORD retentionMode);
    QxBackupHistory(const QxBackupHistory&) = delete;
    QxBackupHistory& operator=(const QxBackupHistory&) = delete;

    // ---- History files. REQUIRES: the history lock for GetCurBakInfoFileName.
    // The path of the next history file, numbered one above the highest number
    // kept. The files the retention retires are listed in *retired (not
    // deleted: the caller deletes them once its new file is in place).
    DWORD GetCurBakInfoFileName(std::wstring& name, std::vector<std::wstring>* retired);
    // Nonzero when the file is within the retention age.
    BOOL IsHistoryBakInfoValid(const std::wstring& path);
    // Writes the record as the next history file, then retires what the
    // retention leaves out. Takes the history lock.
    DWORD UpdateHistoryBackupInfo(const BackupInfoRecord& record);
    // Keeps the history from the backup with that session GUID on (with
    // include 0 without that backup's own files) and deletes the older files.
    // 0, 10 for no folder or GUID, 0xFFFFFFFF when no file of the GUID exists.
    // Takes the history lock.
    DWORD ReserveHistoryBackup(const wchar_t* sessGuid, DWORD include);

    // The history file UpdateHistoryBackupInfo wrote last (empty before).
    const std::wstring& LastWrittenFile() const { return m_lastWritten; }

    // ---- BackupJob.cfg
    // Appends the file's whole records to the list: 0, 259 when it holds none,
    // or the error of opening it.
    DWORD GetBackupJobInfo(std::vector<BACKUP_JOB_INFO>& list);
    // Replaces the file with the records in order (atomically).
    DWORD SaveBackupJobInfo(const std::vector<BACKUP_JOB_INFO>& list);
    // Records the job of that kind: replaces the first record of the kind or
    // appends one. Takes the job configuration lock around the read and the
    // rewrite, so that concurrent updates of other kinds are kept.
    DWORD UpdateBackupJobInfo(const std::wstring& date, const std::wstring& time, DWORD kind);
    const std::wstring& JobConfigPath() const { return m_jobConfigPath; }

    // ---- Log purge intervals
    // 1 when a purge is due at now for an interval of days, with the
    // bookkeeping in the two string values of HKLM\keyPath; else 0 (with the
    // error as the thread's last error when the key cannot be had).
    DWORD CheckLogTimeArrived(const FILETIME& now, DWORD days, const std::wstring& keyPath,
                              const wchar_t* expectedValueName, const wchar_t* successValueName);

    // The wait between tries of a history copy (2000 ms); tests shorten it.
    static void SetCopyRetryWait(DWORD milliseconds);
    static DWORD CopyRetryWait();

private:
    void DeleteHistoryFile(const wchar_t* fn, const std::wstring& path);

    CModuleLog m_log;
    FILETIME m_creationTime{};
    std::wstring m_historyFolder;
    DWORD m_retentionValue = 0;
    DWORD m_retentionMode = 0;
    std::wstring m_jobConfigPath;

    int64_t m_nextNumber = 0;  // the number of the name GetCurBakInfoFileName gave
    std::wstring m_lastWritten;
};
