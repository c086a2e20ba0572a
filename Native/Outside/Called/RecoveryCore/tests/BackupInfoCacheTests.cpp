#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "BackupInfoCache.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring PathOf(const std::string& name) {
    static const std::string dir = nox_test::MakeTempFolder("rcc");
    return plat::FromUtf8(dir + "/" + name);
}

void WriteRaw(const std::wstring& path, const std::string& bytes) {
    nox_test::WriteHostFile(plat::ToUtf8(path), bytes);
}

std::string ReadRaw(const std::wstring& path) { return nox_test::ReadHostFile(plat::ToUtf8(path)); }

BackupInfoRecord Sample(const std::wstring& id) {
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupName = L"Nightly <&> \u00e9";
    r.ServerInfo.HostName = L"host01";
    r.ServerInfo.CPU = L"AMD64";
    r.ServerInfo.OS = L"6.1";
    r.ServerInfo.BootFirmware = L"UEFI";
    r.TimeStamp.Date = L"2024-02-29";
    r.TimeStamp.Time = L"23:59:58";
    r.BackupStatus.Status = L"Finished";
    r.BackupDetail.ID = id;
    r.BackupDetail.JobID = L"77";
    r.BackupDetail.SessGuid = L"{guid-" + id + L"}";
    r.BackupDetail.BackupType = L"Incremental";
    r.BackupDetail.IsFullMachine = 1;
    r.BackupDetail.DataSizeKB = L"1024";
    r.BackupDetail.TotalRawDataSizeWritten = 1ull << 40;
    r.BackupDetail.BackupDest = L"D:\\Backups";
    r.BackupDetail.BMRFlag = 3;
    r.BackupDetail.BackupSetFlag = 1;
    BackupInfoRootItem item;
    item.Type = L"Volume";
    item.DisplayName = L"C:";
    item.GUID = L"\\\\?\\Volume{1}\\";
    item.IsBootVolume = 1;
    r.BackupDetail.RootItems.push_back(item);
    BackupInfoPartItem part;
    part.DiskNo = L"0";
    part.Size = L"1000";
    r.BackupDetail.PartItems.push_back(part);
    return r;
}

std::vector<std::wstring> Ids(const std::wstring& path) {
    std::vector<BackupInfoCacheEntry> entries;
    EXPECT_EQ(ERROR_SUCCESS, ListBackupInfoCacheFile(path, &entries));
    std::vector<std::wstring> ids;
    for (const auto& e : entries) ids.push_back(e.Operation == L"PURGE" ? L"purge:" + e.Number : e.BackupId);
    return ids;
}

}  // namespace

TEST(BackupInfoCache, RecordsKeepTheirOrderAndTheFilePassesXmllint) {
    const std::wstring cache = PathOf("cache.xml");
    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(cache, 1));
    EXPECT_TRUE(Ids(cache).empty());
    ASSERT_EQ(ERROR_SUCCESS, AddNewBackupRecord2CacheFile(cache, Sample(L"1"), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, AddPurgeBackupRecord2CacheFile(cache, L"-5", static_cast<uintptr_t>(UINTPTR_MAX)));
    const std::wstring history = PathOf("BackupInfo3.xml");
    const BackupInfoRecord third = Sample(L"3");
    ASSERT_EQ(ERROR_SUCCESS, WriteBackupInfoXml(&third, history.c_str()));
    ASSERT_EQ(ERROR_SUCCESS, CopyBackupHistory2CacheFile(history, cache, L"vm-7"));
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"purge:-5", L"3"}), Ids(cache));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(plat::ToUtf8(cache))) << ReadRaw(cache);

    std::vector<BackupInfoCacheEntry> entries;
    ASSERT_EQ(ERROR_SUCCESS, ListBackupInfoCacheFile(cache, &entries));
    EXPECT_EQ(L"", entries[0].SubFolder);
    EXPECT_EQ(L"{guid-1}", entries[0].SessGuid);
    EXPECT_EQ(static_cast<uint64_t>(UINTPTR_MAX), entries[1].Value);
    EXPECT_EQ(L"vm-7", entries[2].SubFolder);

    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(cache, 0));
    EXPECT_TRUE(Ids(cache).empty()) << "starting a file replaces the old one";
}

