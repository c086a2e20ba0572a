/*
 * Checks CXMLFileMgr, which loads XML from a file or a string, finds nodes by XPath, edits them
 * and writes the document back when its flags ask for that. The first group uses the calls that
 * return DWORD codes or throw CXmlComError, through a subclass that records log lines; the second
 * uses the calls that answer 0 or -1. A test usually loads, gets a node from DocumentNode or
 * creates one, then works on its attributes. Saving can also happen in the destructor, so managers
 * sit in inner scopes that close before the file is examined.
 */
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "Files.h"
#include "TestSupport.h"
#include "Text.h"
#include "XMLFileMgr.h"

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// A manager that keeps its log lines, as the engine's subclasses write them to their log.
class LoggingMgr : public CXMLFileMgr {
public:
    void LogMessage(DWORD level, DWORD code, const wchar_t* format, ...) override {
        va_list ap;
        va_start(ap, format);
        // The arguments are turned into text before va_end, after which ap may no longer be read.
        lines.push_back(plat::FormatV(format, ap));
        va_end(ap);
        codes.push_back(code);
        levels.push_back(level);
    }
    // Matches any part of a line, so a test can name the fixed wording without the values printed
    // around it.
    bool Logged(const std::wstring& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::wstring::npos) return true;
        return false;
    }
    std::vector<std::wstring> lines;
    std::vector<DWORD> codes;
    std::vector<DWORD> levels;
};

std::string Folder() {
    // Being static, the folder is made on the first call and shared by the tests after that. File
    // names must therefore differ between tests unless overwriting is intended.
    static const std::string dir = nox_test::MakeTempFolder("xmlmgr");
    return dir;
}

std::wstring WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = Folder() + "/" + name;
    nox_test::WriteHostFile(path, bytes);
    return W(path);
}

std::string ReadFile(const std::wstring& path) { return nox_test::ReadHostFile(plat::ToUtf8(path)); }

std::wstring NameOf(XmlNodePtr node) {
    // libxml2 keeps names as UTF-8 in unsigned characters, hence the cast. A null node or a node
    // without a name gives an empty string.
    return node && node->name ? plat::FromUtf8(reinterpret_cast<const char*>(node->name)) : L"";
}

TEST(XMLFileMgrTest, SyntaxErrorInAFileIsReportedAndLeavesTheManagerNotLoaded) {
    const std::wstring path = WriteFile("broken.xml", "<root>\n  <a>\n</root>\n");
    LoggingMgr mgr;
    const DWORD rc = mgr.Load(path.c_str(), XMLFILE_LOAD | XMLFILE_FROM_FILE);
    EXPECT_GE(rc, kXmlParseErrorBase);
    EXPECT_FALSE(mgr.IsLoaded());
    // The returned code and the stored record must agree, since callers may look at either one.
    EXPECT_EQ(static_cast<DWORD>(mgr.LastError().errorCode), rc);
    EXPECT_EQ(mgr.LastError().line, 3);
    EXPECT_EQ(mgr.LastError().srcText, L"</root>");
    EXPECT_EQ(mgr.LastError().url, path);
    EXPECT_FALSE(mgr.LastError().reason.empty());
    // The log line is built from the reason and the path, so it is compared with the record's own
    // reason and not with fixed parser wording.
    EXPECT_TRUE(mgr.Logged(L"Failed to load XML file. (" + mgr.LastError().reason + L"|" + path + L")"));

    std::wstring text;
    EXPECT_EQ(mgr.GetXMLContent(text), kXmlNotLoaded);
    XmlNodePtr node = nullptr;
    EXPECT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/root", node), kXmlNotLoaded);
    // With the load failed, SaveXML has to refuse, or it would replace the broken file with an
    // empty document.
    EXPECT_EQ(mgr.SaveXML(path.c_str()), kXmlNotLoaded);
    // The document object exists, empty: new elements may still be made.
    EXPECT_EQ(mgr.WriteNode(nullptr, L"fresh", node), 0u);
}

