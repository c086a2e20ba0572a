// Finding destinations on removable disks again, Bdi.ini, and the relinking
// of a removable destination's neighbours after its disk moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Destinations/DevFind.h"
#include "Destinations/DevSigFile.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/tests/SigTestSupport.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "Ini.h"
#include "TestSupport.h"
#include "Text.h"

using namespace sig_test;

namespace {

GUID DestGuidOf(const std::string& folder) { return sig_test::SigHeaderOf(folder).destGuid; }

class DevFindTest : public sig_test::SigHostTest {
protected:
    void SetUp() override {
        SigHostTest::SetUp();
        bdi_ = W(root_ + "/Bdi.ini");
    }
    void MakeDest(const std::string& folder) {
        RemovableHost::Dir(folder);
        CQorGlintDev dev;
        const NET_CONN_INFO r = Rec(W(folder));
        ASSERT_EQ(0u, dev.InitBackupDev(&r, nullptr, 1)) << folder;
    }
    std::vector<std::wstring> FindAll() {
        std::vector<std::wstring> found;
        EXPECT_EQ(0u, QxDevFind(nullptr, 5).FindRemovableBackupDevs(found));
        return found;
    }
    // The volume GUID path of a mount point ("\\?\Volume{...}\").
    static std::wstring VolumeOf(const std::string& mountPoint) {
        wchar_t name[MAX_PATH] = {};
        EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(W(mountPoint + "/").c_str(), name, MAX_PATH)) << mountPoint;
        return name;
    }

    std::wstring bdi_;
};

TEST(DevFindDepth, DepthCountsComponentsBelowThePrefix) {
    struct Case {
        std::wstring path;
        DWORD depth;
    } cases[] = {
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\", 1},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\a", 2},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\a\\b\\c\\d", 5},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\a\\b\\c\\d\\", 5},
        {L"\\\\server\\share\\a", 2},
        {L"\\\\server", QxDevFind::kNoDepthLimit},
        {L"\\\\server\\", QxDevFind::kNoDepthLimit},
        {L"E:\\a\\b", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.depth, QxDevFind::PathDepth(c.path)) << plat::ToUtf8(c.path);
}

TEST_F(DevFindTest, FindsSignaturesOnRemovableVolumesDownToFiveLevels) {
    const std::string stick = host_.Plug("stick", "usb");
    const std::string floppy = host_.MountFloppy("floppy");
    MakeDest(stick);                   // the volume's root
    MakeDest(stick + "/a/b/c/d/e");    // five levels below the root
    MakeDest(stick + "/x/b/c/d/e/f");  // six: too deep
    MakeDest(floppy + "/dest");        // floppies are not searched
    MakeDest(root_ + "/fixed");        // nor fixed disks
    const std::wstring volume = VolumeOf(stick);
    std::vector<std::wstring> found = FindAll();
    EXPECT_EQ(found, (std::vector<std::wstring>{volume, volume + L"a\\b\\c\\d\\e"}));
    for (const std::wstring& f : found) EXPECT_TRUE(CQorGlintDev().IsBackupDev(f.c_str())) << plat::ToUtf8(f);

    // A stick that is pulled out is not searched.
    host_.Pull("stick");
    EXPECT_TRUE(FindAll().empty());
}

