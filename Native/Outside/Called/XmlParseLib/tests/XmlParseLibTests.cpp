#include <gtest/gtest.h>

#include <string>

#include "Files.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlParseLib.h"

namespace {

std::string Folder() {
    static const std::string dir = nox_test::MakeTempFolder("xpl");
    return dir;
}

std::wstring PathOf(const std::string& name) { return plat::FromUtf8(Folder() + "/" + name); }

void WriteRaw(const std::wstring& path, const std::string& bytes) {
    nox_test::WriteHostFile(plat::ToUtf8(path), bytes);
}

std::string ReadRaw(const std::wstring& path) { return nox_test::ReadHostFile(plat::ToUtf8(path)); }

// A parser that is released at the end of the scope.
struct Parser {
    IXmlParser* p = nullptr;
    Parser() { EXPECT_EQ(ERROR_SUCCESS, CreateIXmlParser(&p)); }
    ~Parser() {
        if (p) p->Release();
    }
    IXmlParser* operator->() const { return p; }
};

XmlParserNode Node(const std::wstring& name, const std::wstring& value = L"",
                   std::vector<std::pair<std::wstring, std::wstring>> attrs = {},
                   std::vector<XmlParserNode> children = {}) {
    XmlParserNode n;
    n.Name = name;
    n.Value = value;
    n.Attributes = std::move(attrs);
    n.Children = std::move(children);
    return n;
}

DWORD Write(const std::wstring& path, const XmlParserNode& root) {
    Parser p;
    DWORD rc = p->Open(path);
    if (!rc) rc = p->SetRoot(root);
    if (!rc) rc = p->Save();
    p->Close();
    return rc;
}

DWORD Read(const std::wstring& path, const std::wstring& rootName, XmlParserNode* root) {
    Parser p;
    DWORD rc = p->Open(path);
    if (!rc) rc = p->Parse(rootName, *root);
    p->Close();
    return rc;
}

XmlParserNode Deep(size_t depth) {
    XmlParserNode n = Node(L"leaf", L"x");
    for (size_t i = 1; i < depth; ++i) n = Node(L"n", L"", {}, {n});
    return n;
}

}  // namespace

