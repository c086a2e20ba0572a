// The mount worker and the exports over a fake bus backend (no root needed):
// the disk is copied into a file instead of being served, and the mount point
// is marked instead of mounted. Sessions come from JobEngine, as in the
// mount tests.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Driver/VirtualBus.h"
#include "Errors.h"
#include "Files.h"
#include "LoopDisks.h"
#include "Module/SessionLocks.h"
#include "MountSettings.h"
#include "Mount/MountWorker.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "SessionKeeper.h"
#include "TestSupport.h"
#include "Text.h"
#include "VDiskMount.h"

namespace {

class FakeBackend : public IBusBackend {
public:
    int presents = 0, removes = 0;
    DWORD mountError = 0;  // what MountVolume answers; 0 marks the folder

    std::string Unusable() override { return {}; }
    DWORD Present(uint64_t diskSize, std::function<DWORD(uint64_t, void*, uint32_t)> read, uint64_t volumeOffset,
                  uint64_t volumeLength, PresentedDisk* disk) override {
        ++presents;
        if (volumeOffset + volumeLength > diskSize) return ERROR_INVALID_PARAMETER;
        disk->diskDevice = disk->workFolder + "/disk.img";
        std::ofstream out(disk->diskDevice, std::ios::binary);
        std::vector<char> buf(1 << 16);
        for (uint64_t off = 0; off < diskSize; off += buf.size()) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), diskSize - off));
            if (DWORD rc = read(off, buf.data(), n)) return rc;
            out.write(buf.data(), n);
        }
        disk->volumeDevice = disk->diskDevice;
        return out ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    }
    DWORD Remove(const PresentedDisk&, bool) override {
        ++removes;
        return ERROR_SUCCESS;
    }
    DWORD MountVolume(const PresentedDisk&, const std::string& folder) override {
        if (mountError) return mountError;
        std::error_code ec;
        if (!std::filesystem::is_empty(folder, ec)) return ERROR_DIR_NOT_EMPTY;
        nox_test::WriteHostFile(folder + "/volume", "mounted");
        return ERROR_SUCCESS;
    }
    DWORD UnmountVolume(const std::string& folder) override {
        std::filesystem::remove(folder + "/volume");
        return ERROR_SUCCESS;
    }
    bool IsMounted(const std::string& folder) override { return std::filesystem::exists(folder + "/volume"); }
};

using vdiskmount_test::SetSetting;

struct Session {
    std::string why;
    std::wstring root;
    std::string image, digest;
    std::wstring volume;  // the volume GUID path of the first partition
};

// One full session of a partitioned image file, with the records its backup wrote.
const Session& TheSession() {
    static Session s = [] {
        Session out;
        for (const char* tool : {"sfdisk"})
            if (nox_test::FindTool(tool).empty()) return out.why = std::string(tool) + " is not installed", out;
        const std::string dir = nox_test::MakeTempFolder("worker");
        out.image = dir + "/disk.img";
        std::filesystem::create_directories(dir + "/dest");
        out.root = plat::FromUtf8(dir + "/dest");
        std::string text;
        {
            std::ofstream f(out.image, std::ios::binary);
            f.seekp((8 << 20) - 1);
            f.put('\0');
        }
        if (nox_test::RunTool({"sfdisk", "-q", out.image}, &text, "label: dos\n,4MiB,L\n,,L\n") != 0)
            return out.why = "sfdisk: " + text, out;
        {
            std::fstream f(out.image, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(1 << 20);
            for (int i = 0; i < 4096; ++i) f.put(static_cast<char>(i * 13));
        }
        if (nox_test::RunTool({nox_test::ProgramFolder() + "/JobEngine", "backup", "--source", out.image, "--dest",
                               dir + "/dest", "--quiet"},
                              &text) != 0)
            return out.why = "JobEngine: " + text, out;
        out.digest = nox_test::DigestOfDevice(out.image);
        // The first volume as the backup recorded it.
        BackupInfoRecord info;
        const std::wstring infoPath = out.root + L"/VStore/S0000000001/BackupInfo.XML";
        if (ReadBackupInfoXml(infoPath.c_str(), &info) != 0 || info.BackupDetail.RootItems.size() != 2)
            return out.why = "the session does not record the disk's two volumes", out;
        out.volume = info.BackupDetail.RootItems[0].GUID;
        return out;
    }();
    return s;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TheSession().why.empty()) GTEST_SKIP() << TheSession().why;
        auto fake = std::make_unique<FakeBackend>();
        fake_ = fake.get();
        SetBusBackendForTesting(std::move(fake));
        for (const wchar_t* name : {L"SetMountPathRetry", L"MountRetry", L"NoDelVDisk", L"NoUseUmdf"})
            SetSetting(name, 0);
        SetSetting(L"SetMountPathRetry", 1);
        folder_ = nox_test::MakeTempFolder("mp");
    }
    void TearDown() override {
        if (!fake_) return;
        VDMountSearch all{};
        VDMountResult result{};
        VDQueryMntPoint(&all, &result);
        std::vector<VDMountResultEntry> entries(result.dwCount);
        result.pDiskList = entries.data();
        VDQueryMntPoint(&all, &result);
        for (const auto& e : entries) VDDismount(std::to_wstring(static_cast<int32_t>(e.dwVolumeId)).c_str());
        EXPECT_EQ(0u, HeldSessionLocks());
        SetBusBackendForTesting(nullptr);
    }
    DWORD Mount(const std::string& mp, wchar_t* id, const VDMountSponsor* sponsor = nullptr) {
        const std::wstring m = plat::FromUtf8(mp);
        const VDMountConn conn{TheSession().root.c_str(), nullptr, nullptr, 1, nullptr};
        return VDMountEx2(&conn, TheSession().volume.c_str(), m.c_str(), id, 16, 1, sponsor);
    }
    static DWORD Count() {
        VDMountSearch all{};
        VDMountResult result{};
        const DWORD rc = VDQueryMntPoint(&all, &result);
        EXPECT_EQ(result.dwCount ? ERROR_FILE_NOT_FOUND : 0u, rc);
        return result.dwCount;
    }

    FakeBackend* fake_ = nullptr;
    std::string folder_;
};

