// Patch descriptions read into patches: the frame, the Information texts, the
// test settings, the install folder from the registry and the operations'
// order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallerTest.h"
#include "Patch/XmlParser.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/XmlLoader.h"
#include "Utility/SetupLog.h"

namespace {

using plat::FromUtf8;

std::string Command(int sequence, const std::string& extra = "") {
    return "<Operation family='Command' sequence='" + std::to_string(sequence) + "'" + extra +
           "><CommandLine>/bin/true</CommandLine></Operation>";
}

using installer_test::LogText;

class XmlParser : public installer_test::Fixture {
protected:
    DWORD Parse(const std::string& xml, std::unique_ptr<CPatch>* patch, bool* testMode = nullptr) {
        const std::string path = folder_ + "/SuiteInstaller.XML";
        nox_test::WriteHostFile(path, "<?xml version='1.0' encoding='utf-8'?>" + xml);
        CXmlLoader loader(FromUtf8(path), false);
        CXmlParser parser(&loader);
        const DWORD rc = parser.Doit(patch);
        if (testMode) *testMode = parser.TestMode();
        return rc;
    }
};

TEST_F(XmlParser, FrameAndOperationOrder) {
    struct Case {
        std::string xml;
        DWORD rc;
        std::vector<int> sequences;
        const wchar_t* logged;
    } cases[] = {
        {"<update/>", 1, {}, L"No Update Node found in xml. return 1"},
        {"<Update/>", 0, {}, nullptr},
        {"<Update><Operations>" + Command(30) + Command(10) + Command(20) + "</Operations></Update>",
         0,
         {10, 20, 30},
         nullptr},
        {"<Update><Operations>" + Command(10) + Command(10) + "</Operations></Update>",
         87,
         {},
         L"Fail to read operation 10, exit code = 87"},
        {"<Update><Operations>" + Command(0) + "</Operations></Update>", SI_E_OPERATION_FORMAT, {}, nullptr},
        {"<Update><Operations>" + Command(-4) + "</Operations></Update>", SI_E_OPERATION_FORMAT, {}, nullptr},
        {"<Update><Operations><Operation family='Command'/></Operations></Update>", SI_E_OPERATION_FORMAT, {}, nullptr},
        {"<Update><Operations><Operation family='Comand' sequence='1'/>" + Command(2) + "</Operations></Update>",
         0,
         {2},
         L"Undefined Operation Comand, so bypass this operation."},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPatch> patch;
        EXPECT_EQ(c.rc, Parse(c.xml, &patch)) << c.xml;
        EXPECT_EQ(c.rc == 0, patch != nullptr) << c.xml;
        if (patch) {
            std::vector<int> got;
            for (const OperationPtr& op : patch->operations) got.push_back(op->sequence);
            EXPECT_EQ(c.sequences, got) << c.xml;
        }
        if (c.logged) {
            EXPECT_NE(std::wstring::npos, LogText().find(c.logged)) << c.xml;
        }
    }
}

TEST_F(XmlParser, InformationTestSettingsAndInstallFolder) {
    {
        plat::RegKey k;
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxParserTest", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
        ASSERT_EQ(0, plat::RegSetString(k.get(), L"Path", L"C:\\Program Files\\ZQ\\"));
    }
    std::unique_ptr<CPatch> patch;
    bool testMode = false;
    ASSERT_EQ(0u, Parse("<Update><CommonValue><TestInfo/><INSTALLDIR><RegKeyValue "
                        "Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxParserTest\\Path' Native='true'/></INSTALLDIR>"
                        "</CommonValue><Information><Name>Fix</Name><Version>5.1</Version><Date>d</Date>"
                        "<BuildNumber>77</BuildNumber></Information></Update>",
                        &patch, &testMode));
    EXPECT_TRUE(testMode);
    ASSERT_TRUE(patch->testInfo);
    EXPECT_TRUE(patch->testInfo->ignorePreCheck);
    EXPECT_TRUE(patch->testInfo->ignoreDetailCondition);
    EXPECT_TRUE(patch->testInfo->sequences.empty());
    EXPECT_EQ(L"Fix", patch->commonInfo->GetName());
    EXPECT_EQ(L"5.1", patch->commonInfo->GetVersion());
    EXPECT_EQ(L"77", patch->commonInfo->GetBuildNumber());
    EXPECT_EQ(L"", patch->commonInfo->GetDescription());
    std::wstring folder;
    ASSERT_EQ(0u, GetPathMacro(L"<installdir>", &folder));
    EXPECT_EQ(L"C:\\Program Files\\ZQ", folder);

    // A value that does not exist leaves the folder as it was; test settings
    // read as written.
    ASSERT_EQ(0u, SetPathMacro(L"<installdir>", L""));
    ASSERT_EQ(0u, Parse("<Update><CommonValue><TestInfo><IgnorePreCheck>no</IgnorePreCheck>"
                        "<IgnoreDetailCondition>yes</IgnoreDetailCondition><OperationsToTest>"
                        "<SequenceNumber>3</SequenceNumber><SequenceNumber>0</SequenceNumber>"
                        "<SequenceNumber>x</SequenceNumber><SequenceNumber>-1</SequenceNumber>"
                        "<SequenceNumber>3</SequenceNumber></OperationsToTest></TestInfo><INSTALLDIR><RegKeyValue "
                        "Location='HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxParserTest\\None'/></INSTALLDIR></CommonValue>"
                        "</Update>",
                        &patch, &testMode));
    EXPECT_FALSE(patch->testInfo->ignorePreCheck);
    EXPECT_TRUE(patch->testInfo->ignoreDetailCondition);
    EXPECT_EQ((std::vector<int>{3, 3}), patch->testInfo->sequences);
    ASSERT_EQ(0u, GetPathMacro(L"<installdir>", &folder));
    EXPECT_EQ(L"", folder);
    ASSERT_EQ(0u, Parse("<Update/>", &patch, &testMode));
    EXPECT_FALSE(testMode);
    EXPECT_FALSE(patch->testInfo);
}

TEST_F(XmlParser, AnUnloadedDocumentIsRefused) {
    CXmlLoader loader(FromUtf8(folder_ + "/missing.xml"), false);
    CXmlParser parser(&loader);
    std::unique_ptr<CPatch> patch;
    EXPECT_EQ(87u, parser.Doit(&patch));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Xml file is not valid."));
}

// The description's yes and no texts and its decimal numbers, as every
// reader of the description takes them.
TEST(DescriptionTexts, YesNoAndNumbers) {
    struct Row {
        const wchar_t* text;
        bool yes, no;
        int number;
    } rows[] = {
        {L"YES", true, false, 0},   {L"true", true, false, 0},   {L"Yes", true, false, 0},
        {L"no", false, true, 0},    {L"FALSE", false, true, 0},  {L"", false, false, 0},
        {L"1", false, false, 1},    {L" 42x", false, false, 42}, {L"-7", false, false, -7},
        {L"YES ", false, false, 0}, {L"oui", false, false, 0},   {L"99999999999", false, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(plat::ToUtf8(r.text));
        EXPECT_EQ(r.yes, IsYesText(r.text));
        EXPECT_EQ(r.no, IsNoText(r.text));
        EXPECT_EQ(r.number, StrToInt(r.text));
    }
}

}  // namespace
