// Sessions of a partitioned disk (GPT: an ext4 and a FAT volume with known
// files), backed up through JobClient and the engine's job interface, full
// and incremental, mounted through the exports for real: FUSE file, read-only
// loop device, partitions, read-only mount. Every record the mount reads is
// the backup's own. Needs root, /dev/fuse, loop devices and the tools; skips
// with the reason otherwise. Every mount a test makes is taken down at its
// end, also when it fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BackupCommand.h"
#include "BackupStream.h"
#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "DataRoot.h"
#include "Errors.h"
#include "FsMounts.h"
#include "FuseDiskFile.h"
#include "IQxSession.h"
#include "JobMonitorValues.h"
#include "LoopDevices.h"
#include "LoopDisks.h"
#include "MountSettings.h"
#include "PartitionedDisk.h"
#include "Partitions.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "SessionKeeper.h"
#include "SessionRecords.h"
#include "StoreBinding.h"
#include "TestSupport.h"
#include "Text.h"
#include "VDiskMount.h"
#include "Volumes.h"

namespace {

using nox_test::RunTool;

// The volumes of the source disk as its partition table names them.
const std::wstring kExt4Volume = std::wstring(L"\\\\?\\Volume") + jobengine::kExt4VolumeGuid;
const std::wstring kFatVolume = std::wstring(L"\\\\?\\Volume") + jobengine::kFatVolumeGuid;
const wchar_t* const kVolume = kExt4Volume.c_str();
constexpr uint64_t kDiskMiB = 40;

std::string WhyNot() {
    if (std::string why = nox_test::LoopDisksUsable(); !why.empty()) return why;
    if (std::string why = plat::FuseDiskFile::Unusable(); !why.empty()) return why;
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "mcopy", "mmd", "partx", "sfdisk"})
        if (nox_test::FindTool(tool).empty()) return std::string(tool) + " is not installed";
    return {};
}

using vdiskmount_test::SetSetting;

// The files of one state of the source disk's volumes (both hold the same).
struct Content {
    std::vector<jobengine::DiskFile> files;
};

// Sessions of one disk: 1 (full), 2 (incremental), 3 (full, encrypted).
struct Backups {
    std::string why;  // non-empty: the sessions could not be made
    std::wstring root;
    Content first, second, third;
    std::string firstDigest, secondDigest, thirdDigest;  // of the whole source disk
    BYTE key[64] = {};                                   // the encryption record of session 3
    std::string passwordFile, image, client;
};

// The 64-byte encryption record: the pass phrase (UTF-16, at most 23 units),
// the type at 48 and the algorithm at 50.
void MakeKey(const std::u16string& passPhrase, BYTE key[64]) {
    std::memset(key, 0, 64);
    std::memcpy(key, passPhrase.data(), std::min<size_t>(passPhrase.size(), 23) * 2);
    key[48] = 1;
    key[50] = 2;
}

// The session folders of a destination.
size_t SessionFolders(const std::wstring& root) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(plat::ToUtf8(root) + "/VStore")) n += e.is_directory();
    return n;
}

// The volume GUIDs a session's information file names, in its order.
std::vector<std::wstring> RecordedVolumes(const std::wstring& root, DWORD session) {
    BackupInfoRecord info;
    std::vector<std::wstring> guids;
    const std::wstring path = root + plat::Format(L"/VStore/S%010u/BackupInfo.XML", session);
    if (ReadBackupInfoXml(path.c_str(), &info) != 0) return guids;
    for (const BackupInfoRootItem& item : info.BackupDetail.RootItems) guids.push_back(item.GUID);
    return guids;
}

