// An allocation failure inside an export gives the export's failure code and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include "Errors.h"
#include "FailingAllocations.h"
#include "VDiskMount.h"

namespace {

TEST(VDiskMountExportShell, AnAllocationFailureGivesTheExportsCode) {
    VDMountSearch search{};
    VDMountResult result{};
    DWORD rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = VDQueryMntPoint(&search, &result);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
