/*
 * Runs the VM information functions against real files: a record is written as XML and read back,
 * numbered vmInfo files are added to the history folder and old ones retired, and the last
 * BackupInfo number is looked up. The fixture gives a test an empty history folder, so the files a
 * test finds there are its own or those of the code under test. Sample supplies the record to
 * write, while Names and VmInfoFiles turn XML children and folder contents into plain lists that
 * can be compared whole. Retention by age depends on file times, which SetRecordTime moves after
 * the file exists.
 */
#include <gtest/gtest.h>

#include "DataSync/tests/SyncTestSupport.h"
#include "Records/VmInfo.h"
#include "Time.h"

using namespace sync_test;

namespace {

class VmInfo : public ::testing::Test {
protected:
    // The reset removes the history folder too, so it has to be made again afterwards; VmInfoFiles
    // would throw on a missing folder.
    void SetUp() override {
        InstallFolder();
        ResetInstallFolder();
        std::filesystem::create_directories(Host(HistoryFolder()));
    }
};

// The values are picked to break a careless writer or reader: numbers above the signed range, a
// non-ASCII letter, and markup characters that must be escaped. VCenter and N_ESX differ in every
// member, so mixing up the two would show in a comparison.
VMInfoRecord Sample(const std::wstring& guid = L"{5b6c}") {
    VMInfoRecord r;
    r.SessionUniqueID = guid;
    r.AppType = 0xFFFFFFFFu;
    r.VCenter = {L"vc01.example", L"admin@vsphere", 443, L"https", 1};
    r.N_ESX = {L"10.0.0.7", L"root", 902, L"http <&>", 0};
    r.VM = {.VmName = L"web \u00e9",
            .VmUUID = L"4231-aa",
            .VmHost = L"host",
            .VmVMX = L"[ds1] web/web.vmx",
            .VmESXHost = L"esx1",
            .VmInstUUID = L"5031-bb",
            .VmGuestOS = L"windows8Server64Guest",
            .VmIp = L"10.0.0.9",
            .VmResourcePool = L"/pool",
            .PowerState = 1};
    r.GuestOS = {L"Administrator", L"Windows", 0x80000001u};
    return r;
}

// Keeps document order and duplicates, so comparing the result also catches a moved, repeated or
// extra element.
std::vector<std::wstring> Names(const XmlParserNode& n) {
    std::vector<std::wstring> names;
    for (const XmlParserNode& c : n.Children) names.push_back(c.Name);
    return names;
}

std::vector<std::wstring> VmInfoFiles(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const auto& e : std::filesystem::directory_iterator(Host(folder)))
        if (e.path().filename().string().rfind("vmInfo", 0) == 0)
            names.push_back(plat::FromUtf8(e.path().filename().string()));
    // The folder iterator gives no fixed order. This sort is by text, so vmInfo10.xml comes before
    // vmInfo9.xml, and expected lists must be written that way.
    std::sort(names.begin(), names.end());
    return names;
}

// FILETIME counts units of 100 ns, hence 10,000,000 to a second: -3600 moves the time back by
// 36,000,000,000 units. A failed ASSERT here leaves just this helper; the calling test runs on.
void SetRecordTime(const std::wstring& path, int64_t secondsFromNow) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const FILETIME t = plat::U64ToFileTime(plat::FileTimeToU64(now) + secondsFromNow * 10000000ll);
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().SetTimes(path, nullptr, &t));
}

}  // namespace

TEST_F(VmInfo, ARecordReadsBackAsWritten) {
    const std::wstring path = InstallFolder() + L"\\vm.xml";
    const VMInfoRecord r = Sample();
    ASSERT_EQ(ERROR_SUCCESS, QxWriteVMInfoXml(&r, path.c_str()));
    EXPECT_EQ(0, RunXmllint(path)) << ReadRaw(path);

    const XmlParserNode root = ReadXml(path, L"VMInfoXml");
    EXPECT_EQ((std::vector<std::wstring>{L"SessionUniqueID", L"AppType", L"VCenter", L"N_ESX", L"VM", L"GuestOS"}),
              Names(root));
    // Numbers are written as signed 32-bit values, so 0xFFFFFFFF appears as -1.
    EXPECT_EQ(L"-1", ChildOf(root, L"AppType")->Value);
    EXPECT_EQ((std::vector<std::wstring>{L"ServerName", L"UserName", L"VIPort", L"Protocol", L"IgnoreCertificate"}),
              Names(*ChildOf(root, L"N_ESX")));
    EXPECT_EQ((std::vector<std::wstring>{L"VmName", L"VmUUID", L"VmHost", L"VmVMX", L"VmESXHost", L"VmInstUUID",
                                         L"VmGuestOS", L"VmIp", L"VmResourcePool", L"PowerState"}),
              Names(*ChildOf(root, L"VM")));
    EXPECT_EQ((std::vector<std::wstring>{L"VMUserName", L"OSTypeString", L"OSTypeValue"}),
              Names(*ChildOf(root, L"GuestOS")));
    // 0x80000001 is 2147483649; less 2^32 that is -2147483647.
    EXPECT_EQ(L"-2147483647", ChildOf(*ChildOf(root, L"GuestOS"), L"OSTypeValue")->Value);

    VMInfoRecord back;
    ASSERT_EQ(ERROR_SUCCESS, QxReadVMInfoXml(path.c_str(), &back));
    // Whole-record equality also shows that the negative texts read back as the original unsigned
    // values.
    EXPECT_EQ(r, back);
}

