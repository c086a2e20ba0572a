// The machine records of the Hyper-V stand-in: machines, images and snapshots
// read from the record file, GUIDs without case, unknown names refused.
#include <gtest/gtest.h>

#include <memory>

#include "DataRoot.h"
#include "HypervCtl.h"
#include "Ini.h"
#include "Text.h"

namespace {

// Must build the same path as Operation::GetVmByGuid, or the records written here would not be
// found.
std::wstring RecordFile(const std::wstring& guid) {
    return plat::FromUtf8(plat::DataRootFolder("HypervCtl")) + L"/" + guid + L".ini";
}

// A failed ASSERT_EQ leaves just this helper; the calling test is marked as failed but runs on.
void W(const std::wstring& s, const std::wstring& k, const std::wstring& v, const std::wstring& f) {
    ASSERT_EQ(plat::WritePrivateProfileString(s, k, v, f), 0u);
}

TEST(HypervCtl, MachineAndSnapshots) {
    const std::wstring f = RecordFile(L"5F1D2C3B-0000-4000-8000-00000000AA01");
    W(L"VM", L"Name", L"standby1", f);
    W(L"VM", L"DataFolder", L"D:\\VMs\\standby1", f);
    W(L"VM", L"Image0", L"D:\\R\\VStore\\S0000000003\\disk0000000001.vhd", f);
    W(L"Snapshots", L"Snapshot0", L"AAAA-1", f);
    W(L"Snapshots", L"Snapshot1", L"BBBB-2", f);
    // This section gets no Parent key, which sets up the empty parent expected of the first
    // snapshot further down.
    W(L"AAAA-1", L"Image0", L"D:\\R\\VStore\\S0000000001\\disk0000000001.vhd", f);
    W(L"BBBB-2", L"Parent", L"AAAA-1", f);
    W(L"BBBB-2", L"Image0", L"a.avhd", f);
    W(L"BBBB-2", L"Image1", L"b.avhd", f);

    std::unique_ptr<HypervCtl::IHvOperation> op(OpenHyperVOperation(L"", L"", L""));
    ASSERT_TRUE(op);
    // Wrapping the result in a unique_ptr frees the object if the call unexpectedly returns one.
    EXPECT_EQ(std::unique_ptr<HypervCtl::IHvOperation>(OpenHyperVOperation(L"remote", L"", L"")), nullptr);
    EXPECT_EQ(std::unique_ptr<HypervCtl::IHvVm>(op->GetVmByGuid(L"no-such-vm")), nullptr);
    EXPECT_EQ(std::unique_ptr<HypervCtl::IHvVm>(op->GetVmByGuid(L"..\\x")), nullptr);
    // The record was written under the upper-case GUID, so this also checks that the file name is
    // matched without case.
    std::unique_ptr<HypervCtl::IHvVm> vm(op->GetVmByGuid(L"5f1d2c3b-0000-4000-8000-00000000aa01"));
    ASSERT_TRUE(vm);
    std::wstring text;
    EXPECT_EQ(vm->GetName(&text), 0u);
    EXPECT_EQ(text, L"standby1");
    EXPECT_EQ(vm->GetDataFolder(&text), 0u);
    EXPECT_EQ(text, L"D:\\VMs\\standby1");
    std::vector<std::wstring> images;
    EXPECT_EQ(vm->GetDiskImages(&images), 0u);
    EXPECT_EQ(images, std::vector<std::wstring>{L"D:\\R\\VStore\\S0000000003\\disk0000000001.vhd"});

    HypervCtl::IHvSnapshot* raw = nullptr;
    // 1168 is ERROR_NOT_FOUND.
    EXPECT_EQ(vm->GetSnapshotByGuid(L"cccc-3", &raw), 1168u);
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(vm->GetSnapshotByGuid(L"bbbb-2", &raw), 0u);
    std::unique_ptr<HypervCtl::IHvSnapshot> s2(raw);
    EXPECT_EQ(s2->GetParentGuid(&text), 0u);
    EXPECT_EQ(text, L"AAAA-1");
    EXPECT_EQ(s2->GetDiskImages(&images), 0u);
    EXPECT_EQ(images, (std::vector<std::wstring>{L"a.avhd", L"b.avhd"}));

    std::vector<HypervCtl::IHvSnapshot*> all;
    ASSERT_EQ(vm->GetSnapshots(&all), 0u);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->GetGuid(&text), 0u);
    EXPECT_EQ(text, L"AAAA-1");
    EXPECT_EQ(all[0]->GetParentGuid(&text), 0u);
    EXPECT_EQ(text, L"");
    // GetSnapshots gave ownership of these objects to the test; s2 is a separate object and stays
    // usable.
    for (auto* s : all) delete s;

    // A snapshot deleted from the record answers "not found".
    ASSERT_EQ(plat::DeletePrivateProfileSection(L"BBBB-2", f), 0u);
    // The object made before the deletion reads the file again and finds its section gone. Its
    // GUID is still listed under [Snapshots], so the answer depends on the section alone.
    EXPECT_EQ(s2->GetDiskImages(&images), 1168u);
}

}  // namespace
