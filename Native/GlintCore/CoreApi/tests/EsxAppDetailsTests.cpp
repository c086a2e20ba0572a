// The application details of an ESX guest through the two probes beside the
// tests: the guest's description file names its registered writer documents
// and its architecture; the application probe leaves the Exchange writer's
// result storage that the export reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoreApiEsxGuest.h"
#include "CoreApiTestSupport.h"
#include "Esx/EsxGuest.h"
#include "Files.h"
#include "Module.h"
#include "ProcessStart.h"
#include "StructuredStorage.h"
#include "TestSupport.h"
#include "Text.h"
#include "Writers/WriterCallBack.h"

namespace {

// GoogleTest takes ownership of the environment and runs its SetUp before the first test, so
// nothing here deletes it. The pointer exists because registering at namespace scope needs an
// initialiser that runs before main.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The exports return a DWORD, so a result of -1 arrives as this value.
constexpr DWORD kFailed = 0xFFFFFFFFu;
constexpr char kExchangeId[] = "{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";
constexpr char kExchangeInstance[] = "{0d0e0a0d-1111-2222-3333-444455556666}";
constexpr char kSqlId[] = "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}";

// Widens byte by byte, which is right for ASCII only: a two-byte UTF-8 character would come out as
// two wrong units.
std::u16string U(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ProbeTemp() { return plat::ToUtf8(plat::ParentPath(plat::GetExecutablePath())) + "/temp"; }

// The values go into the attributes unescaped, so a caller passes text that is already valid
// there, without bare quotes, ampersands or angle brackets.
std::string Doc(const std::string& id, const std::string& instanceId, const std::string& name,
                const std::string& instanceName, const std::string& components) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><WRITER_METADATA version=\"1.1\"><IDENTIFICATION writerId=\"" +
           id + "\" instanceId=\"" + instanceId + "\" friendlyName=\"" + name + "\" instanceName=\"" + instanceName +
           "\" usage=\"USER_DATA\" dataSource=\"TRANSACTION_DB\"/><BACKUP_LOCATIONS>" + components +
           "</BACKUP_LOCATIONS></WRITER_METADATA>";
}

// Built from the constexpr ids above, which need no start-up code, so the order of initialisation
// between files plays no part.
const std::string kSqlDoc = Doc(kSqlId, "{99999999-0000-0000-0000-000000000001}", "SqlServerWriter", "SQL Server",
                                "<DATABASE logicalPath=\"GUEST01\\SQL2008\" componentName=\"Sales\">"
                                "<DATABASE_FILES path=\"D:\\Data\" filespec=\"Sales.mdf\"/>"
                                "<DATABASE_LOGFILES path=\"C:\\Logs\" filespec=\"Sales_log.ldf\"/></DATABASE>");
// Two databases with four file entries in all, three for the first and one for the second. The
// storage test expects those four in exactly this order, so a change here has to be carried over
// there.
const std::string kExchangeDoc =
    Doc(kExchangeId, kExchangeInstance, "Microsoft Exchange Writer", "Exchange Information Store",
        "<DATABASE logicalPath=\"Microsoft Exchange Server\\Microsoft Information Store\\GUEST01\" "
        "componentName=\"Mailbox Database\" caption=\"Mailbox Database\">"
        "<DATABASE_FILES path=\"E:\\Mailbox\" filespec=\"Mailbox Database.edb\"/>"
        "<DATABASE_LOGFILES path=\"F:\\Logs\" filespec=\"E00*.log\"/>"
        "<DATABASE_LOGFILES path=\"F:\\Logs\" filespec=\"E00.chk\"/></DATABASE>"
        "<DATABASE logicalPath=\"Microsoft Exchange Server\\Microsoft Information Store\\GUEST01\" "
        "componentName=\"Public Folders\" caption=\"Public Folders\">"
        "<DATABASE_FILES path=\"E:\\Public\" filespec=\"pub1.edb\"/></DATABASE>");

// Facts shared by the guests of this file. The text ends in a newline because further lines are
// appended directly behind it. The volume line matters even to tests that never look at volumes:
// without a volume the architecture query fails, and the application probe is not started.
constexpr char kVolumes[] =
    "computer=GUEST01\nos=Windows Server 2012 R2 Standard\nsql=1\nexchange=15\ndynamic=0\n"
    "volume=\\\\?\\Volume{11111111-0000-0000-0000-000000000001}|C:\\|11\n";

// A guest here is a text file. Guest() writes it, its path travels through the export as the first
// connection text, and both probes read their answers from it. The application probe also writes
// its own arguments to the file named by the record line, which ArgsOf() reads back.
class EsxAppDetails_ : public ::testing::Test {
protected:
    void SetUp() override { folder_ = nox_test::MakeTempFolder("guestapps"); }
    void TearDown() override {
        // Every run's work folder is gone again, whatever the outcome.
        if (!std::filesystem::exists(ProbeTemp())) return;
        // Work folders have names that start with a brace, so a brace in a name marks one left
        // behind, while other entries in the folder are accepted. EXPECT keeps the loop going, so
        // each leftover is reported by its path.
        for (const auto& e : std::filesystem::directory_iterator(ProbeTemp()))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find('{')) << e.path();
    }

