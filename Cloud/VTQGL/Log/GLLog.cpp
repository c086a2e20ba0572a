#include "GLLog.h"

#include <mutex>

#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"

namespace {
std::mutex g_logLock;
CGLLog* g_log = nullptr;
uint64_t g_rotateSizeForTesting = 0;  // guarded by g_logLock; 0: the real size
}  // namespace

void CGLLog::SetRotateSizeForTesting(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_rotateSizeForTesting = bytes;
}

CGLLog* CGLLog::Instance(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_log) return g_log;
    RollingLogSettings settings;
    settings.folder = folder.empty() ? GetLogFolder() : folder;
    settings.stem = L"GLLog";
    settings.mutexName = L"GL_LOG_MUTEX";
    settings.level = GetDebugLevel();
    settings.highestFile = 10;
    if (g_rotateSizeForTesting) settings.rotateSize = g_rotateSizeForTesting;
    try {
        g_log = new CGLLog(settings);
    } catch (...) {
        g_log = nullptr;
    }
    return g_log;
}

void CGLLog::Release() {
    std::lock_guard<std::mutex> hold(g_logLock);
    delete g_log;
    g_log = nullptr;
}
