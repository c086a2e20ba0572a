#include <gtest/gtest.h>

#include "BlockStoreExports.h"
#include "Device/BlockStoreDev.h"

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
    void* again = nullptr;
    EXPECT_EQ(store->QueryInterface(IID_IUIBlockStore, &again), S_OK);
    EXPECT_EQ(again, a);

    const GUID other = {0x4A12E736, 0xA073, 0x4E6A, {0x94, 0x3C, 0xAD, 0xF2, 0x6C, 0x42, 0xE5, 0x18}};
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
    IQxReclaim* reclaim = reinterpret_cast<IQxReclaim*>(0x1);
    EXPECT_NE(store->CreateReclaimObject(L"D:\\VStore\\S0000000001", L"", &reclaim), 0u);
    EXPECT_EQ(reclaim, nullptr);
}

TEST(UIBlockStoreTest, DeviceObjectKeepsItsRootWithOneBackslash) {
    void* p = nullptr;
    ASSERT_EQ(CreateInterface(&IID_IUIBlockStore, &p), S_OK);
    auto* store = static_cast<IUIBlockStore*>(p);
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

}  // namespace