TEST(XMLFileMgrTest, TextWithByteOrderMarkLoadsWithoutIt) {
    LoggingMgr mgr;
    // The mark U+FEFF stands before the root element and has to be dropped before the text is
    // handed back. The accented letter shows that the characters after it survive the conversion.
    const std::wstring text = L"\uFEFF<root a=\"1\"><b>t\u00e9xt</b></root>";
    ASSERT_EQ(mgr.Load(text.c_str(), XMLFILE_LOAD | XMLFILE_FROM_TEXT), 0u);
    std::wstring content;
    ASSERT_EQ(mgr.GetXMLContent(content), 0u);
    EXPECT_EQ(content.find(L'\uFEFF'), std::wstring::npos);
    EXPECT_NE(content.find(L"<b>t\u00e9xt</b>"), std::wstring::npos);
    XmlNodePtr node = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/root/b", node), 0u);
    EXPECT_EQ(NameOf(node), L"b");
}

TEST(XMLFileMgrTest, CachedFileIsReadIntoMemoryOnlyOnce) {
    const std::wstring path = WriteFile("cached.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root v=\"first\"/>");
    LoggingMgr mgr;
    const DWORD flags = XMLFILE_LOAD | XMLFILE_FROM_FILE | XMLFILE_CACHE;
    ASSERT_EQ(mgr.Load(path.c_str(), flags), 0u);
    EXPECT_NE(mgr.XmlText().find(L"first"), std::wstring::npos);
    // The file changes on disk between two loads of the same path by the same manager. Finding
    // "first" afterwards proves that the second Load used the text held in memory, so a caller
    // cannot rely on it to pick up a changed file.
    WriteFile("cached.xml", "<root v=\"second\"/>");
    ASSERT_EQ(mgr.Load(path.c_str(), flags), 0u);
    XmlNodePtr root = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/root", root), 0u);
    std::wstring v;
    ASSERT_EQ(mgr.ReadNodeAttribute(root, L"v", v), 0u);
    EXPECT_EQ(v, L"first") << "the same path is not read again";
}

TEST(XMLFileMgrTest, CachedFilesInEachEncodingAreRead) {
    // The two characters take two and three bytes in UTF-8 but one unit each in UTF-16, so a wrong
    // guess at the encoding cannot give the right value by chance.
    const std::wstring doc = L"<root v=\"\u00fc\u4e2d\"/>";
    // The cases without a mark have to be recognised from the bytes themselves; UTF-16LE text
    // starts with 3C 00 for "<". The last case adds two NUL units and then stray bytes, so the
    // text must end at the first NUL, or the junk after the root element would make the parse
    // fail.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf8", plat::ToUtf8(doc)},
        {"utf8 bom", "\xEF\xBB\xBF" + plat::ToUtf8(doc)},
        {"utf16le bom", "\xFF\xFE" + plat::ToUtf16LeBytes(doc)},
        {"utf16le", plat::ToUtf16LeBytes(doc)},
        {"utf16le with NUL tail", plat::ToUtf16LeBytes(doc) + std::string(4, '\0') + "junk"},
    };
    for (const auto& c : cases) {
        const std::wstring path = WriteFile(std::string("enc-") + c.name + ".xml", c.bytes);
        // A new manager for each case starts with no cached text from the case before.
        LoggingMgr mgr;
        ASSERT_EQ(mgr.Load(path.c_str(), XMLFILE_LOAD | XMLFILE_FROM_FILE | XMLFILE_CACHE), 0u) << c.name;
        XmlNodePtr root = nullptr;
        ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/root", root), 0u) << c.name;
        std::wstring v;
        ASSERT_EQ(mgr.ReadNodeAttribute(root, L"v", v), 0u) << c.name;
        EXPECT_EQ(v, L"\u00fc\u4e2d") << c.name;
    }
}

