// The mount exports: a session volume mounted through the browser provider
// (over VDiskMount) is listed, read and dismounted; the argument checks, the
// helpers of the mount manager and the backup information reader. The mounts
// need root, /dev/fuse, loop devices and the disk tools, and skip with the
// reason otherwise; every mount a case makes is taken down at its end, also
// when it fails.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Com.h"
#include "CoreApiMount.h"
#include "CoreApiTestSupport.h"
#include "DataRoot.h"
#include "Errors.h"
#include "FuseDiskFile.h"
#include "Helpers.h"
#include "LoopDevices.h"
#include "LoopDisks.h"
#include "Mount/MountMgr.h"
#include "Mount/SessInfoMgr.h"
#include "PartitionedDisk.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"
#include "VDiskMount.h"

namespace {

// Registered during static initialization so that the installation is set up before the first
// test; gtest owns the object.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

using nox_test::RunTool;
using QXMOUNTMGR::DestinationOfSessionFolder;
using QXMOUNTMGR::IsValidMountPoint;
using QXMOUNTMGR::SessionNumberOfSubPath;
using QXMOUNTMGR::ShortestMountPoint;

// ---- Helpers of the mount manager ----------------------------------------------------------------

TEST(MountHelpers, SessionNumbersOfSubPathsAndFolders) {
    // The digits are read as a decimal number without their leading zeros, so S0000000012 gives
    // 12.
    EXPECT_EQ(12u, SessionNumberOfSubPath(L"VStore\\S0000000012"));
    EXPECT_EQ(5u, SessionNumberOfSubPath(L"VStore\\S0000000005"));
    EXPECT_EQ(7u, SessionNumberOfSubPath(L"S0000000007"));  // read from the second character
    // With nothing after the backslash there are no digits to read, and the result is 0.
    EXPECT_EQ(0u, SessionNumberOfSubPath(L"VStore\\"));

    // A session folder splits into the part before VStore and the number in its last name. One
    // final separator of either kind is ignored. A text that does not split gives an empty
    // destination and the number 0.
    struct Case {
        const wchar_t* folder;
        const wchar_t* destination;
        DWORD number;
    } cases[] = {
        {L"D:\\dest\\VStore\\S0000000005", L"D:\\dest", 5},
        {L"D:\\dest\\VStore\\S0000000005\\", L"D:\\dest", 5},
        {L"\\\\nas\\share\\VStore\\S0000000031/", L"\\\\nas\\share", 31},
        {L"", L"", 0},
        {L"nobackslash", L"", 0},
    };
    for (const Case& c : cases) {
        // The outputs start with values no case expects, so the empty and 0 results show that the
        // helper writes them even when it finds nothing.
        std::wstring destination = L"x";
        DWORD number = 99;
        DestinationOfSessionFolder(c.folder, &destination, &number);
        EXPECT_EQ(std::wstring(c.destination), destination) << plat::ToUtf8(c.folder);
        EXPECT_EQ(c.number, number) << plat::ToUtf8(c.folder);
    }
}

TEST(MountHelpers, ShortestMountPointAtBackupTime) {
    struct Case {
        const wchar_t* list;
        const wchar_t* shortest;
    } cases[] = {
        {L"C:\\;D:\\mnt\\data\\;", L"C:\\"},
        {L"D:\\mnt\\data\\;E:\\;F:\\;", L"E:\\"},  // the first of equal length
        {L"D:\\mnt\\data\\", L"D:\\mnt\\data\\"},  // no ';': taken whole
        {L"", L""},
        {L"D:\\mnt\\data\\;E:", L"D:\\mnt\\data\\"},  // a last piece without ';' does not count
    };
    for (const Case& c : cases) EXPECT_EQ(std::wstring(c.shortest), ShortestMountPoint(c.list)) << plat::ToUtf8(c.list);
}

TEST(MountHelpers, MountPointCheck) {
    const std::string folder = nox_test::MakeTempFolder("mountpoint");
    // The folder gets a plain file and an empty subfolder, so a host path can be refused for being
    // a file as well as for being absent.
    nox_test::WriteHostFile(folder + "/file", "x");
    std::filesystem::create_directories(folder + "/empty");
    const std::wstring f = plat::FromUtf8(folder);
    // A drive is one character, then optionally a colon and a single backslash; a second backslash
    // is refused. Of the two control characters tried, 0x1e is refused and 0x1f accepted, which
    // fixes the lower bound. Any other text is taken as a host path and has to name an existing
    // folder, with or without a final slash.
    struct Case {
        std::wstring mountPoint;
        bool valid;
    } cases[] = {
        {L"E:", true},
        {L"E:\\", true},
        {L"E", true},
        {L"E:\\\\", false},
        {L"E*", false},
        {L"E?:", false},
        {L"", false},
        {L"\\", false},
        {L"\x1e:", false},
        {L"\x1f:", true},
        {f + L"/empty", true},
        {f + L"/empty/", true},
        {f + L"/missing", false},
        {f + L"/file", false},
        {f + L"/em|pty", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.valid, IsValidMountPoint(c.mountPoint)) << plat::ToUtf8(c.mountPoint);
    // The probe file is gone again.
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/empty"));
}

// ---- The backup information reader --------------------------------------------------------------

TEST(SessInfoReader, ReadsTheBackupInformationText) {
    SESSINFO_MGR::CSessInfoMgr reader(nullptr);
    BackupInfoRecord record;
    // The text mixes spellings on purpose: a root element in lower case, Volume beside volume,
    // true beside TRUE, and one volume GUID written twice with different case and with or without
    // the final backslash.
    const wchar_t* text =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><backupinfo Version=\"2.1\"><BackupName>nightly</BackupName>"
        L"<ServerInfo HostName=\"host1\" CPU=\"AMD64\" OS=\"10.0\" BootFirmware=\"UEFI\"/>"
        L"<TimeStamp><Date>2026-12-01</Date><Time>10:20:30</Time><CopyDate/></TimeStamp>"
        L"<BackupStatus Status=\"Finished\"/>"
        L"<BackupDetail ID=\"3\" SessGuid=\"{0A1B2C3D-1111-2222-3333-444455556666}\" IsFullMachine=\"true\" "
        L"TotalRawDataSizeWritten=\"123456789012\" BMRFlag=\"7\">"
        L"<RootItem Type=\"Volume\" GUID=\"\\\\?\\Volume{aa}\\\" MountPoints=\"C:\\;\" VolumeDataSizeB=\"1000\"/>"
        L"<RootItem Type=\"volume\" GUID=\"\\\\?\\Volume{AA}\" DisplayName=\"second\" VolumeDataSizeB=\"2000\"/>"
        L"<RootItem Type=\"volume\" GUID=\"\\\\?\\Volume{bb}\" DisplayName=\"data\" VolumeDataSizeB=\"3000\" "
        L"IsBootVolume=\"TRUE\"/>"
        L"<RootItem Type=\"Application\" GUID=\"SqlServerWriter\"/>"
        L"<PartItem DiskNo=\"0\" IsSystemVolume=\"TRUE\"/></BackupDetail></backupinfo>";
    ASSERT_EQ(0u, reader.ReadBackupInfoFromStr(text, record));
    EXPECT_EQ(L"2.1", record.Version);
    EXPECT_EQ(L"nightly", record.BackupName);
    EXPECT_EQ(L"UEFI", record.ServerInfo.BootFirmware);
    EXPECT_EQ(L"10:20:30", record.TimeStamp.Time);
    EXPECT_EQ(L"Finished", record.BackupStatus.Status);
    // Flags and numbers arrive as attribute text and are compared here as converted values, so
    // "true" has become 1.
    EXPECT_EQ(1u, record.BackupDetail.IsFullMachine);
    // The value is above 4294967295, so it would come back changed if it passed through 32 bits.
    EXPECT_EQ(123456789012u, record.BackupDetail.TotalRawDataSizeWritten);
    EXPECT_EQ(7u, record.BackupDetail.BMRFlag);
    // The reader does not merge items. The first two name the same volume once case and the final
    // backslash are ignored, yet both are kept, together with the Application item.
    ASSERT_EQ(4u, record.BackupDetail.RootItems.size());
    EXPECT_EQ(1u, record.BackupDetail.RootItems[2].IsBootVolume);
    ASSERT_EQ(1u, record.BackupDetail.PartItems.size());
    EXPECT_EQ(1u, record.BackupDetail.PartItems[0].IsSystemVolume);

    // Null text, empty text and a well-formed document with another root element all give 87,
    // ERROR_INVALID_PARAMETER. Text that is not well-formed XML gives 10, so a caller can tell the
    // two apart.
    BackupInfoRecord other;
    EXPECT_EQ(87u, reader.ReadBackupInfoFromStr(L"", other));
    EXPECT_EQ(87u, reader.ReadBackupInfoFromStr(nullptr, other));
    EXPECT_EQ(10u, reader.ReadBackupInfoFromStr(L"<BackupInfo><unclosed></BackupInfo>", other));
    EXPECT_EQ(87u, reader.ReadBackupInfoFromStr(L"<Other/>", other));
}

TEST(SessInfoReader, VolumeKeysIgnoreCaseAndTheFinalBackslash) {
    SESSINFO_MGR::SessDetail detail;
    // Entries have to be stored under VolumeKey, because the lookup compares normalized keys. Here
    // the stored text has the final backslash and small letters, and the text looked up has
    // neither.
    detail.volumes[SESSINFO_MGR::VolumeKey(L"\\\\?\\Volume{ab-cd}\\")] = {42, L"C:\\;"};
    SESSINFO_MGR::VolumeDetail found{7, L"unchanged"};
    SESSINFO_MGR::FindVolume(detail, L"\\\\?\\volume{AB-CD}", found);
    EXPECT_EQ(42u, found.dataSize);
    EXPECT_EQ(L"C:\\;", found.name);
    // A volume that is not found leaves the caller's record as it was, so callers can fill in
    // defaults before the lookup. The seeded 7 and "unchanged" show that.
    SESSINFO_MGR::VolumeDetail missing{7, L"unchanged"};
    SESSINFO_MGR::FindVolume(detail, L"\\\\?\\Volume{other}", missing);
    EXPECT_EQ(7u, missing.dataSize);
    EXPECT_EQ(L"unchanged", missing.name);
}

TEST(SessInfoReader, LeavesTheCallersComApartmentAsItFoundIt) {
    // COM initialization belongs to a thread, so the case runs on one of its own and cannot change
    // the apartment of the thread that runs the other tests. The join keeps the thread inside the
    // test.
    std::thread([] {
        // A thread of the apartment model keeps it; the read still runs.
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        SESSINFO_MGR::CSessInfoMgr reader(nullptr);
        SESSINFO_MGR::SessDetail detail;
        EXPECT_EQ(87u, reader.GetSessDetail(L"D:\\dest", 3, L"12345", detail));  // no such mounted disk
        // Asking for the other model fails only while the thread is still in its first apartment,
        // which shows that the read did not leave it. The failed call adds no count, so the single
        // CoUninitialize below balances the first CoInitialize.
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
        // A thread outside COM is outside again afterwards.
        EXPECT_EQ(87u, reader.ReadSessDetail(L"D:\\dest", 3, L"12345", detail));
        // S_OK means that COM was not initialized on this thread. Had the read left its own
        // initialization behind, the answer would be S_FALSE.
        EXPECT_EQ(S_OK, CoInitialize(nullptr));
        CoUninitialize();
    }).join();
}

// ---- Exports without a mount ------------------------------------------------------------------

TEST(MountExports, RefuseMissingArguments) {
    // The request and the record for the answer are both required; each call here lacks at least
    // one of them.
    EXPECT_EQ(87u, QxMountSession(nullptr, nullptr));
    MNT_REQUEST request{};
    EXPECT_EQ(87u, QxMountSession(&request, nullptr));
    // The counting exports return a number and have no room for an error code, so a refusal is a 0
    // with the reason in the last error. It is cleared before each call so that an old 87 cannot
    // satisfy the check.
    SetLastError(0);
    EXPECT_EQ(0u, QxGetMntInfoCount(nullptr, nullptr));
    EXPECT_EQ(87u, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0u, QxGetMntInfoCount(nullptr, L""));
    EXPECT_EQ(87u, GetLastError());
    // These exports return the code directly. Room for 0 records is refused in the same way as a
    // missing buffer or an empty sub path.
    MNT_INFO records[2] = {};
    EXPECT_EQ(87u, QxGetMntInfo(nullptr, L"VStore\\S0000000001", records, 0));
    EXPECT_EQ(87u, QxGetMntInfo(nullptr, L"", records, 2));
    SetLastError(0);
    EXPECT_EQ(0u, QxGetMntInfoForVolumeCount(nullptr, L"VStore\\S0000000001", nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_EQ(87u, QxGetMntInfoForVolume(nullptr, L"VStore\\S0000000001", L"v", nullptr, 1));
    EXPECT_EQ(87u, QxGetAllMntInfo(records, 0));
    EXPECT_EQ(87u, QxGetNoxBinTmpDir(nullptr, 10));
}

TEST(MountExports, SessionThatCannotBeFoundIsRefused) {
    // The destination exists but is empty, so the failure comes from the missing session and not
    // from a missing folder.
    const std::string dest = nox_test::MakeTempFolder("nosession");
    MNT_REQUEST request{};
    SetNetConnField(request.connection.szDestPath, plat::FromUtf8(dest).c_str());
    std::wcscpy(request.szSessionSubPath, L"VStore\\S0000000004");
    std::wcscpy(request.szVolumeName, L"\\\\?\\Volume{6d2b1c3e-0f4a-4c1b-9a57-1e719d89a647}");
    std::wcscpy(request.szMountPoint, L"E:");
    MNT_INFO info{};
    // A marker value that would be lost if the export cleared or filled the record before it
    // failed.
    info.dwFlags = 0x55;
    EXPECT_EQ(kMntSessionNotFound, QxMountSession(&request, &info));
    EXPECT_EQ(0x55u, info.dwFlags);  // the caller's record is not touched
}

TEST(MountExports, BinTempFolderOfTheInstallation) {
    wchar_t buffer[1024] = {};
    ASSERT_EQ(0u, QxGetNoxBinTmpDir(buffer, 1024));
    EXPECT_EQ(plat::FromUtf8(coreapi_test::InstallEnvironment::install) + L"\\BIN\\TEMP", std::wstring(buffer));
    // Room for five characters takes four of the path and the terminator, and the shortened text
    // still counts as success. The buffer starts full of x, so the terminator has to come from the
    // export.
    wchar_t small[5] = {L'x', L'x', L'x', L'x', L'x'};
    ASSERT_EQ(0u, QxGetNoxBinTmpDir(small, 5));
    EXPECT_EQ(4u, std::wcslen(small));
}

TEST(MountExports, SystemFacts) {
    // This export and QxCheckGrtSession report a bad argument as E_INVALIDARG, the HRESULT form of
    // error 87 (0x57), and not as the plain 87 of the mount exports.
    EXPECT_EQ(0x80070057u, QxCollectSystemInfo(nullptr));
    // Seeded with non-zero values to tell a field that is written as 0 from one that is not
    // written: the first keeps 0xAB and the two 7s become 0.
    SYSTEM_FACTS facts{0xAB, 7, 7};
    EXPECT_EQ(0u, QxCollectSystemInfo(&facts));
    EXPECT_EQ(0xABu, facts.dwReserved);
    EXPECT_EQ(0u, facts.dwDedupBackupSupport);
    EXPECT_EQ(0u, facts.dwOsFrom62In6);  // this host reports version 10.0
    GRT_OS_MATCH match{};
    EXPECT_EQ(0x80070057u, QxCheckGrtSession(L"", 1, &match));
    // The 5 is neither TRUE nor FALSE, so finding it afterwards shows that the failed call did not
    // write its output.
    BOOL skipped = 5;
    EXPECT_EQ(0xFFFFFFFFu, QxCGRTSkipDisk(nullptr, &skipped));
    EXPECT_EQ(5, skipped);
}

// ---- A mounted session volume ------------------------------------------------------------------

// The ext4 volume of the source disk, as its partition table names it.
const std::wstring kExt4Volume = std::wstring(L"\\\\?\\Volume") + jobengine::kExt4VolumeGuid;
// Points into kExt4Volume, so it has to stay below it: objects of one source file are initialized
// in the order of their definitions.
const wchar_t* const kVolume = kExt4Volume.c_str();

// Gives the first reason why mounts cannot be made here, or an empty text when they can. fusefat
// is not in the list because the ext4 volumes can be checked without it; the one case that needs
// it looks for it itself.
std::string WhyNot() {
    if (std::string why = nox_test::LoopDisksUsable(); !why.empty()) return why;
    if (std::string why = plat::FuseDiskFile::Unusable(); !why.empty()) return why;
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "mcopy", "mmd", "partx", "sfdisk"})
        if (nox_test::FindTool(tool).empty()) return std::string(tool) + " is not installed";
    return {};
}

// One full session of a partitioned disk, backed up through JobClient, with
// the facts its information file recorded.
struct Backup {
    std::string why;  // non-empty: the session could not be made
    std::wstring root;
    // The same set is written to both partitions of the disk, so it serves to check either volume
    // of session 1.
    std::vector<jobengine::DiskFile> files;
    std::vector<jobengine::DiskFile> secondFiles;  // of session 2, an incremental one
    BackupInfoRecord info;
    uint64_t volumeDataSize = 0;  // of the ext4 volume
};

// The static is built on the first call and shared by the cases of this program, since making a
// disk and two backups is slow. A failure is kept in why and not tried again. Callers get a const
// reference, because a change would reach the other cases.
const Backup& TheBackup() {
    static Backup b = [] {
        Backup out;
        if ((out.why = WhyNot()) != "") return out;
        const std::string dir = nox_test::MakeTempFolder("session");
        const std::string dest = dir + "/dest";
        const std::string image = dir + "/source.img";
        std::filesystem::create_directories(dest);
        out.root = plat::FromUtf8(dest);
        out.files = jobengine::SampleDiskFiles(9, 1);
        std::string error, text;
        // On failure the return uses the comma operator: it stores the reason in out.why and then
        // returns out itself. The other failing steps below do the same.
        if (DWORD rc = jobengine::MakePartitionedDisk(plat::FromUtf8(image), 32, out.files, out.files, &error))
            return out.why = error + " (" + std::to_string(rc) + ")", out;
        // The destination is new and empty, so this full backup becomes session 1, whose folder is
        // read next.
        if (RunTool({nox_test::ProgramFolder() + "/JobClient", "backup", "--source", image, "--dest", dest, "--full",
                     "--quiet"},
                    &text) != 0)
            return out.why = "JobClient: " + text, out;
        const std::wstring infoPath = out.root + L"/VStore/S0000000001/BackupInfo.XML";
        // The cases use RootItems[0] as the ext4 volume without looking again. This check is what
        // allows it.
        if (ReadBackupInfoXml(infoPath.c_str(), &out.info) != 0 || out.info.BackupDetail.RootItems.empty() ||
            out.info.BackupDetail.RootItems[0].GUID != kExt4Volume)
            return out.why = "the session does not record the disk's ext4 volume first", out;
        // The record keeps the size as text while MNT_INFO reports a number, so it is converted
        // once here.
        out.volumeDataSize = std::stoull(out.info.BackupDetail.RootItems[0].VolumeDataSizeB);
        out.secondFiles = jobengine::SampleDiskFiles(9, 2);
        // The same image path is written again with the second set of files, so the next run sees
        // the same source with changed contents. Without --full that run adds session 2, and
        // out.files still describes session 1.
        if (DWORD rc =
                jobengine::MakePartitionedDisk(plat::FromUtf8(image), 32, out.secondFiles, out.secondFiles, &error))
            return out.why = error + " (" + std::to_string(rc) + ")", out;
        if (RunTool({nox_test::ProgramFolder() + "/JobClient", "backup", "--source", image, "--dest", dest, "--quiet"},
                    &text) != 0)
            return out.why = "JobClient: " + text, out;
        return out;
    }();
    return b;
}

// Each case works in a fresh folder and enters its mounts in mounted_, which is the list TearDown
// cleans up from. A case that dismounts by itself removes its entry.
class MountedSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns before folder_ is set. TearDown still runs then and knows by the empty
        // folder_ that there is nothing to undo.
        if (!TheBackup().why.empty()) GTEST_SKIP() << TheBackup().why;
        folder_ = nox_test::MakeTempFolder("mounts");
    }
    void TearDown() override {
        if (folder_.empty()) return;  // skipped
        // Results are not checked here, because a case may have stopped at any point. The three
        // checks below decide instead: no loop device on the virtual disks, no entry in the host's
        // mount table and no mount in the exports' count. Later cases expect exact counts and need
        // this clean start.
        for (const auto& [name, signature] : mounted_) QxDismount(name.c_str(), signature);
        EXPECT_TRUE(plat::LoopDevicesOfFilesUnder(plat::DataRoot() + "/vdisks").empty());
        EXPECT_EQ(std::string::npos, nox_test::ReadHostFile("/proc/self/mounts").find(folder_));
        EXPECT_EQ(0u, QxGetAllMntInfoCount());
    }

