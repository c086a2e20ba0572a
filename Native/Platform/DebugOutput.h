// Debugger output: the text a module hands to a debugger that may be
// listening. Nobody listens on a host unless the environment says so
// (NOX_DEBUG_OUTPUT=1), and then the lines go to standard error; otherwise
// they are dropped, as they are on a machine where no debugger runs.
#pragma once

#include <string>

namespace plat {

// True when NOX_DEBUG_OUTPUT names a listener (any value but empty or "0"),
// read once per process.
bool IsDebugOutputListened();
// One line to the listening debugger, if any. Never throws.
void OutputDebugString(const std::wstring& text) noexcept;

}  // namespace plat
