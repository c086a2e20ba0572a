// The boot code and partition table fix: CHS fields of the active entry for
// the Part's geometry on a disk object that reports another one, and the
// whole fix on disk images partitioned with sfdisk and formatted by offset
// with mkfs.vfat and mkfs.ntfs, checked with sfdisk --dump and by the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Boot/AdjustBootCfg.h"
#include "DataRoot.h"
#include "Hyperv/DrVolCallback.h"
#include "Ini.h"
#include "StandbyFuncsHyperV.h"
#include "VolInfo.h"
#include "Coding.h"
#include "Errors.h"
#include "HyperVDisk.h"
#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

// A disk in memory that reports 16 heads and 17 sectors per track.
class MemoryDisk : public IVDiskHyperV {
public:
    explicit MemoryDisk(size_t sectors) : data(sectors * 512, 0) {}
    void Release() override {}
    DWORD GetDiskGeometry(DISK_GEOMETRY* g) override {
        *g = DISK_GEOMETRY{static_cast<int64_t>(data.size() / 512 / 16 / 17), 12, 16, 17, 512};
        return 0;
    }
    DWORD ReadSectors(void* buffer, DWORD count, DWORD* done, uint64_t first) override {
        std::memcpy(buffer, data.data() + first * 512, count * 512);
        *done = count;
        return 0;
    }
    DWORD WriteSectors(const void* buffer, DWORD count, DWORD* done, uint64_t first) override {
        std::memcpy(data.data() + first * 512, buffer, count * 512);
        *done = count;
        ++writes;
        return 0;
    }
    std::vector<BYTE> data;
    int writes = 0;
};

void SetEntry(std::vector<BYTE>& mbr, int slot, BYTE boot, uint32_t first, uint32_t count) {
    BYTE* e = mbr.data() + 446 + slot * 16;
    e[0] = boot;
    e[4] = 7;
    plat::StoreLe<uint32_t>(e + 8, first);
    plat::StoreLe<uint32_t>(e + 12, count);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

TEST(BootFix, ActiveEntryChs) {
    const struct {
        uint32_t first, count;
        ChsAddress start, end;
    } cases[] = {
        {63, 16434432, {0, 1, 1}, {1022, 254, 63}},          // ends exactly at the last CHS sector
        {2048, 20000000, {0, 32, 33}, {1023, 254, 63}},      // ends beyond it
        {20000000, 4096, {1023, 254, 63}, {1023, 254, 63}},  // starts beyond it
        {2048, 61440, {0, 32, 33}, {3, 242, 47}},
    };
    for (const auto& c : cases) {
        MemoryDisk disk(1);
        SetEntry(disk.data, 0, 0x00, 1, 1);
        SetEntry(disk.data, 2, 0x80, c.first, c.count);
        std::vector<BYTE> before = disk.data;
        bool active = false;
        CAdjustBootCfg_HyperV fix;
        ASSERT_EQ(fix.UpdateDiskPartition(&disk, &active), 0u);
        EXPECT_TRUE(active);
        const BYTE* e = disk.data.data() + 446 + 32;
        ChsAddress s = DecodeChs(e + 1), t = DecodeChs(e + 5);
        EXPECT_EQ(s.cylinder, c.start.cylinder) << c.first;
        EXPECT_EQ(s.head, c.start.head) << c.first;
        EXPECT_EQ(s.sector, c.start.sector) << c.first;
        EXPECT_EQ(t.cylinder, c.end.cylinder) << c.first;
        EXPECT_EQ(t.head, c.end.head) << c.first;
        EXPECT_EQ(t.sector, c.end.sector) << c.first;
        // Only the six CHS bytes of the active entry change.
        for (size_t i = 0; i < 512; ++i) {
            bool chs = (i >= 446 + 32 + 1 && i <= 446 + 32 + 3) || (i >= 446 + 32 + 5 && i <= 446 + 32 + 7);
            if (!chs) {
                EXPECT_EQ(disk.data[i], before[i]) << "byte " << i;
            }
        }
    }
}

TEST(BootFix, NoActiveEntryAndNullDisk) {
    MemoryDisk disk(1);
    SetEntry(disk.data, 0, 0x00, 2048, 1000);
    std::vector<BYTE> before = disk.data;
    bool active = true;
    CAdjustBootCfg_HyperV fix;
    EXPECT_EQ(fix.UpdateDiskPartition(&disk, &active), 0u);
    EXPECT_FALSE(active);
    EXPECT_EQ(disk.data, before);
    EXPECT_EQ(disk.writes, 0);
    EXPECT_EQ(fix.UpdateDiskPartition(nullptr, &active), 0x80070057u);
}

// ---- Real disk images ----------------------------------------------------------------------------

// The tools below /usr/sbin and /sbin are found when the test runs as a user.
int RunTool(const std::string& command, std::string* output = nullptr) {
    return nox_test::RunCommand("PATH=$PATH:/usr/sbin:/sbin " + command, output);
}

bool Have(const char* tool) { return RunTool(std::string("command -v ") + tool) == 0; }

std::string ReadAt(const std::string& path, uint64_t offset, size_t len) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string out(len, '\0');
    f.read(out.data(), static_cast<std::streamsize>(len));
    out.resize(static_cast<size_t>(f.gcount()));
    return out;
}

