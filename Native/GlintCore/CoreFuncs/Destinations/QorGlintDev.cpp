// The destination device's own operations: construction with the drive map,
// access and release of a destination, preparing a destination's signature,
// refreshing neighbours' links, deleting a signature and the node information
// file.
#include "Destinations/QorGlintDev.h"

#include <cstring>

#include "Destinations/DevFind.h"
#include "Destinations/NetConnections.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostFacts/HostFacts.h"
#include "HostServices/DriveTypes.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "SysFacts.h"
#include "SystemInfo.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

bool EndsWithSeparator(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

std::wstring JoinFolder(const std::wstring& folder, const wchar_t* name) {
    return EndsWithSeparator(folder) ? folder + name : folder + L"\\" + name;
}

// The folder without a final separator, then "\BackupDev.sig".
std::wstring TrimmedSigPath(std::wstring folder) {
    TrimTrailingSlash(folder);
    return folder + L"\\" + kDevSigFileName;
}

constexpr const wchar_t* kVmGuestParametersKey = L"Software\\Microsoft\\Virtual Machine\\Guest\\Parameters";

}  // namespace

CQorGlintDev::CQorGlintDev() : m_log(std::make_unique<CModuleLog>(L"CoreFuncs", nullptr, TRUE)) {
    GetVolumeMountPoints();
    // Without the library only the activity messages are skipped.
    m_activityLog.Load();
}

CQorGlintDev::~CQorGlintDev() = default;

void CQorGlintDev::Release() { delete this; }

void CQorGlintDev::WriteActivity(DWORD severity, DWORD messageId, const std::wstring& text) {
    const DWORD lastError = GetLastError();
    m_activityLog.LogActivity(severity, messageId, text.c_str());
    SetLastError(lastError);
}

DWORD CQorGlintDev::GetVolumeMountPoints() {
    static const wchar_t* const fn = L"CQorGlintDev::GetVolumeMountPoints";
    const DWORD drives = plat::LogicalDriveMask();
    for (int bit = 0; bit < 32; ++bit) {
        if (!(drives & (1u << bit))) continue;
        const std::wstring root = plat::Format(L"%c:\\", static_cast<wchar_t>(L'A' + bit));
        // A letter whose folder lies inside a volume is no volume root: its
        // paths must not be re-rooted on that volume.
        std::wstring mountPoint;
        if (plat::GetVolumePathName(root, &mountPoint) != ERROR_SUCCESS || !plat::EqualsNoCase(mountPoint, root))
            continue;
        wchar_t name[MAX_PATH] = {};
        if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH)) {
            m_log->Log(kLogError, GetLastError(), L"%s: Fail to GetVolumeNameForVolumeMountPointW[%s]", fn,
                       root.c_str());
            continue;
        }
        std::wstring volume = name;
        if (EndsWithSeparator(volume)) volume.pop_back();
        m_driveMap.emplace(volume, root);
    }
    // Volumes without a drive letter come back at their mount point, which is
    // what a drive letter is on this host.
    std::vector<plat::MountEntry> mounts;
    if (plat::ReadMountTable(&mounts) == ERROR_SUCCESS) {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            std::wstring root = plat::FromUtf8(it->mountPoint);
            if (root.empty() || root.back() != L'/') root += L'/';
            m_driveMap.emplace(L"\\\\?\\Volume" + plat::VolumeGuidOfMount(*it), root);
        }
    }
    return ERROR_SUCCESS;
}

// ---- Access -----------------------------------------------------------------------

