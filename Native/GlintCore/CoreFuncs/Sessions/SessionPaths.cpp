// Session paths: the chain folder that holds a session and the folders built
// from it, the grammar of session and granular catalog paths, the sub-session
// of a volume path, and the engine's user token.
#include "Sessions/SessionPaths.h"

#include <cstdarg>
#include <cwchar>

#include "BackupInfoRecord.h"
#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Handle.h"
#include "HostServices/ServiceAccount.h"
#include "RecoveryCore.h"
#include "Sessions/CatalogInfo.h"
#include "Sessions/QorSession.h"
#include "Text.h"

namespace {

const wchar_t* OrNull(const wchar_t* s) { return s ? s : L"NULL"; }

// Reads ten digits after "S" the way "S%010d" does: up to ten digits, at
// least one. False when the text does not start that way.
bool ScanSessionNumber(const std::wstring& text, size_t at, DWORD* number, size_t* end) {
    if (at >= text.size() || text[at] != L'S') return false;
    size_t i = at + 1;
    int64_t v = 0;
    while (i < text.size() && i < at + 11 && text[i] >= L'0' && text[i] <= L'9') v = v * 10 + (text[i++] - L'0');
    if (i == at + 1) return false;
    *number = static_cast<DWORD>(v);
    if (end) *end = i;
    return true;
}

// The destination before a marker: one trailing backslash removed.
std::wstring DestBefore(const std::wstring& path, size_t at) {
    std::wstring d = path.substr(0, at);
    if (!d.empty() && d.back() == L'\\') d.pop_back();
    return d;
}

// The shared body of the folder exports: looks up the chain folder of
// session num and joins rel to it.
DWORD SessionFolderOf(const wchar_t* fn, std::wstring& out, const wchar_t* dest, DWORD num, const std::wstring& rel) {
    std::wstring root;
    const DWORD rc = QxGetCurrentBackupDestination(root, dest, num);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[%s] Failed to GetCurrentBackupDestination.", fn);
        return rc;
    }
    out = SessPathJoin(root, rel);
    return ERROR_SUCCESS;
}

// The body of the folder exports that take dest and num: relFormat is
// formatted with the session number ("%010d") and joined to the chain folder.
DWORD FolderExport(const wchar_t* fn, std::wstring& out, const wchar_t* dest, DWORD num, const wchar_t* relFormat) {
    CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzBackupDest=%s, dwSessNum=%u.", fn, OrNull(dest), num);
    if (!dest || !*dest || num == 0) return kSessPathInvalidArg;
    return SessionFolderOf(fn, out, dest, num, plat::Format(relFormat, static_cast<int>(num)));
}

}  // namespace

void CoreLog(CModuleLog* log, DWORD errorCode, DWORD level, const wchar_t* format, ...) {
    if (!log || !format) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = plat::FormatV(format, args, 1023);
    va_end(args);
    log->LogText(level, errorCode, text.c_str());
}

std::wstring SessPathJoin(const std::wstring& root, const std::wstring& rel) {
    if (!root.empty() && root.back() == L'\\') return root + rel;
    return root + L"\\" + rel;
}

bool PathIsUnderMountPoint(const std::wstring& path, const std::wstring& mountPoint) {
    if (mountPoint.empty()) return false;
    std::wstring mnt = mountPoint;
    if (mnt.back() != L'\\' && mnt.back() != L'/') mnt += L'\\';
    std::wstring p = path;
    if (p.empty() || (p.back() != L'\\' && p.back() != L'/')) p += L'\\';  // "C:\Data" lies on "C:\Data\"
    if (p.size() < mnt.size()) return false;
    for (size_t i = 0; i < mnt.size(); ++i) {
        const wchar_t a = p[i] == L'/' ? L'\\' : p[i];
        const wchar_t b = mnt[i] == L'/' ? L'\\' : mnt[i];
        if (plat::UpperChar(a) != plat::UpperChar(b)) return false;
    }
    return true;
}

extern "C" DWORD QxGetCurrentBackupDestination(std::wstring& out, const wchar_t* dest, DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetCurrentBackupDestination";
        CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzBackupDest=%s, dwSessNum=%u.", fn, OrNull(dest), num);
        if (!dest || !*dest || num == 0) return kSessPathInvalidArg;
        std::wstring root, sessPath;
        const DWORD rc = QxGetSessPathByNo(dest, num, root, sessPath, FALSE);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Failed to QxGetSessPathByNo.", fn);
            return rc;
        }
        if (!root.empty()) out = root;
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetExchBinDirectory(std::wstring& out, const wchar_t* dest, DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return FolderExport(L"QxGetExchBinDirectory", out, dest, num, L"VStore\\S%010d\\ExchBin");
    });
}

extern "C" DWORD QxGetSessionDataFullPath(std::wstring& out, const wchar_t* dest, DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return FolderExport(L"QxGetSessionDataFullPath", out, dest, num, L"VStore\\S%010d");
    });
}

extern "C" DWORD QxGetSessionCatalogFullPath(std::wstring& out, const wchar_t* dest, DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return FolderExport(L"QxGetSessionCatalogFullPath", out, dest, num, L"Catalog\\S%010d");
    });
}

