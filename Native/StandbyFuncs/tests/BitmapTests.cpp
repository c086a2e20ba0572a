// Session bitmaps: one bitmap file read by ranges with the Part's edge cases,
// the OR reader over a full session and its incrementals found along a
// destination, the session walk's stops and skips, and the name helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "Bitmap/SessionBitmap.h"
#include "Coding.h"
#include "CoreFuncsDestinations.h"
#include "Errors.h"
#include "NameMatch.h"
#include "StandbyFuncsBitmap.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// A bitmap file: the 256-byte head and the given bitmap bytes.
void WriteBitmap(const std::string& path, uint32_t differencing, int64_t total, const std::vector<uint8_t>& bits) {
    std::string bytes(256, '\0');
    plat::StoreLe<uint32_t>(bytes.data(), 1);
    plat::StoreLe<uint32_t>(bytes.data() + 4, differencing);
    plat::StoreLe<int64_t>(bytes.data() + 8, total);
    bytes.append(bits.begin(), bits.end());
    fs::create_directories(fs::path(path).parent_path());
    nox_test::WriteHostFile(path, bytes);
}

struct Buffer {
    explicit Buffer(uint32_t capacity) : bytes(capacity + 16, 0xEE) {}
    VhdTools::SectorBitmapHead* Head() { return reinterpret_cast<VhdTools::SectorBitmapHead*>(bytes.data()); }
    uint8_t* Data() { return bytes.data() + 16; }
    std::vector<uint8_t> bytes;
};

TEST(BitmapFile, RangesOfOneFile) {
    std::string dir = nox_test::MakeTempFolder("bmp");
    WriteBitmap(dir + "/empty.Bitmap", 0, 0, {});
    WriteBitmap(dir + "/thirteen.Bitmap", 1, 13, {0xA5, 0xC0});
    std::vector<uint8_t> bits(64);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i);
    WriteBitmap(dir + "/big.Bitmap", 0, 512, bits);
    const struct {
        const char* file;
        int64_t start;
        uint32_t cb;
        DWORD rc;
        uint64_t first, count;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", 0, 64, 0, 0, 0, {}},                  // exactly the head: 0 sectors
        {"thirteen", 0, 4096, 0, 0, 13, {0xA5, 0xC0}},  // 2 bytes read, 13 sectors
        {"thirteen", 13, 8, 0, 8, 5, {0xC0}},           // start at the end of a byte's sectors
        {"thirteen", 14, 8, ERROR_INVALID_PARAMETER, 0, 0, {}},
        {"thirteen", -1, 8, ERROR_INVALID_PARAMETER, 0, 0, {}},
        {"big", 21, 2, 0, 16, 16, {2, 3}},  // from the multiple of 8 below
        {"big", 512, 8, 0, 512, 0, {}},     // exactly the end: 0 sectors
        {"big", 500, 8, 0, 496, 16, {62, 63}},
    };
    for (const auto& c : cases) {
        VhdTools::IDiskBmpReader* r = nullptr;
        ASSERT_EQ(ReadDiskBitmap(W(dir + "/" + c.file + ".Bitmap").c_str(), &r), 0u);
        Buffer b(c.cb);
        EXPECT_EQ(r->GetBitmap(c.start, c.cb, b.bytes.data()), c.rc) << c.file << " " << c.start;
        if (c.rc == 0) {
            EXPECT_EQ(b.Head()->FirstSector, c.first) << c.file << " " << c.start;
            EXPECT_EQ(b.Head()->SectorCount, c.count) << c.file << " " << c.start;
            EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + c.data.size()), c.data) << c.file << " " << c.start;
        }
        EXPECT_EQ(r->Release(), 0u);
    }
}

