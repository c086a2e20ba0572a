// ARCHIVE_JOB_REC: one archive job record of a destination's archive
// information database ("ARchiveInfoDB.xml"): one backup session queued for
// archive and the schedule status of its archive job. Copied by value; each
// string is owned by its record. Lists of records are std::vector and pass
// between CoreFuncs and CoreApi, which share one run-time library.
#pragma once

#include <cstdint>
#include <string>

struct ARCHIVE_JOB_REC {
    // Time of the last status change, UTC (GetSystemTime); Year 0 while none
    // was recorded (a newly queued record).
    uint32_t Hour = 0;
    uint32_t Minute = 0;
    uint32_t Second = 0;
    uint32_t Day = 0;
    uint32_t Month = 0;
    uint32_t Year = 0;
    uint32_t Tag = 0;        // 3 when queued; nothing reads it
    uint32_t JobMethod = 0;  // method of the backup job that queued the session
    uint32_t Status = 0;     // schedule status of the session's archive job
    std::wstring Path;       // folder of the backup session
    std::wstring Id;         // session number, decimal text
    std::wstring ArchiveDataSize;  // decimal text; "0" when queued
    std::wstring CopyDataSize;     // decimal text; "0" when queued
    uint32_t CompressionFlag = 0;  // dwCompressionLevel of the job script that last set the status
    uint32_t IsEncrypted = 0;      // dwEncryptionEnabled of that job script
    uint32_t ScheduleCount = 0;    // BackupsPerArchive in force when the session was queued
    uint32_t ArchiveJobID = 0;     // ulShrMemID of that job script
    uint32_t DestType = 0;         // 4: disk destination; other values: cloud
    std::wstring DestPath;         // disk destination path, or cloud bucket name
    std::wstring DestUser;         // disk destination user, or cloud vendor user

    bool operator==(const ARCHIVE_JOB_REC&) const = default;
};
