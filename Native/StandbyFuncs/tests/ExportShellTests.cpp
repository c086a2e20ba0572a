// An allocation failure inside an export gives the export's failure code and
// leaves the library working: no exception reaches the caller.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Errors.h"
#include "FailingAllocations.h"
#include "StandbyFuncsNetwork.h"

namespace {

TEST(StandbyFuncsExportShell, AnAllocationFailureGivesTheExportsCode) {
    std::wstring mac = L"kept";
    DWORD rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = GetHostMac(L"0", mac);
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);

    std::map<std::wstring, std::wstring> adapters{{L"a", L"b"}};
    {
        nox_test::FailingAllocations failing;
        adapters = GetHostAdapterList();
    }
    EXPECT_TRUE(adapters.empty());
}

TEST(StandbyFuncsExportShell, TheExportsAnswerAgainAfterAFailure) {
    {
        nox_test::FailingAllocations failing;
        std::wstring mac;
        (void)GetHostMac(L"0", mac);
    }
    std::wstring mac = L"kept";
    EXPECT_EQ(GetHostMac(L"no such adapter", mac), ERROR_SUCCESS);
    EXPECT_EQ(mac, L"");
}

}  // namespace
