// The log mover: the installation's log files go into a numbered history
// folder "<install>\logs\LogHistory<N>", at most three of which are kept.
#pragma once

#include <string>

#include "ModuleLog.h"
#include "WinTypes.h"

namespace coreapi {

class QxLogCfg {
public:
    // The installation folder comes from QxGetInstallPath (empty when it fails).
    explicit QxLogCfg(CModuleLog& log);
    // Tests: another installation folder.
    QxLogCfg(CModuleLog& log, const std::wstring& installFolder);

    // GetLogFolder, then MoveLogs from the log folder into it. 0 or a Win32 code.
    DWORD BackLogs();
    // The next history folder; deletes the lowest when three or more exist. 0.
    DWORD GetLogFolder(std::wstring* folder);
    // Moves every "*.log" whose name does not contain "activity" from source
    // into target (created), never replacing. 0; 87 for an empty source; the
    // search's error when no file matches.
    DWORD MoveLogs(const std::wstring& source, const std::wstring& target);

    const std::wstring& LogFolder() const { return m_logFolder; }

private:
    CModuleLog& m_log;
    std::wstring m_installFolder;  // with one trailing backslash; empty when unknown
    std::wstring m_logFolder;      // m_installFolder + "logs"
};

}  // namespace coreapi
