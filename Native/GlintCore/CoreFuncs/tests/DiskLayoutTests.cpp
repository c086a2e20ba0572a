// A session's disk layout as flat records (extents per volume, volume facts)
// and the disk layout file of a virtual standby machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostFacts/DiskLayout.h"
#include "HostFacts/VolumeMgr.h"
#include "Sessions/tests/SessTestSupport.h"

namespace {

using dest_test::AddSession;

constexpr const char* kGuidA = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kGuidB = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
constexpr const char* kDiskGuid = "{01234567-89ab-cdef-0123-456789abcdef}";

// Builds a layout in which volume A spans two disks in reverse: its first 1000 units lie on disk 1
// and the following 500 on disk 0, so disk order and volume order disagree. Disk 0 is identified
// by a signature, disk 1 by a GUID. Volume B lies on a disk of partition style 0 and has no
// cluster size, which covers the cases without extents and without clusters.
std::string Layout() {
    return std::string("<?xml version=\"1.0\"?><Adr BackupType=\"Full\"><DiskLayout>") +
           "<Disk Number=\"0\" Value2=\"7\" PartitionStyle=\"1\" Signature=\"4660\">"
           "<Extent VolumeGuid=\"" +
           kGuidA +
           "\" StartingOffset=\"1048576\" Length=\"500\" VolumeOffset=\"1000\"/>"
           "</Disk>"
           "<Disk Number=\"1\" Value2=\"8\" PartitionStyle=\"2\" DiskGuid=\"" +
           kDiskGuid +
           "\">"
           "<Extent VolumeGuid=\"" +
           kGuidA +
           "\" StartingOffset=\"2097152\" Length=\"1000\" VolumeOffset=\"0\"/>"
           "</Disk>"
           "<Disk Number=\"2\" Value2=\"9\" PartitionStyle=\"0\">"
           "<Extent VolumeGuid=\"" +
           kGuidB +
           "\" StartingOffset=\"0\" Length=\"10\" VolumeOffset=\"0\"/>"
           "</Disk></DiskLayout><Volumes>"
           "<Volume Guid=\"" +
           kGuidA +
           "\" Value1=\"3\" Size=\"67112960\" Size2=\"100\" TypeCode=\"9\" FirstText=\"F\" "
           "Name=\"C:\\\" AltName=\"System\" LastText=\"NTFS\" Value2=\"5\" BackedUp=\"1\" ClusterSize=\"4096\"/>"
           "<Volume Guid=\"" +
           kGuidB +
           "\" Size=\"8192\" Size2=\"8192\" TypeCode=\"1\" Name=\"D:\\\" AltName=\"Data\" "
           "BackedUp=\"0\" ClusterSize=\"0\"/>"
           "</Volumes></Adr>";
}

class DiskLayoutTest : public sess_test::SignedDestTest {
protected:
    // The base SetUp runs first, since the destination is used right after it. The session is
    // added before its AdrConfigure.xml is written with the test layout, so the tests read this
    // layout.
    void SetUp() override {
        SignedDestTest::SetUp();
        AddSession(dest, 1, L"Full");
        session = dest + L"\\VStore\\S0000000001";
        ASSERT_EQ(0u, plat::WriteFileAtomic(session + L"\\AdrConfigure.xml", Layout()));
    }
    std::wstring session;
};

TEST_F(DiskLayoutTest, ExtentsOfEachVolumeAreSortedByTheirOffsetInTheVolume) {
    VOL_DISK_LIST* list = nullptr;
    ASSERT_EQ(0u, QxGetVolumeDiskExtendFromAdfCfg(dest.c_str(), 1, &list));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2u, list->dwVolumeCount);
    // The entry after the last volume is readable and null, so a caller may walk the list by count
    // or up to the null pointer.
    EXPECT_EQ(nullptr, list->Volumes[2]) << "the list holds one pointer more, null";
    const VOL_DISK_INFO* a = list->Volumes[0];
    // The names are arrays of 16-bit characters, while wchar_t has 32 bits on Linux, hence the
    // comparison as u16string.
    EXPECT_EQ(u"C:\\", std::u16string(a->szName));
    EXPECT_EQ(u"System", std::u16string(a->szAltName));
    EXPECT_EQ(4096u, a->dwClusterSize);
    EXPECT_EQ(9u, a->dwTypeCode);
    EXPECT_EQ(1u, a->dwBackedUp);
    ASSERT_EQ(2u, a->dwExtentCount);
    // Spanning two disks: sorted by offset within the volume, not by disk.
    EXPECT_EQ(1u, a->Extents[0].dwDiskNumber);
    EXPECT_EQ(0, a->Extents[0].llVolumeOffset);
    EXPECT_EQ(2097152, a->Extents[0].llStartingOffset);
    EXPECT_EQ(8u, a->Extents[0].dwDiskValue2);
    GUID diskGuid{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    // A disk with a GUID has no signature of its own, so the field is filled with an id computed
    // from the GUID. The other disk's 4660 is passed through as written.
    EXPECT_EQ(DiskIdFromGuid(diskGuid), a->Extents[0].dwDiskSignature);
    EXPECT_EQ(0u, a->Extents[1].dwDiskNumber);
    EXPECT_EQ(4660u, a->Extents[1].dwDiskSignature);
    EXPECT_EQ(1000, a->Extents[1].llVolumeOffset);
    EXPECT_EQ(500, a->Extents[1].llExtentLength);
    const VOL_DISK_INFO* b = list->Volumes[1];
    EXPECT_EQ(0u, b->dwExtentCount) << "a disk of another partition style gives no extents";
    // One call frees the list, so its volumes must not be used afterwards. Null is accepted.
    QxFreeVolDiskInfo(list);
    QxFreeVolDiskInfo(nullptr);
}

TEST_F(DiskLayoutTest, ExtentFailuresAreReturnedAndLeaveTheOutputAlone) {
    // A marker address that is compared but not dereferenced. If a failing call wrote to the
    // output, even a null, the last check would notice.
    VOL_DISK_LIST* const untouched = reinterpret_cast<VOL_DISK_LIST*>(0x10);
    VOL_DISK_LIST* list = untouched;
    EXPECT_EQ(87u, QxGetVolumeDiskExtendFromAdfCfg(nullptr, 1, &list));
    EXPECT_EQ(87u, QxGetVolumeDiskExtendFromAdfCfg(dest.c_str(), 1, nullptr));
    EXPECT_NE(0u, QxGetVolumeDiskExtendFromAdfCfg(dest.c_str(), 9, &list)) << "no such session";
    ASSERT_EQ(0u, plat::WriteFileAtomic(session + L"\\AdrConfigure.xml", "<Adr><Volumes/></Adr>"));
    // Well-formed XML without a disk layout gives 1359, which keeps it apart from broken XML and
    // from a file that is absent, both tested next.
    EXPECT_EQ(1359u, QxGetVolumeDiskExtendFromAdfCfg(dest.c_str(), 1, &list));
    ASSERT_EQ(0u, plat::WriteFileAtomic(session + L"\\AdrConfigure.xml", "<Adr><broken"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), QxGetVolumeDiskExtendFromAdfCfg(dest.c_str(), 1, &list));
    ASSERT_TRUE(DeleteFileW(session + L"\\AdrConfigure.xml"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxGetVolumeDiskExtendFromAdfCfg(dest.c_str(), 1, &list));
    EXPECT_EQ(untouched, list);
}

TEST_F(DiskLayoutTest, VolumeFactsOfASessionByNumberOrFolder) {
    // With number 1 the path is the destination and the session is looked up by its number; with 0
    // the path is the session folder itself. Both must give the same facts.
    for (DWORD number : {1u, 0u}) {
        SCOPED_TRACE(number);
        // Starts with three entries, so the size of 2 shows that old contents are replaced and not
        // appended to.
        std::vector<DR_VOLUME_INFO> out(3);
        ASSERT_EQ(0u, QxGetVolumeInfoFromVUZidi(out, number ? dest.c_str() : session.c_str(), number, false));
        ASSERT_EQ(2u, out.size());
        // Type 9: the size is taken down to whole 64 MiB before the division.
        EXPECT_EQ((64u << 20) / 4096u, out[0].ullClusterCount);
        EXPECT_EQ(67112960u, out[0].ullSize);
        EXPECT_EQ(1u, out[0].dwSizeFlag);
        EXPECT_EQ(3u, out[0].dwValue1);
        EXPECT_EQ(5u, out[0].dwValue2);
        EXPECT_EQ(u"NTFS", std::u16string(out[0].szLastText));
        EXPECT_EQ(u"F", std::u16string(out[0].szFirstText));
        // A cluster size of 0 must be caught before the division.
        EXPECT_EQ(0u, out[1].ullClusterCount) << "no cluster size, no clusters";
        EXPECT_EQ(0u, out[1].dwSizeFlag);
    }
    std::vector<DR_VOLUME_INFO> backedUp;
    // With the last argument true, volumes marked BackedUp="0" are left out, so D: is gone.
    ASSERT_EQ(0u, QxGetVolumeInfoFromVUZidi(backedUp, dest.c_str(), 1, true));
    ASSERT_EQ(1u, backedUp.size());
    EXPECT_EQ(u"C:\\", std::u16string(backedUp[0].szName));
}

TEST_F(DiskLayoutTest, VolumeFactFailuresAreReturned) {
    std::vector<DR_VOLUME_INFO> out;
    // Bad arguments come back in HRESULT form here: 0x80070057 carries the same code 87 (0x57)
    // that the extent function returns plainly.
    EXPECT_EQ(0x80070057u, QxGetVolumeInfoFromVUZidi(out, nullptr, 1, false));
    EXPECT_EQ(0x80070057u, QxGetVolumeInfoFromVUZidi(out, L"", 1, false));
    EXPECT_NE(0u, QxGetVolumeInfoFromVUZidi(out, dest.c_str(), 9, false));
    ASSERT_EQ(0u, plat::WriteFileAtomic(session + L"\\AdrConfigure.xml", "not xml"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), QxGetVolumeInfoFromVUZidi(out, dest.c_str(), 1, false));
    // No failure above may leave entries behind in the output.
    EXPECT_TRUE(out.empty());
}

TEST_F(DiskLayoutTest, VirtualMachineDiskLayoutFile) {
    const std::wstring empty = dest + L"\\vm0.xml";
    // A record without disks still gives a complete file, with an empty DiskProperty element.
    PYX_VM_DISK_INFO none;
    ASSERT_EQ(0u, QxWritePYXVMDiskXml(&none, empty.c_str()));
    const std::string noDisks = nox_test::ReadHostFile(sess_test::HostPath(empty));
    EXPECT_NE(std::string::npos, noDisks.find("<VuZidi Version=\"1.0\" BackupInfoExist=\"0\">")) << noDisks;
    EXPECT_NE(std::string::npos, noDisks.find("<BackupServer")) << noDisks;
    EXPECT_NE(std::string::npos, noDisks.find("<DiskProperty/>")) << noDisks;

    PYX_VM_DISK_INFO info;
    // The order of these values is fixed by the record: size, bus type, partition style,
    // signature, disk URL, unit number and GUID, as the expected element below shows.
    info.Disks.push_back({L"1024", L"scsi", L"GPT", L"0", L"[ds] vm/vm.vmdk", L"0", L"{G}"});
    info.Disks.push_back({L"2048", L"ide", L"MBR", L"1234", L"[ds] vm/vm_1.vmdk", L"1", L""});
    const std::wstring file = dest + L"\\vm.xml";
    ASSERT_EQ(0u, QxWritePYXVMDiskXml(&info, file.c_str()));
    const std::string text = nox_test::ReadHostFile(sess_test::HostPath(file));
    const size_t first = text.find(
        "<Disk Size=\"1024\" BusType=\"scsi\" PartitionStyle=\"GPT\" DiskSignature=\"0\" "
        "vmDiskUrl=\"[ds] vm/vm.vmdk\" diskUnitNumber=\"0\" DiskGuid=\"{G}\"/>");
    EXPECT_NE(std::string::npos, first) << text;
    EXPECT_LT(first, text.find("<Disk Size=\"2048\"")) << "disks in the record's order";
    EXPECT_LT(text.find("<BackupServer"), text.find("<ClientServer")) << text;
    // Checks the file with an independent XML parser where one is installed.
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(sess_test::HostPath(file)));

    EXPECT_EQ(87u, QxWritePYXVMDiskXml(nullptr, file.c_str()));
    EXPECT_EQ(87u, QxWritePYXVMDiskXml(&info, nullptr));
    // Absent parent folders are not created; the call fails instead.
    EXPECT_NE(0u, QxWritePYXVMDiskXml(&info, (dest + L"\\no\\such\\folder\\vm.xml").c_str()));
}

}  // namespace
