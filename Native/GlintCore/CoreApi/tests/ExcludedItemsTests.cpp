// Excluded components of a writer, on a made-up host of volumes: writer
// documents whose files lie partly outside the backed-up volumes give exactly
// those components, files and volumes. Writer documents are outside input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakeVolumes.h"
#include "TestSupport.h"
#include "Text.h"
#include "Volumes.h"
#include "WriterMetadata.h"
#include "Writers/ExcludedItems.h"

namespace {

using nsWriterMetadataManager::GatherExcludedItems;

std::string File(const std::string& tag, const std::string& path, const std::string& spec) {
    return "<" + tag + " path=\"" + path + "\" filespec=\"" + spec + "\"/>";
}

// The kind is both the opening and the closing tag, so one helper serves the SQL Server databases
// and the Exchange file groups. A component without files passes an empty string.
std::string Component(const char* kind, const std::string& logicalPath, const std::string& name,
                      const std::string& caption, const std::string& files) {
    return std::string("<") + kind + " logicalPath=\"" + logicalPath + "\" componentName=\"" + name + "\" caption=\"" +
           caption + "\">" + files + "</" + kind + ">";
}

// Each document also carries an EXCLUDE_FILES entry. No test expects C:\tmp in its results: what
// the writer itself leaves out is not what is gathered here.
std::string Document(const std::string& writerId, const std::string& name, const std::string& components) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><WRITER_METADATA version=\"1.1\"><IDENTIFICATION writerId=\"" +
           writerId + "\" instanceId=\"{11111111-2222-3333-4444-555555555555}\" friendlyName=\"" + name +
           "\" usage=\"USER_DATA\" dataSource=\"TRANSACTION_DB\"/>"
           "<EXCLUDE_FILES path=\"C:\\tmp\" filespec=\"*.tmp\" recursive=\"yes\"/><BACKUP_LOCATIONS>" +
           components + "</BACKUP_LOCATIONS></WRITER_METADATA>";
}

// In upper case on purpose: the result is expected in lower case, so the test shows that the id is
// normalised.
const std::string kSql = "{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}";
const std::string kExchange = "{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";

class ExcludedItemsTest : public ::testing::Test {
protected:
    // usbdisk and fw are volumes of their own; anything else below Root() lies on "/".
    nox_test::FakeVolumes host;
    // Members are initialised in the order they are declared, so host has to stay above these
    // three, which call it.
    std::string usb = host.Mount("usbdisk"), fw = host.Mount("fw"), plain = host.Root() + "/plain";

    // Three databases spread differently: Sales on usbdisk and fw, Master on fw alone, Orders on
    // "/" and usbdisk. The logical path gives the instance name: HOST\SQL2008 becomes SQL2008,
    // while HOST alone becomes MSSQLSERVER. One of Master's paths ends in a backslash to show that
    // joining adds no second one.
    std::string SqlDocument() {
        return Document(kSql, "SqlServerWriter",
                        Component("DATABASE", "HOST\\SQL2008", "Sales", "",
                                  File("DATABASE_FILES", usb + "/Data", "Sales.mdf") +
                                      File("DATABASE_LOGFILES", fw + "/Logs", "Sales_log.ldf")) +
                            Component("DATABASE", "HOST", "Master", "",
                                      File("DATABASE_FILES", fw + "/Data", "master.mdf") +
                                          File("DATABASE_LOGFILES", fw + "/Logs\\", "mastlog.ldf")) +
                            Component("DATABASE", "HOST", "Orders", "",
                                      File("DATABASE_FILES", plain + "/Data", "orders.mdf") +
                                          File("DATABASE_LOGFILES", usb + "/LOGS", "orders_log.ldf")));
    }

    // Holds both shapes of an Exchange tree. The first database has its files in two children,
    // whose logical path is the parent's path plus its component name. The storage group SG1 has a
    // store as its child. Neither parent has files of its own, so the results depend on finding
    // the children through those paths.
    std::string ExchangeDocument() {
        const std::string is = "Microsoft Exchange Server\\Microsoft Information Store\\HOST";
        const std::string db = "{9fd1d8c1-3b0e-4f5b-a4c5-0d0a1f2e3b4c}";
        return Document(kExchange, "Microsoft Exchange Writer",
                        Component("FILE_GROUP", is, db, "Mailbox Database", "") +
                            Component("FILE_GROUP", is + "\\" + db, "FILE", "File",
                                      File("FILE_LIST", usb + "/Mailbox", "db01.edb")) +
                            Component("FILE_GROUP", is + "\\" + db, "logs", "Logs",
                                      File("FILE_LIST", plain + "/ExLogs", "E00*.log") +
                                          File("FILE_LIST", plain + "/ExLogs", "E00.chk")) +
                            Component("FILE_GROUP", is, "SG1", "First Storage Group", "") +
                            Component("FILE_GROUP", is + "\\SG1", "Priv1", "Mailbox Store",
                                      File("FILE_LIST", usb + "/SG1", "priv1.edb")));
    }
};

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

