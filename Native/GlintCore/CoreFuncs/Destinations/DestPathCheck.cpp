#include "Destinations/DestPathCheck.h"

#include <cstring>
#include <memory>

#include "CoreFuncsMain.h"
#include "Destinations/NetConnections.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DriveTypes.h"
#include "ModuleLog.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Volumes.h"

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }
bool EndsWithSep(const std::wstring& s) { return !s.empty() && IsSep(s.back()); }

std::wstring DropOneTrailingSep(std::wstring s) {
    if (EndsWithSep(s)) s.pop_back();
    return s;
}

// The text after the last "\" (or, without any, after the last "/").
std::wstring LastComponent(const std::wstring& path) {
    size_t pos = path.rfind(L'\\');
    if (pos == std::wstring::npos) pos = path.rfind(L'/');
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

std::wstring MachineIdPath(const std::wstring& folder) { return plat::JoinPath(folder, kMachineIdFileName); }

// The host name the checks use: the caller's, else this computer's.
std::wstring HostNameFor(const std::wstring& given) {
    std::wstring name = given.empty() ? plat::GetComputerName(false) : given;
    if (name.size() > kMaxHostNameChars) name.resize(kMaxHostNameChars);
    return name;
}

// Folder attributes as the checks read them: a bare volume GUID path gets its
// final separator first.
DWORD FolderAttributes(const std::wstring& path, DWORD* attributes) {
    std::wstring p = path;
    if (p.size() == 48 && p.compare(0, 10, L"\\\\?\\Volume") == 0) p += L'\\';
    *attributes = GetFileAttributesW(p);
    if (*attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    return ERROR_SUCCESS;
}

// The folder holds a signature that links it to a newer folder.
bool HasSuccessor(CQorGlintDev& dev, const std::wstring& folder) {
    const std::wstring sig = DevSigPathOf(folder);
    return dev.IsDestInBackupChain(sig) && dev.CheckNextPrevExist(sig, FALSE);
}

}  // namespace

BOOL QorGlintDevPath::IsPathForMachine(CModuleLog& log, const std::wstring& path, const std::wstring& hostName) {
    const wchar_t* fn = L"QorGlintDevPath::IsPathForMachine";
    if (path.empty() || hostName.empty()) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input path or host name is null", fn);
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring fromPath = LastComponent(DropOneTrailingSep(path));
    log.Log(kLogVerbose, 0, L"%s: Input host name is [%s], host name from path is [%s]", fn, hostName.c_str(),
            fromPath.c_str());
    return plat::EqualsNoCase(fromPath, hostName) ? TRUE : FALSE;
}

BOOL QorGlintDevPath::IsPathForVM(CModuleLog& log, const std::wstring& folder, const std::wstring& id) {
    const wchar_t* fn = L"QorGlintDevPath::IsPathForVM";
    if (folder.empty()) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input path or host name is null", fn);
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (!plat::IsDirectory(folder)) return TRUE;
    std::unique_ptr<plat::IFile> file;
    if (plat::Fs().Open(MachineIdPath(folder), plat::OpenMode::Read(), &file) != ERROR_SUCCESS) return TRUE;
    uint32_t units = 0;
    if (plat::ReadExact(*file, 0, &units, sizeof units) != ERROR_SUCCESS) {
        log.Log(kLogError, ERROR_HANDLE_EOF, L"%s: Read string length failed", fn);
        return FALSE;
    }
    // The count comes from the file: bounded by the file and by what an id can be.
    uint64_t size = 0;
    if (units > kMaxMachineIdUnits || file->GetSize(&size) != ERROR_SUCCESS || size < 4 + uint64_t{units} * 2) {
        log.Log(kLogError, ERROR_INVALID_DATA, L"%s: Read UUID string failed", fn);
        return FALSE;
    }
    std::string bytes(size_t{units} * 2, '\0');
    if (units && plat::ReadExact(*file, 4, bytes.data(), bytes.size()) != ERROR_SUCCESS) {
        log.Log(kLogError, ERROR_HANDLE_EOF, L"%s: Read UUID string failed", fn);
        return FALSE;
    }
    return plat::FromUtf16LeBytes(bytes.data(), bytes.size()) == id ? TRUE : FALSE;
}

DWORD QorGlintDevPath::CreateIdFileForVM(CModuleLog& log, const std::wstring& folder, const std::wstring& id) {
    const wchar_t* fn = L"QorGlintDevPath::CreateIdFileForVM";
    const std::wstring path = MachineIdPath(folder);
    const std::string text = plat::ToUtf16LeBytes(id);
    const uint32_t units = static_cast<uint32_t>(text.size() / 2);
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &units, 4);
    bytes += text;
    // Written whole beside the old file and renamed over it: a reader never
    // sees a count without its id.
    const DWORD rc = plat::WriteFileAtomic(path, bytes);
    if (rc) log.Log(kLogError, rc, L"%s: Fail to CreateFileW[%s]", fn, path.c_str());
    return rc;
}

