// The merge module bridge: bound by absolute path when CoreApi loads, the
// missing results for an absent module or function (never a call through an
// empty entry), and the arguments as the module receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "CoreApiMain.h"
#include "CoreApiMergeJobs.h"
#include "CoreApiTestSupport.h"
#include "Module.h"
#include "Proxies/MergeModule.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// The variable exists so that the registration runs during static initialization, before main
// starts the tests. gtest takes ownership of the environment and deletes it itself, so nothing
// here may delete it.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The tests read this record inside the module through a cast function pointer, so the compiler
// cannot check the layout. The fields must agree in type and order with what the module's
// TestMergeLastCall returns.
struct LastCall {
    std::string name;
    // A call with fewer than six arguments is compared only over its own leading places, since the
    // rest says nothing about it.
    uintptr_t args[6] = {};
    std::wstring quad[4];
};

using coreapi::CMergeMgrDllFuncPtr;

// Creating and releasing give 0 when the function is missing, while the other six exports give
// kMergeFunctionMissing. StandardErrorOfARun names this test in its filter, so a rename has to be
// made there too.
TEST(MergeBridge, WithoutAModuleTheExportsGiveTheirMissingResults) {
    // No merge module lies beside the test program.
    for (int s = 0; s < CMergeMgrDllFuncPtr::kSlots; ++s)
        EXPECT_EQ(nullptr, coreapi::MergeModule().Entry(static_cast<CMergeMgrDllFuncPtr::Slot>(s)));
    EXPECT_EQ(0u, QxICreateMergeJM(1, 2));
    EXPECT_EQ(0u, QxIReleaseMergeJM(1));
    EXPECT_EQ(kMergeFunctionMissing, QxISaveMergeJS(1, 2));
    EXPECT_EQ(kMergeFunctionMissing, QxIStopMergeJob(1, 2, 3, 4));
    EXPECT_EQ(kMergeFunctionMissing, QxIStartJob(1, 2, 3, 4, 5));
    EXPECT_EQ(kMergeFunctionMissing, QxIRetrieveMergeJM(1, 2));
    EXPECT_EQ(kMergeFunctionMissing, QxIIsMergeJobAvailable(1, L"D:\\dest", 0, nullptr, nullptr));
    EXPECT_EQ(kMergeFunctionMissing, QxIGetSessNumListForNextMerge(1, L"D:\\dest", 0, nullptr, nullptr));
}

// Standard error of this program run once more with only the test above,
// with NOX_DEBUG_OUTPUT set to listen (or unset).
std::string StandardErrorOfARun(const char* listen) {
    // The process id is taken here, before the shell starts, so /proc/<pid>/exe is this test
    // program and not the shell or env. env first drops an inherited variable and then sets the
    // wanted one. The order of the redirections matters: standard error goes to the pipe first and
    // standard output is discarded after it; the other way round both would be lost.
    std::string command =
        std::string("env -u NOX_DEBUG_OUTPUT ") + (listen ? std::string("NOX_DEBUG_OUTPUT=") + listen : "") +
        " /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=MergeBridge.WithoutAModuleTheExportsGiveTheirMissingResults 2>&1 >/dev/null";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // A non-empty text makes the comparisons with an empty output fail instead of passing without
    // a run.
    if (!p) return "popen failed";
    char buf[4096];
    // The buffer has no terminator, so exactly the n bytes read are appended; a count of 0 ends
    // the loop.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(MergeBridge, LoadMessagesGoToTheLogAndToStandardErrorOnlyWhenListenedFor) {
    // Each call is a new process that loads the bridge under its own environment. Both an unset
    // variable and the value 0 must leave standard error empty.
    EXPECT_EQ("", StandardErrorOfARun(nullptr));
    EXPECT_EQ("", StandardErrorOfARun("0"));
    const std::string listened = StandardErrorOfARun("1");
    EXPECT_NE(std::string::npos, listened.find("Unable to load module dll. (Name=[MergeRunnerDll.dll]"));
    EXPECT_NE(std::string::npos, listened.find("QxJMStartJob => Unable to find function address."));

    // Once the bridge is used, the load's messages are lines of CoreApi's log.
    EXPECT_EQ(0u, QxICreateMergeJM(1, 2));
    auto* file = dynamic_cast<CFileOutput*>(coreapi::ApiLog().FileOutput());
    ASSERT_NE(nullptr, file);
    ASSERT_FALSE(file->CurrentLogFile().empty());
    // The log's path is a host path with the system's own separators.
    std::string path = plat::ToUtf8(file->CurrentLogFile());
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string log = nox_test::ReadHostFile(path);
    std::string wanted;
    // The log holds two bytes per character, low byte first, so "Un" is searched as 55 00 6E 00.
    // The braced list appends the zero byte as a character, which a C string could not do.
    for (char c : std::string("Unable to load module dll.")) wanted += {c, '\0'};
    EXPECT_NE(std::string::npos, log.find(wanted));
}