// A sparse copy of an image, to compare with it later (cmp).
std::string Snapshot(const std::string& image) {
    std::string copy = image + ".before";
    EXPECT_EQ(RunTool("cp --sparse=always '" + image + "' '" + copy + "'"), 0);
    return copy;
}

bool SameFiles(const std::string& a, const std::string& b) { return RunTool("cmp -s '" + a + "' '" + b + "'") == 0; }

// A 64 MiB sparse image: one active FAT partition at 2048 (61440 sectors)
// and a second, inactive one after it.
std::string MakeImage() {
    std::string dir = nox_test::MakeTempFolder("disk");
    std::string image = dir + "/disk.img";
    std::string out;
    EXPECT_EQ(RunTool("truncate -s 64M '" + image + "'", &out), 0) << out;
    EXPECT_EQ(
        RunTool(
            "printf 'label: dos\\nstart=2048, size=61440, type=c, bootable\\nstart=63488, type=83\\n' | sfdisk -q '" +
                image + "'",
            &out),
        0)
        << out;
    return image;
}

TEST(BootFix, FatVolumeOnPartitionedImage) {
    if (!Have("sfdisk") || !Have("mkfs.vfat"))
        GTEST_SKIP() << "sfdisk or mkfs.vfat is missing (packages fdisk, dosfstools)";
    std::string image = MakeImage();
    std::string out, dumpBefore, dumpAfter;
    ASSERT_EQ(RunTool("mkfs.vfat --offset=2048 -g 64/32 '" + image + "' 30720", &out), 0) << out;
    ASSERT_EQ(RunTool("sfdisk --dump '" + image + "'", &dumpBefore), 0) << dumpBefore;
    const std::string bootBefore = ReadAt(image, 2048 * 512, 512);
    ASSERT_EQ(plat::LoadLe<uint16_t>(bootBefore.data() + 24), 32);
    ASSERT_EQ(plat::LoadLe<uint16_t>(bootBefore.data() + 26), 64);

    bool active = false;
    CAdjustBootCfg_HyperV fix;
    ASSERT_EQ(fix.AdjustVolumeOnDisk(plat::FromUtf8(image), 2048 * 512, L"{vol}", &active), 0u);
    EXPECT_TRUE(active);
    const std::string boot = ReadAt(image, 2048 * 512, 512);
    EXPECT_EQ(plat::LoadLe<uint16_t>(boot.data() + 24), 63);
    EXPECT_EQ(plat::LoadLe<uint16_t>(boot.data() + 26), 255);
    EXPECT_EQ(boot.substr(0, 24), bootBefore.substr(0, 24));
    EXPECT_EQ(boot.substr(28), bootBefore.substr(28));
    const std::string entry = ReadAt(image, 446, 16);
    EXPECT_EQ(static_cast<BYTE>(entry[0]), 0x80);
    EXPECT_EQ(entry.substr(1, 3), std::string("\x20\x21\x00", 3));  // C0 H32 S33
    EXPECT_EQ(entry.substr(5, 3), std::string("\xF2\x2F\x03", 3));  // C3 H242 S47
    ASSERT_EQ(RunTool("sfdisk --dump '" + image + "'", &dumpAfter), 0) << dumpAfter;
    EXPECT_EQ(dumpAfter, dumpBefore);

    // A second run finds 63 sectors per track and changes nothing at all.
    const std::string before = Snapshot(image);
    ASSERT_EQ(fix.AdjustVolumeOnDisk(plat::FromUtf8(image), 2048 * 512, L"{vol}", &active), 0u);
    EXPECT_TRUE(SameFiles(image, before));
}

