#include "DataSync/SyncCommon.h"

#include <algorithm>

#include "Errors.h"
#include "HostServices/ProductSettings.h"
#include "Text.h"

namespace datasync {

std::wstring JoinSyncPath(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

DWORD GetInstallPathForSync(std::wstring& path) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD rc = QxGetInstallPath(buffer, MAX_PATH);
    if (rc) return rc;
    path = buffer;
    return ERROR_SUCCESS;
}

DWORD CSyncMutexLock::Lock(const wchar_t* name) {
    Unlock();
    const DWORD rc = plat::NamedMutex::Create(name, false, &m_mutex);
    if (rc != ERROR_SUCCESS || !m_mutex) {
        m_mutex.reset();
        SetLastError(rc ? rc : ERROR_INVALID_HANDLE);
        return 1;
    }
    const DWORD wait = m_mutex->Wait(INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        const DWORD error = GetLastError();
        m_mutex.reset();
        SetLastError(error ? error : ERROR_GEN_FAILURE);
        return 1;
    }
    m_held = true;
    return 0;
}

void CSyncMutexLock::Unlock() {
    if (m_held) m_mutex->Release();
    m_held = false;
    m_mutex.reset();
}

DWORD ListFolder(const std::wstring& folder, std::vector<plat::DirEntry>* entries) {
    const DWORD rc = plat::Fs().List(folder, entries);
    if (rc) return rc;
    std::sort(entries->begin(), entries->end(), [](const plat::DirEntry& a, const plat::DirEntry& b) {
        const int c = plat::CompareNoCase(a.name, b.name);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return ERROR_SUCCESS;
}

DWORD ListFilesLike(const std::wstring& folder, const wchar_t* prefix, const wchar_t* suffix,
                    std::vector<plat::DirEntry>* entries) {
    std::vector<plat::DirEntry> all;
    const DWORD rc = ListFolder(folder, &all);
    if (rc) return rc;
    const std::wstring_view pre(prefix), suf(suffix);
    entries->clear();
    for (plat::DirEntry& e : all) {
        if (e.info.IsDirectory() || e.name.size() < pre.size() + suf.size()) continue;
        const std::wstring_view name(e.name);
        if (plat::EqualsNoCase(name.substr(0, pre.size()), pre) &&
            plat::EqualsNoCase(name.substr(name.size() - suf.size()), suf))
            entries->push_back(std::move(e));
    }
    return ERROR_SUCCESS;
}

}  // namespace datasync
