// The granular catalog information file (CatalogInfo.h).
#include "Sessions/CatalogInfo.h"

#include <cstdarg>
#include <cwchar>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Files.h"
#include "HostServices/ProductSettings.h"
#include "RecoveryCore.h"
#include "Sessions/SessList.h"
#include "Sessions/SessionPaths.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kReadFn = L"CGRTJobScriptMgr::ReadGRTJobScript";
constexpr DWORD kInvalidArgHr = 0x80070057u;

const wchar_t* Str(const wchar_t* s) { return s ? s : L"NULL"; }

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

std::wstring WithoutTrailingSep(std::wstring s) {
    if (EndsWithSep(s)) s.pop_back();
    return s;
}

// A stored GRT path is joined to the destination root: it must not climb out
// of it.
bool HasParentComponent(const std::wstring& rel) {
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = rel.size();
        if (rel.compare(start, end - start, L"..") == 0) return true;
        start = end + 1;
    }
    return false;
}

std::wstring GrtFileName(DWORD sub) { return plat::Format(L"GRT_%u.xml", sub); }

// The text of an attribute; false (logged) when it is missing or empty.
bool ReadText(CXMLFileMgr& mgr, XmlNodePtr node, const wchar_t* name, std::wstring& out, size_t index) {
    std::wstring value;
    if (mgr.ReadNodeAttribute(node, name, value) != 0 || value.empty()) {
        mgr.LogMessage(kLogError, 0, L"[%s] No attribute(%s) for component, index[%d].", kReadFn, name,
                       static_cast<int>(index));
        return false;
    }
    out = value;
    return true;
}

}  // namespace

CGRTJobScriptMgr::CGRTJobScriptMgr(const wchar_t* scriptPath) {
    if (!scriptPath) {
        LogMessage(kLogError, kGrtInvalidParam, L"Invalid parameter: script path is empty.");
        return;
    }
    m_scriptPath = scriptPath;
}

CGRTJobScriptMgr::~CGRTJobScriptMgr() { m_scriptPath.clear(); }

void CGRTJobScriptMgr::LogMessage(DWORD level, DWORD errorCode, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring text = plat::FormatV(format, args, 1023);
    va_end(args);
    CfLog().LogText(level, errorCode, text.c_str());
}

DWORD CGRTJobScriptMgr::WriteGRTJobScript(std::vector<DB_GRT_INFO>& records, const wchar_t* destRoot, DWORD kind) {
    if (m_scriptPath.empty()) return kGrtInvalidParam;
    const DWORD rc = Load(m_scriptPath.c_str(), XMLFILE_FROM_FILE | XMLFILE_SAVE);
    if (rc || !IsLoaded()) {
        LogMessage(kLogError, rc, L"CGRTJobScriptMgr::WriteGRTJobScript: Failed to initialize MSXML. (Path=[%s])",
                   m_scriptPath.c_str());
        return rc ? rc : kXmlNotLoaded;
    }
    // The root without its trailing separator, so that a stored path always
    // starts with one and joins back to the same path whichever form a
    // reader is given.
    const std::wstring root = destRoot ? WithoutTrailingSep(destRoot) : std::wstring();
    XmlNodePtr catalog = nullptr;
    WriteNode(nullptr, L"DBGRTCatalog", catalog);
    for (DB_GRT_INFO& r : records) {
        XmlNodePtr info = nullptr;
        WriteNode(catalog, L"DBGRTInfo", info);
        WriteNodeAttribute(info, L"LogicalPath", r.LogicalPath.c_str());
        WriteNodeAttribute(info, L"DBName", r.DBName.c_str());
        WriteNodeAttribute(info, L"Caption", r.Caption.c_str());
        if (kind == kGrtKindRolePaths) {
            WriteNodeAttribute(info, L"EdbPath", r.EdbPath.c_str());
            WriteNodeAttribute(info, L"StmPath", r.StmPath.c_str());
            WriteNodeAttribute(info, L"SysPath", r.SysPath.c_str());
            WriteNodeAttribute(info, L"LogPath", r.LogPath.c_str());
        }
        if (kind == kGrtKindFileList) {
            for (const std::wstring& file : r.DBFileList) {
                XmlNodePtr item = nullptr;
                WriteNode(info, L"DBFileList", item);
                WriteNodeAttribute(item, L"FullPath", file.c_str());
            }
        }
        // Only a leading root is taken off: a root that occurs later in the
        // path says nothing about where the path starts.
        if (!root.empty() && r.GRTPath.size() >= root.size() && r.GRTPath.compare(0, root.size(), root) == 0 &&
            (r.GRTPath.size() == root.size() || r.GRTPath[root.size()] == L'\\' || r.GRTPath[root.size()] == L'/'))
            r.GRTPath.erase(0, root.size());
        WriteNodeAttribute(info, L"GRTPath", r.GRTPath.c_str());
        WriteNodeAttribute(info, L"IsCreated", static_cast<uint32_t>(r.IsCreated ? 1 : 0));
    }
    return ERROR_SUCCESS;
}

