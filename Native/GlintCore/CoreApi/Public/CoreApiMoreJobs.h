// Further job exports: the patch job, version queries of the virtualisation
// kits, the scheduled-export counter, two detail queries that log their
// failures, the archive cache hand-over, the disk onlining and the SQL Server
// instance list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "WinTypes.h"

// One SQL Server instance of QxGetSQLInstance.
struct SQL_INSTANCE_ENTRY {
    uint32_t dwNumber;
    std::wstring name;
};

#pragma GCC visibility push(default)
extern "C" {

// Runs the command line (its program by absolute path, never through a shell
// or a search path; its arguments split as the system's command lines are,
// each passed as one argument) in CoreApi's folder and waits for it: the
// program's exit code, or the start's error (2 for a missing program, 161 for
// a program that is not given by absolute path, 87 for an empty line).
DWORD QxRunPatchJob(const wchar_t* commandLine);

// The kits' versions; each out argument may be null and keeps 0xFFFFFFFF
// when the kit does not say. CoreFuncs' result.
DWORD QxGetVddkVersionAPI(DWORD* major, DWORD* minor, DWORD* build, void* unused);
DWORD QxGetVixVersionAPI(DWORD* major, DWORD* minor, DWORD* build, void* unused);

// The scheduled-export manager's calls.
DWORD QxEnableShExp(DWORD enable);
DWORD QxCheckShExpBackupNum(int64_t number);
DWORD QxAddSucceedBackupNum();

// CoreFuncs' queries, with their failures logged.
DWORD QxIGetBackupDetails(BackupInfoRecord* record, const wchar_t* destination, DWORD sessionNumber, void* unused);
DWORD QxIGetSessPwdFromKeyMgmtBySessNum(wchar_t* buffer, DWORD* size, const wchar_t* destination, DWORD sessionNumber);

// The archive cache hand-over of CoreFuncs.
std::wstring QxIGetArchiveCacheFileName4Trans();
DWORD QxIDeleteArchiveCacheFileTrans();

// Brings every disk of the host that the kernel holds offline back online,
// through RecoveryCore's disk onlining (RcOnlineDisks of libRecoveryCore.so
// beside CoreApi, bound by name at each call). No arguments: the callers
// want every offline disk back and RecoveryCore finds them itself. Its
// result as is (0 when every offline disk came back or none was offline,
// else the first failure's code); 126 when RecoveryCore cannot be loaded,
// 127 when it lacks the operation.
DWORD QxOnlineDisks();

// Empties the list and gives the two fixed instances "MSSQLSERVER" and "MSSQL_INST2". 0.
DWORD QxGetSQLInstance(std::vector<SQL_INSTANCE_ENTRY>& instances);

}  // extern "C"
#pragma GCC visibility pop
