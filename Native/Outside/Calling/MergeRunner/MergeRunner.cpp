// The merge module: job records in the data root, the job's mutex and stop
// event, and the run through the storage device's merge.
#include "CoreApiMergeModule.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>

#include "BlockStoreExports.h"
#include "BlockStoreMergeCallback.h"
#include "CoreApiMergeJobs.h"
#include "DataRoot.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "IBlockStoreDev.h"
#include "KernelObjects.h"
#include "Process.h"
#include "SessionKeeper.h"
#include "Text.h"
#include "Time.h"

namespace {

std::wstring StatePath(DWORD job) {
    return plat::FromUtf8(plat::DataRootFolder("MergeJobs")) + plat::Format(L"/Job%u.state", job);
}
std::wstring JobMutexName(DWORD job) { return plat::Format(L"Global\\MergeRunnerJob_%u", job); }
std::wstring StopEventName(DWORD job) { return plat::Format(L"Global\\MergeRunnerStop_%u", job); }

DWORD WriteState(const MergeJobState& state) {
    return plat::WriteFileAtomicBytes(StatePath(state.dwJob), &state, sizeof state, 0600);
}

// The record as stored; ERROR_NOT_FOUND when there is none, 1392 when it does not read.
DWORD ReadState(DWORD job, MergeJobState* out) {
    std::string bytes;
    if (!plat::PathExists(StatePath(job))) return ERROR_NOT_FOUND;
    if (plat::ReadWholeFile(StatePath(job), &bytes) != 0) return ERROR_NOT_FOUND;
    if (bytes.size() != sizeof(MergeJobState)) return ERROR_FILE_CORRUPT;
    std::memcpy(out, bytes.data(), sizeof *out);
    if (out->dwVersion != 1 || out->dwJob != job) return ERROR_FILE_CORRUPT;
    return 0;
}

// True while some process holds the job's mutex (the object exists only then).
bool JobHeld(DWORD job) {
    std::unique_ptr<plat::NamedMutex> m;
    return plat::NamedMutex::Open(JobMutexName(job), &m) == 0;
}

// The callback of one run: stop tests, progress into the job record.
class JobCallback final : public IMergeCallback {
public:
    JobCallback(MergeJobState* state, plat::NamedEvent* stop) : state_(state), stop_(stop) {
        if (const char* p = std::getenv("NOX_MERGERUNNER_PAUSE_FILE")) pauseFile_ = plat::FromUtf8(p);
    }
    BOOL IsStopped() override {
        while (true) {
            if (stop_->Wait(0) == WAIT_OBJECT_0) return TRUE;
            if (pauseFile_.empty() || !plat::PathExists(pauseFile_)) return FALSE;
            ::Sleep(10);
        }
    }
    void OnProgress(MergeProgressRecord* p) override {
        if (!p) return;
        if (p->dwKind == 1) {
            state_->ullTotalBytes = p->ullPlanBytes;
            state_->ullDoneBytes = p->ullEarlierBytes;
        } else if (p->dwKind == 3) {
            state_->ullDoneBytes += p->ullStepBytes;
            if (++steps_ % 16 != 0) return;
        } else {
            return;
        }
        (void)WriteState(*state_);
    }

private:
    MergeJobState* state_;
    plat::NamedEvent* stop_;
    std::wstring pauseFile_;
    unsigned steps_ = 0;
};

// The merge lock of the sessions a merge works on (the session lock
// manager's): a restore, catalog, copy, backup or archive job that holds one
// of them keeps the merge out, and while the merge holds them they keep out.
class MergeLock {
public:
    MergeLock() = default;
    MergeLock(const MergeLock&) = delete;
    MergeLock& operator=(const MergeLock&) = delete;
    ~MergeLock() {
        if (!lock_) return;
        lock_->UnLckSess();
        lock_->Release();
    }
    // 0 when locked; ERROR_LOCK_FAILED while another job holds one of the
    // sessions; else the lock manager's error.
    DWORD Take(const std::wstring& root, DWORD first, DWORD last, DWORD job) {
        IQxSessLck* lock = nullptr;
        DWORD rc = CreateIQxSessLck(kSessLockMerge, &lock);
        if (rc == 0 && !lock) rc = ERROR_INVALID_PARAMETER;
        if (rc) return rc;
        SessionLockRequest request;
        request.Destination = root;
        request.Description = plat::Format(L"Merge job %u", job);
        for (DWORD s = first; s <= last && s != 0; ++s) request.SessionNumbers.push_back(s);
        rc = lock->LckSess(&request, nullptr);
        if (rc) {
            lock->Release();
            return rc;
        }
        lock_ = lock;
        return 0;
    }

private:
    IQxSessLck* lock_ = nullptr;
};

// The largest range a job may name: far more sessions than a chain holds.
constexpr DWORD kMaxMergeRange = 65536;

DWORD RunJob(DWORD job) {
    std::unique_ptr<plat::NamedMutex> mutex;
    bool existed = false;
    if (plat::NamedMutex::Create(JobMutexName(job), true, &mutex, &existed) != 0) return ERROR_INVALID_HANDLE;
    if (existed) return ERROR_BUSY;  // another process or thread runs it
    MergeJobState state{};
    if (const DWORD rc = ReadState(job, &state)) {
        mutex->Release();
        return rc;
    }
    const std::wstring root = plat::FromU16Field(state.script.wszRoot, 260);
    if (root.empty()) {
        mutex->Release();
        return ERROR_INVALID_PARAMETER;
    }
    std::unique_ptr<plat::NamedEvent> stop;
    if (plat::NamedEvent::Create(StopEventName(job), true, false, &stop) != 0) {
        mutex->Release();
        return ERROR_INVALID_HANDLE;
    }
    stop->Reset();
    // A job stopped (or whose process died) after the merge hid its sessions
    // continues the cut merge from the driver's journal; stopped before that,
    // it starts over.
    const bool resume = (state.dwStatus == kMergeJobStopped || state.dwStatus == kMergeJobRunning) &&
                        plat::PathExists(root + L"\\ToPurge\\MergeSessionsMark");
    // The sessions are locked before the job shows as running. A cut merge
    // has hidden its sessions already: no other job can lock them.
    DWORD rc = 0;
    MergeLock lock;
    if (!resume) {
        const DWORD first = state.script.dwFirst, last = state.script.dwLast;
        if (first == 0 || last < first || last - first >= kMaxMergeRange)
            rc = ERROR_INVALID_PARAMETER;
        else
            rc = lock.Take(root, first, last, job);
    }
    state.dwStatus = kMergeJobRunning;
    state.dwResult = 0;
    state.dwPid = ::GetCurrentProcessId();
    state.ullDoneBytes = 0;
    state.ullTotalBytes = 0;
    if (rc == 0) rc = WriteState(state);
    if (rc == 0) {
        IBlockStoreDev* dev = nullptr;
        rc = CreateDevObject(root.c_str(), &dev);
        if (rc == 0 && !dev) rc = ERROR_INVALID_HANDLE;
        if (rc == 0) {
            JobCallback callback(&state, stop.get());
            const DWORD first = resume ? 0 : state.script.dwFirst;
            const DWORD last = resume ? 0 : state.script.dwLast;
            if (!dev->Merge(static_cast<INT>(state.script.dwType), first, last, &callback, nullptr)) {
                IBlockStoreErrorDesc* desc = dev->GetErrorDesc();
                rc = desc ? desc->GetErrorCode() : 0xFFFFFFFFu;
                if (desc) desc->Release();
            }
            dev->Release();
        }
    }
    state.dwResult = rc;
    state.dwStatus = rc == 0 ? kMergeJobFinished : rc == 3 ? kMergeJobStopped : kMergeJobFailed;
    state.dwPid = 0;
    (void)WriteState(state);
    stop.reset();
    mutex->Release();
    return rc;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

uintptr_t QxJMCreateJobMon(uintptr_t job, uintptr_t, uintptr_t) {
    return plat::GuardExport(plat::kSilentExports,
                             plat::EscapeCodes<uintptr_t>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> uintptr_t {
                                 const DWORD n = static_cast<DWORD>(job);
                                 if (JobHeld(n)) return 0;
                                 MergeJobState state{};
                                 state.dwVersion = 1;
                                 state.dwJob = n;
                                 state.dwStatus = kMergeJobCreated;
                                 return WriteState(state) == 0 ? 1 : 0;
                             });
}

uintptr_t QxJMSaveJS(uintptr_t job, uintptr_t script) {
    return plat::GuardExport(plat::kSilentExports,
                             plat::EscapeCodes<uintptr_t>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> uintptr_t {
                                 const DWORD n = static_cast<DWORD>(job);
                                 const auto* s = reinterpret_cast<const MergeJobScript*>(script);
                                 if (!s || s->wszRoot[0] == 0 || s->dwType < 1 || s->dwType > 4)
                                     return ERROR_INVALID_PARAMETER;
                                 MergeJobState state{};
                                 if (const DWORD rc = ReadState(n, &state)) return rc;
                                 if (JobHeld(n)) return ERROR_BUSY;
                                 state.script = *s;
                                 state.script.wszRoot[259] = 0;
                                 state.dwStatus = kMergeJobCreated;
                                 return WriteState(state);
                             });
}

uintptr_t QxJMStartJob(uintptr_t job, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY,
                             [&]() -> uintptr_t { return RunJob(static_cast<DWORD>(job)); });
}

uintptr_t QxJMStopJob(uintptr_t job, uintptr_t, uintptr_t, uintptr_t) {
    return plat::GuardExport(plat::kSilentExports,
                             plat::EscapeCodes<uintptr_t>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> uintptr_t {
                                 const DWORD n = static_cast<DWORD>(job);
                                 if (!JobHeld(n)) return ERROR_NOT_FOUND;
                                 std::unique_ptr<plat::NamedEvent> stop;
                                 if (plat::NamedEvent::Open(StopEventName(n), &stop) != 0) return ERROR_NOT_FOUND;
                                 return stop->Set() ? 0 : ERROR_INVALID_HANDLE;
                             });
}

uintptr_t QxJMRetrieveActiveJob(uintptr_t job, uintptr_t out) {
    return plat::GuardExport(plat::kSilentExports,
                             plat::EscapeCodes<uintptr_t>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> uintptr_t {
                                 auto* state = reinterpret_cast<MergeJobState*>(out);
                                 if (!state) return ERROR_INVALID_PARAMETER;
                                 const DWORD n = static_cast<DWORD>(job);
                                 MergeJobState read{};
                                 if (const DWORD rc = ReadState(n, &read)) return rc;
                                 // Read the holder after the record: a job that ends in between shows its end next
                                 // time.
                                 if (read.dwStatus == kMergeJobRunning && !JobHeld(n)) {
                                     MergeJobState again{};
                                     if (ReadState(n, &again) == 0) read = again;
                                     if (read.dwStatus == kMergeJobRunning) read.dwStatus = kMergeJobCrashed;
                                 }
                                 *state = read;
                                 return 0;
                             });
}

uintptr_t QxJMReleaseJobMon(uintptr_t job) {
    return plat::GuardExport(plat::kSilentExports,
                             plat::EscapeCodes<uintptr_t>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> uintptr_t {
                                 const DWORD n = static_cast<DWORD>(job);
                                 if (JobHeld(n) || !plat::PathExists(StatePath(n))) return 0;
                                 return ::DeleteFileW(StatePath(n)) ? 1 : 0;
                             });
}

uintptr_t QxJMIsJobAvailable(const StringQuad* quad, uint32_t, uintptr_t) {
    return plat::GuardExport(
        plat::kSilentExports, plat::EscapeCodes<uintptr_t>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
        [&]() -> uintptr_t {
            if (!quad || quad->first.empty()) return ERROR_INVALID_PARAMETER;
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(plat::DataRootFolder("MergeJobs"), ec)) {
                unsigned n = 0;
                if (std::sscanf(entry.path().filename().string().c_str(), "Job%u.state", &n) != 1) continue;
                MergeJobState state{};
                if (ReadState(n, &state) != 0 || !JobHeld(n)) continue;
                if (plat::FromU16Field(state.script.wszRoot, 260) == quad->first) return ERROR_BUSY;
            }
            return 0;
        });
}

}  // extern "C"
#pragma GCC visibility pop