DWORD CGRTJobScriptMgr::ReadGRTJobScript(std::vector<DB_GRT_INFO>& records, const wchar_t* destRoot, DWORD kind) {
    if (m_scriptPath.empty()) return kGrtInvalidParam;
    if (!plat::PathExists(m_scriptPath)) {
        LogMessage(kLogError, kGrtInvalidParam, L"The script path doesn't exist. (Path=[%s])", m_scriptPath.c_str());
        return kGrtInvalidParam;
    }
    DWORD rc = Load(m_scriptPath.c_str(), XMLFILE_FROM_FILE | XMLFILE_LOAD);
    if (rc || !IsLoaded()) {
        if (!rc) rc = kXmlNotLoaded;
        LogMessage(kLogError, rc, L"Failed to load catalog script. (Path=[%s])", m_scriptPath.c_str());
        return rc;
    }
    std::vector<XmlNodePtr> nodes;
    if (ReadNode(DocumentNode(), L"//DBGRTCatalog/DBGRTInfo", nodes) != 0) {
        LogMessage(kLogError, 0, L"[%s] Unable to find tag <DBGRTInfo>", kReadFn);
        return kGrtNoRecords;
    }
    LogMessage(kLogDetail, 0, L"[%s] There are %u DB GRT information records", kReadFn,
               static_cast<DWORD>(nodes.size()));
    const std::wstring root = destRoot ? WithoutTrailingSep(destRoot) : std::wstring();
    for (size_t i = 0; i < nodes.size(); ++i) {
        XmlNodePtr node = nodes[i];
        if (!node) {
            LogMessage(kLogError, 0, L"[%s] Unable to get item for index(%u)", kReadFn, static_cast<DWORD>(i));
            return kGrtNoRecords;
        }
        DB_GRT_INFO r;
        ReadText(*this, node, L"LogicalPath", r.LogicalPath, i);
        ReadText(*this, node, L"DBName", r.DBName, i);
        ReadText(*this, node, L"Caption", r.Caption, i);
        if (kind == kGrtKindRolePaths) {
            ReadText(*this, node, L"EdbPath", r.EdbPath, i);
            ReadText(*this, node, L"StmPath", r.StmPath, i);
            ReadText(*this, node, L"SysPath", r.SysPath, i);
            ReadText(*this, node, L"LogPath", r.LogPath, i);
        }
        if (kind == kGrtKindFileList) {
            std::vector<XmlNodePtr> files;
            if (ReadNode(node, L"*", files) != 0) {
                LogMessage(kLogError, 0, L"[%s] Unable to find database file list for DB %s", kReadFn,
                           r.Caption.c_str());
            } else {
                LogMessage(kLogDetail, 0, L"[%s] There are %u DB files for DB %s", kReadFn,
                           static_cast<DWORD>(files.size()), r.Caption.c_str());
                for (size_t f = 0; f < files.size(); ++f) {
                    std::wstring full;
                    if (ReadNodeAttribute(files[f], L"FullPath", full) != 0 || full.empty()) {
                        LogMessage(kLogError, 0, L"[%s] No attribute(FullPath) for DB %s, index(%u)", kReadFn,
                                   r.Caption.c_str(), static_cast<DWORD>(f));
                        continue;
                    }
                    r.DBFileList.push_back(full);
                }
            }
        }
        std::wstring grt;
        if (ReadText(*this, node, L"GRTPath", grt, i)) {
            if (HasParentComponent(grt))
                LogMessage(kLogError, kGrtInvalidParam, L"[%s] GRTPath[%s] leaves the destination, index[%d].", kReadFn,
                           grt.c_str(), static_cast<int>(i));
            else
                r.GRTPath = root + grt;
        }
        std::wstring created;
        if (ReadText(*this, node, L"IsCreated", created, i)) {
            uint32_t value = 0;
            ReadNodeAttribute(node, L"IsCreated", value);
            r.IsCreated = value != 0;
        }
        records.push_back(std::move(r));
    }
    LogMessage(kLogVerbose, 0, L"[%s] find %u DB GRT records.", kReadFn, static_cast<DWORD>(records.size()));
    return ERROR_SUCCESS;
}