TEST(BitmapFile, ShortAndDamagedFiles) {
    std::string dir = nox_test::MakeTempFolder("bmp");
    nox_test::WriteHostFile(dir + "/short.Bitmap", std::string(255, '\0'));
    WriteBitmap(dir + "/cut.Bitmap", 0, 4096, {0xFF});  // says 4096 sectors, holds 8
    VhdTools::IDiskBmpReader* r = reinterpret_cast<VhdTools::IDiskBmpReader*>(1);
    EXPECT_EQ(ReadDiskBitmap(W(dir + "/short.Bitmap").c_str(), &r), 0xFFFFFFFFu);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ReadDiskBitmap(W(dir + "/none.Bitmap").c_str(), &r), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadDiskBitmap(L"", &r), 0x80070057u);
    ASSERT_EQ(ReadDiskBitmap(W(dir + "/cut.Bitmap").c_str(), &r), 0u);
    Buffer b(64);
    EXPECT_EQ(r->GetBitmap(0, 64, b.bytes.data()), 0xFFFFFFFFu);
    EXPECT_EQ(r->GetBitmap(0, 64, nullptr), 0x80070057u);
    int64_t total = 0;
    EXPECT_EQ(r->GetTotalSectors(&total), 0u);
    EXPECT_EQ(total, 4096);
    r->Release();
    bool full = true;
    EXPECT_EQ(CheckIfIsFullNoxBeforeMerged(W(dir + "/short.Bitmap").c_str(), &full), 0xFFFFFFFFu);
    EXPECT_FALSE(full);
    EXPECT_EQ(CheckIfIsFullNoxBeforeMerged(W(dir + "/cut.Bitmap").c_str(), &full), 0u);
    EXPECT_TRUE(full);
}

// A destination folder with bitmaps of sessions 1 (full), 2 (other disk
// only), 3 and 4 (incremental) for disk0000000001, 16 sectors each.
class SessionWalk : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = nox_test::MakeTempFolder("dest");
        dest_ = W(host_);
        std::wstring failed;
        ASSERT_EQ(QxInitBackupDestForBackend(dest_.c_str(), L"", L"", L""), 0u);
        Put(1, "disk0000000001.Bitmap", 0, {0x80, 0x01});
        Put(2, "disk0000000002.Bitmap", 1, {0xFF, 0xFF});
        Put(3, "DISK0000000001.Bitmap", 1, {0x40, 0x00});
        Put(4, "disk0000000001.Bitmap", 1, {0x00, 0x10});
        fs::create_directories(host_ + "/PYX-bitmap/S0000000004");
        nox_test::WriteHostFile(host_ + "/PYX-bitmap/S0000000004/S0000000004.xml", "<x/>");
    }
    void Put(uint32_t s, const std::string& name, uint32_t differencing, std::vector<uint8_t> bits) {
        WriteBitmap(host_ + "/PYX-bitmap/" + plat::ToUtf8(MakeSessionName(s)) + "/" + name, differencing, 16, bits);
    }
    std::wstring Disk(uint32_t s) const { return dest_ + L"\\VStore\\" + MakeSessionName(s) + L"\\disk0000000001.Nox"; }

    std::string host_;
    std::wstring dest_;
};

TEST_F(SessionWalk, OrOfIncrementalsBackToTheFullSession) {
    VhdTools::IDiskBmpReader* r = nullptr;
    ASSERT_EQ(GetBitmapReader_IncsFromFull(Disk(4).c_str(), 1, 4, &r), 0u);
    Buffer b(2);
    ASSERT_EQ(r->GetBitmap(0, 2, b.bytes.data()), 0u);
    EXPECT_EQ(b.Head()->FirstSector, 0u);
    EXPECT_EQ(b.Head()->SectorCount, 16u);
    // Sessions 4, 3 and 1 (session 2 has no bitmap of this disk).
    EXPECT_EQ(b.Data()[0], 0x80 | 0x40);
    EXPECT_EQ(b.Data()[1], 0x01 | 0x10);
    int64_t total = 0;
    EXPECT_EQ(r->GetTotalSectors(&total), 0u);
    EXPECT_EQ(total, 16);
    r->Release();

    const struct {
        uint32_t disk, first, last;
        uint8_t bits[2];
    } walks[] = {
        {3, 1, 3, {0xC0, 0x01}},  // from session 3 the walk stops at the full session 1 too, without session 4
        {4, 4, 4, {0x00, 0x10}},  // the range's first session ends the walk before the full one
    };
    for (const auto& w : walks) {
        ASSERT_EQ(GetBitmapReader_IncsFromFull(Disk(w.disk).c_str(), w.first, w.last, &r), 0u) << w.disk;
        Buffer c(2);
        ASSERT_EQ(r->GetBitmap(0, 2, c.bytes.data()), 0u);
        EXPECT_EQ(c.Data()[0], w.bits[0]) << w.disk << " " << w.first;
        EXPECT_EQ(c.Data()[1], w.bits[1]) << w.disk << " " << w.first;
        r->Release();
    }
}

