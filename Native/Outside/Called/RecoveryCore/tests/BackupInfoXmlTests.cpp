#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "FaultFs.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlNode.h"
#include "XmlReader.h"

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

std::string HostFile(const std::string& name) {
    static const std::string dir = nox_test::MakeTempFolder("rc");
    return dir + "/" + name;
}

std::wstring WriteText(const std::string& name, const std::string& bytes) {
    const std::string path = HostFile(name);
    nox_test::WriteHostFile(path, bytes);
    return W(path);
}

std::string ReadText(const std::wstring& path) { return nox_test::ReadHostFile(plat::ToUtf8(path)); }

// A record with every field set, awkward characters included.
BackupInfoRecord FullRecord() {
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupName = L"Nightly <full> & \"quoted\" 'job'\twith tab\r\nand lines";
    r.ServerInfo = {L"HOST-01", L"AMD64", L"Windows Server 2012 R2 \u00e9\u4e2d", L"", L"UEFI"};
    r.TimeStamp = {L"2013-07-04", L"09:05:01", L"2013-07-05", L"10:00:00"};
    r.BackupStatus.Status = L"Finished";
    BackupInfoItem& d = r.BackupDetail;
    d.ID = L"17";
    d.JobID = L"4711";
    d.SessGuid = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    d.BackupType = L"Incremental";
    d.IsFullMachine = 1;
    d.CompressType = L"1";
    d.DataSizeKB = L"1048576";
    d.TransferDataSizeKB = L"524288";
    d.CatalogSizeB = L"12345";
    d.EncryptType = L"65537";
    d.EncryptPasswordHash = L"0123456789ABCDEFabcdef";
    d.TotalRawDataSizeWritten = 0xFFFFFFFFFFFFull + 5;
    d.BackupDest = L"\\\\nas01\\dest\\  spaced  ";
    d.BMRFlag = 1;
    d.BackupSetFlag = 1;
    d.RootItems.push_back({L"Volume", L"C:", L"C:\\;D:\\Mnt\\",
                           L"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", L"1000000", L"1", L"catalog_1.cat",
                           1, 1});
    d.RootItems.push_back(
        {L"Application", L"Exchange", L"", L"Microsoft Exchange Writer", L"0", L"2", L"$FAILED$", 0, 0});
    d.RootItems.push_back(
        {L"Volume", L"E:", L"E:\\", L"\\\\?\\Volume{aaaaaaaa-2222-3333-4444-555555555555}\\", L"77", L"3", L"", 0, 1});
    d.PartItems.push_back(
        {1, L"\\Device\\HarddiskVolume1", L"{guid-1}", L"0", L"0x1234ABCD", L"1048576", L"104857600"});
    d.PartItems.push_back({0, L"\\Device\\HarddiskVolume2", L"{guid-2}", L"1", L"0", L"0", L"0"});
    return r;
}

TEST(BackupInfoRecordTest, NewRecordIsEmptyExceptTheBmrFlag) {
    const BackupInfoRecord r;
    EXPECT_TRUE(r.Version.empty());
    EXPECT_TRUE(r.BackupDetail.SessGuid.empty());
    EXPECT_EQ(r.BackupStatus.StatusNo, 0u);
    EXPECT_EQ(r.BackupDetail.IsFullMachine, 0u);
    EXPECT_EQ(r.BackupDetail.TotalRawDataSizeWritten, 0u);
    EXPECT_EQ(r.BackupDetail.BMRFlag, 0xFFFFFFFFu);
    EXPECT_EQ(r.BackupDetail.BackupSetFlag, 0u);
    EXPECT_TRUE(r.BackupDetail.RootItems.empty());
    EXPECT_TRUE(r.BackupDetail.PartItems.empty());
}

TEST(BackupInfoXmlTest, WrittenFilePassesXmllintAndReadsBackEqual) {
    const BackupInfoRecord original = FullRecord();
    const std::wstring path = W(HostFile("full.xml"));
    ASSERT_EQ(WriteBackupInfoXml(&original, path.c_str()), 0u);

    const int lint = nox_test::RunXmllint(plat::ToUtf8(path));
    if (lint == nox_test::kXmllintMissing) GTEST_SKIP() << "xmllint is not installed (apt-get install libxml2-utils)";
    EXPECT_EQ(lint, 0) << ReadText(path);

    BackupInfoRecord read;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &read), 0u);
    EXPECT_TRUE(read == original) << ReadText(path);
    EXPECT_EQ(read.BackupName, original.BackupName);
    ASSERT_EQ(read.BackupDetail.RootItems.size(), 3u);
    EXPECT_EQ(read.BackupDetail.RootItems[1].GUID, L"Microsoft Exchange Writer");
    EXPECT_EQ(read.BackupDetail.PartItems[1].DosDeviceName, L"\\Device\\HarddiskVolume2");
}