std::vector<std::wstring> QorGlintDevPath::GetParentFolders(const std::wstring& input) {
    std::vector<std::wstring> parents;
    const std::wstring path = DropOneTrailingSep(input);
    size_t start = 0;
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        start = 4;
    else if (path.compare(0, 2, L"\\\\") == 0)
        start = 2;
    for (size_t i = start; i < path.size(); ++i) {
        if (path[i] == L'\\' && i > 0) parents.push_back(path.substr(0, i));
    }
    return parents;
}

BOOL QorGlintDevPath::IsSubfolderOfBackupDest(CModuleLog& log, const std::wstring& path) {
    CQorGlintDev dev;
    for (const std::wstring& parent : GetParentFolders(path)) {
        if (dev.IsBackupDev(parent.c_str())) {
            log.Log(kLogInfo, 0, L"%s: [%s] is a backup destination", L"QorGlintDevPath::IsSubfolderOfBackupDest",
                    parent.c_str());
            return TRUE;
        }
    }
    return FALSE;
}

extern "C" DWORD QxCheckPathForBackup(const std::wstring& path, std::wstring& machineName, const wchar_t* vmId) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckPathForBackup";
        CModuleLog log(L"CoreFuncs");
        const std::wstring host = HostNameFor(machineName);
        log.Log(kLogVerbose, 0, L"Begin %s[%s, %s]", fn, path.c_str(), machineName.c_str());
        log.Log(kLogInfo, 0, L"%s: Current machine name is %s", fn, host.c_str());
        DWORD result = ERROR_SUCCESS;
        CQorGlintDev dev;
        const std::wstring id = vmId ? vmId : L"";
        [&] {
            if (path.empty()) {
                result = ERROR_INVALID_PARAMETER;
                log.Log(kLogError, result, L"%s: Input path is null", fn);
                return;
            }
            if (path.size() > kMaxBackupPathChars) {
                result = ERROR_FILENAME_EXCED_RANGE;
                log.Log(kLogError, result, L"%s: Input path is too long, current length[%d], available length[%d]", fn,
                        static_cast<int>(path.size()), static_cast<int>(kMaxBackupPathChars));
                return;
            }
            // The machine name becomes a folder below the path: one component only.
            if (!plat::IsSingleComponent(host)) {
                result = ERROR_INVALID_PARAMETER;
                log.Log(kLogError, result, L"%s: Machine name[%s] is not a folder name", fn, host.c_str());
                return;
            }
            log.Log(kLogVerbose, 0, L"%s: Input path is %s", fn, path.c_str());
            DWORD attributes = 0;
            DWORD rc = FolderAttributes(path, &attributes);
            if (rc) {
                result = rc;
                log.Log(kLogError, rc, L"%s: Input folder[%s] doesn't exist", fn, path.c_str());
                return;
            }
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                result = ERROR_INVALID_PARAMETER;
                log.Log(kLogError, result, L"%s: Input [%s] is not a folder", fn, path.c_str());
                return;
            }
            if (dev.IsBackupDev(path.c_str())) {
                if (!QorGlintDevPath::IsPathForMachine(log, path, host)) {
                    result = QXERR_PATH_OTHER_MACHINE;
                    log.Log(kLogError, result, L"%s: Input folder[%s] is other machine's backup destination", fn,
                            path.c_str());
                    return;
                }
                if (HasSuccessor(dev, path)) {
                    result = QXERR_DEST_ALREADY_IN_CHAIN;
                    log.Log(kLogError, result, L"%s: The input folder[%s] is in current backup chain", fn,
                            path.c_str());
                }
            } else {
                if (QorGlintDevPath::IsSubfolderOfBackupDest(log, path)) {
                    result = QXERR_PATH_INSIDE_DEST;
                    log.Log(kLogError, result, L"%s: Input folder[%s] is a subfolder of backup destination", fn,
                            path.c_str());
                    return;
                }
                machineName = host;
                const std::wstring trimmed = DropOneTrailingSep(path);
                const size_t sep = trimmed.rfind(L'\\');
                const std::wstring last = sep == std::wstring::npos ? trimmed : trimmed.substr(sep + 1);
                std::wstring target;
                if (last == host) {
                    machineName.clear();
                    target = trimmed;
                } else {
                    target = trimmed + L"\\" + host;
                }
                if (dev.IsBackupDev(target.c_str()) && HasSuccessor(dev, target)) {
                    result = QXERR_DEST_ALREADY_IN_CHAIN;
                    log.Log(kLogError, result, L"%s: The folder[%s] is in current backup chain", fn, target.c_str());
                }
                if (!id.empty()) {
                    // A folder that belongs to another virtual machine of the same
                    // name: the next numbered folder that is free or ours. The
                    // candidates stay inside the given path, so that the final
                    // folder below is always the one tested.
                    const std::wstring base = machineName.empty() ? trimmed + L"\\" + host : target;
                    bool found = QorGlintDevPath::IsPathForVM(log, target, id) != FALSE;
                    for (int n = 0; !found && n <= kMaxVmFolderSuffix; ++n) {
                        const std::wstring suffix = plat::Format(L"-%d", n);
                        if (QorGlintDevPath::IsPathForVM(log, base + suffix, id)) {
                            machineName = host + suffix;
                            found = true;
                        }
                    }
                    if (!found) {
                        result = ERROR_ALREADY_EXISTS;
                        log.Log(kLogError, result, L"%s: No folder is free for the virtual machine below [%s]", fn,
                                path.c_str());
                        return;
                    }
                    result = ERROR_SUCCESS;
                }
            }
            if (result != ERROR_SUCCESS) return;
            const std::wstring finalFolder = path + (EndsWithSep(path) ? L"" : L"\\") + machineName;
            if (finalFolder.size() < kMaxBackupPathChars && CreateDirectoryW(finalFolder))
                log.Log(kLogInfo, 0, L"%s: Succeed to create folder[%s]", fn, finalFolder.c_str());
            if (!id.empty()) QorGlintDevPath::CreateIdFileForVM(log, finalFolder, id);
        }();
        log.Log(kLogVerbose, result, L"Finish %s", fn);
        return result;
    });
}

