// An allocation failure inside an export gives the export's failure code and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include <string>

#include "CoreApiMount.h"
#include "Errors.h"
#include "FailingAllocations.h"

namespace {

TEST(CoreApiExportShell, AnAllocationFailureGivesTheExportsCode) {
    BOOL skipped = TRUE;
    DWORD rc = 0;
    SetLastError(0);
    {
        nox_test::FailingAllocations failing;
        rc = QxCGRTSkipDisk(L"C:\\", &skipped);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    MOUNTED_DISK_LIST* list = nullptr;
    {
        nox_test::FailingAllocations failing;
        rc = QxCQueryMountedDisk(&list);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(list, nullptr);
}

TEST(CoreApiExportShell, TheExportsAnswerAgainAfterAFailure) {
    {
        nox_test::FailingAllocations failing;
        BOOL skipped = FALSE;
        (void)QxCGRTSkipDisk(L"C:\\", &skipped);
    }
    BOOL skipped = TRUE;
    EXPECT_EQ(QxCGRTSkipDisk(nullptr, &skipped), 0xFFFFFFFFu);
}

}  // namespace