TEST(XMLFileMgrTest, FailedCacheDoesNotLoadAnotherFilesContent) {
    const std::wstring first = WriteFile("first.xml", "<first/>");
    LoggingMgr mgr;
    const DWORD flags = XMLFILE_LOAD | XMLFILE_FROM_FILE | XMLFILE_CACHE;
    // This fills the cache with <first/>. The failed read that follows must empty it, or that
    // content would be parsed under the name of the missing file.
    ASSERT_EQ(mgr.Load(first.c_str(), flags), 0u);
    const std::wstring missing = W(Folder() + "/missing.xml");
    // A cached load gives the plain Win32 code 2. The uncached load of a missing file, tested
    // further down, gives the HRESULT form of the same error.
    EXPECT_EQ(mgr.Load(missing.c_str(), flags), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(mgr.IsLoaded());
    EXPECT_TRUE(mgr.XmlText().empty());
    EXPECT_TRUE(mgr.Logged(L"[CXMLFileMgr::CacheXMLContent] Failed to read XML content from file."));
    // Created later, the file is read on the next load of that path.
    WriteFile("missing.xml", "<now/>");
    ASSERT_EQ(mgr.Load(missing.c_str(), flags), 0u);
    XmlNodePtr node = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/now", node), 0u);
    EXPECT_NE(node, nullptr);
}

TEST(XMLFileMgrTest, NewDocumentIsSavedBySaveXmlAndAgainByTheDestructor) {
    const std::wstring path = W(Folder() + "/new.xml");
    {
        LoggingMgr mgr;
        // With XMLFILE_SAVE and no XMLFILE_LOAD the manager starts a new document, so the file
        // need not exist yet.
        ASSERT_EQ(mgr.Load(path.c_str(), XMLFILE_SAVE | XMLFILE_FROM_FILE), 0u);
        std::wstring content;
        ASSERT_EQ(mgr.GetXMLContent(content), 0u);
        EXPECT_EQ(content.rfind(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << plat::ToUtf8(content);
        XmlNodePtr root = nullptr, child = nullptr;
        ASSERT_EQ(mgr.WriteNode(nullptr, L"GRT", root), 0u);
        ASSERT_EQ(mgr.WriteNode(root, L"Database", child), 0u);
        // The value holds <, & and a double quote, which must be escaped when written and restored
        // when read back.
        ASSERT_EQ(mgr.WriteNodeAttribute(child, L"Name", L"Mailbox <1> & \"q\""), 0u);
        // 12345678901234 needs 44 bits, so a path that went through a 32-bit number would lose the
        // upper part. The typed braces choose the 64-bit overload here and the 32-bit one on the
        // next call.
        ASSERT_EQ(mgr.WriteNodeAttribute(child, L"Size", uint64_t{12345678901234}), 0u);
        ASSERT_EQ(mgr.WriteNodeAttribute(child, L"Count", uint32_t{7}), 0u);
        // The cast selects the string overload. A null value creates the attribute with empty text
        // instead of leaving it out, as the read at the end confirms.
        ASSERT_EQ(mgr.WriteNodeAttribute(child, L"Empty", static_cast<const wchar_t*>(nullptr)), 0u);
        ASSERT_EQ(mgr.SaveXML(path.c_str()), 0u);
        const std::string saved = ReadFile(path);
        EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
        EXPECT_NE(saved.find("<Database"), std::string::npos);
        // Fixes the state before the next element is added, so that finding Second in the file
        // later can be credited to the destructor.
        EXPECT_EQ(saved.find("Second"), std::string::npos);
        XmlNodePtr second = nullptr;
        // Added after SaveXML, so at this point it exists in memory alone.
        ASSERT_EQ(mgr.WriteNode(root, L"Second", second), 0u);
    }
    const std::string saved = ReadFile(path);
    EXPECT_NE(saved.find("<Second/>"), std::string::npos) << "the destructor saved again";
    const int lint = nox_test::RunXmllint(plat::ToUtf8(path));
    // The outside checker is optional: when it is not installed this step is passed over and the
    // rest of the test still counts.
    if (lint != nox_test::kXmllintMissing) {
        EXPECT_EQ(lint, 0) << saved;
    }

    LoggingMgr reader;
    ASSERT_EQ(reader.Load(path.c_str(), XMLFILE_LOAD | XMLFILE_FROM_FILE), 0u);
    XmlNodePtr db = nullptr;
    ASSERT_EQ(reader.ReadNode(reader.DocumentNode(), L"/GRT/Database", db), 0u);
    std::wstring name;
    ASSERT_EQ(reader.ReadNodeAttribute(db, L"Name", name), 0u);
    EXPECT_EQ(name, L"Mailbox <1> & \"q\"");
    uint64_t size = 0;
    ASSERT_EQ(reader.ReadNodeAttribute(db, L"Size", size), 0u);
    EXPECT_EQ(size, 12345678901234ull);
    // Preset to a letter, so a read that left the output untouched would be noticed.
    std::wstring empty = L"x";
    ASSERT_EQ(reader.ReadNodeAttribute(db, L"Empty", empty), 0u);
    EXPECT_EQ(empty, L"");
}

TEST(XMLFileMgrTest, DocumentWithoutTheSaveFlagsIsNeverWritten) {
    const std::wstring path = WriteFile("readonly.xml", "<root/>");
    {
        LoggingMgr mgr;
        ASSERT_EQ(mgr.Load(path.c_str(), XMLFILE_LOAD | XMLFILE_FROM_FILE), 0u);
        XmlNodePtr root = nullptr, child = nullptr;
        ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/root", root), 0u);
        // Changes the tree in memory, so any write to disk would alter the file's bytes and show
        // in the comparison below.
        ASSERT_EQ(mgr.WriteNode(root, L"added", child), 0u);
        // SaveXML answers 0 although it writes nothing, so a result of 0 does not prove that a
        // file was written.
        EXPECT_EQ(mgr.SaveXML(path.c_str()), 0u);
    }
    EXPECT_EQ(ReadFile(path), "<root/>");
    const std::wstring target = W(Folder() + "/fromtext.xml");
    {
        LoggingMgr mgr;
        // XMLFILE_SAVE is set but the source is text. That combination writes no file either,
        // neither through SaveXML nor when the manager is destroyed.
        ASSERT_EQ(mgr.Load(L"<root/>", XMLFILE_LOAD | XMLFILE_SAVE | XMLFILE_FROM_TEXT), 0u);
        EXPECT_EQ(mgr.SaveXML(target.c_str()), 0u);
    }
    EXPECT_FALSE(plat::PathExists(target));
}

TEST(XMLFileMgrTest, ReadNodeFindsNodesInDocumentOrder) {
    LoggingMgr mgr;
    ASSERT_EQ(mgr.Load(L"<r><i n=\"1\"/><g><i n=\"2\"/></g><i n=\"3\"/></r>", XMLFILE_LOAD | XMLFILE_FROM_TEXT), 0u);
    // A pointer that is neither null nor valid shows that ReadNode clears its output when nothing
    // matches. It is compared and not followed.
    XmlNodePtr none = reinterpret_cast<XmlNodePtr>(0x1);
    EXPECT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/r/missing", none), 0u);
    EXPECT_EQ(none, nullptr) << "no match: result 0 and an empty node";
    EXPECT_TRUE(mgr.Logged(L"[CXMLFileMgr::ReadNode] Failed to select single node. (nul|/r/missing)"));

    // Starts with one entry, so three matches must give a size of 4. The matches sit at indexes 1
    // to 3, which are also their n values; the i nested inside g comes second.
    std::vector<XmlNodePtr> list{nullptr};
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"//i", list), 0u);
    ASSERT_EQ(list.size(), 4u) << "appended, not emptied";
    std::wstring n;
    for (size_t i = 1; i < 4; ++i) {
        ASSERT_EQ(mgr.ReadNodeAttribute(list[i], L"n", n), 0u);
        EXPECT_EQ(n, std::to_wstring(i));
    }
    // Relative to a context node.
    XmlNodePtr g = nullptr, inner = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/r/g", g), 0u);
    // Without a leading slash the path starts at g, so it finds the i with n="2" and not the first
    // i of the document.
    ASSERT_EQ(mgr.ReadNode(g, L"i", inner), 0u);
    ASSERT_EQ(mgr.ReadNodeAttribute(inner, L"n", n), 0u);
    EXPECT_EQ(n, L"2");

    // An expression that cannot be parsed and one that yields a number instead of nodes both
    // throw. This differs from a valid path without a match, which returns 0.
    EXPECT_THROW(mgr.ReadNode(mgr.DocumentNode(), L"/r[", list), CXmlComError);
    EXPECT_THROW(mgr.ReadNode(mgr.DocumentNode(), L"count(//i)", g), CXmlComError);
}

TEST(XMLFileMgrTest, AttributesConvertAsDecimalNumbers) {
    LoggingMgr mgr;
    ASSERT_EQ(
        mgr.Load(L"<r a=\"12abc\" b=\"0\" c=\"-5\" d=\"18446744073709551615\" e=\"\" xmlns:p=\"urn:x\" p:q=\"pq\"/>",
                 XMLFILE_LOAD | XMLFILE_FROM_TEXT),
        0u);
    XmlNodePtr r = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/r", r), 0u);
    uint32_t u32 = 99;
    // Digits are read up to the first other character, so "12abc" gives 12 and still counts as
    // success.
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"a", u32), 0u);
    EXPECT_EQ(u32, 12u);
    // Set back to a known value, so the check below can tell that a missing attribute leaves the
    // output alone.
    u32 = 99;
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"missing", u32), kXmlAttrNotFound);
    EXPECT_EQ(u32, 99u) << "unchanged";
    EXPECT_EQ(static_cast<DWORD>(mgr.LastError().errorCode), kXmlAttrNotFound);
    EXPECT_TRUE(mgr.Logged(L"[CXMLFileMgr::ReadNodeAttribute] Not found attribute. (nul|missing)"));
    bool flag = true;
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"b", flag), 0u);
    EXPECT_FALSE(flag);
    // As a bool any number other than zero is true: "12abc" reads as 12. The flag is false from
    // the step before, so the change is visible.
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"a", flag), 0u);
    EXPECT_TRUE(flag);
    int64_t s64 = 0;
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"c", s64), 0u);
    EXPECT_EQ(s64, -5);
    // 18446744073709551615 is the largest 64-bit unsigned value; going through a signed type would
    // not keep it.
    uint64_t u64 = 0;
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"d", u64), 0u);
    EXPECT_EQ(u64, UINT64_MAX);
    // An attribute that exists but is empty reads as 0 with a success code, unlike a missing one,
    // which keeps the old value and returns kXmlAttrNotFound.
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"e", u32), 0u);
    EXPECT_EQ(u32, 0u);
    std::wstring text;
    // The name is matched with its prefix, as it is written in the document.
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"p:q", text), 0u);
    EXPECT_EQ(text, L"pq");
    // libxml2 keeps namespace declarations apart from ordinary attributes, so reading one by name
    // needs its own lookup.
    EXPECT_EQ(mgr.ReadNodeAttribute(r, L"xmlns:p", text), 0u);
    EXPECT_EQ(text, L"urn:x");
}

