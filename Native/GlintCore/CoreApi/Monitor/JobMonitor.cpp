/*
 * Keeps the state of one job in a fixed-size record in named shared memory, so that several
 * processes can follow and steer it. Construction builds the names from a job id or a name part,
 * creates or opens the record, and gives a new record its first values. Read and Write copy the
 * whole record and try to map it under other names if the first mapping failed. Update changes
 * chosen fields in place under the mutex. The exported functions at the end hand out monitors and
 * delete them.
 */
#include "Monitor/JobMonitor.h"

#include <cstring>
#include <new>

#include "CoreApiMain.h"
#include "Errors.h"
#include "MemoryMaps.h"
#include "Text.h"

namespace coreapi {
namespace {

// Copies a text field as a string of at most maxChars characters and its terminator.
template <size_t N>
void CopyText(char16_t (&to)[N], const char16_t (&from)[N], size_t maxChars) {
    // Stops at the terminator, at maxChars or at the last place of the field, whichever comes
    // first. Characters behind the new terminator keep their old value: "abc" written over "hello"
    // leaves a, b, c, the terminator and the old "o".
    size_t n = 0;
    while (n < maxChars && n < N - 1 && from[n]) {
        to[n] = from[n];
        ++n;
    }
    to[n] = u'\0';
}

}  // namespace

// Eight upper-case hex digits make the name part: job 42 uses "0000002A", so a monitor made by
// that name reaches the same record.
CQxJobMonitor::CQxJobMonitor(DWORD jobId, CModuleLog& log) : m_jobId(jobId), m_log(log) {
    Create(plat::Format(L"%08X", jobId));
}

// The id stays 0 here, and GetId returns that.
CQxJobMonitor::CQxJobMonitor(const std::wstring& name, CModuleLog& log) : m_log(log) { Create(name); }

CQxJobMonitor::~CQxJobMonitor() = default;

// Never fails towards the caller: without a mapping the object still exists, with m_mapped 0 and
// no record, and Read or Write try again through EnsureMapped.
void CQxJobMonitor::Create(const std::wstring& namePart) {
    m_namePart = namePart;
    // Two pages, so 8192 bytes with 4 KB pages. Read and Write refuse with 2 if the mapped part is
    // smaller than kJobMonitorRecordSize.
    m_size = static_cast<DWORD>(2 * plat::PageSize());
    m_mapName = L"Global\\QxJMName$" + namePart;
    m_mutexName = L"Global\\QxJMMutex$" + namePart;
    m_memory = std::make_unique<CQxSharedMemory>(m_log);
    const DWORD rc = m_memory->Create(m_size, m_mapName, m_mutexName);
    // 4 means that only the mutex is missing. The mapping is usable then, and the locks do
    // nothing.
    if (rc && rc != 4) {
        m_mapped = 0;
        m_record = nullptr;
        m_log.Log(kLogError, rc, L"%s: Not able to create share meory when write.", L"CQxJobMonitor::Create");
        return;
    }
    m_record = static_cast<_QXJOBMONITOR*>(m_memory->View());
    // Only a newly made record gets first values. An opener must leave them alone, or it would
    // wipe what a running job has already reported.
    if (!m_memory->OpenedExisting()) {
        CQxSharedMemory::Lock lock(*m_memory);
        m_record->ulValue10 = 0xFFFFFFFFu;
        m_record->ulJobPhase = 0;
        m_record->ullValue1 = 0;
    }
}

// Builds the second mapping aside and moves it in only when it succeeded, so a failure leaves the
// monitor unmapped and the next Read or Write tries again.
DWORD CQxJobMonitor::EnsureMapped(const wchar_t* caller) {
    if (m_mapped) return 0;
    auto memory = std::make_unique<CQxSharedMemory>(m_log);
    const DWORD rc = memory->Create(m_size, L"QxJMName$" + m_namePart, L"QxJMMutex$" + m_namePart);
    if (rc && rc != 4) {
        m_log.LogText(kLogError, rc, caller);
        return 3;
    }
    m_memory = std::move(memory);
    m_mapped = 1;
    // The record pointer must follow the swap, since it points into the view of the memory object
    // in use.
    m_record = static_cast<_QXJOBMONITOR*>(m_memory->View());
    return 0;
}

uint32_t CQxJobMonitor::ReadyToCopy(const void* record, const wchar_t* fn, const wchar_t* what) {
    if (!record) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Invalide %s parameter JM.", fn, what);
        return 4;
    }
    // The log text is built only when the record is unmapped, because the left side of the
    // condition is tested first.
    if (!m_mapped && EnsureMapped(plat::Format(L"%s: Not able to create share meory when %s.", fn, what).c_str()))
        return 3;
    return 0;
}