TEST(XmlParseLib, TreesReadBackAsWrittenAndPassXmllint) {
    struct Case {
        const char* what;
        XmlParserNode tree;
    };
    const Case cases[] = {
        {"empty root", Node(L"Root")},
        {"markup characters", Node(L"R", L"a<b>&c\"d'e ]]> f",
                                   {{L"Z", L"<&>\"'"}, {L"a", L"1"}, {L"M", L""}},  // document order, not name order
                                   {Node(L"c", L"&amp; stays literal")})},
        {"line breaks and tabs keep their form",
         Node(L"R", L"", {{L"v", L"line1\r\nline2\tend\n"}}, {Node(L"t", L"x\r\ny\rz\n\t")})},
        {"space at the edges of a leaf text", Node(L"R", L"", {}, {Node(L"t", L"  padded  "), Node(L"s", L" ")})},
        {"text beside children", Node(L"R", L"head", {}, {Node(L"a"), Node(L"b", L"b")})},
        {"white space alone beside children", Node(L"R", L" \n\t ", {}, {Node(L"a", L"1")})},
        {"text outside the basic plane", Node(L"R", L"caf\u00e9 \u4e2d \U0001F600", {{L"n", L"\U00010348"}})},
        {"records of a sync file",
         Node(L"VMInfoLst", L"", {},
              {Node(L"VMInfoXml", L"", {}, {Node(L"SessionUniqueID", L"{1}"), Node(L"AppType", L"3")}),
               Node(L"VMInfoXml", L"", {}, {Node(L"SessionUniqueID", L"{2}"), Node(L"AppType", L"-1")})})},
        {"nesting to the depth limit", Deep(kMaxXmlParseDepth)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = PathOf("roundtrip.xml");
        ASSERT_EQ(ERROR_SUCCESS, Write(path, c.tree));
        const int lint = nox_test::RunXmllint(plat::ToUtf8(path));
        if (lint != nox_test::kXmllintMissing) {
            EXPECT_EQ(0, lint) << ReadRaw(path);
        }
        XmlParserNode back;
        ASSERT_EQ(ERROR_SUCCESS, Read(path, c.tree.Name, &back));
        EXPECT_EQ(c.tree, back) << ReadRaw(path);
    }
    if (!nox_test::XmllintInstalled()) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
}

TEST(XmlParseLib, CharactersXmlCannotCarryBecomeReplacementCharacters) {
    const std::wstring path = PathOf("controls.xml");
    ASSERT_EQ(ERROR_SUCCESS, Write(path, Node(L"R",
                                              std::wstring(L"a\x01"
                                                           L"b\x1f") +
                                                  L'\xFFFE',
                                              {{L"v", L"\x08"}})));
    XmlParserNode back;
    ASSERT_EQ(ERROR_SUCCESS, Read(path, L"R", &back));
    EXPECT_EQ(
        L"a\xFFFD"
        L"b\xFFFD\xFFFD",
        back.Value);
    EXPECT_EQ(L"\xFFFD", back.Attributes.at(0).second);
}

TEST(XmlParseLib, TreesTheFileFormCannotCarryAreRefusedAndTheFileStays) {
    const std::wstring path = PathOf("refused.xml");
    ASSERT_EQ(ERROR_SUCCESS, Write(path, Node(L"Old")));
    const std::string before = ReadRaw(path);
    const XmlParserNode bad[] = {
        Node(L""),
        Node(L"1abc"),
        Node(L"a b"),
        Node(L"p:name"),
        Node(L"R", L"", {{L"x", L"1"}, {L"x", L"2"}}),
        Node(L"R", L"", {{L"", L"1"}}),
        Node(L"R", L"", {{L"a:b", L"1"}}),
        Node(L"R", L"", {}, {Node(L"ok"), Node(L"<bad>")}),
        Deep(kMaxXmlParseDepth + 1),
    };
    for (const XmlParserNode& tree : bad) {
        SCOPED_TRACE(plat::ToUtf8(tree.Name));
        EXPECT_EQ(ERROR_INVALID_DATA, Write(path, tree));
        EXPECT_EQ(before, ReadRaw(path));
    }
}

TEST(XmlParseLib, InputThatIsNotOurFileFormIsRefused) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"truncated", "<?xml version=\"1.0\"?><R><a>1</a>"},
        {"two roots", "<R/><S/>"},
        {"undeclared entity", "<R>&nope;</R>"},
        {"internal entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
         "<R>&b;&b;&b;</R>"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><R>&e;</R>"},
        {"external subset over the network",
         "<?xml version=\"1.0\"?><!DOCTYPE R SYSTEM \"http://127.0.0.1:9/x.dtd\"><R/>"},
        {"not text", std::string("\x00\x01\x02\x03", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = PathOf("input.xml");
        WriteRaw(path, c.bytes);
        XmlParserNode root = Node(L"keep");
        EXPECT_EQ(ERROR_INVALID_DATA, Read(path, L"", &root));
        EXPECT_EQ(L"keep", root.Name) << "a failed parse leaves the tree alone";
    }
}

TEST(XmlParseLib, RootNameMissingFileAndSizeBound) {
    const std::wstring path = PathOf("root.xml");
    ASSERT_EQ(ERROR_SUCCESS, Write(path, Node(L"ArchiveJobList", L"", {}, {Node(L"ArchiveJob")})));
    XmlParserNode root;
    EXPECT_EQ(ERROR_INVALID_DATA, Read(path, L"VMInfoLst", &root));
    EXPECT_EQ(ERROR_SUCCESS, Read(path, L"archivejoblist", &root)) << "root names compare without case";
    EXPECT_EQ(1u, root.Children.size());
    EXPECT_EQ(ERROR_SUCCESS, Read(path, L"", &root)) << "no expected name takes any root";

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Read(PathOf("missing.xml"), L"", &root));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, Read(PathOf("missing/x.xml"), L"", &root));

    // Too large: refused from its size, before anything is read.
    const std::wstring big = PathOf("big.xml");
    WriteRaw(big, "<R>");
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(big, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(ERROR_SUCCESS, f->SetSize(kMaxXmlParseFileSize + 1));
    f.reset();
    EXPECT_EQ(ERROR_FILE_TOO_LARGE, Read(big, L"", &root));
    (void)plat::Fs().Delete(big);  // cleanup
}