TEST(XMLFileMgrTest, ArgumentAndStateChecks) {
    LoggingMgr mgr;
    XmlNodePtr node = nullptr;
    std::wstring text;
    uint32_t u32 = 0;
    std::vector<XmlNodePtr> list;
    // Nothing opened yet.
    EXPECT_EQ(mgr.WriteNode(nullptr, L"a", node), kXmlNotLoaded);
    EXPECT_EQ(mgr.GatherErrorInformation(), kXmlNotLoaded);
    EXPECT_EQ(mgr.GetXMLContent(text), kXmlNotLoaded);
    EXPECT_EQ(mgr.SaveXML(L"x"), kXmlNotLoaded);
    // The null path is reported even though no document has been opened.
    EXPECT_EQ(mgr.CacheXMLContent(nullptr, text), kXmlArgMissing);

    ASSERT_EQ(mgr.Load(L"<r><c/>text</r>", XMLFILE_LOAD | XMLFILE_FROM_TEXT), 0u);
    XmlNodePtr r = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/r", r), 0u);
    // From here a good document is loaded, so the codes come from the missing arguments and not
    // from the state of the manager.
    EXPECT_EQ(mgr.ReadNode(nullptr, L"/r", node), kXmlArgMissing);
    EXPECT_EQ(mgr.ReadNode(r, nullptr, list), kXmlArgMissing);
    EXPECT_EQ(mgr.ReadNodeAttribute(nullptr, L"a", text), kXmlArgMissing);
    EXPECT_EQ(mgr.ReadNodeAttribute(r, nullptr, u32), kXmlArgMissing);
    EXPECT_EQ(mgr.WriteNodeAttribute(nullptr, L"a", L"v"), kXmlArgMissing);
    EXPECT_EQ(mgr.WriteNodeAttribute(r, nullptr, L"v"), kXmlArgMissing);
    EXPECT_EQ(mgr.WriteNode(r, nullptr, node), kXmlArgMissing);
    // A node without attributes (text) gives the record's code, 0 for a good document.
    XmlNodePtr textNode = nullptr;
    ASSERT_EQ(mgr.ReadNode(r, L"text()", textNode), 0u);
    text = L"kept";
    // The call returns 0 and leaves the output as it was. The code alone therefore does not tell a
    // caller that a value was read.
    EXPECT_EQ(mgr.ReadNodeAttribute(textNode, L"a", text), 0u);
    EXPECT_EQ(text, L"kept");
    EXPECT_TRUE(mgr.Logged(L"[CXMLFileMgr::ReadNodeAttribute] Failed to get attribute. (nul|a)"));
    // What the document cannot do is raised.
    EXPECT_THROW(mgr.WriteNode(nullptr, L"second-root", node), CXmlComError);
    // An XML name cannot contain a space, and the next case starts with a digit, which is not
    // allowed either.
    EXPECT_THROW(mgr.WriteNode(r, L"bad name", node), CXmlComError);
    EXPECT_THROW(mgr.WriteNodeAttribute(r, L"1bad", L"v"), CXmlComError);

    // Replacing an attribute's value keeps one attribute.
    ASSERT_EQ(mgr.WriteNodeAttribute(r, L"k", L"1"), 0u);
    ASSERT_EQ(mgr.WriteNodeAttribute(r, L"k", L"2"), 0u);
    ASSERT_EQ(mgr.GetXMLContent(text), 0u);
    // The exact text shows three things: k appears once with the later value, the refused names
    // left nothing behind, and no declaration was added because the source had none. The
    // serializer ends the document with a line break.
    EXPECT_EQ(text, L"<r k=\"2\"><c/>text</r>\n");
    wchar_t* buffer = nullptr;
    DWORD length = 0;
    ASSERT_EQ(mgr.GetXMLContent(buffer, length), 0u);
    // The caller owns the returned array and must release it with delete[], which this form of
    // unique_ptr does. The length does not count the NUL.
    std::unique_ptr<wchar_t[]> owned(buffer);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(std::wstring(buffer), text);
}

