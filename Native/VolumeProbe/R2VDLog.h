// CR2VDLog: the program's own log file. Every line is appended as UTF-16LE
// (no byte-order mark) with a header of local time, process and thread id,
// the file opened and closed for each line under one lock.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "WinTypes.h"

class CR2VDLog {
public:
    CR2VDLog();
    explicit CR2VDLog(const wchar_t* path);
    virtual ~CR2VDLog();
    CR2VDLog(const CR2VDLog&) = delete;
    CR2VDLog& operator=(const CR2VDLog&) = delete;

    // Keeps a copy of the path (null: unchanged). 0 when a path is held, 1 otherwise.
    DWORD SetLogFile(const wchar_t* path);
    // The "DebugLevel" value of the engine's QxBackupDll key (created when
    // missing); 9 without a DWORD value. The registry's error, or
    // ERROR_INVALID_DATA for a value of another type.
    DWORD ReadDebugLevel();
    DWORD GetDebugLevel() const { return level_; }
    // One printf-style line (%s takes a wide string). True when the whole line
    // reached the file; false while no path is set.
    bool Write(const wchar_t* format, ...);
    bool WriteV(const wchar_t* format, va_list args);

    static constexpr size_t kLineUnits = 2048;

private:
    std::mutex lock_;
    std::wstring path_;
    bool hasPath_ = false;
    DWORD level_ = 9;
};

// The one logger of the program run.
CR2VDLog& ProbeLog();
