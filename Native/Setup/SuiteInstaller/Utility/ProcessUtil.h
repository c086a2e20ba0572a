// Finding and ending processes by program name and, optionally, by the folder
// or file they run from. Every process of the machine is seen (no limit on
// their number); a path matches an image inside that folder, or that file, by
// whole components without regard to case; a process found is held by its own
// descriptor, so ending it never reaches a process that reused its id.
#pragma once

#include <string>
#include <vector>

#include "ProcessSnapshot.h"
#include "WinTypes.h"

struct ProcessEntry {
    DWORD processId = 0;  // the id 0 is recorded as -2
    std::wstring exeFile;
    std::wstring imagePath;  // device form; empty when the process could not be inspected
    plat::ProcessSnapshotEntry held;
};

int IsProcessRunning(const wchar_t* name, const wchar_t* path);
int KillProcesses(const wchar_t* name, const wchar_t* path);
size_t SnapshotProcesses(std::vector<ProcessEntry>* entries);
int EnableDebugPrivilege();
int TerminateProcessEntry(ProcessEntry& entry);
void DevicePathToDosPath(const std::wstring& devicePath, std::wstring* out);
// The program-name rule: equal without case, and a name given with ".exe"
// also names the host's program without it.
bool ProgramNameMatches(const std::wstring& given, const std::wstring& exeFile);
// The path rule: the image lies in the folder path names, or is that file.
bool ImageMatchesPath(const std::wstring& dosImagePath, const std::wstring& path);