const Backups& TheBackups() {
    static Backups b = [] {
        Backups out;
        if ((out.why = WhyNot()) != "") return out;
        const std::string dir = nox_test::MakeTempFolder("sessions");
        const std::string dest = dir + "/dest";
        const std::string image = dir + "/source.img";
        std::filesystem::create_directories(dest);
        out.root = plat::FromUtf8(dest);
        const std::string client = nox_test::ProgramFolder() + "/JobClient";
        auto backup = [&](uint32_t generation, Content* content, std::string* digest, bool full) {
            content->files = jobengine::SampleDiskFiles(5, generation);
            std::string error, text;
            if (DWORD rc = jobengine::MakePartitionedDisk(plat::FromUtf8(image), kDiskMiB, content->files,
                                                          content->files, &error))
                return error + " (" + std::to_string(rc) + ")";
            *digest = nox_test::DigestOfDevice(image);
            std::vector<std::string> args = {client, "backup", "--source", image, "--dest", dest, "--quiet"};
            if (full) args.push_back("--full");
            if (RunTool(args, &text) != 0) return "JobClient: " + text;
            return std::string();
        };
        if (std::string why = backup(1, &out.first, &out.firstDigest, true); !why.empty()) return out.why = why, out;
        if (std::string why = backup(2, &out.second, &out.secondDigest, false); !why.empty()) return out.why = why, out;
        // The records name the volumes of the disk's partition table, in its order.
        for (DWORD session : {1u, 2u})
            if (RecordedVolumes(out.root, session) != std::vector<std::wstring>{kExt4Volume, kFatVolume})
                return out.why = "session " + std::to_string(session) + " does not record the disk's volumes", out;
        out.third.files = jobengine::SampleDiskFiles(5, 3);
        std::string error;
        if (DWORD rc = jobengine::MakePartitionedDisk(plat::FromUtf8(image), kDiskMiB, out.third.files, out.third.files,
                                                      &error))
            return out.why = error + " (" + std::to_string(rc) + ")", out;
        out.thirdDigest = nox_test::DigestOfDevice(image);
        // Session 3: encrypted, its password from a file only its owner reads,
        // kept by the engine in the key store under its service account (set
        // once JobClient has registered the installation).
        if (DWORD rc = QxSetAdminAccount(L"noxservice", L"service pass"))
            return out.why = "setting the service account failed: " + std::to_string(rc), out;
        MakeKey(u"mount pass 3", out.key);
        out.passwordFile = dir + "/password";
        const int fd = ::open(out.passwordFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, "mount pass 3\n", 13) != 13) return out.why = "the password file", out;
        ::close(fd);
        std::string text;
        if (RunTool({client, "backup", "--source", image, "--dest", dest, "--full", "--quiet", "--encrypt",
                     "--password-file", out.passwordFile},
                    &text) != 0)
            return out.why = "JobClient (encrypted): " + text, out;
        out.image = image;
        out.client = client;
        return out;
    }();
    return b;
}

// Everything the mounts of one test leave is taken down at its end.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Backups& b = TheBackups();
        if (!b.why.empty()) GTEST_SKIP() << b.why;
        folder_ = nox_test::MakeTempFolder("mounts");
        SetSetting(L"SetMountPathRetry", 2);
    }
    void TearDown() override {
        if (folder_.empty()) return;  // skipped
        for (const std::wstring& id : ids_) VDDismount(id.c_str());
        // Nothing of this test's disks may stay: no record, loop device or FUSE mount.
        EXPECT_TRUE(plat::LoopDevicesOfFilesUnder(plat::DataRoot() + "/vdisks").empty());
        EXPECT_EQ(std::string::npos, nox_test::ReadHostFile("/proc/self/mounts").find(plat::DataRoot() + "/vdisks"));
        EXPECT_EQ(std::string::npos, nox_test::ReadHostFile("/proc/self/mounts").find(folder_));
        EXPECT_EQ(0u, MountedCount());
    }

    std::string NewMountPoint(const std::string& name) {
        const std::string p = folder_ + "/" + name;
        std::filesystem::create_directories(p);
        return p;
    }

    DWORD Mount(DWORD session, const std::string& mountPoint, std::wstring* id, const wchar_t* volume = kVolume) {
        wchar_t buffer[16] = {};
        const std::wstring mp = plat::FromUtf8(mountPoint);
        const DWORD rc = VDMount(TheBackups().root.c_str(), session, volume, mp.c_str(), buffer, 16, 1);
        if (rc == ERROR_SUCCESS) {
            ids_.push_back(buffer);
            if (id) *id = buffer;
        }
        return rc;
    }

    DWORD Dismount(const std::wstring& id) {
        const DWORD rc = VDDismount(id.c_str());
        if (rc == ERROR_SUCCESS) std::erase(ids_, id);
        return rc;
    }

    static DWORD MountedCount() {
        VDMountSearch all{};
        VDMountResult result{};
        const DWORD rc = VDQueryMntPoint(&all, &result);
        EXPECT_TRUE(rc == 0 || rc == ERROR_FILE_NOT_FOUND) << rc;
        return result.dwCount;
    }

    static void ExpectFiles(const Content& c, const std::string& mountPoint) {
        for (const auto& [rel, bytes] : c.files)
            EXPECT_EQ(bytes, nox_test::ReadHostFile(mountPoint + "/" + rel)) << rel;
        EXPECT_FALSE(std::filesystem::exists(mountPoint + "/docs/new.txt") && c.files.size() < 3);
    }

    static DWORD MergeLockOfSession(DWORD session) {
        IQxSessLck* lock = nullptr;
        EXPECT_EQ(0u, CreateIQxSessLck(kSessLockMerge, &lock));
        SessionLockRequest request;
        request.Destination = TheBackups().root;
        request.Description = L"merge";
        request.SessionNumbers = {session};
        const DWORD rc = lock->LckSess(&request, nullptr);
        if (rc == 0) lock->UnLckSess();
        lock->Release();
        return rc;
    }

    std::string folder_;
    std::vector<std::wstring> ids_;
};