// The fixture opens the same module file that its bridge binds, so last_ shows what the bridge's
// calls left in the module.
class PartialModule : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = plat::FromUtf8(nox_test::ProgramFolder()) + L"/libCoreApiTestMergeModule.so";
        ASSERT_EQ(0u, probe_.Load(path_));
        last_ = reinterpret_cast<const LastCall* (*)()>(probe_.GetProc("TestMergeLastCall"))();
        bridge_ = std::make_unique<CMergeMgrDllFuncPtr>(path_);
        bridge_->Bind();
    }
    std::wstring path_;
    plat::Library probe_;
    const LastCall* last_ = nullptr;
    // Declared after probe_, so it is destroyed first, while the fixture still holds the module.
    std::unique_ptr<CMergeMgrDllFuncPtr> bridge_;
};

TEST_F(PartialModule, OnlyTheFunctionsTheModuleHasAreBound) {
    for (int s = 0; s < CMergeMgrDllFuncPtr::kSlots; ++s) {
        const auto slot = static_cast<CMergeMgrDllFuncPtr::Slot>(s);
        // These four slots are the functions the test module exports; the list has to change with
        // the module.
        const bool present = slot == CMergeMgrDllFuncPtr::kCreateJobMon || slot == CMergeMgrDllFuncPtr::kStopJob ||
                             slot == CMergeMgrDllFuncPtr::kStartJob || slot == CMergeMgrDllFuncPtr::kIsJobAvailable;
        EXPECT_EQ(present, bridge_->Entry(slot) != nullptr) << CMergeMgrDllFuncPtr::Names()[s];
    }
    EXPECT_EQ(kMergeFunctionMissing, bridge_->SaveMergeJS(1, 2));
    EXPECT_EQ(0u, bridge_->ReleaseMergeJM(1));
    EXPECT_EQ(kMergeFunctionMissing,
              bridge_->QuadCall(CMergeMgrDllFuncPtr::kGetSessNumListForNextMerge, 1, L"x", 0, nullptr, nullptr));
}

TEST_F(PartialModule, ArgumentsAreRearrangedAsTheModuleExpects) {
    EXPECT_EQ(0x51u, bridge_->CreateMergeJM(7, 8));
    EXPECT_EQ("CreateJobMon", last_->name);
    // The module gets a third argument of 1 that the caller did not give.
    EXPECT_EQ((std::vector<uintptr_t>{7, 8, 1}), std::vector<uintptr_t>(last_->args, last_->args + 3));

    EXPECT_EQ(0x52u, bridge_->StopMergeJob(11, 12, 13, 14));
    EXPECT_EQ("StopJob", last_->name);
    // The caller's second argument is not passed.
    EXPECT_EQ((std::vector<uintptr_t>{11, 1, 13, 14}), std::vector<uintptr_t>(last_->args, last_->args + 4));

    EXPECT_EQ(0x53u, bridge_->StartJob(21, 22, 23, 24, 25));
    // A 0 is inserted after the first argument, which moves the caller's other four up by one
    // place.
    EXPECT_EQ((std::vector<uintptr_t>{21, 0, 22, 23, 24, 25}), std::vector<uintptr_t>(last_->args, last_->args + 6));

    // The number 99 moves ahead of the texts to the second place, and the caller's three texts
    // fill four: the destination, an empty one, vm and an empty one. The null last text is
    // recorded as empty.
    EXPECT_EQ(0x54u, bridge_->QuadCall(CMergeMgrDllFuncPtr::kIsJobAvailable, 5, L"D:\\dest", 99, L"vm", nullptr));
    EXPECT_EQ("IsJobAvailable", last_->name);
    EXPECT_EQ(5u, last_->args[0]);
    EXPECT_EQ(99u, last_->args[1]);
    EXPECT_EQ(L"D:\\dest", last_->quad[0]);
    EXPECT_EQ(L"", last_->quad[1]);
    EXPECT_EQ(L"vm", last_->quad[2]);
    EXPECT_EQ(L"", last_->quad[3]);
}

TEST_F(PartialModule, ANullTextIsRefusedWithoutCallingTheModule) {
    // This call leaves a known name in the record. If the refused call below entered the module,
    // the name would no longer be CreateJobMon.
    EXPECT_EQ(0x51u, bridge_->CreateMergeJM(1, 1));
    EXPECT_EQ(kMergeFunctionMissing,
              bridge_->QuadCall(CMergeMgrDllFuncPtr::kIsJobAvailable, 5, nullptr, 0, L"a", L"b"));
    EXPECT_EQ("CreateJobMon", last_->name);
}

}  // namespace