TEST_F(DevFindTest, BdiRecordsDriveTypeGuidAndPathOnly) {
    const std::string folder = root_ + "/a;b";
    MakeDest(folder);
    NET_CONN_INFO conn = Rec(W(folder), L"DOM", L"someone", L"Secret-Bdi-1");
    const GUID guid = DestGuidOf(folder);
    ASSERT_EQ(0u, QxSetBdi(&conn, guid, bdi_.c_str()));
    const std::string file = ReadHost(root_ + "/Bdi.ini");
    EXPECT_EQ(std::string::npos, file.find("Secret-Bdi-1"));
    EXPECT_EQ(std::string::npos, file.find("someone"));
    std::wstring text;
    GuidToWStr(guid, text);
    EXPECT_EQ(L"3;" + text + L";" + W(folder), plat::GetPrivateProfileString(L"CurrentBdi", L"Value", L"", bdi_));

    BDI_INFO bdi{};
    ASSERT_EQ(0u, QxGetBdi(&bdi, bdi_.c_str()));
    EXPECT_EQ(3u, bdi.driveType);
    EXPECT_EQ(guid, bdi.destGuid);
    EXPECT_EQ(W(folder), NetConnField(bdi.conn.szDestPath)) << "everything after the second separator";
    EXPECT_EQ(0, bdi.conn.szPassword[0]);

    // A path with a line break would add a line of its own to the file.
    NET_CONN_INFO bad = Rec(L"G:\\a\r\n[CurrentBdi]\r\nValue=2");
    EXPECT_NE(0u, QxSetBdi(&bad, guid, bdi_.c_str()));
    EXPECT_EQ(L"3;" + text + L";" + W(folder), plat::GetPrivateProfileString(L"CurrentBdi", L"Value", L"", bdi_));

    struct Bad {
        const wchar_t* value;
    } damaged[] = {{L"2"}, {L"2;not-a-guid;G:\\a"}, {L"2;00000000-0000-0000-0000-000000000000;G:\\a"}, {L"2;"}};
    for (const Bad& d : damaged) {
        ASSERT_EQ(0u, plat::WritePrivateProfileString(L"CurrentBdi", L"Value", d.value, bdi_));
        EXPECT_NE(0u, QxGetBdi(&bdi, bdi_.c_str())) << plat::ToUtf8(d.value);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetBdi(nullptr, bdi_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxSetBdi(nullptr, guid, bdi_.c_str()));
    EXPECT_NE(0u, QxGetBdi(&bdi, W(root_ + "/missing.ini").c_str()));

    // Without a file name the installation's Configuration\Bdi.ini is used.
    ASSERT_EQ(0u, QxSetBdi(&conn, guid, nullptr));
    EXPECT_NE(std::string::npos,
              ReadHost(sig_test::InstallEnvironment::install + "/Configuration/Bdi.ini").find("CurrentBdi"));
}

TEST_F(DevFindTest, FindDestReturnsLocalAndRecordedDestinationsAsTheyAre) {
    wchar_t out[MAX_PATH];
    // A fixed destination comes back at once, whatever Bdi.ini holds.
    const std::wstring fixed = W(root_ + "/fixed");
    EXPECT_EQ(0u, QxFindDest(fixed.c_str(), out, MAX_PATH, W(root_ + "/none.ini").c_str()));
    EXPECT_EQ(fixed, out);
    // A removable destination that still holds its signature too.
    const std::string stick = host_.Plug("stick", "usb");
    MakeDest(stick + "/dest");
    EXPECT_EQ(0u, QxFindDest(W(stick + "/dest").c_str(), out, MAX_PATH, W(root_ + "/none.ini").c_str()));
    EXPECT_EQ(W(stick + "/dest"), std::wstring(out));
    // A vanished drive without a record fails with the record's error.
    plat::PathMap::SetDrive(L'E', root_ + "/no-such-drive");
    EXPECT_NE(0u, QxFindDest(L"E:\\dest", out, MAX_PATH, W(root_ + "/none.ini").c_str()));
    // A record of a fixed destination is not searched for.
    NET_CONN_INFO rec = Rec(fixed);
    RemovableHost::Dir(root_ + "/fixed");
    ASSERT_EQ(0u, QxSetBdi(&rec, GUID{1, 2, 3, {4}}, bdi_.c_str()));
    EXPECT_EQ(0u, QxFindDest(L"E:\\dest", out, MAX_PATH, bdi_.c_str()));
    EXPECT_EQ(L"E:\\dest", std::wstring(out));

    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxFindDest(nullptr, out, MAX_PATH, bdi_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxFindDest(L"", out, MAX_PATH, bdi_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxFindDest(fixed.c_str(), out, 0, bdi_.c_str()));
    // The caller's buffer must hold the answer; nothing is written when it cannot.
    wchar_t small[8];
    std::wmemset(small, L'#', 8);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), QxFindDest(fixed.c_str(), small, 8, bdi_.c_str()));
    EXPECT_EQ(L'#', small[0]);
    EXPECT_EQ(L'#', small[7]);
}