TEST_F(SessionWalk, StopsAndRefusals) {
    VhdTools::IDiskBmpReader* r = reinterpret_cast<VhdTools::IDiskBmpReader*>(1);
    // Session 5 has no bitmap folder: 2.
    EXPECT_EQ(GetBitmapReader_IncsFromFull(Disk(5).c_str(), 1, 5, &r), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r, nullptr);
    // Only session 2, which has no bitmap of this disk: no member at all.
    EXPECT_EQ(GetBitmapReader_IncsFromFull(Disk(2).c_str(), 2, 2, &r), 0x80070057u);
    EXPECT_EQ(GetBitmapReader_IncsFromFull(L"disk0000000001.Nox", 1, 1, &r), 0x80070057u);
    EXPECT_EQ(GetBitmapReader_IncsFromFull(nullptr, 1, 1, &r), 0x80070057u);
    EXPECT_EQ(GetBitmapReader_IncsFromFull(Disk(4).c_str(), 1, 4, nullptr), 0x80070057u);
    // A bitmap folder with no .Bitmap file in it.
    fs::create_directories(host_ + "/PYX-bitmap/S0000000006");
    EXPECT_EQ(GetBitmapReader_IncsFromFull(Disk(6).c_str(), 1, 6, &r), ERROR_FILE_NOT_FOUND);
    std::vector<std::wstring> list{L"stale"};
    EXPECT_EQ(GetBitmapDiskList(dest_.c_str(), L"..\\S0000000001", list), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetBitmapDiskList(dest_.c_str(), L"S0000000003", list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], dest_ + L"\\PYX-bitmap\\S0000000003\\DISK0000000001.Bitmap");
    std::vector<std::wstring> chain;
    ASSERT_EQ(GetBackupDestList(dest_.c_str(), chain), 0u);
    ASSERT_EQ(chain.size(), 1u);
}

TEST(BitmapNames, PathsPatternsAndMatches) {
    std::wstring root;
    uint32_t n = 0;
    ASSERT_TRUE(GetRootAndSessNumFromPath(L"D:\\dest\\VStore\\S0000000012", root, n));
    EXPECT_EQ(root, L"D:\\dest");
    EXPECT_EQ(n, 12u);
    EXPECT_TRUE(GetRootAndSessNumFromPath(L"s0000000007", root, n));
    EXPECT_EQ(root, L"");
    EXPECT_FALSE(GetRootAndSessNumFromPath(L"D:\\dest\\VStore\\X0000000012", root, n));
    EXPECT_FALSE(GetRootAndSessNumFromPath(L"D:\\dest\\VStore\\S", root, n));
    EXPECT_EQ(MakeSessionName(5), L"S0000000005");

    const std::vector<std::wstring> list = {L"D:\\b\\disk0000000002.Bitmap", L"D:\\b\\disk0000000001.Bitmap"};
    EXPECT_EQ(FindBmpPathByVhdName(list, L"DISK0000000001.Nox"), list[1]);
    EXPECT_EQ(FindBmpPathByVhdName(list, L"disk0000000001"), L"");
    EXPECT_EQ(FindBmpPathByVhdName(list, L"disk0000000003.Nox"), L"");

    for (const auto& c : std::vector<std::tuple<std::wstring, std::wstring, bool>>{{L"a.Bitmap", L"*.Bitmap", true},
                                                                                   {L"A.BITMAP", L"*.bitmap", true},
                                                                                   {L"a.Bitmapx", L"*.Bitmap", false},
                                                                                   {L"S1.xml", L"S?.xml", true},
                                                                                   {L"S12.xml", L"S?.xml", false},
                                                                                   {L"anything", L"*", true}}) {
        EXPECT_EQ(MatchesSearchPattern(std::get<0>(c), std::get<1>(c)), std::get<2>(c)) << plat::ToUtf8(std::get<0>(c));
    }
    std::string dir = nox_test::MakeTempFolder("pattern");
    nox_test::WriteHostFile(dir + "/x.Bitmap", "");
    nox_test::WriteHostFile(dir + "/y.xml", "");
    fs::create_directories(dir + "/z.Bitmap");
    std::vector<std::wstring> found;
    ASSERT_EQ(GetFileListByPattern((W(dir) + L"\\*.Bitmap").c_str(), found), 0u);
    EXPECT_EQ(found.size(), 2u);  // files and folders alike
    EXPECT_EQ(GetFileListByPattern(L"nofolder", found), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetFileListByPattern((W(dir) + L"\\*.none").c_str(), found), ERROR_FILE_NOT_FOUND);
}

}  // namespace
