#include "Proxies/MergeModule.h"

#include "CoreApiMain.h"
#include "DebugOutput.h"
#include "Errors.h"
#include "LogLevels.h"
#include "CoreApiMergeModule.h"
#include "Text.h"

namespace coreapi {
namespace {

const std::wstring kModuleName = L"MergeRunnerDll.dll";

}  // namespace

const std::array<const char*, CMergeMgrDllFuncPtr::kSlots>& CMergeMgrDllFuncPtr::Names() {
    static const std::array<const char*, kSlots> names = {
        "QxJMCreateJobMgr",      "QxJMCreateJobMon",   "QxJMEndExpHandler",
        "QxJMGetLogNamePerJob",  "QxJMGetLogger",      "QxJMInitBackupDest",
        "QxJMIsJobCtrl",         "QxJMIsJobAvailable", "QxJMParseCmdLine",
        "QxJMParseJS",           "QxJMReleaseJobMgr",  "QxJMReleaseJobMon",
        "QxJMRetrieveActiveJob", "QxJMSaveJS",         "QxJMSetLogSetting",
        "QxJMStartExpHandler",   "QxJMStartJob",       "QxJMStopJob",
        "QxJMUnInitBackupDest",  "QxJMWait4Debugger",  "QxJMGetSessNumListForNextMerge"};
    return names;
}

void CMergeMgrDllFuncPtr::Say(DWORD level, DWORD code, const std::wstring& text) {
    plat::OutputDebugString(text);
    std::lock_guard<std::mutex> g(messagesLock_);
    if (logged_)
        ApiLog().Log(level, code, L"%s", text.c_str());
    else
        messages_.push_back({level, code, text});
}

const CMergeMgrDllFuncPtr& CMergeMgrDllFuncPtr::Used() const {
    std::lock_guard<std::mutex> g(messagesLock_);
    if (!logged_) {
        logged_ = true;
        for (const Message& m : messages_) ApiLog().Log(m.level, m.code, L"%s", m.text.c_str());
        messages_.clear();
    }
    return *this;
}

CMergeMgrDllFuncPtr::~CMergeMgrDllFuncPtr() {
    if (module_.IsLoaded()) {
        table_.fill(nullptr);
        module_.Unload();
        // At unload the process is ending and the platform's state may already be
        // gone: the debugger alone hears of it.
        plat::OutputDebugString(plat::Format(L"Succeed to free module dll. (Name=[%s])", kModuleName.c_str()));
    }
}

void CMergeMgrDllFuncPtr::Bind() {
    table_.fill(nullptr);
    if (const DWORD rc = module_.Load(path_))
        Say(kLogWarning, rc,
            plat::Format(L"Unable to load module dll. (Name=[%s], EC=[%#08x])", kModuleName.c_str(), rc));
    else
        Say(kLogInfo, 0, plat::Format(L"Succeed to load module dll. (Name=[%s])", kModuleName.c_str()));
    for (size_t i = 0; i < kSlots; ++i) {
        table_[i] = module_.IsLoaded() ? module_.GetProc(Names()[i]) : nullptr;
        if (!table_[i])
            Say(kLogVerbose, ERROR_PROC_NOT_FOUND,
                plat::FromUtf8(Names()[i]) + L" => Unable to find function address.");
    }
}

uintptr_t CMergeMgrDllFuncPtr::CreateMergeJM(uintptr_t a, uintptr_t b) const {
    auto* f = reinterpret_cast<PFN_QxJMCreateJobMon>(table_[kCreateJobMon]);
    return f ? f(a, b, 1) : 0;
}

uintptr_t CMergeMgrDllFuncPtr::ReleaseMergeJM(uintptr_t a) const {
    auto* f = reinterpret_cast<PFN_QxJMReleaseJobMon>(table_[kReleaseJobMon]);
    return f ? f(a) : 0;
}

uintptr_t CMergeMgrDllFuncPtr::SaveMergeJS(uintptr_t a, uintptr_t b) const {
    auto* f = reinterpret_cast<PFN_QxJMSaveJS>(table_[kSaveJS]);
    return f ? f(a, b) : kMergeFunctionMissing;
}

uintptr_t CMergeMgrDllFuncPtr::StopMergeJob(uintptr_t a, uintptr_t, uintptr_t c, uintptr_t d) const {
    auto* f = reinterpret_cast<PFN_QxJMStopJob>(table_[kStopJob]);
    return f ? f(a, 1, c, d) : kMergeFunctionMissing;
}

uintptr_t CMergeMgrDllFuncPtr::StartJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uint32_t e) const {
    auto* f = reinterpret_cast<PFN_QxJMStartJob>(table_[kStartJob]);
    return f ? f(a, 0, b, c, d, e) : kMergeFunctionMissing;
}

