/*
 * Runs two XML readers, a pull reader and a document reader, over the same strings and files and
 * checks the CXXmlNode trees they build. Most tests flatten a tree with Dump and compare the text
 * with a literal; the round-trip tests build or read a tree, save it, load it again and compare
 * node by node with SameTree. Null is the expected answer to malformed, truncated, oversized or
 * absent input. The two readers differ by design in a few tree rules, so the first table holds a
 * separate expectation for each. Later tests cover encodings, file loading and the choice of
 * reader by OS version.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Files.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlNode.h"
#include "XmlReader.h"
#include "XmlTestSupport.h"

using _XXNODE::_XmlLiteReader;
using _XXNODE::_XmlMSReader;

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// A compact form of a tree: name(attr=value;...)="value"[children,...].
std::string Dump(const CXXmlNode* node) {
    // A refused document shows up as the plain word null, so tests can compare success and failure
    // with one string comparison. A root element named null without content would dump the same
    // way, so test documents must not use that name.
    if (!node) return "null";
    std::string out = plat::ToUtf8(node->GetName());
    if (!node->GetAttrs().empty()) {
        out += "(";
        bool first = true;
        // Attributes come out in the order GetAttrs holds them, not as written in the document: a
        // root written with xmlns:p, xmlns and p:q is expected as p:q, xmlns, xmlns:p. Expected
        // strings have to follow that order.
        for (const auto& [k, v] : node->GetAttrs()) {
            if (!first) out += ";";
            first = false;
            out += plat::ToUtf8(k) + "=" + plat::ToUtf8(v);
        }
        out += ")";
    }
    // An empty value is left out, so this form cannot tell an element with an empty value from one
    // with none. Quotes inside a value are not escaped; the result is meant for comparison, not
    // for parsing back.
    if (!node->GetValue().empty()) out += "=\"" + plat::ToUtf8(node->GetValue()) + "\"";
    if (const CXXmlNode* child = node->GetNode(CXXmlNode::kFirstChild)) {
        out += "[";
        for (; child; child = child->GetNode(CXXmlNode::kNextSibling)) {
            out += Dump(child);
            // The comma depends on a look ahead at the next sibling, so none follows the last
            // child: two children b and c give [b,c].
            if (child->GetNode(CXXmlNode::kNextSibling)) out += ",";
        }
        out += "]";
    }
    return out;
}

// Loads with a reader of its own on each call, so no state can pass from one case to the next. The
// raw pointer from LoadString is owned by the caller, and the unique_ptr frees the tree once it
// has been dumped.
std::string LiteString(const std::wstring& text) {
    _XmlLiteReader reader;
    std::unique_ptr<CXXmlNode> root(reader.LoadString(text));
    return Dump(root.get());
}

std::string MsString(const std::wstring& text) {
    _XmlMSReader reader;
    std::unique_ptr<CXXmlNode> root(reader.LoadString(text));
    return Dump(root.get());
}

std::string WriteHostFile(const std::string& name, const std::string& bytes) {
    // The folder is made on the first call and then shared by all callers in the process, so each
    // test needs file names of its own or it would overwrite another's input.
    static const std::string dir = nox_test::MakeTempFolder("xmlr");
    const std::string path = dir + "/" + name;
    // This has to be an EXPECT: the ASSERT forms return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(plat::WriteFileAtomic(W(path), bytes), ERROR_SUCCESS);
    return path;
}

}  // namespace

// ---- Tree-building rules of both readers ----------------------------------------------

TEST(XmlReaders, TreeBuildingRulesAndTheirDifferences) {
    struct Case {
        const char* what;
        std::wstring text;
        std::string lite;
        std::string ms;
    };
    // Expected trees are in Dump's form. Where text is said to win, the value is overwritten
    // rather than joined: in t&e;u the pieces t and u arrive separately around the reference, so u
    // remains, while the attribute x&e;y is put together as a whole and gives xEEy.
    const Case cases[] = {
        {"text after a child's end: dropped by the pull reader, the last text wins in the document reader",
         L"<r><a>x<b>y</b>z</a></r>", "r[a=\"x\"[b=\"y\"]]", "r[a=\"z\"[b=\"y\"]]"},
        {"text after a self-closing child goes to that child in the pull reader", L"<r><a><b/>z</a></r>",
         "r[a[b=\"z\"]]", "r[a=\"z\"[b]]"},
        {"white space kept under xml:space=preserve, else dropped",
         L"<r>\r\n\t<a xml:space=\"preserve\">   </a>\r\n\t<b>   </b>\r\n</r>", "r[a(xml:space=preserve)=\"   \",b]",
         "r[a(xml:space=preserve)=\"   \",b]"},
        {"the pull reader compares the preserve value without case", L"<r><a xml:space=\"PRESERVE\"> </a></r>",
         "r[a(xml:space=PRESERVE)=\" \"]", "r[a(xml:space=PRESERVE)=\" \"]"},
        {"xml:space on an ancestor counts only in the document reader", L"<r xml:space=\"preserve\"><b>  </b></r>",
         "r(xml:space=preserve)[b]", "r(xml:space=preserve)[b=\"  \"]"},
        {"an element name the tree rejects: left out with its subtree, or kept with an empty name",
         L"<r><x.y a=\"1\"><c>t</c></x.y><d>v</d></r>", "r[d=\"v\"]", "r[(a=1)[c=\"t\"],d=\"v\"]"},
        {"a rejected root", L"<_r><a/></_r>", "null", "[a]"},
        {"namespace declarations become attributes", L"<r xmlns:p=\"u\" xmlns=\"d\" p:q=\"v\"><p:c p:z=\"1\"/></r>",
         "r(p:q=v;xmlns=d;xmlns:p=u)[p:c(p:z=1)]", "r(p:q=v;xmlns=d;xmlns:p=u)[p:c(p:z=1)]"},
        {"an undeclared prefix is read as written", L"<q:r q:a=\"1\"/>", "q:r(q:a=1)", "q:r(q:a=1)"},
        {"attribute names the tree rejects are dropped", L"<r _a=\"1\" b=\"2\" c.d=\"3\"/>", "r(b=2;c.d=3)",
         "r(b=2;c.d=3)"},
        {"attributes matching without case: the first spelling keeps the last value", L"<r Ab=\"1\" aB=\"2\"/>",
         "r(Ab=2)", "r(Ab=2)"},
        {"CDATA is a value; comments and processing instructions are left out",
         L"<?xml version=\"1.0\"?><!--c--><?pi x?><r><!--c--><a><![CDATA[<x> & y]]></a><?pi?></r><!--t-->",
         "r[a=\"<x> & y\"]", "r[a=\"<x> & y\"]"},
        {"entities and character references are decoded", L"<r a=\"&lt;&#65;&quot;\">&amp;&#x42;&gt;</r>",
         "r(a=<A\")=\"&B>\"", "r(a=<A\")=\"&B>\""},
        {"the last text of an element wins when text and CDATA alternate", L"<r>a<![CDATA[b]]></r>", "r=\"b\"",
         "r=\"b\""},
        {"no defaults from a document type", L"<!DOCTYPE r [<!ATTLIST r d CDATA \"def\">]><r/>", "r", "r"},
        {"line breaks in text are normalised", L"<r>a\r\nb\rc</r>", "r=\"a\nb\nc\"", "r=\"a\nb\nc\""},
        {"a self-closing root", L"<r a=\"1\"/>", "r(a=1)", "r(a=1)"},
        {"internal entities: expanded in attribute values, left out of text (the last text wins)",
         L"<!DOCTYPE r [<!ENTITY e \"EE\">]><r a=\"x&e;y\">t&e;u</r>", "r(a=xEEy)=\"u\"", "r(a=xEEy)=\"u\""},
    };
    // Each row goes through both readers, and the streamed description says which rule broke.
    // EXPECT lets the remaining rows run after a failure.
    for (const Case& c : cases) {
        EXPECT_EQ(LiteString(c.text), c.lite) << "pull reader: " << c.what;
        EXPECT_EQ(MsString(c.text), c.ms) << "document reader: " << c.what;
    }
}

// Input that is not well-formed gives null from both readers; no partial tree.
TEST(XmlReaders, MalformedInputGivesNull) {
    // The last row passes its length, 10, because the text holds a NUL. Built from the bare
    // literal, the string would end after the a, and the row would only repeat the unclosed
    // element case.
    const std::wstring cases[] = {
        L"",
        L"   ",
        L"plain text",
        L"<r><a></b></r>",
        L"<r></r><s/>",
        L"<r/><s/>",
        L"<r/>junk",
        L"<r a=\"1\" a=\"2\"/>",
        L"<r a=1/>",
        L"<r>&undefined;</r>",
        L"<r>&amp</r>",
        L"<r>\x01</r>",
        L"<r>&#1;</r>",
        L"<1r/>",
        L"<r><!-- unterminated </r>",
        std::wstring(L"<r>a\0b</r>", 10),
    };
    for (const std::wstring& text : cases) {
        EXPECT_EQ(LiteString(text), "null") << "pull reader: " << plat::ToUtf8(text);
        EXPECT_EQ(MsString(text), "null") << "document reader: " << plat::ToUtf8(text);
    }
}

// The pull reader used to hand back the elements built before the text broke
// off; now every proper prefix of a document is refused by both readers.
TEST(XmlReaders, TruncatedInputGivesNull) {
    // The text ends exactly at the closing tag, with no line break after it. With one, the longest
    // proper prefix would still be a whole document and the loop below would wrongly expect null
    // for it.
    const std::wstring doc =
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Root a=\"1\">\r\n\t<First>one</First>\r\n"
        L"\t<Second b=\"2\"/>\r\n\t<Third c=\"3\">three</Third>\r\n</Root>";
    // The full text must read correctly first; otherwise the null results below would prove
    // nothing about truncation.
    ASSERT_EQ(LiteString(doc), "Root(a=1)[First=\"one\",Second(b=2),Third(c=3)=\"three\"]");
    ASSERT_EQ(MsString(doc), "Root(a=1)[First=\"one\",Second(b=2),Third(c=3)=\"three\"]");
    // Cut in the middle of the third element, as the old reader would have returned Root[First,Second].
    const std::wstring cut = doc.substr(0, doc.find(L"three") + 2);
    // The cut keeps two letters of the third element's text, so the input stops at "th" with Third
    // and Root still open and two finished children before it.
    EXPECT_EQ(LiteString(cut), "null");
    EXPECT_EQ(MsString(cut), "null");
    // Starts at the empty string and stops one character short of the whole text, so cuts inside
    // the declaration, tags, attribute values and line breaks are all tried.
    for (size_t len = 0; len < doc.size(); ++len) {
        const std::wstring prefix = doc.substr(0, len);
        EXPECT_EQ(LiteString(prefix), "null") << "pull reader, " << len << " characters";
        EXPECT_EQ(MsString(prefix), "null") << "document reader, " << len << " characters";
    }
    // A file cut short the same way.
    const std::string path = WriteHostFile("cut.xml", plat::ToUtf8(cut));
    _XmlLiteReader lite;
    _XmlMSReader ms;
    // The temporary unique_ptr lives until the end of the full expression, so Dump walks a live
    // tree and the tree is freed right afterwards.
    EXPECT_EQ(Dump(std::unique_ptr<CXXmlNode>(lite.LoadFile(W(path))).get()), "null");
    EXPECT_EQ(Dump(std::unique_ptr<CXXmlNode>(ms.LoadFile(W(path))).get()), "null");
}

// ---- Safety ---------------------------------------------------------------------------

TEST(XmlReaders, ExternalEntitiesAreNeverRead) {
    // The two files hold marker words that occur in none of the documents below. If a marker turns
    // up in a dumped tree, the reader must have opened the file.
    const std::string secretPath = WriteHostFile("secret.txt", "TOPSECRET");
    const std::string dtdPath = WriteHostFile("ext.dtd", "<!ENTITY e \"FROMDTD\"><!ATTLIST x d CDATA \"FROMDTD\">");
    // The rows reach outside by different routes: a general entity with a file URL or a bare path,
    // a parameter entity that pulls in declarations, an external document type, and a network
    // address.
    const std::wstring cases[] = {
        L"<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>&e;</x>",
        L"<!DOCTYPE x [<!ENTITY e SYSTEM \"file://" + W(secretPath) + L"\">]><x>&e;</x>",
        L"<!DOCTYPE x [<!ENTITY e SYSTEM \"" + W(secretPath) + L"\">]><x a=\"b\">&e;</x>",
        L"<!DOCTYPE x [<!ENTITY % p SYSTEM \"file://" + W(dtdPath) + L"\"> %p;]><x>&e;</x>",
        L"<!DOCTYPE x SYSTEM \"file://" + W(dtdPath) + L"\"><x>&e;</x>",
        L"<!DOCTYPE x [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><x>&e;</x>",
    };
    for (const std::wstring& text : cases) {
        for (int which = 0; which < 2; ++which) {
            const std::string tree = which == 0 ? LiteString(text) : MsString(text);
            const char* reader = which == 0 ? "pull reader: " : "document reader: ";
            // These checks hold for a null tree as well as for one without the entity's text, so a
            // reader may either refuse such a document or skip the reference. Only the first row
            // is pinned to an exact tree, after the loop.
            EXPECT_EQ(tree.find("root:"), std::string::npos) << reader << plat::ToUtf8(text);
            EXPECT_EQ(tree.find("TOPSECRET"), std::string::npos) << reader << plat::ToUtf8(text);
            EXPECT_EQ(tree.find("FROMDTD"), std::string::npos) << reader << plat::ToUtf8(text);
        }
    }
    // The reference itself is left out: the element stays empty.
    EXPECT_EQ(LiteString(cases[0]), "x");
    EXPECT_EQ(MsString(cases[0]), "x");
}

TEST(XmlReaders, EntityAmplificationIsRefused) {
    // Each entity repeats the one before it ten times. From the 40 characters of e0, e1 stands for
    // 400, e2 for 4000, and e12 for 40 times 10 to the 12th.
    std::wstring dtd = L"<!DOCTYPE r [<!ENTITY e0 \"0123456789012345678901234567890123456789\">";
    for (int i = 1; i <= 12; ++i) {
        dtd += L"<!ENTITY e" + std::to_wstring(i) + L" \"";
        for (int k = 0; k < 10; ++k) dtd += L"&e" + std::to_wstring(i - 1) + L";";
        dtd += L"\">";
    }
    dtd += L"]>";
    // Both places are tried because the readers treat them differently: a small internal entity is
    // expanded in an attribute value but left out of text. Here both must lead to refusal,
    // including the text form.
    const std::wstring cases[] = {dtd + L"<r>&e12;</r>", dtd + L"<r a=\"&e12;\"/>"};
    for (const std::wstring& text : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string lite = LiteString(text);
        const std::string ms = MsString(text);
        EXPECT_LT(lite.size(), 100000u);
        EXPECT_LT(ms.size(), 100000u);
        EXPECT_EQ(lite, "null");
        EXPECT_EQ(ms, "null");
        // A sanity bound only (the expansion would be 4e13 characters).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

TEST(XmlReaders, ExcessiveDepthIsRefused) {
    std::wstring deep;
    // Opening and closing tags balance, so the document is well-formed and only its depth can be
    // the reason for null. The same shape 100 levels deep must be read; the exact limit between
    // the two is not fixed by this test.
    for (int i = 0; i < 5000; ++i) deep += L"<a>";
    for (int i = 0; i < 5000; ++i) deep += L"</a>";
    EXPECT_EQ(LiteString(deep), "null");
    EXPECT_EQ(MsString(deep), "null");
    // Depths the engine's files have are read.
    std::wstring fine;
    for (int i = 0; i < 100; ++i) fine += L"<a>";
    for (int i = 0; i < 100; ++i) fine += L"</a>";
    EXPECT_NE(LiteString(fine), "null");
    EXPECT_NE(MsString(fine), "null");
}

// ---- LoadString's hand-over -----------------------------------------------------------

TEST(XmlReaderStrings, DeclaredEncoding) {
    struct Case {
        std::wstring text;
        // The name expected back, or an empty string when no encoding is found.
        std::wstring encoding;
    };
    // The result is trimmed and in upper case, so " uTf-8 " gives UTF-8, and the word encoding
    // matches in any case with spaces around the equals sign. Only double quotes count: a
    // declaration in single quotes gives an empty result, which the hand-over test below relies
    // on.
    const Case cases[] = {
        {L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", L"UTF-8"},
        {L"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", L"UTF-8"},
        {L"  \r\n<?xml version=\"1.0\" Encoding = \" uTf-8 \" ?><a/>", L"UTF-8"},
        {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", L"UTF-16"},
        {L"<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>", L"WINDOWS-1252"},
        {L"<?xml version='1.0' encoding='UTF-8'?><a/>", L""},
        {L"<?xml version=\"1.0\"?><a/>", L""},
        {L"<a/>", L""},
        {L"", L""},
        {L"<?xml version=\"1.0\"?><a encoding=\"UTF-8\"/>", L""},  // after the declaration
        {L"<?xml encoding=\"UTF-8?><a b=\"c\"/>", L""},            // closing quote after "?>"
        {L"<?xml encoding=\"\"?><a/>", L""},
        {L"\uFEFF<?xml encoding=\"UTF-8\"?><a/>", L""},  // not trimmed
    };
    for (const Case& c : cases) EXPECT_EQ(_XXNODE::DeclaredEncoding(c.text), c.encoding) << plat::ToUtf8(c.text);
}

TEST(XmlReaderStrings, Utf8DeclarationHandsOverUtf8BytesElseUtf16) {
    // The characters cover the different encoded lengths: the accented letter takes two bytes in
    // UTF-8, the two ideographs three each, and the last character four, or a surrogate pair in
    // UTF-16.
    const std::wstring body = L"<a v=\"caf\u00e9\">\u4e2d\u6587 \U0001D11E</a>";
    struct Case {
        std::wstring decl;
        bool utf8;
    };
    const Case cases[] = {
        {L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true},
        {L"<?xml version=\"1.0\" encoding=\"utf-8\"?>", true},
        {L"<?xml version='1.0' encoding='UTF-8'?>", false},
        {L"", false},
        {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", false},
        // A text in memory is already decoded, whatever its declaration says.
        {L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", false},
    };
    // Two things are checked per row: the bytes and encoding name prepared for the parser, and the
    // tree that comes out. The single-quoted row matters most, as it declares UTF-8 but is handed
    // over as UTF-16LE and must still read correctly.
    for (const Case& c : cases) {
        const std::wstring text = c.decl + body;
        const _XXNODE::StringInput input = _XXNODE::PrepareStringInput(text);
        // EXPECT_STREQ compares the characters of the name; EXPECT_EQ on two C strings would
        // compare their addresses.
        if (c.utf8) {
            EXPECT_STREQ(input.encoding, "UTF-8") << plat::ToUtf8(c.decl);
            EXPECT_EQ(input.bytes, plat::ToUtf8(text));
        } else {
            EXPECT_STREQ(input.encoding, "UTF-16LE") << plat::ToUtf8(c.decl);
            EXPECT_EQ(input.bytes, plat::ToUtf16LeBytes(text));
        }
        // One expectation serves all rows, since the form of the hand-over must not show in the
        // tree. It is spelled in UTF-8 bytes because Dump converts names and values to UTF-8.
        const std::string expected = "a(v=caf\xC3\xA9)=\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9D\x84\x9E\"";
        EXPECT_EQ(LiteString(text), expected) << plat::ToUtf8(c.decl);
        EXPECT_EQ(MsString(text), expected) << plat::ToUtf8(c.decl);
    }
}

// ---- Files ----------------------------------------------------------------------------

TEST(XmlReaderFiles, EncodingsOfFilesAreDetected) {
    struct Case {
        const char* name;
        // The exact content of the file, including any byte order mark.
        std::string bytes;
    };
    const std::string text = "<a v=\"caf\xC3\xA9\">\xE2\x82\xAC</a>";
    // All rows carry the same element, an accented attribute value and a euro sign, so they share
    // one expected tree. The last row needs its declared encoding to be honoured: byte A4 is the
    // euro sign in ISO-8859-15 but a different character in ISO-8859-1.
    const Case cases[] = {
        {"utf8.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + text},
        {"utf8bom.xml", "\xEF\xBB\xBF" + text},
        {"nodecl.xml", text},
        {"utf16.xml",
         "\xFF\xFE" + plat::ToUtf16LeBytes(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + plat::FromUtf8(text))},
        {"latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a v=\"caf\xE9\">\xA4</a>"},
    };
    for (const Case& c : cases) {
        const std::string path = WriteHostFile(c.name, c.bytes);
        _XmlLiteReader lite;
        _XmlMSReader ms;
        EXPECT_EQ(Dump(std::unique_ptr<CXXmlNode>(lite.LoadFile(W(path))).get()), "a(v=caf\xC3\xA9)=\"\xE2\x82\xAC\"")
            << c.name;
        EXPECT_EQ(Dump(std::unique_ptr<CXXmlNode>(ms.LoadFile(W(path))).get()), "a(v=caf\xC3\xA9)=\"\xE2\x82\xAC\"")
            << c.name;
    }
}

TEST(XmlReaderFiles, MissingOrEmptyFilesGiveNull) {
    const std::string empty = WriteHostFile("empty.xml", "");
    const std::string dir = nox_test::MakeTempFolder("xmld");
    // Three ways for a file to yield no document: it has no bytes, it does not exist, or the path
    // names a folder. The free function XmlLoadFile must answer like the reader objects.
    for (const std::string& path : {empty, dir + "/missing.xml", dir}) {
        _XmlLiteReader lite;
        _XmlMSReader ms;
        EXPECT_EQ(lite.LoadFile(W(path)), nullptr) << path;
        EXPECT_EQ(ms.LoadFile(W(path)), nullptr) << path;
        EXPECT_EQ(XmlLoadFile(W(path)), nullptr) << path;
    }
    EXPECT_EQ(XmlLoadString(L""), nullptr);
}

TEST(XmlReaderFiles, OneReaderReadsManyInputs) {
    // Both readers live across all rounds, and each good input is followed by a broken one. A
    // failed load must therefore leave nothing behind that disturbs the next, and the changing
    // number in the attribute would expose a stale result.
    _XmlLiteReader lite;
    _XmlMSReader ms;
    for (int i = 0; i < 3; ++i) {
        // The casts give both pointers the base type, which the braced list needs to deduce a
        // single element type; the loads then go through the common interface.
        for (_XXNODE::_XmlReader* reader :
             {static_cast<_XXNODE::_XmlReader*>(&lite), static_cast<_XXNODE::_XmlReader*>(&ms)}) {
            std::unique_ptr<CXXmlNode> good(reader->LoadString(L"<a n=\"" + std::to_wstring(i) + L"\"/>"));
            EXPECT_EQ(Dump(good.get()), "a(n=" + std::to_string(i) + ")");
            EXPECT_EQ(reader->LoadString(L"<a>"), nullptr);
        }
    }
}

namespace {

// A document of the kind the engine keeps: nested records, attributes of every
// sort, values with markup characters, non-ASCII text, line breaks and white space.
std::unique_ptr<CXXmlNode> RealisticTree() {
    // Only the root is held by a unique_ptr. The nodes created below are attached with InsertNode
    // and then filled through plain pointers, which nothing here deletes.
    auto root = std::unique_ptr<CXXmlNode>(CXXmlNode::Create(L"MergeMark"));
    root->SetAttr(L"Version", L"3");
    root->SetAttr(L"xmlns:nx", L"urn:nox:merge");
    // This number needs more than 32 bits and cannot be held exactly in a double, so a conversion
    // that narrows or rounds it would change the attribute.
    root->SetAttrInt64(L"Started", 133456789012345678LL);
    root->SetAttr(L"Dest", L"\\\\server\\share\\Backups & \"Old\" <copies>");
    for (int s = 1; s <= 3; ++s) {
        CXXmlNode* session = CXXmlNode::Create(L"nx:Session");
        session->SetAttrInt(L"No", static_cast<uint32_t>(s));
        session->SetAttr(L"Path", L"X:\\VStore\\S000000000" + std::to_wstring(s));
        root->InsertNode(session, CXXmlNode::kLastChild);
        for (int d = 0; d < 2; ++d) {
            CXXmlNode* disk = CXXmlNode::Create(L"Disk");
            disk->SetAttrInt(L"Index", static_cast<uint32_t>(d));
            // The number combines session and disk, so session 2, disk 1 gets 21 and no two disks
            // share a signature. Swapped or repeated nodes would show in the comparison.
            disk->SetAttr(L"Sig", L"{0A1B2C3D-" + std::to_wstring(s * 10 + d) + L"}");
            session->InsertNode(disk, CXXmlNode::kLastChild);
            CXXmlNode* name = CXXmlNode::Create(L"Name");
            name->SetValue(L"Disque syst\u00e8me \u7cfb\u7edf " + std::to_wstring(d));
            disk->InsertNode(name, CXXmlNode::kLastChild);
            // Left without value or attributes, so the round trip also covers an empty element.
            CXXmlNode* state = CXXmlNode::Create(L"State");
            disk->InsertNode(state, CXXmlNode::kLastChild);
        }
    }
    // Each string is hard to carry in its own way: markup characters and quotes, white space
    // alone, line breaks, spaces at the ends, the sequence that closes CDATA, and a character
    // beyond 16 bits.
    const std::wstring values[] = {
        L"a < b && c > 'd' \"e\"", L"   ", L"\t\n", L"line one\nline two\n", L" padded ", L"]]>", L"\U0001F600 emoji"};
    CXXmlNode* notes = CXXmlNode::Create(L"Notes");
    // Inserted as the first child although the sessions already exist, so document order differs
    // from the order of creation.
    root->InsertNode(notes, CXXmlNode::kFirstChild);
    for (const std::wstring& v : values) {
        CXXmlNode* note = CXXmlNode::Create(L"Note");
        note->SetValue(v);
        // Readers turn tabs and line breaks in attribute values into spaces (the
        // writer keeps them raw), so those stay out of this round trip.
        note->SetAttr(L"Text", v.find_first_of(L"\t\r\n") == std::wstring::npos ? v : L"lines");
        notes->InsertNode(note, CXXmlNode::kLastChild);
    }
    // Hangs a chain of 40 nested elements after the notes, one inside the other, making the tree
    // 42 levels deep. The value set on the innermost one shows that the chain came through to its
    // end.
    CXXmlNode* deep = notes;
    for (int i = 0; i < 40; ++i) {
        CXXmlNode* next = CXXmlNode::Create(L"Level" + std::to_wstring(i));
        deep->InsertNode(next, CXXmlNode::kLastChild);
        deep = next;
    }
    deep->SetValue(L"bottom");
    return root;
}

}  // namespace

// What the writer writes, both readers read back to the same tree, and that
// tree is the one that was written.
TEST(XmlReaderFiles, BothReadersReadTheWritersFilesAlike) {
    auto original = RealisticTree();
    const std::string dir = nox_test::MakeTempFolder("xmlrt");
    const std::string path = dir + "/MergeMark.xml";
    // The save must come before xml:space is added to the original further down, so that the
    // attribute in the file is the writer's own work.
    ASSERT_EQ(original->SaveFile(W(path)), ERROR_SUCCESS);

    _XmlLiteReader lite;
    _XmlMSReader ms;
    std::unique_ptr<CXXmlNode> byLite(lite.LoadFile(W(path)));
    std::unique_ptr<CXXmlNode> byMs(ms.LoadFile(W(path)));
    ASSERT_NE(byLite, nullptr);
    ASSERT_NE(byMs, nullptr);
    // Comparing the two results with each other first separates a disagreement between the readers
    // from a loss in writing, which the comparison with the original shows.
    EXPECT_TRUE(xml_test::SameTree(byLite.get(), byMs.get()));
    // The readers see the xml:space that the writer adds to values of white space alone.
    for (CXXmlNode* note = original->FindChild(L"Notes")->GetNode(CXXmlNode::kFirstChild); note;
         note = note->GetNode(CXXmlNode::kNextSibling)) {
        // Two of the seven notes match, the one with three spaces and the one with a tab and a
        // line break. The nested chain is a child of Notes too, but its top element has no value
        // and is passed over.
        if (note->GetValue() == L"   " || note->GetValue() == L"\t\n") note->SetAttr(L"xml:space", L"preserve");
    }
    EXPECT_TRUE(xml_test::SameTree(byLite.get(), original.get()));

    // The text form reads the same, and a tree read back is written and read again unchanged.
    std::unique_ptr<CXXmlNode> fromText(XmlLoadString(byLite->GetXml()));
    EXPECT_TRUE(xml_test::SameTree(fromText.get(), original.get()));
    const std::string again = dir + "/again.xml";
    // The tree saved here already carries xml:space from the first reading, so this second pass
    // also checks that writing adds nothing new.
    ASSERT_EQ(byMs->SaveFile(W(again)), ERROR_SUCCESS);
    std::unique_ptr<CXXmlNode> reread(lite.LoadFile(W(again)));
    EXPECT_TRUE(xml_test::SameTree(reread.get(), original.get()));
    // An outside parser gives a second opinion on the written file. The check is skipped where the
    // tool is not installed, so the test does not depend on it.
    const int rc = nox_test::RunXmllint(again);
    if (rc != nox_test::kXmllintMissing) {
        EXPECT_EQ(rc, 0);
    }
}

// A tree read from a file that carries xml:space itself is written back readable.
TEST(XmlReaderFiles, ReadXmlSpaceIsWrittenBackOnce) {
    // The value is white space alone and the attribute is already there, the case in which a
    // writer could emit xml:space twice. A duplicate attribute makes a document malformed, so the
    // file would load as null and the comparison would fail.
    std::unique_ptr<CXXmlNode> root(XmlLoadString(L"<r><a xml:space=\"preserve\">  </a></r>"));
    ASSERT_NE(root, nullptr);
    const std::string path = nox_test::MakeTempFolder("xmlsp") + "/r.xml";
    ASSERT_EQ(root->SaveFile(W(path)), ERROR_SUCCESS);
    std::unique_ptr<CXXmlNode> back(XmlLoadFile(W(path)));
    EXPECT_TRUE(xml_test::SameTree(back.get(), root.get()));
    const int rc = nox_test::RunXmllint(path);
    if (rc != nox_test::kXmllintMissing) {
        EXPECT_EQ(rc, 0);
    }
}

// Text with characters XML cannot carry is written with U+FFFD in their place and reads back so.
TEST(XmlReaderFiles, ControlCharactersReadBackAsReplacementCharacters) {
    CXXmlNode node(L"e");
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, \x01 and the b would form a single character, and so would \x1B and the c. The
    // length counts a, 01, b, 1B, c.
    node.SetValue(
        std::wstring(L"a\x01"
                     L"b\x1B"
                     L"c",
                     5));
    node.SetAttr(L"v", std::wstring(L"\x07x", 2));
    const std::string path = nox_test::MakeTempFolder("xmlcc") + "/e.xml";
    ASSERT_EQ(node.SaveFile(W(path)), ERROR_SUCCESS);
    // Version 10 yields the pull reader and version 5 the document reader, so the file is read
    // back by both through the factory.
    for (DWORD os : {10u, 5u}) {
        std::unique_ptr<_XXNODE::_XmlReader> reader(_XXNODE::CreateReaderForOs(os));
        std::unique_ptr<CXXmlNode> back(reader->LoadFile(W(path)));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetValue(), L"a\uFFFDb\uFFFDc");
        EXPECT_EQ(back->GetAttr(L"v", L""), L"\uFFFDx");
    }
}

// ---- Choice of reader ---------------------------------------------------------------------

TEST(XmlReaderChoice, PullReaderFromVersionSixOn) {
    struct Case {
        DWORD major;
        bool pull;
    };
    // The rows 5 and 6 sit on either side of the switch; 0 and 10 stand for the ranges beyond.
    const Case cases[] = {{0, false}, {5, false}, {6, true}, {10, true}};
    for (const Case& c : cases) {
        std::unique_ptr<_XXNODE::_XmlReader> reader(_XXNODE::CreateReaderForOs(c.major));
        ASSERT_NE(reader, nullptr);
        // Both casts are tested, so a result that is neither of the two reader types fails as
        // well.
        EXPECT_EQ(dynamic_cast<_XmlLiteReader*>(reader.get()) != nullptr, c.pull) << c.major;
        EXPECT_EQ(dynamic_cast<_XmlMSReader*>(reader.get()) != nullptr, !c.pull) << c.major;
    }
    // This system reports a version above 6: the entry points read like the pull reader.
    const std::wstring text = L"<r><a>x<b>y</b>z</a></r>";
    // The text is one on which the readers disagree: the value of a is x with the pull reader and
    // z with the document reader. The tree alone therefore tells which one the entry points used.
    std::unique_ptr<CXXmlNode> fromString(XmlLoadString(text));
    EXPECT_EQ(Dump(fromString.get()), "r[a=\"x\"[b=\"y\"]]");
    const std::string path = WriteHostFile("choice.xml", plat::ToUtf8(text));
    std::unique_ptr<CXXmlNode> fromFile(XmlLoadFile(W(path)));
    EXPECT_EQ(Dump(fromFile.get()), "r[a=\"x\"[b=\"y\"]]");
}
