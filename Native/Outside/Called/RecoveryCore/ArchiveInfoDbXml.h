// RecoveryCore: the archive information database of a backup destination
// ("ARchiveInfoDB.xml" in its root folder) and the archive settings
// ("ArchiveConfiguration.xml" of the installation), with their reader and
// writer.
//
// Database file form (UTF-8, written whole, replaced atomically):
//   <ArchiveInfoDB BackupCounter=".." LastCountedSession="..">
//     <JobList><Job Hour=".." ... DestUser=".."/>...</JobList>...
//   </ArchiveInfoDB>
// Every field of ARCHIVE_JOB_REC is one attribute of <Job>, by its own name.
// Settings file form: <ArchiveConfiguration BackupsPerArchive=".."
// ArchiveEnabled=".."/>; the two values may also be child elements holding
// the number as text.
//
// Both files are outside input: read up to kMaxArchiveInfoDbFileSize, without
// network access, document type or entity expansion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

// ARCHIVE_JOB_REC: one backup session queued for archive and the schedule
// status of its archive job. Copied by value; each string is owned by its
// record. Lists of records are std::vector and pass between CoreFuncs and
// CoreApi, which share one run-time library.
struct ARCHIVE_JOB_REC {
    // Time of the last status change, UTC (GetSystemTime); Year 0 while none
    // was recorded (a newly queued record).
    uint32_t Hour = 0;
    uint32_t Minute = 0;
    uint32_t Second = 0;
    uint32_t Day = 0;
    uint32_t Month = 0;
    uint32_t Year = 0;
    uint32_t Tag = 0;              // 3 when queued; nothing reads it
    uint32_t JobMethod = 0;        // method of the backup job that queued the session
    uint32_t Status = 0;           // schedule status of the session's archive job
    std::wstring Path;             // folder of the backup session
    std::wstring Id;               // session number, decimal text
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

struct ARCHIVE_INFO_DB {
    std::vector<std::vector<ARCHIVE_JOB_REC>> JobLists;  // records oldest first
    uint32_t BackupCounter = 0;                          // backups counted since the last session submitted
    uint32_t LastCountedSession = 0;                     // session number counted last

    bool operator==(const ARCHIVE_INFO_DB&) const = default;
};

struct ARCHIVE_CONFIG {
    uint32_t BackupsPerArchive = 0;  // every N-th backup session is submitted
    uint32_t ArchiveEnabled = 0;     // 0: archiving disabled
};

inline constexpr const wchar_t* kArchiveInfoDbFileName = L"ARchiveInfoDB.xml";
constexpr uint64_t kMaxArchiveInfoDbFileSize = 64ull << 20;

extern "C" {

// Writes folder\ARchiveInfoDB.xml from the content: a temporary file beside
// it, flushed and renamed over the old one. 0, 87, 8 or the files layer's error.
DWORD WriteArchiveInfoDb(const wchar_t* folder, const ARCHIVE_INFO_DB* content);
// Reads folder\ARchiveInfoDB.xml into *content (replaced whole): exactly what
// the writer was given. 0; 2 when there is no file; 13 for a file not of this
// form (the content is then unchanged); 87, 8, 223 or the files layer's error.
DWORD ReadArchiveInfoDb(const wchar_t* folder, ARCHIVE_INFO_DB* content);
// Reads the two settings from the file at path; a value the file does not
// hold is left as it was. 0; 2 when there is no file; 13, 87 or the files
// layer's error (the settings are then unchanged).
DWORD ReadArchiveConfig(const wchar_t* path, ARCHIVE_CONFIG* config);

}  // extern "C"