DWORD CQorGlintDev::TryToAccess(const NET_CONN_INFO* record) {
    static const wchar_t* const fn = L"CQorGlintDev::TryToAccess";
    if (!record) return ERROR_INVALID_PARAMETER;
    const std::wstring path = NetConnField(record->szDestPath);
    if (QxGetPathDriveType(path.c_str()) != DRIVE_REMOTE) {
        if (CheckFileExist(path)) return ERROR_SUCCESS;
        DWORD err = GetLastError();
        if (err == ERROR_INVALID_PARAMETER) {
            (void)GetFileAttributesW(path);  // it sets the last error read below
            err = GetLastError();
        }
        m_log->Log(kLogError, err, L"%s: Cannot access %s", fn, path.c_str());
        return err;
    }
    const std::wstring domain = NetConnField(record->szDomain);
    const std::wstring user = NetConnField(record->szUserName);
    std::wstring account;
    if (!domain.empty()) {
        account = domain;
        if (account.back() != L'\\') account += L'\\';
        account += user;
    } else {
        account = user;
    }
    const DWORD rc = QxConnectRemoteSource(account.c_str(), record->szPassword, path.c_str());
    if (rc) m_log->Log(kLogError, rc, L"%s: Fail to QxConnectRemoteSource[%s]", fn, path.c_str());
    return rc;
}

DWORD CQorGlintDev::FinishAccess(const NET_CONN_INFO* record) {
    static const wchar_t* const fn = L"CQorGlintDev::FinishAccess";
    if (!record) return ERROR_INVALID_PARAMETER;
    const DWORD rc = QxDisconnectRemoteSource(record->szDestPath, FALSE, record->szUserName);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to QxDisconnectRemoteSource[%s, %s]", fn, record->szDestPath,
                   record->szUserName);
    } else {
        m_log->Log(kLogVerbose, 0, L"%s: Succeed to QxDisconnectRemoteSource[%s, %s]", fn, record->szDestPath,
                   record->szUserName);
    }
    return rc;
}

BOOL CQorGlintDev::IsBackupDest(const NET_CONN_INFO* record) {
    if (!record) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD rc = TryToAccess(record);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Unable to access[%s]", L"CQorGlintDev::IsBackupDest", record->szDestPath);
        SetLastError(rc);
        return FALSE;
    }
    return IsBackupDev(record->szDestPath);
}

// ---- Preparing a destination --------------------------------------------------------

DWORD CQorGlintDev::InitBackupDev(const NET_CONN_INFO* current, const NET_CONN_INFO* former, DWORD jobFlag) {
    static const wchar_t* const fn = L"CQorGlintDev::InitBackupDev";
    if (!current) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input current dest is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    if (TryToAccess(current) != ERROR_SUCCESS) {
        m_log->Log(kLogVerbose, 0, L"%s: The folder[%s] doesn't exist, just create it", fn, current->szDestPath);
        // The folder and its missing parents (either separator); an existing folder counts as made.
        const DWORD err = plat::CreateDirectoryTree(NetConnField(current->szDestPath));
        if (err) {
            m_log->Log(kLogError, err, L"%s: Fail to create folder[%s]", fn, current->szDestPath);
            return err;
        }
    }
    DevEntryPtr curEntry;
    DWORD rc = GetBackupDestEntry(current, &curEntry);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to GetBackupDestEntry for current dest", fn);
        return rc;
    }
    DevEntryPtr formerEntry;
    if (former && former->szDestPath[0]) {
        rc = TryToAccess(former);
        if (rc) {
            m_log->Log(kLogError, rc, L"%s: Cannot access old backup destination[%s]", fn, former->szDestPath);
            return rc;
        }
        rc = GetBackupDestEntry(former, &formerEntry);
        if (rc) {
            m_log->Log(kLogError, rc, L"%s: Fail to GetBackupDestEntry for old dest", fn);
            return rc;
        }
    }
    IQorGlintDev* self = this;
    return self->InitBackupDevEx(current->szDestPath, curEntry.get(), formerEntry.get(), jobFlag);
}

