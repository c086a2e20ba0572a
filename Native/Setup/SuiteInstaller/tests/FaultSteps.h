// Runs one action under the fault file system: once counting its files-layer
// steps, then again for every step with an error there and with a power cut
// after it, each time from a freshly prepared state. act(counting) is told
// which run it is; check gets the step's description.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FaultFs.h"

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
                f.SyncEverything();
                if (error)
                    f.FailOperation(step, error);
                else
                    f.CrashAfter(step);
                act(false);
                if (!error) f.Recover();
            }
            check(what + " step " + std::to_string(step) + (error ? " error" : " power cut"));
        }
    }
}