TEST_F(WorkerTest, MountPresentsTheSessionDiskAndDismountTakesItDown) {
    wchar_t id[16] = {};
    SetNextDiskSignatureForTesting(0x80000001u);
    VDMountSponsor sponsor{};
    sponsor.dwSponsorType = 12;  // logged as invalid, still mounts
    ASSERT_EQ(0u, Mount(folder_, id, &sponsor));
    EXPECT_EQ(std::wstring(L"-2147483647"), id);  // a signature of 0x80000000 or more is negative
    EXPECT_EQ(1, fake_->presents);
    EXPECT_EQ(1u, HeldSessionLocks());
    EXPECT_EQ(1u, Count());
    // The presented disk reads as the source disk.
    EXPECT_EQ(TheSession().digest, nox_test::DigestOfDevice(nox_test::TestDataRoot() + "/vdisks/2147483649/disk.img"));
    VDMountSearch byId{VDSEARCH_VOLUME_ID, 0x80000001u, nullptr, nullptr, nullptr};
    VDMountResult result{};
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, VDQueryMntPoint(&byId, &result));
    EXPECT_EQ(1u, result.dwCount);
    EXPECT_EQ(0u, VDDismount(id));
    EXPECT_EQ(1, fake_->removes);
    EXPECT_EQ(0u, Count());
    EXPECT_EQ(0u, HeldSessionLocks());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, VDDismount(id));
}

TEST_F(WorkerTest, RetriesPlugTheDiskAgainWithTheSameSignature) {
    SetSetting(L"MountRetry", 2);
    fake_->mountError = ERROR_ACCESS_DENIED;
    wchar_t id[16] = L"untouched";
    EXPECT_EQ(ERROR_ACCESS_DENIED, Mount(folder_, id));
    EXPECT_EQ(3, fake_->presents);
    EXPECT_EQ(3, fake_->removes);
    EXPECT_EQ(std::wstring(L"untouched"), id);
    EXPECT_EQ(0u, Count());
    EXPECT_EQ(0u, HeldSessionLocks());
}

TEST_F(WorkerTest, NoDelVDiskKeepsTheDiskAndReportsSuccess) {
    SetSetting(L"NoDelVDisk", 1);
    fake_->mountError = ERROR_ACCESS_DENIED;
    wchar_t id[16] = L"untouched";
    EXPECT_EQ(0u, Mount(folder_, id));
    EXPECT_EQ(std::wstring(L"untouched"), id);
    EXPECT_EQ(1u, Count());
    EXPECT_EQ(0, fake_->removes);
}

TEST_F(WorkerTest, TwoMountsAreListedAndTheSizingCallSaysHowMany) {
    wchar_t a[16] = {}, b[16] = {};
    std::filesystem::create_directories(folder_ + "/a");
    std::filesystem::create_directories(folder_ + "/b");
    ASSERT_EQ(0u, Mount(folder_ + "/a", a));
    ASSERT_EQ(0u, Mount(folder_ + "/b", b));
    EXPECT_EQ(2u, Count());
    VDMountSearch byMount{VDSEARCH_MOUNT_NAME, 0, nullptr, nullptr, nullptr};
    const std::wstring mb = plat::FromUtf8(folder_ + "/b\\");
    byMount.MountName = mb.c_str();
    std::vector<wchar_t> m(520);
    VDMountResultEntry entry{nullptr, nullptr, m.data(), 0};
    VDMountResult result{1, &entry};
    ASSERT_EQ(0u, VDQueryMntPoint(&byMount, &result));
    EXPECT_EQ(1u, result.dwCount);
    EXPECT_EQ(static_cast<DWORD>(std::stol(b)), entry.dwVolumeId);
    // A second mount on a marked mount point is refused.
    wchar_t c[16] = {};
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, Mount(folder_ + "/a", c));
    EXPECT_EQ(2u, Count());
}

