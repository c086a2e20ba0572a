// The session disk list (block metadata file and XML files), layout types,
// disk file chains, NT paths and the volume ID text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DiskList/ConfigFile.h"
#include "DiskList/DiskChain.h"
#include "Errors.h"
#include "LoopDisks.h"
#include "Module/MountSettings.h"
#include "Module/SessionLocks.h"
#include "Mount/MountWorker.h"
#include "PartitionedDisk.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

LayoutExtent At(uint64_t volumeOffset, DWORD signature = 1) { return {signature, 1 << 20, 1 << 20, volumeOffset}; }

TEST(VolumeLayout, TypesByExtentPlaces) {
    struct Case {
        std::vector<LayoutExtent> extents;
        DWORD type;
    } cases[] = {
        {{}, kLayoutNone},
        {{At(0)}, kLayoutSimple},
        {{At(0, 1), At(0, 2)}, kLayoutMirror},
        {{At(0), At(65536)}, kLayoutStriped},
        {{At(0), At(65537)}, kLayoutSpanned},
        {{At(0), At(65536), At(0)}, kLayoutParity},
        {{At(0), At(65536), At(131072)}, kLayoutStriped},
        {{At(0), At(65536), At(1 << 20)}, kLayoutSpanned},
        {{At(0), At(0), At(0)}, kLayoutNone},
    };
    for (const Case& c : cases) EXPECT_EQ(c.type, ClassifyVolumeLayout(c.extents)) << c.extents.size();
}

TEST(VolumeLayout, MirrorTakesTheDiskWithFewestExtents) {
    const std::vector<LayoutExtent> extents = {At(0, 7), At(0, 3), At(4096, 3), At(0, 5)};
    const auto taken = AddMirrorDisks(extents);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(5u, taken[0].diskSignature);  // 5 and 7 have one each: the lower signature
}

