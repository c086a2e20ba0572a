// An allocation failure inside an export gives the export's failure value and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include <string>

#include "ArchiveStoreExports.h"
#include "FailingAllocations.h"

namespace {

TEST(ArchiveStoreExportShell, AnAllocationFailureGivesTheExportsValue) {
    std::wstring node;
    int64_t time = 7;
    int32_t status = 7;
    BOOL found = TRUE;
    {
        nox_test::FailingAllocations failing;
        found = GetLastArchiveCatalogUpdateTime(node, &time, &status);
    }
    EXPECT_EQ(found, FALSE);
    EXPECT_EQ(time, 0);
    EXPECT_EQ(status, 2);

    int32_t rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = InitQxARCHLog(L"ExportShell", 1);
        QxARCHLog(4, L"not written: %s", L"no memory");
    }
    EXPECT_EQ(rc, 1);
    DeInitQxARCHLog();
}

}  // namespace
