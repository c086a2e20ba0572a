// The recovery point object: the points of a destination chain from its
// backup information databases, the details of one point from its session
// folder, and the points of the backup history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BackupInfoDbXml.h"
#include "BackupInfoRecord.h"
#include "CoreApiBackupSumm.h"
#include "CoreApiRestPoints.h"
#include "Module.h"
#include "ModuleLog.h"
#include "RecoveryCore.h"

namespace coreapi {

// Leading decimal digits of text from pos on (blanks before them skipped), as
// a number that saturates instead of wrapping; none gives 0.
uint32_t LeadingU32(const std::wstring& text, size_t pos = 0);
uint64_t LeadingU64(const std::wstring& text, size_t pos = 0);
// A signed decimal text (an optional sign, then digits), saturating.
int64_t LeadingI64(const std::wstring& text);

// "yyyy-mm-dd..." or "mm/dd/yyyy..." into its numbers (all 0 without a second separator).
void ParseDate(const std::wstring& text, uint32_t& year, uint32_t& month, uint32_t& day);
// The time after the first blank, "h:m:s"; false (all 0) without one.
bool ParseTime(const std::wstring& text, uint32_t& hour, uint32_t& minute, uint32_t& second);
// 1 when a is later, -1 when earlier, 0 when equal.
int CompareDateTime(const std::wstring& a, const std::wstring& b);
// The session number a folder reference names: ".\VStore\S0000000012", "S0000000012\".
uint32_t SessionNumberOfReference(const std::wstring& reference);
// TRUE for "BackupInfo<...>.xml" history file names of at least 15 characters.
bool IsHistoryFileName(const std::wstring& name);
// The folder with a backslash unless it ends with a backslash or a slash.
std::wstring WithSeparator(const std::wstring& folder);
// The item a history record's root item describes: its type, name, volume,
// data size and sub-session (the catalog path and volume flags are the caller's).
BackupItemInfo ItemOfRootItem(const BackupInfoRootItem& root);

class CRestPoint final : public IRestorePoint {
public:
    CRestPoint();
    CRestPoint(const CRestPoint&) = delete;
    CRestPoint& operator=(const CRestPoint&) = delete;

    void Release() override;
    DWORD GetRestorePoints(const std::wstring& from, const std::wstring& to, std::vector<RestPointDay>& days,
                           BOOL withItems) override;
    DWORD GetRestorePointsByDate(const std::wstring& date, RestPointDay& day) override;
    DWORD MergeRestorePoints(std::vector<RestPointDay>& days) override;
    BOOL HasRestorePoints() override;
    DWORD GetBackupItem(const std::wstring& destination, const std::wstring& reference,
                        std::vector<BackupItemInfo>& items) override;
    DWORD GetRestorePointPath(const std::wstring& reference, std::wstring& path) override;
    DWORD GetHistoryRestorePoints(std::vector<RestPointDay>& days, const wchar_t* vmInstanceUuid) override;
    DWORD GetCatalogFileSize(uint64_t* size) override;

    // Loads RecoveryCore and the points of the folder's chain. TRUE, or FALSE
    // with the reason in the thread's last error (259: no recovery point).
    BOOL Init(const std::wstring& folder);
    // Binds RecoveryCore only (for the history of a caller without destination).
    DWORD BindRecoveryCore();

    // The history's records (one per readable history file) and files.
    DWORD GetHistoryBackupInfoList(std::vector<BackupInfoRecord>& records, const wchar_t* vmInstanceUuid);
    DWORD GetHistoryXmlList(std::vector<std::wstring>& files, const wchar_t* vmInstanceUuid);
    RestPointInfo HistoryRecordToRestPoint(const BackupInfoRecord& record) const;

    // Turns a database tree (sorted newest first by the caller) into days.
    void InfoDb2RestPoints(const BackupInfoDb& tree);
    // Newest first at every level.
    static void SortNewestFirst(BackupInfoDb& tree);
    // The point's catalog state after looking for its catalog files.
    static int32_t CheckCatalogFiles(const RestPointInfo& point);
    // 1 when the catalog file holds a node named "Replica".
    DWORD ContainsWriter(const std::wstring& catalogPath);

    const std::wstring& DestPath() const { return destPath_; }
    const std::vector<RestPointDay>& Days() const { return restPoints_; }
    void SetDestPath(const std::wstring& path) { destPath_ = path; }

private:
    ~CRestPoint() = default;
    void LoadRestorePoints();
    DWORD GetVMInstanceUuid(const std::wstring& destination, uint32_t session, std::wstring& uuid);

    std::wstring destPath_;
    PFN_ReadBackupInfoXml readBackupInfoXml_ = nullptr;
    std::vector<RestPointDay> restPoints_;
    plat::Library recoveryCore_;
    CModuleLog log_;
};

// The status and kind texts of the database's numbers (empty for others).
const wchar_t* StatusText(uint32_t status);
const wchar_t* BackupKindText(uint32_t kind);

}  // namespace coreapi

namespace coreapi {

// TRUE when the session folder's "BackupInfo.XML" reads whole.
bool SessionInfoReadable(const std::wstring& sessionFolder);
// Gives every point whose session (found by number on the destination's
// chain, or below folder when it is not empty) has no readable information
// file the status kDamagedSessionStatus, and logs it. The number of such points.
size_t MarkDamagedSessions(CModuleLog& log, const std::wstring& destination, const std::wstring& folder,
                           std::vector<RestPointDay>& days);

}  // namespace coreapi
