// The tool log of the firewall programs: one UTF-16LE file per calendar month
// in the running user's temporary folder, "<prefix>_<yyyy><mm>.log", lines
// "<yyyy>-<mm>-<dd> <hh>:<mm>:<ss> - |<level word>| <text>\r\n" after the
// byte-order mark of a new file.
//
// The file is opened through the files layer: never through a symbolic link
// (a link planted as the log file is not written through; the line is lost),
// and a new file is its owner's only. Several processes append to one file:
// each line is written whole under an exclusive lock of the file's append
// range, taken before the end is read, so that no two lines meet. Nothing is
// reported to the caller; a line that cannot be written is lost.
#pragma once

#include <string>

constexpr int kToolLogInfo = 0;
constexpr int kToolLogWarning = 1;
constexpr int kToolLogError = 2;

// The program's file prefix ("FirewallSetup", "Zw_SetupShell"); set once at
// start-up, before the first line.
void SetToolLogPrefix(const std::wstring& prefix);

// This month's log file of the running user: the temporary folder
// (plat::UserTempFolder: TMP, else TEMP, else the host's), a trailing backslash, then the monthly name.
std::wstring ToolLogPath();

// Writes one line. format is printf's with the Windows conventions (%s takes
// a wide string); a text of more than 1023 characters is replaced by the
// notice "The input log string is too long. Ignore it(<format>)." at level
// WARNING. filePath, when not null or empty, replaces the monthly file. A
// file path of more than 259 characters is not written (the line is lost).
void WriteToolLog(int level, const wchar_t* filePath, const wchar_t* format, ...);