namespace {

// The arguments of the save and read exports, logged and checked, then the
// granular catalog folder and the root of the chain folder holding the
// session; logs under fn. 0, 0x80070057 or the lookups' code.
DWORD GrtLocation(const wchar_t* fn, const wchar_t* dest, DWORD num, DWORD sub, std::wstring* folder,
                  std::wstring* root) {
    CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzBackupDest=%s, dwSessNum=%u, dwSubSessNum=%u.", fn, Str(dest), num,
                sub);
    if (!dest || !num || !sub) return kInvalidArgHr;
    DWORD rc = QxGetSessionGRTCatalogFullPath(*folder, dest, num, sub);
    if (rc) {
        CfLog().Log(kLogError, rc,
                    L"[%s] Failed to get session GRT catalog path. (BKDest=[%s], SessNum=[%u], SubSessNum=[%u])", fn,
                    dest, num, sub);
        return rc;
    }
    rc = QxGetCurrentBackupDestination(*root, dest, num);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[%s] Failed to get current backup destination. (BKDest=[%s], SessNum=[%u])", fn,
                    dest, num);
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD FindRecord(const wchar_t* fn, DB_GRT_INFO* out, const wchar_t* key, const wchar_t* dest, DWORD num, DWORD sub,
                 bool byEdb) {
    CfLog().Log(kLogDetail, 0,
                byEdb ? L"[%s] InputParam: pwzEDBPath=%s, pwzBackupDest=%s, dwSessNum=%u, dwSubSessNum=%u."
                      : L"[%s] InputParam: pwzDBIdentity=%s, pwzBackupDest=%s, dwSessNum=%u, dwSubSessNum=%u.",
                fn, Str(key), Str(dest), num, sub);
    if (!out || !key || !dest || !num || !sub) return kInvalidArgHr;
    std::vector<DB_GRT_INFO> records;
    const DWORD rc = QxReadDatabaseCatalogInformation(records, dest, num, sub, kGrtKindRolePaths);
    if (rc) return rc;
    for (const DB_GRT_INFO& r : records) {
        const std::wstring candidate = byEdb ? r.EdbPath : SessPathJoin(r.LogicalPath, r.DBName);
        if (plat::EqualsNoCase(candidate, key)) {
            *out = r;
            return ERROR_SUCCESS;
        }
    }
    CfLog().Log(
        kLogError, kGrtNotFound,
        byEdb ? L"[%s] Unable to find DB record for edb path %s." : L"[%s] Unable to find DB record for identity %s.",
        fn, key);
    return kGrtNotFound;
}

}  // namespace

