#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../../BlockStore/Exports/UIBlockStore.h"
#include "Destinations/StoreSessionEnum.h"
#include "Files.h"
#include "Module.h"
#include "Runtime/LibraryPaths.h"
#include "Runtime/PtrLoader.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

const GUID kOtherIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(PtrLoaderTest, InstallationFolderIsTheFolderOfCoreFuncs) {
    const std::wstring folder = GetCoreFuncsFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(plat::ParentPath(plat::FindLoadedModule(L"CoreFuncs")), folder);
    EXPECT_EQ(InstalledLibraryPath(L"BlockStore"), folder + L"/libBlockStore.so");
}

TEST(PtrLoaderTest, BindsBlockStoreFromTheInstallationFolder) {
    CPtrLoader loader;
    ASSERT_EQ(loader.Load(), 0u);
    EXPECT_TRUE(loader.IsLoaded());
    // Loaded by absolute path from beside libCoreFuncs.so, and kept loaded.
    EXPECT_EQ(plat::FindLoadedModule(L"BlockStore"), GetCoreFuncsFolder() + L"/libBlockStore.so");

    void* out = nullptr;
    ASSERT_EQ(loader.CreateInstance(IID_IUIBlockStore, &out), S_OK);
    ASSERT_NE(out, nullptr);
    auto* store = static_cast<IUIBlockStore*>(out);
    EXPECT_EQ(store->AddRef(), 1u);
    EXPECT_EQ(store->Release(), 1u);

    void* again = nullptr;
    EXPECT_EQ(loader.CreateInstance(kIidIUnknown, &again), S_OK);
    EXPECT_EQ(again, out) << "the library hands out one object";
    void* viaQuery = nullptr;
    EXPECT_EQ(store->QueryInterface(IID_IUIBlockStore, &viaQuery), S_OK);
    EXPECT_EQ(viaQuery, out);

    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(loader.CreateInstance(kOtherIid, &untouched), E_NOINTERFACE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(store->QueryInterface(kOtherIid, &untouched), E_NOINTERFACE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(loader.CreateInstance(IID_IUIBlockStore, nullptr), E_INVALIDARG);
}

NOX_SLOT_CALL BOOL ReleaseDevice(IBlockStoreDev* dev) { return reinterpret_cast<BsDevSlots*>(dev)->Release(); }

TEST(PtrLoaderTest, InterfaceStaysValidAfterTheLoaderIsGone) {
    void* out = nullptr;
    {
        CPtrLoader loader;
        ASSERT_EQ(loader.Load(), 0u);
        ASSERT_EQ(loader.CreateInstance(IID_IUIBlockStore, &out), S_OK);
    }
    IBlockStoreDev* dev = nullptr;
    ASSERT_EQ(static_cast<IUIBlockStore*>(out)->CreateDevObject(L"D:\\dest", &dev), 0u);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(ReleaseDevice(dev));
}

TEST(PtrLoaderTest, MissingLibraryGivesNotImplemented) {
    const std::string empty = nox_test::MakeTempFolder("noblockstore");
    CPtrLoader loader;
    EXPECT_NE(loader.LoadFrom(plat::FromUtf8(empty)), 0u);
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_FALSE(loader.IsLibraryLoaded());
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(loader.CreateInstance(IID_IUIBlockStore, &out), static_cast<HRESULT>(0x80004001u));
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));

    CPtrLoader neverBound;
    EXPECT_EQ(neverBound.CreateInstance(IID_IUIBlockStore, &out), static_cast<HRESULT>(0x80004001u));
}

TEST(PtrLoaderTest, LibraryWithoutTheEntryPointsGivesNotImplemented) {
    // Another library of the installation under BlockStore's file name.
    const std::string folder = nox_test::MakeTempFolder("fakeblockstore");
    const std::wstring other = plat::FindLoadedModule(L"RecoveryCore");
    ASSERT_FALSE(other.empty());
    std::filesystem::copy_file(plat::ToUtf8(other), folder + "/libBlockStore.so");
    CPtrLoader loader;
    EXPECT_EQ(loader.LoadFrom(plat::FromUtf8(folder)), 0u);
    EXPECT_TRUE(loader.IsLibraryLoaded());
    EXPECT_FALSE(loader.IsLoaded());
    void* out = nullptr;
    EXPECT_EQ(loader.CreateInstance(IID_IUIBlockStore, &out), static_cast<HRESULT>(0x80004001u));
    EXPECT_EQ(out, nullptr);
}

}  // namespace
