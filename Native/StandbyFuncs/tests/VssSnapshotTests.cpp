// Snapshot sets through VssLayer: the manager's argument and state errors,
// the retries of a failing creation (pauses replaced), and, as root with
// btrfs on a loop device, a real read-only point-in-time snapshot found by a
// path on its source volume and deleted again.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "LoopDisks.h"
#include "StandbyFuncsVss.h"
#include "TestSupport.h"
#include "Text.h"
#include "Volumes.h"
#include "Vss/PyxVssMgr.h"

namespace fs = std::filesystem;

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

struct Manager {
    IPyxVssMgr* m = nullptr;
    Manager() { EXPECT_EQ(MPYX_CreateVssMgr(&m), 0u); }
    ~Manager() {
        if (m) m->Release();
    }
};

TEST(VssSnapshot, ManagerErrors) {
    EXPECT_EQ(MPYX_CreateVssMgr(nullptr), 0x80070057u);
    Manager before;
    ASSERT_NE(before.m, nullptr);
    std::wstring id;
    EXPECT_EQ(static_cast<DWORD>(before.m->CreateSnapshotSet({L"C:\\"}, &id)), 0x80004003u);
    EXPECT_EQ(static_cast<DWORD>(before.m->DelSnapshotSet(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}")), 0x80004003u);

    Manager m;
    ASSERT_EQ(m.m->Init(0, false), 0);
    EXPECT_EQ(static_cast<DWORD>(m.m->DelSnapshotSet(L"")), 0x80070057u);
    EXPECT_EQ(static_cast<DWORD>(m.m->DelSnapshotSet(L"abc")), 0x800401F3u);
    EXPECT_EQ(static_cast<DWORD>(m.m->DelSnapshotSet(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}")), 0x80042308u);
    GUID g{};
    EXPECT_EQ(convstr2guid(L"6B29FC40-CA47-1067-B31D-00DD010662DA", &g), static_cast<HRESULT>(0x800401F3u));

    // A volume whose file system makes no snapshot: three attempts, three pauses of 60 s.
    int pauses = 0;
    SetVssRetryPauseForTesting([&](DWORD ms) {
        EXPECT_EQ(ms, 60000u);
        ++pauses;
    });
    const std::string dir = nox_test::MakeTempFolder("novss");
    EXPECT_EQ(static_cast<DWORD>(m.m->CreateSnapshotSet({W(dir)}, &id)), 0x8004230Cu);
    EXPECT_EQ(pauses, 3);
    SetVssRetryPauseForTesting(nullptr);

    IPyxSnapshotSet* set = nullptr;
    EXPECT_EQ(m.m->OpenSnapshotSet(L"abc", &set), 0);
    ASSERT_NE(set, nullptr);
    std::wstring device = L"x";
    EXPECT_EQ(set->QuerySnapshotDevName(W(dir), device), 0x800401F3u);
    EXPECT_EQ(device, L"");
    set->Release();
}

// A btrfs file system on a loop device, mounted on a folder of the test.
class BtrfsVolume {
public:
    std::string Setup() {
        if (const std::string why = nox_test::LoopDisksUsable(); !why.empty()) return why;
        if (nox_test::FindTool("mkfs.btrfs").empty()) return "mkfs.btrfs is missing (package btrfs-progs)";
        std::string error, out;
        if (!disk_.Attach(160, "", &error)) return error;
        if (nox_test::RunTool({"mkfs.btrfs", "-q", "-f", disk_.Device()}, &out) != 0)
            return "mkfs.btrfs failed: " + out;
        mount_ = nox_test::MakeTempFolder("btrfs");
        if (::mount(disk_.Device().c_str(), mount_.c_str(), "btrfs", 0, nullptr) != 0)
            return "btrfs cannot be mounted here: " + std::string(std::strerror(errno));
        mounted_ = true;
        return "";
    }
    ~BtrfsVolume() {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    const std::string& Mount() const { return mount_; }

private:
    nox_test::LoopDisk disk_;
    std::string mount_;
    bool mounted_ = false;
};

TEST(VssSnapshot, ReadOnlyPointInTimeCopyOnBtrfs) {
    BtrfsVolume volume;
    if (const std::string why = volume.Setup(); !why.empty()) GTEST_SKIP() << why;
    const std::string file = volume.Mount() + "/data/a.txt";
    fs::create_directories(volume.Mount() + "/data");
    std::ofstream(file) << "before";

    Manager m;
    ASSERT_EQ(m.m->Init(0, true), 0);
    int pauses = 0;
    SetVssRetryPauseForTesting([&](DWORD) { ++pauses; });
    std::wstring id;
    const HRESULT made = m.m->CreateSnapshotSet({W(volume.Mount())}, &id);
    SetVssRetryPauseForTesting(nullptr);
    EXPECT_EQ(pauses, 0);
    ASSERT_EQ(made, 0);
    GUID g{};
    ASSERT_EQ(convstr2guid(id, &g), 0);
    std::ofstream(file, std::ios::trunc) << "after";

    IPyxSnapshotSet* set = nullptr;
    ASSERT_EQ(m.m->OpenSnapshotSet(id, &set), 0);
    std::wstring device;
    ASSERT_EQ(set->QuerySnapshotDevName(W(volume.Mount() + "/data"), device), 0u);
    ASSERT_FALSE(device.empty());
    const std::string snap = plat::ToUtf8(device);
    EXPECT_EQ(nox_test::ReadHostFile(snap + "/data/a.txt"), "before");
    EXPECT_EQ(nox_test::ReadHostFile(file), "after");
    // Read-only: nothing can be written into the snapshot.
    std::ofstream(snap + "/data/b.txt") << "x";
    EXPECT_FALSE(fs::exists(snap + "/data/b.txt"));
    // A path on another volume has no snapshot in the set (0 and an empty
    // name; or the volume lookup's error where that folder's file system has
    // no volume name, as a memory file system has none).
    std::wstring other = L"x";
    const DWORD rc = set->QuerySnapshotDevName(W(nox_test::MakeTempFolder("elsewhere")), other);
    EXPECT_TRUE(rc == 0u || rc == 87u) << rc;
    EXPECT_EQ(other, L"");
    set->Release();

    ASSERT_EQ(m.m->DelSnapshotSet(id), 0);
    EXPECT_FALSE(fs::exists(snap));
    EXPECT_EQ(static_cast<DWORD>(m.m->DelSnapshotSet(id)), 0x80042308u);
}

}  // namespace