TEST(BootFix, NtfsVolumeFormattedApart) {
    if (!Have("sfdisk") || !Have("mkfs.ntfs"))
        GTEST_SKIP() << "sfdisk or mkfs.ntfs is missing (packages fdisk, ntfs-3g)";
    std::string image = MakeImage();
    std::string part = fs::path(image).parent_path().string() + "/part.img";
    std::string out;
    ASSERT_EQ(RunTool("truncate -s 30M '" + part + "' && mkfs.ntfs -q -Q -F -p 2048 -H 16 -S 17 '" + part + "'", &out),
              0)
        << out;
    ASSERT_EQ(RunTool("dd if='" + part + "' of='" + image + "' bs=512 seek=2048 conv=notrunc,sparse status=none", &out),
              0)
        << out;
    const std::string bootBefore = ReadAt(image, 2048 * 512, 512);
    ASSERT_EQ(bootBefore.substr(3, 4), "NTFS");
    ASSERT_EQ(plat::LoadLe<uint16_t>(bootBefore.data() + 24), 17);

    bool active = false;
    CAdjustBootCfg_HyperV fix;
    ASSERT_EQ(fix.AdjustVolumeOnDisk(plat::FromUtf8(image), 2048 * 512, L"{ntfs}", &active), 0u);
    const std::string boot = ReadAt(image, 2048 * 512, 512);
    EXPECT_EQ(plat::LoadLe<uint16_t>(boot.data() + 24), 63);
    EXPECT_EQ(plat::LoadLe<uint16_t>(boot.data() + 26), 255);
    EXPECT_EQ(boot.substr(28), bootBefore.substr(28));
    EXPECT_EQ(ReadAt(image, 446 + 5, 3), std::string("\xF2\x2F\x03", 3));
}

TEST(BootFix, BootSectorWithSixtyThreeSectorsStaysAsItIs) {
    if (!Have("sfdisk") || !Have("mkfs.vfat"))
        GTEST_SKIP() << "sfdisk or mkfs.vfat is missing (packages fdisk, dosfstools)";
    std::string image = MakeImage();
    std::string out;
    ASSERT_EQ(RunTool("mkfs.vfat --offset=2048 -g 240/63 '" + image + "' 30720", &out), 0) << out;
    const std::string before = Snapshot(image);
    bool active = true;
    CAdjustBootCfg_HyperV fix;
    ASSERT_EQ(fix.AdjustVolumeOnDisk(plat::FromUtf8(image), 2048 * 512, L"{vol}", &active), 0u);
    EXPECT_FALSE(active);
    EXPECT_TRUE(SameFiles(image, before));
    // A disk file that cannot be opened, and a volume past the disk's end.
    EXPECT_EQ(fix.AdjustVolumeOnDisk(plat::FromUtf8(image + ".none"), 0, L"{x}", &active), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(fix.AdjustVolumeOnDisk(plat::FromUtf8(image), 1ull << 40, L"{x}", &active), 27u);
}

// ---- A Hyper-V standby machine's volumes -----------------------------------

constexpr const wchar_t* kBootVol = L"{AAAAAAAA-0000-4000-8000-000000000001}";
constexpr const wchar_t* kDataVol = L"{AAAAAAAA-0000-4000-8000-000000000002}";
constexpr const wchar_t* kSkipVol = L"{AAAAAAAA-0000-4000-8000-000000000003}";

// The session configuration of one MBR disk (signature 1234) with a marked
// boot volume at 1 MiB, an unmarked data volume after it, and a marked volume
// that was not backed up.
std::string AdrConfigureXml() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Adr BackupType="0">
  <SystemInfo ProcessorArchitecture="9" MajorVersion="6" MinorVersion="1" BuildNumber="7601"/>
  <DiskLayout>
    <Disk Number="0" Value2="0" PartitionStyle="1" Signature="1234" DiskGuid="{00000000-0000-0000-0000-000000000000}">
      <Extent VolumeGuid="{AAAAAAAA-0000-4000-8000-000000000002}" StartingOffset="32505856" Length="1048576" VolumeOffset="0"/>
      <Extent VolumeGuid="{AAAAAAAA-0000-4000-8000-000000000001}" StartingOffset="1048576" Length="31457280" VolumeOffset="0"/>
    </Disk>
  </DiskLayout>
  <Volumes>
    <Volume Guid="{AAAAAAAA-0000-4000-8000-000000000001}" Value1="1" Size="31457280" Name="C:\" Value2="1" BackedUp="1"/>
    <Volume Guid="{AAAAAAAA-0000-4000-8000-000000000002}" Value1="2" Size="1048576" Name="D:\" Value2="0" BackedUp="1"/>
    <Volume Guid="{AAAAAAAA-0000-4000-8000-000000000003}" Value1="3" Size="0" Name="E:\" Value2="1" BackedUp="0"/>
  </Volumes>
</Adr>
)";
}