TEST_F(WorkerTest, RefusalsBeforeAnyDisk) {
    wchar_t id[16] = {};
    const std::wstring m = plat::FromUtf8(folder_);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              VDMount(TheSession().root.c_str(), 1, L"\\\\?\\Volume{x}", m.c_str(), id, 16, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDMount(nullptr, 1, TheSession().volume.c_str(), m.c_str(), id, 16, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDMountEx2(nullptr, TheSession().volume.c_str(), m.c_str(), id, 16, 1, nullptr));
    // Without the trampoline only VHD files can be mounted: a native image is refused.
    SetSetting(L"NoUseUmdf", 1);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              VDMount(TheSession().root.c_str(), 1, TheSession().volume.c_str(), m.c_str(), id, 16, 1));
    EXPECT_EQ(0, fake_->presents);
    EXPECT_EQ(0u, HeldSessionLocks());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDQueryMntPoint(nullptr, nullptr));
    DWORD type = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDIsVirtualDisk(nullptr, &type));
}

TEST_F(WorkerTest, RefusedSessionLockEndsTheMountWithItsCodeAndActivityMessage) {
    nox_test::SignalPipe locked, release;
    const pid_t child = nox_test::RunInChild([&] {
        IQxSessLck* lock = nullptr;
        if (CreateIQxSessLck(kSessLockMerge, &lock) != 0 || !lock) return 1;
        SessionLockRequest request;
        request.Destination = TheSession().root;
        request.Description = L"merge";
        request.SessionNumbers = {1};
        if (lock->LckSess(&request, nullptr) != 0) return 2;
        locked.Send();
        release.CloseWriteEnd();
        release.Receive();
        lock->UnLckSess();
        lock->Release();
        return 0;
    });
    locked.CloseWriteEnd();
    ASSERT_TRUE(locked.Receive());
    wchar_t id[16] = {};
    EXPECT_EQ(VDMOUNT_E_SESSION_LOCK, Mount(folder_, id));
    EXPECT_EQ(0, fake_->presents);
    EXPECT_EQ(0u, HeldSessionLocks());
    release.Send();
    EXPECT_EQ(0, nox_test::WaitChild(child));
    std::ifstream in(nox_test::TestDataRoot() + "/Logs/Activity.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    EXPECT_NE(std::u16string::npos, units.find(u"7938")) << "no activity entry of the refused lock";
    // Once the merge has ended, the session mounts.
    EXPECT_EQ(0u, Mount(folder_, id));
}

TEST_F(WorkerTest, ShareDestinationAndDriveLetterMountPoint) {
    // The destination reached as a share of another machine, mounted on a drive letter.
    std::string destination;
    ASSERT_EQ(0u, plat::MapPath(TheSession().root, &destination));
    plat::PathMap::SetShare(L"nas01", L"backups", destination);
    const std::string letterFolder = folder_ + "/M";
    std::filesystem::create_directories(letterFolder);
    plat::PathMap::SetDrive(L'M', letterFolder);
    wchar_t id[16] = {};
    const VDMountConn conn{L"\\\\nas01\\backups", nullptr, nullptr, 1, nullptr};
    const DWORD rc = VDMountEx2(&conn, TheSession().volume.c_str(), L"M:\\", id, 16, 1, nullptr);
    EXPECT_EQ(0u, rc);
    EXPECT_TRUE(std::filesystem::exists(letterFolder + "/volume"));
    // The folder kept in NT form ("\??\UNC\...") matches the UNC path without its final backslash.
    VDMountSearch search{VDSEARCH_SESSION_FOLDER | VDSEARCH_MOUNT_NAME, 0, L"\\\\NAS01\\backups\\VStore\\S0000000001",
                         nullptr, L"m:"};
    std::vector<wchar_t> f(520);
    VDMountResultEntry entry{f.data(), nullptr, nullptr, 0};
    VDMountResult result{1, &entry};
    EXPECT_EQ(0u, VDQueryMntPoint(&search, &result));
    EXPECT_EQ(1u, result.dwCount);
    EXPECT_EQ(std::wstring(L"\\\\nas01\\backups\\VStore\\S0000000001\\"), std::wstring(f.data()));
    if (rc == 0) {
        EXPECT_EQ(0u, VDDismount(id));
    }
    EXPECT_FALSE(std::filesystem::exists(letterFolder + "/volume"));
    plat::PathMap::RemoveDrive(L'M');
    plat::PathMap::RemoveShare(L"nas01", L"backups");
}

}  // namespace
