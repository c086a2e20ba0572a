// Disk and volume facts and the volume information document on real block
// devices: loop disks partitioned with sfdisk (GPT and MBR), partitions added
// with partx, file systems made with mkfs, compared with what lsblk and blkid
// report for the same devices. Needs root; everything is detached at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "BlockDevices.h"
#include "CoreApiTestSupport.h"
#include "CoreApiVolumes.h"
#include "Files.h"
#include "LoopDisks.h"
#include "Registry.h"
#include "Text.h"
#include "VolumeBrowse/VolumeInfoMgr.h"
#include "VolumeInformation.h"
#include "Volumes.h"
#include "Volumes/DiskFacts.h"
#include "Volumes/VolumeFacts.h"
#include "XMLFileMgr.h"

using namespace nsWriterMetadataManager;
using nox_test::LoopDisk;
using nox_test::RunTool;

namespace {

// Runs as a static initializer, since GoogleTest takes global environments only before
// RUN_ALL_TESTS starts. GoogleTest owns the object afterwards and deletes it itself.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// lsblk -b: name -> size in bytes, of a disk and its partitions.
std::map<std::string, uint64_t> Lsblk(const std::string& device) {
    std::string out;
    std::map<std::string, uint64_t> rows;
    // -n drops the heading and -r the tree characters, so each row is just a name and a number and
    // the stream loop below can read it. A failed run is recorded, but the rows read so far are
    // still returned.
    EXPECT_EQ(0, RunTool({"lsblk", "-b", "-n", "-r", "-o", "NAME,SIZE", device}, &out));
    std::istringstream in(out);
    std::string name;
    uint64_t size = 0;
    while (in >> name >> size) rows[name] = size;
    return rows;
}

// The position in WholeDiskNames() serves as the disk number that PhysicalDrivePath and
// GetDiskType take. A name that is not listed gives -1, which callers must check before using it.
int DiskNumberOf(const std::string& name) {
    const std::vector<std::string> disks = plat::WholeDiskNames();
    const auto it = std::find(disks.begin(), disks.end(), name);
    return it == disks.end() ? -1 : static_cast<int>(it - disks.begin());
}

// Takes the bare kernel name, such as "loop0p1", not "/dev/loop0p1"; callers holding a device path
// cut the first five characters. An empty result means that no listed volume lies on the device.
std::wstring VolumeOf(const std::string& device) {
    std::vector<plat::BlockVolume> volumes;
    EXPECT_EQ(ERROR_SUCCESS, plat::ListBlockVolumes(&volumes));
    for (const plat::BlockVolume& v : volumes)
        if (v.device == device) return L"\\\\?\\Volume" + v.guid + L"\\";
    return L"";
}

// How blkid's identity of a table is written: "1234abcd" for MBR, the GUID
// in lower case for GPT.
std::string IdentityText(const DiskIdentity& id) {
    // The longer form, a GUID, takes 36 characters and the final null, so 40 bytes hold either
    // text.
    char text[40];
    if (id.PartitionStyle == 0) {
        uint32_t signature = 0;
        // Copied in the byte order of the host: on a little-endian machine the bytes 78 56 34 12
        // become 0x12345678 and print as "12345678".
        std::memcpy(&signature, id.Id, 4);
        std::snprintf(text, sizeof text, "%08x", signature);
    } else {
        GUID g;
        std::memcpy(&g, id.Id, 16);
        std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                      g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    }
    return text;
}

// The file system type blkid's facts give.
DWORD ExpectedFsType(const std::map<std::string, std::string>& fs) {
    const auto type = fs.find("TYPE");
    if (type == fs.end()) return kFsTypeNone;
    if (type->second == "ntfs") return kFsTypeNtfs;
    // blkid says "vfat" for every width of FAT, so only VERSION tells FAT32 from the others. The
    // count() comes first because at() throws on a missing key; without a VERSION the answer is
    // kFsTypeFat.
    if (type->second == "vfat") return fs.count("VERSION") && fs.at("VERSION") == "FAT32" ? kFsTypeFat32 : kFsTypeFat;
    return kFsTypeOther;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves this function only;
// the calling test goes on.
void SetShowGuidPath(DWORD value) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"ShowVolGuidPath", value));
}