std::wstring Backslashed(const std::string& host) {
    std::wstring w = plat::FromUtf8(host);
    for (size_t i = 1; i < w.size(); ++i)
        if (w[i] == L'/') w[i] = L'\\';
    return w;
}

// A standby machine whose snapshot runs on a fixed VHD of the FAT image in a
// session folder holding (or not) AdrConfigure.xml.
struct StandbyMachine {
    std::string root, vhd;
    std::wstring guid;
};

StandbyMachine MakeStandbyMachine(const std::wstring& guid, bool withConfig) {
    StandbyMachine m;
    m.guid = guid;
    std::string image = MakeImage();
    std::string out;
    EXPECT_EQ(RunTool("mkfs.vfat --offset=2048 -g 64/32 '" + image + "' 30720", &out), 0) << out;
    m.root = nox_test::MakeTempFolder("standby");
    const std::string session = m.root + "/VStore/S0000000004";
    fs::create_directories(session);
    m.vhd = session + "/disk0000001234.vhd";
    EXPECT_EQ(
        RunTool("qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on '" + image + "' '" + m.vhd + "'",
                &out),
        0)
        << out;
    fs::remove(image);
    if (withConfig) nox_test::WriteHostFile(session + "/AdrConfigure.xml", AdrConfigureXml());
    const std::wstring record = plat::FromUtf8(plat::DataRootFolder("HypervCtl")) + L"/" + guid + L".ini";
    EXPECT_EQ(plat::WritePrivateProfileString(L"VM", L"Image0", Backslashed(m.vhd), record), 0u);
    EXPECT_EQ(plat::WritePrivateProfileString(L"Snapshots", L"Snapshot0", L"SNAP-1", record), 0u);
    EXPECT_EQ(plat::WritePrivateProfileString(L"SNAP-1", L"Image0", Backslashed(m.vhd), record), 0u);
    return m;
}

bool HaveStandbyTools() { return Have("sfdisk") && Have("mkfs.vfat") && Have("qemu-img"); }

TEST(BootFixHyperV, VolumeRecordsOfTheConfiguration) {
    if (!HaveStandbyTools()) GTEST_SKIP() << "sfdisk, mkfs.vfat or qemu-img is missing (fdisk, dosfstools, qemu-utils)";
    StandbyMachine m = MakeStandbyMachine(L"BBBBBBBB-0000-4000-8000-000000000001", true);
    CDrVolCbImp cb;
    ASSERT_EQ(cb.Init(m.guid.c_str(), L""), 0u);
    const std::wstring cfg = plat::FromUtf8(m.root + "/VStore/S0000000004/AdrConfigure.xml");

    StandbyUtil::IVolInfo* info = nullptr;
    ASSERT_EQ(GetVolInfo(kBootVol, cfg.c_str(), &cb, &info), 0u);
    const StandbyUtil::VolInfoRecord* r = info->GetVolume();
    EXPECT_EQ(uint32_t{r->Flags}, 0u);
    ASSERT_EQ(uint32_t{r->ExtentCount}, 1u);
    const StandbyUtil::VolExtentRecord& e = StandbyUtil::ExtentsOf(r)[0];
    const std::wstring vhd = Backslashed(m.vhd);
    EXPECT_EQ(std::u16string(e.DiskPath), std::u16string(vhd.begin(), vhd.end()));
    EXPECT_EQ(uint32_t{e.DiskSignature}, 1234u);
    EXPECT_EQ(uint64_t{e.VolumeStart}, 1048576u);  // fields of a packed record: read by value
    EXPECT_EQ(uint64_t{e.OrderKey}, 0u);
    info->Release();

    ASSERT_EQ(GetVolInfo(kSkipVol, cfg.c_str(), &cb, &info), 0u);
    EXPECT_EQ(uint32_t{info->GetVolume()->Flags}, StandbyUtil::kVolNotBackedUp);
    EXPECT_EQ(uint32_t{info->GetVolume()->ExtentCount}, 0u);
    info->Release();
    EXPECT_EQ(GetVolInfo(L"{AAAAAAAA-0000-4000-8000-000000000009}", cfg.c_str(), &cb, &info), 2u);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(GetVolInfo(kBootVol, (cfg + L".none").c_str(), &cb, &info), 2u);
    EXPECT_EQ(GetVolInfo(kBootVol, nullptr, &cb, &info), 87u);
}