// 3 and 4 come from ReadyToCopy, 1 and 2 from the shared memory, so the code tells which step
// refused.
uint32_t CQxJobMonitor::Read(_QXJOBMONITOR* out) {
    if (const uint32_t rc = ReadyToCopy(out, L"CQxJobMonitor::Read", L"read"); rc != 0) return rc;
    return m_memory->Read(out, kJobMonitorRecordSize, L"CQxSharedMemory::Read");
}

uint32_t CQxJobMonitor::Write(const _QXJOBMONITOR* in) {
    if (const uint32_t rc = ReadyToCopy(in, L"CQxJobMonitor::Write", L"write"); rc != 0) return rc;
    return m_memory->Write(in, kJobMonitorRecordSize, L"CQxSharedMemory::Write");
}

// The mask is first compared as a whole value, which picks one group of fields. Some groups, and
// any mask without a case of its own, then go on to the single bits, so one call can set several
// fields under one lock.
uint32_t CQxJobMonitor::Update(const _QXJOBMONITOR* in) {
    if (!in) return 0xFFFFFFFFu;
    const uint32_t mask = in->ulUpdateMask;
    // Handled ahead of the mapping test and the lock, because Write maps on demand and takes the
    // mutex itself. The other masks change nothing, and return 0, while the record is unmapped.
    if (mask == kJmUpdateWhole) {
        Write(in);
        return 0;
    }
    if (!m_mapped || !m_record) return 0;
    CQxSharedMemory::Lock lock(*m_memory);
    _QXJOBMONITOR& r = *m_record;
    // Tells whether the bit tests below the switch still run. Phase, detail and progress updates
    // leave it false and end after their own fields.
    bool bits = false;
    switch (mask) {
        case kJmUpdatePhase:
            r.ulJobPhase = in->ulJobPhase;
            break;
        case kJmUpdateValue1:
            r.ullValue1 = in->ullValue1;
            bits = true;
            break;
        case kJmUpdateDetail:
            r.ullValue1 = in->ullValue1;
            r.ullValue2 = 0;
            // The whole array is copied, with no terminator added, so the caller's text must
            // already end inside it.
            std::memcpy(r.wszText, in->wszText, sizeof r.wszText);
            r.ulDetail = in->ulDetail;
            break;
        case kJmUpdateProgress:
            r.ullValue1 = in->ullValue1;
            r.ullValue2 = in->ullValue2;
            r.ullValue3 = in->ullValue3;
            r.ullValue4 = in->ullValue4;
            r.ulValue6 = in->ulValue6;
            std::memcpy(r.wszText, in->wszText, sizeof r.wszText);
            break;
        case kJmUpdateStatus:
            // A cancel request stays: no later status replaces it.
            if (r.ulJobStatus == kJmStatusCancelRequested) return 0;
            r.ulJobStatus = in->ulJobStatus;
            // A cancel request moves the phase in the same locked step, so a reader holding the
            // mutex never sees the new status with the old phase.
            if (in->ulJobStatus == kJmStatusCancelRequested) r.ulJobPhase = kJmPhaseCancelRequested;
            bits = true;
            break;
        case kJmUpdateDetail2:
            r.ulDetail = in->ulDetail;
            r.ulValue14 = in->ulValue14;
            bits = true;
            break;
        case kJmUpdateValues9:
            r.usValue7 = in->usValue7;
            r.usValue8 = in->usValue8;
            std::memcpy(r.ulValues9, in->ulValues9, sizeof r.ulValues9);
            bits = true;
            break;
        default:
            // A mask that matches no case may still be a combination of field bits.
            bits = true;
            break;
    }
    if (!bits) return 0;
    if (mask & kJmBitValue11) r.ulValue11 = in->ulValue11;
    if (mask & kJmBitText2) CopyText(r.wszText2, in->wszText2, 259);
    if (mask & kJmBitValues12) {
        r.ullValue12 = in->ullValue12;
        r.ullValue13 = in->ullValue13;
    }
    if (mask & kJmBitValue10) r.ulValue10 = in->ulValue10;
    if (mask & kJmBitText) CopyText(r.wszText, in->wszText, 255);
    if (mask & kJmBitValue5) r.ulValue5 = in->ulValue5;
    return 0;
}