TEST_F(MountTest, FullSessionMountsReadOnlyWithItsPartitionsAndDismountsClean) {
    const Backups& b = TheBackups();
    const std::string mp = NewMountPoint("full");
    std::wstring id;
    ASSERT_EQ(0u, Mount(1, mp, &id));
    EXPECT_FALSE(id.empty());

    // The presented disk is the source disk as it was backed up, partitions included.
    const auto loops = plat::LoopDevicesOfFilesUnder(plat::DataRoot() + "/vdisks");
    std::string disk;
    for (const std::string& l : loops)
        if (plat::LoopBackingFile(l).size() >= 6 && plat::LoopBackingFile(l).ends_with("/disk") && disk.empty())
            disk = l;
    ASSERT_FALSE(disk.empty());
    EXPECT_EQ(b.firstDigest, nox_test::DigestOfDevice(disk));
    EXPECT_EQ(2u, plat::PartitionDevicesOf(disk).size());
    EXPECT_EQ(disk + "p1", plat::MountSourceOf(mp));

    ExpectFiles(b.first, mp);
    EXPECT_FALSE(std::filesystem::exists(mp + "/docs/new.txt"));
    EXPECT_LT(::open((mp + "/written.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);

    // Listed, with its fields back in Win32 form.
    VDMountSearch search{};
    search.dwFlags = VDSEARCH_VOLUME_NAME | VDSEARCH_SESSION_FOLDER;
    search.VolumeName = kVolume;
    const std::wstring sessionFolder = b.root + L"\\VStore\\S0000000001";
    search.SessionFolder = sessionFolder.c_str();
    VDMountResult result{};
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, VDQueryMntPoint(&search, &result));
    ASSERT_EQ(1u, result.dwCount);
    std::vector<wchar_t> f(520), v(520), m(520);
    VDMountResultEntry entry{f.data(), v.data(), m.data(), 0};
    result.pDiskList = &entry;
    ASSERT_EQ(0u, VDQueryMntPoint(&search, &result));
    EXPECT_EQ(sessionFolder + L"\\", std::wstring(f.data()));
    EXPECT_EQ(std::wstring(kVolume), std::wstring(v.data()));
    EXPECT_EQ(plat::FromUtf8(mp), std::wstring(m.data()));
    EXPECT_EQ(static_cast<DWORD>(std::stol(id)), entry.dwVolumeId);
    search.dwFlags = VDSEARCH_MOUNT_NAME;
    search.MountName = L"";
    result.dwCount = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDQueryMntPoint(&search, &result));

    // The mounted volume is a virtual disk's; an unknown one is neither.
    wchar_t volumeName[128] = {};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW((plat::FromUtf8(mp) + L"/").c_str(), volumeName, 128));
    DWORD type = 0;
    EXPECT_EQ(0u, VDIsVirtualDisk(volumeName, &type));
    EXPECT_EQ(VDDISK_VIRTUAL, type);
    EXPECT_EQ(0u, VDIsVirtualDisk(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", &type));
    EXPECT_EQ(VDDISK_NEITHER, type);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDIsVirtualDisk(volumeName, nullptr));
    {
        // A volume of this machine that is no virtual disk's.
        nox_test::LoopDisk host;
        std::string error, text;
        ASSERT_TRUE(host.Attach(8, "label: dos\n,,L\n", &error)) << error;
        ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", "-F", host.Partition(1)}, &text)) << text;
        const std::string hostMount = NewMountPoint("host");
        ASSERT_EQ(0u, plat::MountFileSystem(host.Partition(1), hostMount, true, nullptr));
        wchar_t hostVolume[128] = {};
        const bool named =
            GetVolumeNameForVolumeMountPointW((plat::FromUtf8(hostMount) + L"/").c_str(), hostVolume, 128);
        DWORD hostType = 0;
        const DWORD asked = named ? VDIsVirtualDisk(hostVolume, &hostType) : ERROR_INVALID_NAME;
        EXPECT_EQ(0u, plat::UnmountFileSystem(hostMount));
        ASSERT_TRUE(named);
        EXPECT_EQ(0u, asked);
        EXPECT_EQ(VDDISK_PHYSICAL, hostType);
    }

    // The mounted session is locked against merges and purges until the dismount.
    EXPECT_EQ(ERROR_LOCK_FAILED, MergeLockOfSession(1));
    ASSERT_EQ(0u, Dismount(id));
    EXPECT_FALSE(plat::IsMountPoint(mp));
    EXPECT_TRUE(plat::LoopBackingFile(disk).empty() || !plat::LoopBackingFile(disk).ends_with("/disk"));
    EXPECT_EQ(0u, MountedCount());
    EXPECT_EQ(0u, MergeLockOfSession(1));
    // A second dismount finds no disk.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, VDDismount(id.c_str()));
}

// The FAT volume of the same session: no kernel driver here, so the FUSE
// driver mounts it read-only.
TEST_F(MountTest, FatVolumeOfASessionMountsThroughTheFuseDriver) {
    if (nox_test::FindTool("fusefat").empty()) GTEST_SKIP() << "fusefat is not installed";
    const Backups& b = TheBackups();
    const std::string mp = NewMountPoint("fat");
    std::wstring id;
    ASSERT_EQ(0u, Mount(1, mp, &id, kFatVolume.c_str()));
    for (const auto& [rel, bytes] : b.first.files) EXPECT_EQ(bytes, nox_test::ReadHostFile(mp + "/" + rel)) << rel;
    EXPECT_LT(::open((mp + "/written.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(1u, MountedCount());
    EXPECT_EQ(0u, Dismount(id));
    EXPECT_FALSE(plat::IsMountPoint(mp));
}

TEST_F(MountTest, IncrementalSessionReadsThroughItsChain) {
    const Backups& b = TheBackups();
    const std::string mp = NewMountPoint("incremental");
    std::wstring id;
    ASSERT_EQ(0u, Mount(2, mp, &id));
    ExpectFiles(b.second, mp);
    EXPECT_TRUE(std::filesystem::exists(mp + "/docs/new.txt"));
    EXPECT_EQ(0u, Dismount(id));
    // The FAT volume of the same session holds that state too.
    if (nox_test::FindTool("fusefat").empty()) GTEST_SKIP() << "fusefat is not installed";
    const std::string fat = NewMountPoint("incremental-fat");
    ASSERT_EQ(0u, Mount(2, fat, &id, kFatVolume.c_str()));
    ExpectFiles(b.second, fat);
    EXPECT_EQ(0u, Dismount(id));
}

TEST_F(MountTest, EncryptedSessionMountsWithItsKeyOnly) {
    const Backups& b = TheBackups();
    const std::string mp = NewMountPoint("encrypted");
    const std::wstring m = plat::FromUtf8(mp);
    wchar_t buffer[16] = {};
    // Without the key, or with another one, the disk cannot be read: refused, nothing left.
    VDMountConn conn{b.root.c_str(), nullptr, nullptr, 3, nullptr};
    EXPECT_NE(0u, VDMountEx2(&conn, kVolume, m.c_str(), buffer, 16, 1, nullptr));
    BYTE wrong[64];
    MakeKey(u"another pass", wrong);
    conn.pSessionKey = wrong;
    EXPECT_NE(0u, VDMountEx2(&conn, kVolume, m.c_str(), buffer, 16, 1, nullptr));
    EXPECT_EQ(0u, MountedCount());
    EXPECT_FALSE(plat::IsMountPoint(mp));

    conn.pSessionKey = b.key;
    VDMountSponsor sponsor{};
    sponsor.dwSponsorType = 5;
    ASSERT_EQ(0u, VDMountEx2(&conn, kVolume, m.c_str(), buffer, 16, 1, &sponsor));
    ids_.push_back(buffer);
    ExpectFiles(b.third, mp);
    const auto loops = plat::LoopDevicesOfFilesUnder(plat::DataRoot() + "/vdisks");
    ASSERT_FALSE(loops.empty());
    EXPECT_EQ(b.thirdDigest, nox_test::DigestOfDevice(loops.front()));
    EXPECT_EQ(0u, Dismount(buffer));
}

TEST_F(MountTest, SecondMountOnTheSameMountPointAndBusyDismountAreRefused) {
    const std::string mp = NewMountPoint("busy");
    std::wstring id;
    ASSERT_EQ(0u, Mount(1, mp, &id));
    // The mount point holds a volume already: the second mount takes back its disk and lock.
    std::wstring second;
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, Mount(1, mp, &second));
    EXPECT_EQ(1u, MountedCount());
    // A mount of the same session elsewhere is a disk of its own.
    const std::string other = NewMountPoint("other");
    ASSERT_EQ(0u, Mount(1, other, &second));
    EXPECT_EQ(2u, MountedCount());
    EXPECT_EQ(0u, Dismount(second));

    // In use: the dismount is refused and everything stays, the lock included.
    const int held = ::open((mp + "/hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    EXPECT_EQ(ERROR_BUSY, VDDismount(id.c_str()));
    EXPECT_TRUE(plat::IsMountPoint(mp));
    EXPECT_EQ(1u, MountedCount());
    EXPECT_EQ(ERROR_LOCK_FAILED, MergeLockOfSession(1));
    ::close(held);
    EXPECT_EQ(0u, Dismount(id));
    EXPECT_EQ(0u, MergeLockOfSession(1));
}

TEST_F(MountTest, UnknownVolumeAndMissingSessionAreRefusedBeforeAnyDisk) {
    const std::string mp = NewMountPoint("none");
    wchar_t buffer[16] = {};
    const std::wstring m = plat::FromUtf8(mp);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              VDMount(TheBackups().root.c_str(), 1, L"\\\\?\\Volume{nothing}", m.c_str(), buffer, 16, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDMount(TheBackups().root.c_str(), 9, kVolume, m.c_str(), buffer, 16, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VDMount(L"", 1, kVolume, m.c_str(), buffer, 16, 1));
    // Written data has nowhere to go: a writable mount is refused and leaves nothing.
    EXPECT_EQ(ERROR_NOT_SUPPORTED, VDMount(TheBackups().root.c_str(), 1, kVolume, m.c_str(), buffer, 16, 0));
    EXPECT_EQ(0u, MountedCount());
    EXPECT_EQ(0u, MergeLockOfSession(1));
}

TEST_F(MountTest, KilledMountProcessLeavesNothingThatBlocksTheNextMount) {
    const std::string mp = NewMountPoint("killed");
    nox_test::SignalPipe mounted;
    const pid_t child = nox_test::RunInChild([&] {
        wchar_t buffer[16] = {};
        const std::wstring m = plat::FromUtf8(mp);
        if (VDMount(TheBackups().root.c_str(), 1, kVolume, m.c_str(), buffer, 16, 1) != 0) return 1;
        mounted.Send();
        for (;;) ::pause();
    });
    mounted.CloseWriteEnd();
    ASSERT_TRUE(mounted.Receive());
    EXPECT_EQ(1u, MountedCount());
    ::kill(child, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));
    // The next mount, on the same mount point, takes the dead disk down first.
    std::wstring id;
    ASSERT_EQ(0u, Mount(1, mp, &id));
    ExpectFiles(TheBackups().first, mp);
    EXPECT_EQ(1u, MountedCount());
    EXPECT_EQ(0u, Dismount(id));
}

TEST_F(MountTest, AnotherProcessListsAndDismountsAMount) {
    const std::string mp = NewMountPoint("shared");
    nox_test::SignalPipe mounted, release;
    const pid_t child = nox_test::RunInChild([&] {
        wchar_t buffer[16] = {};
        const std::wstring m = plat::FromUtf8(mp);
        if (VDMount(TheBackups().root.c_str(), 1, kVolume, m.c_str(), buffer, 16, 1) != 0) return 1;
        mounted.Send();
        release.CloseWriteEnd();
        release.Receive();  // until the parent is done
        return 0;
    });
    mounted.CloseWriteEnd();
    ASSERT_TRUE(mounted.Receive());
    ASSERT_EQ(1u, MountedCount());
    VDMountSearch all{};
    std::vector<wchar_t> m(520);
    VDMountResultEntry entry{nullptr, nullptr, m.data(), 0};
    VDMountResult result{1, &entry};
    ASSERT_EQ(0u, VDQueryMntPoint(&all, &result));
    ExpectFiles(TheBackups().first, mp);
    EXPECT_EQ(0u, VDDismount(std::to_wstring(static_cast<int32_t>(entry.dwVolumeId)).c_str()));
    EXPECT_FALSE(plat::IsMountPoint(mp));
    EXPECT_EQ(0u, MountedCount());
    release.Send();
    EXPECT_EQ(0, nox_test::WaitChild(child));
    // The child's lock ended with it.
    EXPECT_EQ(0u, MergeLockOfSession(1));
}

// The encrypted session as JobClient asked for it: its images say so, no
// block holds the source's text in clear, and only its password restores it.
TEST_F(MountTest, EncryptedBackupThroughJobClientRestoresWithItsPasswordOnly) {
    const Backups& b = TheBackups();
    const std::string session = plat::ToUtf8(b.root) + "/VStore/S0000000003";
    const std::string disk = nox_test::ReadHostFile(session + "/disk0000000001.Nox");
    ASSERT_GT(disk.size(), 16384u);
    EXPECT_EQ(1, static_cast<unsigned char>(disk[88]) | (static_cast<unsigned char>(disk[89]) << 8));  // type
    EXPECT_EQ(2, static_cast<unsigned char>(disk[90]));                                                // algorithm
    const std::string marker = b.third.files[0].bytes;  // "sample disk 5, generation 3"
    ASSERT_NE(std::string::npos, nox_test::ReadHostFile(b.image).find(marker));
    for (const auto& e : std::filesystem::directory_iterator(session))
        EXPECT_EQ(std::string::npos, nox_test::ReadHostFile(e.path().string()).find(marker)) << e.path();
    BackupInfoRecord info;
    ASSERT_EQ(0u, ReadBackupInfoXml(plat::FromUtf8(session + "/BackupInfo.XML").c_str(), &info));
    EXPECT_EQ(L"65538", info.BackupDetail.EncryptType);
    EXPECT_FALSE(info.BackupDetail.EncryptPasswordHash.empty());

    // A wrong password cannot restore it.
    std::string text;
    const std::string wrong = folder_ + "/wrong.img";
    EXPECT_NE(0, RunTool({b.client, "restore", "--dest", plat::ToUtf8(b.root), "--session", "3", "--target", wrong,
                          "--password-stdin", "--quiet"},
                         &text, "not the password\n"));
    EXPECT_NE(std::string::npos, text.find("the password does not open session 3")) << text;
    EXPECT_FALSE(std::filesystem::exists(wrong));
    // The right one restores it equal; so does the key store's, without one.
    for (bool given : {true, false}) {
        const std::string target = folder_ + (given ? "/given.img" : "/kept.img");
        std::vector<std::string> args = {b.client,   "restore", "--dest", plat::ToUtf8(b.root), "--session", "3",
                                         "--target", target,    "--quiet"};
        if (given) args.insert(args.end(), {"--password-file", b.passwordFile});
        ASSERT_EQ(0, RunTool(args, &text)) << text;
        EXPECT_EQ(b.thirdDigest, nox_test::DigestOfDevice(target));
    }
    // The password reached no log and no plain copy of a job script.
    const std::u16string wide = u"mount pass 3";
    const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    for (const std::string& root : {nox_test::ProgramFolder(), plat::DataRoot()}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!it->is_regular_file() ||
                (it->path().extension() != ".Log" && it->path().extension() != ".log" && name != "JobScript.xml"))
                continue;
            const std::string bytes = nox_test::ReadHostFile(it->path().string());
            EXPECT_EQ(std::string::npos, bytes.find("mount pass 3")) << it->path();
            EXPECT_EQ(std::string::npos, bytes.find(utf16)) << it->path();
        }
    }
    // A password file others may read is refused before any job starts.
    ASSERT_EQ(0, ::chmod(b.passwordFile.c_str(), 0644));
    EXPECT_EQ(2, RunTool({b.client, "restore", "--dest", plat::ToUtf8(b.root), "--session", "3", "--target",
                          folder_ + "/open.img", "--password-file", b.passwordFile},
                         &text));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/open.img"));
    ASSERT_EQ(0, ::chmod(b.passwordFile.c_str(), 0600));
    // Wrong uses of the password options change nothing: a password file
    // without --encrypt, an empty password, both ways at once.
    const size_t before = SessionFolders(b.root);
    const std::string dest = plat::ToUtf8(b.root);
    EXPECT_EQ(2, RunTool({b.client, "backup", "--source", b.image, "--dest", dest, "--password-file", b.passwordFile},
                         &text));
    EXPECT_EQ(2, RunTool({b.client, "backup", "--source", b.image, "--dest", dest, "--encrypt"}, &text, "\n"));
    EXPECT_EQ(2, RunTool({b.client, "restore", "--dest", dest, "--session", "3", "--target", folder_ + "/both.img",
                          "--password-stdin", "--password-file", b.passwordFile},
                         &text, "mount pass 3\n"));
    EXPECT_EQ(before, SessionFolders(b.root));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/both.img"));
}

// A job record asking for encryption this build cannot write, started as the
// web service starts it, fails with its message and writes nothing: a
// backup of another encryption type, an encrypted copy of a session.
TEST_F(MountTest, UnsupportedEncryptionFailsTheJobAndWritesNothing) {
    const Backups& b = TheBackups();
    struct Case {
        const char* name;
        bool copy;
        const wchar_t* message;
    } cases[] = {
        {"backup of type 65539", false,
         L"encryption type 65539 is not one this build can write (it writes 65538, AES-256)"},
        {"encrypted copy", true, L"an encrypted copy of a session is not one this build writes"},
    };
    // The record is the engine's once it is handed over: its parts are allocated as it frees them.
    auto dup = [](const std::wstring& text) {
        auto* p = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
        if (p) std::wmemcpy(p, text.c_str(), text.size());
        return p;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = SessionFolders(b.root);
        const std::string copyTarget = folder_ + "/copy.img";
        uint32_t id = 0;
        ASSERT_TRUE(QxGetJobId(&id));
        _QXJOBSCRIPT r{};
        r.ulVersion = 1;
        r.ulShrMemID = id;
        r.nNodeItems = 1;
        r.pQxNodeList = static_cast<_QXNODE*>(std::calloc(1, sizeof(_QXNODE)));
        ASSERT_NE(nullptr, r.pQxNodeList);
        _QXNODE& node = *r.pQxNodeList;
        node.pwszNodeName = dup(L"node");
        r.pwszDestPath = dup(b.root);
        r.dwCompressionLevel = 1;
        DWORD launched = 0;
        if (c.copy) {
            node.ulSessNum = 1;
            node.pwszSessPath = dup(plat::FromUtf8(copyTarget));
            r.dwEncryptTypeCopySession = 0x10002;
            r.pwszEncryptPasswordCopySession = dup(L"copy pass");
            launched = QxCopy(&r, nullptr, nullptr);
        } else {
            r.usJobType = kJobTypeBackup;
            node.nVolumeApp = 1;
            node.pBackupVolumeList = static_cast<QXBACKUPVOL*>(std::calloc(1, sizeof(QXBACKUPVOL)));
            ASSERT_NE(nullptr, node.pBackupVolumeList);
            node.pBackupVolumeList->pwszVolName = dup(plat::FromUtf8(b.image));
            r.dwEncryptType = 0x10003;
            r.pwszEncryptPassword = dup(L"some pass");
            launched = QxBackup(&r);
        }
        ASSERT_TRUE(launched == kLaunchStarted || launched == kLaunchNoWaiter) << launched;
        IQxJobMonitor* monitor = nullptr;
        ASSERT_EQ(0u, CreateIJobMonitor(id, &monitor));
        _QXJOBMONITOR m{};
        for (int i = 0; i < 600; ++i) {
            ASSERT_EQ(0u, monitor->Read(&m));
            if (m.ulJobPhase == kJmPhaseEnded || m.ulJobPhase == kJmPhaseOtherEnded) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        monitor->Release();
        EXPECT_TRUE(m.ulJobPhase == kJmPhaseEnded || m.ulJobPhase == kJmPhaseOtherEnded) << m.ulJobPhase;
        EXPECT_NE(jobengine::kStatusFinished, m.ulJobStatus);
        EXPECT_EQ(std::wstring(c.message), plat::FromU16Field(m.wszText, 256));
        EXPECT_EQ(before, SessionFolders(b.root));
        EXPECT_FALSE(std::filesystem::exists(copyTarget));
    }
}

}  // namespace
