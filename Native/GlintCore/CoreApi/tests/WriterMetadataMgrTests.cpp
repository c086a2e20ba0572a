// The writer metadata manager and its exports: SQL Server and Exchange writer
// documents registered on a made-up host of volumes, the cache file
// "Configuration\WMConfig.xml" gathered once and reused, refreshed on demand,
// and the excluded components of the cached writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CoreApiTestSupport.h"
#include "CoreApiWriters.h"
#include "FakeVolumes.h"
#include "ProcessStart.h"
#include "TestSupport.h"
#include "Text.h"
#include "WriterMetadata.h"
#include "Writers/WMConfigParser.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

std::string Doc(const std::string& id, const std::string& name, const std::string& components) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><WRITER_METADATA><IDENTIFICATION writerId=\"" + id +
           "\" instanceId=\"{11111111-2222-3333-4444-555555555555}\" friendlyName=\"" + name + "\" instanceName=\"" +
           name + " instance\"/><BACKUP_LOCATIONS>" + components + "</BACKUP_LOCATIONS></WRITER_METADATA>";
}

class WriterMetadataMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = plat::vss::WriterDocumentsFolder();
        std::system(("rm -rf '" + folder + "'").c_str());
        ::mkdir(folder.c_str(), 0700);
        config = coreapi_test::InstallEnvironment::install + "/Configuration";
        ::mkdir(config.c_str(), 0700);
        ::unlink((config + "/WMConfig.xml").c_str());
        const std::string usb = host.Mount("usbdisk"), fw = host.Mount("fw");
        nox_test::WriteHostFile(
            folder + "/sql.xml",
            Doc("{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", "SqlServerWriter",
                "<DATABASE logicalPath=\"HOST\\SQL2008\" componentName=\"Sales\"><DATABASE_FILES path=\"" + usb +
                    "/Data\" filespec=\"Sales.mdf\"/><DATABASE_LOGFILES path=\"" + fw +
                    "/Logs\" filespec=\"Sales_log.ldf\"/></DATABASE>"));
        nox_test::WriteHostFile(
            folder + "/exchange.xml",
            Doc("{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}", "Microsoft Exchange Writer",
                "<FILE_GROUP logicalPath=\"Microsoft Exchange Server\\Microsoft Information Store\\HOST\" "
                "componentName=\"SG1\" caption=\"First Storage Group\"/>"
                "<FILE_GROUP logicalPath=\"Microsoft Exchange Server\\Microsoft Information Store\\HOST\\SG1\" "
                "componentName=\"Priv1\" caption=\"Mailbox Store &amp; &lt;more&gt;\"><FILE_LIST path=\"" +
                    fw + "/SG1\" filespec=\"priv1.edb\"/></FILE_GROUP>"));
        nox_test::WriteHostFile(folder + "/other.xml",
                                Doc("{0bada1de-01a9-4625-8278-69e735f39dd2}", "Other",
                                    "<FILE_GROUP logicalPath=\"\" componentName=\"x\"><FILE_LIST path=\"" + usb +
                                        "\" filespec=\"*\"/></FILE_GROUP>"));
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    nox_test::FakeVolumes host;
    std::string folder, config;
};

