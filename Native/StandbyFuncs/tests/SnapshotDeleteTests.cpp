// The bookkeeping around a standby snapshot's deletion: the pending-delete
// file (pairs, folders, sizes), what Begin works off, what End deletes,
// copies and records, on a header root with one leaf and its session folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DataRoot.h"
#include "Hyperv/SnapshotDelete.h"
#include "Ini.h"
#include "StandbyFuncsHyperV.h"
#include "StandbyTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

using standby_test::B;
using standby_test::W;

const std::string kZero = "_00000000-0000-0000-0000-000000000000.avhd";

struct Machine {
    std::wstring guid;
    std::string data;  // the VM's data folder
    std::wstring record() const { return plat::FromUtf8(plat::DataRootFolder("HypervCtl")) + L"/" + guid + L".ini"; }
    void Set(const std::wstring& s, const std::wstring& k, const std::wstring& v) const {
        ASSERT_EQ(plat::WritePrivateProfileString(s, k, v, record()), 0u);
    }
    void Snapshot(size_t index, const std::wstring& snap, const std::wstring& parent,
                  const std::vector<std::string>& images) const {
        Set(L"Snapshots", L"Snapshot" + std::to_wstring(index), snap);
        Set(snap, L"Parent", parent);
        for (size_t i = 0; i < images.size(); ++i) Set(snap, L"Image" + std::to_wstring(i), B(images[i]));
    }
    std::wstring pending() const { return B(data) + L"\\" + guid + L"_pyx_to_del.ini"; }
};

Machine MakeMachine(const std::wstring& guid) {
    Machine m{guid, nox_test::MakeTempFolder("vmdata")};
    m.Set(L"VM", L"Name", L"standby");
    m.Set(L"VM", L"DataFolder", B(m.data));
    return m;
}

void Touch(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    nox_test::WriteHostFile(path, text);
}

TEST(SnapshotDelete, PendingFileForms) {
    Machine m = MakeMachine(L"CCCCCCCC-0000-4000-8000-000000000001");
    DeleteSnapshotContext ctx;
    ctx.vmGuid = m.guid;
    ctx.dataFolder = B(m.data);
    std::vector<PendingPair> pairs{{L"D:\\a\\disk0000000001.vhd", L""},
                                   {L"D:\\b\\disk0000000002.VHD", L"D:\\b\\disk0000000002" + W(kZero)},
                                   {L"D:\\c\\disk0000000003.vhd", L"D:\\c\\disk0000000003_1234.avhd"},
                                   {L"D:\\d\\disk0000000004.avhd", L""}};
    ASSERT_EQ(_WritePendingDelPair(ctx, pairs), 0u);
    // The file is UTF-16 and opens with the marker section.
    const std::string bytes = nox_test::ReadHostFile(m.data + "/" + plat::ToUtf8(m.guid) + "_pyx_to_del.ini");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::vector<PendingPair> back;
    ASSERT_EQ(_ReadPendingDelPair(ctx, back), 0u);
    EXPECT_EQ(back, (std::vector<PendingPair>{pairs[0], pairs[1]}));

    // The recorded size decides: 0 reads as empty although a list is there; below 0 is refused.
    ASSERT_EQ(plat::WritePrivateProfileString(L"VHD_AVHD_SIZE", L"size", L"0", m.pending()), 0u);
    ASSERT_EQ(_ReadPendingDelPair(ctx, back), 0u);
    EXPECT_TRUE(back.empty());
    ASSERT_EQ(plat::WritePrivateProfileString(L"VHD_AVHD_SIZE", L"size", L"-4", m.pending()), 0u);
    EXPECT_EQ(_ReadPendingDelPair(ctx, back), 0xFFFFFFFFu);

    std::vector<std::wstring> folders;
    ASSERT_EQ(_AddPendingDelFolderToCfgFile(ctx, {}), 0u);
    ASSERT_EQ(_ReadPendingDelFolderFromCfgFile(ctx, folders), 0u);
    EXPECT_TRUE(folders.empty());
    ASSERT_EQ(_AddPendingDelFolderToCfgFile(ctx, {L"D:\\x", L"D:\\y"}), 0u);
    ASSERT_EQ(_AddPendingDelFolderToCfgFile(ctx, {L"D:\\z"}), 0u);
    ASSERT_EQ(_ReadPendingDelFolderFromCfgFile(ctx, folders), 0u);
    EXPECT_EQ(folders, (std::vector<std::wstring>{L"D:\\x", L"D:\\y", L"D:\\z"}));
    EXPECT_EQ(plat::GetPrivateProfileString(L"INC_SESS_SIZE", L"IncSize", L"", m.pending()), L"15");

    uint32_t n = 0;
    EXPECT_TRUE(DiskNumberOfImage(L"D:\\x\\disk0000000042" + W(kZero), &n));
    EXPECT_EQ(n, 42u);
    EXPECT_FALSE(DiskNumberOfImage(L"D:\\disk12345\\disk0042.vhd", &n));
}

