// CloudGate's own log: the process-wide rolling log "GLLog" in <home>\VTQ\Log,
// files GLLog0.log to GLLog10.log, named mutex "GL_LOG_MUTEX", level from
// [DEBUG] Value of VTQConfig.ini (default 1) read once at construction.
//   Log        always (error lines)
//   LogVerbose when the level is above 1 (information)
//   LogDebug   when the level is above 2 (detail)
#pragma once

#include <cstdint>
#include <string>

#include "RollingLog.h"

class CGLLog : public CRollingLog {
public:
    // The process-wide instance; the first call constructs it with the folder
    // (empty: GetLogFolder), later calls ignore the argument.
    // THREAD SAFETY: creation and release are serialised; the library creates
    // the instance before its components run and releases it after they end.
    static CGLLog* Instance(const std::wstring& folder = std::wstring());
    // Deletes the instance; a later Instance constructs a new one.
    static void Release();
    // Tests: the size at which instances constructed from now on rotate
    // their files (0 restores 10 MiB).
    static void SetRotateSizeForTesting(uint64_t bytes);

    void Log(const std::wstring& text) { LogAlways(text); }
    void LogVerbose(const std::wstring& text) { LogLevel2(text); }
    void LogDebug(const std::wstring& text) { LogLevel3(text); }

private:
    explicit CGLLog(const RollingLogSettings& settings) : CRollingLog(settings) {}
};