// The hand-made file mixes letter case in element names, unknown elements, empty numbers and
// trailing letters. A reader that compared names exactly would miss the root itself.
TEST_F(VmInfo, ReadingIsLenientAboutWhatIsThere) {
    const std::wstring path = InstallFolder() + L"\\hand.xml";
    Touch(path,
          "<?xml version=\"1.0\"?>\n<vminfoxml>\n"
          "  <AppType>12abc</AppType>\n"
          "  <vcenter><ServerName>vc</ServerName><VIPort></VIPort><IgnoreCertificate>2</IgnoreCertificate></vcenter>\n"
          "  <N_ESX><Protocol>p</Protocol><Unknown>x</Unknown></N_ESX>\n"
          "  <vm><powerstate></powerstate><VMNAME>m</VMNAME></vm>\n"
          "  <Extra><SessionUniqueID>not here</SessionUniqueID></Extra>\n"
          "</vminfoxml>\n");
    // Starting from a filled record makes the difference visible between a member that was kept
    // and one that was overwritten.
    VMInfoRecord r = Sample(L"{kept}");
    r.VM.PowerState = 1;
    ASSERT_EQ(ERROR_SUCCESS, QxReadVMInfoXml(path.c_str(), &r));
    // The SessionUniqueID inside Extra must not be taken: an element counts at its own place in
    // the tree, not wherever its name turns up.
    EXPECT_EQ(L"{kept}", r.SessionUniqueID) << "a missing element keeps the member";
    // Reading stops at the first character that is not a digit, so 12abc gives 12.
    EXPECT_EQ(12u, r.AppType);
    EXPECT_EQ(L"vc", r.VCenter.ServerName);
    EXPECT_EQ(0u, r.VCenter.VIPort) << "an empty number reads 0";
    EXPECT_EQ(L"admin@vsphere", r.VCenter.UserName);
    // The 2 in the file does not come through as 2.
    EXPECT_EQ(1u, r.VCenter.IgnoreCertificate);
    EXPECT_EQ(902u, r.N_ESX.VIPort) << "a missing number keeps the member";
    EXPECT_EQ(L"p", r.N_ESX.Protocol);
    EXPECT_EQ(0u, r.VM.PowerState);
    EXPECT_EQ(L"m", r.VM.VmName);
}

TEST_F(VmInfo, NullArgumentsAndBadFiles) {
    const VMInfoRecord r = Sample();
    VMInfoRecord out;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxWriteVMInfoXml(nullptr, L"x.xml"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxWriteVMInfoXml(&r, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxReadVMInfoXml(nullptr, &out));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxUpdateHistoryVMInfo(nullptr, 1, 1, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetLastHistoryBackupNo(nullptr, nullptr));

    const std::wstring missing = InstallFolder() + L"\\missing.xml";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxReadVMInfoXml(missing.c_str(), &out));
    const std::wstring other = InstallFolder() + L"\\other.xml";
    Touch(other, "<VMInfoLst/>");
    // Well-formed XML with another root name is refused as invalid data, which keeps it apart from
    // a missing file.
    EXPECT_EQ(ERROR_INVALID_DATA, QxReadVMInfoXml(other.c_str(), &out));
    // Neither failed read has changed the caller's record.
    EXPECT_EQ(VMInfoRecord(), out);
}

