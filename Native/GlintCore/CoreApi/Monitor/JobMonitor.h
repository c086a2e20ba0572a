// CQxJobMonitor: IQxJobMonitor over one job's shared memory record.
#pragma once

#include <string>

#include "CoreApiJobMonitor.h"
#include "ModuleLog.h"
#include "Monitor/SharedMemory.h"

namespace coreapi {

class CQxJobMonitor final : public IQxJobMonitor {
public:
    // The monitor of a job id ("%08X" names) or of a name part.
    CQxJobMonitor(DWORD jobId, CModuleLog& log);
    CQxJobMonitor(const std::wstring& name, CModuleLog& log);
    ~CQxJobMonitor() override;

    uint32_t Read(_QXJOBMONITOR* out) override;
    uint32_t Write(const _QXJOBMONITOR* in) override;
    uint32_t Update(const _QXJOBMONITOR* in) override;
    _QXJOBMONITOR* GetRecord() override { return m_record; }
    void Release() override { delete this; }
    uint32_t GetId() override { return m_jobId; }
    bool IsExisting() override { return m_memory && m_memory->OpenedExisting(); }
    _QXJOBMONITOR* SetJobType(uint32_t type) override;

private:
    void Create(const std::wstring& namePart);
    // Maps the record once more under the names without "Global\". 0 or 3.
    DWORD EnsureMapped(const wchar_t* caller);
    // 0 when a record can be copied (what: "read" or "write"); 4 without one,
    // 3 when it cannot be mapped, logged under fn.
    uint32_t ReadyToCopy(const void* record, const wchar_t* fn, const wchar_t* what);

    DWORD m_jobId = 0;
    std::wstring m_namePart;
    std::wstring m_mapName;
    std::wstring m_mutexName;
    std::unique_ptr<CQxSharedMemory> m_memory;
    DWORD m_mapped = 1;
    DWORD m_size = 0;
    _QXJOBMONITOR* m_record = nullptr;
    CModuleLog& m_log;
};

// Sets one field of a monitor record: the status for kJmUpdateStatus, the
// phase for any other mask.
void UpdateMonitorField(IQxJobMonitor* monitor, uint32_t mask, uint32_t value);

}  // namespace coreapi
