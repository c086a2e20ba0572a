// The log lines of a file's metadata: to the session's log, nothing when the
// session has none.
#pragma once

#include <string>

#include "Log/GLLog.h"
#include "Session/CloudSessionContext.h"

namespace metadata_log {

inline void Error(const CloudSessionContext& context, const std::wstring& text) {
    if (context.log) context.log->Log(text);
}
inline void Verbose(const CloudSessionContext& context, const std::wstring& text) {
    if (context.log) context.log->LogVerbose(text);
}
inline void Debug(const CloudSessionContext& context, const std::wstring& text) {
    if (context.log) context.log->LogDebug(text);
}

}  // namespace metadata_log