extern "C" DWORD QxCreateIdFileForVM(const wchar_t* folder, const wchar_t* vmId) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!folder || !*folder || !vmId) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreFuncs");
        std::wstring trimmed = folder;
        while (EndsWithSep(trimmed)) trimmed.pop_back();
        const DWORD attributes = GetFileAttributesW(trimmed + L"\\" + kMachineIdFileName);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_SUCCESS;
        return QorGlintDevPath::CreateIdFileForVM(log, folder, vmId);
    });
}

extern "C" DWORD QxInitCopyDest(const NET_CONN_INFO* info, const std::wstring& subFolder, std::wstring& outFolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxInitCopyDest";
        CModuleLog log(L"CoreFuncs");
        if (!info || !info->szDestPath[0]) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter pDir is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        outFolder.clear();
        const std::wstring dest = NetConnField(info->szDestPath);
        log.Log(kLogInfo, 0, L"Begin %s, input folder[%s]", fn, dest.c_str());
        CQorGlintDev dev;
        const DWORD result = [&]() -> DWORD {
            DWORD rc = dev.TryToAccess(info);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, dest.c_str());
                return rc;
            }
            if (dev.IsBackupDev(dest.c_str())) {
                log.Log(kLogError, QXERR_DEST_ALREADY_IN_CHAIN, L"%s: Input folder[%s] already contains backup", fn,
                        dest.c_str());
                return QXERR_DEST_ALREADY_IN_CHAIN;
            }
            if (QorGlintDevPath::IsSubfolderOfBackupDest(log, dest)) {
                log.Log(kLogError, QXERR_PATH_INSIDE_DEST,
                        L"%s: the parent folder of the input folder[%s] contains backup", fn, dest.c_str());
                return QXERR_PATH_INSIDE_DEST;
            }
            // The subfolder's name is the caller's text: it must stay one folder below.
            if (!plat::IsSingleComponent(subFolder)) {
                log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: [%s] is not a folder name", fn, subFolder.c_str());
                return ERROR_INVALID_PARAMETER;
            }
            const std::wstring folder = dest + (EndsWithSep(dest) ? L"" : L"\\") + subFolder;
            if (dev.IsBackupDev(folder.c_str())) {
                log.Log(kLogError, QXERR_DEST_ALREADY_IN_CHAIN, L"%s: The folder[%s] already contains backup", fn,
                        folder.c_str());
                return QXERR_DEST_ALREADY_IN_CHAIN;
            }
            struct Record {
                NET_CONN_INFO r;
                Record() { ZeroNetConnInfo(r); }
                ~Record() { ZeroNetConnInfo(r); }
            } record;
            if (folder.size() >= kNetConnFieldChars) return ERROR_FILENAME_EXCED_RANGE;
            SetNetConnField(record.r.szDestPath, folder);
            if (info->szDomain[0]) SetNetConnField(record.r.szDomain, NetConnField(info->szDomain));
            if (info->szUserName[0]) SetNetConnField(record.r.szUserName, NetConnField(info->szUserName));
            if (info->szPassword[0]) SetNetConnField(record.r.szPassword, NetConnField(info->szPassword));
            rc = dev.InitBackupDev(&record.r, nullptr, 0);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Fail to initialize destination[%s]", fn, folder.c_str());
                return rc;
            }
            outFolder = folder;
            log.Log(kLogInfo, 0, L"%s: Succeed to initialize destination[%s]", fn, folder.c_str());
            return ERROR_SUCCESS;
        }();
        log.Log(kLogInfo, result, L"End %s", fn);
        return result;
    });
}