// A read-only mount of a partition, taken down when the guard goes.
class MountGuard {
public:
    bool Mount(const std::string& device, const std::string& folder) {
        std::string out;
        if (RunTool({"mount", "-o", "ro", device, folder}, &out) != 0) return false;
        // Stored only once the mount has succeeded, so that the destructor never unmounts a folder
        // this guard did not mount. One guard remembers one folder.
        folder_ = folder;
        return true;
    }
    ~MountGuard() {
        std::string out;
        if (!folder_.empty()) RunTool({"umount", folder_}, &out);
    }
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
};

struct Fixture {
    LoopDisk gpt, mbr;
    std::vector<std::string> partitions;  // every partition of both disks
    std::string unformatted;
};

// GPT: ext4, vfat, nothing, NTFS (or ext4 without mkfs.ntfs); MBR: ext4, vfat.
bool MakeFixture(Fixture* f, std::string* why) {
    // The second disk is attached only if the first one was, so the text in why belongs to the
    // first failure.
    if (!f->gpt.Attach(48, "label: gpt\nsize=8MiB\nsize=8MiB\nsize=4MiB\nsize=8MiB\n", why) ||
        !f->mbr.Attach(24, "label: dos\nsize=8MiB, type=83\nsize=8MiB, type=c\n", why))
        return false;
    // mkfs.ntfs is optional. The ext4 substitute keeps the label "gptntfs", and the tests take the
    // expected type from blkid, so they need no branch of their own.
    const bool ntfs = !nox_test::FindTool("mkfs.ntfs").empty();
    const std::vector<std::vector<std::string>> mkfs = {
        {"mkfs.ext4", "-q", "-L", "gptext4", f->gpt.Partition(1)},
        {"mkfs.vfat", "-n", "GPTFAT", f->gpt.Partition(2)},
        ntfs ? std::vector<std::string>{"mkfs.ntfs", "-Q", "-F", "-q", "-L", "gptntfs", f->gpt.Partition(4)}
             : std::vector<std::string>{"mkfs.ext4", "-q", "-L", "gptntfs", f->gpt.Partition(4)},
        {"mkfs.ext4", "-q", "-L", "mbrext4", f->mbr.Partition(1)},
        {"mkfs.vfat", "-n", "MBRFAT", f->mbr.Partition(2)},
    };
    for (const auto& argv : mkfs) {
        std::string out, err;
        if (RunTool(argv, &out, "", &err) != 0) {
            *why = argv[0] + " failed: " + err;
            return false;
        }
    }
    // Filled in last, after every mkfs has succeeded. The third GPT partition is listed too,
    // although no file system was made on it.
    f->partitions = {f->gpt.Partition(1), f->gpt.Partition(2), f->gpt.Partition(3),
                     f->gpt.Partition(4), f->mbr.Partition(1), f->mbr.Partition(2)};
    f->unformatted = f->gpt.Partition(3);
    return true;
}

// An empty text means the tests can run; otherwise it is the reason for skipping. mkfs.ntfs is not
// asked for here, as MakeFixture can do without it.
std::string Usable() {
    std::string why = nox_test::LoopDisksUsable();
    if (!why.empty()) return why;
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "lsblk", "blkid"})
        if (nox_test::FindTool(tool).empty()) return std::string(tool) + " is not installed";
    return "";
}

// The loop disks of each test, made afresh for it.
class VolumeDisks : public ::testing::Test {
protected:
    // Both a skip and a failed assertion in SetUp keep GoogleTest from running the test body, so
    // the tests may take a complete fixture for granted.
    void SetUp() override {
        const std::string why = Usable();
        if (!why.empty()) GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(MakeFixture(&f, &error)) << error;
    }
    Fixture f;
};