TEST(XmlParseLib, FilesOfOtherWritersReadWithoutTheirLayout) {
    const std::wstring path = PathOf("foreign.xml");
    WriteRaw(path,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- written by hand -->\r\n"
             "<VMInfoXml>\r\n\t<VCenter>\r\n\t\t<ServerName>vc01</ServerName>\r\n\t\t<VIPort></VIPort>\r\n"
             "\t</VCenter>\r\n\t<X><![CDATA[<raw>]]></X>\r\n\t<Y>a &amp; &#x4e2d;</Y>\r\n</VMInfoXml>\r\n");
    XmlParserNode root;
    ASSERT_EQ(ERROR_SUCCESS, Read(path, L"VMInfoXml", &root));
    const XmlParserNode expected = Node(L"VMInfoXml", L"", {},
                                        {Node(L"VCenter", L"", {}, {Node(L"ServerName", L"vc01"), Node(L"VIPort")}),
                                         Node(L"X", L"<raw>"), Node(L"Y", L"a & \u4e2d")});
    EXPECT_EQ(expected, root);
}

TEST(XmlParseLib, ParseTextIgnoresADeclaredEncoding) {
    Parser p;
    XmlParserNode root;
    ASSERT_EQ(ERROR_SUCCESS,
              p->ParseText(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><R a=\"\u00e9\">\u4e2d</R>", L"R", root));
    EXPECT_EQ(Node(L"R", L"\u4e2d", {{L"a", L"\u00e9"}}), root);
    EXPECT_EQ(ERROR_INVALID_DATA, p->ParseText(L"", L"", root));

    ASSERT_EQ(ERROR_SUCCESS, p->SetRoot(Node(L"R", L"x")));
    std::wstring text;
    ASSERT_EQ(ERROR_SUCCESS, p->GetXmlText(text));
    XmlParserNode again;
    ASSERT_EQ(ERROR_SUCCESS, p->ParseText(text, L"R", again));
    EXPECT_EQ(Node(L"R", L"x"), again);
}

TEST(XmlParseLib, OperationsOutOfOrder) {
    Parser p;
    XmlParserNode root;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, p->Open(L""));
    EXPECT_EQ(ERROR_INVALID_HANDLE, p->Parse(L"", root));
    EXPECT_EQ(ERROR_INVALID_HANDLE, p->Save());
    std::wstring text;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, p->GetXmlText(text));

    const std::wstring path = PathOf("order.xml");
    ASSERT_EQ(ERROR_SUCCESS, p->Open(path));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, p->Save()) << "no root given";
    ASSERT_EQ(ERROR_SUCCESS, p->SetRoot(Node(L"A")));
    ASSERT_EQ(ERROR_SUCCESS, p->Save());
    ASSERT_EQ(ERROR_SUCCESS, p->Close());
    EXPECT_EQ(ERROR_INVALID_HANDLE, p->Save()) << "close forgets the file";
    ASSERT_EQ(ERROR_SUCCESS, p->Open(path));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, p->Save()) << "close forgets the root";
    // One parser serves file after file.
    ASSERT_EQ(ERROR_SUCCESS, p->Parse(L"A", root));
    ASSERT_EQ(ERROR_SUCCESS, p->Close());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateIXmlParser(nullptr));
}
