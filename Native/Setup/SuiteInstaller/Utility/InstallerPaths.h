// The installer's own program file and folder. The program path is a host
// path; "up to the last backslash" cuts at the last separator of either kind.
#pragma once

#include <string>

// The running program's full path (tests may name another).
std::wstring GetInstallerExecutablePath();
// The path up to its last separator, without it; empty when it has none.
std::wstring CutAtLastSeparator(const std::wstring& path);
// A host path below a drive's host folder in its Windows form ("C:\..."),
// any other path as it is: what the installer names below it stays as long
// as on Windows, however long the data root that holds the drives is.
std::wstring WindowsFormOf(const std::wstring& hostPath);
// Tests: the path GetInstallerExecutablePath answers (empty: the real one).
void SetInstallerExecutablePathForTests(const std::wstring& path);