// A header root H with one leaf L; S1 runs on L's session 1, S2 on session 2,
// S1_bootable on session 5.
struct Layout {
    std::string h, l;
    std::string leafSess(int n) const { return l + "/VStore/S000000000" + std::to_string(n); }
    std::string headSess(int n) const { return h + "/VStore/S000000000" + std::to_string(n); }
};

Layout MakeLayout() {
    Layout x;
    const std::string dir = nox_test::MakeTempFolder("roots");
    x.h = dir + "/header";
    x.l = dir + "/leaf";
    fs::create_directories(x.h);
    fs::create_directories(x.l);
    EXPECT_EQ(plat::WritePrivateProfileString(L"HEADER LOCATION", L"Header", B(x.h), W(x.l + "/leaf_root.ini")), 0u);
    EXPECT_EQ(plat::WritePrivateProfileString(L"LEAF COUNT", L"Count", L"1", W(x.h + "/header_root.ini")), 0u);
    EXPECT_EQ(plat::WritePrivateProfileString(L"LEAF LOCATION", L"Leaf0", B(x.l), W(x.h + "/header_root.ini")), 0u);
    for (int s : {1, 2, 5}) {
        for (const char* f : {"block0000000001.ctf", "block0000000002.ctf", "AdrConfigure.xml", "BackupInfo.XML",
                              "OfflineCopyInfo.XML", "JS1_2.xml", "other.txt"})
            Touch(x.headSess(s) + "/" + f, "S" + std::to_string(s) + " " + f);
    }
    return x;
}

TEST(SnapshotDelete, EndAfterADeletion) {
    Layout x = MakeLayout();
    Machine m = MakeMachine(L"CCCCCCCC-0000-4000-8000-000000000002");
    const std::string s1Vhd1 = x.leafSess(1) + "/disk0000000001.vhd", s1Vhd2 = x.leafSess(1) + "/disk0000000002.vhd";
    const std::string s1Base3 = x.leafSess(1) + "/disk0000000003" + kZero;
    const std::string leafVhd3 = x.leafSess(1) + "/disk0000000003.vhd";
    const std::string s2Vhd1 = x.leafSess(2) + "/disk0000000001.vhd", s2Vhd3 = x.leafSess(2) + "/disk0000000003.vhd";
    const std::string bootAvhd = x.leafSess(5) + "/disk0000000001_1111.avhd";
    for (const auto& f : {s1Vhd1, s1Vhd2, s1Base3, leafVhd3, s2Vhd1, s2Vhd3, bootAvhd}) Touch(f);
    m.Snapshot(0, L"S-ONE", L"", {s1Vhd1, s1Vhd2, s1Base3});
    m.Snapshot(1, L"S-BOOT", L"S-ONE", {bootAvhd});
    m.Snapshot(2, L"S-TWO", L"S-ONE", {s2Vhd1, s2Vhd3});

    void* ctx = nullptr;
    ASSERT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-ONE", L"S-BOOT", L"S-TWO", &ctx), 0u);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EndDeleteSnapshot_HyperV(ctx, true), 0u);

    // The S1 disk that S2 now has in its own folder is gone; the other stays.
    EXPECT_FALSE(fs::exists(s1Vhd1));
    EXPECT_TRUE(fs::exists(s1Vhd2));
    // The leaf's disk 3 waits for the merge of S1's base AVHD.
    DeleteSnapshotContext probe;
    probe.vmGuid = m.guid;
    probe.dataFolder = B(m.data);
    std::vector<PendingPair> pairs;
    ASSERT_EQ(_ReadPendingDelPair(probe, pairs), 0u);
    EXPECT_EQ(pairs, (std::vector<PendingPair>{{B(leafVhd3), B(s1Base3)}}));
    // S1's session folder lost its metadata and got S2's; the JS file and other files stay as they were.
    EXPECT_EQ(nox_test::ReadHostFile(x.headSess(1) + "/AdrConfigure.xml"), "S2 AdrConfigure.xml");
    EXPECT_EQ(nox_test::ReadHostFile(x.headSess(1) + "/block0000000002.ctf"), "S2 block0000000002.ctf");
    EXPECT_FALSE(fs::exists(x.headSess(1) + "/JS1_2.xml"));
    EXPECT_TRUE(fs::exists(x.headSess(1) + "/other.txt"));
    // S1_bootable's session folder lost its metadata; its image folder its AVHD and itself.
    EXPECT_FALSE(fs::exists(x.headSess(5) + "/BackupInfo.XML"));
    EXPECT_TRUE(fs::exists(x.headSess(5) + "/other.txt"));
    EXPECT_FALSE(fs::exists(x.leafSess(5)));
    // S2's session folder is untouched.
    EXPECT_EQ(nox_test::ReadHostFile(x.headSess(2) + "/JS1_2.xml"), "S2 JS1_2.xml");

    // The next Begin keeps the pair while the AVHD exists, then deletes the VHD and drops it.
    m.Snapshot(0, L"S-TWO", L"", {s2Vhd1, s2Vhd3});
    m.Snapshot(1, L"S-THREE", L"S-TWO", {s2Vhd1});
    m.Snapshot(2, L"S-BOOT2", L"S-TWO", {s2Vhd1});
    ASSERT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-TWO", L"S-BOOT2", L"S-THREE", &ctx), 0u);
    EXPECT_TRUE(fs::exists(leafVhd3));
    ASSERT_EQ(EndDeleteSnapshot_HyperV(ctx, false), 0u);
    ASSERT_EQ(_ReadPendingDelPair(probe, pairs), 0u);
    EXPECT_EQ(pairs.size(), 1u);
    fs::remove(s1Base3);
    ASSERT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-TWO", L"S-BOOT2", L"S-THREE", &ctx), 0u);
    EXPECT_FALSE(fs::exists(leafVhd3));
    ASSERT_EQ(_ReadPendingDelPair(probe, pairs), 0u);
    EXPECT_TRUE(pairs.empty());
    // Only destroys the context: nothing is deleted.
    ASSERT_EQ(EndDeleteSnapshot_HyperV(ctx, false), 0u);
    EXPECT_TRUE(fs::exists(s2Vhd1));
}