uintptr_t CMergeMgrDllFuncPtr::RetrieveMergeJM(uintptr_t a, uintptr_t b) const {
    auto* f = reinterpret_cast<PFN_QxJMRetrieveActiveJob>(table_[kRetrieveActiveJob]);
    return f ? f(a, b) : kMergeFunctionMissing;
}

DWORD CMergeMgrDllFuncPtr::QuadCall(Slot s, uint32_t number, const wchar_t* text, uintptr_t value,
                                    const wchar_t* fourth, const wchar_t* fifth) const {
    auto* f = reinterpret_cast<PFN_QxJMIsJobAvailable>(table_[s]);
    if (!f || !text) return kMergeFunctionMissing;
    const StringQuad quad{text, L"", fourth ? fourth : L"", fifth ? fifth : L""};
    return static_cast<DWORD>(f(&quad, number, value));
}

CMergeMgrDllFuncPtr& MergeModule() {
    static CMergeMgrDllFuncPtr module(ModuleFolder() + L"/libMergeRunnerDll.so");
    return module;
}

namespace {
// Bound while CoreApi loads, so that the table is ready before any export runs.
[[maybe_unused]] const bool g_bound = [] {
    MergeModule().Bind();
    return true;
}();
}  // namespace

}  // namespace coreapi

using coreapi::CMergeMgrDllFuncPtr;
using coreapi::MergeModule;

extern "C" uintptr_t QxICreateMergeJM(uintptr_t a, uintptr_t b) {
    return plat::GuardExport(coreapi::kCoreApiExports, 0,
                             [&]() -> uintptr_t { return MergeModule().Used().CreateMergeJM(a, b); });
}
extern "C" uintptr_t QxIReleaseMergeJM(uintptr_t a) {
    return plat::GuardExport(coreapi::kCoreApiExports, 0,
                             [&]() -> uintptr_t { return MergeModule().Used().ReleaseMergeJM(a); });
}
extern "C" uintptr_t QxISaveMergeJS(uintptr_t a, uintptr_t b) {
    return plat::GuardExport(coreapi::kCoreApiExports, 0,
                             [&]() -> uintptr_t { return MergeModule().Used().SaveMergeJS(a, b); });
}
extern "C" uintptr_t QxIStopMergeJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
    return plat::GuardExport(coreapi::kCoreApiExports, 0,
                             [&]() -> uintptr_t { return MergeModule().Used().StopMergeJob(a, b, c, d); });
}
extern "C" uintptr_t QxIStartJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uint32_t e) {
    return plat::GuardExport(coreapi::kCoreApiExports, 0,
                             [&]() -> uintptr_t { return MergeModule().Used().StartJob(a, b, c, d, e); });
}
extern "C" uintptr_t QxIRetrieveMergeJM(uintptr_t a, uintptr_t b) {
    return plat::GuardExport(coreapi::kCoreApiExports, 0,
                             [&]() -> uintptr_t { return MergeModule().Used().RetrieveMergeJM(a, b); });
}
extern "C" DWORD QxIIsMergeJobAvailable(uint32_t number, const wchar_t* text, uintptr_t value, const wchar_t* fourth,
                                        const wchar_t* fifth) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        return MergeModule().Used().QuadCall(CMergeMgrDllFuncPtr::kIsJobAvailable, number, text, value, fourth, fifth);
    });
}
extern "C" DWORD QxIGetSessNumListForNextMerge(uint32_t number, const wchar_t* text, uintptr_t value,
                                               const wchar_t* fourth, const wchar_t* fifth) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        return MergeModule().Used().QuadCall(CMergeMgrDllFuncPtr::kGetSessNumListForNextMerge, number, text, value,
                                             fourth, fifth);
    });
}
