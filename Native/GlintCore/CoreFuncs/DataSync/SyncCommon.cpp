#include "DataSync/SyncCommon.h"

#include <algorithm>

#include "Errors.h"
#include "HostServices/ProductSettings.h"
#include "Text.h"

namespace datasync {

DWORD ListFolderSorted(const std::wstring& folder, std::vector<plat::DirEntry>* entries) {
    const DWORD rc = plat::Fs().List(folder, entries);
    if (rc) return rc;
    std::sort(entries->begin(), entries->end(), [](const plat::DirEntry& a, const plat::DirEntry& b) {
        const int c = plat::CompareNoCase(a.name, b.name);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return ERROR_SUCCESS;
}

CModuleLog& SyncLog() {
    static CModuleLog* log = new CModuleLog(L"CoreFuncs", nullptr, TRUE);
    return *log;
}

std::wstring JoinSyncPath(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

DWORD SyncFilesIn(const std::wstring& fn, const SyncFileNames& names, SyncFilePaths* out) {
    std::wstring install;
    if (GetInstallPathForSync(install, fn)) return 1;
    const std::wstring folder = JoinSyncPath(install, kDataSyncFolderName);
    out->history = JoinSyncPath(install, kHistoryFolderName);
    out->cache = JoinSyncPath(folder, names.cache);
    out->trans = JoinSyncPath(folder, names.trans);
    out->full = names.full ? JoinSyncPath(folder, names.full) : std::wstring();
    out->mark = JoinSyncPath(folder, names.mark);
    return 0;
}

DWORD GetInstallPathForSync(std::wstring& path) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD rc = QxGetInstallPath(buffer, MAX_PATH);
    if (rc) return rc;
    path = buffer;
    return ERROR_SUCCESS;
}

DWORD GetInstallPathForSync(std::wstring& path, const std::wstring& fn) {
    const DWORD rc = GetInstallPathForSync(path);
    if (rc) SyncLog().Log(kLogError, rc, L"%s: Failed to get Installation path!!(dwRet = %d)", fn.c_str(), rc);
    return rc;
}

DWORD CSyncMutexLock::Lock(const wchar_t* name) {
    Unlock();
    auto lock = std::make_unique<plat::ScopedNamedMutex>();
    const DWORD rc = lock->Acquire(name);
    if (rc) {
        SetLastError(rc);
        return 1;
    }
    m_lock = std::move(lock);
    return 0;
}

DWORD LockError() {
    const DWORD e = GetLastError();
    return e ? e : ERROR_GEN_FAILURE;
}

DWORD ReadSyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path, const wchar_t* rootName,
                   XmlParserNode& root) {
    CXmlParserApi::Step step;
    const DWORD rc = xml.ReadTree(path, rootName, root, &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            SyncLog().Log(kLogError, rc, L"%s: Cannot init xml parser[%s]", fn.c_str(), path.c_str());
        else
            SyncLog().Log(kLogError, rc, L"%s: Fail to set xml root", fn.c_str());
    }
    return rc;
}

DWORD SaveSyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path, const XmlParserNode& root) {
    CXmlParserApi::Step step;
    const DWORD rc = xml.WriteTree(path, root, &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            SyncLog().Log(kLogError, rc, L"%s: Cannot init xml parser[%s]", fn.c_str(), path.c_str());
        else
            SyncLog().Log(kLogError, rc, L"%s: Fail to save xml file[%s]", fn.c_str(), path.c_str());
    }
    return rc;
}

DWORD AppendToSyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path, const wchar_t* rootName,
                       const XmlParserNode& record) {
    XmlParserNode root;
    const DWORD rc = ReadSyncFile(xml, fn, path, rootName, root);
    if (rc) return rc;
    root.Children.push_back(record);
    return SaveSyncFile(xml, fn, path, root);
}

DWORD CreateEmptySyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path,
                          const wchar_t* rootName) {
    DWORD rc = xml.GetXmlParserApi(SyncLog());
    if (rc) {
        SyncLog().Log(kLogError, rc, L"%s: fail to GetXmlParserApi", fn.c_str());
        return rc;
    }
    XmlParserNode root;
    root.Name = rootName;
    CXmlParserApi::Step step;
    rc = xml.WriteTree(path, root, &step);
    if (rc) {
        if (step == CXmlParserApi::kStepOpen)
            SyncLog().Log(kLogError, rc, L"%s: Cannot init xml parser[%s]", fn.c_str(), path.c_str());
        else if (step == CXmlParserApi::kStepSetRoot)
            SyncLog().Log(kLogError, rc, L"%s: Fail to set xml root", fn.c_str());
        else
            SyncLog().Log(kLogError, rc, L"%s: Fail to save xml file[%s]", fn.c_str(), path.c_str());
    }
    return rc;
}

DWORD MoveCacheToTransfer(const std::wstring& fn, const std::wstring& cache, const std::wstring& transfer) {
    const DWORD rc = plat::Fs().Rename(cache, transfer, false);
    if (rc) {
        SyncLog().Log(kLogError, rc, L"%s: Cannot move [%s] to [%s]", fn.c_str(), cache.c_str(), transfer.c_str());
        return rc;
    }
    // The move stands; only its durability is in doubt.
    const DWORD synced = plat::Fs().SyncDirectory(plat::ParentPath(transfer));
    if (synced) SyncLog().Log(kLogError, synced, L"%s: Cannot flush the folder of [%s]", fn.c_str(), transfer.c_str());
    return ERROR_SUCCESS;
}

DWORD DeleteSyncFile(const std::wstring& fn, const wchar_t* mutexName, const wchar_t* lockFailedFormat,
                     const std::wstring& path, bool missingIsFine) {
    CSyncMutexLock lock;
    if (lock.Lock(mutexName)) {
        SyncLog().Log(kLogError, LockError(), lockFailedFormat, fn.c_str());
        return 1;
    }
    const DWORD rc = plat::Fs().Delete(path);
    if (rc && !(missingIsFine && IsNotFound(rc))) {
        SyncLog().Log(kLogError, rc, L"%s: Cannot delete [%s]", fn.c_str(), path.c_str());
        return 1;
    }
    return 0;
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

DWORD CopyHistoryFolder(const std::wstring& fn, const std::wstring& folder, const wchar_t* prefix,
                        const wchar_t* suffix, const std::wstring& target,
                        const std::function<bool(const std::wstring& path, const std::wstring& name)>& copy,
                        DWORD& count) {
    count = 0;
    std::vector<plat::DirEntry> files;
    const DWORD rc = ListFilesLike(folder, prefix, suffix, &files);
    if (rc) {
        const std::wstring searched = JoinSyncPath(folder, std::wstring(prefix) + L"*" + suffix);
        SyncLog().Log(kLogVerbose, rc, L"%s: Fail to FindFirstFile[%s]", fn.c_str(), searched.c_str());
        return IsNotFound(rc) ? 0 : 1;
    }
    for (const plat::DirEntry& f : files) {
        if (!copy(JoinSyncPath(folder, f.name), f.name)) {
            if (plat::PathExists(target)) plat::Fs().Delete(target);
            return 1;
        }
        ++count;
    }
    return 0;
}

}  // namespace datasync
