// The job folder of a running job, <install>\BIN\temp\Job<id>\, with its job
// context JobContext.bin (2,072 bytes) and the masked plain copy of its job
// script JobScript.xml: what a caller needs to find the job again after it
// restarted (QxRetrieveActiveJobs). Folders 0700, files 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreApiJobScript.h"
#include "WinTypes.h"

namespace coreapi {

struct JobContext {
    uint32_t ulJobId;
    uint32_t ulParam;
    uint32_t ulJobType;
    uint32_t ulProcessId;
    uint32_t ulMonitorId;
    uint32_t ulJobAttribute;
    char16_t wszNodeName[512];              // at most 511 characters, zero-padded
    char16_t wszLauncherInstanceUUID[512];  // at most 511 characters, zero-padded
};
static_assert(sizeof(JobContext) == 2072);
static_assert(offsetof(JobContext, wszNodeName) == 24);
static_assert(offsetof(JobContext, wszLauncherInstanceUUID) == 1048);

// <install>\BIN\temp\ (with the trailing backslash). 0 or the error of the
// installation path.
DWORD JobFoldersRoot(std::wstring* root, DWORD capacity = 260);
// <root>Job<id>
std::wstring JobFolderOf(const std::wstring& root, uint32_t jobId);

// Writes the job folder; with a record also its plain copy. 0, or -1 with
// the folder removed (a folder left from before with the same id included).
int SaveJobContext(const JobContext* context, const _QXJOBSCRIPT* record);
// Removes the job id's folder. 0 or -1.
int RemoveJobContext(uint32_t jobId);
// Removes the folder and everything in it; the result of removing the folder.
BOOL DeleteRecursiveDirectory(const wchar_t* folder);
// True for the programs that run jobs ("JobEngine.exe" and its kind; the
// names are compared without case and with or without ".exe").
bool IsJobProcessImage(const wchar_t* imageName);

// Reads a job folder's context. 0, or the read's error (ERROR_HANDLE_EOF for
// a short file).
DWORD ReadJobContext(const std::wstring& folder, JobContext* context);
// True when the job folder's context names a job program that still runs.
bool JobFolderIsLive(const std::wstring& folder);

}  // namespace coreapi
