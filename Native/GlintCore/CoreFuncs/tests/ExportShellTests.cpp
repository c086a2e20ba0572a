// An allocation failure inside an export gives the export's failure code and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "FailingAllocations.h"

namespace {

TEST(CoreFuncsExportShell, AnAllocationFailureGivesTheExportsCode) {
    std::wstring out;
    DWORD rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = QxGetSessionDataFullPath(out, L"E:\\bk", 1);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);

    BOOL skipped = TRUE;
    SetLastError(0);
    {
        nox_test::FailingAllocations failing;
        skipped = QxIsFileRestoreSkippedWithoutAddingCounter(L"C:\\ZQVolTrc.dat");
    }
    EXPECT_EQ(skipped, FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    wchar_t buffer[256];
    std::wcscpy(buffer, L"untouched");
    wchar_t* text = nullptr;
    {
        nox_test::FailingAllocations failing;
        text = JobGetSystemErrorText(buffer, 256, ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(text, buffer);
}

TEST(CoreFuncsExportShell, TheExportsAnswerAgainAfterAFailure) {
    {
        nox_test::FailingAllocations failing;
        std::wstring out;
        (void)QxGetSessionDataFullPath(out, L"E:\\bk", 1);
    }
    wchar_t buffer[256] = {};
    EXPECT_EQ(JobGetSystemErrorText(buffer, 256, ERROR_ACCESS_DENIED), buffer);
    EXPECT_NE(std::wstring(buffer).find(L"(5)"), std::wstring::npos) << buffer;
}

}  // namespace