TEST_F(WriterMetadataMgrTest, TheCacheIsGatheredOnceAndGivesTheExcludedComponentsOfBothApplicationWriters) {
    std::vector<std::wstring> volumes{W(host.Mount("fw") + "/")};
    std::vector<WriterExcludedInfo> out;
    ASSERT_EQ(0u, GatherExcludedFileListInWriter(&volumes, &out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(L"Exchange Server", out[0].writerName);
    EXPECT_TRUE(out[0].components.empty()) << "the Exchange store lies on the listed volume";
    EXPECT_EQ(L"SQL Server", out[1].writerName);
    ASSERT_EQ(1u, out[1].components.size());
    EXPECT_EQ(L"SQL2008:Sales", out[1].components[0].name);
    EXPECT_EQ(std::vector<std::wstring>{W(host.Mount("usbdisk") + "/Data\\Sales.mdf")}, out[1].components[0].files);
    EXPECT_EQ(std::vector<std::wstring>{W(host.Mount("usbdisk") + "/")}, out[1].volumes);

    // The cache: both application writers, the other writer left out; xmllint reads it.
    nsWriterMetadataManager::WriterMetadataConfig cache;
    {
        NS_BACKUP::CWMConfigParser parser(W(config + "/WMConfig.xml").c_str());
        parser.Read(cache);
    }
    ASSERT_EQ(2u, cache.items.size());
    EXPECT_EQ(L"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}", cache.items[0].wsWriterID);
    EXPECT_EQ(L"Microsoft Exchange Writer", cache.items[0].wsWrtierName);
    EXPECT_EQ(L"Microsoft Exchange Writer instance", cache.items[0].wsInstanceName);
    EXPECT_EQ(W(nox_test::ReadHostFile(folder + "/exchange.xml")), cache.items[0].wsMetadataContent);
    EXPECT_EQ(L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", cache.items[1].wsWriterID);
    EXPECT_EQ(23u, cache.wsUpdateTimeStamp.size()) << "yyyy/mm/dd hh:mm:ss:mmm";
    if (::access("/usr/bin/xmllint", X_OK) == 0) {
        plat::ProcessStart lint;
        lint.program = L"/usr/bin/xmllint";
        lint.args = {L"--noout", W(config + "/WMConfig.xml")};
        std::string text;
        DWORD code = 1;
        ASSERT_EQ(0u, plat::RunCapturingOutput(lint, &text, &code));
        EXPECT_EQ(0u, code) << text;
    }

    // With the cache present nothing is gathered: the registered documents no longer matter.
    std::system(("rm -rf '" + folder + "'/*").c_str());
    std::vector<std::wstring> none;
    out.clear();
    ASSERT_EQ(0u, GatherExcludedFileListInWriter(&none, &out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(L"Exchange Server", out[0].writerName);
    ASSERT_EQ(1u, out[0].components.size());
    EXPECT_EQ(L"First Storage Group:Mailbox Store & <more>", out[0].components[0].name);

    // A refresh finds no application writer: the cache is the declaration alone and reads empty.
    ASSERT_EQ(0u, GatherWriterMetadataForWriter());
    EXPECT_EQ(std::string::npos, nox_test::ReadHostFile(config + "/WMConfig.xml").find("WriterMetadataConfig"));
    out.clear();
    ASSERT_EQ(0u, GatherExcludedFileListInWriter(&none, &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(WriterMetadataMgrTest, AFailedGatheringLeavesTheCacheAsItWas) {
    ASSERT_EQ(0u, GatherWriterMetadataForWriter());
    const std::string before = nox_test::ReadHostFile(config + "/WMConfig.xml");
    std::system(("rm -rf '" + folder + "'").c_str());
    nox_test::WriteHostFile(folder, "not a folder");
    EXPECT_EQ(static_cast<DWORD>(VSS_E_UNEXPECTED), GatherWriterMetadataForWriter());
    EXPECT_EQ(before, nox_test::ReadHostFile(config + "/WMConfig.xml"));
    ::unlink(folder.c_str());
}

TEST(SqlAlternateLocation, TheFirstFreeNumberedFolderBelowBaseAndName) {
    const std::string base = nox_test::MakeTempFolder("alt");
    ::mkdir((base + "/db").c_str(), 0700);
    ::mkdir((base + "/db/0000").c_str(), 0700);
    std::wstring out;
    int reserved = 0;
    ASSERT_EQ(0u, QxCheckSQLAlternateLocation(W(base + "\\").c_str(), L"db", &reserved, &out));
    EXPECT_EQ(W(base + "\\db\\0001"), out);
    EXPECT_EQ(0u, QxCheckSQLAlternateLocation(W(base + "\\\\").c_str(), L"db", &reserved, &out));
    EXPECT_EQ(W(base + "\\\\db\\0001"), out) << "one trailing backslash is removed; the files layer reads two as one";
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxCheckSQLAlternateLocation(W(base).c_str(), L"db", nullptr, &out));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxCheckSQLAlternateLocation(W(base).c_str(), nullptr, &reserved, &out));
    EXPECT_EQ(108u, QxCheckSQLAlternateLocation(nullptr, L"db", &reserved, &out));
    EXPECT_EQ(0u, QxCheckSQLAlternateLocation(std::wstring(108, L'a').c_str(), L"db", &reserved, &out));
    EXPECT_EQ(108u, QxCheckSQLAlternateLocation(std::wstring(109, L'a').c_str(), L"db", &reserved, &out));
}

}  // namespace