    // A guest whose registered writers are the given documents.
    std::wstring Guest(const std::vector<std::pair<std::string, std::string>>& documents, const std::string& lines) {
        // The counter is raised before use, so a test's first guest is guest1 and its record is
        // read with ArgsOf(1).
        const std::string name = "guest" + std::to_string(++count_);
        const std::string writers = folder_ + "/" + name + "-writers";
        std::filesystem::create_directory(writers);
        for (const auto& [file, text] : documents) nox_test::WriteHostFile(writers + "/" + file, text);
        const std::string path = folder_ + "/" + name + ".txt";
        // The test's own lines come last, after the shared facts and the two paths. Each part ends
        // in a newline, so a further key always starts on a line of its own.
        nox_test::WriteHostFile(path, std::string(kVolumes) + "writers=" + writers + "\nrecord=" + folder_ + "/" +
                                          name + ".args\n" + lines);
        return plat::FromUtf8(path);
    }
    // An absent record gives an empty list, which is also what a probe that never ran looks like.
    std::vector<std::string> ArgsOf(int guest) {
        std::string text;
        if (plat::ReadWholeFile(plat::FromUtf8(folder_ + "/guest" + std::to_string(guest) + ".args"), &text) != 0)
            return {};
        std::vector<std::string> lines;
        // Splits at newlines and keeps empty lines, since an empty argument is still an argument:
        // "a", newline, newline, "b", newline gives "a", "" and "b". Text after the last newline
        // would be dropped.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

    // The fixed texts differ from one another, so a swap on the way to the probe shows up in the
    // recorded arguments. The sixth text is empty on purpose: it has to arrive as an empty
    // argument and not vanish, which would shift those behind it.
    static DWORD Details(const std::wstring& guest, std::vector<EsxAppDetails>* list) {
        return QxGetApplicationDetailsInESXVM(list, guest.c_str(), L"esx1", L"root", L"vm-17", L"guestuser", L"",
                                              L"443");
    }

    std::string folder_;
    // GoogleTest builds a new fixture object for each test, so the numbering restarts with every
    // test.
    int count_ = 0;
};

TEST_F(EsxAppDetails_, AGuestWithSqlServerAndExchangeGivesItsExchangeWriterAfterItsArchitecture) {
    // Both writers are registered, yet the list below grows by one entry only: the SQL Server
    // writer shows in the guest's facts but not in the details.
    const std::wstring guest = Guest({{"exchange.xml", kExchangeDoc}, {"sql.xml", kSqlDoc}}, "is64=1\n");
    // Both applications show in the guest's facts.
    EsxVmInfo info{};
    ASSERT_EQ(0u, QxGetESXVMInfo(&info, guest.c_str(), L"esx1", L"root", L"vm-17", L"guestuser", L"", L"443"));
    EXPECT_EQ(1, info.hasSqlWriter);
    EXPECT_EQ(1, info.hasExchange);

    // The list is appended to: an entry already there stays first.
    std::vector<EsxAppDetails> list(1);
    // One character is enough as a marker, because the entry was value-initialised and the unit
    // after it is already zero.
    list[0].writerName[0] = u'x';
    ASSERT_EQ(0u, Details(guest, &list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(u"x", std::u16string(list[0].writerName));
    const EsxAppDetails& exchange = list[1];
    EXPECT_EQ(u"Microsoft Exchange Writer", std::u16string(exchange.writerName));
    EXPECT_EQ(U(kExchangeId), std::u16string(exchange.writerId));
    EXPECT_EQ(u"Exchange Information Store", std::u16string(exchange.instanceName));
    EXPECT_EQ(U(kExchangeInstance), std::u16string(exchange.instanceId));
    // Beyond the text, each 128-unit field has to be zero to its end, so no stale memory passes to
    // the caller. The 25 characters of "Microsoft Exchange Writer" leave units 25 to 127 to check.
    // The loop starts at the terminator itself.
    for (const char16_t* field : {exchange.writerName, exchange.writerId, exchange.instanceName, exchange.instanceId})
        for (size_t i = std::char_traits<char16_t>::length(field); i < 128; ++i) ASSERT_EQ(u'\0', field[i]);

    // The probe got the seven texts, the reserved input, its result file in a
    // fresh work folder and the guest's architecture, in that order.
    const std::vector<std::string> args = ArgsOf(1);
    ASSERT_EQ(10u, args.size());
    EXPECT_EQ(plat::ToUtf8(guest), args[0]);
    // The range covers args[1] to args[7]: six connection texts and the reserved name. The first
    // of the seven texts, the guest's path, was compared just above.
    EXPECT_EQ((std::vector<std::string>{"esx1", "root", "vm-17", "guestuser", "", "443", "reserved_input_file"}),
              std::vector<std::string>(args.begin() + 1, args.begin() + 8));
    std::string result;
    // The probe was given the path in the program's own form, so it is mapped to a host path
    // before std::filesystem takes it apart. The expected layout is temp, then the braced work
    // folder, then the result file.
    ASSERT_EQ(0u, plat::MapPath(plat::FromUtf8(args[8]), &result));
    const std::filesystem::path resultPath(result);
    EXPECT_EQ("ExchangeLogInfos.stg", resultPath.filename().string());
    EXPECT_EQ('{', resultPath.parent_path().filename().string().front()) << result;
    EXPECT_EQ(std::filesystem::path(ProbeTemp()), resultPath.parent_path().parent_path());
    EXPECT_EQ("64", args[9]);
}

TEST_F(EsxAppDetails_, AThirtyTwoBitGuestIsProbedAsSuch) {
    std::vector<EsxAppDetails> list;
    ASSERT_EQ(0u, Details(Guest({{"exchange.xml", kExchangeDoc}}, "is64=0\n"), &list));
    ASSERT_EQ(1u, list.size());
    // The architecture is the last of the ten arguments, so is64=0 in the description has to come
    // out there as "32".
    EXPECT_EQ("32", ArgsOf(1).back());
}

TEST_F(EsxAppDetails_, TheResultStorageHoldsTheExchangeStoresAndLogs) {
    // The probe alone, as the export starts it: its storage as the export's reader sees it.
    const std::wstring guest = Guest({{"exchange.xml", kExchangeDoc}, {"sql.xml", kSqlDoc}}, "");
    const std::string result = folder_ + "/ExchangeLogInfos.stg";
    plat::ProcessStart start;
    start.program = plat::JoinPath(plat::ParentPath(plat::GetExecutablePath()), L"VixAppDetailsProbe");
    // The same ten arguments in the same order as the export passes them. The six texts after the
    // guest's path stay empty because the answer comes from the description file, and the result
    // goes to the test's folder so that it is still there to be read.
    start.args = {guest, L"", L"", L"", L"", L"", L"", L"reserved_input_file", plat::FromUtf8(result), L"64"};
    // Starts at a value other than 0, so an exit code that was never filled in cannot pass for
    // success.
    DWORD exitCode = 99;
    std::string output;
    ASSERT_EQ(0u, plat::RunCapturingOutput(start, &output, &exitCode));
    ASSERT_EQ(0u, exitCode) << output;
    std::unique_ptr<plat::stg::Storage> root;
    ASSERT_EQ(S_OK, plat::stg::Storage::OpenFile(plat::FromUtf8(result), &root));
    coreapi::CWriterCallBack callback;
    ASSERT_EQ(S_OK, callback.LoadFromStorage(root.get()));
    // The metadata is the Exchange document, character for character, although the guest registers
    // the SQL Server document too.
    EXPECT_EQ(plat::FromUtf8(kExchangeDoc), callback.m_WriterMetadata);
    std::vector<std::wstring> files;
    // The entries keep the document's order across both databases, and a file specification with a
    // wildcard stays as written and is not expanded.
    for (const coreapi::FileElement& e : callback.m_FileElenmentVec)
        files.push_back(e.m_wsExpandedPath + L"\\" + e.m_wsFileDesc);
    EXPECT_EQ((std::vector<std::wstring>{L"E:\\Mailbox\\Mailbox Database.edb", L"F:\\Logs\\E00*.log",
                                         L"F:\\Logs\\E00.chk", L"E:\\Public\\pub1.edb"}),
              files);
}

// A guest that answers nothing usable: -1, or 0 without an Exchange writer;
// the list stays as it was and no work folder is left.
TEST_F(EsxAppDetails_, FailuresGiveTheirCodesAndLeaveTheListAlone) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> documents;
        std::string lines;
        DWORD expected;
    };
    // The first three cases fail with -1. The last three succeed with nothing to report, because a
    // refused document counts as no Exchange writer. Cutting at 200 characters ends the text
    // inside the IDENTIFICATION start tag. In the last case the declared entity is never
    // referenced, so the refusal rests on the type declaration alone. The original XML declaration
    // is cut off there, as one may stand only at the very start.
    const std::vector<Case> cases = {
        {"guest without guest tools", {{"exchange.xml", kExchangeDoc}}, "tools=0\n", kFailed},
        {"damaged result storage", {{"exchange.xml", kExchangeDoc}}, "apptruncate=700\n", kFailed},
        {"result that is no compound file", {{"exchange.xml", kExchangeDoc}}, "apptruncate=3\n", kFailed},
        {"guest with the SQL Server writer only", {{"sql.xml", kSqlDoc}}, "", 0},
        {"damaged Exchange writer document", {{"exchange.xml", kExchangeDoc.substr(0, 200)}}, "", 0},
        {"Exchange document with a type declaration",
         {{"exchange.xml", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/passwd\">]>" +
                               kExchangeDoc.substr(kExchangeDoc.find("<WRITER_METADATA"))}},
         "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with two entries, so both a cleared list and an appended entry would change the
        // size.
        std::vector<EsxAppDetails> list(2);
        EXPECT_EQ(c.expected, Details(Guest(c.documents, c.lines), &list));
        EXPECT_EQ(2u, list.size());
    }
    // The machine cannot be reached: no probe gets an answer (the volume
    // probe fails first, so the application probe never runs).
    std::vector<EsxAppDetails> list;
    EXPECT_EQ(kFailed, Details(plat::FromUtf8(folder_ + "/unreachable.txt"), &list));
    // A guest whose volume probe gives no volume has no architecture.
    const std::string noVolume = folder_ + "/novolume.txt";
    // There is no volume line, but there is a record line: had the application probe been started,
    // it would have left the file whose absence is checked below.
    nox_test::WriteHostFile(noVolume, "os=Windows\nrecord=" + folder_ + "/novolume.args\n");
    EXPECT_EQ(kFailed, Details(plat::FromUtf8(noVolume), &list));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/novolume.args"));
    EXPECT_TRUE(list.empty());
    // A null list gives the same failure code.
    EXPECT_EQ(kFailed, QxGetApplicationDetailsInESXVM(nullptr, L"", L"", L"", L"", L"", L"", L""));
}

TEST_F(EsxAppDetails_, TheArchitectureComesFromTheVolumeProbe) {
    // Starts at 7, a value the query never gives, so the check proves that the flag was written.
    // The flag is the reverse of the description: is64=0 gives 1, is64=1 gives 0.
    uint32_t is32 = 7;
    ASSERT_EQ(0u, coreapi::GetGuestArchitecture({Guest({}, "is64=0\n"), L"", L"", L"", L"", L"", L""}, &is32));
    EXPECT_EQ(1u, is32);
    ASSERT_EQ(0u, coreapi::GetGuestArchitecture({Guest({}, "is64=1\n"), L"", L"", L"", L"", L"", L""}, &is32));
    EXPECT_EQ(0u, is32);
    // The dynamic disk value after the Exchange version is not needed.
    const std::string cut = folder_ + "/cut.txt";
    // The sum is 2964 bytes, the result's length up to and including the Exchange version. It
    // holds for the one volume with one extent in kVolumes; another volume or extent there would
    // move the boundary. A file cut at 2964 bytes still succeeds, and one of 2963 fails.
    const size_t upToExchange = 4 + 692 + 520 + 568 + 128 + 520 + 520 + 4 + 4 + 4;
    nox_test::WriteHostFile(cut, std::string(kVolumes) + "is64=0\ntruncate=" + std::to_string(upToExchange) + "\n");
    is32 = 7;
    EXPECT_EQ(0u, coreapi::GetGuestArchitecture({plat::FromUtf8(cut), L"", L"", L"", L"", L"", L""}, &is32));
    EXPECT_EQ(1u, is32);
    nox_test::WriteHostFile(cut, std::string(kVolumes) + "truncate=" + std::to_string(upToExchange - 1) + "\n");
    EXPECT_EQ(kFailed, coreapi::GetGuestArchitecture({plat::FromUtf8(cut), L"", L"", L"", L"", L"", L""}, &is32));
}

}  // namespace
