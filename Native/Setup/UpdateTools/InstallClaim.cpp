/*
 * Keeps the claim on a product's package in two product values and checks them against the live
 * process, so that a claim lapses by itself once its runner has ended.
 */
#include "InstallClaim.h"

#include "Text.h"
#include "UpdateToolsBase.h"

namespace updt {

// Blanking the id keeps an earlier run's runner from being paired with this run's "-1".
void MarkPackageStarting(int bit) {
    (void)WriteProductValue(bit, L"UpdateExitCode", L"-1");
    (void)WriteProductValue(bit, kStartedProcessValue, L"");
}

void RecordStartedProcess(int bit, DWORD pid) {
    (void)WriteProductValue(bit, kStartedProcessValue, std::to_wstring(pid));
}

bool PackageInFlight(int bit, std::unique_ptr<plat::ProcessWatch>* runner) {
    std::wstring exitCode, started;
    if (ReadProductValue(bit, L"UpdateExitCode", &exitCode) != 0 || !plat::EqualsNoCase(exitCode, L"-1")) return false;
    if (ReadProductValue(bit, kStartedProcessValue, &started) != 0 || started.empty()) return false;
    // Text such as "12a" or "-5" is refused outright, whatever number it begins with.
    for (wchar_t c : started)
        if (c < L'0' || c > L'9') return false;
    const long pid = LeadingNumber(started, false);
    std::unique_ptr<plat::ProcessWatch> watch;
    if (pid <= 0 || plat::ProcessWatch::Open(static_cast<DWORD>(pid), &watch) != 0) return false;
    // An id given again to another program is no runner of a package.
    if (watch->Wait(0) != WAIT_TIMEOUT || !plat::EqualsNoCase(watch->ImageFileName(), kPackageRunnerName)) return false;
    if (runner) *runner = std::move(watch);
    return true;
}

}  // namespace updt
