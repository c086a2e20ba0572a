// Hyper-V standby roots: header and leaf roots, the machine's session folder
// through its disk images, marker files along the chain, the current-state
// configuration path, disk lookup by signature over real VHD files (made with
// qemu-img) and the data a session disk holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsSessions.h"
#include "DataRoot.h"
#include "Hyperv/DrVolCallback.h"
#include "Hyperv/StandbyRoots.h"
#include "Ini.h"
#include "RecoveryCore.h"
#include "StandbyFuncsHyperV.h"
#include "StandbyTestSupport.h"
#include "TestSupport.h"
#include "Text.h"
#include "VolumePaths.h"

namespace fs = std::filesystem;

namespace {

using standby_test::B;
using standby_test::HaveQemu;
using standby_test::SessName;
using standby_test::SetFirstBlockBitmap;
using standby_test::W;

void Ini(const std::string& file, const std::wstring& s, const std::wstring& k, const std::wstring& v) {
    ASSERT_EQ(plat::WritePrivateProfileString(s, k, v, W(file)), 0u);
}

// A machine record of the Hyper-V stand-in.
struct VmRecord {
    std::wstring guid;
    std::wstring file() const { return plat::FromUtf8(plat::DataRootFolder("HypervCtl")) + L"/" + guid + L".ini"; }
    void Images(const std::wstring& section, const std::vector<std::string>& images) const {
        for (size_t i = 0; i < images.size(); ++i)
            ASSERT_EQ(plat::WritePrivateProfileString(section, L"Image" + std::to_wstring(i), B(images[i]), file()),
                      0u);
    }
    void Snapshot(size_t index, const std::wstring& snap, const std::wstring& parent,
                  const std::vector<std::string>& images) const {
        ASSERT_EQ(plat::WritePrivateProfileString(L"Snapshots", L"Snapshot" + std::to_wstring(index), snap, file()),
                  0u);
        ASSERT_EQ(plat::WritePrivateProfileString(snap, L"Parent", parent, file()), 0u);
        Images(snap, images);
    }
};

void MakeDynamicVhd(const std::string& path, const std::string& size) {
    ASSERT_EQ(std::system(("qemu-img create -q -f vpc -o subformat=dynamic '" + path + "' " + size).c_str()), 0);
}

void MakeSession(const std::string& root, uint32_t num, const std::wstring& encrypt) {
    const std::string folder = root + "/VStore/" + SessName(num);
    fs::create_directories(folder);
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupStatus.Status = L"Finished";
    r.BackupDetail.ID = std::to_wstring(num);
    r.BackupDetail.SessGuid = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    r.BackupDetail.EncryptType = encrypt;
    ASSERT_EQ(WriteBackupInfoXml(&r, W(folder + "/BackupInfo.XML").c_str()), 0u);
}

TEST(HypervRoots, SessionPathHeaderAndLeaves) {
    std::wstring path;
    EXPECT_EQ(HA_GetQxSessPathByRootAndNum(L"D:\\R", 5, path), 0u);
    EXPECT_EQ(path, L"D:\\R\\VStore\\S0000000005");
    EXPECT_EQ(HA_GetQxSessPathByRootAndNum(L"D:\\R\\", 4294967295u, path), 0u);
    EXPECT_EQ(path, L"D:\\R\\VStore\\S4294967295");
    EXPECT_EQ(HA_GetQxSessPathByRootAndNum(L"", 1, path), 0x80070057u);

    const std::string dir = nox_test::MakeTempFolder("roots");
    const std::string plain = dir + "/plain", leaf = dir + "/leaf", bad = dir + "/bad", header = dir + "/header";
    for (const auto& d : {plain, leaf, bad, header}) fs::create_directories(d);
    Ini(leaf + "/leaf_root.ini", L"HEADER LOCATION", L"Header", W(header));
    Ini(bad + "/leaf_root.ini", L"OTHER", L"x", L"1");
    Ini(header + "/header_root.ini", L"LEAF COUNT", L"Count", L"2");
    Ini(header + "/header_root.ini", L"LEAF LOCATION", L"Leaf0", W(leaf));
    Ini(header + "/header_root.ini", L"LEAF LOCATION", L"Leaf1", W(plain));

    std::wstring h = L"x";
    EXPECT_EQ(GetHeaderRoot(W(plain), h), 0u);
    EXPECT_EQ(h, W(plain));
    EXPECT_EQ(GetHeaderRoot(W(leaf), h), 0u);
    EXPECT_EQ(h, W(header));
    EXPECT_NE(GetHeaderRoot(W(bad), h), 0u);
    EXPECT_EQ(h, L"");

    std::vector<std::wstring> leaves{L"old"};
    EXPECT_EQ(GetLeafRoots(W(plain), leaves), 0u);
    EXPECT_EQ(leaves, std::vector<std::wstring>{W(plain)});
    EXPECT_EQ(GetLeafRoots(W(header), leaves), 0u);
    EXPECT_EQ(leaves, (std::vector<std::wstring>{W(leaf), W(plain)}));
    // A count beyond the listed leaves ends the list with a failure.
    Ini(header + "/header_root.ini", L"LEAF COUNT", L"Count", L"3");
    EXPECT_NE(GetLeafRoots(W(header), leaves), 0u);
    EXPECT_EQ(leaves.size(), 2u);
}

TEST(HypervRoots, UuidTexts) {
    GUID g{};
    EXPECT_EQ(StringToUuid(nullptr, &g), 0x80004003u);
    EXPECT_EQ(StringToUuid(std::wstring(129, L'a').c_str(), &g), 0x80070057u);
    EXPECT_EQ(StringToUuid(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", &g), 0u);
    EXPECT_EQ(g.Data1, 0x6B29FC40u);
    EXPECT_EQ(StringToUuid(L"6b29fc40-ca47-1067-b31d-00dd010662da", &g), 0u);
    EXPECT_EQ(StringToUuid(L"6b29fc40-ca47-1067-b31d-00dd010662dz", &g), 0x80070057u);
    EXPECT_EQ(StringToUuid(L"{}", &g), 0x80070057u);
}

// A machine whose running disks lie in a leaf root's session folder: the root
// path is the same session under the header root.
TEST(HypervRoots, RootPathAndCurrentStateFile) {
    const std::string dir = nox_test::MakeTempFolder("vm");
    const std::string leaf = dir + "/leaf", header = dir + "/header";
    fs::create_directories(leaf + "/VStore/S0000000004");
    fs::create_directories(header + "/VStore/S0000000004");
    Ini(leaf + "/leaf_root.ini", L"HEADER LOCATION", L"Header", W(header));
    const VmRecord vm{L"11111111-2222-3333-4444-000000000001"};
    vm.Images(L"VM", {dir + "/boot.iso", leaf + "/VStore/S0000000004/disk0000000007.vhd"});
    vm.Snapshot(0, L"SNAP-A", L"", {dir + "/other/disk0000000007.avhd"});

    CDrVolCbImp cb;
    std::wstring out;
    EXPECT_EQ(cb.GetRootPath(&out), 0x80070057u);  // before Init
    EXPECT_EQ(cb.Init(nullptr, L""), 0x80070057u);
    EXPECT_EQ(cb.Init(L"no-such-vm", L""), 0xFFFFFFFEu);
    ASSERT_EQ(cb.Init(vm.guid.c_str(), L""), 0u);
    ASSERT_EQ(cb.GetRootPath(&out), 0u);
    EXPECT_EQ(out, W(header) + L"\\VStore\\S0000000004");
    EXPECT_EQ(cb.GetDiskFact(0, nullptr), 0x80004001u);

    // A snapshot whose image folder is no session folder keeps that folder.
    ASSERT_EQ(cb.Init(vm.guid.c_str(), L"snap-a"), 0u);
    ASSERT_EQ(cb.GetRootPath(&out), 0u);
    EXPECT_EQ(out, B(dir + "/other"));
    ASSERT_EQ(cb.Init(vm.guid.c_str(), L"SNAP-B"), 0u);
    EXPECT_EQ(cb.GetRootPath(&out), 1168u);

    const std::wstring expected = W(header) + L"\\VStore\\S0000000004\\AdrConfigure_now.xml";
    int32_t chars = 0;
    EXPECT_EQ(GetVuZidiLocalCopyPathForSnapNow_HyperV(L"standby", vm.guid.c_str(), nullptr, &chars), 122u);
    EXPECT_EQ(chars, static_cast<int32_t>(expected.size() + 1));
    std::vector<wchar_t> buffer(chars);
    chars -= 1;
    EXPECT_EQ(GetVuZidiLocalCopyPathForSnapNow_HyperV(L"standby", vm.guid.c_str(), buffer.data(), &chars), 122u);
    EXPECT_EQ(GetVuZidiLocalCopyPathForSnapNow_HyperV(L"standby", vm.guid.c_str(), buffer.data(), &chars), 0u);
    EXPECT_EQ(std::wstring(buffer.data()), expected);
    EXPECT_EQ(GetVuZidiLocalCopyPathForSnapNow_HyperV(L"standby", L"no-such-vm", buffer.data(), &chars), 0xFFFFFFFEu);

    // No .vhd or .avhd image at all.
    const VmRecord isoOnly{L"11111111-2222-3333-4444-000000000002"};
    isoOnly.Images(L"VM", {dir + "/boot.iso"});
    ASSERT_EQ(cb.Init(isoOnly.guid.c_str(), L""), 0u);
    EXPECT_EQ(cb.GetRootPath(&out), 0xFFFFFFFEu);
}

TEST(HypervRoots, MarkFileAlongRootsAndMachines) {
    const std::string dir = nox_test::MakeTempFolder("mark");
    const std::string leaf = dir + "/leaf", header = dir + "/header", bare = dir + "/bare";
    fs::create_directories(leaf + "/VStore/S0000000002");
    fs::create_directories(bare + "/VStore/S0000000001");
    fs::create_directories(header);
    Ini(leaf + "/leaf_root.ini", L"HEADER LOCATION", L"Header", W(header));
    ASSERT_EQ(QxInitBackupDestForBackend(W(header).c_str(), L"", L"", L""), 0u);
    nox_test::WriteHostFile(header + "/mark.txt", "m");

    std::wstring out = L"x";
    EXPECT_EQ(GetDirOfMarkFile_HyperV(L"", L"mark.txt", &out), 0x80070057u);
    EXPECT_EQ(out, L"");
    EXPECT_EQ(GetDirOfMarkFile_HyperV(W(leaf) + L"\\", L"mark.txt", &out), 0u);
    EXPECT_EQ(out, W(header));
    EXPECT_EQ(GetDirOfMarkFile_HyperV(W(leaf), L"absent.txt", &out), 2u);
    EXPECT_EQ(out, L"");

    // The first snapshot's root has no destination signature: the next one's is taken.
    const VmRecord vm{L"11111111-2222-3333-4444-000000000003"};
    vm.Snapshot(0, L"S-ONE", L"", {bare + "/VStore/S0000000001/disk0000000001.vhd"});
    vm.Snapshot(1, L"S-TWO", L"S-ONE", {leaf + "/VStore/S0000000002/disk0000000001.avhd"});
    EXPECT_EQ(GetDirOfMarkFileByVm_HyperV(vm.guid, L"mark.txt", &out), 0u);
    EXPECT_EQ(out, W(header));
    EXPECT_EQ(GetDirOfMarkFileByVm_HyperV(vm.guid, L"absent.txt", &out), 2u);
    EXPECT_EQ(GetDirOfMarkFileByVm_HyperV(L"", L"mark.txt", &out), 0x80070057u);
    EXPECT_EQ(GetDirOfMarkFileByVm_HyperV(L"no-such-vm", L"mark.txt", &out), 0xFFFFFFFEu);
}

// The leaves of the header root that lie on the root's volume are summed;
// one on another volume is not.
TEST(HypervRoots, OffcopySizeOfLeaves) {
    const std::string dir = nox_test::MakeTempFolder("offcopy");
    const std::string header = dir + "/header", leafA = dir + "/leafA", leafB = dir + "/leafB";
    for (const auto& d : {header, leafA, leafB}) fs::create_directories(d);
    nox_test::WriteHostFile(leafA + "/a.bin", std::string(3000, 'a'));
    nox_test::WriteHostFile(leafB + "/b.bin", std::string(70000, 'b'));
    Ini(leafA + "/leaf_root.ini", L"HEADER LOCATION", L"Header", W(header));
    std::vector<std::string> leaves{leafA, leafB};
    std::string other;
    std::wstring volRoot, volOther;
    if (fs::is_directory("/dev/shm")) {
        other = "/dev/shm/nox-offcopy-" + std::to_string(::getpid());
        fs::create_directories(other);
        nox_test::WriteHostFile(other + "/c.bin", std::string(5000, 'c'));
        if (plat::GetVolumePathName(W(dir), &volRoot) == 0 && plat::GetVolumePathName(W(other), &volOther) == 0 &&
            volRoot != volOther)
            leaves.push_back(other);
    }
    Ini(header + "/header_root.ini", L"LEAF COUNT", L"Count", std::to_wstring(leaves.size()));
    for (size_t i = 0; i < leaves.size(); ++i)
        Ini(header + "/header_root.ini", L"LEAF LOCATION", L"Leaf" + std::to_wstring(i), W(leaves[i]));

    uint64_t a = 0, b = 0, total = 1;
    ASSERT_EQ(QxGetFileSize(W(leafA).c_str(), &a), 0u);
    ASSERT_EQ(QxGetFileSize(W(leafB).c_str(), &b), 0u);
    EXPECT_GE(a, 3000u);
    EXPECT_GE(b, 70000u);
    EXPECT_EQ(GetOffcopySize_HyperV(W(leafA).c_str(), &total), 0u);
    EXPECT_EQ(total, a + b);
    EXPECT_EQ(GetOffcopySize_HyperV(nullptr, &total), 0x80070057u);
    if (!other.empty()) fs::remove_all(other);
}

// Disks found by signature (the disk number of their name) among real VHD
// files; a file that is no disk image is skipped.
TEST(HypervRoots, DiskPathBySignature) {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img/qemu-io not installed";
    const std::string dir = nox_test::MakeTempFolder("sig");
    MakeDynamicVhd(dir + "/disk0000000007.vhd", "4M");
    MakeDynamicVhd(dir + "/disk0000000009.vhd", "4M");
    nox_test::WriteHostFile(dir + "/disk0000000005.vhd", std::string(4096, 'x'));
    const VmRecord vm{L"11111111-2222-3333-4444-000000000004"};
    vm.Images(L"VM", {dir + "/disk0000000005.vhd", dir + "/disk0000000007.vhd", dir + "/disk0000000009.vhd"});

    CDrVolCbImp cb;
    std::wstring path = L"x";
    EXPECT_EQ(cb.GetDiskPathBySig(9, &path), 0x80070057u);
    ASSERT_EQ(cb.Init(vm.guid.c_str(), L""), 0u);
    EXPECT_EQ(cb.GetDiskPathBySig(9, &path), 0u);
    EXPECT_EQ(path, B(dir + "/disk0000000009.vhd"));
    EXPECT_EQ(cb.GetDiskPathBySig(7, &path), 0u);
    EXPECT_EQ(path, B(dir + "/disk0000000007.vhd"));
    EXPECT_EQ(cb.GetDiskPathBySig(5, &path), 2u);
    EXPECT_EQ(path, L"");
}

// A session disk with 100 separate data runs: two range questions, every run counted.
TEST(HypervRoots, DiskSizeToSend) {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img/qemu-io not installed";
    const std::string root = nox_test::MakeTempFolder("send");
    MakeSession(root, 3, L"0");
    const std::string disk = root + "/VStore/S0000000003/disk0000000001.vhd";
    MakeDynamicVhd(disk, "8M");
    ASSERT_EQ(std::system(("qemu-io -f vpc -c 'write -q -P 0x5a 0 512' '" + disk + "' >/dev/null").c_str()), 0);
    // Every other sector of the first 200: 100 runs of one sector.
    SetFirstBlockBitmap(disk, std::vector<unsigned char>(25, 0xAA));

    const std::wstring rootW = W(root);
    HA_DEST_INFO dest{rootW.c_str(), L"user"};
    uint64_t size = 1;
    EXPECT_EQ(GetDiskSizeToSend(&dest, 1, 3, L"disk0000000001.vhd", &size), 0u);
    EXPECT_EQ(size, 100u * 512u);
    EXPECT_EQ(GetDiskSizeToSend(&dest, 1, 3, L"", &size), 0x80070057u);
    EXPECT_EQ(GetDiskSizeToSend(nullptr, 1, 3, L"disk0000000001.vhd", &size), 0x80070057u);
    EXPECT_NE(GetDiskSizeToSend(&dest, 1, 3, L"disk0000000009.vhd", &size), 0u);
    EXPECT_EQ(size, 0u);
    // A fixed VHD holds every byte of its disk.
    ASSERT_EQ(std::system(("qemu-img create -q -f vpc -o subformat=fixed,force_size=on '" + root +
                           "/VStore/S0000000003/disk0000000002.vhd' 1M")
                              .c_str()),
              0);
    EXPECT_EQ(GetDiskSizeToSend(&dest, 1, 3, L"disk0000000002.vhd", &size), 0u);
    EXPECT_EQ(size, 1u << 20);
    // A session without its information file cannot be opened.
    EXPECT_EQ(GetDiskSizeToSend(&dest, 1, 4, L"disk0000000001.vhd", &size), 3u);
}

}  // namespace
