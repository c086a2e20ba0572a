// The activity-log transfer file that the central management service takes:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <ActivityLogTransfer>
//   <Log Sequence=".." Time="yyyy/mm/dd hh:mm:ss" Severity=".." JobNo=".." MessageID=".." Job=".." Message=".."/>
//   ...
//   </ActivityLogTransfer>
// One <Log> per record of the activity log library's transfer (ActivitySync.h),
// in the order appended; its texts come from the record's line of the log.
#pragma once

#include <string>

#include "ActivitySync.h"
#include "WinTypes.h"

extern "C" {

// Writes an empty transfer file at path, replacing one that exists: 0, or the
// files layer's error.
DWORD InitActivityLogTransXML(const std::wstring& path);
// Appends the record's entry to the transfer file at path. 0; 87 for a null
// record; 13 (ERROR_INVALID_DATA) when the file is not a transfer file or the
// record's line is not the entry it names; the files layer's error.
DWORD InsertActiveSyncLog2XML(std::wstring path, const ActivitySyncRecord* record);

}  // extern "C"