TEST_F(ExcludedItemsTest, SqlServerDatabasesWithFilesOutsideTheVolumesAreReportedWithThoseFilesAndVolumes) {
    // Only fw is backed up, so what lies on usbdisk or "/" counts as outside.
    std::vector<std::wstring> volumes{W(fw + "/")};
    WriterExcludedInfo info;
    ASSERT_EQ(0u, GatherExcludedItems(W(SqlDocument()).c_str(), volumes, info, true));
    EXPECT_EQ(L"SQL Server", info.writerName);
    EXPECT_EQ(L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", info.writerId);
    ASSERT_EQ(2u, info.components.size());  // Master lies wholly on the listed volume
    EXPECT_EQ(L"SQL2008:Sales", info.components[0].name);
    // Only the data file is listed, since the log of Sales lies on fw. Folder and file name are
    // joined by a backslash even where the folder is a host path.
    EXPECT_EQ(std::vector<std::wstring>{W(usb + "/Data\\Sales.mdf")}, info.components[0].files);
    EXPECT_EQ(std::vector<std::wstring>{W(usb + "/")}, info.components[0].volumes);
    EXPECT_EQ(L"MSSQLSERVER:Orders", info.components[1].name);
    EXPECT_EQ((std::vector<std::wstring>{W(plain + "/Data\\orders.mdf"), W(usb + "/LOGS\\orders_log.ldf")}),
              info.components[1].files);
    // A component's volumes follow the order of its files: orders.mdf on "/" comes first, then the
    // log on usbdisk.
    EXPECT_EQ((std::vector<std::wstring>{L"/", W(usb + "/")}), info.components[1].volumes);
    // The overall list holds each volume once and in sorted order. Sales brings in usbdisk first,
    // yet "/" stands before it.
    EXPECT_EQ((std::vector<std::wstring>{L"/", W(usb + "/")}), info.volumes);
}

TEST_F(ExcludedItemsTest, AnEmptyVolumeListReportsEveryComponentWithAllItsFiles) {
    // An empty list does not mean that nothing is to be reported. No volume counts as backed up,
    // so each file lies outside.
    std::vector<std::wstring> volumes;
    WriterExcludedInfo info;
    ASSERT_EQ(0u, GatherExcludedItems(W(SqlDocument()).c_str(), volumes, info, false));
    ASSERT_EQ(3u, info.components.size());
    EXPECT_EQ(L"MSSQLSERVER:Master", info.components[1].name);
    EXPECT_EQ((std::vector<std::wstring>{W(fw + "/Data\\master.mdf"), W(fw + "/Logs\\mastlog.ldf")}),
              info.components[1].files);
    EXPECT_EQ(std::vector<std::wstring>{W(fw + "/")}, info.components[1].volumes);  // once, though two files
    EXPECT_EQ((std::vector<std::wstring>{L"/", W(fw + "/"), W(usb + "/")}), info.volumes);
}

TEST_F(ExcludedItemsTest, ExchangeDatabasesComeOutOnceWithTheirFileAndLogChildren) {
    std::vector<std::wstring> volumes;
    WriterExcludedInfo info;
    ASSERT_EQ(0u, GatherExcludedItems(W(ExchangeDocument()).c_str(), volumes, info, false));
    EXPECT_EQ(L"Exchange Server", info.writerName);
    // Five components in the document give two results: the children of the first database are
    // folded into it, and the storage group comes out together with its store.
    ASSERT_EQ(2u, info.components.size());
    // Named by its caption; the GUID that is its component name does not appear.
    EXPECT_EQ(L"Mailbox Database", info.components[0].name);
    EXPECT_EQ((std::vector<std::wstring>{W(usb + "/Mailbox\\db01.edb"), W(plain + "/ExLogs\\E00*.log"),
                                         W(plain + "/ExLogs\\E00.chk")}),
              info.components[0].files);
    // In file order again, so usbdisk stands before "/" here, unlike in the sorted overall list.
    EXPECT_EQ((std::vector<std::wstring>{W(usb + "/"), L"/"}), info.components[0].volumes);
    // A store inside a storage group is named by both captions, group first, joined by a colon.
    EXPECT_EQ(L"First Storage Group:Mailbox Store", info.components[1].name);
    EXPECT_EQ(std::vector<std::wstring>{W(usb + "/SG1\\priv1.edb")}, info.components[1].files);

    // With the volume of the databases listed by its GUID path, only the logs are outside.
    std::wstring guidPath;
    ASSERT_EQ(0u, plat::GetVolumeGuidPathOfPath(W(usb), &guidPath));
    // The empty entry matches no volume and does no harm, and it keeps its place, which is why the
    // replaced path is looked up at index 1.
    volumes = {L"", guidPath};
    WriterExcludedInfo second;
    ASSERT_EQ(0u, GatherExcludedItems(W(ExchangeDocument()).c_str(), volumes, second, false));
    EXPECT_EQ(W(usb + "/"), volumes[1]) << "the GUID path is replaced in the caller's list";
    // The storage group is gone because its one file lies on usbdisk. The mailbox database stays,
    // with its two log entries on "/".
    ASSERT_EQ(1u, second.components.size());
    EXPECT_EQ(L"Mailbox Database", second.components[0].name);
    EXPECT_EQ((std::vector<std::wstring>{W(plain + "/ExLogs\\E00*.log"), W(plain + "/ExLogs\\E00.chk")}),
              second.components[0].files);
    EXPECT_EQ(std::vector<std::wstring>{L"/"}, second.volumes);
}

TEST_F(ExcludedItemsTest, OtherWritersKeepTheirNameAndEnvironmentVariablesAreExpanded) {
    ::setenv("NOX_TEST_DATA", plain.c_str(), 1);
    // The variable is set before the call and stays set for the rest of the process. The component
    // has an empty logical path, so its name comes out without a prefix.
    const std::string doc =
        Document("{0bada1de-01a9-4625-8278-69e735f39dd2}", "Other Writer",
                 Component("FILE_GROUP", "", "Store", "Store", File("FILE_LIST", "%NOX_TEST_DATA%\\store", "*.dat")));
    // Lists a volume that does not hold the file, so the component is reported.
    std::vector<std::wstring> volumes{W(usb)};
    WriterExcludedInfo info;
    ASSERT_EQ(0u, GatherExcludedItems(W(doc).c_str(), volumes, info, false));
    // SQL Server and Exchange get fixed names of their own; for another writer the friendly name
    // from the document is kept.
    EXPECT_EQ(L"Other Writer", info.writerName);
    EXPECT_EQ(L"{0bada1de-01a9-4625-8278-69e735f39dd2}", info.writerId);
    ASSERT_EQ(1u, info.components.size());
    EXPECT_EQ(L"Store", info.components[0].name);
    // The variable's value replaces its name in place, and the backslash that follows it in the
    // document stays as it is.
    EXPECT_EQ(std::vector<std::wstring>{W(plain + "\\store\\*.dat")}, info.components[0].files);
}

// A writer document is outside input: no DTD, no entity, a bound on its size.
TEST(WriterDocumentSafety, EntitiesAndDocumentTypesAreRefusedAndNothingIsExpanded) {
    // Each level repeats the one below ten times, so lol9 stands for a thousand million copies of
    // a three-letter text, about 3,000,000,000 characters from a document of little more than a
    // kilobyte. Expanding before refusing would show as a test that runs out of memory or time.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
        "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
        "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
        "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
        "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
        "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
        "<WRITER_METADATA><IDENTIFICATION writerId=\"" +
        kSql + "\" friendlyName=\"&lol9;\"/></WRITER_METADATA>";
    // The entity names a file on the host. The document has to be refused, so that content never
    // reaches the writer's name.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
        "<WRITER_METADATA><IDENTIFICATION writerId=\"" +
        kSql + "\" friendlyName=\"&secret;\"/></WRITER_METADATA>";
    // No document type at all, just a reference to an entity nobody declared. XML predefines only
    // amp, lt, gt, quot and apos, so this is not well-formed.
    const std::string undeclared =
        "<WRITER_METADATA><IDENTIFICATION writerId=\"" + kSql + "\" friendlyName=\"&secret;\"/></WRITER_METADATA>";
    // Each document is tried twice, on the parser itself and through the function that uses it, to
    // show that the parser's error code is passed on unchanged and not turned into an empty
    // success.
    for (const std::string* doc : {&laughs, &external, &undeclared}) {
        plat::vss::WriterDocument parsed;
        EXPECT_EQ(VSS_E_INVALID_XML_DOCUMENT, plat::vss::ParseWriterDocument(*doc, &parsed));
        std::vector<std::wstring> volumes;
        WriterExcludedInfo info;
        EXPECT_EQ(static_cast<DWORD>(VSS_E_INVALID_XML_DOCUMENT),
                  GatherExcludedItems(plat::FromUtf8(*doc).c_str(), volumes, info, false));
        EXPECT_TRUE(info.components.empty());
    }
    // One byte above the limit. The 17 characters of the tag replace 17 spaces, so the length
    // stays the same.
    std::string big(plat::vss::kMaxWriterDocumentSize + 1, ' ');
    big.replace(0, 17, "<WRITER_METADATA>");
    plat::vss::WriterDocument parsed;
    EXPECT_EQ(VSS_E_INVALID_XML_DOCUMENT, plat::vss::ParseWriterDocument(big, &parsed));
    std::vector<std::wstring> volumes;
    WriterExcludedInfo info;
    // A null document is reported as a bad argument, which keeps it apart from a document that was
    // read and refused.
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GatherExcludedItems(nullptr, volumes, info, false));
}

}  // namespace
