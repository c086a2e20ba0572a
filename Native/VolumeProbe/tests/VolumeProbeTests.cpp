/*
 * Checks the volume probe at three levels: whole runs on a made-up RAID host, single probe and
 * host-fact functions, and the real program on loop-device disks. In-process runs go through
 * RunIn, and ReadDetails parses the file a run left; VolumeWithDevice then ties a record back to
 * its block device. The current folder and the log belong to the process, so RunIn has to settle
 * both after a run. The loop test takes its expected figures from sfdisk, lsblk and blkid rather
 * than from the probe's own code, and skips where loop disks cannot be used.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "BlockDevices.h"
#include "Disks.h"
#include "FailingAllocations.h"
#include "FakeRaidHost.h"
#include "FaultFs.h"
#include "HostProbes.h"
#include "LoopDisks.h"
#include "OffhostDetailsReader.h"
#include "ProgramRun.h"
#include "R2VDLog.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"
#include "VolumeProbeApi.h"
#include "VolumeProbes.h"
#include "Volumes.h"

using namespace nox_test;
namespace reader = offhost_reader;

namespace {

// The file's strings are 16-bit units while wchar_t is 32 bits wide on Linux, so expected text is
// converted before it is compared. The narrow overload takes UTF-8.
std::u16string U16(const std::string& text) { return plat::ToU16(plat::FromUtf8(text)); }
std::u16string U16(const std::wstring& text) { return plat::ToU16(text); }

// Runs the program in this process as if it were "<folder>/<name>", with the
// current folder set to the same folder (where its log goes).
int RunIn(const std::string& folder, const std::string& name = "VolumeProbe") {
    // The checks here are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be
    // used in a function that returns int.
    char cwd[4096];
    EXPECT_TRUE(::getcwd(cwd, sizeof cwd));
    EXPECT_EQ(0, ::chdir(folder.c_str()));
    const int code = RunVolumeProbe(plat::FromUtf8(folder + "/" + name));
    // The run names its log relative to the current folder; later lines of
    // this process stay in the test's folder, never in the one it came from.
    ProbeLog().SetLogFile(plat::FromUtf8(folder + "/offhost-details.bin.log").c_str());
    EXPECT_EQ(0, ::chdir(cwd));
    return code;
}

// A missing file gives an empty File and exists set to false. A file that was cut short still
// parses as true, so a caller that needs the whole file has to check complete as well.
reader::File ReadDetails(const std::string& folder, bool* exists = nullptr) {
    struct stat st;
    const bool there = ::stat((folder + "/offhost-details.bin").c_str(), &st) == 0;
    if (exists) *exists = there;
    reader::File file;
    if (there) {
        EXPECT_TRUE(reader::Parse(ReadHostFile(folder + "/offhost-details.bin"), &file));
    }
    return file;
}

// Lists the host's volumes anew to turn a device name into its GUID, then looks for the record
// named after that GUID, without a final backslash. Null means that the device is not listed now
// or that the file has no record of it. The result points into file, so the caller must keep file
// alive and its volumes unchanged.
const reader::Volume* VolumeWithDevice(const reader::File& file, const std::string& device) {
    plat::BlockVolume v;
    std::vector<plat::BlockVolume> all;
    EXPECT_EQ(ERROR_SUCCESS, plat::ListBlockVolumes(&all));
    for (const plat::BlockVolume& b : all) {
        if (b.device != device) continue;
        for (const reader::Volume& r : file.volumes)
            if (r.name == U16(L"\\\\?\\Volume" + b.guid)) return &r;
    }
    return nullptr;
}

// The signature of a GPT disk, from the disk id's text as sfdisk prints it.
uint32_t HashOfGuidText(const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d[8] = {};
    // Eleven conversions: the three leading groups as whole numbers and the last eight bytes one
    // by one.
    EXPECT_EQ(11, std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2],
                              &d[3], &d[4], &d[5], &d[6], &d[7]));
    // The first three groups are stored low byte first and the last eight bytes in the order
    // printed: 0D5C6B3A-1E2F-4A5B becomes 3a 6b 5c 0d 2f 1e 5b 4a.
    uint8_t id[16] = {static_cast<uint8_t>(a),       static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
                      static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b),      static_cast<uint8_t>(b >> 8),
                      static_cast<uint8_t>(c),       static_cast<uint8_t>(c >> 8)};
    for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<uint8_t>(d[i]);
    // Reflected CRC-32 (0xEDB88320) seeded with the length, no final inversion.
    uint32_t h = 16;
    for (uint8_t byte : id) {
        // Eight shifts work out the table entry for this byte, so the expected value does not
        // depend on the table that HashDiskId walks.
        uint32_t t = (byte ^ h) & 0xFF;
        for (int k = 0; k < 8; ++k) t = (t & 1) ? (t >> 1) ^ 0xEDB88320u : t >> 1;
        h = (h >> 8) ^ t;
    }
    return h;
}

// googletest builds a new fixture for each test, so each one starts with its own fake host and an
// empty folder, and changes to either do not reach the next test.
class RaidHostRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = MakeTempFolder("probe"); }
    FakeRaidHost host_;
    std::string folder_;
};

}  // namespace

// ---- The file, on a made-up host of RAID volumes ----------------------------------------

TEST_F(RaidHostRun, SpannedStripedAndParityVolumes) {
    ASSERT_EQ(kProbeExitSuccess, RunIn(folder_));
    bool exists = false;
    const reader::File file = ReadDetails(folder_, &exists);
    ASSERT_TRUE(exists);
    ASSERT_TRUE(file.complete);
    // Four volumes, because sda and sdb hold only RAID members and do not count as volumes
    // themselves.
    ASSERT_EQ(4u, file.volumes.size());
    const int64_t mib = 1 << 20, k64 = 64 << 10;
    const uint32_t sig[3] = {0xAAAA0001u, 0xBBBB0002u, 0xCCCC0003u};
    // The lengths show how the types differ. md0 is the sum of its extents, 9216 + 19456 = 28672
    // KiB. md1 is three times 7 MiB, with logical offsets one 64 KiB step apart. md2 has three
    // extents of 3 MiB but a length of 6 MiB, since one extent's worth goes to parity. The extents
    // of the md volumes begin 1 MiB after the sector given in the first term.
    struct Want {
        const char* device;
        uint32_t type;
        int64_t length;
        std::vector<reader::Extent> extents;  // signature, physical, length, logical, 512, disk, bus, raid
    } wants[] = {
        {"sdc1", 1, 16384 * 512, {{sig[2], 2048 * 512, 16384 * 512, 0, 512, 2, 11, 0}}},
        {"md0",
         3,
         28672 * 1024,
         {{sig[0], 2048 * 512 + mib, 9216 * 1024, 0, 512, 0, 11, 0},
          {sig[1], 2048 * 512 + mib, 19456 * 1024, 9216 * 1024, 512, 1, 11, 0}}},
        {"md1",
         4,
         21 * mib,
         {{sig[0], 43008 * 512 + mib, 7 * mib, 0, 512, 0, 11, 0},
          {sig[1], 43008 * 512 + mib, 7 * mib, k64, 512, 1, 11, 0},
          {sig[2], 43008 * 512 + mib, 7 * mib, 2 * k64, 512, 2, 11, 0}}},
        {"md2",
         5,
         6 * mib,
         {{sig[0], 59392 * 512 + mib, 3 * mib, 0, 512, 0, 11, 1},
          {sig[1], 59392 * 512 + mib, 3 * mib, 0, 512, 1, 11, 1},
          {sig[2], 59392 * 512 + mib, 3 * mib, 0, 512, 2, 11, 1}}},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.device);
        const reader::Volume* v = VolumeWithDevice(file, w.device);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->fieldsZeroPadded);
        EXPECT_EQ(w.type, v->type);
        EXPECT_EQ(w.length, v->length);
        // The folder bit is masked out because it depends on being mounted, which among these
        // volumes only md0 is; it is checked on its own below.
        EXPECT_EQ(kVolumeFlagOtherFileSystem, v->flags & ~kVolumeFlagFolderMountPoint);
        ASSERT_EQ(w.extents.size(), v->extents.size());
        for (size_t i = 0; i < w.extents.size(); ++i) {
            SCOPED_TRACE(i);
            const reader::Extent& got = v->extents[i];
            EXPECT_TRUE(got.reservedZero);
            EXPECT_EQ(w.extents[i].signature, got.signature);
            EXPECT_EQ(w.extents[i].physicalOffset, got.physicalOffset);
            EXPECT_EQ(w.extents[i].length, got.length);
            EXPECT_EQ(w.extents[i].logicalOffset, got.logicalOffset);
            EXPECT_EQ(512u, got.sectorSize);
            EXPECT_EQ(w.extents[i].diskNumber, got.diskNumber);
            EXPECT_EQ(w.extents[i].busType, got.busType);
            EXPECT_EQ(w.extents[i].raid, got.raid);
        }
    }
    // The mounted spanned volume: its paths, its first path a folder.
    const reader::Volume* spanned = VolumeWithDevice(file, "md0");
    // ASSERT rather than EXPECT, since the lines after it read through the pointer and a null
    // would end the whole test program.
    ASSERT_TRUE(spanned);
    ASSERT_EQ(1u, spanned->mountPoints.size());
    EXPECT_EQ(U16(host_.Root() + "/spanned\\"), spanned->mountPoints[0]);  // always with a final backslash
    EXPECT_EQ(spanned->mountPoints[0], spanned->firstPath);
    EXPECT_EQ(kVolumeFlagFolderMountPoint, spanned->flags & kVolumeFlagFolderMountPoint);
    const reader::Volume* plain = VolumeWithDevice(file, "sdc1");
    // A volume that is not mounted still gets a record, with an empty first path and no mount
    // points.
    EXPECT_TRUE(plain->firstPath.empty());
    EXPECT_TRUE(plain->mountPoints.empty());
    EXPECT_EQ(0u, plain->bootVolume);
    EXPECT_EQ(0u, plain->usedBytes);

    // This is one value for the whole host, so a single volume of such a type is enough to set it,
    // even with the plain sdc1 beside it.
    EXPECT_EQ(1u, file.dynamicDisk) << "a spanned volume lies on dynamic disks";
    EXPECT_EQ(U16(plat::GetComputerName(true)), file.computerName);
    EXPECT_EQ(u"AMD64", file.cpuName);
    EXPECT_EQ(1u, file.is64Bit);
    EXPECT_EQ(0u, file.sqlWriter);
    EXPECT_EQ(0u, file.exchange);
    // The log: UTF-16LE lines, each ending in one CR LF.
    const std::wstring log = plat::FromUtf16LeBytes(ReadHostFile(folder_ + "/offhost-details.bin.log").data(),
                                                    ReadHostFile(folder_ + "/offhost-details.bin.log").size());
    EXPECT_NE(std::wstring::npos, log.find(L"Start collecting storage information\r\n"));
    EXPECT_NE(std::wstring::npos, log.find(L"is a RAID volume.\r\n"));
    // A message that already ends in a newline must not get a second line end; this sequence would
    // be the trace of an empty line.
    EXPECT_EQ(std::wstring::npos, log.find(L"\n\r\n"));
    EXPECT_NE(std::wstring::npos, log.find(L"End collecting storage information\r\n"));
}

TEST_F(RaidHostRun, SystemPartitionFromTheRegistry) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"SystemPartition", L"\\Device\\sdc1"));
    // The code is kept and checked only after the value has been deleted. An ASSERT before that
    // would leave the test early, and the value would mark sdc1 as the system volume in later
    // tests.
    const int code = RunIn(folder_);
    (void)RegDeleteValueW(key.get(), L"SystemPartition");
    ASSERT_EQ(kProbeExitSuccess, code);
    const reader::File file = ReadDetails(folder_);
    for (const char* device : {"sdc1", "md0", "md1", "md2"}) {
        const reader::Volume* v = VolumeWithDevice(file, device);
        ASSERT_TRUE(v);
        // The flag has to follow the one matching device, so the other three volumes are checked
        // for 0 as well.
        EXPECT_EQ(std::string(device) == "sdc1" ? 1u : 0u, v->systemVolume) << device;
    }
}

// One volume that cannot be described neither hides the others nor is hidden
// by them, wherever it comes in the order; the exit code tells.
TEST_F(RaidHostRun, OneVolumesFailureLeavesTheOthers) {
    for (const char* broken : {"sdc1", "md1", "md2"}) {
        SCOPED_TRACE(broken);
        const std::string device = host_.DevFolder() + "/" + broken;
        // Renaming the node makes opening this volume fail while the host still lists it, which is
        // the case of a volume that is known but cannot be described.
        ASSERT_EQ(0, ::rename(device.c_str(), (device + ".away").c_str()));
        const int code = RunIn(folder_);
        // The outputs start with values that no failing call should leave, so the null and the 0
        // expected below prove that the export wrote them.
        VolumeDiskExtentsRecord** records = reinterpret_cast<VolumeDiskExtentsRecord**>(1);
        DWORD count = 7;
        const DWORD status = VM_GetVolumeDiskExtents(&records, &count);
        // The node goes back before the first check on the results, so that a failed check cannot
        // leave the device missing for the next pass.
        ASSERT_EQ(0, ::rename((device + ".away").c_str(), device.c_str()));

        EXPECT_EQ(kProbeExitIncomplete, code);
        const reader::File file = ReadDetails(folder_);
        // A volume left out is not a file cut short: the count and the items agree, and only the
        // exit code tells that one is missing. The export differs, as it gives all volumes or
        // none.
        EXPECT_TRUE(file.complete);
        EXPECT_EQ(3u, file.volumes.size());
        EXPECT_EQ(nullptr, VolumeWithDevice(file, broken));
        // The export's contract: a failure and no records.
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), status);
        EXPECT_EQ(nullptr, records);
        EXPECT_EQ(0u, count);
        ::unlink((folder_ + "/offhost-details.bin").c_str());
    }
}

TEST_F(RaidHostRun, ExportsListAndFree) {
    VolumeDiskExtentsRecord** records = nullptr;
    DWORD count = 0;
    ASSERT_EQ(0u, VM_GetVolumeDiskExtents(&records, &count));
    ASSERT_EQ(4u, count);
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < count; ++i) {
        ASSERT_TRUE(records[i]);
        // The count is kept beside the vector, and the two have to agree for a caller that goes by
        // the count alone.
        EXPECT_EQ(records[i]->extentCount, records[i]->extents.size());
        names.push_back(records[i]->volumeName);
    }
    // The records belong to the caller until this call, which takes the same count that the export
    // returned.
    EXPECT_EQ(0u, VM_FreeVolumeDiskExtent(records, count));
    // A null list with a count above 0 is an error, not an empty list to be accepted quietly.
    EXPECT_EQ(0xFFFFFFFFu, VM_FreeVolumeDiskExtent(nullptr, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), VM_GetVolumeDiskExtents(nullptr, &count));
}

// An allocation failure inside the export gives 0xFFFFFFFF and no records; the
// export answers in full afterwards.
TEST_F(RaidHostRun, AnAllocationFailureGivesNoRecordsAndTheExportGoesOn) {
    VolumeDiskExtentsRecord** records = reinterpret_cast<VolumeDiskExtentsRecord**>(1);
    DWORD count = 7;
    DWORD status = 0;
    {
        // The inner block ends the failures before the checks run, because googletest and the
        // strings used there allocate memory too.
        nox_test::FailingAllocations failing;
        status = VM_GetVolumeDiskExtents(&records, &count);
    }
    EXPECT_EQ(0xFFFFFFFFu, status);
    EXPECT_EQ(nullptr, records);
    EXPECT_EQ(0u, count);

    ASSERT_EQ(0u, VM_GetVolumeDiskExtents(&records, &count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(0u, VM_FreeVolumeDiskExtent(records, count));
}

// A write that fails ends the file after the last whole item; the exit code says so.
TEST_F(RaidHostRun, AFailedWriteLeavesWholeItems) {
    // Items: count, then per volume record + mount points + extents, then 7 host items.
    for (uint64_t nth : {1u, 2u, 5u, 12u, 17u}) {
        // A full run has 22 items: the count, 4 volume records, 1 mount point, 1 + 2 + 3 + 3 = 9
        // extents and 7 host items. The passes thus cut the count itself (1), the first volume's
        // record (2), later volume items (5 and 12) and, past the 15 items before the host's, the
        // second host string (17).
        SCOPED_TRACE(nth);
        FaultFs fs;
        // The fault applies to the named file only, so the log can still be written during the
        // run.
        fs.ShortWrite(nth, FaultSpec::kHalf, ERROR_DISK_FULL, L"offhost-details.bin");
        int code = 0;
        {
            ScopedFs use(fs);
            code = RunIn(folder_);
        }
        EXPECT_EQ(kProbeExitIncomplete, code);
        reader::File file;
        const std::string bytes = ReadHostFile(folder_ + "/offhost-details.bin");
        // The result is not checked, because Parse also gives true for bytes that end early;
        // complete and itemsRead carry the answer.
        reader::Parse(bytes, &file);
        EXPECT_FALSE(file.complete);
        // The passes share one folder, so this also fails if a run leaves more of the previous
        // pass's file than its own whole items.
        EXPECT_EQ(nth - 1, file.itemsRead);
    }
}

TEST_F(RaidHostRun, NoVolumesNoFile) {
    // A host whose disks hold no volume: nothing is written, and the run says so.
    for (const char* md : {"md0", "md1", "md2"}) ::unlink((host_.Root() + "/sys/block/" + md).c_str());
    ::unlink((host_.Root() + "/sys/block/sdc").c_str());
    // A link that leads nowhere takes the place of the real one, so the disk's name is still there
    // but nothing can be read about it.
    ASSERT_EQ(0, ::symlink("/nonexistent", (host_.Root() + "/sys/block/sdc").c_str()));
    // sda and sdb hold only RAID members.
    WriteHostFile(folder_ + "/offhost-details.bin", "an earlier run's file");
    // The run has to give up before it opens the output for writing; opening it first would
    // already have emptied the earlier file.
    EXPECT_EQ(kProbeExitFailed, RunIn(folder_));
    EXPECT_EQ("an earlier run's file", ReadHostFile(folder_ + "/offhost-details.bin"));
}

TEST(VolumeProbeProgram, ProgramNames) {
    // Only the last part of the path counts, after trailing slashes are dropped, and it must match
    // in full and in case. An unknown name gives 0.
    const struct {
        const wchar_t* path;
        int type;
    } cases[] = {
        {L"/opt/nox/VolumeProbe", 2},
        {L"/opt/nox/VolumeProbe32", 1},
        {L"/opt/nox/volumeprobe", 0},
        {L"/opt/nox/VolumeProbe.bak", 0},
        {L"/opt/nox/VolumeProbe//", 2},
        {L"VolumeProbe", 2},
        {L"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.type, GetProgramType(c.path)) << plat::ToUtf8(c.path);
    const std::string folder = MakeTempFolder("probe-name");
    // A name that gives type 0 has to stop the run before any output, so the folder stays without
    // a details file.
    EXPECT_EQ(kProbeExitFailed, RunIn(folder, "volumeprobe"));
    struct stat st;
    EXPECT_NE(0, ::stat((folder + "/offhost-details.bin").c_str(), &st));
}

TEST(VolumeProbeProbes, VolumeTypesAndTheirStripeProbe) {
    FakeRaidHost host;
    const int64_t L = 300;
    using X = plat::VolumeExtent;
    // The lengths decide here. One extent must cover the volume exactly; two that each equal it
    // are a mirror; 100 + 200 = 300 is spanned, while 100 + 250 = 350 fits no type. Three of 150
    // add up to 450, and less one extent for parity that is 300, so the volume is RAID 5.
    const struct {
        std::vector<X> extents;
        int64_t length;
        uint32_t type;
    } cases[] = {
        {{{0, 0, L}}, L, VOLUME_TYPE_SIMPLE},
        {{{0, 0, L - 1}}, L, VOLUME_TYPE_UNKNOWN},
        {{{0, 0, L}, {1, 0, L}}, L, VOLUME_TYPE_MIRROR},
        {{{0, 0, 100}, {1, 0, 200}}, L, VOLUME_TYPE_SPANNED},
        {{{0, 0, 100}, {1, 0, 250}}, L, VOLUME_TYPE_UNKNOWN},
        {{{0, 0, 150}, {1, 0, 150}, {2, 0, 150}}, L, VOLUME_TYPE_RAID5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type, GetVolumeType(L"\\\\?\\GLOBALROOT\\Device\\sdc1", c.length, c.extents)) << c.type;
    // Equal extents summing to the length: the stripe probe decides.
    const auto check = [](const char* device, uint32_t want) {
        // An ASSERT in here returns from the lambda only, so a failure on one device does not keep
        // the other from being checked.
        const std::wstring path = L"\\\\?\\GLOBALROOT\\Device\\" + plat::FromUtf8(device);
        std::vector<X> extents;
        ASSERT_EQ(ERROR_SUCCESS, plat::GetVolumeDiskExtents(path, &extents));
        int64_t length = 0;
        ASSERT_EQ(ERROR_SUCCESS, plat::GetDeviceLength(path, &length));
        EXPECT_EQ(want, GetVolumeType(path, length, extents)) << device;
    };
    // The three 7 MiB extents add up to the 21 MiB length just as a spanned volume's would, so
    // lengths alone cannot tell the two apart.
    check("md1", VOLUME_TYPE_STRIPED);
    check("md0", VOLUME_TYPE_SPANNED);
}

TEST(VolumeProbeProbes, FlagsHashesAndSmallHelpers) {
    // Names compare with case, so "ntfs" falls to the bit for other file systems, as do the empty
    // name and "ext4". The FAT32 case expects two bits at once, the file system's and the
    // not-fixed one: 0x010 + 0x100 = 0x110.
    const struct {
        const wchar_t* fs;
        bool notFixed;
        uint32_t flags;
    } cases[] = {{L"NTFS", false, 0x040}, {L"ntfs", false, 0x001}, {L"FAT", false, 0x008}, {L"FAT32", true, 0x110},
                 {L"ReFS", false, 0x020}, {L"", false, 0x001},     {L"ext4", false, 0x001}};
    for (const auto& c : cases) {
        uint32_t flags = 0;
        GetFileSystemFlags(L"", L"\\\\?\\Volume{x}", c.fs, c.notFixed, &flags);
        EXPECT_EQ(c.flags, flags) << plat::ToUtf8(c.fs);
    }
    // These are the bytes as the disk holds them, with the first three groups low byte first; the
    // text passed below is the same id in printed form.
    const uint8_t id[16] = {0x3a, 0x6b, 0x5c, 0x0d, 0x2f, 0x1e, 0x5b, 0x4a,
                            0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d};
    EXPECT_EQ(HashOfGuidText("0D5C6B3A-1E2F-4A5B-8C9D-0E1F2A3B4C5D"), HashDiskId(id, 16));
    EXPECT_EQ(HashDiskId(id, 16), HashDiskId(id, 16)) << "stable for the same disk id";
    // An empty path stays empty, and a path that ends in either kind of slash is left as it is, so
    // a second call changes nothing.
    for (const auto& [in, out] :
         std::vector<std::pair<std::wstring, std::wstring>>{{L"", L""},
                                                            {L"C:", L"C:\\"},
                                                            {L"C:\\", L"C:\\"},
                                                            {L"/mnt/x/", L"/mnt/x/"},
                                                            {L"\\\\?\\Volume{a}", L"\\\\?\\Volume{a}\\"}}) {
        std::wstring p = in;
        EnsureTrailingSlash(p);
        EXPECT_EQ(out, p);
    }
    // Starts at 1 so that the 0 expected after the call must have been written by it.
    DWORD status = 1;
    EXPECT_TRUE(IsBootVolumePath(L"c:\\", &status));
    EXPECT_EQ(0u, status);
    EXPECT_TRUE(IsBootVolumePath(L"C:\\WINDOWS", &status));
    // The empty string is a prefix of any path, so it needs a rule of its own: without one, a
    // volume that has no path would count as the boot volume.
    EXPECT_FALSE(IsBootVolumePath(L"", &status));
    EXPECT_FALSE(IsBootVolumePath(L"D:\\", &status));
    EXPECT_FALSE(IsBootVolumePath(L"/", &status));
    // Starts with an entry to show that a refused call also empties the list, so no caller goes on
    // with old paths.
    std::vector<std::wstring> list{L"x"};
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetMntForVolumeGUID(L"", &list));
    EXPECT_TRUE(list.empty());
}

TEST(VolumeProbeHostFacts, InstalledProgramsAndExchange) {
    plat::RegKey key;
    const std::wstring base = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, base + L"\\{writer}"));
    // The stored name is in capitals and ends in a year. The first argument still finds it, since
    // it ignores case and need not cover the whole name; the second finds it only when the case
    // matches.
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"DisplayName", L"MICROSOFT SQL SERVER VSS WRITER 2019"));
    EXPECT_EQ(1u, FindInstalledProgram(L"Microsoft SQL Server VSS Writer", L"", true));
    EXPECT_EQ(0u, FindInstalledProgram(L"", L"SQL Server VSS Writer", true)) << "the part compares with case";
    EXPECT_EQ(1u, FindInstalledProgram(L"", L"SQL SERVER VSS", true));
    // With neither a name nor a part given nothing matches, although empty text is contained in
    // any name.
    EXPECT_EQ(0u, FindInstalledProgram(L"", L"", true));
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, (base + L"\\{writer}").c_str());

    // These two need a registry without Exchange keys, which is why both trees are deleted at the
    // end of the test.
    EXPECT_FALSE(IsExchangeInstalled());
    EXPECT_EQ(kExchangeNone, GetExchangeVersionCode());
    plat::RegKey setup;
    ASSERT_EQ(ERROR_SUCCESS, setup.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Exchange\\Setup"));
    // The 2003 key and the v14 key exist side by side from here on, so the result depends on which
    // check accepts first.
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(setup.get(), L"Services Version", 60));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(setup.get(), L"ServicePackBuild", 1));
    plat::RegKey v14;
    ASSERT_EQ(ERROR_SUCCESS, v14.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup"));
    for (const wchar_t* n : {L"MsiProductMajor", L"MsiProductMinor", L"MsiBuildMajor", L"MsiBuildMinor"})
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(v14.get(), n, std::wstring(n) == L"MsiProductMajor" ? 14 : 0));
    EXPECT_EQ(kExchange2010, GetExchangeVersionCode()) << "2003 with version 60 goes on to the newer checks";
    // With 65 the 2003 check accepts and its answer stands, although the v14 key is still there;
    // so that check has to come before the newer ones.
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(setup.get(), L"Services Version", 65));
    EXPECT_EQ(kExchange2003, GetExchangeVersionCode());
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Exchange");
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\ExchangeServer");
}

TEST(VolumeProbeHostFacts, DebugLevelAndLogLines) {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll");
    // The key has just been deleted, so the level read next is the default and not one left by an
    // earlier run.
    CR2VDLog log;
    EXPECT_EQ(9u, log.GetDebugLevel());
    plat::RegKey key;
    EXPECT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll", KEY_READ))
        << "reading the level creates the key";
    // Without a log file Write reports false and does no harm, so code may log before SetLogFile
    // was called.
    EXPECT_FALSE(log.Write(L"no file yet"));
    const std::string folder = MakeTempFolder("probe-log");
    const std::wstring path = plat::FromUtf8(folder + "/x.log");
    EXPECT_EQ(0u, log.SetLogFile(path.c_str()));
    EXPECT_TRUE(log.Write(L"one %s %d\n", L"line", 7));
    // The long text goes in as an argument and not as the format, so it is the formatted line that
    // outgrows the buffer.
    EXPECT_TRUE(log.Write(L"%s", std::wstring(5000, L'a').c_str()));
    const std::string bytes = ReadHostFile(folder + "/x.log");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_NE(0xFF, static_cast<unsigned char>(bytes[0])) << "no byte-order mark";
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data(), bytes.size());
    EXPECT_NE(std::wstring::npos, text.find(L"  one line 7\r\n"));
    const size_t second = text.find(L"\r\n") + 2;
    // The second line is measured from its start to the end of the file, so whatever stands before
    // the letters counts too. It holds one unit less than the buffer, plus two for the CR LF,
    // which must survive the cut.
    EXPECT_EQ(CR2VDLog::kLineUnits - 1 + 2, text.size() - second) << "a long line is cut to the buffer";
}

// ---- The real program on loop-device disks --------------------------------------------

namespace {

struct DumpRow {
    uint64_t start = 0, size = 0;
};
// sfdisk --dump: the label-id and each partition's start and size in sectors.
std::map<std::string, DumpRow> SfdiskDump(const std::string& device, std::string* labelId) {
    std::string out;
    EXPECT_EQ(0, RunTool({"sfdisk", "--dump", device}, &out));
    std::map<std::string, DumpRow> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("label-id: ", 0) == 0) *labelId = line.substr(10);
        const size_t colon = line.find(" : ");
        if (line.rfind("/dev/", 0) != 0 || colon == std::string::npos) continue;
        DumpRow r;
        const size_t s = line.find("start="), z = line.find("size=");
        r.start = std::stoull(line.substr(s + 6));
        r.size = std::stoull(line.substr(z + 5));
        rows[line.substr(5, colon - 5)] = r;
    }
    return rows;
}

// With -d only the device itself is listed, and -n leaves out the heading, so the output is a
// single number in bytes.
uint64_t LsblkBytes(const std::string& device) {
    std::string out;
    EXPECT_EQ(0, RunTool({"lsblk", "-b", "-d", "-n", "-o", "SIZE", device}, &out));
    return out.empty() ? 0 : std::stoull(out);
}

// The exit code is not checked, because blkid also fails when it finds no such tag. An empty
// result then means no recognised file system, which the loop test expects for a bare partition.
// With -p it reads the device itself and not its cache.
std::string BlkidValue(const std::string& device, const std::string& tag) {
    std::string out;
    RunTool({"blkid", "-p", "-s", tag, "-o", "value", device}, &out);
    return out.substr(0, out.find('\n'));
}

// The program and the platform library linked (or copied) into a folder of
// its own, so its file lands there and not in the build folder.
bool PlaceProgram(const std::string& folder, std::string* why) {
    for (const char* file : {"VolumeProbe", "libNoxPlatform.so"}) {
        const std::string from = ProgramFolder() + "/" + file, to = folder + "/" + file;
        // A hard link cannot cross file systems, and the temporary folder may be on another one
        // than the build; then the file is copied.
        if (::link(from.c_str(), to.c_str()) == 0) continue;
        std::string out;
        if (RunTool({"cp", from, to}, &out) != 0) {
            *why = "cannot place " + from;
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(VolumeProbeLoop, RecordsEqualWhatTheToolsSay) {
    const std::string why = LoopDisksUsable();
    if (!why.empty()) GTEST_SKIP() << why;
    const bool haveVfat = !FindTool("mkfs.vfat").empty(), haveExt4 = !FindTool("mkfs.ext4").empty();
    const bool haveNm = !FindTool("nm").empty();
    // Each partition starts 2048 sectors after the end of the one before: the first ends at 2048 +
    // 8192 = 10240 and the second starts at 12288. An offset worked out by adding up lengths would
    // therefore be wrong. Both label kinds use the same layout, so only the signature's source
    // differs.
    const char* scripts[] = {
        "label: dos\nlabel-id: 0x5eed1234\nstart=2048, size=8192, type=83\nstart=12288, size=20480, type=c\n"
        "start=34816, size=6144, type=83\n",
        "label: gpt\nlabel-id: 7B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D\nstart=2048, size=8192\nstart=12288, size=20480\n"
        "start=34816, size=6144\n",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        LoopDisk disk;
        std::string error, out;
        ASSERT_TRUE(disk.Attach(24, script, &error)) << error;
        // Partition 1 gets 2048-byte blocks and partition 2 clusters of 2 sectors, 2 * 512 = 1024
        // bytes, so the cluster sizes expected below differ from each other. Partition 3 stays
        // without a file system.
        if (haveExt4) {
            ASSERT_EQ(0, RunTool({"mkfs.ext4", "-q", "-b", "2048", disk.Partition(1)}, &out));
        }
        if (haveVfat) {
            ASSERT_EQ(0, RunTool({"mkfs.vfat", "-F", "32", "-s", "2", disk.Partition(2)}, &out));
        }
        // Taken after the file systems are made, so that a difference later can only come from the
        // time of the run.
        const std::string before = DigestOfDevice(disk.Device());
        const std::string folder = MakeTempFolder("probe-loop");
        std::string placeWhy;
        ASSERT_TRUE(PlaceProgram(folder, &placeWhy)) << placeWhy;
        std::string err;
        // The program's log goes to its current folder: the test's own.
        char cwd[4096];
        ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
        // The child process inherits the current folder, so it is changed just for the run and set
        // back before the checks.
        ASSERT_EQ(0, ::chdir(folder.c_str()));
        const int code = RunTool({folder + "/VolumeProbe"}, &out, "", &err);
        ASSERT_EQ(0, ::chdir(cwd));
        EXPECT_FALSE(ReadHostFile(folder + "/offhost-details.bin.log").empty());
        // Other users of this machine may attach or detach disks meanwhile; a
        // volume of theirs that vanished mid-run gives 2, never a lost file.
        EXPECT_TRUE(code == kProbeExitSuccess || code == kProbeExitIncomplete) << code << " " << err;
        EXPECT_EQ(before, DigestOfDevice(disk.Device())) << "the probe wrote to the disk";

        bool exists = false;
        const reader::File file = ReadDetails(folder, &exists);
        ASSERT_TRUE(exists);
        EXPECT_TRUE(file.complete);
        std::string labelId;
        const auto dump = SfdiskDump(disk.Device(), &labelId);
        ASSERT_EQ(3u, dump.size());
        const bool gpt = std::string(script).rfind("label: gpt", 0) == 0;
        // A GPT disk's signature is the hash of its id, while a DOS label's is the id itself;
        // stoul with base 16 accepts the leading 0x.
        const uint32_t signature =
            gpt ? HashOfGuidText(labelId) : static_cast<uint32_t>(std::stoul(labelId, nullptr, 16));
        for (int n = 1; n <= 3; ++n) {
            const std::string name = disk.Name() + "p" + std::to_string(n);
            SCOPED_TRACE(name);
            const reader::Volume* v = VolumeWithDevice(file, name);
            ASSERT_TRUE(v);
            const DumpRow row = dump.at(name);
            // The length is held against two sources, the kernel's size through lsblk and the
            // partition table through sfdisk.
            EXPECT_EQ(static_cast<int64_t>(LsblkBytes("/dev/" + name)), v->length);
            EXPECT_EQ(static_cast<int64_t>(row.size * 512), v->length);
            EXPECT_EQ(1u, v->type);
            ASSERT_EQ(1u, v->extents.size());
            const reader::Extent& x = v->extents[0];
            EXPECT_EQ(signature, x.signature);
            EXPECT_EQ(static_cast<int64_t>(row.start * 512), x.physicalOffset);
            EXPECT_EQ(static_cast<int64_t>(row.size * 512), x.length);
            EXPECT_EQ(0, x.logicalOffset);
            EXPECT_EQ(0u, x.raid);
            EXPECT_EQ(15u, x.busType) << "a file-backed virtual disk";
            plat::BlockDisk facts;
            // Disk numbers depend on what else is attached to the machine, so the number is turned
            // back into a name and not compared with a fixed value.
            ASSERT_EQ(ERROR_SUCCESS, plat::GetBlockDisk(x.diskNumber, &facts));
            EXPECT_EQ(disk.Name(), facts.name) << "the disk number names the loop device";
            // File-system bit and cluster size as blkid sees the file system.
            const std::string type = BlkidValue("/dev/" + name, "TYPE");
            const std::string version = BlkidValue("/dev/" + name, "VERSION");
            // The choice goes by what blkid finds and not by the partition's number, so it also
            // holds when a mkfs tool is missing and the partition stayed bare.
            if (type == "vfat" && version == "FAT32") {
                EXPECT_EQ(kVolumeFlagFat32, v->flags);
                EXPECT_EQ(1024u, v->clusterSize);
            } else {
                EXPECT_EQ(kVolumeFlagOtherFileSystem, v->flags) << type;
                // Without a file system there is no cluster size to report, and 0 stands for
                // unknown.
                EXPECT_EQ(type == "ext4" ? 2048u : 0u, v->clusterSize) << type;
            }
        }
        EXPECT_EQ(0u, file.dynamicDisk) << "basic disks only";
        std::string nm;
        if (haveNm) {
            // The two functions have to be in the program's dynamic symbol table, since that is
            // where a caller that loads it looks them up. The blank before each name in the search
            // pins the start of the name.
            EXPECT_EQ(0, RunTool({"nm", "-D", "--defined-only", folder + "/VolumeProbe"}, &nm));
            EXPECT_NE(std::string::npos, nm.find(" VM_GetVolumeDiskExtents"));
            EXPECT_NE(std::string::npos, nm.find(" VM_FreeVolumeDiskExtent"));
        }
    }
    // The skip comes after the loop, so all checks that were possible have run and their failures
    // stand; it only keeps a partial run from passing as a full one.
    if (!haveExt4 || !haveVfat || !haveNm)
        GTEST_SKIP() << "not all checked: mkfs.ext4 (e2fsprogs), mkfs.vfat (dosfstools) or nm (binutils) is not "
                        "installed";
}
