// The installer's one log: SuiteInstaller.log, UTF-16LE with a byte-order
// mark, one line per message ("YYYY-MM-DD hh:mm:ss | <prefix><text>\r\n").
// Lines logged while it is not open are dropped. Each line is appended under
// an exclusive open of the file; lines of the process's threads are written
// one at a time, so none is lost to another's open.
#pragma once

#include <mutex>
#include <string>

#include "WinTypes.h"

enum SetupLogLevel : int {
    kSetupLogInfo = 0,
    kSetupLogWarning = 1,
    kSetupLogError = 2,
    kSetupLogPlain = 9999,  // no prefix (the banner)
};

class CSetupLog {
public:
    virtual ~CSetupLog() = default;
    // 0 (also when already open: the first folder stays); 87 for an empty
    // folder; the file's creation error.
    DWORD Open(const wchar_t* folder);
    void Write(const wchar_t* text, int level);
    void WriteFormat(int level, const wchar_t* format, ...);
    std::wstring Path();

private:
    std::mutex m_lock;
    bool m_open = false;
    std::wstring m_path;
};

DWORD InitSetupLog(const wchar_t* folder);
void CloseSetupLog();
std::wstring GetSetupLogPath();
// printf with the Windows conventions (%s takes a wide string).
void LogMessage(int level, const wchar_t* format, ...);
void LogText(int level, const wchar_t* text);
inline void LogText(int level, const std::wstring& text) { LogText(level, text.c_str()); }
