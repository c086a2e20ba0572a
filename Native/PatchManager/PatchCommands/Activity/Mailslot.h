// Sending one activity record to one mailslot.
#pragma once

#include <string>

#include "WinTypes.h"

namespace patch {

// The mailslots of the web services, in the order they are written, and the agent's.
extern const wchar_t* const kWebServiceMailslots[4];
extern const wchar_t* const kAgentMailslot;

// 0 written, 2 the mailslot could not be opened, 4 the write failed; each
// failure with its error line.
int SendMailslotRecord(const std::wstring& mailslot, const void* record, DWORD length);

}  // namespace patch
