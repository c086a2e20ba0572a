// The catalog program's credentials: one 1,024-byte message on the pipe
// "\\.\pipe\CATALOGBUILDER<pid, 8 upper-case hex digits>", served once, to
// the started program alone, right after it started.
#pragma once

#include <string>

#include "CoreApiCatalogJobs.h"
#include "WinTypes.h"

namespace coreapi {

// How long the pipe waits for the catalog program to connect.
constexpr DWORD kCredentialWaitMs = 30000;

// Serves the credential text ("<user>\n<password>", at most 512 UTF-16 units)
// to the process pid: waits at most waitMs for it to connect (a program that
// ends first ends the wait), checks that the connected client is that
// process, and writes the block once. TRUE when the block was written. A
// client that is another process gets nothing, and the pipe is closed. A text
// that does not fit the block is not sent. Every copy of the text is wiped.
BOOL SendCatalogCredentials(const std::wstring& text, DWORD pid, DWORD waitMs = kCredentialWaitMs);

}  // namespace coreapi
