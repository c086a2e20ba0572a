// What runs inside an ESX guest, through the volume probe beside the tests:
// its description file makes the result file the export reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CoreApiEsxGuest.h"
#include "CoreApiTestSupport.h"
#include "Esx/EsxGuest.h"
#include "Helpers.h"
#include "Module.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. After a failed mapping the test goes on with whatever the string holds.
std::string Host(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(0u, plat::MapPath(path, &host));
    return host;
}

std::string ProbeTemp() { return plat::ToUtf8(plat::ParentPath(plat::GetExecutablePath())) + "/temp"; }

class EsxGuest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = nox_test::MakeTempFolder("guest"); }
    void TearDown() override {
        // Every run's work folder is gone again.
        if (std::filesystem::exists(ProbeTemp())) {
            // Applies to the tests as well: one that calls PrepareProbeFolder itself has to delete
            // that folder before it ends, or this check reports it.
            for (const auto& e : std::filesystem::directory_iterator(ProbeTemp()))
                EXPECT_EQ(std::string::npos, e.path().filename().string().find('{')) << e.path();
        }
    }

    // The lines are the whole description and no defaults are added, so a guest meant to succeed
    // has to bring its own volume line.
    std::wstring Guest(const std::string& lines) {
        const std::string path = folder_ + "/guest" + std::to_string(++count_) + ".txt";
        nox_test::WriteHostFile(path, lines);
        return plat::FromUtf8(path);
    }

    static DWORD Info(const std::wstring& guest, EsxVmInfo* info) {
        return QxGetESXVMInfo(info, guest.c_str(), L"esx1", L"root", L"vm-17", L"guestuser", L"", L"443");
    }

    std::string folder_;
    int count_ = 0;
};

// A volume line has three parts divided by bars: the volume's name, its mount points divided by
// semicolons, and one number per extent divided by commas. The 16 in the second volume is what
// sets hasStorageSpaces; a guest with 11 alone leaves it 0.
constexpr const char* kTwoVolumes =
    "computer=GUEST01\nos=Windows Server 2019 Standard\narch=AMD64\nis64=1\nsql=1\nexchange=6\ndynamic=0\n"
    "volume=\\\\?\\Volume{11111111-0000-0000-0000-000000000001}|C:\\|11\n"
    "volume=\\\\?\\Volume{11111111-0000-0000-0000-000000000002}|D:\\;E:\\mnt\\|11,16\n";

TEST_F(EsxGuest, GuestFactsComeFromTheVolumeProbe) {
    EsxVmInfo info{};
    ASSERT_EQ(0u, Info(Guest(kTwoVolumes), &info));
    EXPECT_EQ(u"Windows Server 2019 Standard", std::u16string(info.osName));
    EXPECT_EQ(1, info.hasSqlWriter);
    // The description gives a version, 6, and the export reduces it to a flag.
    EXPECT_EQ(1, info.hasExchange);
    EXPECT_EQ(0, info.hasDynamicDisk);
    EXPECT_EQ(1, info.hasStorageSpaces);  // one extent of the second volume

    // The four flags are the reverse of the first guest's, so a flag that was fixed or never read
    // fails in one of the two halves.
    EsxVmInfo plain{};
    ASSERT_EQ(0u, Info(Guest("os=" + std::string(200, 'W') +
                             "\nsql=0\nexchange=0\ndynamic=1\n"
                             "volume=\\\\?\\Volume{1}|C:\\|11\n"),
                       &plain));
    EXPECT_EQ(std::u16string(127, u'W'), std::u16string(plain.osName));  // cut to 127
    EXPECT_EQ(0, plain.hasSqlWriter);
    EXPECT_EQ(0, plain.hasExchange);
    EXPECT_EQ(1, plain.hasDynamicDisk);
    EXPECT_EQ(0, plain.hasStorageSpaces);
}

