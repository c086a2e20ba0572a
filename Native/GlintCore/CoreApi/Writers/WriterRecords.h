// Records shared by the writer metadata code: a writer's file description and
// the Exchange writer's paired log and checkpoint files.
#pragma once

#include <cstdint>
#include <string>

namespace coreapi {

// One file description of a writer component.
struct FileElement {
    std::wstring m_wsFilePath;      // the path as the writer gives it
    std::wstring m_wsExpandedPath;  // with environment variables expanded (at most 260 characters)
    std::wstring m_wsFileDesc;      // the file name pattern, may hold wildcards
    bool m_bIsRecursive = false;

    bool operator==(const FileElement&) const = default;
};

// A log file name pattern and the checkpoint file of the same folder, with
// the checkpoint's current log generation.
struct LogInfo {
    uint64_t m_LogSeqNumber = 0;
    std::wstring m_strLogsPath;  // folder "\" log file name pattern
    std::wstring m_strchkPath;   // folder "\" checkpoint file name

    bool operator==(const LogInfo&) const = default;
};

}  // namespace coreapi