DWORD CQorGlintDev::InitBackupDevEx(const wchar_t* displayPath, const QORGLINT_DEV_ENTRY* current,
                                    const QORGLINT_DEV_ENTRY* former, DWORD jobFlag) {
    static const wchar_t* const fn = L"CQorGlintDev::InitBackupDevEx";
    m_log->Log(kLogInfo, 0, L"Enter Function %s", fn);
    if (!current) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pCurDest is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const uint64_t size = DevEntrySize(*current);
    if (size > kDevMaxEntrySize || !IsDevEntryWellFormed(current, static_cast<size_t>(size))) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pCurDest is invalid", fn);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring folder = plat::FromUtf16LeBytes(DevEntryPath(current), current->pathBytes);
    folder.resize(folder.find(L'\0'));
    if (!CheckFileExist(folder)) {
        const DWORD err = GetLastError();
        m_log->Log(kLogError, err, L"%s: Cannot access current folder[%s]", fn, folder.c_str());
        return err;
    }
    std::wstring converted;
    GetVolumeGuidPath(folder, converted);

    DWORD rc;
    if (former) {
        rc = UpdateBackupDevSig(current, former);
        if (rc == ERROR_SUCCESS) {
            m_log->Log(kLogVerbose, 0, L"%s: Begin to set BDI for [%s]", fn, folder.c_str());
            const DWORD brc = UpdateBdi(current);
            if (brc) m_log->Log(kLogError, brc, L"%s: Fail to UpdateBdi[%s]", fn, folder.c_str());
        }
        m_log->Log(kLogInfo, 0, L"Exit Function %s", fn);
        return rc;
    }
    rc = CreateBackupDevSig(converted, jobFlag, displayPath ? displayPath : L"");
    if (rc == ERROR_SUCCESS && !jobFlag) {
        m_log->Log(kLogVerbose, 0, L"%s: Begin to set BDI for [%s]", fn, folder.c_str());
        const DWORD brc = UpdateBdi(current);
        if (brc) m_log->Log(kLogError, brc, L"%s: Fail to UpdateBdi[%s]", fn, folder.c_str());
    }
    m_log->Log(kLogInfo, 0, L"Exit Function %s", fn);
    return rc;
}

DWORD CQorGlintDev::UpdateBdi(const QORGLINT_DEV_ENTRY* entry) {
    static const wchar_t* const fn = L"CQorGlintDev::UpdateBdi";
    NET_CONN_INFO record;
    ZeroNetConnInfo(record);
    DWORD rc = GetNetConnFromDestEntry(entry, &record);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to GetNetConnFromDestEntry", fn);
        ZeroNetConnInfo(record);
        return rc;
    }
    QORGLINT_DEV_HEADER header;
    rc = GetBackupDestHeader(&record, &header);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot get DEV Header from[%s]", fn, record.szDestPath);
        ZeroNetConnInfo(record);
        return rc;
    }
    rc = QxSetBdi(&record, header.destGuid, nullptr);
    if (rc) m_log->Log(kLogError, rc, L"%s: Fail to Set Bdi", fn);
    ZeroNetConnInfo(record);
    return rc;
}

// ---- Keeping links up to date -----------------------------------------------------------

