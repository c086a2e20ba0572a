// The job monitor: one 6,360-byte record per job in machine-wide shared memory
// ("Global\QxJMName$%08X" of the job id), guarded by a named mutex
// ("Global\QxJMMutex$%08X"). The job program writes its progress, phase and
// status into it; CoreApi resets it when it starts the job, writes a cancel
// request and fixes status and phase when a job program ends without
// reporting an end. Any process reaches the record through CreateIJobMonitor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

// Fields that Update copies are chosen by ulUpdateMask: first by its exact
// value (kind), then, for the kinds marked so, by its bits.
constexpr uint32_t kJmUpdateWhole = 1;      // the whole record (through Write)
constexpr uint32_t kJmUpdatePhase = 2;      // ulJobPhase
constexpr uint32_t kJmUpdateValue1 = 4;     // ullValue1, then the bits
constexpr uint32_t kJmUpdateDetail = 8;     // ullValue1, ullValue2 = 0, wszText, ulDetail
constexpr uint32_t kJmUpdateProgress = 16;  // ullValue1..4, ulValue6, wszText
constexpr uint32_t kJmUpdateStatus = 32;    // ulJobStatus (refused once it is 2), then the bits
constexpr uint32_t kJmUpdateDetail2 = 128;  // ulDetail, ulValue14, then the bits
constexpr uint32_t kJmUpdateValues9 = 256;  // usValue7, usValue8, ulValues9, then the bits
constexpr uint32_t kJmBitValue11 = 0x200;
constexpr uint32_t kJmBitText2 = 0x400;
constexpr uint32_t kJmBitValues12 = 0x800;
constexpr uint32_t kJmBitValue10 = 0x1000;
constexpr uint32_t kJmBitText = 0x2000;
constexpr uint32_t kJmBitValue5 = 0x4000;

// Status values CoreApi writes (the job program writes others of its own).
constexpr uint32_t kJmStatusRunning = 0;
constexpr uint32_t kJmStatusCancelRequested = 2;
constexpr uint32_t kJmStatusCrashed = 7;
constexpr uint32_t kJmStatusFinishedSeen = 10;  // 1 after the job program ended
// Phase values CoreApi writes.
constexpr uint32_t kJmPhaseCancelRequested = 6;
constexpr uint32_t kJmPhaseEnded = 14;
constexpr uint32_t kJmPhaseOtherEnded = 32;
constexpr uint32_t kJmPhaseCatalogEnded = 191;

constexpr uint32_t kJobMonitorRecordSize = 6360;

struct _QXJOBMONITOR {
    uint32_t ulReserved;
    uint32_t ulUpdateMask;
    uint32_t ulJobPhase;
    uint32_t ulJobStatus;
    uint32_t ulJobType;
    uint32_t ulDetail;
    uint8_t reserved24[8];
    uint64_t ullValue1;
    uint64_t ullValue2;
    uint64_t ullValue3;
    uint64_t ullValue4;
    char16_t wszText[256];
    uint32_t ulValue5;
    uint8_t reserved580[12];
    uint32_t ulValue6;
    uint8_t reserved596[2056];
    uint16_t usValue7;
    uint16_t usValue8;
    uint32_t ulValues9[4];
    uint32_t ulValue10;  // 0xFFFFFFFF in a new record
    uint32_t ulValue11;
    uint64_t ullValue12;
    uint64_t ullValue13;
    char16_t wszText2[260];
    uint8_t reserved3216[8];
    uint32_t ulValue14;
    uint8_t reserved3228[3132];
};
static_assert(sizeof(_QXJOBMONITOR) == kJobMonitorRecordSize);
static_assert(offsetof(_QXJOBMONITOR, ullValue1) == 32);
static_assert(offsetof(_QXJOBMONITOR, wszText) == 64);
static_assert(offsetof(_QXJOBMONITOR, ulValue5) == 576);
static_assert(offsetof(_QXJOBMONITOR, ulValue6) == 592);
static_assert(offsetof(_QXJOBMONITOR, usValue7) == 2652);
static_assert(offsetof(_QXJOBMONITOR, ulValues9) == 2656);
static_assert(offsetof(_QXJOBMONITOR, ulValue10) == 2672);
static_assert(offsetof(_QXJOBMONITOR, ullValue12) == 2680);
static_assert(offsetof(_QXJOBMONITOR, wszText2) == 2696);
static_assert(offsetof(_QXJOBMONITOR, ulValue14) == 3224);

// One job's monitor. Objects are not shared between threads; the record is
// shared by every process that opened it, each access under its mutex.
class IQxJobMonitor {
public:
    // Copies the record out. 0; 1 no view; 2 mapping smaller than a record;
    // 3 the mapping cannot be made; 4 null buffer.
    virtual uint32_t Read(_QXJOBMONITOR* out) = 0;
    // Replaces the whole record; results as Read.
    virtual uint32_t Write(const _QXJOBMONITOR* in) = 0;
    // Copies the fields in->ulUpdateMask chooses. 0, or 0xFFFFFFFF for null.
    virtual uint32_t Update(const _QXJOBMONITOR* in) = 0;
    // The mapped record (null when not mapped); writers through it must hold the mutex.
    virtual _QXJOBMONITOR* GetRecord() = 0;
    // Unmaps, closes and deletes the object.
    virtual void Release() = 0;
    // The job id (0 for a monitor opened by name).
    virtual uint32_t GetId() = 0;
    // True when the shared memory existed already when this monitor opened it.
    virtual bool IsExisting() = 0;
    // Writes ulJobType under the mutex; the record's address, or null when not mapped.
    virtual _QXJOBMONITOR* SetJobType(uint32_t type) = 0;

protected:
    virtual ~IQxJobMonitor() = default;
};

#pragma GCC visibility push(default)
extern "C" {

// A monitor of the job id's record (created zeroed when nobody holds it). 0; 87
// for a null out pointer; 8 when no object can be made. A monitor is returned
// even when its shared memory cannot be made: Read and Write then fail.
DWORD CreateIJobMonitor(DWORD jobId, IQxJobMonitor** out);
// The same by the name part that follows "$" in both object names (87 for a
// null name).
DWORD CreateIJobMonitorByName(const wchar_t* name, IQxJobMonitor** out);
// Releases the monitor *monitor points to, if any; *monitor is not cleared.
void DestroyIJobMonitor(IQxJobMonitor** monitor);

}  // extern "C"
#pragma GCC visibility pop