TEST(BackupInfoXmlTest, FileUsesTheElementAndAttributeNamesOtherReadersRelyOn) {
    const BackupInfoRecord original = FullRecord();
    const std::wstring path = W(HostFile("names.xml"));
    ASSERT_EQ(WriteBackupInfoXml(&original, path.c_str()), 0u);
    // Read with the engine's own tree reader, independent of RecoveryCore.
    std::unique_ptr<CXXmlNode> root(XmlLoadFile(path));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetName(), L"BackupInfo");
    EXPECT_EQ(root->GetAttr(L"Version", L"?"), L"2.1");
    ASSERT_NE(root->FindChild(L"BackupName"), nullptr);
    const CXXmlNode* server = root->FindChild(L"ServerInfo");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetAttr(L"HostName", L"?"), L"HOST-01");
    EXPECT_EQ(server->GetAttr(L"BootFirmware", L"?"), L"UEFI");
    const CXXmlNode* ts = root->FindChild(L"TimeStamp");
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(ts->FindChild(L"Date"), nullptr);
    EXPECT_EQ(ts->FindChild(L"Date")->GetValue(), L"2013-07-04");
    EXPECT_EQ(ts->FindChild(L"CopyTime")->GetValue(), L"10:00:00");
    ASSERT_NE(root->FindChild(L"BackupStatus"), nullptr);
    EXPECT_EQ(root->FindChild(L"BackupStatus")->GetAttr(L"Status", L"?"), L"Finished");
    const CXXmlNode* detail = root->FindChild(L"BackupDetail");
    ASSERT_NE(detail, nullptr);
    for (const wchar_t* name : {L"ID", L"JobID", L"SessGuid", L"BackupType", L"IsFullMachine", L"CompressType",
                                L"DataSizeKB", L"TransferDataSizeKB", L"CatalogSizeB", L"EncryptType",
                                L"EncryptPasswordHash", L"TotalRawDataSizeWritten", L"BackupDest", L"BMRFlag"})
        EXPECT_NE(detail->GetAttr(name, L"<absent>"), L"<absent>") << plat::ToUtf8(name);
    EXPECT_EQ(detail->GetAttr(L"IsFullMachine", L""), L"TRUE");
    std::vector<CXXmlNode*> children;
    detail->GetChildren(children);
    ASSERT_EQ(children.size(), 5u);
    EXPECT_EQ(children[0]->GetName(), L"RootItem");
    EXPECT_EQ(children[0]->GetAttr(L"CatalogFile", L""), L"catalog_1.cat");
    EXPECT_EQ(children[0]->GetAttr(L"IsBootVolume", L""), L"TRUE");
    EXPECT_EQ(children[2]->GetAttr(L"IsBootVolume", L""), L"FALSE");
    EXPECT_EQ(children[3]->GetName(), L"PartItem");
    EXPECT_EQ(children[3]->GetAttr(L"DiskSignature", L""), L"0x1234ABCD");
}

TEST(BackupInfoXmlTest, CopiedRecordWritesAndReadsBackEqual) {
    const BackupInfoRecord original = FullRecord();
    BackupInfoRecord copy;
    copy = original;
    const std::wstring path = W(HostFile("copy.xml"));
    ASSERT_EQ(WriteBackupInfoXml(&copy, path.c_str()), 0u);
    BackupInfoRecord read;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &read), 0u);
    EXPECT_TRUE(read == original);
}