DWORD CQorGlintDev::UpdateExistBackupDestination(const NET_CONN_INFO* record) {
    static const wchar_t* const fn = L"CQorGlintDev::UpdateExistBackupDestination";
    if (!record) return ERROR_INVALID_PARAMETER;
    DWORD rc = TryToAccess(record);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to UpdateExistBackupDestination[%s]", fn, record->szDestPath);
        return rc;
    }
    if (!IsBackupDev(record->szDestPath)) {
        rc = GetLastError();
        m_log->Log(kLogError, rc, L"%s: Input folder[%s] is not a backup destination", fn, record->szDestPath);
        return rc;
    }
    NET_CONN_INFO prev, next;
    ZeroNetConnInfo(prev);
    ZeroNetConnInfo(next);
    struct Wiper {
        NET_CONN_INFO& a;
        NET_CONN_INFO& b;
        ~Wiper() {
            ZeroNetConnInfo(a);
            ZeroNetConnInfo(b);
        }
    } wiper{prev, next};
    {
        std::unique_ptr<CDevSigFile> file;
        const std::wstring sig = DevSigPathOf(NetConnField(record->szDestPath));
        rc = CDevSigFile::Open(sig, DevSigOpen::Read, &file);
        if (rc) {
            m_log->Log(kLogError, rc, L"%s: Cannot open[%s]", fn, sig.c_str());
            return rc;
        }
        rc = GetPrevNextBackupDest(*file, &prev, TRUE);
        if (rc) {
            m_log->Log(kLogError, rc, L"%s: Fail to get prev destination path", fn);
            return rc;
        }
        rc = GetPrevNextBackupDest(*file, &next, FALSE);
        if (rc) {
            m_log->Log(kLogError, rc, L"%s: Fail to get next destination path", fn);
            return rc;
        }
    }
    const bool prevIsDest = prev.szDestPath[0] && IsBackupDest(&prev);
    if (prev.szDestPath[0] && !prevIsDest)
        m_log->Log(kLogWarning, GetLastError(), L"%s: Prev destination[%s] is not backup destination", fn,
                   prev.szDestPath);
    const bool nextIsDest = next.szDestPath[0] && IsBackupDest(&next);
    if (next.szDestPath[0] && !nextIsDest)
        m_log->Log(kLogWarning, GetLastError(), L"%s: Next destination[%s] is not backup destination", fn,
                   next.szDestPath);
    if (!prevIsDest && !nextIsDest) {
        m_log->Log(kLogInfo, 0, L"%s: Current backup destination[%s] doesn't have prev destinaton and next destination",
                   fn, record->szDestPath);
        return ERROR_SUCCESS;
    }
    DevEntryPtr fresh;
    rc = GetBackupDestEntry(record, &fresh);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to GetBackupDestEntry[%s]", fn, record->szDestPath);
        return rc;
    }
    // The neighbour's entry that points here keeps the linked GUID it has.
    auto refresh = [&](const NET_CONN_INFO& neighbour, BOOL neighbourPrev, const wchar_t* readFailure,
                       const wchar_t* writeFailure) -> DWORD {
        const std::wstring sig = DevSigPathOf(NetConnField(neighbour.szDestPath));
        DevEntryPtr stored;
        DWORD r = ReadFileEntryEx(sig, &stored, neighbourPrev);
        if (!r && !stored) r = ERROR_NOT_FOUND;
        if (r) {
            m_log->Log(kLogError, r, readFailure, fn, neighbour.szDestPath);
            return r;
        }
        fresh->linkedDestGuid = stored->linkedDestGuid;
        r = WriteFileEntryEx(sig, fresh.get(), neighbourPrev);
        if (r) m_log->Log(kLogError, r, writeFailure, fn);
        return r;
    };
    if (prevIsDest) {
        rc = refresh(prev, FALSE, L"%s: Fail to get Prev next entry[%s]",
                     L"%s: Fail to Update current destination information in prev destinaton(next entry)");
        if (rc) return rc;
    }
    if (nextIsDest) {
        rc = refresh(next, TRUE, L"%s: Fail to get Next prev entry[%s]",
                     L"%s: Fail to Update current destination information in next destinaton(prev entry)");
        if (rc) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::UpdateEntryInfo(const std::wstring& folder, QORGLINT_DEV_ENTRY* entry, BOOL prev) {
    static const wchar_t* const fn = L"CQorGlintDev::UpdateEntryInfo";
    if (!entry || folder.empty()) return ERROR_INVALID_PARAMETER;
    const std::wstring sig = TrimmedSigPath(folder);
    DevEntryPtr stored;
    DWORD rc = ReadFileEntryEx(sig, &stored, prev);
    // A link to rewrite must be there: without it there is no linked GUID to keep.
    if (!rc && !stored) rc = ERROR_NOT_FOUND;
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to read backup entry from[%s], bPrev[%d]", fn, folder.c_str(),
                   prev ? 1 : 0);
        return rc;
    }
    entry->linkedDestGuid = stored->linkedDestGuid;
    std::unique_ptr<CDevSigFile> file;
    rc = CDevSigFile::Open(sig, DevSigOpen::WriteExisting, &file);
    if (!rc) rc = WriteFileEntry(*file, entry, prev);
    if (rc)
        m_log->Log(kLogError, rc, L"%s: Fail to write file entry in[%s], bPrev[%d]", fn, folder.c_str(), prev ? 1 : 0);
    return rc;
}

