#include "Frame/LogHistory.h"

#include <algorithm>
#include <vector>

#include "CoreApiJobs.h"
#include "CoreApiMain.h"
#include "Files.h"
#include "Frame/InstallPath.h"
#include "Helpers.h"
#include "Text.h"

namespace coreapi {
namespace {

constexpr const wchar_t* kHistoryPrefix = L"LogHistory";

std::wstring WithBackslash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder;
}

// The number after the last "LogHistory" of a path; 0 when there is none.
unsigned long HistoryNumber(const std::wstring& path) {
    const size_t at = path.rfind(kHistoryPrefix);
    if (at == std::wstring::npos) return 0;
    unsigned long n = 0;
    for (size_t i = at + std::wcslen(kHistoryPrefix); i < path.size() && iswdigit(path[i]); ++i)
        n = n * 10 + static_cast<unsigned long>(path[i] - L'0');
    return n;
}

}  // namespace

QxLogCfg::QxLogCfg(CModuleLog& log) : m_log(log) {
    std::wstring install;
    if (ReadInstallFolder(&install) == 0) m_installFolder = install + L'\\';
    m_logFolder = m_installFolder.empty() ? std::wstring() : m_installFolder + L"logs";
}

QxLogCfg::QxLogCfg(CModuleLog& log, const std::wstring& installFolder) : m_log(log) {
    std::wstring folder = installFolder;
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    m_installFolder = folder.empty() ? std::wstring() : folder + L'\\';
    m_logFolder = m_installFolder.empty() ? std::wstring() : m_installFolder + L"logs";
}

DWORD QxLogCfg::GetLogFolder(std::wstring* folder) {
    std::vector<plat::DirEntry> entries;
    std::vector<std::wstring> history;
    if (plat::Fs().List(m_logFolder, &entries) == 0) {
        for (const plat::DirEntry& e : entries)
            if (e.info.IsDirectory() && e.name.compare(0, std::wcslen(kHistoryPrefix), kHistoryPrefix) == 0)
                history.push_back(m_logFolder + L"\\" + e.name);
    }
    std::stable_sort(history.begin(), history.end(),
                     [](const std::wstring& a, const std::wstring& b) { return HistoryNumber(a) < HistoryNumber(b); });
    if (history.size() >= 3) {
        DeleteFolderTree(history.front().c_str(), TRUE);
        history.erase(history.begin());
    }
    const unsigned long next = history.empty() ? 0 : HistoryNumber(history.back()) + 1;
    *folder = plat::Format(L"%s\\%s%lu", m_logFolder.c_str(), kHistoryPrefix, next);
    return 0;
}

DWORD QxLogCfg::MoveLogs(const std::wstring& source, const std::wstring& target) {
    static const wchar_t* const fn = L"QxLogCfg::MoveLogs";
    if (source.empty()) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: input source folder is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring from = source, to = target;
    if (!from.empty() && (from.back() == L'\\' || from.back() == L'/')) from.pop_back();
    if (!to.empty() && (to.back() == L'\\' || to.back() == L'/')) to.pop_back();
    from = WithBackslash(from);
    to = WithBackslash(to);
    CreateDirectoryIfMissing(to.c_str());
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(from, &entries);
    bool found = false;
    if (rc == 0) {
        for (const plat::DirEntry& e : entries) {
            if (e.info.IsDirectory() || e.name.size() < 4) continue;
            if (!plat::EqualsNoCase(e.name.substr(e.name.size() - 4), L".log")) continue;
            found = true;
            if (e.name.find(L"activity") != std::wstring::npos) continue;
            const std::wstring a = from + e.name, b = to + e.name;
            if (!MoveFileExW(a, b, MOVEFILE_WRITE_THROUGH))
                m_log.Log(kLogError, GetLastError(), L"%s: Fail to move[%s, %s]", fn, a.c_str(), b.c_str());
        }
        if (!found) rc = ERROR_FILE_NOT_FOUND;
    }
    if (!found) {
        m_log.Log(kLogError, rc, L"%s: Cannot find any log file under[%s]", fn, from.c_str());
        return rc;
    }
    return 0;
}

DWORD QxLogCfg::BackLogs() {
    static const wchar_t* const fn = L"QxLogCfg::BackLogs";
    std::wstring target;
    DWORD rc = GetLogFolder(&target);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to get sub log folder", fn);
        return rc;
    }
    rc = MoveLogs(m_logFolder, target);
    if (rc) m_log.Log(kLogError, rc, L"%s: Fail to move logs", fn);
    return rc;
}

}  // namespace coreapi

extern "C" DWORD QxMoveLogs() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, []() -> DWORD {
        CModuleLog log(L"CoreApi");
        coreapi::QxLogCfg cfg(log);
        cfg.BackLogs();
        return 0;
    });
}
