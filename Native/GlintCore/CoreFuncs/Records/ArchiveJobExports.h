// The exports of the archive information database: queueing a backup session
// for archive and the decisions about it (called by job processes), and the
// schedule status updates, status queries and the clearing of pending jobs
// that CoreApi's archive exports pass on. Also the registry volume list
// "VolumeListForFull" (HKLM "SOFTWARE\ZQ\ZQ Lumeno Nox\QxArchiveDLL", a
// REG_MULTI_SZ), which the clearing fills and a successful queueing deletes,
// and the release of a session's archive lock through SessionKeeper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ArchiveInfoDbXml.h"
#include "ArchiveJobScript.h"
#include "CoreFuncsRecords.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kQxArchiveDllKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxArchiveDLL";
inline constexpr const wchar_t* kVolumeListForFull = L"VolumeListForFull";

// Takes the session's archive lock through SessionKeeper and releases it.
// The lock result; 126 when SessionKeeper cannot be loaded, 127 when it lacks
// CreateIQxSessLck.
DWORD DoReleaseSessionLock(const std::wstring& destination, DWORD sessionNumber);
// SessionKeeper's file (tests point it elsewhere; empty: the installed one).
void SetSessionKeeperPathForTests(const std::wstring& path);

// VolumeListForFull: read (0, or 8, 13, or the registry's error), merged with
// new volumes (the new ones first, then the old ones not among them), and the
// machine's fixed volumes.
DWORD ReadVolumeListForFull(std::vector<std::wstring>& volumes);
DWORD MergeVolumeListForFull(const std::vector<std::wstring>& volumes);
void ListFixedVolumes(std::vector<std::wstring>& volumes);
