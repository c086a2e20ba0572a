// The activity-log transfer to the central management service: an XML file of
// the activity entries not yet transferred (or of all of them), made from the
// activity log library's transfer records, handed over by path and removed
// after the transfer. A failure removes the file, so that a half-filled file
// is never handed over; the records fetched until then count as transferred.
#pragma once

#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {

// The entries not yet transferred appended to the transfer file (made when
// missing); *path gets its path. 0, or 1 on any failure.
DWORD GetNoxActiveLogTransFileXML(std::wstring& path);
// Every entry of the log in a new transfer file. 0, or 1 on any failure.
DWORD GetFullNoxActiveLogTransFileXML(std::wstring& path);
// Removes the transfer file. Always 0.
DWORD DelNoxActiveLogTransFileXML();

}  // extern "C"
#pragma GCC visibility pop