TEST_F(EsxGuest, IncompleteResultsFail) {
    EsxVmInfo info{};
    EXPECT_EQ(0xFFFFFFFFu, Info(Guest("os=Windows\n"), &info));                     // no volume
    EXPECT_EQ(0xFFFFFFFFu, Info(plat::FromUtf8(folder_ + "/missing.txt"), &info));  // no result file
    // Cut inside the processor name: the fields read before it are set, the later ones not.
    EsxVmInfo cut{};
    // 1784 bytes, the part before the operating system's name for one volume with one extent.
    // Adding 128 + 520 + 100 cuts at 2532, 100 bytes into the processor name. Further down, 1784 +
    // 10 cuts ten bytes into the second of two extents.
    const size_t trailer = 4 + 692 + 520 + 568;
    ASSERT_EQ(0xFFFFFFFFu, Info(Guest("os=Windows 10\nsql=1\nvolume=\\\\?\\Volume{1}|C:\\|16\ntruncate=" +
                                      std::to_string(trailer + 128 + 520 + 100) + "\n"),
                                &cut));
    EXPECT_EQ(u"Windows 10", std::u16string(cut.osName));
    EXPECT_EQ(1, cut.hasStorageSpaces);
    EXPECT_EQ(0, cut.hasSqlWriter);
    // Cut inside a volume's extents.
    EXPECT_EQ(
        0xFFFFFFFFu,
        Info(Guest("volume=\\\\?\\Volume{1}|C:\\|11,11\ntruncate=" + std::to_string(4 + 692 + 520 + 568 + 10) + "\n"),
             &info));
}

TEST_F(EsxGuest, WorkFoldersAreNewAndPrivate) {
    coreapi::ProbeFolder a, b;
    // Both calls ask for the same file name, so the two results can only be kept apart by their
    // folders.
    ASSERT_TRUE(coreapi::PrepareProbeFolder(L"offhost-details.bin", &a));
    ASSERT_TRUE(coreapi::PrepareProbeFolder(L"offhost-details.bin", &b));
    EXPECT_NE(a.folder, b.folder);
    EXPECT_EQ(0700, coreapi_test::HostMode(Host(a.folder)));
    EXPECT_EQ(Host(a.folder) + "/offhost-details.bin", Host(a.result));
    // Preparing only settles the result's path; the file itself is left for the probe to create.
    EXPECT_TRUE(std::filesystem::is_empty(Host(a.folder)));
    (void)DeleteFolderTree(a.folder.c_str(), TRUE);
    (void)DeleteFolderTree(b.folder.c_str(), TRUE);
}

TEST_F(EsxGuest, ResultFilesAboveTheLimitAreNotRead) {
    const std::string big = folder_ + "/big.bin";
    nox_test::WriteHostFile(big, std::string(4, '\1'));
    // One byte above the limit is the smallest size that has to be refused.
    std::filesystem::resize_file(big, coreapi::kMaxProbeResultBytes + 1);  // sparse
    coreapi::GuestFacts facts;
    EXPECT_FALSE(coreapi::ReadVolumeDetails(plat::FromUtf8(big), &facts, nullptr));
}

TEST_F(EsxGuest, AProbeThatDoesNotReturnIsEnded) {
    const std::wstring guest = Guest(std::string(kTwoVolumes) + "sleep=600\n");
    coreapi::ProbeFolder work;
    ASSERT_TRUE(coreapi::PrepareProbeFolder(L"offhost-details.bin", &work));
    // Ending a probe at its time limit still counts as having run it, so the return value does not
    // say that there is a result. That shows in the result file, which is absent here. A program
    // that cannot be started, as at the end of this test, gives false.
    EXPECT_TRUE(coreapi::RunProbe(
        L"VixVolumeProbe", {guest, L"", L"", L"", L"", L"", L"", work.result, L"/VolumeInfo", L"-unique", work.guid},
        200));
    EXPECT_FALSE(std::filesystem::exists(Host(work.result)));
    (void)DeleteFolderTree(work.folder.c_str(), TRUE);
    EXPECT_FALSE(coreapi::RunProbe(L"NoSuchProbe", {}, 200));
}

}  // namespace
