// QxSess: the sessions of a destination chain, found through the index files
// of each folder's "Index" (and, for a purge in progress, "ToPurge").
#include "Sessions/QorSession.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "CoreFuncsMain.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/SessionIndexFile.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "RecoveryCore.h"
#include "Sessions/SessionPaths.h"
#include "Text.h"

namespace {

constexpr size_t kIndexReadBytes = 518;  // 259 UTF-16 units

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// _wtoi of text: the leading decimal digits (0 when none), saturated.
int64_t LeadingValue(const std::wstring& text) {
    int64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        v = v * 10 + (c - L'0');
        if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return v;
}

// The sort key of an index file name: the number between its first character
// and its last dot ("S0000000012.idx" -> 12).
int64_t IndexNameKey(const std::wstring& name) {
    const size_t dot = name.rfind(L'.');
    if (name.size() < 2) return 0;
    return LeadingValue(name.substr(1, dot == std::wstring::npos ? std::wstring::npos : dot - 1));
}

// The decimal value of a version part (leading digits, 0 when none).
DWORD VersionPart(const std::wstring& text) { return static_cast<DWORD>(LeadingValue(text)); }

}  // namespace

std::wstring SessInfoFile(const std::wstring& sessPath) { return plat::JoinPath(sessPath, L"BackupInfo.XML"); }

std::wstring FirstSessWithInfo(const std::vector<std::wstring>& list) {
    for (const std::wstring& s : list) {
        if (plat::PathExists(SessInfoFile(s))) return s;
    }
    return std::wstring();
}

DWORD ReachDestForCheck(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* conn, CQorGlintDev& dev) {
    if (!conn) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input path is null", fn);
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD rc = dev.TryToAccess(conn);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, NetConnField(conn->szDestPath).c_str());
        SetLastError(rc);
    }
    return rc;
}

DWORD SessionNumberOfPath(const std::wstring& sessPath) {
    std::wstring p = sessPath;
    if (EndsWithSep(p)) p.pop_back();
    const size_t sep = p.rfind(L'\\');
    const std::wstring name = sep == std::wstring::npos ? p : p.substr(sep + 1);
    return name.size() < 2 ? 0 : static_cast<DWORD>(LeadingValue(name.substr(1)));
}

DWORD ReadSessIndexFile(const std::wstring& indexFile, const std::wstring& root, std::wstring& sessPath) {
    // The text is the destination's own data: the reader takes it only when it
    // names a folder inside the destination, never a root, a drive or a way
    // out through "..".
    std::wstring text;
    const DWORD rc = ReadSessionIndexText(indexFile, &text, kIndexReadBytes);
    if (rc) return rc;
    // One separator between root and text, whichever of them brings it.
    if (EndsWithSep(root) && !text.empty() && (text[0] == L'\\' || text[0] == L'/')) text.erase(0, 1);
    sessPath = JoinSessionIndexText(root, text);
    return ERROR_SUCCESS;
}

// ---- private searches -------------------------------------------------------

void QxSess::UseRoot(const std::wstring& folder) {
    m_root = folder;
    TrimTrailingSlash(m_root);
    m_index = m_root + L"\\Index";
}

DWORD QxSess::FindIdxWithSort(std::vector<std::wstring>& files) {
    const wchar_t* fn = L"QxSess::FindIdxWithSort";
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(m_index, &entries);
    std::vector<std::wstring> names;
    if (!rc) {
        for (const plat::DirEntry& e : entries) {
            if (e.name.size() >= 4 && plat::EqualsNoCase(e.name.substr(e.name.size() - 4), L".idx"))
                names.push_back(e.name);
        }
        if (names.empty()) rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Fail to get any idx file from[%s]", fn, m_index.c_str());
        return rc;
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const std::wstring& a, const std::wstring& b) { return IndexNameKey(a) < IndexNameKey(b); });
    for (const std::wstring& n : names) files.push_back(m_index + L"\\" + n);
    return ERROR_SUCCESS;
}

