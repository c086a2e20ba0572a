// Session sizes (QxGetSize) and the sub-session of a file path (QxGetSubSessNo).
#include "Sessions/SessionSizes.h"

#include <cwchar>
#include <deque>
#include <set>
#include <utility>

#include "BackupInfoRecord.h"
#include "CoreFuncsMain.h"
#include "Destinations/DestChain.h"
#include "Destinations/StoreSessionEnum.h"
#include "Errors.h"
#include "Files.h"
#include "HostFacts/VolumeMgr.h"
#include "NameMatch.h"
#include "RecoveryCore.h"
#include "Sessions/QorSession.h"
#include "Sessions/SessionPaths.h"
#include "Text.h"

namespace {

constexpr DWORD kErrBadEnvironment = 10;  // the session store or the master path is not usable

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }
std::wstring WithSep(const std::wstring& s) { return EndsWithSep(s) ? s : s + L"\\"; }

}  // namespace

// ---- QxGetSize --------------------------------------------------------------

QxGetSize::QxGetSize() : m_log(L"CoreFuncs") {}

DWORD QxGetSize::GetFileList(const std::wstring& pattern, std::vector<std::wstring>& files) {
    const wchar_t* fn = L"QxGetSize::GetFileList";
    if (pattern.empty() || EndsWithSep(pattern)) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input search string[%s] is invalid", fn, pattern.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    const size_t cut = pattern.find_last_of(L"\\/");  // a slash separates as well as a backslash
    const std::wstring mask = cut == std::wstring::npos ? pattern : pattern.substr(cut + 1);
    std::deque<std::wstring> queue{cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut + 1)};
    // A folder reached twice (a link back up the tree) is walked once.
    std::set<std::pair<uint64_t, uint64_t>> walked;
    size_t before = files.size();
    while (!queue.empty()) {
        std::wstring folder = std::move(queue.front());
        queue.pop_front();
        if (!folder.empty() && !EndsWithSep(folder)) folder += L'\\';
        std::vector<plat::DirEntry> entries;
        DWORD rc = plat::Fs().List(folder.empty() ? std::wstring(L".") : folder, &entries);
        bool any = false;
        if (!rc) {
            for (const plat::DirEntry& e : entries) any = any || MatchesSearchPattern(e.name, mask);
            if (!any) rc = ERROR_FILE_NOT_FOUND;
        }
        if (rc) {
            m_log.Log(kLogError, rc, L"%s: Fail to FindFirstFile[%s]", fn, (folder + mask).c_str());
            continue;
        }
        for (const plat::DirEntry& e : entries) {
            if (!MatchesSearchPattern(e.name, mask)) continue;
            const std::wstring full = folder + e.name;
            if (e.info.IsDirectory()) {
                if (walked.insert({e.info.device, e.info.inode}).second) queue.push_back(full);
            } else {
                files.push_back(full);
                m_log.Log(kLogVerbose, 0, L"%s: Get file[%s]", fn, full.c_str());
            }
        }
    }
    if (files.size() == before) {
        m_log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot find any file which matchs %s", fn, pattern.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    return ERROR_SUCCESS;
}

DWORD QxGetSize::GetSize(const std::wstring& path, uint64_t& size) {
    const wchar_t* fn = L"QxGetSize::GetSize";
    size = 0;
    std::wstring pattern = path;
    if (path.find(L'*') == std::wstring::npos) {
        plat::FileInfo info;
        const DWORD rc = plat::Fs().GetInfo(path, &info);
        if (rc) {
            m_log.Log(kLogError, rc, L"%s: Fail to GetFileAttributes[%s]", fn, path.c_str());
            return rc;
        }
        if (info.IsDirectory()) pattern = WithSep(path) + L"*";
    }
    std::vector<std::wstring> files;
    const DWORD rc = GetFileList(pattern, files);
    if (files.empty()) {
        m_log.Log(kLogError, rc, L"%s: Fail to GetFileList[%s]", fn, pattern.c_str());
        return rc ? rc : ERROR_NO_MORE_ITEMS;
    }
    uint64_t total = 0;
    for (const std::wstring& f : files) {
        plat::FileInfo info;
        // A file that vanished between listing and measuring adds nothing.
        if (plat::Fs().GetInfo(f, &info) == ERROR_SUCCESS) total += info.allocated;
    }
    size = total;
    m_log.Log(kLogInfo, 0, L"%s: size of %s is %I64d", fn, path.c_str(), static_cast<long long>(total));
    return ERROR_SUCCESS;
}

