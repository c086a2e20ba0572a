// An allocation failure inside an export gives the export's failure code and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include "Errors.h"
#include "FailingAllocations.h"
#include "SessionKeeper.h"

namespace {

TEST(SessionKeeperExportShell, AnAllocationFailureGivesTheExportsCode) {
    IQxSessLck* lock = nullptr;
    DWORD rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = CreateIQxSessLck(kSessLockBackup, &lock);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(lock, nullptr);
}

TEST(SessionKeeperExportShell, TheExportsAnswerAgainAfterAFailure) {
    {
        nox_test::FailingAllocations failing;
        IQxSessLck* lock = nullptr;
        (void)CreateIQxSessLck(kSessLockBackup, &lock);
    }
    IQxSessLck* lock = nullptr;
    ASSERT_EQ(CreateIQxSessLck(kSessLockBackup, &lock), ERROR_SUCCESS);
    ASSERT_NE(lock, nullptr);
    lock->Release();
}

}  // namespace