TEST(DiskChain, NtPathsAndDiskNumbers) {
    const std::pair<std::wstring, std::wstring> paths[] = {
        {L"", L""},
        {L"D:\\dest\\VStore", L"\\??\\D:\\dest\\VStore"},
        {L"\\\\nas\\share\\x", L"\\??\\UNC\\nas\\share\\x"},
        {L"\\\\?\\D:\\x", L"\\??\\D:\\x"},
        {L"\\\\?\\UNC\\nas\\share", L"\\??\\UNC\\nas\\share"},
        {L"/srv/dest", L"\\??\\/srv/dest"},
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(out, ToNtPath(in)) << plat::ToUtf8(in);
    EXPECT_EQ(12345u, DiskNumberFromFileName(L"D:\\S\\Disk0000012345.Nox"));
    EXPECT_EQ(7u, DiskNumberFromFileName(L"\\x\\d0a0b7.vhd"));
    EXPECT_EQ(0u, DiskNumberFromFileName(L"\\x\\Disk.Nox"));
    EXPECT_EQ(0xFFFFFFFFu, DiskNumberFromFileName(L"Disk0000000001.Nox"));
}

void WriteBytes(const std::string& path, const std::string& bytes) { nox_test::WriteHostFile(path, bytes); }

template <class T>
void Put(std::string& s, size_t at, T v) {
    if (s.size() < at + sizeof v) s.resize(at + sizeof v);
    std::memcpy(&s[at], &v, sizeof v);
}

// A block metadata file with one section: a skipped stream, then a layout
// stream per volume, then the end.
std::string CtfFile(const std::vector<std::pair<std::u16string, std::vector<LayoutExtent>>>& volumes) {
    std::string f(352, '\0');
    Put<uint32_t>(f, 0, 0xABBAABBAu);
    auto stream = [&](uint32_t cls, const std::string& data, uint32_t preceding) {
        std::string h(32, '\0');
        Put<uint32_t>(h, 0, 0xACCAACCAu);
        Put<uint32_t>(h, 4, 1);
        Put<uint64_t>(h, 12, data.size());
        Put<uint32_t>(h, 20, preceding);
        Put<uint32_t>(h, 24, cls);
        f += h + std::string(preceding, 'p') + data;
        f += std::string((4 - ((data.size() + preceding) & 3)) & 3, '\0');
    };
    stream(0x1234, "seven b", 3);
    for (const auto& [name, extents] : volumes) {
        std::string rec(656 + 560 * extents.size(), '\0');
        std::memcpy(&rec[0], name.data(), name.size() * 2);
        Put<uint32_t>(rec, 652, static_cast<uint32_t>(extents.size()));
        for (size_t i = 0; i < extents.size(); ++i) {
            const size_t x = 656 + 560 * i;
            Put<uint32_t>(rec, x + 524, extents[i].diskSignature);
            Put<uint64_t>(rec, x + 528, extents[i].diskOffset);
            Put<uint64_t>(rec, x + 536, extents[i].length);
            Put<uint64_t>(rec, x + 544, extents[i].volumeOffset);
        }
        stream(0xDADA0056u, rec, 0);
    }
    std::string end(32, '\0');
    Put<uint32_t>(end, 0, 0xACCAACCAu);
    Put<uint32_t>(end, 4, 0xADDA0011u);
    f += end;
    f.resize((f.size() + 511) / 512 * 512 + 512, '\0');
    return f;
}

TEST(ConfigFileCtf, FindsTheVolumeByExactName) {
    const std::string folder = nox_test::MakeTempFolder("ctf");
    const std::u16string upper = u"\\\\?\\Volume{ABCDEF01-0000-0000-0000-000000000001}\\";
    const std::u16string other = u"\\\\?\\Volume{ABCDEF01-0000-0000-0000-000000000002}\\";
    WriteBytes(
        folder + "/block0000000002.ctf",
        CtfFile({{other, {{9, 512, 4096, 0}}}, {upper, {{3, 1 << 20, 8 << 20, 0}, {4, 2 << 20, 8 << 20, 8 << 20}}}}));
    const std::wstring session = plat::FromUtf8(folder) + L"\\";
    ASSERT_TRUE(IsCtfPresent(session));
    const std::wstring name = plat::FromU16(upper);
    ConfigFile config(session, name);
    DWORD type = 0;
    config.GetDiskListFromCtf(&type);
    ASSERT_EQ(2u, config.Disks().size());
    EXPECT_EQ(kLayoutSpanned, type);
    EXPECT_EQ(session + L"Disk0000000003.Nox", config.Disks()[0].path);
    EXPECT_EQ(uint64_t{1} << 20, config.Disks()[0].offset);
    EXPECT_EQ(uint64_t{8} << 20, config.Disks()[1].length);

    std::wstring lower = name;
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    ConfigFile lowerCase(session, lower);
    lowerCase.GetDiskListFromCtf(&type);
    EXPECT_TRUE(lowerCase.Disks().empty());
}

TEST(ConfigFileCtf, DamagedFilesGiveNoDisks) {
    const std::string folder = nox_test::MakeTempFolder("ctfbad");
    const std::u16string name = u"\\\\?\\Volume{1}\\";
    std::string good = CtfFile({{name, {{3, 0, 4096, 0}}}});
    std::string wrongHeader = good;
    wrongHeader[0] = 0;
    std::string lyingCount = good;
    Put<uint32_t>(lyingCount, 352 + 32 + 12 + 32 + 652, 1000000);  // more extents than the record holds
    std::string hugeLength = good;
    Put<uint64_t>(hugeLength, 352 + 12, ~uint64_t{0} / 2);
    for (const std::string* bytes : {&wrongHeader, &lyingCount, &hugeLength, &good}) {
        WriteBytes(folder + "/block0000000002.ctf", bytes->substr(0, bytes == &good ? bytes->size() : bytes->size()));
        ConfigFile config(plat::FromUtf8(folder), plat::FromU16(name));
        DWORD type = 0;
        config.GetDiskListFromCtf(&type);
        EXPECT_EQ(bytes == &good ? 1u : 0u, config.Disks().size());
    }
    WriteBytes(folder + "/block0000000002.ctf", good.substr(0, 400));
    ConfigFile cut(plat::FromUtf8(folder), plat::FromU16(name));
    DWORD type = 0;
    cut.GetDiskListFromCtf(&type);
    EXPECT_TRUE(cut.Disks().empty());
}

TEST(ConfigFileXml, VolumeExtentsFromTheLayoutFile) {
    const std::string folder = nox_test::MakeTempFolder("xml");
    nox_test::WriteHostFile(folder + "/BackupInfo.XML",
                            "<BackupInfo><BackupDetail><RootItem GUID=\"\\\\?\\Volume{A}\"/>"
                            "<RootItem GUID=\"\\\\?\\Volume{B}\"/></BackupDetail></BackupInfo>");
    nox_test::WriteHostFile(folder + "/AdrConfigure.xml",
                            "<VuZidi><ClientServer><DiskLayout><VolumeProperty>"
                            "<Volume GuidPath=\"\\\\?\\Volume{A}\\\" VolumeId=\"1\" VolumeType=\"10\"/>"
                            "<Volume GuidPath=\"\\\\?\\Volume{B}\\\" VolumeId=\"2'\" VolumeType=\"11\"/>"
                            "</VolumeProperty><DiskProperty>"
                            "<Disk DiskId=\"0\" DiskSignature=\"5\"><DiskExtent VolumeId=\"1\" Offset=\"1048576\" "
                            "Size=\"2048\" DiskId=\"0\"/>"
                            "<DiskExtent VolumeId=\"2'\" Offset=\"0\" Size=\"512\" DiskId=\"0\"/></Disk>"
                            "<Disk DiskId=\"1\" DiskSignature=\"6\"><DiskExtent VolumeId=\"2'\" Offset=\"512\" "
                            "Size=\"512\" DiskId=\"1\"/></Disk>"
                            "</DiskProperty></DiskLayout></ClientServer></VuZidi>");
    const std::wstring session = plat::FromUtf8(folder);
    DWORD type = 0;
    ConfigFile a(session, L"\\\\?\\Volume{A}\\");
    a.GetDiskListFromXML(&type);
    ASSERT_EQ(1u, a.Disks().size());
    EXPECT_EQ(10u, type);
    EXPECT_EQ(session + L"\\Disk0000000005.Nox", a.Disks()[0].path);
    EXPECT_EQ(1048576u, a.Disks()[0].offset);
    EXPECT_EQ(2048u, a.Disks()[0].length);
    // Volume B: the extent at offset 0 is left out; a quote in an id is only text.
    ConfigFile b(session, L"\\\\?\\Volume{B}\\");
    b.GetDiskListFromXML(&type);
    ASSERT_EQ(1u, b.Disks().size());
    EXPECT_EQ(11u, type);
    EXPECT_EQ(session + L"\\Disk0000000006.Nox", b.Disks()[0].path);
    ConfigFile none(session, L"\\\\?\\Volume{C}\\");
    none.GetDiskListFromXML(&type);
    EXPECT_TRUE(none.Disks().empty());
}

// The two records a backup writes name the same extent for each volume of
// the disk: the volume layout block (block0000000002.ctf) and the
// information and layout files read together.
TEST(ConfigFileOfABackup, CtfAndXmlGiveEachVolumeItsExtent) {
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "mmd", "mcopy", "sfdisk"})
        if (nox_test::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string folder = nox_test::MakeTempFolder("backup");
    const std::string image = folder + "/disk.img";
    const std::vector<jobengine::DiskFile> files = jobengine::SampleDiskFiles(4, 1);
    std::string error, text;
    ASSERT_EQ(0u, jobengine::MakePartitionedDisk(plat::FromUtf8(image), 20, files, files, &error)) << error;
    ASSERT_EQ(0, nox_test::RunTool({nox_test::ProgramFolder() + "/JobEngine", "backup", "--source", image, "--dest",
                                    folder + "/dest", "--quiet"},
                                   &text))
        << text;
    const std::wstring session = plat::FromUtf8(folder) + L"\\dest\\VStore\\S0000000001\\";
    ASSERT_TRUE(IsCtfPresent(session));
    BackupInfoRecord info;
    ASSERT_EQ(0u, ReadBackupInfoXml((session + L"BackupInfo.XML").c_str(), &info));
    ASSERT_EQ(2u, info.BackupDetail.PartItems.size());
    for (const BackupInfoPartItem& part : info.BackupDetail.PartItems) {
        SCOPED_TRACE(plat::ToUtf8(part.GUID));
        for (bool ctf : {true, false}) {
            ConfigFile config(session, part.GUID + L"\\");
            DWORD type = 0;
            if (ctf)
                config.GetDiskListFromCtf(&type);
            else
                config.GetDiskListFromXML(&type);
            ASSERT_EQ(1u, config.Disks().size()) << (ctf ? "ctf" : "xml");
            EXPECT_EQ(kLayoutSimple, type);
            EXPECT_EQ(session + L"Disk0000000001.Nox", config.Disks()[0].path);
            EXPECT_EQ(std::stoull(part.Offset), config.Disks()[0].offset);
            EXPECT_EQ(std::stoull(part.Size), config.Disks()[0].length);
        }
    }
}