extern "C" DWORD QxGetFileSize(const wchar_t* path, uint64_t* size) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetFileSize";
        QxGetSize sizer;
        CModuleLog log(L"CoreFuncs");
        if (!path || !size) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input null parameter pointer", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const DWORD rc = sizer.GetSize(path, *size);
        if (rc) log.Log(kLogError, rc, L"%s: Fail to GetSize[%s]", fn, path);
        return rc;
    });
}

extern "C" DWORD QxGetFileLogicalSize(const wchar_t* path, uint64_t* size, const VOL_PATH_MAP* volumes) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetFileLogicalSize";
        CModuleLog log(L"CoreFuncs");
        if (!path || !size) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input null parameter pointer", fn);
            return ERROR_INVALID_PARAMETER;
        }
        std::wstring measured = path;
        if (volumes) {
            QxVolMgr vol(&log);
            std::wstring mount, guid;
            if (vol.GetMntFromPath(path, mount)) {
                log.Log(kLogError, 0, L"%s: Cannot get mount point for %s", fn, path);
            } else if (vol.GetVolPathForMnt(mount, guid)) {
                log.Log(kLogError, 0, L"%s: Cannot get volume GUID path for %s", fn, mount.c_str());
            } else if (auto it = volumes->find(guid); it != volumes->end()) {
                const std::wstring m = WithSep(mount);
                const std::wstring whole = path;
                // The path lies on that mount point by construction; anything
                // else is measured unmoved rather than cut at a wrong place.
                if (PathIsUnderMountPoint(whole, m))
                    measured = WithSep(it->second.root) + (whole.size() > m.size() ? whole.substr(m.size()) : L"");
            }
        }
        log.Log(kLogVerbose, 0, L"%s: Input pMatch is %s", fn, measured.c_str());
        QxGetSize sizer;
        const DWORD rc = sizer.GetSize(measured, *size);
        if (rc) log.Log(kLogError, rc, L"%s: Fail to GetSize[%s]", fn, measured.c_str());
        return rc;
    });
}

// ---- QxGetSubSessNo ---------------------------------------------------------

QxGetSubSessNo::QxGetSubSessNo() : m_log(L"CoreFuncs") {}
QxGetSubSessNo::~QxGetSubSessNo() { m_master.clear(); }

DWORD QxGetSubSessNo::Init(const std::wstring& dest, DWORD number) {
    const wchar_t* fn = L"QxGetSubSessNo::Init";
    m_master = dest;
    if (EndsWithSep(m_master)) m_master.pop_back();
    const std::wstring root = m_master;
    std::wstring sessFolder;
    {
        StoreSessionEnum sessions(SessionStoreEntry(), dest);
        if (!sessions.HasDevice()) {
            m_log.Log(kLogError, kErrBadEnvironment, L"%s: Fail to CreateDevObject[%s]", fn, dest.c_str());
            m_master.clear();
            return kErrBadEnvironment;
        }
        if (!sessions.Open()) {
            m_log.Log(kLogError, kErrBadEnvironment, L"%s: Fail to EnumSessions[%s]", fn, dest.c_str());
            m_master.clear();
            return kErrBadEnvironment;
        }
        DWORD count = 0;
        if (!sessions.Count(&count)) {
            DWORD err = GetLastError();
            if (!err) err = kErrBadEnvironment;
            m_log.Log(kLogError, err, L"%s: GetCount for session failed", fn);
            m_master.clear();
            return err;
        }
        for (DWORD i = 0; i < count; ++i) {
            DWORD n = 0, fetched = 0;
            if (!sessions.NextOne(&n, &fetched) || fetched != 1) {
                m_log.Log(kLogError, 0, L"%s: Next[%d] failed", fn, i);
                continue;
            }
            if (n != number) continue;
            const std::wstring indexFile =
                plat::JoinPath(root, plat::Format(L"Index\\S%010d.idx", static_cast<int>(n)));
            const DWORD rc = ReadSessIndexFile(indexFile, root, sessFolder);
            if (rc) {
                m_log.Log(kLogError, rc, L"%s: CreateFileW[%s] failed", fn, indexFile.c_str());
                m_master.clear();
                return rc;
            }
            break;
        }
    }
    // A session the store does not list is a failure: answering with the
    // destination root would let the caller read another folder's file.
    if (sessFolder.empty()) {
        m_log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Session[%d] is not found in[%s]", fn, number, dest.c_str());
        m_master.clear();
        return ERROR_NOT_FOUND;
    }
    m_master = sessFolder;
    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(m_master, &info);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, m_master.c_str());
        m_master.clear();
        return rc;
    }
    if (!info.IsDirectory()) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input folder[%s] is actually a file", fn, m_master.c_str());
        m_master.clear();
        return ERROR_INVALID_PARAMETER;
    }
    m_log.Log(kLogInfo, 0, L"%s: Input master session path is %s", fn, m_master.c_str());
    return ERROR_SUCCESS;
}

