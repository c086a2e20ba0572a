// The test plug-in: the interface's defaults, shared objects, call counts and
// a fault script followed in order.
#include <gtest/gtest.h>

#include <thread>

#include "CloudPluginInterface.h"
#include "TestConnectorControl.h"

// Drives the test plug-in through its exported factory and the plug-in interface, and checks the
// results against what the control functions report. Objects, faults, counts and null mode belong
// to the process and not to a plug-in object, so the fixture resets them before each test. A test
// then makes its plug-in, sets faults or null mode ahead of the calls they are to affect, and
// makes those calls in a fixed order, because faults are matched by call number.
extern "C" ICloudPluginInterface* CreateInstance(std::wstring home, CJVMInitialization** holder);

namespace tc = testconnector;

namespace {

// The object goes back through its own Release, not through delete; unique_ptr skips the call for
// a null pointer.
struct PluginRelease {
    void operator()(ICloudPluginInterface* p) const { p->Release(); }
};
using PluginPtr = std::unique_ptr<ICloudPluginInterface, PluginRelease>;

class TestConnectorTest : public ::testing::Test {
protected:
    // Also restarts call numbering, so nthCall 1 in a test means that test's first call of the
    // slot.
    void SetUp() override { tc::Reset(); }
    PluginPtr Make() { return PluginPtr(CreateInstance(L"/home", nullptr)); }
};

TEST_F(TestConnectorTest, SlotsItLeavesAnswerTheInterfaceDefaults) {
    PluginPtr p = Make();
    std::wstring text = L"kept";
    std::list<std::wstring> names;
    // 5 and "kept" are markers: a default that wrote to its output would change them and fail the
    // checks after the calls.
    int flag = 5;
    CloudAccountInfo info;
    EXPECT_EQ(24, p->Init(L"c", L"h"));
    EXPECT_EQ(24, p->getStorageKey(L"a", L"b", &text));
    EXPECT_EQ(24, p->Reserved14());
    EXPECT_EQ(24, p->GetContainerName(&text));
    EXPECT_EQ(24, p->DeleteContainer());
    EXPECT_EQ(24, p->addJobInfo(CloudJobInfo{}));
    EXPECT_EQ(24, p->GetBucketRegion(L"b", &text));
    EXPECT_EQ(24, p->GetListContainers(&names));
    EXPECT_EQ(24, p->GetRegions(&names));
    EXPECT_EQ(24, p->GetArchiveSet(&names));
    EXPECT_EQ(24, p->IsValidContainer(L"c", &flag));
    EXPECT_EQ(24, p->CheckAccessRights(&flag));
    EXPECT_EQ(24, p->GetAccountInfo(&info));
    EXPECT_EQ(24, p->GetMachineNameList(&names));
    EXPECT_EQ(24, p->StageAndFlush(1));
    EXPECT_EQ(24, p->UpdateStorageKey(&text));
    EXPECT_EQ(24, p->Reserved53());
    EXPECT_EQ(L"kept", text);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(5, flag);
    uint64_t actual = 0;
    // Unlike the slots above, this default succeeds: it hands back the size passed in (123) and
    // accepts a null output.
    EXPECT_EQ(0, p->GetObjectActualSize(3, 123, &actual));
    EXPECT_EQ(123u, actual);
    EXPECT_EQ(0, p->GetObjectActualSize(3, 123, nullptr));
    p->FreeObjectSubListMemory(nullptr);
}

TEST_F(TestConnectorTest, ObjectsAreSharedByItsInstancesAndCallsCounted) {
    PluginPtr a = Make(), b = Make();
    std::wstring handle;
    EXPECT_EQ(0, a->WriteCachedObject(L"chunk", "abc", 3, nullptr, 3, &handle));
    EXPECT_EQ(L"chunk", handle);
    int exists = 0;
    EXPECT_EQ(0, b->IsObjectExist(L"chunk", &exists));
    EXPECT_EQ(1, exists);
    char buffer[8] = {};
    // Goes in as the buffer's room (8) and comes back as the bytes delivered (3).
    uint64_t length = sizeof buffer;
    EXPECT_EQ(0, b->ReadObjectByHandle(L"chunk", buffer, 0, &length, nullptr, 0, nullptr));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(std::string("abc"), std::string(buffer, length));
    EXPECT_EQ(1u, tc::CallCount(4));
    EXPECT_EQ(1u, tc::CallCount(28));
    EXPECT_EQ(1u, tc::CallCount(30));
    // Compared before GetObjectSubList is called, so the log holds just the write, the existence
    // check and the read, in that order.
    EXPECT_EQ((std::vector<int>{4, 28, 30}), tc::CallLog());

    ObjectSubList* list = nullptr;
    EXPECT_EQ(0, a->GetObjectSubList(L"ch", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1u, list->count(L"chunk"));
    // The list was handed out by the plug-in, so it is given back to it and not deleted here.
    a->FreeObjectSubListMemory(list);
}

TEST_F(TestConnectorTest, FollowsAFaultScriptInOrder) {
    PluginPtr p = Make();
    // Calls are numbered per slot, so entries for different slots may be added in any order. Slot
    // 28 answers 0, 605, 3, then 0 again.
    tc::AddFault({28, 2, tc::FaultKind::FailWithCode, 605});
    tc::AddFault({4, 1, tc::FaultKind::SucceedWithEmptyName});
    // The 0 fills code so that 2 lands in fewerBytes: the read below wants 5 bytes and gets 3.
    tc::AddFault({30, 1, tc::FaultKind::DeliverFewerBytes, 0, 2});
    tc::AddFault({28, 3, tc::FaultKind::FailWithCode, 3});
    EXPECT_EQ(4u, tc::PendingFaults());

    // Starts non-empty, so the empty handle checked below must have been written by the call.
    std::wstring handle = L"x";
    EXPECT_EQ(0, p->WriteCachedObject(L"o", "12345", 5, nullptr, 0, &handle));  // 1st call of 4: empty name
    EXPECT_EQ(L"", handle);
    EXPECT_TRUE(tc::ObjectNames().empty());
    EXPECT_EQ(0, p->WriteCachedObject(L"o", "12345", 5, nullptr, 0, &handle));  // 2nd: stored
    int exists = 0;
    EXPECT_EQ(0, p->IsObjectExist(L"o", &exists));    // 1st call of 28
    EXPECT_EQ(605, p->IsObjectExist(L"o", &exists));  // 2nd
    EXPECT_EQ(605, p->GetLastError());
    EXPECT_EQ(3, p->IsObjectExist(L"o", &exists));  // 3rd
    EXPECT_EQ(0, p->IsObjectExist(L"o", &exists));  // script used up
    char buffer[8];
    uint64_t length = 5;
    EXPECT_EQ(0, p->ReadObjectByHandle(L"o", buffer, 0, &length, nullptr, 0, nullptr));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0u, tc::PendingFaults());
}

TEST_F(TestConnectorTest, AStalledCallWaitsUntilReleased) {
    PluginPtr p = Make();
    tc::AddFault({32, 1, tc::FaultKind::Stall});
    int result = -1;
    std::thread caller([&] { result = p->CheckConnectivity(); });
    // Without this wait the thread might not have reached the call yet, and result would still be
    // -1 whether or not the call stalls.
    tc::WaitForStalledCalls(1);
    EXPECT_EQ(-1, result);
    // Must precede the join, which would otherwise wait forever on the stalled call.
    tc::ReleaseStalls();
    caller.join();
    EXPECT_EQ(0, result);
}

TEST_F(TestConnectorTest, NullModeKeepsSizesAndDropsBytes) {
    PluginPtr p = Make();
    tc::SetNullMode(true);
    std::string data(4096, 'q');
    std::wstring handle;
    EXPECT_EQ(0, p->WriteCachedObject(L"big", data.data(), data.size(), nullptr, 0, &handle));
    uint64_t total = 0;
    EXPECT_EQ(0, p->GetAllObjectsSize(&total));
    EXPECT_EQ(4096u, total);
    // Filled with 'x' so that the zeros compared below must come from the read.
    std::string back(4096, 'x');
    uint64_t length = back.size();
    EXPECT_EQ(0, p->ReadObjectByHandle(L"big", back.data(), 0, &length, nullptr, 0, nullptr));
    EXPECT_EQ(4096u, length);
    EXPECT_EQ(std::string(4096, '\0'), back);
    std::string stored = "unset";
    tc::GetObjectBytes(L"big", &stored);
    EXPECT_TRUE(stored.empty());
}

TEST_F(TestConnectorTest, AnAbortFaultEndsTheProcessAsAKill) {
    // The statement runs in a child process, so the kill ends the child and the test run goes on.
    // The empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            PluginPtr p = Make();
            tc::AddFault({32, 1, tc::FaultKind::Abort});
            p->CheckConnectivity();
        },
        ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
