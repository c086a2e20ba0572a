// Opening a document or a web address with the desktop's default program
// (ShellExecute with the verb "open") and the default beep (MessageBeep).
// The opener is xdg-open, started by its absolute path with the target as its
// one argument: no shell ever reads the target. A Windows path is handed over
// as the host path it maps to; anything else (an address) as it stands.
//
// While the data root holds the recorder file (kShellRecorderFile), requests
// are appended to it instead, one line each ("open <target>" or "beep"), and
// nothing is started, so that tests never open windows on the desktop.
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

namespace plat {

inline constexpr const char* kShellRecorderFile = "shell-recorder";

// ShellExecute's answer: greater than 32 when the opener was started (or the
// request recorded), else SE_ERR_FNF (2) for an empty target or a missing
// opener and SE_ERR_NOASSOC (31) when it could not be started.
uintptr_t ShellOpen(const std::wstring& target);

// MessageBeep: the terminal bell on standard error, or a recorded "beep".
BOOL MessageBeep(UINT type);

}  // namespace plat
