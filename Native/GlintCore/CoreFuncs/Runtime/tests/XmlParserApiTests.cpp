#include <gtest/gtest.h>

#include "Files.h"
#include "Runtime/LibraryPaths.h"
#include "Runtime/XmlParserApi.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

struct PathForTest {
    explicit PathForTest(const std::wstring& path) { CXmlParserApi::SetLibraryPathForTests(path); }
    ~PathForTest() { CXmlParserApi::SetLibraryPathForTests(std::wstring()); }
};

}  // namespace

TEST(XmlParserApi, LoadsTheLibraryBesideCoreFuncsOnceAndKeepsItsParser) {
    EXPECT_EQ(GetCoreFuncsFolder() + L"/libXmlParseLib.so", CXmlParserApi::LibraryPath());
    EXPECT_TRUE(plat::PathExists(CXmlParserApi::LibraryPath()));

    CModuleLog log(L"CoreFuncs", nullptr, TRUE);
    CXmlParserApi api(L"Test");
    EXPECT_EQ(nullptr, api.Parser());
    ASSERT_EQ(ERROR_SUCCESS, api.GetXmlParserApi(log));
    IXmlParser* first = api.Parser();
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(ERROR_SUCCESS, api.GetXmlParserApi(log));
    EXPECT_EQ(first, api.Parser()) << "one parser serves every later file";

    // A file written and read back through the binding's steps.
    const std::wstring path = plat::FromUtf8(nox_test::MakeTempFolder("api") + "/f.xml");
    XmlParserNode tree;
    tree.Name = L"R";
    tree.Attributes = {{L"a", L"1"}};
    CXmlParserApi::Step step;
    ASSERT_EQ(ERROR_SUCCESS, api.WriteTree(path, tree, &step));
    EXPECT_EQ(CXmlParserApi::kStepNone, step);
    XmlParserNode back;
    ASSERT_EQ(ERROR_SUCCESS, api.ReadTree(path, L"R", back, &step));
    EXPECT_EQ(tree, back);
    EXPECT_EQ(ERROR_INVALID_DATA, api.ReadTree(path, L"Other", back, &step));
    EXPECT_EQ(CXmlParserApi::kStepParse, step);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, api.WriteTree(L"", tree, &step));
    EXPECT_EQ(CXmlParserApi::kStepOpen, step);
}

TEST(XmlParserApi, ALibraryThatCannotServeLeavesNoParser) {
    CModuleLog log(L"CoreFuncs", nullptr, TRUE);
    struct Case {
        const char* what;
        std::wstring path;
        DWORD expected;
    };
    const Case cases[] = {
        {"missing file", GetCoreFuncsFolder() + L"/libNoSuchLibrary.so", ERROR_MOD_NOT_FOUND},
        {"not by absolute path", L"libXmlParseLib.so", ERROR_INVALID_PARAMETER},
        {"no CreateIXmlParser", GetCoreFuncsFolder() + L"/libNoxPlatform.so", ERROR_PROC_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PathForTest use(c.path);
        CXmlParserApi api(L"Test");
        EXPECT_EQ(c.expected, api.GetXmlParserApi(log));
        EXPECT_EQ(nullptr, api.Parser());
    }
}
