// The backup summary object: counts, per-kind sizes and the history of a
// destination, and the space figures of its volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BackupInfoDbXml.h"
#include "CoreApiBackupSumm.h"
#include "ModuleLog.h"

namespace coreapi {

// Sums that stop at the type's bound instead of wrapping.
uint64_t SaturatingAdd(uint64_t a, uint64_t b);
int64_t SaturatingAdd(int64_t a, int64_t b);

class CBackupSummEx final : public IBackupSumm {
public:
    explicit CBackupSummEx(const std::wstring& destination);
    CBackupSummEx(const CBackupSummEx&) = delete;
    CBackupSummEx& operator=(const CBackupSummEx&) = delete;

    void Release() override;
    uint32_t GetRestPointCount() override;
    uint32_t GetBackupSetCount() override;
    DWORD GetBackupTypeSummByFilter(BackupInfoFilter filter, std::vector<BackupTypeSumm>& kinds) override;
    DWORD GetBackupTypeSumm(std::vector<BackupTypeSumm>& kinds) override;
    DWORD GetBackupInfoSumm(std::vector<BackupInfoSumm>& jobs, const wchar_t* vmInstanceUuid) override;
    DWORD GetRecentBackupInfo(BackupInfoFilter filter, std::vector<BackupInfoSumm>& jobs, int32_t maximum,
                              const wchar_t* vmInstanceUuid) override;
    DWORD GetBackupDevInfo(const NET_CONN_INFO* info, BackupDevInfo& space) override;
    DWORD GetBackupDevInfo(const std::wstring& destination, BackupDevInfo& space) override;
    DWORD GetActiveBackupDataSize(const std::wstring& destination, uint32_t* jobMethod, uint64_t* sessionSize,
                                  uint64_t* catalogSize) override;
    DWORD GetLastSuccessfullCpyTime(std::wstring& copyTime) override;

    // Loads the destination chain's recovery points (sessions without a
    // readable information file marked damaged).
    DWORD GetRestPoints();
    // The folders of the destination's chain on the destination's volume.
    DWORD GetBakDestOnSameVol(const std::wstring& destination, std::vector<std::wstring>& folders);
    // The volume identity of a path: its volume GUID path, the remote name of
    // its share, or the path itself when the volume cannot be named.
    DWORD GetBakDestRootPath(const std::wstring& path, std::wstring& identity);
    // The recovery points of each destination folder (damaged ones marked).
    DWORD GetRestPointsFromDests(const std::vector<std::wstring>& folders, std::vector<RestPointDay>& days);

    static void InfoDb2RestPoints(const BackupInfoDb& tree, std::vector<RestPointDay>& days);
    static int32_t GetCatalogState(const RestPointInfo& point);
    static bool NewerFirst(const BackupInfoSumm& a, const BackupInfoSumm& b);
    static bool PassesFilter(const BackupInfoFilter& filter, const std::wstring& date, const RestPointInfo& point);

    // Tests set the lists directly.
    std::vector<RestPointDay>& RestPoints() { return restPoints_; }
    std::vector<RestPointDay>& History() { return history_; }

private:
    ~CBackupSummEx() = default;
    // Reads the history when the list is empty; 10 when RecoveryCore cannot be bound.
    DWORD ReadHistory(const wchar_t* fn, const wchar_t* vmInstanceUuid);

    CModuleLog log_;
    std::wstring destination_;
    std::vector<RestPointDay> restPoints_;
    std::vector<RestPointDay> history_;
};

}  // namespace coreapi
