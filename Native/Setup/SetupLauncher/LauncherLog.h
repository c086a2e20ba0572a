// SetupLauncher's log: each message is appended to the log file as one line,
// "<year>-<month>-<day> <hour>:<minute>:<second>", a tab, the text (numbers
// without leading zeros), and written to the console. The file is opened for
// each message (never through a link) and the line appended under the files
// layer's append lock (plat::AppendLocked), so the log grows across runs and
// lines of processes that log at once never overwrite each other.
// Messages are cut at 5200 characters. Secrets never reach it: callers log
// asterisks in their place.
#pragma once

#include <string>

class CLauncherLog {
public:
    // Until SetFile is called messages go to the console alone.
    void SetFile(const std::wstring& path) { m_path = path; }
    const std::wstring& File() const { return m_path; }
    void Log(const wchar_t* format, ...);

private:
    std::wstring m_path;
};
