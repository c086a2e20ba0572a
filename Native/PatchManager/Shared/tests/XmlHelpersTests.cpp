/*
 * Runs the XML helpers over small documents: text or files are parsed, the tree is walked or
 * edited, and the result is turned back into text and compared. Files live in a temporary folder
 * made for each test. References are held in XmlRef, so they are given back even when a failed
 * ASSERT leaves a test early. The last test puts a fault-injecting file system under the save and
 * repeats it for each step the save takes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FaultFs.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlHelpers.h"

namespace {

using nox_test::WriteHostFile;

std::wstring Wide(const std::string& s) { return plat::FromUtf8(s); }

// Asks for the length first and then fetches the text into a buffer of exactly that size. The
// length counts the terminator, so it serves as the capacity unchanged.
std::wstring NodeXml(IXMLDOMNode* node) {
    int length = 0;
    if (!XmlGetNodeXmlLength(node, &length)) return L"<none>";
    std::vector<wchar_t> buffer(static_cast<size_t>(length));
    int capacity = length;
    EXPECT_EQ(1, XmlGetNodeXml(node, buffer.data(), &capacity));
    // The string is built up to the terminator, which therefore does not become part of it.
    return buffer.data();
}

// The root's reference is given back on return; the caller gets an independent string.
std::wstring RootXml(IXMLDOMDocument* doc) {
    XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(doc));
    return NodeXml(root.get());
}

class XmlHelpers : public ::testing::Test {
protected:
    void SetUp() override { folder_ = nox_test::MakeTempFolder("xml"); }
    // The narrow form of a path is for the test's own file calls, while Path gives the same place
    // in wide characters for the helpers under test.
    std::string Host(const char* name) const { return folder_ + "/" + name; }
    std::wstring Path(const char* name) const { return Wide(Host(name)); }
    std::string folder_;
};

// The non-ASCII characters take two, three and four bytes in UTF-8. The last one lies beyond the
// BMP, so the UTF-16 files hold it as a surrogate pair.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Product Name=\"Caf\xc3\xa9 \xe2\x82\xac\" SchemaVersion=\"1.0\"><Release MajorVersion=\"1\">"
    "<Package Id=\"P1\"><Desc>Grand \xf0\x9f\x98\x80 &amp; more</Desc></Package></Release></Product>";

// Puts the byte-order mark in front and then copies the code units, swapping each pair of bytes
// for big-endian: U+00E9 is E9 00 in little-endian and goes out as 00 E9.
std::string Utf16(const std::string& utf8, bool big) {
    const std::string le = plat::ToUtf16LeBytes(plat::FromUtf8(utf8));
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (size_t i = 0; i + 1 < le.size(); i += 2) {
        out += big ? le[i + 1] : le[i];
        out += big ? le[i] : le[i + 1];
    }
    return out;
}

TEST_F(XmlHelpers, EveryEncodingLoadsToTheSameTree) {
    WriteHostFile(Host("utf8.xml"), std::string("\xEF\xBB\xBF") + kDocument);
    WriteHostFile(Host("plain.xml"), kDocument);
    // The declaration names UTF-8; the mark decides.
    WriteHostFile(Host("le.xml"), Utf16(kDocument, false));
    WriteHostFile(Host("be.xml"), Utf16(kDocument, true));
    std::wstring first;
    for (const char* name : {"utf8.xml", "plain.xml", "le.xml", "be.xml"}) {
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(Path(name).c_str()));
        ASSERT_TRUE(doc) << name;
        const std::wstring xml = RootXml(doc.get());
        // The first file sets the expected text and the others are compared with it.
        if (first.empty()) first = xml;
        EXPECT_EQ(first, xml) << name;
    }
    // Equal trees alone would also pass if every file were decoded wrongly in the same way, so the
    // characters themselves are checked too. The ampersand appears escaped because this is
    // serialised XML.
    EXPECT_NE(std::wstring::npos, first.find(L"Caf\u00e9 \u20ac")) << plat::ToUtf8(first);
    EXPECT_NE(std::wstring::npos, first.find(L"Grand \U0001F600 &amp; more"));
}

TEST_F(XmlHelpers, ADeclaredEncodingOfTextPlaysNoPart) {
    // The text is already wide characters, so no bytes are left for the declared encoding to
    // describe. A parser that followed the declaration would misread the accented letter, which is
    // why the content is not plain ASCII.
    for (const wchar_t* text : {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00e9</a>",
                                L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00e9</a>"}) {
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromString(text));
        ASSERT_TRUE(doc) << plat::ToUtf8(text);
        EXPECT_EQ(L"<a>\u00e9</a>", RootXml(doc.get()));
    }
}

TEST_F(XmlHelpers, FilesWithoutADocumentGiveNone) {
    WriteHostFile(Host("mark.xml"), "\xFF\xFE");
    WriteHostFile(Host("empty.xml"), "");
    WriteHostFile(Host("broken.xml"), "<a><b></a>");
    // C3 opens a two-byte sequence, but 28 is no continuation byte, so the text fails in decoding,
    // before any parsing.
    WriteHostFile(Host("badutf8.xml"), "<a>\xC3\x28</a>");
    for (const char* name : {"mark.xml", "empty.xml", "broken.xml", "badutf8.xml", "missing.xml"})
        EXPECT_EQ(nullptr, XmlLoadFromFile(Path(name).c_str())) << name;
    int size = 0;
    // The reader tells bad text from a file with nothing to read; XmlLoadFromFile turns both into
    // null.
    EXPECT_EQ(XML_READ_BAD_TEXT, XmlReadFileText(Path("badutf8.xml").c_str(), nullptr, &size));
    EXPECT_EQ(XML_READ_CANNOT_READ, XmlReadFileText(Path("empty.xml").c_str(), nullptr, &size));
    EXPECT_EQ(nullptr, XmlLoadFromFile(nullptr));
    EXPECT_EQ(nullptr, XmlLoadFromString(nullptr));
}

TEST_F(XmlHelpers, ReadFileTextTellsTheSizeItNeeds) {
    WriteHostFile(Host("d.xml"), std::string("<?xml version=\"1.0\"?>\n\t <a>x</a>"));
    const std::wstring path = Path("d.xml");
    int size = 0;
    EXPECT_EQ(XML_READ_NO_PATH, XmlReadFileText(nullptr, nullptr, &size));
    EXPECT_EQ(XML_READ_NO_PATH, XmlReadFileText(L"", nullptr, &size));
    EXPECT_EQ(XML_READ_NO_PATH, XmlReadFileText(path.c_str(), nullptr, nullptr));
    EXPECT_EQ(XML_READ_CANNOT_READ, XmlReadFileText(Path("none.xml").c_str(), nullptr, &size));
    ASSERT_EQ(XML_READ_BUFFER_TOO_SMALL, XmlReadFileText(path.c_str(), nullptr, &size));
    const int needed = size;
    // Eight characters of "<a>x</a>" and the terminator, counted in bytes: 36 where wchar_t has
    // four bytes.
    EXPECT_EQ(static_cast<int>((8 + 1) * sizeof(wchar_t)), needed)
        << "the declaration and the blanks after it are skipped";
    std::vector<char> buffer(static_cast<size_t>(needed) + 8, 'z');
    // One byte short is refused as a null buffer is, and the size is set to the full need again,
    // ready for a second call.
    size = needed - 1;
    EXPECT_EQ(XML_READ_BUFFER_TOO_SMALL, XmlReadFileText(path.c_str(), buffer.data(), &size));
    EXPECT_EQ(needed, size);
    size = needed;
    ASSERT_EQ(XML_READ_OK, XmlReadFileText(path.c_str(), buffer.data(), &size));
    EXPECT_EQ(needed, size);
    // The spare bytes behind the text are filled with 'z', so this comparison holds only if the
    // terminator was written.
    EXPECT_EQ(std::wstring(L"<a>x</a>"), reinterpret_cast<const wchar_t*>(buffer.data()));
}

TEST_F(XmlHelpers, ChildWalksCountElementsOnly) {
    // The root has six children (two texts, a comment, a processing instruction and two elements).
    // The index counts elements from 0, so 1 is c although c is the fifth child.
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromString(L"<a>one<b/>two<!-- c --><c/><?pi x?></a>"));
    ASSERT_TRUE(doc);
    XmlRef<IXMLDOMElement> a(XmlGetDocumentElement(doc.get()));
    EXPECT_EQ(2, XmlGetChildElementCount(a.get()));
    XmlRef<IXMLDOMElement> c(XmlGetChildElementAt(a.get(), 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(L"<c/>", NodeXml(c.get()));
    EXPECT_EQ(nullptr, XmlGetChildElementAt(a.get(), 2));
    EXPECT_EQ(nullptr, XmlGetChildElementAt(a.get(), -1));
    EXPECT_EQ(nullptr, XmlGetChildElementAt(a.get(), 6)) << "not below the number of all children";
    XmlRef<IXMLDOMElement> b(XmlGetChildElementByName(a.get(), L"b"));
    EXPECT_TRUE(b);
    EXPECT_EQ(nullptr, XmlGetChildElementByName(a.get(), L"B")) << "names compare with case";
    // -1 keeps a null node apart from an element that merely has no child elements.
    EXPECT_EQ(-1, XmlGetChildElementCount(nullptr));
}

TEST_F(XmlHelpers, BoundedTextsReportTheirSize) {
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromString(L"<a><t>hello</t><e><x/></e></a>"));
    ASSERT_TRUE(doc);
    XmlRef<IXMLDOMNode> t(XmlSelectSingleNode(doc.get(), L"/a/t"));
    ASSERT_TRUE(t);
    wchar_t buffer[16];
    // Exactly enough: five letters and the terminator.
    int capacity = 6;
    EXPECT_EQ(1, XmlGetElementText(t.get(), buffer, &capacity));
    EXPECT_STREQ(L"hello", buffer);
    EXPECT_EQ(6, capacity);
    // Too small and no text both answer 0; the capacity tells them apart. Here it comes back as 6,
    // while the element without text below gives 0.
    capacity = 5;
    EXPECT_EQ(0, XmlGetElementText(t.get(), buffer, &capacity));
    EXPECT_EQ(6, capacity);
    // Only an element child: no text, and setting one appends a text node.
    XmlRef<IXMLDOMNode> e(XmlSelectSingleNode(doc.get(), L"/a/e"));
    capacity = 16;
    EXPECT_EQ(0, XmlGetElementText(e.get(), buffer, &capacity));
    EXPECT_EQ(0, capacity);
    EXPECT_EQ(1, XmlSetElementText(e.get(), L"new"));
    EXPECT_EQ(L"<e><x/>new</e>", NodeXml(e.get()));
    // The second call replaces the text node the first one added, so "new" does not stay in front
    // of "newer", and x is left alone.
    EXPECT_EQ(1, XmlSetElementText(e.get(), L"newer"));
    EXPECT_EQ(1, XmlSetElementText(t.get(), nullptr));
    EXPECT_EQ(L"<a><t/><e><x/>newer</e></a>", RootXml(doc.get()));
    EXPECT_EQ(1, XmlSetElementText(t.get(), nullptr)) << "no text to remove";
    // Node values: an attribute's value, none for an element.
    XmlRef<IXMLDOMAttribute> attribute(XmlCreateAttribute(doc.get(), L"k", L"v1"));
    ASSERT_EQ(1, XmlSetAttributeNode(e.get(), attribute.get()));
    capacity = 16;
    EXPECT_EQ(1, XmlGetNodeValue(attribute.get(), buffer, &capacity));
    EXPECT_STREQ(L"v1", buffer);
    EXPECT_EQ(0, XmlGetNodeValue(e.get(), buffer, &capacity));
    EXPECT_EQ(0, capacity);
    // The value goes in as plain text and is escaped only when the node is written as XML, so
    // callers must not escape it themselves.
    EXPECT_EQ(1, XmlSetNodeValue(attribute.get(), L"<&\">"));
    EXPECT_EQ(L"<e k=\"&lt;&amp;&quot;&gt;\"><x/>newer</e>", NodeXml(e.get()));
    int length = 0;
    EXPECT_EQ(1, XmlGetNodeXmlLength(e.get(), &length));
    // One below the length that counts the terminator, so the copy has to be refused and the full
    // need reported.
    capacity = length - 1;
    std::vector<wchar_t> xml(static_cast<size_t>(length));
    EXPECT_EQ(0, XmlGetNodeXml(e.get(), xml.data(), &capacity));
    EXPECT_EQ(length, capacity);
}

TEST_F(XmlHelpers, AttributesReplaceTheirNamesakes) {
    XmlRef<IXMLDOMDocument> doc(XmlCreateDocument());
    XmlRef<IXMLDOMElement> root(XmlCreateElement(doc.get(), L"Product", nullptr));
    ASSERT_EQ(1, XmlSetDocumentElement(doc.get(), root.get()));
    ASSERT_EQ(1, XmlSetAttribute(doc.get(), root.get(), L"Name", L"first"));
    ASSERT_EQ(1, XmlSetAttribute(doc.get(), root.get(), L"Name", L"second"));
    EXPECT_EQ(L"<Product Name=\"second\"/>", RootXml(doc.get()));
    // This reference points to the attribute already on the element, which is why attaching it
    // below answers 0.
    XmlRef<IXMLDOMAttribute> found(XmlGetAttributeNode(root.get(), L"Name"));
    ASSERT_TRUE(found);
    EXPECT_EQ(0, XmlSetAttributeNode(root.get(), found.get())) << "an attached attribute is not attached again";
    // A blank is not allowed in an XML name and an empty name is none at all; both give null
    // instead of a node.
    EXPECT_EQ(nullptr, XmlCreateElement(doc.get(), L"bad name", nullptr));
    EXPECT_EQ(nullptr, XmlCreateAttribute(doc.get(), L"", L"v"));
    // Nodes that never reach the tree go with their document.
    XmlRef<IXMLDOMElement> loose(XmlCreateElement(doc.get(), L"loose", L"text"));
    // Locals are destroyed in reverse order, so these unattached nodes give back their references
    // before doc does.
    XmlRef<IXMLDOMAttribute> looseAttribute(XmlCreateAttribute(doc.get(), L"a", L"b"));
    EXPECT_EQ(0, XmlRelease(nullptr));
}

TEST_F(XmlHelpers, ADocumentTypeIsRefused) {
    // The whole document is refused, not just the entity, so the question of expanding it never
    // comes up.
    EXPECT_EQ(nullptr, XmlLoadFromString(L"<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>"));
    // The declaration in front is skipped by the file reader; the document type after it must
    // still be seen and refused.
    WriteHostFile(Host("dtd.xml"), "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"http://example.invalid/a.dtd\"><a/>");
    EXPECT_EQ(nullptr, XmlLoadFromFile(Path("dtd.xml").c_str()));
}

TEST_F(XmlHelpers, QueriesTakeValuesOnlyAsQuotedLiterals) {
    XmlRef<IXMLDOMDocument> doc(
        XmlLoadFromString(L"<client><product Name=\"A\"><x>1</x></product><product Name=\"B\"/></client>"));
    ASSERT_TRUE(doc);
    const wchar_t* pattern = L"/client/product[@Name='%s']";
    XmlRef<IXMLDOMNode> a(XmlSelectSingleNodeWithValue(doc.get(), pattern, L"A"));
    ASSERT_TRUE(a);
    EXPECT_EQ(L"<product Name=\"A\"><x>1</x></product>", NodeXml(a.get()));
    // Pasted in as it stands, the first value would make the condition @Name='A' or '1'='1', which
    // is true for every product. The third would close the condition and step on to other nodes.
    for (const wchar_t* value : {L"A' or '1'='1", L"x\"y", L"B']/..//*['"})
        EXPECT_EQ(nullptr, XmlSelectSingleNodeWithValue(doc.get(), pattern, value)) << value;
    // Without single quotes around %s the value could not be a literal, so the pattern itself is
    // turned down even for a harmless value.
    EXPECT_EQ(nullptr, XmlSelectSingleNodeWithValue(doc.get(), L"/client/product[@Name=%s]", L"A"));
    EXPECT_EQ(nullptr, XmlSelectSingleNode(doc.get(), L"/client/[bad"));
    // XPath positions count from 1, unlike XmlGetChildElementAt, so this is the product named B.
    XmlRef<IXMLDOMNode> attribute(XmlSelectSingleNode(doc.get(), L"/client/product[2]/@Name"));
    ASSERT_TRUE(attribute);
    wchar_t value[4];
    int capacity = 4;
    EXPECT_EQ(1, XmlGetNodeValue(attribute.get(), value, &capacity));
    EXPECT_STREQ(L"B", value);
}

// Builds the document the report writers make.
IXMLDOMDocument* BuildReport(const wchar_t* name) {
    // The raw pointer carries the document's first reference, which the caller has to give back;
    // the tests wrap it in XmlRef.
    IXMLDOMDocument* doc = XmlCreateDocument();
    XmlAddProcessingInstruction(doc, L"xml", L"version=\"1.0\" encoding=\"UTF-8\"");
    XmlRef<IXMLDOMElement> root(XmlCreateElement(doc, L"Product", nullptr));
    XmlSetAttribute(doc, root.get(), L"Name", name);
    XmlAppendChild(doc, root.get());
    XmlRef<IXMLDOMElement> release(XmlCreateElement(doc, L"Release", nullptr));
    XmlAppendChild(root.get(), release.get());
    // The text mixes characters that need escaping with U+0001, which XML 1.0 does not allow. A
    // file with that character written through would not load again.
    XmlAppendTextElement(doc, release.get(), L"Desc", L"a < b & \"c\" \x01");
    return doc;
}

TEST_F(XmlHelpers, SavedDocumentsAreWellFormedAndLoadAgain) {
    XmlRef<IXMLDOMDocument> doc(BuildReport(L"Caf\u00e9"));
    EXPECT_EQ(0, XmlAddProcessingInstruction(doc.get(), L"xml", L"version=\"1.0\" encoding=\"UTF-16\""))
        << "only UTF-8 is written";
    ASSERT_EQ(1, XmlSave(doc.get(), Path("r.xml").c_str()));
    const std::string bytes = nox_test::ReadHostFile(Host("r.xml"));
    // Position 0 also shows that no byte-order mark is written in front of the declaration.
    EXPECT_EQ(0u, bytes.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // The search starts behind the first "<?xml", so a hit would be a second declaration.
    EXPECT_EQ(std::string::npos, bytes.find("<?xml", 5)) << "one declaration";
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(Host("r.xml")));
    XmlRef<IXMLDOMDocument> back(XmlLoadFromFile(Path("r.xml").c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(RootXml(doc.get()), RootXml(back.get()));
    EXPECT_EQ(0, XmlSave(nullptr, Path("r.xml").c_str()));
    // The save does not create a missing folder; it fails.
    EXPECT_EQ(0, XmlSave(doc.get(), Wide(folder_ + "/missing/r.xml").c_str()));
}

TEST_F(XmlHelpers, ASaveThatFailsOrIsCutLeavesTheOldFileOrTheNewOne) {
    const std::wstring path = Path("status.xml");
    XmlRef<IXMLDOMDocument> oldDoc(BuildReport(L"old"));
    XmlRef<IXMLDOMDocument> newDoc(BuildReport(L"new"));
    ASSERT_EQ(1, XmlSave(oldDoc.get(), path.c_str()));
    const std::wstring oldXml = RootXml(oldDoc.get());
    const std::wstring newXml = RootXml(newDoc.get());
    // How many mutating steps one save takes.
    nox_test::FaultFs counter;
    uint64_t steps = 0;
    {
        // This run only counts. It saves over an existing file, as the runs below do, so that its
        // steps match theirs.
        nox_test::ScopedFs use(counter);
        ASSERT_EQ(1, XmlSave(oldDoc.get(), path.c_str()));
        steps = counter.OperationCount();
    }
    // With a count of 0 the loop below would never run and the test would pass without checking
    // anything.
    ASSERT_GE(steps, 3u);
    for (uint64_t step = 1; step <= steps; ++step) {
        // 0 is no error code here but selects the crash: the save is cut after that step instead
        // of being told that the step failed.
        for (DWORD error : {ERROR_DISK_FULL, ERROR_WRITE_FAULT, 0u}) {
            // An earlier round may have left the new document in place, so the old one is put back
            // first, outside the fault file system.
            ASSERT_EQ(1, XmlSave(oldDoc.get(), path.c_str()));
            nox_test::FaultFs fs;
            int answer = -1;
            {
                nox_test::ScopedFs use(fs);
                fs.SyncEverything();
                if (error)
                    fs.FailOperation(step, error);
                else
                    fs.CrashAfter(step);
                answer = XmlSave(newDoc.get(), path.c_str());
                // Recovery belongs to the crash rounds only; after an injected error the folder is
                // examined as the failed save left it.
                if (!error) {
                    EXPECT_EQ(0u, fs.Recover());
                }
            }
            XmlRef<IXMLDOMDocument> now(XmlLoadFromFile(path.c_str()));
            ASSERT_TRUE(now) << "step " << step << " error " << error;
            const std::wstring xml = RootXml(now.get());
            EXPECT_TRUE(xml == oldXml || xml == newXml) << "step " << step;
            // A save that answers 1 has put the new document in place.
            if (answer == 1) {
                EXPECT_EQ(newXml, xml) << "step " << step;
            }
            // The answer is judged only if the fault was really injected. In the crash rounds it
            // is not required to be 0, only to be true when it is 1.
            if (error && fs.FaultsInjected()) {
                EXPECT_EQ(0, answer) << "step " << step << ": a failed save answers 0";
            }
        }
    }
}

}  // namespace