extern "C" DWORD QxSaveDatabaseCatalogInformation(std::vector<DB_GRT_INFO>& records, const wchar_t* dest, DWORD num,
                                                  DWORD sub, bool createFolder, DWORD kind) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxSaveDatabaseCatalogInformation";
        CModuleLog& log = CfLog();
        std::wstring folder, root;
        DWORD rc = GrtLocation(fn, dest, num, sub, &folder, &root);
        if (rc) return rc;
        root = WithoutTrailingSep(root);
        if (!plat::IsDirectory(folder)) {
            if (!createFolder) {
                log.Log(kLogError, kInvalidArgHr, L"[%s] GRT catalog path doesn't exist. (Path=[%s])", fn,
                        folder.c_str());
                return kInvalidArgHr;
            }
            rc = CreateFullPath(folder.c_str());
            if (rc) {
                log.Log(kLogError, rc, L"[%s] Failed to create GRT catalog path. (Path=[%s])", fn, folder.c_str());
                return rc;
            }
        }
        const std::wstring file = SessPathJoin(folder, GrtFileName(sub));
        CGRTJobScriptMgr mgr(file.c_str());
        rc = mgr.WriteGRTJobScript(records, root.c_str(), kind);
        if (!rc) {
            // Saved here rather than only by the destructor, which can only log
            // a failure: the caller must learn that the file was not written.
            try {
                rc = mgr.SaveXML(file.c_str());
            } catch (const CXmlComError& e) {
                rc = static_cast<DWORD>(e.Error());
                if (!rc) rc = ERROR_WRITE_FAULT;
            }
        }
        if (rc) {
            log.Log(kLogError, rc, L"QxSaveDatabaseCatalogInformation: Failed to save GRT catalog index. (Path=[%s])",
                    file.c_str());
            return rc;
        }
        log.Log(kLogVerbose, 0, L"Succeed to save GRT catalog index. (Path=[%s])", file.c_str());
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxReadDatabaseCatalogInformation(std::vector<DB_GRT_INFO>& records, const wchar_t* dest, DWORD num,
                                                  DWORD sub, DWORD kind) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxReadDatabaseCatalogInformation";
        CModuleLog& log = CfLog();
        std::wstring folder, root;
        DWORD rc = GrtLocation(fn, dest, num, sub, &folder, &root);
        if (rc) return rc;
        const std::wstring file = SessPathJoin(folder, GrtFileName(sub));
        if (!plat::PathExists(file)) {
            // A sub-session without granular catalog information: no records.
            log.Log(kLogWarning, ERROR_FILE_NOT_FOUND,
                    L"[%s] GRT catalog index doesn't exist. (GRTCatalogPath=[%s], errno=[%u])", fn, file.c_str(),
                    static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            return ERROR_SUCCESS;
        }
        CGRTJobScriptMgr mgr(file.c_str());
        rc = mgr.ReadGRTJobScript(records, root.c_str(), kind);
        if (rc) {
            log.Log(kLogError, rc, L"QxReadDatabaseCatalogInformation: Failed to read GRT index file. (Path=[%s])",
                    file.c_str());
            return rc;
        }
        log.Log(kLogVerbose, 0, L"Succeed to read GRT index file. (Path=[%s])", file.c_str());
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetDatabaseCatalogInformation(DB_GRT_INFO* out, const wchar_t* identity, const wchar_t* dest,
                                                 DWORD num, DWORD sub) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return FindRecord(L"QxGetDatabaseCatalogInformation", out, identity, dest, num, sub, false);
    });
}

extern "C" DWORD QxGetDatabaseCatalogInformationByEDBPath(DB_GRT_INFO* out, const wchar_t* edbPath, const wchar_t* dest,
                                                          DWORD num, DWORD sub) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return FindRecord(L"QxGetDatabaseCatalogInformationByEDBPath", out, edbPath, dest, num, sub, true);
    });
}

extern "C" DWORD QxGetExchDBGRTCatalogInformationByEDBPath(DB_GRT_INFO* out, const wchar_t* edbPath,
                                                           const wchar_t* sessPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetExchDBGRTCatalogInformationByEDBPath";
        CModuleLog& log = CfLog();
        log.Log(kLogDetail, 0, L"[%s] InputParam: pwzEDBPath=%s, pwzSessPath=%s.", fn, Str(edbPath), Str(sessPath));
        if (!out || !edbPath || !sessPath) return kInvalidArgHr;
        std::wstring dest;
        DWORD num = 0;
        DWORD rc = QxParseSessionPath(sessPath, &dest, &num);
        if (rc) {
            log.Log(kLogError, rc, L"[%s] Failed to parse session path. (SessPath=[%s])", fn, sessPath);
            return rc;
        }
        std::wstring dataFolder;
        rc = QxGetSessionDataFullPath(dataFolder, dest.c_str(), num);
        if (rc) {
            log.Log(kLogError, rc, L"[%s] Failed to get session data path. (SessPath=[%s])", fn, sessPath);
            return rc;
        }
        const std::wstring infoFile = SessPathJoin(dataFolder, kBackupInfoFileName);
        BackupInfoRecord info;
        rc = ReadBackupInfoXml(infoFile.c_str(), &info);
        if (rc) {
            log.Log(kLogError, rc, L"[%s] Failed to ReadBackupInfoXml[%s]", fn, infoFile.c_str());
            return rc;
        }
        for (const BackupInfoRootItem& item : info.BackupDetail.RootItems) {
            if (item.GUID.find(L"Microsoft Exchange Writer") == std::wstring::npos) continue;
            const DWORD sub = static_cast<DWORD>(std::wcstoul(item.SubSessNo.c_str(), nullptr, 10));
            DB_GRT_INFO found;
            if (QxGetDatabaseCatalogInformationByEDBPath(&found, edbPath, dest.c_str(), num, sub) == 0) {
                *out = found;
                return ERROR_SUCCESS;
            }
        }
        log.Log(kLogWarning, kGrtNotFound, L"[%s] Unable to find DB by edb path. (EDBPath=[%s], SessPath=[%s])", fn,
                edbPath, sessPath);
        return kGrtNotFound;
    });
}
