// The storage device object and the session disk reader.
#include <gtest/gtest.h>

#include "Device/BlockStoreDev.h"
#include "Errors.h"
#include "Image/DynamicVHD2.h"
#include "Image/tests/ImageTestUtil.h"
#include "Session/SessionExports.h"
#include "SessionMerge/tests/MergeTestSupport.h"
#include "Store/QxVHD.h"
#include "Store/VHDObject.h"
#include "Store/tests/StoreTestSupport.h"
#include "Vhd/VHDImage.h"
#include "Vhd/tests/VhdTestUtil.h"

namespace {

using namespace store_test;

constexpr uint64_t kDiskSize = 8ull << 20;

std::vector<BYTE> Pattern(size_t length, BYTE seed) {
    std::vector<BYTE> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<BYTE>(seed + i * 7 + i / 512);
    return data;
}

void MakeNative(const std::wstring& path, const std::vector<BYTE>& head) {
    CDynamicVHD2 d;
    const VHD2_CREATE_PARAMS p = imgtest::Params(kDiskSize, 1);
    ASSERT_EQ(0u, d.Create(path.c_str(), VHD2_MODE_CREATE, &p, nullptr));
    DWORD written = 0;
    ASSERT_EQ(0u, d.Write(head.data(), static_cast<DWORD>(head.size()), &written));
    ASSERT_EQ(0u, d.Close());
}

void MakeVhd(const std::wstring& path, const std::vector<BYTE>& head) {
    CVHDImage v;
    const IMAGE_CREATE_REQUEST r = vhdtest::Request(kDiskSize);
    ASSERT_TRUE(v.Create(path.c_str(), &r, 1));
    DWORD written = 0;
    ASSERT_TRUE(v.Write(head.data(), static_cast<DWORD>(head.size()), &written));
    ASSERT_TRUE(v.Close());
}

TEST(BlockStoreDev, ForwardsLookupsAndChecksBuffers) {
    const std::wstring root = NewDestination();
    MakeSession(root, 3, {L"disk0000000001.VHD"});
    CBlockStoreDev* dev = CBlockStoreDev::New(root.c_str());
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(root + L"\\", dev->Root());
    IBlockStoreErrorDesc* desc = dev->GetErrorDesc();
    ASSERT_NE(nullptr, desc);
    EXPECT_EQ(0u, desc->GetErrorCode());
    EXPECT_EQ(nullptr, desc->GetErrorText());
    desc->Release();

    DWORD session = 77;
    EXPECT_TRUE(dev->FindSessNumOfParentDisk(1, &session));
    EXPECT_EQ(3u, session);
    EXPECT_FALSE(dev->FindSessNumOfParentDisk(2, &session));
    EXPECT_EQ(0u, session);

    wchar_t name[300];
    EXPECT_TRUE(dev->GetVDiskName(3, 1, name, 300));
    EXPECT_EQ(root + L"\\VStore\\S0000000003\\disk0000000001.VHD", name);
    EXPECT_FALSE(dev->GetVDiskName(3, 1, name, 10));

    // The disk header: the size is checked before anything is read.
    DWORD size = 16384;
    EXPECT_EQ(ERROR_MORE_DATA, dev->GetSessionDiskHeader(nullptr, &size, 3, nullptr));
    EXPECT_EQ(16384u, size);
    std::vector<BYTE> small(100);
    size = 100;
    EXPECT_EQ(ERROR_MORE_DATA, dev->GetSessionDiskHeader(small.data(), &size, 3, nullptr));
    EXPECT_EQ(16384u, size);
    EXPECT_EQ(0x80070057u, dev->GetSessionDiskHeader(small.data(), nullptr, 3, nullptr));
    desc = dev->GetErrorDesc();
    EXPECT_EQ(0x80070057u, desc->GetErrorCode());
    desc->Release();
    EXPECT_TRUE(dev->Release());
}

namespace {

merge_test::Chain SmallChain(int sessions) {
    merge_test::ChainSpec spec;
    spec.sessions = sessions;
    spec.diskSize = 512 * 1024;
    return merge_test::MakeChain(spec);
}

}  // namespace

TEST(BlockStoreDev, MergesSessionsAndReadsTheirDiskHeaders) {
    const merge_test::Chain c = SmallChain(3);
    CBlockStoreDev* dev = CBlockStoreDev::New(c.root.c_str());
    ASSERT_NE(nullptr, dev);
    std::vector<BYTE> header(16384);
    DWORD size = 16384, disk = 0;
    EXPECT_EQ(0u, dev->GetSessionDiskHeader(header.data(), &size, 2, &disk));
    EXPECT_EQ(1u, disk);
    EXPECT_EQ(0, std::memcmp(header.data(), "ZQ.VDISK", 8));
    EXPECT_NE(0u, dev->GetSessionDiskHeader(header.data(), &size, 9, &disk));
    // A merge type the driver does not know: FALSE with the driver's code.
    EXPECT_FALSE(dev->Merge(9, 1, 2, nullptr, nullptr));
    EXPECT_EQ(0x80070057u, dev->LastError());
    EXPECT_TRUE(dev->Merge(1, 0, 0, nullptr, nullptr));
    EXPECT_EQ(0u, dev->LastError());
    EXPECT_TRUE(merge_test::ReadSession(c, 3, 1) == c.models.at(3).at(1));
    EXPECT_FALSE(plat::PathExists(c.Folder(1)));
    EXPECT_TRUE(dev->Release());
}

// The roads that move sessions keep off a destination that a session holds
// open (its backup/restore mutex): the purge and the merge refuse with
// ERROR_BUSY and move nothing; once it is closed they run.
TEST(BlockStoreDev, PurgeAndMergeKeepOffADestinationASessionHolds) {
    const merge_test::Chain c = SmallChain(4);
    CBlockStoreDev* dev = CBlockStoreDev::New(c.root.c_str());
    ASSERT_NE(nullptr, dev);
    IQxSession* open = nullptr;
    ASSERT_EQ(0u, OpenSession2(c.root.c_str(), 4, &open, nullptr, nullptr));
    EXPECT_FALSE(dev->PurgeSessionEx(1, 1, 2, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), dev->LastError());
    EXPECT_FALSE(dev->Merge(1, 1, 2, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), dev->LastError());
    EXPECT_TRUE(plat::PathExists(c.Folder(1)));
    EXPECT_FALSE(plat::PathExists(c.root + L"\\ToPurge\\CheckPointMark"));
    open->Release();
    EXPECT_TRUE(dev->PurgeSessionEx(1, 1, 2, nullptr, nullptr)) << dev->LastError();
    EXPECT_FALSE(plat::PathExists(c.Folder(1)));
    EXPECT_TRUE(merge_test::ReadSession(c, 2, 1) == c.models.at(2).at(1));
    EXPECT_TRUE(dev->Merge(1, 0, 0, nullptr, nullptr)) << dev->LastError();
    EXPECT_TRUE(merge_test::ReadSession(c, 4, 1) == c.models.at(4).at(1));
    EXPECT_TRUE(dev->Release());
}

TEST(QxVHD, ReadsBothFormats) {
    const std::wstring folder = NewFolder();
    const std::vector<BYTE> head = Pattern(3 * 65536, 5);
    MakeNative(folder + L"\\disk0000000001.Nox", head);
    MakeVhd(folder + L"\\disk0000000002.VHD", head);
    for (const wchar_t* name : {L"disk0000000001.Nox", L"disk0000000002.VHD"}) {
        SCOPED_TRACE(name);
        CQxVHD* disk = nullptr;
        ASSERT_EQ(0u, CQxVHD::Open(folder + L"\\" + name, nullptr, 1, nullptr, &disk));
        DWORD sectors = 0;
        ASSERT_TRUE(disk->GetSectorCount(&sectors));
        EXPECT_EQ(kDiskSize / 512, sectors);
        ULONGLONG sectors64 = 0;
        ASSERT_TRUE(disk->GetSectorCount64(&sectors64));
        EXPECT_EQ(kDiskSize / 512, sectors64);

        std::vector<BYTE> got(head.size());
        DWORD read = 0;
        ASSERT_TRUE(disk->Read(got.data(), static_cast<DWORD>(got.size()), &read));
        EXPECT_EQ(head.size(), read);
        EXPECT_TRUE(got == head);
        EXPECT_FALSE(disk->Read(got.data(), 100, &read));  // not whole sectors

        // A read across the end is cut there.
        ULONGLONG at = 0;
        ASSERT_TRUE(disk->Seek(-1024, &at, 2));
        EXPECT_EQ(kDiskSize - 1024, at);
        ASSERT_TRUE(disk->Read(got.data(), 4096, &read));
        EXPECT_EQ(1024u, read);
        EXPECT_FALSE(disk->Seek(1024, &at, 2));
        EXPECT_FALSE(disk->Seek(0, &at, 9));

        DWORD own[] = {0, 200, 10000};
        ASSERT_TRUE(disk->MarkOwnSectors(own, 3));
        EXPECT_EQ(1u, own[0]);
        EXPECT_EQ(1u, own[1]);
        if (std::wstring(name).find(L".VHD") != std::wstring::npos) {
            EXPECT_EQ(0u, own[2]);  // never written
        }
        DWORD sorted[] = {300, 1, 100};
        EXPECT_TRUE(disk->Sort(sorted, 3));
        EXPECT_TRUE(disk->Release());
    }
    CQxVHD* none = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CQxVHD::Open(folder + L"\\nothere.Nox", nullptr, 1, nullptr, &none));
    EXPECT_EQ(nullptr, none);
}