DWORD CQorGlintDev::UpdateBackupDest(const NET_CONN_INFO* a, const NET_CONN_INFO* b, BOOL prev) {
    static const wchar_t* const fn = L"CQorGlintDev::UpdateBackupDest";
    if (!a || !b) return ERROR_INVALID_PARAMETER;
    DevEntryPtr entryA, entryB;
    DWORD rc = GetBackupDestEntry(a, &entryA);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to get entry from[%s]", fn, a->szDestPath);
        return rc;
    }
    rc = GetBackupDestEntry(b, &entryB);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to get entry from[%s]", fn, b->szDestPath);
        return rc;
    }
    rc = UpdateEntryInfo(NetConnField(a->szDestPath), entryB.get(), prev);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: fail to update[%s] to[%s]", fn, b->szDestPath, a->szDestPath);
        return rc;
    }
    rc = UpdateEntryInfo(NetConnField(b->szDestPath), entryA.get(), prev ? FALSE : TRUE);
    if (rc) m_log->Log(kLogError, rc, L"%s: fail to update [%s] to [%s]", fn, a->szDestPath, b->szDestPath);
    return rc;
}

// ---- Reading links ------------------------------------------------------------------------

DWORD CQorGlintDev::GetNetConnFromDest(const std::wstring& folder, NET_CONN_INFO* record, BOOL prev) {
    static const wchar_t* const fn = L"CQorGlintDev::GetNetConnFromDest";
    if (folder.empty() || !record) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input backup destination is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring sig = TrimmedSigPath(folder);
    std::unique_ptr<CDevSigFile> file;
    DWORD rc = CDevSigFile::Open(sig, DevSigOpen::Read, &file);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot open sig file[%s]", fn, sig.c_str());
        return rc;
    }
    QORGLINT_DEV_HEADER header;
    rc = ReadFileHeader(*file, &header);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot read header of file[%s]", fn, sig.c_str());
        return rc;
    }
    if (header.kindGuid != kDevSigKindGuid) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: [%s] is not BackupDev.sig", fn, sig.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    rc = GetPrevNextBackupDest(*file, record, prev);
    if (rc) m_log->Log(kLogError, rc, L"%s: Fail to GetPrevNextBackupDest[%s, %d]", fn, sig.c_str(), prev ? 1 : 0);
    return rc;
}

DWORD CQorGlintDev::GetNetConnFromDestWrap(const wchar_t* folder, NET_CONN_INFO* record, BOOL prev) {
    return GetNetConnFromDest(folder ? std::wstring(folder) : std::wstring(), record, prev);
}

BOOL CQorGlintDev::CheckDestInChain(const wchar_t* folder, BOOL prev) {
    if (!folder || !*folder) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CheckNextPrevExist(TrimmedSigPath(folder), prev);
}

// ---- Signature removal and former backups ----------------------------------------------------

DWORD CQorGlintDev::DeleteBackupDevSig(const wchar_t* folder) {
    static const wchar_t* const fn = L"CQorGlintDev::DeleteBackupDevSig";
    if (!folder || !*folder) return ERROR_INVALID_PARAMETER;
    const std::wstring sig = DevSigPathOf(folder);
    if (!CheckFileExist(sig)) {
        m_log->Log(kLogVerbose, 0, L"%s: The signature[%s] doesn't exist", fn, sig.c_str());
        return ERROR_SUCCESS;
    }
    // Not while a writer is changing it.
    std::unique_ptr<CDevSigFile> file;
    DWORD rc = CDevSigFile::Open(sig, DevSigOpen::WriteExisting, &file);
    if (!rc) rc = DeleteFileW(sig) ? ERROR_SUCCESS : GetLastError();
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to delete signature[%s]", fn, sig.c_str());
    } else {
        m_log->Log(kLogVerbose, 0, L"%s: Succeed to delete signature[%s]", fn, sig.c_str());
    }
    return rc;
}

