/*
 * Creates the process's shared log on first use and formats messages for logs that may be absent.
 */
#include "CoreFuncsMain.h"

#include "ExportLog.h"
#include "Text.h"

CModuleLog& CfLog() {
    // The object is not deleted, so code that runs during process exit can still log.
    static CModuleLog* log = new CModuleLog(L"CoreFuncs", nullptr, TRUE);
    return *log;
}

void LogCoreFuncsEscape(const plat::ExportEscape& escape) { LogExportEscape(CfLog(), escape); }

void LogFormattedTo(CModuleLog* log, DWORD level, DWORD code, size_t maxChars, const wchar_t* format, va_list args) {
    if (!log) return;
    const std::wstring text = plat::FormatV(format, args, maxChars);
    log->LogText(level, code, text.c_str());
}
