#include "Bindings/JobActivity.h"

#include "ActivityLog.h"
#include "CoreApiMain.h"
#include "Module.h"

namespace coreapi {

bool LogJobActivity(const wchar_t* node, DWORD level, DWORD jobId, DWORD messageId) {
    plat::Library library;
    if (library.Load(ModuleFolder() + L"/libLog.so")) {
        ApiLog().Log(kLogWarning, ERROR_MOD_NOT_FOUND, L"LogJobActivity: Cannot load the activity log library");
        return false;
    }
    auto fn = reinterpret_cast<PFN_JobLogActivity>(library.GetProc("JobLogActivity"));
    if (!fn) return false;
    return fn(node, level, jobId, messageId) == 0;
}

}  // namespace coreapi
