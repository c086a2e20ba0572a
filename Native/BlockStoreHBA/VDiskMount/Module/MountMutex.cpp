#include "Module/MountMutex.h"

#include "KernelObjects.h"
#include "Module/MountLog.h"

MountMutexHold::MountMutexHold() {
    if (plat::NamedMutex::Create(L"Global\\VDISKMOUNTMM2B57A170-D00B-4e9c-A918-1E719D89A647", false, &mutex_) !=
            ERROR_SUCCESS ||
        !mutex_) {
        VdLog().Log(kLogError, 0, L"Fail to create mutex");
        mutex_.reset();
        return;
    }
    const DWORD wait = mutex_->Wait(INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        VdLog().Log(kLogError, wait, L"Fail to WaitForSingleObject");
        mutex_.reset();
        return;
    }
    held_ = true;
}

MountMutexHold::~MountMutexHold() {
    if (held_) mutex_->Release();
}
