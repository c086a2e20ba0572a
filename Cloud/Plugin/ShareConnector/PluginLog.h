// The file-share plug-in's rolling log "NTFSPluginLog": files NTFSPluginLog0.log
// to NTFSPluginLog20.log in <home>\Plugin\NTFSPlugin\Log, mutex
// "NTFSPLUGIN_LOG_MUTEX", level [DEBUG] Value of
// <home>\Plugin\NTFSPlugin\Config\NTFSPluginConfig.ini (default 0), raised by
// the initialisation documents. The current file stays open between lines;
// lines carry the thread id in decimal.
//
// Each plug-in object holds one reference from construction to destruction;
// the log goes with the last one. The object classes and services use it
// without a reference, through PluginLog().
#pragma once

#include <string>

#include "RollingLog.h"

// Takes a reference on the process-wide plug-in log, creating it for home
// (empty: the folder of the plug-in library) on first use.
CRollingLog* AcquirePluginLog(const std::wstring& home);
// Drops a reference; the last one destroys the log.
void ReleasePluginLog();
// The live log, or null when no plug-in object holds it.
CRollingLog* PluginLog();

// Level-gated writes through PluginLog(); nothing happens without a log.
void LogAt(int level, const std::wstring& text);
inline void LogAlways(const std::wstring& text) { LogAt(0, text); }
