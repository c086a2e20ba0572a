/*
 * Forwards job messages to JobLogActivityEx in a library that is loaded on the first call to find
 * a nonzero job id, so SetActivityJobId has to run first.
 */
#include "Log/Activity.h"

#include <atomic>
#include <cstdarg>
#include <memory>

#include "ActivityLog.h"
#include "Module.h"

namespace archive {
namespace {
std::atomic<DWORD> g_jobId{0};
}

void SetActivityJobId(DWORD jobId) { g_jobId = jobId; }
DWORD ActivityJobId() { return g_jobId.load(); }

void ReportActivity(DWORD severity, DWORD messageId, ...) {
    // Read once, so the zero test and the entry use the same id even if another thread changes it.
    DWORD job = g_jobId.load();
    if (job == 0) return;
    // Loaded once and kept until the process ends.
    static plat::Library* library = [] {
        auto lib = std::make_unique<plat::Library>();
        std::wstring folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&SetActivityJobId));
        // A failed load is kept as null and not tried again.
        return lib->Load(folder + L"/libLog.so") == 0 ? lib.release() : nullptr;
    }();
    if (!library) return;
    auto fn = reinterpret_cast<PFN_JobLogActivityEx>(library->GetProc("JobLogActivityEx"));
    if (!fn) return;
    va_list args;
    va_start(args, messageId);
    fn(nullptr, severity, job, messageId, args);
    va_end(args);
}

}  // namespace archive
