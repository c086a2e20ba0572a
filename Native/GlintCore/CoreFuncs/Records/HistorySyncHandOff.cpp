// Hands each new history record to the backup-information sync cache, which
// collects it for the central management service while its full-sync mark
// exists.
#include "DataSync/BackupCacheManager.h"
#include "Records/HistoryFiles.h"

namespace records {

DWORD HandNewRecordToSyncCache(const BackupInfoRecord& record, const wchar_t* subfolder) {
    QxBackupCacheManager* cache = QxBackupCacheManager::GetInstance();
    if (!cache) return 1;
    return cache->UpdateNewBackupRecord(record, subfolder && *subfolder ? subfolder : nullptr);
}

}  // namespace records