TEST(XMLFileMgrTest, WhiteSpaceIsKept) {
    LoggingMgr mgr;
    // Holds line breaks, spaces and a tab between elements as well as spaces inside a. Dropping
    // blank text nodes on load or indenting on save would change the output.
    const std::wstring text = L"<r>\n  <a> x </a>\n\t<b/>\n</r>";
    ASSERT_EQ(mgr.Load(text.c_str(), XMLFILE_LOAD | XMLFILE_FROM_TEXT), 0u);
    std::wstring out;
    ASSERT_EQ(mgr.GetXMLContent(out), 0u);
    EXPECT_EQ(out, text + L"\n");
}

TEST(XMLFileMgrTest, TextDifferingOnlyInCaseIsLoadedAsGiven) {
    LoggingMgr mgr;
    ASSERT_EQ(mgr.Load(L"<a/>", XMLFILE_LOAD | XMLFILE_FROM_TEXT), 0u);
    // If the new text were compared with the old one without regard to case, it would pass for
    // unchanged and <a/> would stay loaded.
    ASSERT_EQ(mgr.Load(L"<A/>", XMLFILE_LOAD | XMLFILE_FROM_TEXT), 0u);
    XmlNodePtr node = nullptr;
    ASSERT_EQ(mgr.ReadNode(mgr.DocumentNode(), L"/A", node), 0u);
    // ReadNode also returns 0 when nothing matches, so the node itself has to be checked.
    EXPECT_NE(node, nullptr);
}