TEST(BackupInfoXmlTest, ChangedFieldsReachTheFileOnRewrite) {
    const std::wstring path = W(HostFile("rewrite.xml"));
    const BackupInfoRecord original = FullRecord();
    ASSERT_EQ(WriteBackupInfoXml(&original, path.c_str()), 0u);
    BackupInfoRecord r;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &r), 0u);
    r.BackupDetail.BackupType = L"Full";
    for (BackupInfoRootItem& item : r.BackupDetail.RootItems)
        if (plat::EqualsNoCase(item.Type, L"volume")) item.CatalogFile.clear();
    r.BackupDetail.BackupSetFlag = 7;
    ASSERT_EQ(WriteBackupInfoXml(&r, path.c_str()), 0u);
    BackupInfoRecord again;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &again), 0u);
    EXPECT_EQ(again.BackupDetail.BackupType, L"Full");
    EXPECT_EQ(again.BackupDetail.RootItems[0].CatalogFile, L"");
    EXPECT_EQ(again.BackupDetail.RootItems[1].CatalogFile, L"$FAILED$");
    EXPECT_EQ(again.BackupDetail.BackupSetFlag, 7u);
    EXPECT_TRUE(again == r);
}

TEST(BackupInfoXmlTest, ReadsAFileWrittenElsewhere) {
    const std::wstring path = WriteText("hand.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- written by another tool -->
<BackupInfo Version="2.0" Unknown="kept out">
  <BackupName><![CDATA[a <b>]]> &amp; c</BackupName>
  <ServerInfo HostName="h" CPU="X86" OS="os"/>
  <TimeStamp><Date>2012/01/02</Date><Time>01:02:03</Time></TimeStamp>
  <BackupStatus Status="Crashed"/>
  <BackupDetail ID="3" BackupType="Full" IsFullMachine="true" TotalRawDataSizeWritten="123456789012">
    <Other/>
    <PartItem IsSystemVolume="True" DiskNo="0"/>
    <RootItem Type="Volume" IsBootVolume="1" IsSystemVolume="yes"/>
    <RootItem Type="Volume" IsBootVolume="tRuE"/>
  </BackupDetail>
</BackupInfo>)");
    BackupInfoRecord r;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &r), 0u);
    EXPECT_EQ(r.Version, L"2.0");
    EXPECT_EQ(r.BackupName, L"a <b> & c");
    EXPECT_EQ(r.ServerInfo.CPU, L"X86");
    EXPECT_EQ(r.ServerInfo.BootFirmware, L"");
    EXPECT_EQ(r.TimeStamp.Date, L"2012/01/02");
    EXPECT_EQ(r.TimeStamp.CopyDate, L"");
    EXPECT_EQ(r.BackupStatus.Status, L"Crashed");
    EXPECT_EQ(r.BackupDetail.IsFullMachine, 1u);
    EXPECT_EQ(r.BackupDetail.TotalRawDataSizeWritten, 123456789012ull);
    EXPECT_EQ(r.BackupDetail.BMRFlag, 0u) << "absent BMRFlag reads as 0";
    EXPECT_EQ(r.BackupDetail.BackupSetFlag, 0u);
    ASSERT_EQ(r.BackupDetail.RootItems.size(), 2u);
    EXPECT_EQ(r.BackupDetail.RootItems[0].IsBootVolume, 0u) << "a digit 1 is not TRUE";
    EXPECT_EQ(r.BackupDetail.RootItems[0].IsSystemVolume, 0u);
    EXPECT_EQ(r.BackupDetail.RootItems[1].IsBootVolume, 1u);
    ASSERT_EQ(r.BackupDetail.PartItems.size(), 1u);
    EXPECT_EQ(r.BackupDetail.PartItems[0].IsSystemVolume, 1u);
}

TEST(BackupInfoXmlTest, DetailWithoutChildrenGivesEmptyLists) {
    const std::wstring path = WriteText("empty.xml", "<BackupInfo><BackupDetail BMRFlag=\"2\"/></BackupInfo>");
    BackupInfoRecord r;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &r), 0u);
    EXPECT_TRUE(r.BackupDetail.RootItems.empty());
    EXPECT_TRUE(r.BackupDetail.PartItems.empty());
    EXPECT_EQ(r.BackupDetail.BMRFlag, 2u);
}

