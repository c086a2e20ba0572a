// Who starts a product's next package. The update utility and the install
// commander both start downloaded packages, and the patch installer started
// for one of them starts the commander again at its end, so two of them can
// look for the same package at once. Each decides under the machine-wide
// update-install mutex, which the patch installer holds while it installs:
// the installed version, the status and the product's values are read again
// under it. Before it starts a package a tool marks it ("-1" in the product's
// `UpdateExitCode`) and records the package runner it started; until that
// runner ends or the patch installer writes its result, the package is that
// run's, and another tool neither starts it nor takes its "-1" for a failure.
#pragma once

#include <memory>
#include <string>

#include "ProcessWatch.h"
#include "ScopedNamedMutex.h"
#include "WinTypes.h"

namespace updt {

inline constexpr const wchar_t* kUpdateInstallMutex = L"Global\\MUTEX_Zw20110216_UNIFIED_APPLICAITON_UPDATE_INSTALL";
// The product value with the id (decimal) of the package runner a tool
// started for the product's package last.
inline constexpr const wchar_t* kStartedProcessValue = L"UpdateStartedProcess";
// The stand-in of the packages' self-extracting code, in <home>bin.
inline constexpr const wchar_t* kPackageRunnerName = L"PatchPackageRunner";

// The update-install mutex, held by one thread: Acquire and Release on the
// thread that decides. Released when the object goes.
class UpdateInstallLock {
public:
    // Waits without a time limit. 0 when owned, also when its last holder
    // died holding it (what that holder left is read again under it); else
    // the error of making or waiting for the mutex, and nothing is held.
    DWORD Acquire() { return mutex_.Acquire(kUpdateInstallMutex); }
    // Releases it when owned; nothing otherwise.
    void Release() {
        if (mutex_.Held()) (void)mutex_.Release();
    }
    bool Owned() const { return mutex_.Held(); }

private:
    plat::ScopedNamedMutex mutex_;
};

// Marks the product's package as started by this run: `UpdateExitCode`
// "-1", no runner recorded yet. REQUIRES: the lock held.
void MarkPackageStarting(int bit);
// Records the runner started for the marked package. REQUIRES: the lock held.
void RecordStartedProcess(int bit, DWORD pid);
// True when a package of the product that a run started is still on its
// way: no result written over its "-1" and the runner recorded for it still
// runs; *runner (when given) then holds that runner. REQUIRES: the lock held,
// so that no patch installer is between its start and its result.
bool PackageInFlight(int bit, std::unique_ptr<plat::ProcessWatch>* runner = nullptr);

}  // namespace updt