// The main road of a removable destination: prepared on a stick, the stick
// comes back under another mount, the destination is found again by its GUID
// and its neighbours' links are repaired.
TEST_F(DevFindTest, DestinationOnAMovedStickIsFoundAgainAndRelinked) {
    const std::string stick = host_.Plug("stick", "usb-e");
    plat::PathMap::SetDrive(L'E', stick);
    const std::string a = root_ + "/A", c = root_ + "/C";
    RemovableHost::Dir(a);
    RemovableHost::Dir(c);
    RemovableHost::Dir(stick + "/dest");
    const NET_CONN_INFO ra = Rec(W(a)), rr = Rec(L"E:\\dest"), rc = Rec(W(c));
    {
        CQorGlintDev dev;
        ASSERT_EQ(0u, dev.InitBackupDev(&ra, nullptr, 0));
        ASSERT_EQ(0u, dev.InitBackupDev(&rr, &ra, 0));  // records the stick in Bdi.ini
        const std::wstring defaultBdi = W(sig_test::InstallEnvironment::install + "/Configuration/Bdi.ini");
        ASSERT_EQ(0u, plat::WritePrivateProfileString(
                          L"CurrentBdi", L"Value",
                          plat::GetPrivateProfileString(L"CurrentBdi", L"Value", L"", defaultBdi), bdi_));
        ASSERT_EQ(0u, dev.InitBackupDev(&rc, &rr, 0));
    }
    BDI_INFO before{};
    ASSERT_EQ(0u, QxGetBdi(&before, bdi_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(DRIVE_REMOVABLE), before.driveType);
    const GUID stickGuid = DestGuidOf(stick + "/dest");
    EXPECT_EQ(stickGuid, before.destGuid);

    // Pulled out and plugged in again elsewhere: E: is gone, the volume is new.
    const std::string moved = host_.Plug("stick", "usb-f");
    plat::PathMap::SetDrive(L'E', root_ + "/no-such-drive");
    // The caller's buffer must hold the folder found: one unit short gives 122,
    // writes nothing and leaves Bdi.ini as it was; an exact fit is enough.
    const std::wstring expected = VolumeOf(moved) + L"dest";
    std::vector<wchar_t> tight(expected.size() + 1, L'#');
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER),
              QxFindDest(L"E:\\dest", tight.data(), static_cast<DWORD>(expected.size()), bdi_.c_str()));
    EXPECT_EQ(std::vector<wchar_t>(expected.size() + 1, L'#'), tight);
    BDI_INFO unchanged{};
    ASSERT_EQ(0u, QxGetBdi(&unchanged, bdi_.c_str()));
    EXPECT_EQ(NetConnField(before.conn.szDestPath), NetConnField(unchanged.conn.szDestPath));
    ASSERT_EQ(0u, QxFindDest(L"E:\\dest", tight.data(), static_cast<DWORD>(tight.size()), bdi_.c_str()));
    EXPECT_EQ(expected, std::wstring(tight.data()));

    wchar_t out[MAX_PATH];
    ASSERT_EQ(0u, QxFindDest(L"E:\\dest", out, MAX_PATH, bdi_.c_str()));
    const std::wstring found = out;
    EXPECT_EQ(expected, found);
    // The volume GUID path recorded before the move names a volume that is gone.
    const std::wstring old = NetConnField(before.conn.szDestPath);
    ASSERT_EQ(0u, old.rfind(L"\\\\?\\Volume{", 0)) << plat::ToUtf8(old);
    ASSERT_EQ(0u, QxFindDest(old.c_str(), out, MAX_PATH, bdi_.c_str()));
    EXPECT_EQ(expected, std::wstring(out));
    BDI_INFO after{};
    ASSERT_EQ(0u, QxGetBdi(&after, bdi_.c_str()));
    EXPECT_EQ(static_cast<DWORD>(DRIVE_REMOVABLE), after.driveType);
    EXPECT_EQ(stickGuid, after.destGuid);
    EXPECT_EQ(found, NetConnField(after.conn.szDestPath)) << "Bdi.ini follows the stick";

    // The neighbours' links are repaired to the new place and keep their GUIDs.
    CQorGlintDev dev;
    const NET_CONN_INFO here = Rec(found);
    ASSERT_EQ(0u, dev.UpdateExistBackupDestination(&here));
    for (const auto& [folder, prev] : {std::pair{a, FALSE}, std::pair{c, TRUE}}) {
        NET_CONN_INFO link = Rec(L"");
        ASSERT_EQ(0u, dev.GetNetConnFromDest(W(folder), &link, prev));
        std::wstring path;
        ASSERT_EQ(0u, dev.GetPathFromVolumeGuidPath(NetConnField(link.szDestPath), path));
        EXPECT_EQ(W(moved + "/dest"), path) << folder;
        DevEntryPtr e;
        ASSERT_EQ(0u, dev.ReadFileEntryEx(DevSigPathOf(W(folder)), &e, prev));
        EXPECT_EQ(stickGuid, e->linkedDestGuid);
    }

    // And once more, found by the chain walk itself: the stick moves again and
    // a listing from A finds it, repairs the links and goes on to C.
    const std::string third = host_.Plug("stick", "usb-g");
    std::vector<std::wstring> chain;
    ASSERT_EQ(0u, CQorGlintDev().GetAllBackupDestinations(W(a).c_str(), chain));
    ASSERT_EQ(3u, chain.size());
    EXPECT_EQ(W(a) + L"\\", chain[0]);
    EXPECT_EQ(W(c) + L"\\", chain[2]);
    NET_CONN_INFO link = Rec(L"");
    ASSERT_EQ(0u, dev.GetNetConnFromDest(W(c), &link, TRUE));
    std::wstring path;
    ASSERT_EQ(0u, CQorGlintDev().GetPathFromVolumeGuidPath(NetConnField(link.szDestPath), path));
    EXPECT_EQ(W(third + "/dest"), path);
}

TEST_F(DevFindTest, NoMatchingStickGivesNotFound) {
    const std::string stick = host_.Plug("stick", "usb-e");
    MakeDest(stick + "/other");
    NET_CONN_INFO rec = Rec(L"E:\\dest");
    ASSERT_EQ(0u, QxSetBdi(&rec, GUID{9, 9, 9, {9}}, bdi_.c_str()));
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"CurrentBdi", L"Value",
                                                  L"2;00000009-0009-0009-0900-000000000000;E:\\dest", bdi_));
    plat::PathMap::SetDrive(L'E', root_ + "/no-such-drive");
    wchar_t out[MAX_PATH] = L"";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), QxFindDest(L"E:\\dest", out, MAX_PATH, bdi_.c_str()));
}

}  // namespace