TEST(XMLFileMgrTest, DocumentTypesAndEntitiesAreRefused) {
    // The dtd flag marks the inputs that must fail with the fixed code for a document type. The
    // entities in the first case are tiny, b standing for sixteen letters, so the declaration
    // itself is what gets refused and not the size of its expansion.
    const struct {
        const char* name;
        std::wstring text;
        bool dtd;
    } cases[] = {
        {"internal entity", L"<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r v=\"&b;\">&b;</r>",
         true},
        {"external entity", L"<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", true},
        {"external subset", L"<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r/>", true},
        {"undefined entity", L"<r>&x;</r>", false},
        {"empty", L"", false},
        {"not xml", L"plain", false},
    };
    for (const auto& c : cases) {
        LoggingMgr mgr;
        const DWORD rc = mgr.Load(c.text.c_str(), XMLFILE_LOAD | XMLFILE_FROM_TEXT);
        // The general check below does not fit this case: here any code other than 0 will do.
        if (c.text.empty()) {
            // An empty source keeps the text as it was (empty): nothing parses.
            EXPECT_NE(rc, 0u) << c.name;
            continue;
        }
        EXPECT_GE(rc, kXmlParseErrorBase) << c.name;
        if (c.dtd) {
            EXPECT_EQ(rc, kXmlDtdProhibited) << c.name;
            EXPECT_EQ(mgr.LastError().reason, L"DTD is prohibited.");
        }
        EXPECT_FALSE(mgr.IsLoaded()) << c.name;
        EXPECT_TRUE(mgr.Logged(L"Failed to load XML content. (")) << c.name;
    }
}

