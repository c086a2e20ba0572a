/*
 * Shares one rolling log among the plug-in objects of a process. The first acquire builds the
 * folders, reads the level and creates the log, later ones only add a reference, and the release
 * that brings the count to zero deletes it. Acquire and release run under one mutex, so creation
 * and deletion cannot overlap.
 */
#include "PluginLog.h"

#include <mutex>

#include "Files.h"
#include "Ini.h"
#include "Module.h"
#include "Process.h"

namespace {
std::mutex g_logLock;
CRollingLog* g_log = nullptr;

std::wstring PluginBaseFolder(const std::wstring& home) {
    if (!home.empty()) return home;
    std::wstring module = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&AcquirePluginLog));
    if (!module.empty()) return module;
    std::wstring temp;
    if (!plat::GetEnv(L"TMPDIR", &temp) || temp.empty()) temp = L"/tmp";
    return temp;
}
}  // namespace

CRollingLog* AcquirePluginLog(const std::wstring& home) {
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_log) {
        g_log->AddRef();
        return g_log;
    }
    std::wstring folder = PluginBaseFolder(home);
    // Each round appends to folder and creates the result, parent before child: /tmp becomes
    // /tmp\Plugin, then /tmp\Plugin\NTFSPlugin.
    for (const wchar_t* level : {L"\\Plugin", L"\\NTFSPlugin"}) {
        folder += level;
        plat::Fs().CreateDirectory(folder, 0700);
    }
    std::wstring config = folder + L"\\Config";
    plat::Fs().CreateDirectory(config, 0700);
    RollingLogSettings settings;
    settings.folder = folder + L"\\Log";
    plat::Fs().CreateDirectory(settings.folder, 0700);
    settings.stem = L"NTFSPluginLog";
    settings.mutexName = L"NTFSPLUGIN_LOG_MUTEX";
    settings.level =
        static_cast<int>(plat::GetPrivateProfileInt(L"DEBUG", L"Value", 0, config + L"\\NTFSPluginConfig.ini"));
    settings.highestFile = 20;
    settings.keepOpen = true;
    settings.threadTag = true;
    try {
        g_log = new CRollingLog(settings);
    } catch (...) {
        // A log that cannot be built leaves null, which LogAt skips: the plug-in runs on without
        // logging and the next acquire tries again.
        g_log = nullptr;
    }
    return g_log;
}

void ReleasePluginLog() {
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_log && g_log->Release() == 0) {
        delete g_log;
        g_log = nullptr;
    }
}

CRollingLog* PluginLog() { return g_log; }

void LogAt(int level, const std::wstring& text) {
    // Lines are written while a plug-in object holds the log, so the pointer
    // read here stays valid for the call.
    if (CRollingLog* log = g_log) log->LogAtLevel(level, text);
}
