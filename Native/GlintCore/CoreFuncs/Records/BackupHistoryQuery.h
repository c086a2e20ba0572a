// Queries of the backup history (<install>\BackupHistory and its subfolders,
// one BackupInfoRecord per history file): the history read newest first and
// the newest finished backup of a job method.
#pragma once

#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "CoreFuncsRecords.h"
#include "ModuleLog.h"
#include "Time.h"
#include "WinTypes.h"

class QxBackupInfo {
public:
    // The backup history files of the history folder tree (names
    // "BackupInfo*.xml", no case). 0, the installation path's error, or the
    // error of reaching the history folder. A folder that cannot be listed
    // ends the walk; the list keeps what was found until then.
    static DWORD GetHistoryBackupFiles(CModuleLog& log, std::vector<std::wstring>& files);
    // One record per readable history file, in listing order; 0, or 259 when
    // none could be read.
    static DWORD GetHistoryBackupInfo(CModuleLog& log, std::vector<BackupInfoRecord>& records);
    // The newest record with Status "Finished" and the job method's BackupType
    // ("Full" 0, "Incremental" 1, "Resync" 2, empty for any other method),
    // both compared without case. 0, the history's error, or 1168.
    static DWORD GetLatestSucceedBackupInfo(CModuleLog& log, BackupInfoRecord& out, DWORD jobMethod);
};

// True when record a is newer than record b by their Date and Time texts
// ("year-month-day" or "month/day/year", "hour:minute:second").
bool IsNewerBackupInfo(const BackupInfoRecord& a, const BackupInfoRecord& b);
// An empty text leaves the outputs as they are; any other sets all three,
// 0 when the text has not both separators.
void ParseBackupDate(const std::wstring& date, WORD& year, WORD& month, WORD& day);
void ParseBackupTime(const std::wstring& time, WORD& hour, WORD& minute, WORD& second);