TEST(QxVHD, SectorCountsOfHugeDisksAreNotCut) {
    const struct {
        ULONGLONG bytes;
        BOOL fits;
        DWORD count;
    } cases[] = {{1ull << 30, TRUE, 2097152},
                 {(2ull << 40) - 512, TRUE, 0xFFFFFFFF},
                 {2ull << 40, FALSE, 0},
                 {3ull << 40, FALSE, 0}};
    for (const auto& c : cases) {
        DWORD count = 0;
        EXPECT_EQ(c.fits, SectorCount32(c.bytes, &count)) << c.bytes;
        EXPECT_EQ(c.count, count) << c.bytes;
    }
}

TEST(VHDObject, CreatesWritesAndReopens) {
    const std::wstring path = NewFolder() + L"\\disk0000000001.VHD";
    const IMAGE_CREATE_REQUEST r = vhdtest::Request(kDiskSize);
    const std::vector<BYTE> head = Pattern(4096, 9);
    CVHDObject* object = NewVHDObject();
    ASSERT_NE(nullptr, object);
    EXPECT_FALSE(object->Create(path.c_str(), nullptr, kDiskSize, nullptr, 1));  // mode 1 needs parameters
    ASSERT_TRUE(object->Create(path.c_str(), &r.Geometry, kDiskSize, nullptr, 1));
    DWORD done = 0;
    ASSERT_TRUE(object->Write(head.data(), 4096, &done));
    ASSERT_TRUE(object->Close());
    object->Destroy();

    object = NewVHDObject();
    ASSERT_TRUE(object->Create(path.c_str(), nullptr, 0, nullptr, 3));
    ULONGLONG size = 0;
    ASSERT_TRUE(object->GetSize(&size));
    EXPECT_EQ(kDiskSize, size);
    DISK_GEOMETRY g{};
    ASSERT_TRUE(object->GetGeometry(&g));
    EXPECT_EQ(512u, g.BytesPerSector);
    EXPECT_GE(static_cast<ULONGLONG>(g.Cylinders) * g.TracksPerCylinder * g.SectorsPerTrack * 512,
              kDiskSize - (1u << 20));
    std::vector<BYTE> got(4096);
    ASSERT_TRUE(object->Seek(0, nullptr, 0));
    ASSERT_TRUE(object->Read(got.data(), 4096, &done));
    EXPECT_TRUE(got == head);
    ASSERT_TRUE(object->Close());
    object->Destroy();
}

}  // namespace
