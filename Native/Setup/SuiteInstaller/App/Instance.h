// The installer's single instance and the machine-wide update-install mutex
// it shares with the update tools.
#pragma once

#include <memory>
#include <string>

#include "KernelObjects.h"
#include "WinTypes.h"

constexpr wchar_t kRunningFlagName[] = L"Global\\Lumeno_Nox_PatchInst_Instance";
constexpr wchar_t kUpdateInstallMutexName[] = L"Global\\MUTEX_Zw20110216_UNIFIED_APPLICAITON_UPDATE_INSTALL";

// Creates this instance's running flag, or finds another instance's, in one
// step: 0 with the flag, SI_E_ANOTHER_INSTANCE when it existed, or
// SI_E_RUNNING_FLAG when it cannot be made.
DWORD CreateRunningFlag(std::unique_ptr<plat::NamedEvent>* flag, const std::wstring& name = kRunningFlagName);

class CUpdateInstallMutex {
public:
    explicit CUpdateInstallMutex(std::wstring name = kUpdateInstallMutexName) : name_(std::move(name)) {}
    ~CUpdateInstallMutex() { Release(); }
    CUpdateInstallMutex(const CUpdateInstallMutex&) = delete;
    CUpdateInstallMutex& operator=(const CUpdateInstallMutex&) = delete;

    // Takes the mutex, waiting at most waitMs for its holder; the run goes on
    // in every case. A mutex whose holder died holding it is owned.
    void Acquire(DWORD waitMs = 60000);
    // Releases it when owned and closes it.
    void Release();
    bool Owned() const { return owned_; }
    bool Held() const { return mutex_ != nullptr; }

private:
    std::wstring name_;
    std::unique_ptr<plat::NamedMutex> mutex_;
    bool owned_ = false;
};