extern "C" DWORD QxGetSessionIndexFullPath(std::wstring& out, const wchar_t* dest, DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return FolderExport(L"QxGetSessionIndexFullPath", out, dest, num, L"Index");
    });
}

extern "C" DWORD QxGetSessionGRTCatalogFullPath(std::wstring& out, const wchar_t* dest, DWORD num, DWORD sub) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSessionGRTCatalogFullPath";
        CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzBackupDest=%s, dwSessNum=%u, dwSubSessNum=%u.", fn,
                    OrNull(dest), num, sub);
        if (!dest || !*dest || num == 0 || sub == 0) return kSessPathInvalidArg;
        return SessionFolderOf(fn, out, dest, num,
                               plat::Format(L"Catalog\\S%010d\\GRT_%u", static_cast<int>(num), sub));
    });
}

extern "C" DWORD QxParseSessionPath(const wchar_t* sessPath, std::wstring* dest, DWORD* num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzSessPath=%s.", L"QxParseSessionPath", OrNull(sessPath));
        if (!sessPath) return kSessPathInvalidArg;
        const std::wstring path = sessPath;
        size_t at = path.find(L"\\VStore\\");
        size_t markerLen = 8;
        if (at == std::wstring::npos) {
            at = path.find(L"\\Catalog\\");
            markerLen = 9;
        }
        if (at == std::wstring::npos) {
            CfLog().Log(kLogError, kSessPathInvalidArg, L"Invalid session path. (SessPath=[%s])", sessPath);
            return kSessPathInvalidArg;
        }
        if (dest) *dest = DestBefore(path, at);
        std::wstring rest = path.substr(at + markerLen);
        const size_t sep = rest.find(L'\\');
        if (sep != std::wstring::npos) rest.resize(sep);
        DWORD parsed = 0;
        if (num && ScanSessionNumber(rest, 0, &parsed, nullptr)) *num = parsed;
        return ERROR_SUCCESS;
    });
}

namespace {

using PathExport = DWORD (*)(std::wstring&, const wchar_t*, DWORD);

DWORD ConvertSessPath(const wchar_t* fn, const wchar_t* paramName, const wchar_t* failText, std::wstring& out,
                      const wchar_t* path, PathExport next) {
    CfLog().Log(kLogDetail, 0, L"[%s] InputParam: %s=%s.", fn, paramName, OrNull(path));
    if (!path) return kSessPathInvalidArg;
    std::wstring dest;
    DWORD num = 0;
    const DWORD rc = QxParseSessionPath(path, &dest, &num);
    if (rc) {
        CfLog().Log(kLogError, rc, failText, fn, path);
        return rc;
    }
    return next(out, dest.c_str(), num);
}

}  // namespace

extern "C" DWORD QxGetExchBinDirectoryBySessPath(std::wstring& out, const wchar_t* sessPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return ConvertSessPath(L"QxGetExchBinDirectoryBySessPath", L"pwzSessPath",
                               L"[%s] Failed to parse session path. (SessPath=[%s])", out, sessPath,
                               &QxGetExchBinDirectory);
    });
}

extern "C" DWORD QxGetCatalogPathFromSessPath(std::wstring& out, const wchar_t* sessPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return ConvertSessPath(L"QxGetCatalogPathFromSessPath", L"pwzSessPath",
                               L"[%s] Failed to parse session path. (SessPath=[%s])", out, sessPath,
                               &QxGetSessionCatalogFullPath);
    });
}

extern "C" DWORD QxGetSessPathFromCatalogPath(std::wstring& out, const wchar_t* catalogPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return ConvertSessPath(L"QxGetSessPathFromCatalogPath", L"pwzCatalogPath",
                               L"[%s] Failed to parse catalog path. (CatalogPath=[%s])", out, catalogPath,
                               &QxGetSessionDataFullPath);
    });
}