TEST(BackupInfoXmlTest, NumbersReadLikeTheCLibraryReadsThem) {
    const struct {
        const char* text;
        uint32_t bmr;
    } cases[] = {
        {"4294967295", 0xFFFFFFFFu},
        {"-1", 0xFFFFFFFFu},
        {"99999999999", 0xFFFFFFFFu},
        {"12abc", 12},
        {" 7", 7},
        {"abc", 0},
        {"", 0},
        {"+5", 5},
    };
    for (const auto& c : cases) {
        const std::wstring path =
            WriteText("num.xml", std::string("<BackupInfo><BackupDetail BMRFlag=\"") + c.text +
                                     "\" TotalRawDataSizeWritten=\"" + c.text + "\"/></BackupInfo>");
        BackupInfoRecord r;
        ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &r), 0u) << c.text;
        EXPECT_EQ(r.BackupDetail.BMRFlag, c.bmr) << c.text;
    }
    const std::wstring path = WriteText(
        "num64.xml", "<BackupInfo><BackupDetail TotalRawDataSizeWritten=\"99999999999999999999999\"/></BackupInfo>");
    BackupInfoRecord r;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &r), 0u);
    EXPECT_EQ(r.BackupDetail.TotalRawDataSizeWritten, UINT64_MAX);
}

TEST(BackupInfoXmlTest, Utf16FileWithByteOrderMarkIsRead) {
    std::string bytes = "\xFF\xFE";
    bytes += plat::ToUtf16LeBytes(
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><BackupInfo "
        L"Version=\"2.1\"><BackupName>\u00fcber</BackupName></BackupInfo>");
    const std::wstring path = WriteText("utf16.xml", bytes);
    BackupInfoRecord r;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &r), 0u);
    EXPECT_EQ(r.BackupName, L"\u00fcber");
}

TEST(BackupInfoXmlTest, CharactersXmlCannotCarryAreReplaced) {
    BackupInfoRecord r;
    r.BackupName = std::wstring(L"a") + wchar_t(1) + L"b" + wchar_t(0xFFFF) + wchar_t(0xD800) + L"c";
    r.BackupDetail.SessGuid = std::wstring(L"x") + wchar_t(0x1B) + L"y";
    const std::wstring path = W(HostFile("ctrl.xml"));
    ASSERT_EQ(WriteBackupInfoXml(&r, path.c_str()), 0u);
    const int lint = nox_test::RunXmllint(plat::ToUtf8(path));
    if (lint != nox_test::kXmllintMissing) {
        EXPECT_EQ(lint, 0) << ReadText(path);
    }
    BackupInfoRecord read;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &read), 0u);
    EXPECT_EQ(read.BackupName, L"a\uFFFDb\uFFFD\uFFFDc");
    EXPECT_EQ(read.BackupDetail.SessGuid, L"x\uFFFDy");
}

TEST(BackupInfoXmlTest, BadInputIsRefusedAndLeavesTheRecordUnchanged) {
    const std::string billionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE BackupInfo [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
]>
<BackupInfo Version="&d;"><BackupName>&d;</BackupName></BackupInfo>)";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not xml", "hello"},
        {"truncated", "<BackupInfo Version=\"2.1\"><BackupName>x</Back"},
        {"two roots", "<BackupInfo/><BackupInfo/>"},
        {"other root", "<SessionInfo Version=\"2.1\"/>"},
        {"root name case", "<backupinfo Version=\"2.1\"/>"},
        {"entity expansion", billionLaughs},
        {"external entity",
         "<!DOCTYPE BackupInfo [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><BackupInfo Version=\"&x;\"/>"},
        {"external subset", "<!DOCTYPE BackupInfo SYSTEM \"http://127.0.0.1:1/x.dtd\"><BackupInfo/>"},
        {"undefined entity", "<BackupInfo Version=\"&x;\"/>"},
        {"bad utf-8", "<BackupInfo Version=\"\xC3\x28\"/>"},
    };
    for (const auto& c : cases) {
        const std::wstring path = WriteText("bad.xml", c.bytes);
        BackupInfoRecord r;
        r.BackupName = L"untouched";
        EXPECT_EQ(ReadBackupInfoXml(path.c_str(), &r), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.name;
        EXPECT_EQ(r.BackupName, L"untouched") << c.name;
        EXPECT_EQ(r.Version, L"") << c.name;
    }
}