BOOL CQorGlintDev::CheckDestContainBackup(const wchar_t* folder) {
    static const wchar_t* const fn = L"CQorGlintDev::CheckDestContainBackup";
    if (!folder || !*folder) return FALSE;
    if (CheckFileExist(JoinFolder(folder, L"Index"))) {
        m_log->Log(kLogInfo, 0, L"%s: Backup Destination[%s] contains old backup", fn, folder);
        return TRUE;
    }
    m_log->Log(kLogInfo, 0, L"%s: Backup Destination[%s] doesn't contain any backup", fn, folder);
    return FALSE;
}

// ---- Node information ----------------------------------------------------------------------

DWORD CQorGlintDev::GetNoxNodeInfo(const wchar_t* folder, NOX_NODE_INFO* info) {
    static const wchar_t* const fn = L"CQorGlintDev::GetNoxNodeInfo";
    if (!info || !folder || !*folder) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Invalid input parameters.", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring path = JoinFolder(folder, kNodeInfoFileName);
    m_log->Log(kLogDetail, 0, L"%s: Get Nox Node Information from file [%s]", fn, path.c_str());
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_WRITE;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc) return rc;
    std::memset(info, 0, sizeof *info);
    size_t done = 0;
    rc = file->ReadAt(0, info, sizeof *info, &done);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to read node info from file [%s]", fn, path.c_str());
        return rc;
    }
    // The names are handed on as zero-terminated texts, whatever the file held.
    info->computerName[127] = u'\0';
    info->physicalHostName[127] = u'\0';
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::UpdateNoxNodeInfo(const wchar_t* folder, const NOX_NODE_INFO* info) {
    if (!folder || !*folder || !info) return ERROR_INVALID_PARAMETER;
    const std::wstring path = JoinFolder(folder, kNodeInfoFileName);
    const DWORD rc = plat::WriteFileAtomicBytes(path, info, sizeof *info);
    if (rc)
        m_log->Log(kLogError, rc, L"%s: Fail to update node info to file %s", L"CQorGlintDev::UpdateNoxNodeInfo",
                   path.c_str());
    return rc;
}

DWORD CQorGlintDev::SaveNoxNodeInfo(const wchar_t* folder) {
    static const wchar_t* const fn = L"CQorGlintDev::SaveNoxNodeInfo";
    m_log->Log(kLogInfo, 0, L"%s: Save Nox Node Information Dir[%s], HBBUBackup[%d]", fn, folder ? folder : L"", 0);
    if (!folder || !*folder) return ERROR_INVALID_PARAMETER;
    NOX_NODE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.nodeKind = IsHyperVGuest() ? 1 : IsVMWareVM() ? 2 : 0;
    plat::ToU16Field(plat::GetComputerName().substr(0, 127), info.computerName, 128);
    if (info.nodeKind == 1 || info.nodeKind == 2) {
        CRegistry key;
        if (key.Open(kVmGuestParametersKey, HKEY_LOCAL_MACHINE, KEY_READ) != ERROR_SUCCESS) {
            m_log->Log(kLogError, 0, L"%s: Failed to open registry key [%s]", fn, kVmGuestParametersKey);
        } else {
            std::wstring host;
            if (key.QueryString(L"PhysicalHostName", host) != ERROR_SUCCESS) {
                m_log->Log(kLogError, 0, L"%s: Failed to query value of 'PhysicalHostName'", fn);
            } else {
                plat::ToU16Field(host.substr(0, 127), info.physicalHostName, 128);
            }
        }
    }
    const std::wstring path = JoinFolder(folder, kNodeInfoFileName);
    const DWORD rc = plat::WriteFileAtomicBytes(path, &info, sizeof info);
    if (rc) m_log->Log(kLogError, rc, L"%s: Fail to save node info to file %s", fn, path.c_str());
    return rc;
}