// Unlike Read and Write it does not try to map, and gives null without a record. The mutex is
// released on return, so later access through the pointer is not guarded by it.
_QXJOBMONITOR* CQxJobMonitor::SetJobType(uint32_t type) {
    if (!m_mapped || !m_record) return nullptr;
    CQxSharedMemory::Lock lock(*m_memory);
    m_record->ulJobType = type;
    return m_record;
}

// The temporary record is zero apart from the mask and one value. Use it only with the status or
// phase mask: one that copies other fields would write zeros into them.
void UpdateMonitorField(IQxJobMonitor* monitor, uint32_t mask, uint32_t value) {
    _QXJOBMONITOR u{};
    u.ulUpdateMask = mask;
    if (mask == kJmUpdateStatus)
        u.ulJobStatus = value;
    else
        u.ulJobPhase = value;
    monitor->Update(&u);
}

}  // namespace coreapi

using coreapi::ApiLog;
using coreapi::CQxJobMonitor;

extern "C" DWORD CreateIJobMonitor(DWORD jobId, IQxJobMonitor** out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!out) {
            ApiLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input ppIQxJobMonitor is invalid",
                         L"CreateIJobMonitor");
            return ERROR_INVALID_PARAMETER;
        }
        *out = nullptr;
        // The nothrow form covers only the object itself. Its strings and shared memory are
        // allocated inside the constructor and may still throw, which is left to the guard; *out
        // is null by then. A monitor whose mapping failed is still handed out with 0, and its
        // GetRecord gives null.
        auto* m = new (std::nothrow) CQxJobMonitor(jobId, ApiLog());
        if (!m) {
            ApiLog().Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Failed to allocate memory for CQxJobMonitor",
                         L"CreateIJobMonitor");
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *out = m;
        return 0;
    });
}

extern "C" DWORD CreateIJobMonitorByName(const wchar_t* name, IQxJobMonitor** out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!out || !name) {
            ApiLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input ppIQxJobMonitor is invalid",
                         L"CreateIJobMonitorByName");
            return ERROR_INVALID_PARAMETER;
        }
        *out = nullptr;
        // The name is only the part behind the fixed prefix, not a full object name.
        auto* m = new (std::nothrow) CQxJobMonitor(std::wstring(name), ApiLog());
        if (!m) {
            ApiLog().Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Failed to allocate memory for CQxJobMonitor",
                         L"CreateIJobMonitorByName");
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *out = m;
        return 0;
    });
}

extern "C" void DestroyIJobMonitor(IQxJobMonitor** monitor) {
    plat::GuardVoid(coreapi::kCoreApiExports, [&] {
        // Release deletes the object but leaves the caller's pointer as it was, so it must not be
        // used afterwards.
        if (monitor && *monitor) (*monitor)->Release();
    });
}