TEST_F(VmInfo, CountRetentionKeepsTheNewestInNumberOrder) {
    const VMInfoRecord r = Sample();
    for (int n : {1, 2, 3, 4}) Touch(InHistory(L"vmInfo" + std::to_wstring(n) + L".xml"), "<VMInfoXml/>");
    Touch(InHistory(L"BackupInfo5.xml"), "<x/>");
    // With 1 as the fourth argument the third is a number of files, and the new file counts
    // towards it: 1 to 5 exist after the write, so 1 and 2 go.
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 5, 3, 1, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"vmInfo3.xml", L"vmInfo4.xml", L"vmInfo5.xml"}),
              VmInfoFiles(HistoryFolder()));
    EXPECT_TRUE(Exists(InHistory(L"BackupInfo5.xml"))) << "only VM information files are retired";

    // vmInfo10 sorts after vmInfo9.
    for (int n : {9, 10}) Touch(InHistory(L"vmInfo" + std::to_wstring(n) + L".xml"), "<VMInfoXml/>");
    // Files 3, 4, 5, 9, 10 and 11 compete for two places. Ordering by text would have kept 5 and
    // 9.
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 11, 2, 1, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"vmInfo10.xml", L"vmInfo11.xml"}), VmInfoFiles(HistoryFolder()));

    VMInfoRecord back;
    ASSERT_EQ(ERROR_SUCCESS, QxReadVMInfoXml(InHistory(L"vmInfo11.xml").c_str(), &back));
    EXPECT_EQ(r, back);

    // 0xFFFFFFFF keeps everything.
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 12, 0xFFFFFFFFu, 1, nullptr));
    EXPECT_EQ(3u, VmInfoFiles(HistoryFolder()).size());
}

// With 0 as the fourth argument the third is an age in days: 3 days are 259,200 seconds. The first
// file is one second past that, the second an hour short of it, and the third lies in the future,
// which must not make it look old.
TEST_F(VmInfo, AgeRetentionByRecordTime) {
    const VMInfoRecord r = Sample();
    struct File {
        const wchar_t* name;
        int64_t age;  // seconds before now; negative: after now
        bool kept;
    };
    const File files[] = {
        {L"vmInfo1.xml", 3 * 86400 + 1, false},
        {L"vmInfo2.xml", 3 * 86400 - 3600, true},
        {L"vmInfo3.xml", -3600, true},
    };
    for (const File& f : files) {
        Touch(InHistory(f.name), "<VMInfoXml/>");
        // The table holds ages, while the helper takes an offset from now, hence the minus sign.
        // Creating the file has to come first, as writing it sets a fresh time.
        SetRecordTime(InHistory(f.name), -f.age);
    }
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 4, 3, 0, nullptr));
    for (const File& f : files) EXPECT_EQ(f.kept, Exists(InHistory(f.name))) << plat::ToUtf8(f.name);
    EXPECT_TRUE(Exists(InHistory(L"vmInfo4.xml")));
}

TEST_F(VmInfo, ASubfolderIsCreatedWholeAndMustBeOneName) {
    const VMInfoRecord r = Sample();
    ResetInstallFolder();  // not even BackupHistory exists
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 1, 5, 1, L"vm-0042"));
    EXPECT_TRUE(Exists(InHistory(L"vm-0042\\vmInfo1.xml")));

    // A parent reference, either kind of separator and a drive prefix would each lead out of the
    // history folder or deeper than one level, so both writing and lookup refuse them.
    for (const wchar_t* bad : {L"..", L"a\\b", L"..\\..\\etc", L"C:x", L"a/b"}) {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, QxUpdateHistoryVMInfo(&r, 1, 5, 1, bad)) << plat::ToUtf8(bad);
        // A nonzero start shows that the output is cleared even when the name is refused.
        DWORD n = 7;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetLastHistoryBackupNo(&n, bad));
        EXPECT_EQ(0u, n);
    }
}

TEST_F(VmInfo, LastHistoryNumber) {
    DWORD n = 99;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetLastHistoryBackupNo(&n, nullptr)) << "no history file at all";
    EXPECT_EQ(0u, n);
    for (const wchar_t* name : {L"BackupInfo0.xml", L"BackupInfo7.xml", L"BackupInfo12.xml", L"vmInfo40.xml"})
        Touch(InHistory(name), "<x/>");
    // Numbers are compared as numbers, so 12 beats 7, and vmInfo40.xml does not take part.
    ASSERT_EQ(ERROR_SUCCESS, QxGetLastHistoryBackupNo(&n, nullptr));
    EXPECT_EQ(12u, n);
    // An empty subfolder name means the history folder itself, just as null does.
    ASSERT_EQ(ERROR_SUCCESS, QxGetLastHistoryBackupNo(&n, L""));
    EXPECT_EQ(12u, n);

    Touch(InHistory(L"BackupInfo.xml"), "<x/>");
    // One BackupInfo file without a number makes the lookup fail, although numbered files lie
    // beside it.
    EXPECT_EQ(10u, QxGetLastHistoryBackupNo(&n, nullptr));

    Touch(InHistory(L"vm-1\\BackupInfo3.xml"), "<x/>");
    // The subfolder is judged by its own files: the unnumbered file in the parent does not disturb
    // it.
    ASSERT_EQ(ERROR_SUCCESS, QxGetLastHistoryBackupNo(&n, L"vm-1"));
    EXPECT_EQ(3u, n);
}