extern "C" DWORD QxParseGRTCatalogPath(const wchar_t* grtCatalogPath, std::wstring* dest, DWORD* num, DWORD* sub,
                                       DB_GRT_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxParseGRTCatalogPath";
        CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzGRTCatalogPath=%s.", fn, OrNull(grtCatalogPath));
        if (!grtCatalogPath) return kSessPathInvalidArg;
        const std::wstring path = grtCatalogPath;
        const size_t at = path.find(L"\\Catalog\\");
        const size_t last = path.rfind(L'\\');
        // "Catalog\S%010d\GRT_%u" between the marker and the last backslash.
        DWORD session = 0, subSession = 0;
        if (at != std::wstring::npos && last > at + 1) {
            const std::wstring middle = path.substr(at + 1, last - at - 1);
            size_t pos = 0;
            if (middle.compare(0, 8, L"Catalog\\") == 0 && ScanSessionNumber(middle, 8, &session, &pos) &&
                middle.compare(pos, 5, L"\\GRT_") == 0) {
                int64_t v = 0;
                size_t i = pos + 5;
                while (i < middle.size() && middle[i] >= L'0' && middle[i] <= L'9' && v <= 0xFFFFFFFFll)
                    v = v * 10 + (middle[i++] - L'0');
                subSession = v > 0xFFFFFFFFll ? 0 : static_cast<DWORD>(v);
            }
        }
        if (session == 0 || subSession == 0) {
            CfLog().Log(kLogError, kSessPathInvalidArg, L"Invalid GRT catalog path. (Path=[%s])", grtCatalogPath);
            return kSessPathInvalidArg;
        }
        const std::wstring root = DestBefore(path, at);
        if (dest) *dest = root;
        if (num) *num = session;
        if (sub) *sub = subSession;
        if (info) {
            std::vector<DB_GRT_INFO> records;
            bool found = false;
            if (QxReadDatabaseCatalogInformation(records, root.c_str(), session, subSession, kGrtKindRolePaths) == 0) {
                for (const DB_GRT_INFO& r : records) {
                    if (plat::EqualsNoCase(r.GRTPath, path)) {
                        *info = r;
                        found = true;
                        break;
                    }
                }
            }
            if (!found)
                CfLog().Log(kLogError, kSessPathNotFound, L"[%s] Unable to find DB record for GRT catalog path %s.", fn,
                            grtCatalogPath);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetSubSessionInformation(SUB_SESSION_INFO* out, const wchar_t* volumePath, const wchar_t* dest,
                                            DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSubSessionInformation";
        CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzVolMnt=%s, pwzBackupDest=%s, dwSessNum=%u.", fn,
                    OrNull(volumePath), OrNull(dest), num);
        if (!out || !volumePath || !*volumePath || !dest || !*dest || num == 0) return kSessPathInvalidArg;
        std::wstring folder;
        QxGetSessionDataFullPath(folder, dest, num);  // a failure shows as the failed read below
        const std::wstring infoFile = SessInfoFile(folder);
        BackupInfoRecord record;
        const DWORD rc = ReadBackupInfoXml(infoFile.c_str(), &record);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Failed to ReadBackupInfoXml[%s]", fn, infoFile.c_str());
            return rc;
        }
        const BackupInfoRootItem* chosen = nullptr;
        std::wstring best;
        for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
            size_t start = 0;
            while (start <= item.MountPoints.size()) {
                size_t end = item.MountPoints.find(L';', start);
                if (end == std::wstring::npos) end = item.MountPoints.size();
                const std::wstring piece = item.MountPoints.substr(start, end - start);
                start = end + 1;
                if (piece.empty()) continue;
                if (PathIsUnderMountPoint(volumePath, piece) && (!chosen || piece.size() > best.size())) {
                    chosen = &item;
                    best = piece;
                }
            }
        }
        if (!chosen) {
            CfLog().Log(kLogError, kSessPathNotFound, L"[%s] Unable to find sub session info. (Path=[%s], BKDest=[%s])",
                        fn, volumePath, dest);
            return kSessPathNotFound;
        }
        if (best.size() > 1 && best.back() == L'\\') best.pop_back();
        out->MountPoint = best;
        out->Type = chosen->Type;
        out->DisplayName = chosen->DisplayName;
        out->MountPoints = chosen->MountPoints;
        out->GUID = chosen->GUID;
        out->VolumeDataSizeB = chosen->VolumeDataSizeB;
        out->SubSessNo = chosen->SubSessNo;
        out->CatalogFile = chosen->CatalogFile;
        out->IsBootVolume = chosen->IsBootVolume != 0;
        out->IsSystemVolume = chosen->IsSystemVolume != 0;
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetVolumeGUIDForPath(std::wstring& out, const wchar_t* volumePath, const wchar_t* dest, DWORD num) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetVolumeGUIDForPath";
        CfLog().Log(kLogDetail, 0, L"[%s] InputParam: pwzVolMnt=%s, pwzBackupDest=%s, dwSessNum=%u.", fn,
                    OrNull(volumePath), OrNull(dest), num);
        if (!volumePath || !*volumePath || !dest || !*dest || num == 0) return kSessPathInvalidArg;
        SUB_SESSION_INFO info;
        const DWORD rc = QxGetSubSessionInformation(&info, volumePath, dest, num);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Failed to get GetSubSessionInformation.", fn);
            return rc;
        }
        out = info.GUID;
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxSetGlobalUserToken(HANDLE token) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxSetGlobalUserToken";
        HANDLE copy = nullptr;
        if (!DuplicateHandleLocal(token, &copy)) {
            const DWORD err = GetLastError();
            CfLog().Log(kLogError, err, L"[%s] DuplicateHandle failed, %d", fn, err);
            return err;
        }
        QxNetworkConfig config(QxNetworkConfig::ProcessContainer());
        const DWORD rc = config.SetUserToken(copy);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Set user token failed.", fn);
            CloseHandle(copy);  // the container took it over only on success
        }
        return rc;
    });
}

extern "C" DWORD QxClearGlobalUserToken() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (QxNetworkConfig::Container* c = QxNetworkConfig::ProcessContainer()) QxNetworkConfig(c).ClearAllUserToken();
        return ERROR_SUCCESS;
    });
}
