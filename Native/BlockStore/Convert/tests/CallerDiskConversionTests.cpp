// The conversion into a VMDK its caller opened: the caller's own session of
// the writer library holds the disk; the job copies every block the session
// chain holds and leaves the disk open. Whole chains of both formats (and an
// encrypted one with the caller's password) over both transports, a heartbeat
// left by an earlier run, a cancel through the caller's flag, and the codes of
// bad arguments.
#include <gtest/gtest.h>

#include <chrono>

#include "Convert/VhdReaderThread.h"
#include "Convert/tests/ConversionTestSupport.h"
#include "FaultFs.h"
#include "Readers/tests/ReaderTestSupport.h"
#include "VmdkConversionExports.h"

using namespace reader_test;
using namespace conv_test;

namespace {

std::wstring FolderOf(const std::wstring& disk) { return disk.substr(0, disk.find_last_of(L'\\') + 1); }

// BackupInfo.XML of an encrypted session (type and password hash set).
void WriteEncryptedBackupInfo(const std::wstring& folder, const wchar_t* type) {
    BackupInfoRecord info;
    info.BackupDetail.EncryptType = type;
    info.BackupDetail.EncryptPasswordHash = L"5f4dcc3b5aa765d61d8327deb882cf99";
    ASSERT_EQ(0u, WriteBackupInfoXml(&info, (folder + L"BackupInfo.XML").c_str()));
}

bool Exists(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS;
}

struct ChainCase {
    const char* name;
    Format format;
    bool encrypted;
    bool nbd;
    const wchar_t* encryptType;  // of BackupInfo.XML ("0": not encrypted)
};

class CallerDiskConversion : public ::testing::TestWithParam<ChainCase> {};

// The last session of a chain of three, whose blocks lie in all three files:
// the disk holds the whole chain's content afterwards; a heartbeat found at
// the start is replaced and gone at the end.
TEST_P(CallerDiskConversion, WholeChainIntoTheCallersDisk) {
    const ChainCase& c = GetParam();
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    const uint64_t size = (6u << 20) + 7 * 512;
    const Chain chain = MakeChain(c.format, c.encrypted, size, 2, 23);
    const std::wstring disk = WindowsTail(chain.sessions.back().path);
    if (c.encrypted || plat::ToUtf8(c.encryptType) != "0")
        WriteEncryptedBackupInfo(FolderOf(disk), c.encryptType);
    else
        WriteBackupInfo(FolderOf(disk));
    // A heartbeat an earlier run left.
    const std::wstring heart = conv::SphereHeartbeatPath(disk);
    nox_test::WriteHostFile(plat::ToUtf8(heart), std::string(24, '\x7f'));
    CallerDisk target("whole.vmdk", size / 512, c.nbd);
    uint32_t vddk = 99, nox = 99, cancel = 0;
    const DWORD rc =
        Nox2VmdkConversion_VSphere(disk.c_str(), c.format == Format::Vhd ? 1 : 0, L"61", L"uid-61", L"reader pass 1",
                                   1 << 20, target.Handle(), &vddk, &nox, c.nbd ? nullptr : &cancel);
    EXPECT_EQ(0u, rc);
    EXPECT_EQ(0u, vddk);
    EXPECT_EQ(0u, nox);
    EXPECT_FALSE(Exists(heart)) << "the heartbeat is deleted at a normal end";
    // The disk is still the caller's: it closes it.
    target.Close();
    const Bytes& raw = chain.sessions.back().raw;
    ExpectVmdkEquals(target.Path(), std::string(raw.begin(), raw.end()));
}

INSTANTIATE_TEST_SUITE_P(Chains, CallerDiskConversion,
                         ::testing::Values(ChainCase{"native_direct", Format::Native, false, false, L"0"},
                                           ChainCase{"native_nbd", Format::Native, false, true, L"0"},
                                           ChainCase{"native_encrypted", Format::Native, true, false, L"65538"},
                                           // Type "0": the VHD reader, though a password hash is set.
                                           ChainCase{"vhd_type0_with_hash", Format::Vhd, false, false, L"0"},
                                           ChainCase{"vhd_nbd", Format::Vhd, false, true, L"0"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The caller's flag, set from the start: the job looks at it every three
// seconds and ends with 1. The session's reads are paced, so the copy cannot
// end before the flag is first looked at.
TEST(CallerDiskCancel, FlagEndsTheJobWithOne) {
    if (!QemuImgInstalled()) GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    // Four times the block ring.
    const uint64_t size = 4 * conv::kRingBytes;
    const Chain chain = MakeWrittenDisk(size, 29);
    const std::wstring disk = WindowsTail(chain.sessions.back().path);
    WriteBackupInfo(FolderOf(disk));
    CallerDisk target("cancel.vmdk", size / 512, false);
    SlowProgressListener listener(L"62", 100);
    uint32_t vddk = 99, nox = 99, cancel = 1;
    PacedReadsFs paced;
    nox_test::ScopedFs pacedReads(paced);
    const auto start = std::chrono::steady_clock::now();
    const DWORD rc = Nox2VmdkConversion_VSphere(disk.c_str(), 0, L"62", L"uid-62", L"", 1 << 20, target.Handle(), &vddk,
                                                &nox, &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    listener.Stop();
    EXPECT_EQ(1u, rc);
    EXPECT_EQ(0u, vddk);
    EXPECT_EQ(0u, nox) << "the reader ended on the stop flag";
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_LT(listener.Written(), listener.Total()) << "the cancel came before the end";
    EXPECT_FALSE(Exists(conv::SphereHeartbeatPath(disk)));
}

struct BadCase {
    const char* name;
    uint64_t handle;
    uint32_t diskType;
    bool backupInfo;
    bool diskFile;
    DWORD result;
    uint32_t nox;
};

class CallerDiskBadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(CallerDiskBadArguments, EndWithTheirCodes) {
    const BadCase& c = GetParam();
    const Chain chain = MakeChain(Format::Native, false, 1u << 20, 0, 31);
    std::wstring disk = WindowsTail(chain.sessions.back().path);
    if (c.backupInfo) WriteBackupInfo(FolderOf(disk));
    if (!c.diskFile) disk = FolderOf(disk) + L"missing0000000007.Nox";
    uint32_t vddk = 99, nox = 99;
    EXPECT_EQ(c.result, Nox2VmdkConversion_VSphere(disk.c_str(), c.diskType, L"63", L"uid-63", L"", 1 << 20, c.handle,
                                                   &vddk, &nox, nullptr));
    EXPECT_EQ(c.nox, nox);
    EXPECT_EQ(0u, vddk);
    // Without places for the codes: the same result, nothing written through null.
    EXPECT_EQ(c.result, Nox2VmdkConversion_VSphere(disk.c_str(), c.diskType, L"63", L"uid-63", L"", 1 << 20, c.handle,
                                                   nullptr, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Codes, CallerDiskBadArguments,
                         ::testing::Values(
                             // The handle is refused before the backup information is looked for.
                             BadCase{"handle_zero", 0, 0, false, true, 1, 10025},
                             BadCase{"handle_all_ones", ~uint64_t{0}, 0, false, true, 1, 10025},
                             BadCase{"no_backup_info", 5, 0, false, true, 1, 10001},
                             BadCase{"disk_type_two", 5, 2, true, true, 1, 10025},
                             BadCase{"missing_native_disk", 5, 0, true, false, 1, 10004},
                             // A VHD that does not open: only the reader's own line, no engine code.
                             BadCase{"missing_vhd_disk", 5, 1, true, false, 1, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
