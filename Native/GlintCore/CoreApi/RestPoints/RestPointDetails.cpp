// The details of one recovery point (its items and folder), the catalog
// checks and the size of the destination's catalogs.
#include <deque>
#include <exception>

#include "Bindings/CatalogBindings.h"
#include "Catalog.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "RestPoints/RestPoint.h"

namespace coreapi {

namespace {

// A catalog walk ends after this many nodes, so that a damaged catalog whose
// nodes name each other as children cannot keep it going.
constexpr size_t kMaxCatalogNodes = 1u << 20;

}  // namespace

DWORD CRestPoint::GetBackupItem(const std::wstring& destination, const std::wstring& reference,
                                std::vector<BackupItemInfo>& items) {
    const wchar_t* fn = L"CRestPoint::GetBackupItem";
    std::wstring root, folder;
    if (const DWORD rc = QxGetSessPathByNo(destination, SessionNumberOfReference(reference), root, folder, FALSE)) {
        log_.Log(kLogError, rc, L"%s: Cannot find the session[%s, %s]", fn, destination.c_str(), reference.c_str());
        return rc;
    }
    const std::wstring file = WithSeparator(folder) + L"BackupInfo.XML";
    if (!readBackupInfoXml_) {
        if (const DWORD rc = BindRecoveryCore()) return rc;
    }
    BackupInfoRecord record;
    if (const DWORD rc = readBackupInfoXml_(file.c_str(), &record)) {
        log_.Log(kLogError, rc, L"%s: Cannot read [%s]", fn, file.c_str());
        return rc;
    }
    const std::wstring catalogBase = WithSeparator(root) + L"Catalog";
    for (const BackupInfoRootItem& root_item : record.BackupDetail.RootItems) {
        BackupItemInfo item = ItemOfRootItem(root_item);
        item.catalogPath = catalogBase;
        if (root_item.CatalogFile.empty() || root_item.CatalogFile.front() != L'\\') item.catalogPath += L'\\';
        item.catalogPath += root_item.CatalogFile;
        item.isBootVolume = root_item.IsBootVolume;
        item.isSystemVolume = root_item.IsSystemVolume;
        log_.Log(kLogVerbose, 0, L"%s: Application: [%s], Display name: {%s]", fn, item.itemType.c_str(),
                 item.displayName.c_str());
        if (item.itemType == L"Application" && item.displayName == L"Microsoft Exchange Writer 2013") {
            log_.Log(kLogInfo, 0, L"%s: Check whether contains replica. Catalog path: [%s]", fn,
                     item.catalogPath.c_str());
            try {
                item.containsReplica = ContainsWriter(item.catalogPath);
                log_.Log(kLogInfo, 0, L"%s: Contains replica: [%s]", fn, item.containsReplica ? L"True" : L"False");
            } catch (const std::exception&) {
                item.containsReplica = 0;
                log_.Log(kLogError, 0, L"%s: ContainsWriter throw exception", fn);
            }
        }
        items.push_back(std::move(item));
    }
    return 0;
}

DWORD CRestPoint::GetRestorePointPath(const std::wstring& reference, std::wstring& path) {
    std::wstring root, folder;
    if (const DWORD rc = QxGetSessPathByNo(destPath_, SessionNumberOfReference(reference), root, folder, FALSE)) {
        log_.Log(kLogError, rc, L"%s: Cannot find the session[%s, %s]", L"CRestPoint::GetRestorePointPath",
                 destPath_.c_str(), reference.c_str());
        return rc;
    }
    path = folder;
    return 0;
}

DWORD CRestPoint::GetCatalogFileSize(uint64_t* size) {
    const wchar_t* fn = L"CRestPoint::GetCatalogFileSize";
    if (destPath_.empty()) {
        log_.Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Backup destination is null", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    if (!size) return ERROR_INVALID_PARAMETER;
    const std::wstring folder = WithSeparator(destPath_) + L"Catalog";
    log_.Log(kLogVerbose, 0, L"%s: Catalog folder is [%s]", fn, folder.c_str());
    if (const DWORD rc = QxGetFileSize(folder.c_str(), size)) {
        log_.Log(kLogError, rc, L"%s: Fail to get catalog file size from[%s]", fn, folder.c_str());
        return rc;
    }
    return 0;
}

int32_t CRestPoint::CheckCatalogFiles(const RestPointInfo& point) {
    if (point.catalogState != kCatalogStatePresent) return point.catalogState;
    for (const BackupItemInfo& item : point.backupItems) {
        if (item.skipCatalogCheck) continue;
        const size_t dot = item.catalogPath.rfind(L'.');
        if (dot == std::wstring::npos) return kCatalogStateNotYet;
        const std::wstring base = item.catalogPath.substr(0, dot);
        for (const std::wstring& file : {base + L".abd", base + L".abf", item.catalogPath})
            if (!plat::PathExists(file)) return kCatalogStateNotYet;
    }
    return kCatalogStatePresent;
}

DWORD CRestPoint::ContainsWriter(const std::wstring& catalogPath) {
    const wchar_t* fn = L"CRestPoint::ContainsWriter";
    CatalogFile catalog;
    if (const DWORD rc = catalog.Open(catalogPath)) {
        if (rc == ERROR_FILE_NOT_FOUND)
            log_.Log(kLogError, 1, L"%s: OpenCatalogFile failed", fn);
        else
            log_.Log(kLogError, rc, L"%s: Cannot Load Catalog.dll", fn);
        return 0;
    }
    std::deque<CatalogFile::Node> queue;
    for (auto& node : catalog.Children(kCatalogRootNode)) queue.push_back(std::move(node));
    for (size_t seen = 0; !queue.empty() && seen < kMaxCatalogNodes; ++seen) {
        const CatalogFile::Node node = std::move(queue.front());
        queue.pop_front();
        log_.Log(kLogVerbose, 0, L"%s: displayName: [%s]", fn, node.name.c_str());
        if (node.name == L"Replica") return 1;
        for (auto& child : catalog.Children(node.id)) queue.push_back(std::move(child));
    }
    return 0;
}

}  // namespace coreapi
