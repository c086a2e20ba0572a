// An allocation failure inside an export gives the export's failure code and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include "BlockStoreExports.h"
#include "Errors.h"
#include "FailingAllocations.h"

namespace {

TEST(BlockStoreExportShell, AnAllocationFailureGivesTheExportsCode) {
    IQxVHD* vhd = nullptr;
    DWORD rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = OpenVHD(L"C:\\no\\such.vhd", nullptr, &vhd, 0);
    }
    EXPECT_EQ(rc, BS_ERR_GENERAL);
    EXPECT_EQ(vhd, nullptr);

    IQxReclaim* reclaim = nullptr;
    {
        nox_test::FailingAllocations failing;
        rc = CreateReclaimObject(L"C:\\no\\session", L"C:\\no\\work", &reclaim);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(reclaim, nullptr);
}

TEST(BlockStoreExportShell, TheExportsAnswerAgainAfterAFailure) {
    {
        nox_test::FailingAllocations failing;
        IQxVHD* vhd = nullptr;
        (void)OpenVHD(L"C:\\no\\such.vhd", nullptr, &vhd, 0);
    }
    EXPECT_EQ(CreateReclaimObject(L"C:\\no\\session", L"C:\\no\\work", nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
