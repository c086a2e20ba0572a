#include "App/Instance.h"

#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"

DWORD CreateRunningFlag(std::unique_ptr<plat::NamedEvent>* flag, const std::wstring& name) {
    bool existed = false;
    std::unique_ptr<plat::NamedEvent> event;
    if (plat::NamedEvent::Create(name, true, true, &event, &existed) != 0) {
        LogText(kSetupLogError, L"Cannot create the runing flag for current suiteinstaller.exe instance.");
        return SI_E_RUNNING_FLAG;
    }
    if (existed) return SI_E_ANOTHER_INSTANCE;
    *flag = std::move(event);
    return 0;
}

void CUpdateInstallMutex::Acquire(DWORD waitMs) {
    if (mutex_) return;
    bool existed = false;
    if (const DWORD rc = plat::NamedMutex::Create(name_, true, &mutex_, &existed)) {
        LogMessage(kSetupLogError, L"Fail to create mutex. LastError = %d.", static_cast<int>(rc));
        mutex_.reset();
        return;
    }
    if (!existed) {
        owned_ = true;
        LogText(kSetupLogInfo, L"Update manager mutex does not exist. we have got it.");
        return;
    }
    const DWORD wait = mutex_->Wait(waitMs);
    if (wait == WAIT_OBJECT_0) {
        owned_ = true;
        LogText(kSetupLogInfo, L"We have get the update manager mutex.");
    } else if (wait == WAIT_TIMEOUT) {
        LogText(kSetupLogInfo, L"Waiting update manager mutex timeout: we will kill the update manager.");
    } else {
        // Abandoned by a holder that died: ours now, and released at exit
        // like any other ownership.
        owned_ = wait == WAIT_ABANDONED;
        LogText(kSetupLogInfo, L"We will kill the update manager if it exist.");
    }
}

void CUpdateInstallMutex::Release() {
    if (!mutex_) return;
    if (owned_) mutex_->Release();
    owned_ = false;
    mutex_.reset();
    LogText(kSetupLogInfo, L"Update manager mutex is released");
}