    // Asks for the ext4 volume of session 1; cases that want another session, volume or
    // destination overwrite those fields afterwards.
    MNT_REQUEST Request(const std::string& mountPoint) const {
        MNT_REQUEST r{};
        SetNetConnField(r.connection.szDestPath, TheBackup().root.c_str());
        std::wcscpy(r.szSessionSubPath, L"VStore\\S0000000001");
        std::wcscpy(r.szVolumeName, kVolume);
        const std::wstring mp = plat::FromUtf8(mountPoint);
        // wcsncpy adds no terminator when it stops at 259 characters; the zeroed request supplies
        // it.
        std::wcsncpy(r.szMountPoint, mp.c_str(), 259);
        return r;
    }

    std::string folder_;
    // Mount point and disk signature, the two arguments that QxDismount takes.
    std::vector<std::pair<std::wstring, DWORD>> mounted_;
};

TEST_F(MountedSession, MountsReadOnlyListsAndDismounts) {
    const Backup& b = TheBackup();
    const std::string mp = folder_ + "/view";
    std::filesystem::create_directories(mp);
    const MNT_REQUEST request = Request(mp);
    MNT_INFO info{};
    ASSERT_EQ(0u, QxMountSession(&request, &info));
    // Entered before anything else is checked, so a fatal failure further down still leaves
    // TearDown able to dismount it.
    mounted_.push_back({plat::FromUtf8(mp), info.dwDiskSignature});

    // What the mount reports: the request's fields and the session's facts.
    EXPECT_EQ(kMntInfoValid, info.dwFlags);
    EXPECT_EQ(1u, info.dwSessionNumber);
    EXPECT_EQ(plat::FromUtf8(mp), std::wstring(info.szMountPoint));
    EXPECT_EQ(std::wstring(kVolume), std::wstring(info.szVolumeName));
    EXPECT_EQ(b.root, std::wstring(info.szDestination));
    EXPECT_EQ(b.info.TimeStamp.Date, std::wstring(info.szBackupDate));
    EXPECT_EQ(b.info.TimeStamp.Time, std::wstring(info.szBackupTime));
    // Without this, a size of 0 on both sides would satisfy the comparison that follows.
    EXPECT_LT(0u, b.volumeDataSize);
    EXPECT_EQ(b.volumeDataSize, info.ullVolumeDataSize);
    // Without mount points at backup time the volume goes by its display name.
    EXPECT_EQ(b.info.BackupDetail.RootItems[0].DisplayName, std::wstring(info.szBackupMountPoint));

    // Its files read back equal; it takes no writes.
    for (const auto& [rel, bytes] : b.files) EXPECT_EQ(bytes, nox_test::ReadHostFile(mp + "/" + rel)) << rel;
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(mp)) listed.push_back(e.path().filename().string());
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), "hello.txt"));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), "docs"));
    // These cases run as root, whom permission bits would not stop, so the failed open shows that
    // the mount itself takes no writes.
    EXPECT_LT(::open((mp + "/written.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);

    // The queries report it: all mounts, the session's, the volume's.
    EXPECT_EQ(1u, QxGetAllMntInfoCount());
    // There is room for three records and one mount. The marker in the second shows whether the
    // export writes past the records it has.
    MNT_INFO all[3] = {};
    all[1].dwFlags = 0x77;
    ASSERT_EQ(0u, QxGetAllMntInfo(all, 3));
    EXPECT_EQ(0x77u, all[1].dwFlags);  // beyond the mounts: untouched
    EXPECT_EQ(kMntInfoValid, all[0].dwFlags);
    EXPECT_EQ(info.dwDiskSignature, all[0].dwDiskSignature);
    EXPECT_EQ(1u, all[0].dwSessionNumber);
    EXPECT_EQ(plat::FromUtf8(mp), std::wstring(all[0].szMountPoint));
    EXPECT_EQ(std::wstring(kVolume), std::wstring(all[0].szVolumeName));
    EXPECT_EQ(b.root, std::wstring(all[0].szDestination));
    EXPECT_EQ(b.info.TimeStamp.Date, std::wstring(all[0].szBackupDate));
    EXPECT_EQ(b.volumeDataSize, all[0].ullVolumeDataSize);
    EXPECT_EQ(b.info.BackupDetail.RootItems[0].DisplayName, std::wstring(all[0].szBackupMountPoint));
    // The information file holds the GUID as text, so it is parsed before the bytes are compared.
    // The check of Data1 rules out a match between two zero GUIDs.
    const GUID sessGuid = WStrToGuid(b.info.BackupDetail.SessGuid);
    EXPECT_NE(0u, sessGuid.Data1);
    EXPECT_EQ(0, std::memcmp(&all[0].guidSession, &sessGuid, sizeof(GUID)));

    NET_CONN_INFO conn{};
    SetNetConnField(conn.szDestPath, b.root.c_str());
    EXPECT_EQ(1u, QxGetMntInfoCount(&conn, L"VStore\\S0000000001"));
    MNT_INFO one{};
    ASSERT_EQ(0u, QxGetMntInfo(&conn, L"VStore\\S0000000001", &one, 1));
    EXPECT_EQ(info.dwDiskSignature, one.dwDiskSignature);
    EXPECT_EQ(1u, QxGetMntInfoForVolumeCount(&conn, L"VStore\\S0000000001", kVolume));
    // A volume that is not mounted gives 0 with a last error of 0, unlike a missing argument,
    // which gives 0 with 87. Callers need the last error to tell the two apart.
    SetLastError(0);
    EXPECT_EQ(0u, QxGetMntInfoForVolumeCount(&conn, L"VStore\\S0000000001",
                                             L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}"));
    EXPECT_EQ(0u, GetLastError());
    ASSERT_EQ(0u, QxGetMntInfoForVolume(&conn, L"VStore\\S0000000001", kVolume, &one, 1));
    EXPECT_EQ(plat::FromUtf8(mp), std::wstring(one.szMountPoint));

    // The mounted disk and session queries see it.
    MOUNTED_DISK_LIST* disks = nullptr;
    ASSERT_EQ(0u, QxCQueryMountedDisk(&disks));
    ASSERT_NE(nullptr, disks);
    ASSERT_EQ(1u, disks->dwCount);
    EXPECT_EQ(L"1", std::wstring(disks->pDisks[0].pwszSessionNumber));
    EXPECT_EQ(std::wstring(kVolume), std::wstring(disks->pDisks[0].pwszVolumeName));
    EXPECT_EQ(plat::FromUtf8(mp), std::wstring(disks->pDisks[0].pwszMountName));
    EXPECT_EQ(0u, QxCFreeMountedDisk(disks));
    std::vector<MOUNTED_SESSION> sessions;
    ASSERT_EQ(0u, QxGetMntSess(sessions));
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(1u, sessions[0].dwSessionNumber);

    // The same volume mounted a second time elsewhere is a mount of its own;
    // the destination, written in another case, reads the same session facts.
    const std::string second = folder_ + "/second";
    std::filesystem::create_directories(second);
    MNT_REQUEST again = Request(second);
    const std::wstring upper = plat::ToUpper(b.root);
    SetNetConnField(again.connection.szDestPath, upper.c_str());
    MNT_INFO other{};
    // The result is not asserted: the checks of two mounts side by side run when this one
    // succeeds, and the case goes on with the first mount alone otherwise.
    const DWORD rc = QxMountSession(&again, &other);
    if (rc == 0) {
        mounted_.push_back({plat::FromUtf8(second), other.dwDiskSignature});
        EXPECT_NE(info.dwDiskSignature, other.dwDiskSignature);
        EXPECT_EQ(2u, QxGetAllMntInfoCount());
        EXPECT_EQ(2u, QxGetMntInfoForVolumeCount(&conn, L"VStore\\S0000000001", kVolume));
        MNT_INFO both[2] = {};
        ASSERT_EQ(0u, QxGetAllMntInfo(both, 2));
        for (const MNT_INFO& m : both) EXPECT_EQ(b.info.TimeStamp.Date, std::wstring(m.szBackupDate));
        MNT_INFO tooFew{};
        EXPECT_EQ(2u, QxGetAllMntInfo(&tooFew, 1));  // more mounts than room: nothing filled
        EXPECT_EQ(0u, tooFew.dwFlags);
    }

    // Dismounted: gone from every query and from the host.
    ASSERT_EQ(0u, QxDismount(plat::FromUtf8(mp).c_str(), info.dwDiskSignature));
    // The signature identifies the entry, as it differs between two mounts of the same volume.
    // What remains is dismounted with its result checked, and the cleared list leaves TearDown
    // nothing to repeat.
    std::erase_if(mounted_, [&](const auto& m) { return m.second == info.dwDiskSignature; });
    for (const auto& [name, signature] : mounted_) EXPECT_EQ(0u, QxDismount(name.c_str(), signature));
    mounted_.clear();
    EXPECT_EQ(0u, QxGetAllMntInfoCount());
    EXPECT_EQ(std::string::npos, nox_test::ReadHostFile("/proc/self/mounts").find(mp));
    // The folder stays after the dismount, but the file seen through the mount must be gone from
    // it.
    EXPECT_FALSE(std::filesystem::exists(mp + "/hello.txt"));
    // A mount that is no longer there dismounts as done.
    EXPECT_EQ(0u, QxDismount(plat::FromUtf8(mp).c_str(), info.dwDiskSignature));
}

// Each volume of each session, the full and the incremental one, mounted
// through the exports, holds the files its disk held at that session.
TEST_F(MountedSession, EveryVolumeOfEverySessionHoldsItsFiles) {
    const Backup& b = TheBackup();
    // A missing fusefat leaves out the FAT volume and nothing else, so the ext4 volumes of both
    // sessions are still compared.
    const bool fat = !nox_test::FindTool("fusefat").empty();
    const std::wstring fatVolume = std::wstring(L"\\\\?\\Volume") + jobengine::kFatVolumeGuid;
    for (DWORD session : {1u, 2u}) {
        for (const std::wstring& volume : {kExt4Volume, fatVolume}) {
            if (volume == fatVolume && !fat) continue;  // no FUSE driver for FAT here
            SCOPED_TRACE(plat::ToUtf8(volume) + " of session " + std::to_string(session));
            const std::string mp = folder_ + "/s" + std::to_string(session) + (volume == fatVolume ? "fat" : "ext4");
            std::filesystem::create_directories(mp);
            MNT_REQUEST request = Request(mp);
            // The number is padded to ten digits as in the folder names on disk: session 2 gives
            // VStore\S0000000002.
            const std::wstring sub = plat::Format(L"VStore\\S%010u", session);
            std::wcscpy(request.szSessionSubPath, sub.c_str());
            std::wcscpy(request.szVolumeName, volume.c_str());
            MNT_INFO info{};
            ASSERT_EQ(0u, QxMountSession(&request, &info));
            mounted_.push_back({plat::FromUtf8(mp), info.dwDiskSignature});
            EXPECT_EQ(session, info.dwSessionNumber);
            for (const auto& [rel, bytes] : session == 1 ? b.files : b.secondFiles)
                EXPECT_EQ(bytes, nox_test::ReadHostFile(mp + "/" + rel)) << rel;
            // docs/new.txt belongs to the second set of files only. Seeing it in session 1, or
            // missing it in session 2, would mean that the mount shows the wrong session's data.
            EXPECT_EQ(session == 2, std::filesystem::exists(mp + "/docs/new.txt"));
            EXPECT_EQ(0u, QxDismount(plat::FromUtf8(mp).c_str(), info.dwDiskSignature));
            // Each mount is taken down before the next is made, so its entry is the last one.
            mounted_.pop_back();
        }
    }
    // Comes after the loop, so that the ext4 checks have run. A failure recorded there still makes
    // the case fail; the skip only marks the part left out.
    if (!fat) GTEST_SKIP() << "the ext4 volumes were checked, not the FAT one: fusefat is not installed";
}

TEST_F(MountedSession, NothingMountedListsNothing) {
    // Cleared first, so that the 0 below reads as no mounts and not as an error.
    SetLastError(0);
    EXPECT_EQ(0u, QxGetAllMntInfoCount());
    EXPECT_EQ(0u, GetLastError());
    MOUNTED_DISK_LIST* disks = nullptr;
    // With nothing mounted the caller still gets a list, with a count of 0, and has to free it
    // like any other.
    ASSERT_EQ(0u, QxCQueryMountedDisk(&disks));
    ASSERT_NE(nullptr, disks);
    EXPECT_EQ(0u, disks->dwCount);
    EXPECT_EQ(0u, QxCFreeMountedDisk(disks));
    // Starts with one entry of the caller's own to show that the export does not empty the vector:
    // the size stays 1.
    std::vector<MOUNTED_SESSION> sessions{{9, L"kept"}};
    EXPECT_EQ(0u, QxGetMntSess(sessions));
    EXPECT_EQ(1u, sessions.size());
}

TEST_F(MountedSession, BadMountPointsAreRefusedBeforeTheProvider) {
    // Two malformed drive texts and a host folder that does not exist. The request is otherwise
    // the one that mounts, so the mount point is the reason for 161, ERROR_BAD_PATHNAME.
    for (const char* mp : {"E:\\\\", "E*", "/no/such/folder/here"}) {
        const MNT_REQUEST request = Request(mp);
        MNT_INFO info{};
        EXPECT_EQ(161u, QxMountSession(&request, &info)) << mp;
    }
}

}  // namespace