DWORD QxGetSubSessNo::GetMntVolInfoList(const std::wstring& folder, std::vector<MNT_VOL_INFO>& list) {
    const wchar_t* fn = L"QxGetSubSessNo::GetMntVolInfoList";
    if (folder.empty()) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input folder is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring file = SessInfoFile(folder);
    plat::FileInfo info;
    DWORD rc = plat::Fs().GetInfo(file, &info);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot access %s", fn, file.c_str());
        return rc;
    }
    if (info.IsDirectory()) {
        m_log.Log(kLogError, kErrBadEnvironment, L"%s: %s is a directory", fn, file.c_str());
        return kErrBadEnvironment;
    }
    BackupInfoRecord record;
    rc = ReadBackupInfoXml(file.c_str(), &record);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to ReadBackupInfoXml[%s]", fn, file.c_str());
        return rc;
    }
    const size_t before = list.size();
    for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
        if (!plat::EqualsNoCase(item.Type, L"Volume")) continue;
        MNT_VOL_INFO v;
        v.SubSessNo = static_cast<DWORD>(std::wcstoul(item.SubSessNo.c_str(), nullptr, 10));
        v.GUID = item.GUID;
        if (item.MountPoints.empty()) {
            v.MountPoints.push_back(item.GUID);
        } else {
            size_t start = 0;
            for (;;) {
                const size_t end = item.MountPoints.find(L';', start);
                v.MountPoints.push_back(item.MountPoints.substr(start, end - start));
                if (end == std::wstring::npos) break;
                start = end + 1;
            }
        }
        list.push_back(std::move(v));
    }
    if (list.size() == before) {
        m_log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot find any volume in folder[%s]", fn, folder.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    return ERROR_SUCCESS;
}

DWORD QxGetSubSessNo::GetSubSessNo(const std::wstring& file, DWORD& split, DWORD& subSessNo) {
    const wchar_t* fn = L"QxGetSubSessNo::GetSubSessNo";
    if (file.empty()) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input file name is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    if (m_master.empty()) {
        m_log.Log(kLogError, kErrBadEnvironment, L"%s: Master session path is not specified yet", fn);
        return kErrBadEnvironment;
    }
    std::vector<MNT_VOL_INFO> volumes;
    const DWORD rc = GetMntVolInfoList(m_master, volumes);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to GetMntVolInfoList[%s]", fn, m_master.c_str());
        return rc;
    }
    size_t best = 0;
    for (const MNT_VOL_INFO& v : volumes) {
        for (auto m = v.MountPoints.rbegin(); m != v.MountPoints.rend(); ++m) {
            if (m->empty()) continue;
            const size_t len = WithSep(*m).size();
            if (len > best && PathIsUnderMountPoint(file, *m)) {
                best = len;
                subSessNo = v.SubSessNo;
                split = static_cast<DWORD>(len - 1);
            }
        }
    }
    if (!best) {
        m_log.Log(kLogError, ERROR_FILE_NOT_FOUND, L"%s: Cannot find dwSubSessNo for file[%s]", fn, file.c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

extern "C" DWORD QxGetSubSessionNo(const wchar_t* dest, DWORD number, const wchar_t* file, DWORD* split) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSubSessionNo";
        CModuleLog log(L"CoreFuncs");
        if (!dest || !*dest || !file || !*file || !split) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: One of input parameters is NULL", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        QxGetSubSessNo lookup;
        DWORD rc = lookup.Init(dest, number);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to QxGetSubSessNo::Init[%s, %d]", fn, dest, number);
            SetLastError(rc);
            return 0;
        }
        DWORD sub = 0, pos = 0;
        rc = lookup.GetSubSessNo(file, pos, sub);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to QxGetSubSessNo::GetSubSessNo[%s]", fn, file);
            *split = 0;
            SetLastError(rc);
            return 0;
        }
        *split = pos;
        log.Log(kLogVerbose, 0, L"%s: Input file[%s], subsessionno[%d], split pos[%d]", fn, file, sub, pos);
        SetLastError(ERROR_SUCCESS);
        return sub;
    });
}