DWORD QxSess::GetSessPathFromIdx(const std::wstring& indexFile, std::wstring& sessPath) {
    const wchar_t* fn = L"QxSess::GetSessPathFromIdx";
    const DWORD rc = ReadSessIndexFile(indexFile, m_root, sessPath);
    if (rc == ERROR_INVALID_DATA)
        CoreLog(m_log, rc, 0, L"%s: [%s] does not name a session folder inside its destination", fn, indexFile.c_str());
    else if (rc)
        CoreLog(m_log, rc, 0, L"%s: Fail to read[%s]", fn, indexFile.c_str());
    return rc;
}

DWORD QxSess::GetIdxFileByNo(const std::wstring& root, DWORD number, std::wstring& indexFile, BOOL purge) {
    const wchar_t* fn = L"QxSess::GetIdxFileByNo";
    indexFile.clear();
    if (root.empty()) {
        CoreLog(m_log, ERROR_INVALID_PARAMETER, 0, L"%s: Input destination path is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring folder = plat::JoinPath(root, purge ? L"ToPurge\\" : L"Index\\");
    const std::wstring base = folder + plat::Format(L"S%010d", static_cast<int>(number));
    const wchar_t* suffixes[2] = {L".idx", nullptr};
    if (purge) {
        suffixes[0] = L".idx_step1";
        suffixes[1] = L".idx_step2";
    }
    DWORD rc = ERROR_FILE_NOT_FOUND;
    for (const wchar_t* suffix : suffixes) {
        if (!suffix) break;
        const std::wstring candidate = base + suffix;
        if (GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES) {
            indexFile = candidate;
            return ERROR_SUCCESS;
        }
        rc = GetLastError();
        if (!rc) rc = ERROR_FILE_NOT_FOUND;
        CoreLog(m_log, rc, 0, L"%s: [%s] doesn't exist", fn, candidate.c_str());
    }
    return rc;
}

bool QxSess::AppendSessions(const wchar_t* fn, const std::vector<std::wstring>& files, std::vector<std::wstring>& list,
                            const wchar_t* skipLine, DWORD skipLevel) {
    bool any = false;
    for (const std::wstring& f : files) {
        std::wstring sess;
        if (GetSessPathFromIdx(f, sess)) {
            CoreLog(m_log, 0, skipLevel, skipLine, fn, f.c_str());
            continue;
        }
        list.push_back(sess);
        any = true;
    }
    return any;
}

// ---- chain searches ---------------------------------------------------------

void QxSess::Release() { delete this; }

DWORD QxSess::StartSearch(const wchar_t* fn, const std::wstring& path, CQorGlintDev& dev, const wchar_t* notDest) {
    m_root.clear();
    m_index.clear();
    if (dev.IsBackupDev(path.c_str())) return 0;
    const DWORD rc = GetLastError();
    CoreLog(m_log, rc, 0, notDest, fn, path.c_str());
    return rc;
}

DWORD QxSess::GetSessPath(const std::wstring& path, std::vector<std::wstring>& list) {
    const wchar_t* fn = L"QxSess::GetSessPath";
    CQorGlintDev dev;
    if (const DWORD rc = StartSearch(fn, path, dev, L"%s: [%s] is not a backup destinaiton")) return rc;
    std::vector<std::wstring> folders;
    if (dev.GetAllBackupDestinationsEx(path.c_str(), folders) || folders.empty()) {
        CoreLog(m_log, 0, 0, L"%s: Cannot get all backup destinations, only use [%s]", fn, path.c_str());
        folders.assign(1, path);
    }
    bool any = false;
    for (const std::wstring& folder : folders) {
        UseRoot(folder);
        std::vector<std::wstring> files;
        if (FindIdxWithSort(files)) {
            CoreLog(m_log, 0, 3, L"%s: Cannot find any idx files in[%s]", fn, m_root.c_str());
            continue;
        }
        if (AppendSessions(fn, files, list, L"%s: Fail to get session path from[%s]", 0)) any = true;
    }
    if (!any) {
        CoreLog(m_log, ERROR_NOT_FOUND, 0, L"%s: cannot find any master sessions from[%s]", fn, path.c_str());
        return ERROR_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

DWORD QxSess::GetSpecifiedSessPath(const std::wstring& path, std::vector<std::wstring>& list) {
    const wchar_t* fn = L"QxSess::GetSpecifiedSessPath";
    CQorGlintDev dev;
    if (const DWORD rc = StartSearch(fn, path, dev, L"%s: [%s] is not a backup destination")) return rc;
    UseRoot(path);
    std::vector<std::wstring> files;
    DWORD rc = FindIdxWithSort(files);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Fail to find any index file from %s", fn, m_index.c_str());
        return rc;
    }
    if (!AppendSessions(fn, files, list, L"%s: Cannot get the path from [%s]", 3)) {
        CoreLog(m_log, ERROR_NO_MORE_ITEMS, 3, L"%s: Cannot find any master session path from[%s]", fn, path.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    return ERROR_SUCCESS;
}

DWORD QxSess::GetLastSessPath(const std::wstring& path, std::wstring& sessPath) {
    const wchar_t* fn = L"QxSess::GetLastSessPath";
    sessPath.clear();
    CQorGlintDev dev;
    if (!dev.IsBackupDev(path.c_str())) {
        const DWORD rc = GetLastError();
        CoreLog(m_log, rc, 0, L"%s: [%s] is not a backup destination", fn, path.c_str());
        return rc;
    }
    std::vector<std::wstring> folders;
    DWORD rc = dev.GetAllBackupDestinationsEx(path.c_str(), folders);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot get all backup destinations from[%s]", fn, path.c_str());
        return rc;
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        UseRoot(*folder);
        std::vector<std::wstring> files;
        if (FindIdxWithSort(files)) {
            CoreLog(m_log, 0, 0, L"%s: Fail to find any index file from %s", fn, m_index.c_str());
            continue;
        }
        for (auto f = files.rbegin(); f != files.rend(); ++f) {
            if (GetSessPathFromIdx(*f, sessPath)) {
                CoreLog(m_log, 0, 0, L"%s: Fail to get session path from[%s]", fn, f->c_str());
                sessPath.clear();
                continue;
            }
            const std::wstring info = SessInfoFile(sessPath);
            if (GetFileAttributesW(info) != INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
            CoreLog(m_log, GetLastError(), 0, L"%s: [%s] doesn't exist", fn, info.c_str());
            sessPath.clear();
        }
    }
    return ERROR_NOT_FOUND;
}

DWORD QxSess::FindNumOnChain(const wchar_t* fn, const std::wstring& path, DWORD number, BOOL purge, bool ex,
                             std::vector<std::wstring>& folders, std::wstring& indexFile, size_t* holder) {
    CQorGlintDev dev;
    DWORD rc = ex ? dev.GetAllBackupDestinationsEx(path.c_str(), folders)
                  : dev.GetAllBackupDestinations(path.c_str(), folders);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot get all backup destinations based on [%s]", fn, path.c_str());
        return rc;
    }
    rc = ERROR_FILE_NOT_FOUND;
    for (size_t i = folders.size(); i-- > 0;) {
        m_root = folders[i];
        rc = GetIdxFileByNo(folders[i], number, indexFile, purge);
        if (!rc) {
            CoreLog(m_log, 0, 3, L"%s: [%s] contains session[%d]", fn, folders[i].c_str(), number);
            *holder = i;
            return ERROR_SUCCESS;
        }
        CoreLog(m_log, rc, 3, L"%s: [%s] doesn't contain the session[%d]", fn, folders[i].c_str(), number);
    }
    CoreLog(m_log, rc, 0, L"%s: Cannot find session[%d] based on [%s]", fn, number, path.c_str());
    return rc;
}

DWORD QxSess::GetSessPathByNum(const std::wstring& path, DWORD number, std::wstring& sessPath, std::wstring& root,
                               BOOL purge) {
    const wchar_t* fn = L"QxSess::GetSessPathByNum";
    sessPath.clear();
    root.clear();
    std::vector<std::wstring> folders;
    std::wstring indexFile;
    size_t holder = 0;
    DWORD rc = FindNumOnChain(fn, path, number, purge, true, folders, indexFile, &holder);
    if (rc) return rc;
    root = folders[holder];
    rc = GetSessPathFromIdx(indexFile, sessPath);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot retrieve session path from[%s]", fn, indexFile.c_str());
        sessPath.clear();
        root.clear();
    }
    return rc;
}

DWORD QxSess::GetSessPathByNumEx(const std::wstring& path, DWORD number, std::wstring& sessPath,
                                 NET_CONN_INFO* connInfo, BOOL purge) {
    const wchar_t* fn = L"QxSess::GetSessPathByNumEx";
    sessPath.clear();
    if (!connInfo) return ERROR_INVALID_PARAMETER;
    ZeroNetConnInfo(*connInfo);
    if (static_cast<int32_t>(number) < 1) {
        CoreLog(m_log, ERROR_INVALID_PARAMETER, 0, L"%s: Input session number[%d] is less than 0", fn, number);
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::wstring> folders;
    std::wstring indexFile;
    size_t holder = 0;
    DWORD rc = FindNumOnChain(fn, path, number, purge, false, folders, indexFile, &holder);
    if (rc) return rc;
    CQorGlintDev dev;
    rc = GetSessPathFromIdx(indexFile, sessPath);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot retrieve session path from[%s]", fn, indexFile.c_str());
        sessPath.clear();
        return rc;
    }
    if (holder + 1 < folders.size()) {
        rc = dev.GetNetConnFromDest(folders[holder + 1], connInfo, TRUE);
        if (rc) CoreLog(m_log, rc, 0, L"%s: Fail to get prev entry from[%s]", fn, folders[holder + 1].c_str());
    } else if (folders.size() > 1) {
        rc = dev.GetNetConnFromDest(folders[holder - 1], connInfo, FALSE);
        if (rc) CoreLog(m_log, rc, 0, L"%s: Fail to get next entry from[%s]", fn, folders[holder - 1].c_str());
    } else {
        SetNetConnField(connInfo->szDestPath, path);
        CoreLog(m_log, 0, 2, L"%s:  session[%d] is on current destination[%s]", fn, number, path.c_str());
        rc = ERROR_SUCCESS;
    }
    return rc;
}

// ---- per-session facts ------------------------------------------------------

DWORD QxSess::GetSessInfoByNum(const std::wstring& root, DWORD number, std::vector<std::wstring>& list, BOOL purge) {
    const wchar_t* fn = L"QxSess::GetSessInfoByNum";
    std::wstring indexFile;
    DWORD rc = GetIdxFileByNo(root, number, indexFile, purge);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot get idx file from[%s]", fn, root.c_str());
        return rc;
    }
    m_root = root;
    std::wstring sessPath;
    rc = GetSessPathFromIdx(indexFile, sessPath);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot get master session path from[%s]", fn, indexFile.c_str());
        return rc;
    }
    list.push_back(indexFile);
    list.push_back(sessPath);
    list.push_back(plat::JoinPath(root, plat::Format(L"Catalog\\S%010d", static_cast<int>(number))));
    return ERROR_SUCCESS;
}

BOOL QxSess::IsSessionFull(const std::wstring& sessPath) {
    const wchar_t* fn = L"QxSess::IsSessionFull";
    const std::wstring info = SessInfoFile(sessPath);
    BackupInfoRecord record;
    const DWORD rc = ReadBackupInfoXml(info.c_str(), &record);
    if (rc) {
        CoreLog(m_log, rc, 3, L"%s: Cannot read backup information from[%s]", fn, info.c_str());
        SetLastError(rc);
        return FALSE;
    }
    if (plat::EqualsNoCase(record.BackupDetail.BackupType, L"Full")) {
        CoreLog(m_log, 0, 3, L"%s: [%s] is a full backup", fn, sessPath.c_str());
        return TRUE;
    }
    CoreLog(m_log, 0, 3, L"%s: Backup type of [%s] is %s", fn, sessPath.c_str(),
            record.BackupDetail.BackupType.c_str());
    return FALSE;
}

DWORD QxSess::GetSessVerByNo(const std::wstring& path, DWORD number, DWORD& major, DWORD& minor) {
    const wchar_t* fn = L"QxSess::GetSessVerByNo";
    major = minor = 0;
    std::wstring sessPath, root;
    DWORD rc = GetSessPathByNum(path, number, sessPath, root, FALSE);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot get session path for[%d] from[%s]", fn, number, path.c_str());
        return rc;
    }
    TrimTrailingSlash(sessPath);
    const std::wstring info = sessPath + L"\\BackupInfo.XML";
    BackupInfoRecord record;
    rc = ReadBackupInfoXml(info.c_str(), &record);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot read backup info from[%s]", fn, info.c_str());
        return rc;
    }
    const std::wstring& v = record.Version;
    const size_t dot = v.find(L'.');
    major = VersionPart(v.substr(0, dot));
    minor = dot == std::wstring::npos ? 0 : VersionPart(v.substr(dot + 1));
    return ERROR_SUCCESS;
}