TEST_F(VolumeDisks, FactsEqualWhatLsblkAndBlkidReport) {
    std::vector<DiskIdentity> virtualDisks;
    ASSERT_EQ(0u, GetVirtualDiskSignatureByReg(&virtualDisks));
    for (LoopDisk* disk : {&f.gpt, &f.mbr}) {
        SCOPED_TRACE(disk->Device());
        const int number = DiskNumberOf(disk->Name());
        ASSERT_GE(number, 0);
        const auto sizes = Lsblk(disk->Device());
        const auto table = nox_test::BlkidProbe(disk->Device());
        uint64_t length = 0;
        EXPECT_EQ(0u, GetDiskLength(PhysicalDrivePath(number), &length));
        EXPECT_EQ(sizes.at(disk->Name()), length);
        uint32_t type = 0;
        EXPECT_EQ(0u, GetDiskType(number, &type));
        // at() throws if blkid found no partition table, which fails the test instead of comparing
        // against a default.
        EXPECT_EQ(table.at("PTTYPE") == "gpt" ? kDiskTypeBasicGpt : kDiskTypeBasicMbr, type);

        // Every partition lsblk shows is a volume of this disk, and no other one is.
        size_t partitions = 0;
        // lsblk lists the disk itself along with its partitions, so its own row is passed over.
        // The count is checked after the loop, since a listing without partitions would otherwise
        // pass with nothing compared.
        for (const auto& [name, size] : sizes) {
            if (name == disk->Name()) continue;
            ++partitions;
            SCOPED_TRACE(name);
            const std::wstring volume = VolumeOf(name);
            ASSERT_FALSE(volume.empty());
            std::vector<DiskExtent> extents;
            EXPECT_EQ(0u, GetVolumeDiskExtents(volume, &extents));
            ASSERT_EQ(1u, extents.size());
            EXPECT_EQ(static_cast<uint32_t>(number), extents[0].DiskNumber);
            EXPECT_EQ(size, static_cast<uint64_t>(extents[0].ExtentLength));
            std::vector<DiskIdentity> ids;
            // The return code is not looked at; the size check below shows whether exactly one
            // identity was found.
            GetDiskIdentitiesOfVolume(volume, &ids);
            ASSERT_EQ(1u, ids.size());
            EXPECT_EQ(table.at("PTUUID"), IdentityText(ids[0]));
            EXPECT_TRUE(IsVolumeOnVirtualDisk(volume, &virtualDisks));
            EXPECT_FALSE(IsVolumeOn2TDisk(volume.c_str()));
            uint32_t bus = 0, kind = 0, layout = 0, volumeType = 0;
            EXPECT_EQ(0u, GetDriveBusType(volume, &bus));
            EXPECT_EQ(BusTypeFileBackedVirtual, bus);
            EXPECT_EQ(0u, GetVolumeDriveKind(volume.c_str(), &kind));
            EXPECT_EQ(kDriveKindFixed, kind);
            EXPECT_EQ(0u, GetVolumeLayout(volume.c_str(), &layout));
            EXPECT_EQ(kLayoutSimple, layout);
            EXPECT_EQ(0u, GetVolumeType(volume, &volumeType));
            EXPECT_EQ(kVolumeTypeBasic, volumeType);

            // File system and label as blkid reads them from the device.
            const auto fs = nox_test::BlkidProbe("/dev/" + name);
            // Starts at a value that is no expected type: for the unformatted partition the call
            // must fail and still write kFsTypeNone.
            DWORD fsType = 99;
            const DWORD rc = QxGetFileSystemType(volume.c_str(), &fsType);
            EXPECT_EQ(ExpectedFsType(fs), fsType);
            EXPECT_EQ(fs.count("TYPE") ? 0u : ERROR_UNRECOGNIZED_VOLUME, rc);
            std::wstring label;
            // Success depends on a recognised file system, not on a label: a file system without
            // one gives true and an empty text, the unformatted partition gives false.
            EXPECT_EQ(fs.count("TYPE") != 0, GetVolumeLabel(volume, &label));
            EXPECT_EQ(fs.count("LABEL") ? fs.at("LABEL") : "", plat::ToUtf8(label));
            std::wstring mountPath = L"x";
            EXPECT_EQ(0u, GetShortestVolumePath(volume.c_str(), &mountPath));
            EXPECT_EQ(L"", mountPath);  // nothing mounts them
        }
        EXPECT_EQ(disk == &f.gpt ? 4u : 2u, partitions);
    }
}

