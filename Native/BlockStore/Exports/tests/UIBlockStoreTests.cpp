/*
 * Checks the store object that CreateInterface hands out and the binding of the debug hook
 * library. The store tests cast the returned void pointer straight to IUIBlockStore and never give
 * it back, as the object is not counted; device objects are released. The hook test is one
 * sequence over binding state that outlives each call, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "BlockStoreExports.h"
#include "Device/BlockStoreDev.h"
#include "Files.h"
#include "Helpers/DebugHooks.h"
#include "Module.h"

namespace {

TEST(UIBlockStoreTest, OneObjectForItsInterfaceIds) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(CreateInterface(&IID_IUIBlockStore, &a), S_OK);
    ASSERT_EQ(CreateInterface(&kIidIUnknown, &b), S_OK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    auto* store = static_cast<IUIBlockStore*>(a);
    // Not counted: both answer 0, and releasing more than was added changes nothing.
    EXPECT_EQ(store->AddRef(), 0u);
    EXPECT_EQ(store->Release(), 0u);
    EXPECT_EQ(store->Release(), 0u);
    EXPECT_EQ(ReleaseInterface(), S_OK);
    // Asked after the releases and ReleaseInterface: the object must still answer, at the same
    // address.
    void* again = nullptr;
    EXPECT_EQ(store->QueryInterface(IID_IUIBlockStore, &again), S_OK);
    EXPECT_EQ(again, a);

    const GUID other = {0x4A12E736, 0xA073, 0x4E6A, {0x94, 0x3C, 0xAD, 0xF2, 0x6C, 0x42, 0xE5, 0x18}};
    // A non-null marker: a refused call that cleared or set the out pointer would show.
    void* untouched = &b;
    EXPECT_EQ(CreateInterface(&other, &untouched), E_NOINTERFACE);
    EXPECT_EQ(untouched, &b);
    EXPECT_EQ(CreateInterface(nullptr, &untouched), E_INVALIDARG);
    EXPECT_EQ(CreateInterface(&IID_IUIBlockStore, nullptr), E_INVALIDARG);
}

// A session folder without a session map has nothing to reclaim.
TEST(UIBlockStoreTest, ReclaimOfAMissingSessionGivesNoObject) {
    void* p = nullptr;
    ASSERT_EQ(CreateInterface(&IID_IUIBlockStore, &p), S_OK);
    auto* store = static_cast<IUIBlockStore*>(p);
    // Starts non-null, so the null check below proves that the failing call cleared it.
    IQxReclaim* reclaim = reinterpret_cast<IQxReclaim*>(0x1);
    EXPECT_NE(store->CreateReclaimObject(L"D:\\VStore\\S0000000001", L"", &reclaim), 0u);
    EXPECT_EQ(reclaim, nullptr);
}

TEST(UIBlockStoreTest, DeviceObjectKeepsItsRootWithOneBackslash) {
    void* p = nullptr;
    ASSERT_EQ(CreateInterface(&IID_IUIBlockStore, &p), S_OK);
    auto* store = static_cast<IUIBlockStore*>(p);
    // A missing backslash is added, a present one is not doubled, and an empty root stays empty
    // instead of becoming a lone backslash.
    const struct {
        const wchar_t* root;
        const wchar_t* kept;
    } cases[] = {{L"D:\\dest", L"D:\\dest\\"}, {L"D:\\dest\\", L"D:\\dest\\"}, {L"", L""}};
    for (const auto& c : cases) {
        IBlockStoreDev* dev = nullptr;
        ASSERT_EQ(store->CreateDevObject(c.root, &dev), 0u);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(static_cast<CBlockStoreDev*>(dev)->Root(), c.kept);
        EXPECT_TRUE(dev->Release());
    }
}

// The hook library is bound through its hook's name; a library without the
// hook does not stay loaded, and then no hook is called.
TEST(DebugHooksTest, BoundByItsHookAndUnloadedWithoutIt) {
    const std::wstring folder = plat::ParentPath(plat::GetExecutablePath());
    const std::wstring with = folder + L"/libTestHooksWithHook.so";
    const std::wstring without = folder + L"/libTestHooksWithoutHook.so";
    ASSERT_TRUE(BindDebugHooks(with));
    ASSERT_NE(nullptr, GetDebugHook());
    CallDebugHook(7);
    {
        // Loading the same path again reaches the copy already bound, so the counters show the
        // call above: one call, point 7. The block keeps this second hold on the library short,
        // since it must be gone before the unload checks.
        plat::Library probe;
        ASSERT_EQ(0u, probe.Load(with));
        const auto* calls = static_cast<const uint32_t*>(probe.GetProc("g_hookCalls"));
        const auto* last = static_cast<const uint32_t*>(probe.GetProc("g_lastHookPoint"));
        ASSERT_TRUE(calls && last);
        EXPECT_EQ(1u, *calls);
        EXPECT_EQ(7u, *last);
    }

    // The failed bind also drops the earlier binding, so call 8 must reach no hook.
    EXPECT_FALSE(BindDebugHooks(without));
    EXPECT_EQ(nullptr, GetDebugHook());
    CallDebugHook(8);
    EXPECT_EQ(L"", plat::FindLoadedModule(L"TestHooksWithoutHook")) << "a library without its hook stays loaded";
    EXPECT_EQ(L"", plat::FindLoadedModule(L"TestHooksWithHook")) << "the library bound before stays loaded";
    EXPECT_FALSE(BindDebugHooks(folder + L"/libNoSuchHooks.so"));
    UnbindDebugHooks();
}

}  // namespace