DWORD QxSess::CheckSessVerByNo(const std::wstring& path, DWORD number, int32_t& result) {
    const wchar_t* fn = L"QxSess::CheckSessVerByNo";
    DWORD major = 0, minor = 0;
    const DWORD rc = GetSessVerByNo(path, number, major, minor);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Fail to get version for session[%s, %d]", fn, path.c_str(), number);
        return rc;
    }
    if (major != kSessVerMajor)
        result = major > kSessVerMajor ? 1 : -1;
    else if (minor != kSessVerMinor)
        result = minor > kSessVerMinor ? 1 : -1;
    else
        result = 0;
    return ERROR_SUCCESS;
}

DWORD QxSess::GetSessFromSpecificDest(const std::wstring& root, std::vector<std::wstring>& list) {
    const wchar_t* fn = L"QxSess::GetSessFromSpecificDest";
    std::wstring folder = root;
    TrimTrailingSlash(folder);
    folder += L"\\VStore";
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(folder, &entries);
    if (rc) {
        CoreLog(m_log, rc, 0, L"%s: Cannot find any file from[%s]", fn, folder.c_str());
        return rc;
    }
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() && ParseSessionFolderName(e.name, nullptr)) list.push_back(folder + L"\\" + e.name);
    }
    std::stable_sort(list.begin(), list.end(), [](const std::wstring& a, const std::wstring& b) {
        return SessionNumberOfPath(a) < SessionNumberOfPath(b);
    });
    return ERROR_SUCCESS;
}