TEST_F(VolumeDisks, VolumeInformationListsEveryVolumeOfTheDisks) {
    // One volume mounted: it has a mount path, which the light mode needs.
    const std::string folder = nox_test::MakeTempFolder("mnt");
    // Being local to the test body, the guard unmounts before the fixture member f and its loop
    // disks are destroyed, also when an assertion leaves the body early.
    MountGuard mounted;
    const bool haveMount = mounted.Mount(f.mbr.Partition(1), folder);

    SetShowGuidPath(0);
    const std::string file = nox_test::MakeTempFolder("browse") + "/volumes.xml";
    std::wstring path = plat::FromUtf8(file);
    // Here the pointer passed in names the file to write and points into path, which must stay
    // alive during the call. The light calls further down pass a null pointer instead and get text
    // that ReleaseBrowseInformation takes back.
    wchar_t* target = path.data();
    ASSERT_EQ(0u, BrowseVolumeInforamtion(&target, nullptr, 1, 1, nullptr));
    const int lint = nox_test::RunXmllint(file);
    if (lint != nox_test::kXmllintMissing) {
        EXPECT_EQ(0, lint);
    }
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &bytes));

    // Turns the document into a map from VolGUID to attributes, so a volume is found whatever its
    // place in the list. If two entries had the same GUID, the later one would replace the
    // earlier.
    auto parse = [](const std::wstring& text) {
        std::map<std::wstring, std::map<std::wstring, std::wstring>> out;
        CXMLFileMgr doc;
        EXPECT_EQ(0u, doc.Load(text.c_str(), XMLFILE_LOAD | XMLFILE_FROM_TEXT));
        std::vector<XmlNodePtr> nodes;
        doc.ReadNode(doc.DocumentNode(), L"/Volumes/VolumeInfo", nodes);
        for (XmlNodePtr n : nodes) {
            std::map<std::wstring, std::wstring> v;
            for (const wchar_t* a : {L"VolName", L"VolGUID", L"DispalyName", L"FSType", L"VolSubStatus", L"Capacity",
                                     L"IsShown", L"ReasonMsgID", L"VolStatus"})
                doc.ReadNodeAttribute(n, a, v[a]);
            out[v[L"VolGUID"]] = v;
        }
        return out;
    };
    const auto detail = parse(plat::FromUtf8(bytes));
    for (const std::string& partition : f.partitions) {
        SCOPED_TRACE(partition);
        // Cuts "/dev/": "/dev/loop0p1" becomes "loop0p1", the form VolumeOf compares with.
        const std::wstring volume = VolumeOf(partition.substr(5));
        ASSERT_EQ(1u, detail.count(volume)) << bytes;
        const auto& v = detail.at(volume);
        const auto fs = nox_test::BlkidProbe(partition);
        EXPECT_EQ(std::to_wstring(ExpectedFsType(fs)), v.at(L"FSType"));
        EXPECT_EQ(L"1", v.at(L"VolStatus"));
        EXPECT_EQ(L"0", v.at(L"IsShown"));  // on a virtual disk
        EXPECT_EQ(L"2", v.at(L"ReasonMsgID"));
        // VolSubStatus is a set of bits written as a decimal number. Only this bit is tested, so
        // other bits may be set as well.
        EXPECT_NE(0u, std::stoul(v.at(L"VolSubStatus")) & kVolVirtualDisk);
        if (haveMount && partition == f.mbr.Partition(1)) {
            EXPECT_EQ(plat::FromUtf8(folder + "/"), v.at(L"VolName"));
            EXPECT_NE(L"0", v.at(L"Capacity"));
        } else {
            EXPECT_EQ(volume, v.at(L"VolName"));
            // Without a mount path the label names the volume.
            EXPECT_EQ(plat::FromUtf8(fs.count("LABEL") ? fs.at("LABEL") : ""), v.at(L"DispalyName"));
        }
    }

    // The light mode: only what may be offered, by mount path, unless GUID paths are asked for.
    wchar_t* xml = nullptr;
    ASSERT_EQ(0u, BrowseVolumeInforamtion(&xml, nullptr, 0, 0, nullptr));
    // parse copies what it needs into its own strings, so it has to run before the text is
    // released, and its result stays valid afterwards.
    auto light = parse(xml ? xml : L"");
    ReleaseBrowseInformation(&xml);
    SetShowGuidPath(1);
    ASSERT_EQ(0u, BrowseVolumeInforamtion(&xml, nullptr, 0, 0, nullptr));
    auto lightGuid = parse(xml ? xml : L"");
    ReleaseBrowseInformation(&xml);
    SetShowGuidPath(0);
    for (const std::string& partition : f.partitions) {
        SCOPED_TRACE(partition);
        const std::wstring volume = VolumeOf(partition.substr(5));
        const bool isMounted = haveMount && partition == f.mbr.Partition(1);
        // With GUID paths off, only the mounted partition is expected, although the detailed
        // document gives it IsShown 0. With them on, every partition but the unformatted one is.
        EXPECT_EQ(isMounted ? 1u : 0u, light.count(volume));
        EXPECT_EQ(partition == f.unformatted ? 0u : 1u, lightGuid.count(volume));
    }
    // Without a mount the loop above expects an empty light listing and still passes, so the gap
    // is reported here.
    if (!haveMount) std::cerr << "mount is not allowed here: the mounted volume's light listing was not checked\n";
}

}  // namespace