// The record inside a cache file is the session information form, whole: cut
// out and read by RecoveryCore's own reader it gives the record back.
TEST(BackupInfoCache, TheRecordInsideIsTheInformationFileForm) {
    const std::wstring cache = PathOf("whole.xml");
    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(cache, 1));
    const BackupInfoRecord sample = Sample(L"12");
    ASSERT_EQ(ERROR_SUCCESS, AddNewBackupRecord2CacheFile(cache, sample, L"x"));

    const std::string bytes = ReadRaw(cache);
    xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, doc);
    xmlNode* info = xmlDocGetRootElement(doc)->children;
    while (info && info->type != XML_ELEMENT_NODE) info = info->next;
    ASSERT_NE(nullptr, info);
    info = info->children;
    while (info && info->type != XML_ELEMENT_NODE) info = info->next;
    ASSERT_NE(nullptr, info);
    xmlDoc* alone = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlDocSetRootElement(alone, xmlDocCopyNode(info, alone, 1));
    const std::wstring single = PathOf("single.xml");
    ASSERT_GT(xmlSaveFile(plat::ToUtf8(single).c_str(), alone), 0);
    xmlFreeDoc(alone);
    xmlFreeDoc(doc);

    BackupInfoRecord back;
    ASSERT_EQ(ERROR_SUCCESS, ReadBackupInfoXml(single.c_str(), &back));
    EXPECT_EQ(sample, back);
}

TEST(BackupInfoCache, MergeAppendsTheCacheAfterTheTransferRecords) {
    const std::wstring cache = PathOf("m_cache.xml");
    const std::wstring trans = PathOf("m_trans.xml");
    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(trans, 1));
    ASSERT_EQ(ERROR_SUCCESS, AddNewBackupRecord2CacheFile(trans, Sample(L"1"), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, AddNewBackupRecord2CacheFile(trans, Sample(L"2"), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(cache, 1));
    ASSERT_EQ(ERROR_SUCCESS, AddNewBackupRecord2CacheFile(cache, Sample(L"3"), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, AddPurgeBackupRecord2CacheFile(cache, L"4", 9));
    const std::string cacheBefore = ReadRaw(cache);

    ASSERT_EQ(ERROR_SUCCESS, MergeBackupInfoCacheFile(cache, trans));
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3", L"purge:4"}), Ids(trans));
    EXPECT_EQ(cacheBefore, ReadRaw(cache)) << "the merge leaves the cache to its owner";
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(plat::ToUtf8(trans))) << ReadRaw(trans);
}

TEST(BackupInfoCache, FilesOfAnotherFormAndMissingFilesAreRefused) {
    const std::wstring good = PathOf("good.xml");
    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(good, 1));
    struct Case {
        const char* what;
        std::string bytes;  // empty: no file
        DWORD expected;
    };
    const Case cases[] = {
        {"missing", "", ERROR_FILE_NOT_FOUND},
        {"another root", "<ArchiveJobList/>", ERROR_INVALID_DATA},
        {"truncated", "<BackupInfoCache><BackupRecord", ERROR_INVALID_DATA},
        {"document type",
         "<!DOCTYPE BackupInfoCache [<!ENTITY e SYSTEM "
         "\"file:///etc/hostname\">]><BackupInfoCache>&e;</BackupInfoCache>",
         ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = PathOf("bad.xml");
        (void)plat::Fs().Delete(path);  // it may be missing
        if (!c.bytes.empty()) WriteRaw(path, c.bytes);
        EXPECT_EQ(c.expected, AddNewBackupRecord2CacheFile(path, Sample(L"1"), nullptr));
        EXPECT_EQ(c.expected, AddPurgeBackupRecord2CacheFile(path, L"1", 1));
        EXPECT_EQ(c.expected, MergeBackupInfoCacheFile(path, good));
        EXPECT_EQ(c.expected, MergeBackupInfoCacheFile(good, path));
        if (!c.bytes.empty()) {
            EXPECT_EQ(c.bytes, ReadRaw(path)) << "a refused file is left as it was";
        }
    }
    EXPECT_TRUE(Ids(good).empty());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateBackupInfoCacheFile(L"", 1));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CopyBackupHistory2CacheFile(PathOf("BackupInfo99.xml"), good, L""));

    // Too large to be read: refused from its size.
    const std::wstring big = PathOf("big.xml");
    ASSERT_EQ(ERROR_SUCCESS, CreateBackupInfoCacheFile(big, 1));
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(big, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(ERROR_SUCCESS, f->SetSize(kMaxBackupInfoCacheFileSize + 1));
    f.reset();
    EXPECT_EQ(ERROR_FILE_TOO_LARGE, AddPurgeBackupRecord2CacheFile(big, L"1", 1));
    (void)plat::Fs().Delete(big);  // cleanup
}
