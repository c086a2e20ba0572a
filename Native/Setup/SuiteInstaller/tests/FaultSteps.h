// Runs one action under the fault file system: once counting its files-layer
// steps, then again for every step with an error there and with a power cut
// after it, each time from a freshly prepared state. act(counting) is told
// which run it is; check gets the step's description.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FaultFs.h"

// Arms fs for one step of such a run: everything before it on the disk, then
// the step failed with error, or the power cut after it when error is 0.
inline void ArmFaultStep(nox_test::FaultFs& fs, uint64_t step, DWORD error) {
    fs.SyncEverything();
    if (error)
        fs.FailOperation(step, error);
    else
        fs.CrashAfter(step);
}

template <class Prepare, class Act, class Check>
void ForEveryFaultStep(const std::string& what, Prepare prepare, Act act, Check check) {
    prepare();
    nox_test::FaultFs counter;
    {
        nox_test::ScopedFs use(counter);
        act(true);
    }
    const uint64_t steps = counter.OperationCount();
    ASSERT_GE(steps, 2u) << what;
    for (uint64_t step = 1; step <= steps; ++step) {
        for (DWORD error : {ERROR_DISK_FULL, 0u}) {
            prepare();
            nox_test::FaultFs f;
            {
                nox_test::ScopedFs use(f);
                ArmFaultStep(f, step, error);
                act(false);
                if (!error) f.Recover();
            }
            check(what + " step " + std::to_string(step) + (error ? " error" : " power cut"));
        }
    }
}
