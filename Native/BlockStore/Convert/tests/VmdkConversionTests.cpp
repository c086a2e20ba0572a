// A session disk converted into a VMDK through the whole job: the entry, the
// reader, writer and watchdog threads and the writer library over both
// transports; the disk read back by qemu-img and vmdkinfo. The disk signature
// block of an incremental session, written over NBD.
#include <gtest/gtest.h>

#include "Convert/tests/ConversionTestSupport.h"
#include "Readers/tests/ReaderTestSupport.h"
#include "VmdkConversionExports.h"

using namespace reader_test;
using namespace conv_test;

namespace {

struct ConvCase {
    const char* name;
    bool nbd;
    uint64_t diskSize;
    Format format = Format::Native;
};

// The Windows path of session s's disk, with an unencrypted BackupInfo.XML beside it.
std::wstring DiskWithBackupInfo(const Chain& chain, size_t s) {
    const std::wstring disk = WindowsTail(chain.sessions[s].path);
    WriteBackupInfo(disk.substr(0, disk.find_last_of(L'\\') + 1));
    return disk;
}

class VmdkConversion : public ::testing::TestWithParam<ConvCase> {};

TEST_P(VmdkConversion, SessionDiskBecomesAnIdenticalVmdk) {
    const ConvCase& c = GetParam();
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const Chain chain = MakeChain(c.format, false, c.diskSize, 0, 5);
    const std::wstring disk = DiskWithBackupInfo(chain, 0);
    const std::string ds = MakeTargetDisk("disk7.vmdk", c.diskSize / 512);
    auto status = StatusRecord();
    const DWORD rc = Nox2VmdkConversion(disk.c_str(), L"moref=vm-1", L"esx01", L"root", L"secret",
                                        L"[datastore1] vm1/disk7.vmdk", 902, c.format == Format::Vhd ? 1 : 0,
                                        c.nbd ? L"" : L"snap-1", L"77", L"uid-1", 1 << 20, status.get());
    EXPECT_EQ(c.nbd ? 0u : 3u, rc);
    const std::string vmdk = ds + "/vm1/disk7.vmdk";
    ExpectVmdkEquals(vmdk, std::string(chain.sessions[0].raw.begin(), chain.sessions[0].raw.end()));
    if (::access("/usr/bin/vmdkinfo", X_OK) == 0) {
        std::string out;
        EXPECT_EQ(0, RunTool("/usr/bin/vmdkinfo '" + vmdk + "'", &out)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transports, VmdkConversion,
    ::testing::Values(ConvCase{"direct", false, (8u << 20) + 5 * 512}, ConvCase{"nbd", true, (8u << 20) + 5 * 512},
                      // The VHD's last 2 MiB block holds only the disk's last 5 sectors.
                      ConvCase{"vhd_partial_last_block", false, (8u << 20) + 5 * 512, Format::Vhd}),
    [](const auto& p) { return std::string(p.param.name); });

// The status record comes as a file mapping's handle: a closed handle, or
// none, is no record, and the job stops as cancelled; the codes written
// through a real one read back through the caller's own handle.
TEST(VmdkConversionHandles, OnlyAFileMappingHandleIsTheStatusRecord) {
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const uint64_t size = 4u << 20;
    const Chain chain = MakeChain(Format::Native, false, size, 0, 13);
    const std::wstring disk = DiskWithBackupInfo(chain, 0);
    MakeTargetDisk("handles.vmdk", size / 512);
    const wchar_t* url = L"[datastore1] vm1/handles.vmdk";
    StatusHandle status = StatusRecord();
    HANDLE token = nullptr;
    ASSERT_TRUE(DuplicateHandleLocal(status.get(), &token));
    ASSERT_TRUE(CloseHandle(token));  // a closed handle
    for (HANDLE h : {static_cast<HANDLE>(nullptr), token}) {
        EXPECT_EQ(2u, Nox2VmdkConversion(disk.c_str(), L"moref=vm-4", L"esx01", L"root", nullptr, url, 902, 0,
                                         L"snap-4", L"80", nullptr, 1 << 20, h));
    }
    // A missing disk file reports its engine code into the record behind the handle.
    const std::wstring missing = disk.substr(0, disk.find_last_of(L'\\') + 1) + L"disk0000000009.Nox";
    EXPECT_EQ(1u, Nox2VmdkConversion(missing.c_str(), L"moref=vm-4", L"esx01", L"root", L"secret", url, 902, 0,
                                     L"snap-4", L"80", L"uid-4", 1 << 20, status.get()));
    plat::MappedView v;
    ASSERT_EQ(0u, status->Map(0, conv::kStatusViewBytes, &v));
    EXPECT_EQ(10004u, plat::LoadLe<uint64_t>(static_cast<unsigned char*>(v.data()) + conv::kStatusNoxCodeAt));
}

// The signature block of an incremental session is its first own block as the
// whole chain shows it: every other sector of the target stays as it was.
TEST(DiskSignature, FirstOwnBlockOfAnIncrementalGoesOverNbdAsTheChainShowsIt) {
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const uint64_t size = 4u << 20;
    const Chain chain = MakeChain(Format::Native, false, size, 1, 11);
    const std::wstring disk = DiskWithBackupInfo(chain, 1);
    const std::string ds = MakeTargetDisk("sig.vmdk", size / 512);
    // The first block the incremental holds itself.
    ReaderPtr own = OpenReader(chain.sessions[1].path, nullptr);
    ASSERT_TRUE(own);
    std::vector<unsigned char> bits(16 + size / 512 / 8);
    auto* bitmap = reinterpret_cast<SectorBitmap*>(bits.data());
    ASSERT_EQ(0u, own->GetBitmap(0, static_cast<int32_t>(size / 512 / 8), bitmap));
    uint64_t firstSector = size / 512;
    for (uint64_t i = 0; i < bitmap->SectorCount; ++i)
        if (bitmap->Bits[i / 8] & (0x80 >> (i % 8))) {
            firstSector = i;
            break;
        }
    ASSERT_LT(firstSector, size / 512);
    const uint64_t blockBytes = 128 * 512;
    const uint64_t blockStart = firstSector / 128 * blockBytes;
    // Snapshot id given: still NBD, result 0.
    const DWORD rc = UpdateDiskSignNbd(disk.c_str(), L"moref=vm-2", L"esx01", L"root", L"secret",
                                       L"[datastore1] vm1/sig.vmdk", 902, 0, L"snap-ignored", L"78", L"uid-2");
    EXPECT_EQ(0u, rc);
    std::string expected(size, '\0');
    const Bytes& raw = chain.sessions[1].raw;
    const uint64_t n = std::min<uint64_t>(blockBytes, size - blockStart);
    std::memcpy(expected.data() + blockStart, raw.data() + blockStart, n);
    ExpectVmdkEquals(ds + "/vm1/sig.vmdk", expected);
}

}  // namespace
