#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BackupCommand.h"
#include "BlockStoreExports.h"
#include "CoreFuncsDestinations.h"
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
    // The module that holds CoreFuncs' code lies in the installation folder.
    EXPECT_EQ(plat::FromUtf8(nox_test::ProgramFolder()), folder);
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
    // The object is not counted: both answer 0, and it stays usable.
    EXPECT_EQ(store->AddRef(), 0u);
    EXPECT_EQ(store->Release(), 0u);
    EXPECT_EQ(store->Release(), 0u);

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
    EXPECT_TRUE(dev->Release());
}

// A session of one native disk written through the real library: its
// folder, as the library reports it.
std::wstring WriteOneSession(plat::Library& library, const std::wstring& root) {
    const auto newSession = reinterpret_cast<PFN_NewSession>(library.GetProc("NewSession"));
    const auto openSessionEx2 = reinterpret_cast<PFN_OpenSessionEx2>(library.GetProc("OpenSessionEx2"));
    if (!newSession || !openSessionEx2) return L"";
    IQxSession* session = nullptr;
    if (newSession(root.c_str(), &session, nullptr, kDiskFormatNative) != 0) return L"";
    std::vector<BYTE> stream;
    CBackupStreamBuilder b(&stream);
    b.InitBackup(u"VStore");
    DISK_GEOMETRY geometry{16, 12, 255, 63, 512};
    const std::vector<BYTE> data(64 * 1024, 0x5A);
    b.CreateDisk(1, 1, 0, geometry, 1 << 20, 1);
    b.DiskData(1, 0, data.data(), static_cast<DWORD>(data.size()));
    b.SetBackupSize(1, data.size());
    b.CloseDisk(1);
    b.CreateBlock(101, SECTION_VHD, 1);
    b.EndOfStream();
    DWORD number = 0;
    const bool written = session->Write(stream.data(), static_cast<DWORD>(stream.size())) == 0 &&
                         session->GetSessionNumber(&number) && session->EndWrite();
    if (!session->Release() || !written) return L"";
    IQxSession* reader = nullptr;
    wchar_t folder[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (openSessionEx2(root.c_str(), number, &reader, folder, &size, nullptr, nullptr) != 0) return L"";
    reader->Release();
    return folder;
}

// Every slot of BlockStore's objects that CoreFuncs calls, on the real
// library and its real objects (the sanitizer checks each call's dynamic type).
TEST(PtrLoaderTest, EverySlotCoreFuncsCallsWorksOnTheRealLibrary) {
    CPtrLoader loader;
    ASSERT_EQ(loader.Load(), 0u);
    void* out = nullptr;
    ASSERT_EQ(loader.CreateInstance(IID_IUIBlockStore, &out), S_OK);
    auto* entry = static_cast<IUIBlockStore*>(out);
    void* same = nullptr;
    EXPECT_EQ(entry->QueryInterface(kIidIUnknown, &same), S_OK);
    EXPECT_EQ(same, out);
    EXPECT_EQ(entry->AddRef(), 0u);
    EXPECT_EQ(entry->Release(), 0u);

    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("slots"));
    ASSERT_EQ(0u, QxInitBackupDestForBackend(root.c_str(), nullptr, nullptr, nullptr));
    plat::Library library;
    ASSERT_EQ(0u, library.Load(GetCoreFuncsFolder() + L"/libBlockStore.so"));
    const std::wstring sessionFolder = WriteOneSession(library, root);
    ASSERT_FALSE(sessionFolder.empty());

    // The device object and its session enumerator (StoreSessionEnum).
    {
        StoreSessionEnum sessions(entry, root);
        ASSERT_TRUE(sessions.HasDevice());
        ASSERT_TRUE(sessions.Open());
        DWORD count = 0;
        ASSERT_TRUE(sessions.Count(&count));
        EXPECT_EQ(count, 1u);
        DWORD number = 0, fetched = 0;
        EXPECT_TRUE(sessions.NextOne(&number, &fetched));
        EXPECT_EQ(number, 1u);
        EXPECT_EQ(fetched, 1u);
        EXPECT_FALSE(sessions.NextOne(&number, &fetched)) << "the enumerator is at its end";
    }
    // The reclaim object of the session (the reclaim scan's calls).
    IQxReclaim* reclaim = nullptr;
    ASSERT_EQ(0u, entry->CreateReclaimObject(sessionFolder.c_str(), root.c_str(), &reclaim));
    ASSERT_NE(reclaim, nullptr);
    EXPECT_FALSE(reclaim->IsNeedScan()) << "a newly written image needs no scan";
    EXPECT_TRUE(reclaim->CreateEmptyHoleFile());
    EXPECT_TRUE(reclaim->Release());
    // A session folder that does not exist gives an error and no object.
    IQxReclaim* none = nullptr;
    EXPECT_NE(0u, entry->CreateReclaimObject((root + L"\\VStore\\S0000000099").c_str(), root.c_str(), &none));
    EXPECT_EQ(none, nullptr);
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