DWORD QxSess::CheckSessPurgeState(const std::wstring& sessPath) {
    std::wstring p = sessPath;
    if (EndsWithSep(p)) p.pop_back();
    const size_t last = p.rfind(L'\\');
    if (last == std::wstring::npos) return 0;
    const std::wstring name = p.substr(last + 1);
    const std::wstring parent = p.substr(0, last);
    const size_t up = parent.rfind(L'\\');
    if (up == std::wstring::npos || name.empty()) return 0;
    const std::wstring base = parent.substr(0, up) + L"\\ToPurge\\" + name;
    return (plat::PathExists(base + L".idx_step1") || plat::PathExists(base + L".idx_step2")) ? 1 : 0;
}

// ---- exports ----------------------------------------------------------------

extern "C" DWORD QxCreateIQxSess(CModuleLog* log, IQxSess** out) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = nullptr;
        QxSess* sess = new (std::nothrow) QxSess(log);
        if (!sess) {
            CoreLog(log, ERROR_NOT_ENOUGH_MEMORY, 0, L"%s: Cannot new object QxSess", L"QxCreateIQxSess");
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *out = sess;
        return ERROR_SUCCESS;
    });
}

extern "C" void QxReleaseIQxSess(IQxSess* sess) {
    plat::GuardVoid(kCoreFuncsExports, [&] {
        if (sess) sess->Release();
    });
}

extern "C" void GetSessVer(DWORD* major, DWORD* minor) {
    plat::GuardVoid(kCoreFuncsExports, [&] {
        if (major) *major = kSessVerMajor;
        if (minor) *minor = kSessVerMinor;
    });
}

std::wstring GetSessVerStr() { return plat::Format(L"%d.%d", kSessVerMajor, kSessVerMinor); }