TEST(DiskChain, FileKindsAndTheOtherExtension) {
    const std::string folder = nox_test::MakeTempFolder("chain");
    nox_test::WriteHostFile(folder + "/Disk0000000001.vhd", std::string(1024, 'v'));
    nox_test::WriteHostFile(folder + "/native.Nox", std::string("ZQ.VDISK") + std::string(100, '\0'));
    nox_test::WriteHostFile(folder + "/short", "zq");
    const std::wstring f = plat::FromUtf8(folder);
    EXPECT_EQ(2u, IsMSVHD(f + L"/native.Nox"));
    EXPECT_EQ(1u, IsMSVHD(f + L"/Disk0000000001.vhd"));
    EXPECT_EQ(0u, IsMSVHD(f + L"/short"));
    EXPECT_EQ(0u, IsMSVHD(f + L"/missing"));
    std::vector<std::wstring> list;
    EXPECT_EQ(0u, GetParentDiskList(f + L"/Disk0000000001.Nox", &list));  // not differencing: ends there
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(f + L"/Disk0000000001.vhd", list[0]);
    list.clear();
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetParentDiskList(f + L"/Disk0000000002.Nox", &list));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetParentDiskList(f + L"/short", &list));
}

TEST(MountSettings, DefaultsAndValues) {
    EXPECT_EQ(300u, GetSetMountPathRetry());
    HKEY key = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\VDiskMount", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(0, plat::RegSetDword(key, L"SetMountPathRetry", 5));
    EXPECT_EQ(5u, GetSetMountPathRetry());
    ASSERT_EQ(0, plat::RegSetDword(key, L"SetMountPathRetry", 0));
    RegCloseKey(key);
    EXPECT_EQ(300u, GetSetMountPathRetry());
    EXPECT_EQ(0u, ReadMountSetting(L"NoUseUmdf"));
    EXPECT_FALSE(IsMbrOnlySystem());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, IsLocalFixedDrive(L"C"));
    EXPECT_EQ(0u, IsLocalFixedDrive(L"\\\\server\\share"));
    EXPECT_TRUE(GetLocalPathViaUncpath(L"\\x").empty());
    EXPECT_TRUE(GetLocalPathViaUncpath(L"D:\\dest").empty());
    EXPECT_TRUE(GetLocalPathViaUncpath(L"\\\\server").empty());
}

TEST(SessionLocks, UnknownKeysAndEmptyRoots) {
    EXPECT_EQ(ERROR_NOT_FOUND, UnLockSession(42));
    EXPECT_EQ(ERROR_NOT_FOUND, UnLockSession(0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, LockSession(L"", 1, 42));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, LockSession(nullptr, 1, 42));
    EXPECT_EQ(0u, HeldSessionLocks());
}

TEST(MountSponsor, NamesAndInvalidKinds) {
    VDMountSponsor s{};
    EXPECT_STREQ(L"Unknown", SponsorName(nullptr));
    s.dwSponsorType = 7;
    EXPECT_STREQ(L"Mount to Drive Letter", SponsorName(&s));
    s.dwSponsorType = 12;
    EXPECT_STREQ(L"Unknown", SponsorName(&s));
}

}  // namespace