TEST(XMLFileMgrTest, MissingFileAndWindowsPaths) {
    LoggingMgr mgr;
    const DWORD rc = mgr.Load(W(Folder() + "/nothing.xml").c_str(), XMLFILE_LOAD | XMLFILE_FROM_FILE);
    // An uncached load reports the Win32 error wrapped as an HRESULT, 0x80070002 for file not
    // found.
    EXPECT_EQ(rc, static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
    EXPECT_FALSE(mgr.IsLoaded());

    const std::string host = nox_test::MakeTempFolder("xmldrive");
    plat::PathMap::SetDrive(L'R', host);
    {
        LoggingMgr writer;
        // The folder Catalog is not created by the test, so "Catalog\.." has to be resolved in the
        // path text before the host is asked. What remains is GRT_1.xml in the folder mapped to R.
        ASSERT_EQ(writer.Load(L"R:\\Catalog\\..\\GRT_1.xml", XMLFILE_SAVE | XMLFILE_FROM_FILE), 0u);
        XmlNodePtr root = nullptr;
        ASSERT_EQ(writer.WriteNode(nullptr, L"GRT", root), 0u);
    }
    // SaveXML was not called, so the file comes from the writer's destructor.
    EXPECT_TRUE(plat::PathExists(W(host + "/GRT_1.xml")));
}

TEST(XMLFileMgrTest, FailedSaveInTheDestructorIsNotThrown) {
    // Held by pointer so that the moment of destruction can be chosen and tested as a step of its
    // own.
    auto mgr = std::make_unique<LoggingMgr>();
    // Opening for save does not touch the missing folder yet; the error appears when the document
    // is written.
    ASSERT_EQ(mgr->Load(W(Folder() + "/no/such/folder/x.xml").c_str(), XMLFILE_SAVE | XMLFILE_FROM_FILE), 0u);
    XmlNodePtr root = nullptr;
    ASSERT_EQ(mgr->WriteNode(nullptr, L"r", root), 0u);
    // A direct save throws to its caller. The destructor meets the same failure and has to keep it
    // inside, since an exception leaving a destructor ends the program.
    EXPECT_THROW(mgr->SaveXML(mgr->FilePath().c_str()), CXmlComError);
    mgr.reset();  // must not terminate the process
}

}  // namespace