TEST(BackupInfoXmlTest, MissingFilesAndArgumentsGiveTheirCodes) {
    BackupInfoRecord r;
    const std::wstring folder = W(nox_test::MakeTempFolder("rcmiss"));
    EXPECT_EQ(ReadBackupInfoXml((folder + L"/BackupInfo.XML").c_str(), &r), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ReadBackupInfoXml((folder + L"/none/BackupInfo.XML").c_str(), &r),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(ReadBackupInfoXml(nullptr, &r), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadBackupInfoXml(L"", &r), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadBackupInfoXml((folder + L"/x").c_str(), nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WriteBackupInfoXml(nullptr, (folder + L"/x").c_str()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WriteBackupInfoXml(&r, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WriteBackupInfoXml(&r, (folder + L"/none/BackupInfo.XML").c_str()),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(BackupInfoXmlTest, OversizedFileIsRefusedWithoutReadingIt) {
    const std::string host = HostFile("huge.xml");
    {
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << "<BackupInfo/>";
    }
    ASSERT_EQ(::truncate(host.c_str(), static_cast<off_t>(kMaxBackupInfoFileSize + 1)), 0);
    BackupInfoRecord r;
    EXPECT_EQ(ReadBackupInfoXml(W(host).c_str(), &r), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
}

TEST(BackupInfoXmlTest, WindowsPathsAreMappedByTheFilesLayer) {
    const std::string hostFolder = nox_test::MakeTempFolder("rcdrive");
    plat::PathMap::SetDrive(L'Q', hostFolder);
    const BackupInfoRecord original = FullRecord();
    ASSERT_EQ(WriteBackupInfoXml(&original, L"Q:\\BackupInfo.XML"), 0u);
    BackupInfoRecord read;
    ASSERT_EQ(ReadBackupInfoXml(L"q:\\backupinfo.xml", &read), 0u);
    EXPECT_TRUE(read == original);
    EXPECT_EQ(::access((hostFolder + "/BackupInfo.XML").c_str(), F_OK), 0);
}

// A rewrite cut short by a power failure at any step leaves the old file or
// the new one, never a torn or missing file.
TEST(BackupInfoXmlTest, CrashAtAnyStepOfARewriteLeavesOldOrNewFile) {
    const std::wstring path = W(nox_test::MakeTempFolder("rccrash") + "/BackupInfo.XML");
    BackupInfoRecord oldRecord = FullRecord();
    BackupInfoRecord newRecord = FullRecord();
    newRecord.BackupDetail.BackupType = L"Full";
    newRecord.BackupDetail.RootItems.pop_back();
    ASSERT_EQ(WriteBackupInfoXml(&oldRecord, path.c_str()), 0u);

    for (uint64_t step = 1;; ++step) {
        nox_test::FaultFs fs;
        bool finished = false;
        {
            nox_test::ScopedFs scoped(fs);
            fs.CrashAfter(step);
            const DWORD rc = WriteBackupInfoXml(&newRecord, path.c_str());
            finished = !fs.PowerIsCut();
            if (finished) {
                EXPECT_EQ(rc, 0u);
            }
            fs.Recover();
        }
        BackupInfoRecord read;
        ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &read), 0u) << "step " << step;
        EXPECT_TRUE(read == oldRecord || read == newRecord) << "step " << step;
        if (finished) {
            EXPECT_TRUE(read == newRecord);
            break;
        }
        // Start the next step from the old file again.
        ASSERT_EQ(WriteBackupInfoXml(&oldRecord, path.c_str()), 0u);
        ASSERT_LT(step, 50u);
    }
}

TEST(BackupInfoXmlTest, FailedWriteKeepsTheOldFile) {
    const std::wstring path = W(nox_test::MakeTempFolder("rcfail") + "/BackupInfo.XML");
    const BackupInfoRecord oldRecord = FullRecord();
    ASSERT_EQ(WriteBackupInfoXml(&oldRecord, path.c_str()), 0u);
    BackupInfoRecord newRecord = oldRecord;
    newRecord.BackupDetail.BackupType = L"Resync";
    nox_test::FaultFs fs;
    {
        nox_test::ScopedFs scoped(fs);
        fs.ShortWrite(1, nox_test::FaultSpec::kHalf, ERROR_DISK_FULL);
        EXPECT_EQ(WriteBackupInfoXml(&newRecord, path.c_str()), static_cast<DWORD>(ERROR_DISK_FULL));
    }
    BackupInfoRecord read;
    ASSERT_EQ(ReadBackupInfoXml(path.c_str(), &read), 0u);
    EXPECT_TRUE(read == oldRecord);
}

}  // namespace
