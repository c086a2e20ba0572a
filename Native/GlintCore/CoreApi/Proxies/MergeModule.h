// CMergeMgrDllFuncPtr: the merge module, loaded by absolute path from
// CoreApi's folder when CoreApi loads, with its 21 functions bound by name in
// a fixed order. A function the module lacks (or every one, when the module
// did not load) stays empty and the bridge answers with the missing result;
// nothing ever calls through an empty entry. The module is freed when CoreApi
// unloads. The load's messages are debugger output (standard error only where
// the environment listens, see DebugOutput.h) and lines of CoreApi's log,
// written when the bridge is first used: while CoreApi loads, its caller has
// not yet chosen the data root that the log lives under.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "CoreApiMergeJobs.h"
#include "Module.h"

namespace coreapi {

class CFuncPtrMgr {
public:
    virtual ~CFuncPtrMgr() = default;
    // Binds the table; never fails the caller.
    virtual void Bind() = 0;
};

class CMergeMgrDllFuncPtr final : public CFuncPtrMgr {
public:
    enum Slot {
        kCreateJobMgr,
        kCreateJobMon,
        kEndExpHandler,
        kGetLogNamePerJob,
        kGetLogger,
        kInitBackupDest,
        kIsJobCtrl,
        kIsJobAvailable,
        kParseCmdLine,
        kParseJS,
        kReleaseJobMgr,
        kReleaseJobMon,
        kRetrieveActiveJob,
        kSaveJS,
        kSetLogSetting,
        kStartExpHandler,
        kStartJob,
        kStopJob,
        kUnInitBackupDest,
        kWait4Debugger,
        kGetSessNumListForNextMerge,
        kSlots
    };
    static const std::array<const char*, kSlots>& Names();

    // The module file (the module's own instance: libMergeRunnerDll.so beside CoreApi).
    explicit CMergeMgrDllFuncPtr(std::wstring path) : path_(std::move(path)) {}
    ~CMergeMgrDllFuncPtr() override;
    CMergeMgrDllFuncPtr(const CMergeMgrDllFuncPtr&) = delete;
    CMergeMgrDllFuncPtr& operator=(const CMergeMgrDllFuncPtr&) = delete;

    // Loads the module and binds the table, with one message for the load
    // and one per missing function.
    void Bind() override;
    // Writes the load's messages to CoreApi's log, once; every entry of the
    // bridge calls it first.
    const CMergeMgrDllFuncPtr& Used() const;
    void* Entry(Slot s) const { return table_[s]; }

    uintptr_t CreateMergeJM(uintptr_t a, uintptr_t b) const;
    uintptr_t ReleaseMergeJM(uintptr_t a) const;
    uintptr_t SaveMergeJS(uintptr_t a, uintptr_t b) const;
    uintptr_t StopMergeJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) const;
    uintptr_t StartJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uint32_t e) const;
    uintptr_t RetrieveMergeJM(uintptr_t a, uintptr_t b) const;
    DWORD QuadCall(Slot s, uint32_t number, const wchar_t* text, uintptr_t value, const wchar_t* fourth,
                   const wchar_t* fifth) const;

private:
    struct Message {
        DWORD level;
        DWORD code;
        std::wstring text;
    };
    void Say(DWORD level, DWORD code, const std::wstring& text);

    std::wstring path_;
    mutable std::mutex messagesLock_;
    mutable std::vector<Message> messages_;  // not yet logged
    mutable bool logged_ = false;
    plat::Library module_;
    std::array<void*, kSlots> table_{};
};

// The module's instance, bound when CoreApi loads.
CMergeMgrDllFuncPtr& MergeModule();

}  // namespace coreapi
