// Session bitmap folders: made for the sessions after the newest full one,
// copies of the session's metadata files, one bitmap per native image that
// marks exactly the sectors the image holds (images made with qemu-img, their
// sector bitmaps set to a known pattern), kept or rebuilt, never left
// partial; checked, listed and deleted up to a session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "Bitmap/SessionBitmap.h"
#include "CoreFuncsDestinations.h"
#include "RecoveryCore.h"
#include "Sessions/BitmapBuild.h"
#include "StandbyFuncsBitmap.h"
#include "StandbyFuncsSessions.h"
#include "StandbyTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

using standby_test::HaveQemu;
using standby_test::SessName;
using standby_test::W;

// A dynamic VHD of size whose first block holds exactly the sectors of bits
// (most significant bit first).
void MakeImage(const std::string& path, const std::string& size, const std::vector<unsigned char>& bits) {
    ASSERT_EQ(
        std::system(("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on '" + path + "' " + size).c_str()),
        0);
    ASSERT_EQ(std::system(("qemu-io -f vpc -c 'write -q -P 0x5a 0 512' '" + path + "' >/dev/null").c_str()), 0);
    standby_test::SetFirstBlockBitmap(path, bits);
}

// A session folder with its information file, two metadata files, a short
// named file, a sub-folder and (size not empty) one native image.
void AddSession(const std::string& dest, uint32_t n, const std::wstring& type, const std::wstring& status,
                const std::string& size, const std::vector<unsigned char>& bits) {
    const std::string folder = dest + "/VStore/" + SessName(n);
    fs::create_directories(folder + "/sub");
    const std::string rel = "VStore\\" + SessName(n);
    std::string index;
    for (char c : rel) index += std::string{c, '\0'};
    fs::create_directories(dest + "/Index");
    fs::create_directories(dest + "/Catalog/" + SessName(n));
    nox_test::WriteHostFile(dest + "/Index/" + SessName(n) + ".idx", index);
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupStatus.Status = status;
    r.BackupDetail.ID = std::to_wstring(n);
    r.BackupDetail.BackupType = type;
    r.BackupDetail.EncryptType = L"0";
    r.BackupDetail.SessGuid = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    ASSERT_EQ(WriteBackupInfoXml(&r, W(folder + "/BackupInfo.XML").c_str()), 0u);
    nox_test::WriteHostFile(folder + "/block0000000002.ctf", "ctf of " + SessName(n));
    nox_test::WriteHostFile(folder + "/AdrConfigure.xml", "<Adr/>");
    nox_test::WriteHostFile(folder + "/a.xml", "short");
    if (!size.empty()) MakeImage(folder + "/disk0000000001.Nox", size, bits);
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Full session 1, incrementals 2 (4 MiB disk) and 3 (16 MiB = 32768 sectors),
// and 4 still being written.
std::string MakeDestination() {
    const std::string dest = nox_test::MakeTempFolder("bmpdest");
    EXPECT_EQ(QxInitBackupDestForBackend(W(dest).c_str(), L"", L"", L""), 0u);
    AddSession(dest, 1, L"Full", L"Finished", "4M", {0xFF});
    AddSession(dest, 2, L"Incremental", L"Finished", "4M", std::vector<unsigned char>(25, 0xAA));
    AddSession(dest, 3, L"Incremental", L"Finished", "16M", {0x80, 0x01});
    AddSession(dest, 4, L"Incremental", L"Active", "4M", {0xFF});
    return dest;
}

TEST(BitmapBuild, SessionsAfterTheNewestFull) {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img/qemu-io not installed";
    const std::string dest = MakeDestination();
    ASSERT_EQ(CreateBitmap4BackupDest(W(dest).c_str(), nullptr), 0u);
    EXPECT_EQ(Names(dest + "/PYX-bitmap"), (std::vector<std::string>{SessName(2), SessName(3)}));
    EXPECT_EQ(Names(dest + "/PYX-bitmap/" + SessName(2)),
              (std::vector<std::string>{"AdrConfigure.xml", "BackupInfo.XML", "block0000000002.ctf",
                                        "disk0000000001.Bitmap"}));
    EXPECT_EQ(nox_test::ReadHostFile(dest + "/PYX-bitmap/" + SessName(2) + "/block0000000002.ctf"),
              "ctf of " + SessName(2));

    // Session 2: every other sector of the first 200 of 8192.
    const std::string bmp2 = nox_test::ReadHostFile(dest + "/PYX-bitmap/" + SessName(2) + "/disk0000000001.Bitmap");
    ASSERT_EQ(bmp2.size(), 256u + 1024u);
    BITMAP_HEADER h{};
    std::memcpy(&h, bmp2.data(), sizeof(h));
    EXPECT_EQ(h.Version, 1u);
    EXPECT_EQ(h.Differencing, 0u);
    EXPECT_EQ(h.TotalSectors, 8192);
    EXPECT_EQ(bmp2.substr(256, 25), std::string(25, '\xAA'));
    EXPECT_EQ(bmp2.substr(281), std::string(1024 - 25, '\0'));

    // Session 3: 32768 sectors make a last round of 0 sectors: 256 + 4096 bytes.
    const std::string bmp3 = nox_test::ReadHostFile(dest + "/PYX-bitmap/" + SessName(3) + "/disk0000000001.Bitmap");
    ASSERT_EQ(bmp3.size(), 256u + 4096u);
    EXPECT_EQ(bmp3.substr(256, 3), std::string("\x80\x01\x00", 3));

    // The readers of the bitmap files see the same bits.
    VhdTools::IDiskBmpReader* reader = nullptr;
    ASSERT_EQ(ReadDiskBitmap(W(dest + "/PYX-bitmap/" + SessName(2) + "/disk0000000001.Bitmap").c_str(), &reader), 0u);
    std::vector<uint8_t> out(16 + 32);
    ASSERT_EQ(reader->GetBitmap(0, 32, out.data()), 0u);
    EXPECT_EQ(out[16], 0xAA);
    EXPECT_EQ(out[16 + 24], 0xAA);
    EXPECT_EQ(out[16 + 25], 0x00);
    reader->Release();

    uint32_t hasSession = 9, hasBitmap = 9, matches = 9;
    ASSERT_EQ(CheckSessionBitmap(W(dest).c_str(), W(SessName(2)).c_str(), &hasSession, &hasBitmap, &matches), 0u);
    EXPECT_EQ(std::vector<uint32_t>({hasSession, hasBitmap, matches}), std::vector<uint32_t>({1, 1, 1}));
    ASSERT_EQ(CheckSessionBitmap(W(dest).c_str(), W(SessName(1)).c_str(), &hasSession, &hasBitmap, &matches), 0u);
    EXPECT_EQ(std::vector<uint32_t>({hasSession, hasBitmap, matches}), std::vector<uint32_t>({1, 0, 0}));
    fs::remove(dest + "/PYX-bitmap/" + SessName(3) + "/AdrConfigure.xml");
    ASSERT_EQ(CheckSessionBitmap(W(dest).c_str(), W(SessName(3)).c_str(), &hasSession, &hasBitmap, &matches), 0u);
    EXPECT_EQ(std::vector<uint32_t>({hasSession, hasBitmap, matches}), std::vector<uint32_t>({1, 1, 0}));
    EXPECT_EQ(CheckSessionBitmap(nullptr, L"S1", &hasSession, &hasBitmap, &matches), 87u);

    std::vector<std::wstring> list{L"old"};
    ASSERT_EQ(GetSessionBitmapList(W(dest).c_str(), list), 0u);
    EXPECT_EQ(list, (std::vector<std::wstring>{W(SessName(2)), W(SessName(3))}));
}

TEST(BitmapBuild, KeptRebuiltAndNeverPartial) {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img/qemu-io not installed";
    const std::string dest = MakeDestination();
    const std::wstring vstore = W(dest + "/VStore"), bitmaps = W(dest + "/PYX-bitmap");
    fs::create_directories(dest + "/PYX-bitmap");
    ASSERT_EQ(CreateBitmap4Session(vstore.c_str(), bitmaps.c_str(), W(SessName(2)).c_str()), 0u);
    const std::string folder2 = dest + "/PYX-bitmap/" + SessName(2);
    nox_test::WriteHostFile(folder2 + "/mark", "");
    // Kept without overwrite, rebuilt with it.
    ASSERT_EQ(CreateBitmap4Session(vstore.c_str(), bitmaps.c_str(), W(SessName(2)).c_str()), 0u);
    EXPECT_TRUE(fs::exists(folder2 + "/mark"));
    ASSERT_EQ(CreateBitmap4SessionEx(vstore.c_str(), bitmaps.c_str(), W(SessName(2)).c_str(), 1), 0u);
    EXPECT_FALSE(fs::exists(folder2 + "/mark"));
    EXPECT_TRUE(fs::exists(folder2 + "/disk0000000001.Bitmap"));

    // An interrupted build's partial folder is no bitmap folder and is rebuilt.
    const std::string partial = dest + "/PYX-bitmap/~" + SessName(3) + ".partial";
    fs::create_directories(partial);
    nox_test::WriteHostFile(partial + "/disk0000000001.Bitmap", "torn");
    std::vector<std::wstring> list;
    ASSERT_EQ(GetSessionBitmapList(W(dest).c_str(), list), 0u);
    EXPECT_EQ(list, std::vector<std::wstring>{W(SessName(2))});
    uint32_t hasSession = 0, hasBitmap = 0, matches = 0;
    ASSERT_EQ(CheckSessionBitmap(W(dest).c_str(), W(SessName(3)).c_str(), &hasSession, &hasBitmap, &matches), 0u);
    EXPECT_EQ(hasBitmap, 0u);
    ASSERT_EQ(CreateBitmap4Session(vstore.c_str(), bitmaps.c_str(), W(SessName(3)).c_str()), 0u);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(nox_test::ReadHostFile(dest + "/PYX-bitmap/" + SessName(3) + "/disk0000000001.Bitmap").size(),
              256u + 4096u);

    // A rebuild that fails leaves no partial folder and keeps the complete
    // folder it was to replace; a first build that fails leaves nothing.
    nox_test::WriteHostFile(dest + "/VStore/" + SessName(2) + "/disk0000000002.Nox", std::string(4096, 'x'));
    ASSERT_NE(CreateBitmap4SessionEx(vstore.c_str(), bitmaps.c_str(), W(SessName(2)).c_str(), 1), 0u);
    EXPECT_EQ(Names(dest + "/PYX-bitmap"), (std::vector<std::string>{SessName(2), SessName(3)}));
    EXPECT_EQ(Names(folder2).size(), 4u);
    ASSERT_EQ(DeleteBitmap4BackupDest(W(dest).c_str(), W(SessName(2)).c_str()), 0u);
    ASSERT_NE(CreateBitmap4Session(vstore.c_str(), bitmaps.c_str(), W(SessName(2)).c_str()), 0u);
    EXPECT_EQ(Names(dest + "/PYX-bitmap"), std::vector<std::string>{SessName(3)});

    // One image: a short target name and a folder that is no session folder.
    EXPECT_EQ(CreateBitmap4NoxFile(W(dest + "/VStore/" + SessName(3)).c_str(), L"x", L"a.Nox"), 87u);
    EXPECT_EQ(CreateBitmap4NoxFile(W(dest + "/other").c_str(), bitmaps.c_str(), L"disk0000000001.Nox"), 0xFFFFFFFFu);
    EXPECT_EQ(CreateBitmap4NoxFile(nullptr, bitmaps.c_str(), L"disk0000000001.Nox"), 87u);
}

TEST(BitmapBuild, NewestFullMakesNothing) {
    if (!HaveQemu()) GTEST_SKIP() << "qemu-img/qemu-io not installed";
    const std::string dest = nox_test::MakeTempFolder("fullonly");
    ASSERT_EQ(QxInitBackupDestForBackend(W(dest).c_str(), L"", L"", L""), 0u);
    AddSession(dest, 1, L"Incremental", L"Finished", "", {});
    AddSession(dest, 2, L"Full", L"Finished", "4M", {0xFF});
    ASSERT_EQ(CreateSessionBitmap(nullptr, W(dest).c_str()), 0u);
    EXPECT_EQ(Names(dest + "/PYX-bitmap"), std::vector<std::string>{});
    EXPECT_EQ(CreateBitmap4BackupDest(nullptr, nullptr), 87u);
    EXPECT_EQ(CreateSessionBitmapEx(nullptr, nullptr, 0, 0, 0), 87u);
}

TEST(BitmapBuild, DeletingUpToASession) {
    const std::string dest = nox_test::MakeTempFolder("bmpdel");
    ASSERT_EQ(QxInitBackupDestForBackend(W(dest).c_str(), L"", L"", L""), 0u);
    const std::string root = dest + "/PYX-bitmap";
    for (uint32_t n = 1; n <= 8; ++n) {
        fs::create_directories(root + "/" + SessName(n));
        nox_test::WriteHostFile(root + "/" + SessName(n) + "/disk0000000001.Bitmap", "b");
    }
    fs::create_directories(root + "/S12");
    ASSERT_EQ(DeleteSessionBitmap(W(dest).c_str(), W(SessName(7)).c_str()), 0u);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"S0000000008", "S12"}));
    ASSERT_EQ(DeleteSessionBitmap(W(dest).c_str(), nullptr), 0u);
    EXPECT_EQ(Names(root), std::vector<std::string>{"S12"});
    // No "S*" entry left: the PYX-bitmap folder itself goes; one holding
    // another file stays and the call succeeds.
    fs::remove_all(root + "/S12");
    nox_test::WriteHostFile(root + "/notes.txt", "n");
    EXPECT_EQ(DeleteBitmap4BackupDest(W(dest).c_str(), L"S9999999999"), 0u);
    EXPECT_TRUE(fs::exists(root + "/notes.txt"));
    fs::remove(root + "/notes.txt");
    EXPECT_EQ(DeleteBitmap4BackupDest(W(dest).c_str(), L"S9999999999"), 0u);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(DeleteBitmap4BackupDest(W(dest).c_str(), L"S9999999999"), 2u);
    EXPECT_EQ(DeleteSessionBitmap(nullptr, nullptr), 87u);
}

}  // namespace