TEST(SnapshotDelete, BeginChecksAndPendingFolders) {
    Layout x = MakeLayout();
    Machine m = MakeMachine(L"CCCCCCCC-0000-4000-8000-000000000003");
    const std::string a = x.leafSess(1) + "/disk0000000001.vhd", b = x.leafSess(2) + "/disk0000000001.vhd";
    Touch(a);
    Touch(b);
    m.Snapshot(0, L"S-ONE", L"", {a});
    m.Snapshot(1, L"S-OTHER", L"", {a});
    m.Snapshot(2, L"S-TWO", L"S-OTHER", {b});

    void* ctx = reinterpret_cast<void*>(1);
    EXPECT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-ONE", L"S-ONE", L"S-TWO", &ctx), 0x80070057u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"", L"S-ONE", L"S-TWO", &ctx), 0x80070057u);
    EXPECT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-ONE", L"S-ONE", L"S-TWO", nullptr), 0x80070057u);
    EXPECT_EQ(BeginDeleteSnapshot_HyperV(L"no-such-vm", L"S-ONE", L"S-ONE", L"S-TWO", &ctx), 0xFFFFFFFFu);
    EXPECT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-NONE", L"S-ONE", L"S-TWO", &ctx), 1168u);
    EXPECT_EQ(EndDeleteSnapshot_HyperV(nullptr, true), 0x80070057u);

    // Pending folders: one that became empty is removed and dropped; one with
    // a base AVHD stays; one that holds only AVHDs loses them and goes.
    const std::string empty = x.leafSess(7), base = x.leafSess(8), avhds = x.leafSess(9);
    fs::create_directories(empty);
    Touch(base + "/disk0000000001" + kZero);
    Touch(avhds + "/disk0000000001_2222.avhd");
    DeleteSnapshotContext probe;
    probe.vmGuid = m.guid;
    probe.dataFolder = B(m.data);
    ASSERT_EQ(_AddPendingDelFolderToCfgFile(probe, {B(empty), B(base), B(avhds)}), 0u);
    m.Snapshot(2, L"S-TWO", L"S-ONE", {b});
    ASSERT_EQ(BeginDeleteSnapshot_HyperV(m.guid.c_str(), L"S-ONE", L"S-ONE", L"S-TWO", &ctx), 0u);
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(avhds));
    EXPECT_TRUE(fs::exists(base + "/disk0000000001" + kZero));
    std::vector<std::wstring> folders;
    ASSERT_EQ(_ReadPendingDelFolderFromCfgFile(probe, folders), 0u);
    EXPECT_EQ(folders, std::vector<std::wstring>{B(base)});
    ASSERT_EQ(EndDeleteSnapshot_HyperV(ctx, false), 0u);
}

}  // namespace
