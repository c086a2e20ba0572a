// The recovery points recorded in the backup history: the history files of
// <install>\BackupHistory (or of a virtual machine instance's folder in it).
#include <algorithm>
#include <cwctype>

#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "RestPoints/RestPoint.h"
#include "Text.h"

namespace coreapi {

namespace {

bool IsFailedMark(const std::wstring& text) { return plat::ToUpper(text) == L"$FAILED$"; }

// The access test of a folder: 0, 2 (missing), 5 or 87.
DWORD FolderAccess(const std::wstring& folder) {
    if (::GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) return 0;
    const DWORD rc = GetLastError();
    if (rc == ERROR_ACCESS_DENIED || rc == ERROR_INVALID_PARAMETER) return rc;
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace

DWORD CRestPoint::GetHistoryRestorePoints(std::vector<RestPointDay>& days, const wchar_t* vmInstanceUuid) {
    std::vector<BackupInfoRecord> records;
    if (const DWORD rc = GetHistoryBackupInfoList(records, vmInstanceUuid)) {
        log_.Log(kLogError, rc, L"%s: Fail to GetHistoryBackupInfoList", L"CRestPoint::GetHistoryRestorePoints");
        return rc;
    }
    for (const BackupInfoRecord& record : records) {
        RestPointInfo point = HistoryRecordToRestPoint(record);
        const std::wstring& date = record.TimeStamp.Date;
        auto day = std::find_if(days.begin(), days.end(),
                                [&](const RestPointDay& d) { return plat::ToUpper(d.date) == plat::ToUpper(date); });
        if (day != days.end()) {
            day->points.push_back(std::move(point));
        } else {
            RestPointDay fresh;
            fresh.date = date;
            fresh.points.push_back(std::move(point));
            days.push_back(std::move(fresh));
        }
    }
    return 0;
}

DWORD CRestPoint::GetHistoryBackupInfoList(std::vector<BackupInfoRecord>& records, const wchar_t* vmInstanceUuid) {
    const wchar_t* fn = L"CRestPoint::GetHistoryBackupInfoList";
    std::vector<std::wstring> files;
    if (const DWORD rc = GetHistoryXmlList(files, vmInstanceUuid)) {
        log_.Log(kLogError, rc, L"%s: Failed to GetFailedXmlList", fn);
        return rc;
    }
    if (!readBackupInfoXml_) {
        if (const DWORD rc = BindRecoveryCore()) return rc;
    }
    for (const std::wstring& file : files) {
        BackupInfoRecord record;
        if (const DWORD rc = readBackupInfoXml_(file.c_str(), &record)) {
            log_.Log(kLogError, rc, L"%s: Read BackupInfoXml[%s] failed", fn, file.c_str());
            continue;
        }
        records.push_back(std::move(record));
    }
    return 0;
}

DWORD CRestPoint::GetHistoryXmlList(std::vector<std::wstring>& files, const wchar_t* vmInstanceUuid) {
    const wchar_t* fn = L"CRestPoint::GetHistoryXmlList";
    files.clear();
    wchar_t install[260] = {};
    if (const DWORD rc = QxGetInstallPath(install, 260)) {
        log_.Log(kLogError, rc, L"%s: Fail to Get Lumeno Nox install path", fn);
        return rc;
    }
    std::wstring folder = install;
    if (folder.empty() || (folder.back() != L'\\' && !(folder.size() >= 2 && folder.ends_with(L"//")))) folder += L'\\';
    folder += L"BackupHistory";
    if (const DWORD rc = FolderAccess(folder)) {
        log_.Log(kLogInfo, rc, L"%s: Backup History Folder[%s] doesn't exist", fn, folder.c_str());
        return rc;
    }
    if (vmInstanceUuid && *vmInstanceUuid) {
        // The instance names one folder inside the history, never a path elsewhere.
        if (!plat::IsSingleComponent(vmInstanceUuid)) {
            log_.Log(kLogInfo, ERROR_INVALID_PARAMETER, L"%s: Backup History Folder[%s] doesn't exist", fn,
                     vmInstanceUuid);
            return ERROR_INVALID_PARAMETER;
        }
        folder += L'\\';
        folder += vmInstanceUuid;
        if (const DWORD rc = FolderAccess(folder)) {
            log_.Log(kLogInfo, rc, L"%s: Backup History Folder[%s] doesn't exist", fn, folder.c_str());
            return rc;
        }
    }
    log_.Log(kLogVerbose, 0, L"%s: Backup History Folder is %s", fn, folder.c_str());
    std::vector<plat::DirEntry> entries;
    if (const DWORD rc = plat::Fs().List(folder, &entries)) {
        log_.Log(kLogVerbose, rc, L"%s: Fail to FindFirstFile[%s]", fn, (folder + L"\\*").c_str());
        return 0;
    }
    for (const plat::DirEntry& entry : entries) {
        if (entry.info.IsDirectory()) continue;
        if (IsHistoryFileName(entry.name)) files.push_back(folder + L"\\" + entry.name);
    }
    return 0;
}

RestPointInfo CRestPoint::HistoryRecordToRestPoint(const BackupInfoRecord& record) const {
    const BackupInfoItem& d = record.BackupDetail;
    RestPointInfo p{.catalogState = kCatalogStateNoItem,
                    .backupSetFlag = d.BackupSetFlag,
                    .comment = record.BackupName,
                    .sessionNumber = d.ID,
                    .sessionGuid = d.SessGuid,
                    .startTime = record.TimeStamp.Time,
                    .status = record.BackupStatus.Status,
                    .backupKind = d.BackupType,
                    .dataSize = d.DataSizeKB,
                    .catalogSize = d.CatalogSizeB,
                    .encryptType = d.EncryptType,
                    .encryptPasswordHash = d.EncryptPasswordHash};
    if (!record.Version.empty()) {
        const size_t dot = record.Version.find(L'.');
        if (dot == std::wstring::npos) {
            p.versionMajor = p.versionMinor = LeadingU32(record.Version);
        } else {
            p.versionMajor = LeadingU32(record.Version.substr(0, dot));
            p.versionMinor = LeadingU32(record.Version, dot + 1);
        }
    }
    for (const BackupInfoRootItem& root : d.RootItems) {
        BackupItemInfo item = ItemOfRootItem(root);
        const std::wstring& cat = root.CatalogFile;
        if (cat.empty() || IsFailedMark(cat))
            item.catalogPath = cat;
        else if (cat.front() == L'\\')
            item.catalogPath = destPath_ + L"\\Catalog" + cat;
        else
            item.catalogPath = destPath_ + L"\\Catalog\\" + cat;
        p.backupItems.push_back(std::move(item));
    }
    for (const BackupInfoRootItem& root : d.RootItems) {
        if (plat::ToUpper(root.Type) == L"APPLICATION") continue;
        p.catalogState = root.CatalogFile.empty()         ? kCatalogStateNotYet
                         : IsFailedMark(root.CatalogFile) ? kCatalogStateFailed
                                                          : kCatalogStatePresent;
        break;
    }
    return p;
}

}  // namespace coreapi