extern "C" DWORD QxTryToCreateFolder(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxTryToCreateFolder";
        if (!info || !info->szDestPath[0]) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreFuncs");
        const std::wstring dest = NetConnField(info->szDestPath);
        const bool remote = QxGetPathDriveType(dest.c_str()) == DRIVE_REMOTE;
        std::wstring shareRoot;
        if (remote) {
            int separators = 0;
            size_t end = dest.size();
            for (size_t i = 0; i < dest.size(); ++i) {
                if (IsSep(dest[i]) && ++separators == 4) {
                    end = i;
                    break;
                }
            }
            shareRoot = dest.substr(0, end);
            const bool slashEarly = shareRoot.substr(0, 3).find(L'\\') != std::wstring::npos;
            if (shareRoot.empty() || !slashEarly || EndsWithSep(shareRoot)) {
                log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input folder[%s, %s] is invalid", fn, dest.c_str(),
                        info->szUserName);
                return ERROR_INVALID_PARAMETER;
            }
            const DWORD rc = QxConnectRemoteSource(info->szUserName, info->szPassword, shareRoot.c_str());
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot create connection to [%s, %s]", fn, shareRoot.c_str(),
                        info->szUserName);
                return rc;
            }
        }
        DWORD result = ERROR_SUCCESS;
        if (plat::PathExists(dest)) {
            log.Log(kLogVerbose, 0, L"%s: Folder[%s] already exists", fn, dest.c_str());
        } else {
            log.Log(kLogVerbose, 0, L"%s: [%s] doesn't exist, just create one", fn, dest.c_str());
            if (!CreateFullDirectory(dest.c_str())) {
                result = ERROR_CANNOT_MAKE;
                log.Log(kLogError, GetLastError(), L"%s: Cannot recreate folder[%s]", fn, dest.c_str());
            }
        }
        if (remote) QxDisconnectRemoteSource(shareRoot.c_str(), FALSE, info->szUserName);
        if (result == ERROR_SUCCESS) log.Log(kLogVerbose, 0, L"%s: Succeed to Create folder[%s]", fn, dest.c_str());
        return result;
    });
}