namespace {

// CoreApi's form of the manager: the same document behind 0-or--1 results.
TEST(XMLFileMgrApiForm, NewDocumentInMemoryAndSavedToAFileLater) {
    const std::wstring path = W(Folder() + "/api-later.xml");
    {
        CXMLFileMgr mgr(L"", 0x10010);
        EXPECT_FALSE(mgr.IsLoaded()) << "an empty source opens nothing";
        // The same object can be opened after a constructor that opened nothing. From here on the
        // document belongs to this path, and the destructor writes it there.
        ASSERT_EQ(0, mgr.Open(path.c_str(), 0x1010));
        XmlNodePtr root = nullptr, item = nullptr;
        ASSERT_EQ(0, mgr.CreateElement(nullptr, L"Volumes", &root));
        ASSERT_EQ(0, mgr.CreateElement(root, L"VolumeInfo", &item));
        EXPECT_EQ(0, mgr.SetAttribute(item, L"VolName", L"C:\\"));
        // As in the other form, a null string creates an empty attribute.
        EXPECT_EQ(0, mgr.SetAttribute(item, L"Empty", static_cast<const wchar_t*>(nullptr)));
        EXPECT_EQ(0, mgr.SetAttribute(item, L"FSType", uint32_t{2}));
        EXPECT_EQ(0, mgr.SetAttribute(item, L"Capacity", uint64_t{5000000000}));
        EXPECT_EQ(0, mgr.SetText(item, L"a < b"));
        std::wstring text;
        ASSERT_EQ(0, mgr.GetXmlString(text));
        // The declaration, then the elements as built, with no white space added between them.
        EXPECT_EQ(0u, text.rfind(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0)) << plat::ToUtf8(text);
        EXPECT_NE(std::wstring::npos,
                  text.find(L"<Volumes><VolumeInfo VolName=\"C:\\\" Empty=\"\" FSType=\"2\" Capacity=\"5000000000\">"
                            L"a &lt; b</VolumeInfo></Volumes>"))
            << plat::ToUtf8(text);
        wchar_t* buffer = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(0, mgr.GetXmlBuffer(&buffer, &length));
        // The buffer must hold the same text as GetXmlString. The length leaves out the NUL that
        // follows, and the array has to be released with delete[].
        EXPECT_EQ(text, std::wstring(buffer, length));
        EXPECT_EQ(L'\0', buffer[length]);
        delete[] buffer;
        EXPECT_EQ(-1, mgr.GetXmlBuffer(nullptr, &length));
        EXPECT_FALSE(plat::PathExists(path)) << "saved only when destroyed";
    }
    EXPECT_NE(std::string::npos, ReadFile(path).find("<VolumeInfo VolName=\"C:\\\""));
    const int lint = nox_test::RunXmllint(plat::ToUtf8(path));
    if (lint != nox_test::kXmllintMissing) {
        EXPECT_EQ(0, lint);
    }

    const std::wstring unsaved = W(Folder() + "/api-unsaved.xml");
    {
        CXMLFileMgr mgr(unsaved.c_str(), 0x1010);
        // The second Open replaces the first one's settings, so the path given to the constructor
        // is no longer written, neither by Save nor by the destructor.
        ASSERT_EQ(0, mgr.Open(L"", 0x10010));  // kept in memory now
        XmlNodePtr root = nullptr;
        ASSERT_EQ(0, mgr.CreateElement(nullptr, L"Volumes", &root));
        EXPECT_EQ(0, mgr.Save(unsaved.c_str()));  // nothing to do without the file flag
    }
    EXPECT_FALSE(plat::PathExists(unsaved));
}

TEST(XMLFileMgrApiForm, FailuresAnswerMinusOneAndThrowNothing) {
    CXMLFileMgr mgr(L"", 0x10010);
    XmlNodePtr root = nullptr, other = nullptr;
    EXPECT_EQ(-1, mgr.CreateElement(nullptr, L"Volumes", &root)) << "no document yet";
    ASSERT_EQ(0, mgr.Open(L"", 0x10010));
    // A null name and a malformed name both answer -1, and the document stays usable: the next
    // valid call still creates the root.
    EXPECT_EQ(-1, mgr.CreateElement(nullptr, nullptr, &root));
    EXPECT_EQ(-1, mgr.CreateElement(nullptr, L"bad name", &root));
    ASSERT_EQ(0, mgr.CreateElement(nullptr, L"Volumes", &root));
    EXPECT_EQ(-1, mgr.CreateElement(nullptr, L"Second", &other)) << "one root element";
    EXPECT_EQ(-1, mgr.SetAttribute(root, nullptr, L"x"));
    EXPECT_EQ(-1, mgr.SetAttribute(root, L"bad name", L"x"));
    EXPECT_EQ(-1, mgr.SetText(root, nullptr));
    // Also answers 0 when there is no parse error to record.
    EXPECT_EQ(0, mgr.RecordParseError());
    EXPECT_EQ(0, mgr.CreateXmlDeclaration());

    // A constructor has no result to return, so the failed parse has to be seen through IsLoaded
    // and LastError. Here b is still open when </a> arrives.
    CXMLFileMgr broken(L"<a><b></a>", 0x10001);
    EXPECT_FALSE(broken.IsLoaded());
    EXPECT_EQ(0, broken.RecordParseError());
    EXPECT_NE(0, broken.LastError().errorCode);
    EXPECT_EQ(-1, broken.Open(L"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", 0x10001));
    // Two failed loads do not spoil the object; a later good text opens normally.
    EXPECT_EQ(0, broken.Open(L"<a b=\"1\"/>", 0x10001));
    std::wstring text;
    EXPECT_EQ(0, broken.GetXmlString(text));
    EXPECT_NE(std::wstring::npos, text.find(L"<a b=\"1\"/>"));
}

}  // namespace
