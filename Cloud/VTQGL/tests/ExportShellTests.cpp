// An allocation failure inside a CloudGate export gives -555 and leaves the
// library working: no exception reaches the caller, and the failed call left
// nothing half done in the provider store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CloudGateApiTest.h"
#include "FailingAllocations.h"

namespace {

// What an export gives for anything that escaped its body.
constexpr int32_t kUnexpected = -555;

TEST_F(CloudGateApiTest, AnAllocationFailureGivesTheExportsCodeAndTheLibraryGoesOn) {
    Open();
    const CloudProviderInfo alice = TestAccount(L"alice", L"Secret-Alice-1");
    int32_t rc = 0;
    {
        nox_test::FailingAllocations failing;
        rc = AddCloudProvider(0, nullptr, &alice, 1, L"req", L"TokenAlice");
    }
    EXPECT_EQ(kUnexpected, rc);
    // The account was not added: the same add succeeds now.
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &alice, 1, L"req", L"TokenAlice"));

    CloudProviderInfo out;
    wchar_t* token = nullptr;
    GUID handle{};
    {
        nox_test::FailingAllocations failing;
        rc = CloudEnumProviderFirst(0, &handle, &out, &token, &handle);
    }
    EXPECT_EQ(kUnexpected, rc);
    EXPECT_EQ(nullptr, token);

    ASSERT_EQ(0, CloudEnumProviderFirst(0, &handle, &out, &token, &handle));
    ASSERT_NE(nullptr, token);
    EXPECT_EQ(L"TokenAlice", std::wstring(token));
    EXPECT_EQ(0, VTQReleaseStringMemory(token));
    EXPECT_EQ(401, CloudEnumProviderNext(0, nullptr, &handle, &out, &token));
    EXPECT_EQ(0, CloudEnumProviderClose(0, nullptr, &handle));
}

}  // namespace