// The marked, backed-up volume gets 63/255 and the active entry its CHS
// fields; the unmarked one and the rest of the disk stay as they were.
TEST(BootFixHyperV, MarkedVolumesOfAStandbyMachine) {
    if (!HaveStandbyTools()) GTEST_SKIP() << "sfdisk, mkfs.vfat or qemu-img is missing (fdisk, dosfstools, qemu-utils)";
    StandbyMachine m = MakeStandbyMachine(L"BBBBBBBB-0000-4000-8000-000000000002", true);
    std::string dumpBefore, dumpAfter;
    ASSERT_EQ(RunTool("sfdisk --dump '" + m.vhd + "'", &dumpBefore), 0) << dumpBefore;
    const std::string bootBefore = ReadAt(m.vhd, 2048 * 512, 512);
    ASSERT_EQ(plat::LoadLe<uint16_t>(bootBefore.data() + 24), 32);
    const std::string dataBefore = ReadAt(m.vhd, 63488ull * 512, 4096);

    EXPECT_EQ(AdjustVolumeBootCode_HyperV(L"", L"SNAP-1"), 0x80070057u);
    EXPECT_EQ(AdjustVolumeBootCode_HyperV(m.guid.c_str(), L""), 0x80070057u);
    EXPECT_EQ(AdjustVolumeBootCode_HyperV(L"no-such-vm", L"SNAP-1"), 0xFFFFFFFEu);
    ASSERT_EQ(AdjustVolumeBootCode_HyperV(m.guid.c_str(), L"SNAP-1"), 0u);

    const std::string boot = ReadAt(m.vhd, 2048 * 512, 512);
    EXPECT_EQ(plat::LoadLe<uint16_t>(boot.data() + 24), 63);
    EXPECT_EQ(plat::LoadLe<uint16_t>(boot.data() + 26), 255);
    EXPECT_EQ(boot.substr(28), bootBefore.substr(28));
    const std::string entry = ReadAt(m.vhd, 446, 16);
    EXPECT_EQ(entry.substr(1, 3), std::string("\x20\x21\x00", 3));  // C0 H32 S33
    EXPECT_EQ(entry.substr(5, 3), std::string("\xF2\x2F\x03", 3));  // C3 H242 S47
    EXPECT_EQ(ReadAt(m.vhd, 63488ull * 512, 4096), dataBefore);
    ASSERT_EQ(RunTool("sfdisk --dump '" + m.vhd + "'", &dumpAfter), 0) << dumpAfter;
    EXPECT_EQ(dumpAfter, dumpBefore);
    // The footer is untouched: the file is still a fixed VHD of the same size.
    std::string info;
    ASSERT_EQ(RunTool("qemu-img info -f vpc '" + m.vhd + "'", &info), 0) << info;
    EXPECT_NE(info.find("64 MiB"), std::string::npos) << info;

    // A second run changes nothing at all.
    const std::string before = Snapshot(m.vhd);
    ASSERT_EQ(AdjustVolumeBootCode_HyperV(m.guid.c_str(), L"SNAP-1"), 0u);
    EXPECT_TRUE(SameFiles(m.vhd, before));

    // One volume at a time: an unknown volume and one not backed up are left alone.
    CAdjustBootCfg_HyperV fix;
    bool active = true;
    const std::wstring cfg = plat::FromUtf8(m.root + "/VStore/S0000000004/AdrConfigure.xml");
    EXPECT_EQ(
        fix.AdjustVolumeBootCode(m.guid.c_str(), L"", L"{AAAAAAAA-0000-4000-8000-000000000009}", cfg.c_str(), &active),
        0u);
    EXPECT_FALSE(active);
    EXPECT_EQ(fix.AdjustVolumeBootCode(m.guid.c_str(), L"", kSkipVol, cfg.c_str(), &active), 0u);
    EXPECT_EQ(fix.AdjustVolumeBootCode(L"no-such-vm", L"", kBootVol, cfg.c_str(), &active), 0xFFFFFFFFu);
    EXPECT_TRUE(SameFiles(m.vhd, before));
}

// A machine converted from a session of another hypervisor has no
// AdrConfigure.xml: nothing is touched.
TEST(BootFixHyperV, SessionWithoutConfiguration) {
    if (!HaveStandbyTools()) GTEST_SKIP() << "sfdisk, mkfs.vfat or qemu-img is missing (fdisk, dosfstools, qemu-utils)";
    StandbyMachine m = MakeStandbyMachine(L"BBBBBBBB-0000-4000-8000-000000000003", false);
    const std::string before = Snapshot(m.vhd);
    EXPECT_EQ(AdjustVolumeBootCode_HyperV(m.guid.c_str(), L"SNAP-1"), 0u);
    EXPECT_TRUE(SameFiles(m.vhd, before));
    (void)kDataVol;
}

}  // namespace
