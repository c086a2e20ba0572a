// The activity log library: the user-visible activity messages of jobs and
// the engine, and the texts of the storage error codes, by message id.
//
// Loaded by name (libLog.so, beside the engine's libraries); its callers bind
// the exports below with the signatures of the PFN_ types. All texts are wide
// (wchar_t) strings.
//
// Storage: every entry is one line appended to the file "Activity.log" in the
// "Logs" folder of the data root, in UTF-16LE with a byte-order mark:
//   yyyy/mm/dd hh:mm:ss <TAB> severity <TAB> job number <TAB> message id <TAB> job text <TAB> message
// The message is the id's text with the entry's arguments filled in. Writers
// of all processes append whole lines under a lock of the file.
#pragma once

#include <cstdarg>

#include "WinTypes.h"

extern "C" {

// A job's activity entry: (job text or null, severity 0..2, job number,
// message id, the arguments in the order and types the id's text expects:
// wide strings as const wchar_t*, numbers as 32-bit values). 0 when the entry
// was written, else a Win32 error code.
DWORD JobLogActivityEx(const wchar_t* text, DWORD severity, DWORD number, DWORD messageId, va_list args);
// The same with the arguments following in place.
DWORD JobLogActivity(const wchar_t* text, DWORD severity, DWORD number, DWORD messageId, ...);
// An engine activity message: (severity, message id, its one text argument or null).
DWORD LogActivity(DWORD severity, DWORD messageId, const wchar_t* text);
// Copies the text of a message id into buffer (capacity in characters, always
// terminated; cut when longer); unknown ids give a text naming the id.
// Returns the characters copied.
DWORD JobLoadString(DWORD messageId, wchar_t* buffer, DWORD capacity);

}  // extern "C"

using PFN_JobLogActivityEx = decltype(&JobLogActivityEx);
using PFN_JobLogActivity = decltype(&JobLogActivity);
using PFN_LogActivity = decltype(&LogActivity);
using PFN_JobLoadString = decltype(&JobLoadString);
