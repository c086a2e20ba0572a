// The installer's own program file and folder. The program path is a host
// path; "up to the last backslash" cuts at the last separator of either kind.
#pragma once

#include <string>

// The running program's full path (tests may name another).
std::wstring GetInstallerExecutablePath();
// The path up to its last separator, without it; empty when it has none.
std::wstring CutAtLastSeparator(const std::wstring& path);
// Tests: the path GetInstallerExecutablePath answers (empty: the real one).
void SetInstallerExecutablePathForTests(const std::wstring& path);
