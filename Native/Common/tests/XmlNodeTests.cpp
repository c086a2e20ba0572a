/*
 * Checks CXXmlNode, a tree node that holds a name, a value, attributes and links, and writes
 * itself as XML text or to a file. Create, SetName and SetAttr check names and leave their error
 * code in the global XmlLastError; a success does not clear it, so tests set it to 0 before
 * looking. Inserted children belong to the tree, which is why tests keep the root in a smart
 * pointer and the rest as plain pointers. Writer tests compare GetXml text exactly, and SaveFile
 * tests go through the plat file system, replaced by a failing one where errors are needed.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "FaultFs.h"
#include "Files.h"
#include "ForwardingFs.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlNode.h"
#include "XmlTestSupport.h"

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

std::string ReadHost(const std::string& hostPath) {
    std::string bytes;
    // A failed read is recorded and the test goes on with whatever bytes there are, so the
    // comparison in the caller is likely to fail as well.
    EXPECT_EQ(plat::ReadWholeFile(W(hostPath), &bytes), ERROR_SUCCESS);
    return bytes;
}

// Root a="1" with an Item "x & y" and an empty child.
std::unique_ptr<CXXmlNode> SampleTree() {
    auto root = std::unique_ptr<CXXmlNode>(CXXmlNode::Create(L"Root"));
    root->SetAttr(L"a", L"1");
    // A plain pointer is enough, because InsertNode hands the node to root, which deletes it with
    // the rest of the tree.
    CXXmlNode* item = CXXmlNode::Create(L"Item");
    item->SetValue(L"x & y");
    root->InsertNode(item, CXXmlNode::kLastChild);
    root->InsertNode(CXXmlNode::Create(L"Empty"), CXXmlNode::kLastChild);
    return root;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------

TEST(XmlNodeNames, CreateChecksTheElementName) {
    struct Case {
        std::wstring name;
        bool valid;
    };
    // Element names are limited to ASCII letters, digits and a few signs, which is narrower than
    // XML itself: a dot and accented letters are refused. An empty name is accepted, and so is
    // more than one colon.
    const Case cases[] = {
        {L"1abc", false},    {L"a.b", false},    {L"a b", false}, {L"-a", false}, {L"\u00e9t\u00e9", false},
        {L"a\u00e9", false}, {L"a-b:c_d", true}, {L"", true},     {L"Z9", true},  {L"a:b:c", true},
    };
    for (const Case& c : cases) {
        // Cleared for each case, or the -100 left by an earlier rejected name would show up in a
        // valid one.
        XmlLastError = 0;
        std::unique_ptr<CXXmlNode> node(CXXmlNode::Create(c.name));
        EXPECT_EQ(node != nullptr, c.valid) << plat::ToUtf8(c.name);
        EXPECT_EQ(XmlLastError, c.valid ? 0 : -100) << plat::ToUtf8(c.name);
        if (node) {
            EXPECT_EQ(node->GetName(), c.name);
            EXPECT_EQ(node->GetValue(), L"");
            EXPECT_TRUE(node->GetAttrs().empty());
            for (int rel = 0; rel <= 5; ++rel) {
                // Asking for the root of a lone node returns the node itself, so this relation
                // cannot be expected to be null.
                if (rel == CXXmlNode::kRoot) continue;
                EXPECT_EQ(node->GetNode(rel), nullptr);
            }
        }
    }
}

TEST(XmlNodeNames, ConstructorTakesAnyNameSetNameKeepsTheOldOneOnRejection) {
    // The constructor stores the name unchecked, so a name with a space gets in here although
    // Create would refuse it.
    CXXmlNode node(L"a b");
    EXPECT_EQ(node.GetName(), L"a b");
    XmlLastError = 0;
    EXPECT_EQ(node.SetName(L"good"), 1);
    EXPECT_EQ(XmlLastError, 0);
    EXPECT_EQ(node.SetName(L"9bad"), 0);
    EXPECT_EQ(XmlLastError, -100);
    EXPECT_EQ(node.GetName(), L"good");
    // Nothing clears the last error.
    EXPECT_EQ(node.SetName(L"other"), 1);
    // The -100 comes from the rejected "9bad" two calls earlier. A caller should look at the
    // returned 1 or 0 first and read XmlLastError after a failure.
    EXPECT_EQ(XmlLastError, -100);
}

TEST(XmlNodeNames, SetAttrChecksTheAttributeName) {
    struct Case {
        std::wstring name;
        bool valid;
    };
    // Attribute names follow other rules than element names: a dot is allowed after the first
    // character and an empty name is refused.
    const Case cases[] = {
        {L"x.y", true}, {L"a-b:c_d.e", true}, {L"", false}, {L"9x", false}, {L".x", false}, {L"x y", false},
    };
    for (const Case& c : cases) {
        CXXmlNode node(L"n");
        XmlLastError = 0;
        EXPECT_EQ(node.SetAttr(c.name, L"v"), c.valid ? 1 : 0) << plat::ToUtf8(c.name);
        EXPECT_EQ(XmlLastError, c.valid ? 0 : -101) << plat::ToUtf8(c.name);
        EXPECT_EQ(node.GetAttrs().size(), c.valid ? 1u : 0u);
    }
}

// ---- Attributes -----------------------------------------------------------------------

TEST(XmlNodeAttributes, SetAttrMatchesWithoutCaseAndKeepsTheFirstSpelling) {
    CXXmlNode node(L"n");
    ASSERT_EQ(node.SetAttr(L"name", L"old"), 1);
    // The lookup ignores case, so this replaces the value of the existing entry and does not add a
    // second one. The key keeps the spelling "name".
    ASSERT_EQ(node.SetAttr(L"Name", L"new"), 1);
    ASSERT_EQ(node.GetAttrs().size(), 1u);
    EXPECT_EQ(node.GetAttrs().begin()->first, L"name");
    EXPECT_EQ(node.GetAttrs().begin()->second, L"new");
    EXPECT_EQ(node.GetAttr(L"NAME", L"def"), L"new");
    EXPECT_EQ(node.GetAttr(L"missing", L"def"), L"def");
    EXPECT_EQ(node.GetAttr(L"", L"def"), L"def");
}

TEST(XmlNodeAttributes, OrderIsPlainCodeUnitOrder) {
    CXXmlNode node(L"n");
    node.SetAttr(L"a", L"1");
    node.SetAttr(L"B", L"2");
    node.SetAttr(L"_x", L"3");  // rejected
    node.SetAttr(L"Z.z", L"4");
    std::vector<std::wstring> keys;
    for (const auto& kv : node.GetAttrs()) keys.push_back(kv.first);
    // Capital letters come before small ones by code: B is 0x42, Z is 0x5A and a is 0x61. The
    // writer follows the same order.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"B", L"Z.z", L"a"}));
    EXPECT_EQ(node.GetXml(), L"<n B=\"2\" Z.z=\"4\" a=\"1\"/>");
}

TEST(XmlNodeAttributes, GetAttrInt64ReadsLikeTheRuntime) {
    struct Case {
        const wchar_t* text;  // null: attribute absent
        int64_t expected;
    };
    const int64_t kDef = -77;
    // Leading white space and a sign are accepted, and reading stops at the first character that
    // is not a digit, so "0x10" gives 0. Values out of range are held at the limits:
    // 9223372036854775808 is one too many and becomes INT64_MAX. An empty or absent attribute
    // gives the default, but text without digits gives 0.
    const Case cases[] = {
        {L"12abc", 12},
        {L"", kDef},
        {nullptr, kDef},
        {L"  \t-42", -42},
        {L"+7", 7},
        {L"abc", 0},
        {L"-", 0},
        {L"9223372036854775807", INT64_MAX},
        {L"-9223372036854775808", INT64_MIN},
        {L"9223372036854775808", INT64_MAX},
        {L"99999999999999999999", INT64_MAX},
        {L"-99999999999999999999", INT64_MIN},
        {L"0x10", 0},
        {L"4294967296", 4294967296LL},
    };
    for (const Case& c : cases) {
        CXXmlNode node(L"n");
        if (c.text) node.SetAttr(L"v", c.text);
        // Stored as v and read as V, so the case-blind lookup is covered as well.
        EXPECT_EQ(node.GetAttrInt64(L"V", kDef), c.expected) << (c.text ? plat::ToUtf8(c.text) : "(absent)");
    }
}

TEST(XmlNodeAttributes, GetAttrIntReturnsTheLowBitsAndKeepsAnUnsignedDefault) {
    CXXmlNode node(L"n");
    EXPECT_EQ(node.GetAttrInt(L"v", 0xFFFFFFFFu), 0xFFFFFFFFu);
    node.SetAttr(L"v", L"-1");
    EXPECT_EQ(node.GetAttrInt(L"v", 5), 0xFFFFFFFFu);
    // 4294967297 is 2^32 + 1, so its lower 32 bits are 1. The -1 above becomes 0xFFFFFFFF in the
    // same way.
    node.SetAttr(L"v", L"4294967297");
    EXPECT_EQ(node.GetAttrInt(L"v", 5), 1u);
    node.SetAttr(L"v", L"");
    // Empty text counts as no number, so the default comes back with its top bit intact.
    EXPECT_EQ(node.GetAttrInt(L"v", 0x80000000u), 0x80000000u);
}

TEST(XmlNodeAttributes, IntegerSettersWriteDecimalAndAlwaysReturnOne) {
    CXXmlNode node(L"n");
    EXPECT_EQ(node.SetAttrInt64(L"a", INT64_MIN), 1);
    EXPECT_EQ(node.GetAttr(L"a", L""), L"-9223372036854775808");
    EXPECT_EQ(node.SetAttrInt(L"b", 0xFFFFFFFFu), 1);
    // The value is written as unsigned; going through a signed int would have produced -1.
    EXPECT_EQ(node.GetAttr(L"b", L""), L"4294967295");
    XmlLastError = 0;
    // The setter answers 1 even though the name is refused. XmlLastError and the unchanged
    // attribute count are the signs that nothing was stored.
    EXPECT_EQ(node.SetAttrInt(L"9bad", 1), 1);
    EXPECT_EQ(node.SetAttrInt64(L"", 1), 1);
    EXPECT_EQ(XmlLastError, -101);
    EXPECT_EQ(node.GetAttrs().size(), 2u);
}

// ---- Links -------------------------------------------------------------------------

TEST(XmlNodeLinks, InsertAndWalkInEveryRelation) {
    auto root = std::unique_ptr<CXXmlNode>(CXXmlNode::Create(L"r"));
    CXXmlNode* b = CXXmlNode::Create(L"b");
    root->InsertNode(b, CXXmlNode::kLastChild);  // [b]
    CXXmlNode* d = CXXmlNode::Create(L"d");
    root->InsertNode(d, CXXmlNode::kLastChild);  // [b d]
    CXXmlNode* a = CXXmlNode::Create(L"a");
    b->InsertNode(a, CXXmlNode::kPrevSibling);  // [a b d]: a becomes the first child
    CXXmlNode* c = CXXmlNode::Create(L"c");
    b->InsertNode(c, CXXmlNode::kNextSibling);  // [a b c d]
    CXXmlNode* bc = CXXmlNode::Create(L"bc");
    c->InsertNode(bc, CXXmlNode::kPrevSibling);  // [a b bc c d]: in the middle
    CXXmlNode* z = CXXmlNode::Create(L"z");
    root->InsertNode(z, CXXmlNode::kFirstChild);  // [z a b bc c d]
    CXXmlNode* e = CXXmlNode::Create(L"e");
    d->InsertNode(e, CXXmlNode::kNextSibling);  // [z a b bc c d e]: at the end

    std::vector<CXXmlNode*> kids{nullptr};  // GetChildren appends
    root->GetChildren(kids);
    std::vector<std::wstring> names;
    for (size_t i = 1; i < kids.size(); ++i) names.push_back(kids[i]->GetName());
    EXPECT_EQ(kids[0], nullptr);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"z", L"a", L"b", L"bc", L"c", L"d", L"e"}));
    // Backward links agree with the forward ones.
    std::vector<std::wstring> back;
    // Walks from the last child to the first and puts each name in front, so the list ends up in
    // forward order and can be compared directly. A link set in one direction and forgotten in the
    // other would show here.
    for (CXXmlNode* n = root->GetNode(CXXmlNode::kLastChild); n; n = n->GetNode(CXXmlNode::kPrevSibling))
        back.insert(back.begin(), n->GetName());
    EXPECT_EQ(back, names);
    for (size_t i = 1; i < kids.size(); ++i) EXPECT_EQ(kids[i]->GetNode(CXXmlNode::kParent), root.get());

    EXPECT_EQ(root->GetNode(CXXmlNode::kFirstChild), z);
    EXPECT_EQ(root->GetNode(CXXmlNode::kLastChild), e);
    // Children are written on lines of their own, ended by CR LF and indented by one tab for each
    // level.
    EXPECT_EQ(root->GetXml(), L"<r>\r\n\t<z/>\r\n\t<a/>\r\n\t<b/>\r\n\t<bc/>\r\n\t<c/>\r\n\t<d/>\r\n\t<e/>\r\n</r>");
}

TEST(XmlNodeLinks, PreviousSiblingOfTheFirstChildIsWrittenFirst) {
    auto root = SampleTree();
    CXXmlNode* first = root->GetNode(CXXmlNode::kFirstChild);
    // Inserting before the first child must also move the parent's link to its first child, or the
    // writer, starting from there, would leave the new node out.
    first->InsertNode(CXXmlNode::Create(L"New"), CXXmlNode::kPrevSibling);
    EXPECT_EQ(root->GetNode(CXXmlNode::kFirstChild)->GetName(), L"New");
    EXPECT_EQ(root->GetXml(), L"<Root a=\"1\">\r\n\t<New/>\r\n\t<Item>x &amp; y</Item>\r\n\t<Empty/>\r\n</Root>");
}

TEST(XmlNodeLinks, GetNodeEdges) {
    CXXmlNode lone(L"lone");
    EXPECT_EQ(lone.GetNode(CXXmlNode::kRoot), &lone);
    EXPECT_EQ(lone.GetNode(CXXmlNode::kLastChild), nullptr);
    EXPECT_EQ(lone.GetNode(CXXmlNode::kFirstChild), nullptr);
    // -1 and 6 lie just outside the range of relations and give null.
    EXPECT_EQ(lone.GetNode(-1), nullptr);
    EXPECT_EQ(lone.GetNode(6), nullptr);

    auto root = SampleTree();
    CXXmlNode* item = root->GetNode(CXXmlNode::kFirstChild);
    CXXmlNode* deep = CXXmlNode::Create(L"deep");
    item->InsertNode(deep, CXXmlNode::kFirstChild);
    // The search for the root climbs through item to the top, two levels up from deep.
    EXPECT_EQ(deep->GetNode(CXXmlNode::kRoot), root.get());
    EXPECT_EQ(deep->GetNode(CXXmlNode::kParent), item);
    EXPECT_EQ(item->GetNode(CXXmlNode::kNextSibling)->GetName(), L"Empty");
    EXPECT_EQ(item->GetNode(CXXmlNode::kPrevSibling), nullptr);
    EXPECT_EQ(root->GetNode(CXXmlNode::kRoot), root.get());
}

TEST(XmlNodeLinks, InsertNodeIgnoresWhatItCannotDo) {
    CXXmlNode lone(L"lone");
    // A refused insert does not take ownership, so the orphan still needs an owner of its own. If
    // lone had adopted it, both would delete it.
    auto orphan = std::unique_ptr<CXXmlNode>(CXXmlNode::Create(L"o"));
    lone.InsertNode(orphan.get(), CXXmlNode::kNextSibling);  // no parent
    lone.InsertNode(orphan.get(), CXXmlNode::kPrevSibling);  // no parent
    // 4 and 7 are not places where a node can be inserted, so the calls leave both nodes unlinked.
    lone.InsertNode(orphan.get(), 4);
    lone.InsertNode(orphan.get(), 7);
    lone.InsertNode(nullptr, CXXmlNode::kFirstChild);
    EXPECT_EQ(lone.GetNode(CXXmlNode::kFirstChild), nullptr);
    EXPECT_EQ(lone.GetNode(CXXmlNode::kNextSibling), nullptr);
    EXPECT_EQ(lone.GetNode(CXXmlNode::kPrevSibling), nullptr);
    EXPECT_EQ(orphan->GetNode(CXXmlNode::kParent), nullptr);
}

TEST(XmlNodeLinks, FindChildIgnoresCase) {
    auto root = SampleTree();
    EXPECT_EQ(root->FindChild(L"ITEM"), root->GetNode(CXXmlNode::kFirstChild));
    EXPECT_EQ(root->FindChild(L"empty")->GetName(), L"Empty");
    EXPECT_EQ(root->FindChild(L"none"), nullptr);
    EXPECT_EQ(root->FindChild(L"Root"), nullptr);  // children only
}

namespace {

// Records the order in which nodes are destroyed.
class CountedNode : public CXXmlNode {
public:
    CountedNode(const std::wstring& name, std::vector<std::wstring>* log) : CXXmlNode(name), m_log(log) {}
    // The name is still readable here, because the base part of the object is destroyed after this
    // body has run.
    ~CountedNode() override { m_log->push_back(GetName()); }

private:
    // Not owned. The vector must outlive the nodes, since they write to it while being destroyed.
    std::vector<std::wstring>* m_log;
};

}  // namespace

TEST(XmlNodeLinks, DeletingARootDeletesItsSubtreeLastChildFirst) {
    std::vector<std::wstring> log;
    auto* root = new CountedNode(L"r", &log);
    auto* a = new CountedNode(L"a", &log);
    root->InsertNode(a, CXXmlNode::kLastChild);
    root->InsertNode(new CountedNode(L"b", &log), CXXmlNode::kLastChild);
    a->InsertNode(new CountedNode(L"a1", &log), CXXmlNode::kLastChild);
    a->InsertNode(new CountedNode(L"a2", &log), CXXmlNode::kLastChild);
    // Deleted through the base type, which relies on the virtual destructor to reach CountedNode.
    delete static_cast<CXXmlNode*>(root);
    // A derived destructor runs before its base deletes the children.
    EXPECT_EQ(log, (std::vector<std::wstring>{L"r", L"b", L"a", L"a2", L"a1"}));
}

// ---- Writer ------------------------------------------------------------------------

TEST(XmlNodeWriter, WritesADocumentExactly) {
    const std::string dir = nox_test::MakeTempFolder("xmlw");
    auto root = SampleTree();
    ASSERT_EQ(root->SaveFile(W(dir + "/out.xml")), ERROR_SUCCESS);
    // SaveFile puts the declaration and a CR LF before the text that GetXml returns, and adds no
    // line break at the end.
    EXPECT_EQ(ReadHost(dir + "/out.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<Root a=\"1\">\r\n\t<Item>x &amp; y</Item>\r\n\t<Empty/>\r\n</Root>");
}

TEST(XmlNodeWriter, ValuesAndWhiteSpace) {
    struct Case {
        std::wstring value;
        std::wstring xml;
    };
    // xml:space is added when the value is not empty and consists of white space alone, since
    // readers might otherwise drop it. A value such as " a " goes out without it. The five
    // reserved characters are escaped, line breaks stay as they are, and the character above
    // U+FFFF passes through whole.
    const Case cases[] = {
        {L"   ", L"<e xml:space=\"preserve\">   </e>"},
        {L"\r\n\t ", L"<e xml:space=\"preserve\">\r\n\t </e>"},
        {L" a ", L"<e> a </e>"},
        {L"", L"<e/>"},
        {L"&<>'\"", L"<e>&amp;&lt;&gt;&apos;&quot;</e>"},
        {L"line1\r\nline2\n", L"<e>line1\r\nline2\n</e>"},
        {L"caf\u00e9 \U0001D11E", L"<e>caf\u00e9 \U0001D11E</e>"},
    };
    for (const Case& c : cases) {
        CXXmlNode node(L"e");
        node.SetValue(c.value);
        EXPECT_EQ(node.GetXml(), c.xml) << plat::ToUtf8(c.value);
    }
}

TEST(XmlNodeWriter, AttributeValuesAreEscapedNamesAreNot) {
    CXXmlNode node(L"e");
    node.SetAttr(L"p:q.r", L"a&b<c>d'e\"f\tg");
    // The tab stays a plain tab inside the attribute; the five reserved characters are replaced.
    EXPECT_EQ(node.GetXml(), L"<e p:q.r=\"a&amp;b&lt;c&gt;d&apos;e&quot;f\tg\"/>");
}

TEST(XmlNodeWriter, ANodeWithChildrenIsWrittenWithoutItsValue) {
    auto root = std::unique_ptr<CXXmlNode>(CXXmlNode::Create(L"p"));
    // This value will not appear in the output, because a node with children writes the children
    // instead of its text.
    root->SetValue(L"lost");
    CXXmlNode* child = CXXmlNode::Create(L"c");
    child->SetValue(L"kept");
    root->InsertNode(child, CXXmlNode::kFirstChild);
    CXXmlNode* grand = CXXmlNode::Create(L"g");
    child->InsertNode(grand, CXXmlNode::kFirstChild);
    grand->SetValue(L"v");
    EXPECT_EQ(root->GetXml(), L"<p>\r\n\t<c>\r\n\t\t<g>v</g>\r\n\t</c>\r\n</p>");
    // A subtree is written from level 0.
    EXPECT_EQ(child->GetXml(), L"<c>\r\n\t<g>v</g>\r\n</c>");
}

TEST(XmlNodeWriter, AnOwnXmlSpaceAttributeIsNotWrittenTwice) {
    CXXmlNode node(L"e");
    // The white space value below would make the writer add the same attribute, and an element
    // that carries one attribute twice is not well-formed XML.
    node.SetAttr(L"xml:space", L"preserve");
    node.SetValue(L"  ");
    EXPECT_EQ(node.GetXml(), L"<e xml:space=\"preserve\">  </e>");
}

// Characters XML 1.0 cannot carry in any form are written as U+FFFD, so the
// file stays readable; tabs and line breaks are written as they are.
TEST(XmlNodeWriter, CharactersXmlCannotCarryBecomeReplacementCharacters) {
    std::wstring value = L"a";
    // The loop starts at 0, so the value contains a NUL in the middle. The writer has to go by the
    // string's length and not stop there.
    for (wchar_t c = 0; c < 0x20; ++c) value.push_back(c);
    value += L"\uFFFE\uFFFFz";
    CXXmlNode node(L"e");
    node.SetValue(value);
    // The length 5 covers x, 0x01, y, 0x1F and z.
    node.SetAttr(L"at", std::wstring(L"x\x01y\x1Fz", 5));
    std::wstring expectedValue = L"a";
    // Of the 32 control characters tab, line feed and carriage return stay, and the other 29
    // become U+FFFD.
    for (wchar_t c = 0; c < 0x20; ++c) expectedValue.push_back(c == L'\t' || c == L'\n' || c == L'\r' ? c : L'\uFFFD');
    expectedValue += L"\uFFFD\uFFFDz";
    EXPECT_EQ(node.GetXml(), L"<e at=\"x\uFFFDy\uFFFDz\">" + expectedValue + L"</e>");
}

TEST(XmlNodeWriter, OutputPassesXmllint) {
    const std::string dir = nox_test::MakeTempFolder("xmllint");
    auto root = std::unique_ptr<CXXmlNode>(CXXmlNode::Create(L"Marks"));
    root->SetAttr(L"Version", L"2");
    // Declares the prefix p that the p:Item elements use; without it the checker would complain
    // about an undefined namespace.
    root->SetAttr(L"xmlns:p", L"urn:nox:p");
    root->SetAttr(L"note", L"quotes \" and ' and <tags> & tabs\tand\r\nbreaks");
    std::wstring controls;
    for (wchar_t c = 0; c < 0x20; ++c) controls.push_back(c);
    // "]]>" may not stand unescaped in element text, so it depends on > being replaced.
    const std::wstring values[] = {
        L"plain", L"  ", L"\r\n", L"&<>'\"", L"caf\u00e9 \u4e2d\u6587 \U0001D11E", controls, L"]]>", L"\uFFFE\uFFFF",
    };
    int i = 0;
    for (const std::wstring& v : values) {
        CXXmlNode* n = CXXmlNode::Create(L"p:Item");
        n->SetValue(v);
        n->SetAttrInt(L"Index", static_cast<uint32_t>(i++));
        // The same value goes into an attribute and into the text, so both ways of escaping are
        // put to the checker.
        n->SetAttr(L"Raw", v);
        root->InsertNode(n, CXXmlNode::kLastChild);
    }
    CXXmlNode* nested = CXXmlNode::Create(L"Nested");
    root->InsertNode(nested, CXXmlNode::kLastChild);
    nested->InsertNode(CXXmlNode::Create(L"Leaf"), CXXmlNode::kFirstChild);
    const std::string path = dir + "/marks.xml";
    ASSERT_EQ(root->SaveFile(W(path)), ERROR_SUCCESS);
    const int rc = nox_test::RunXmllint(path);
    // The skip comes after SaveFile, so the save itself is tested even where the checker is not
    // installed.
    if (rc == nox_test::kXmllintMissing) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
    EXPECT_EQ(rc, 0) << "xmllint rejected " << path;
}

// ---- SaveFile ------------------------------------------------------------------------

TEST(XmlNodeSaveFile, WritesUtf8WithoutByteOrderMarkAndReplacesTheFile) {
    const std::string dir = nox_test::MakeTempFolder("xmls");
    const std::string path = dir + "/f.xml";
    // The old file is far longer than the new one, so bytes left over from it would show in the
    // comparison.
    ASSERT_EQ(plat::WriteFileAtomic(W(path), std::string(4096, 'x')), ERROR_SUCCESS);
    CXXmlNode node(L"e");
    node.SetValue(L"\u00e9");
    ASSERT_EQ(node.SaveFile(W(path)), ERROR_SUCCESS);
    EXPECT_EQ(ReadHost(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<e>\xC3\xA9</e>");
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(plat::Fs().List(W(dir), &entries), ERROR_SUCCESS);
    // One entry means the target is the only file in the folder.
    EXPECT_EQ(entries.size(), 1u) << "a temporary file was left behind";
}

TEST(XmlNodeSaveFile, ErrorsOfThePathAreReported) {
    const std::string dir = nox_test::MakeTempFolder("xmle");
    CXXmlNode node(L"e");
    EXPECT_EQ(node.SaveFile(L""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(node.SaveFile(W(dir + "/missing/f.xml")), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(node.SaveFile(W(dir)), ERROR_ACCESS_DENIED);  // a folder
    const std::string ro = dir + "/ro.xml";
    ASSERT_EQ(plat::WriteFileAtomic(W(ro), std::string("old")), ERROR_SUCCESS);
    ASSERT_EQ(plat::Fs().SetAttributes(W(ro), FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
    // The read-only attribute must stop the save even when the folder itself could be written to,
    // and the old content stays.
    EXPECT_EQ(node.SaveFile(W(ro)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadHost(ro), "old");
}

namespace {

// Forwards to the host's file system; fails the writes or flushes of files it opens.
class FailingFs final : public nox_test::ForwardingFs {
public:
    // Zero means no error, so a FailingFs with its fields untouched behaves like the file system
    // below it.
    DWORD writeError = 0;
    bool shortWrite = false;
    DWORD syncError = 0;

    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        std::unique_ptr<plat::IFile> opened;
        DWORD rc = inner().Open(path, mode, &opened);
        if (rc) return rc;
        *file = std::make_unique<File>(std::move(opened), this);
        return ERROR_SUCCESS;
    }

private:
    class File final : public nox_test::ForwardingFile {
    public:
        File(std::unique_ptr<plat::IFile> inner, FailingFs* fs) : ForwardingFile(std::move(inner)), m_fs(fs) {}
        DWORD WriteAt(uint64_t o, const void* b, size_t l, size_t* d) override {
            if (m_fs->writeError) {
                // Half the data reaches the disk before the error.
                (void)inner().WriteAt(o, b, l / 2, d);  // the error below is the one reported
                return m_fs->writeError;
            }
            // Reports success while writing half the bytes, so the caller can notice it by
            // comparing the count in d with what it asked for.
            if (m_fs->shortWrite) return inner().WriteAt(o, b, l / 2, d);
            return inner().WriteAt(o, b, l, d);
        }
        DWORD Sync() override { return m_fs->syncError ? m_fs->syncError : inner().Sync(); }

    private:
        FailingFs* m_fs;
    };
};

}  // namespace

// A failed save leaves the previous file whole (these files are marks and
// transaction records) and no temporary file behind.
TEST(XmlNodeSaveFile, FailedWritesReportTheirCodeAndKeepTheOldFile) {
    struct Case {
        const char* what;
        DWORD writeError;
        bool shortWrite;
        DWORD syncError;
        DWORD expected;
    };
    // A short write comes with no error code, so the result is 0xFFFFFFFF. When the write and the
    // flush both fail, the code of the flush is the one returned, which shows that the flush is
    // still attempted after a failed write.
    const Case cases[] = {
        {"disk full", ERROR_DISK_FULL, false, 0, ERROR_DISK_FULL},
        {"short write", 0, true, 0, 0xFFFFFFFFu},
        {"flush fails", 0, false, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT},
        {"write and flush fail", ERROR_DISK_FULL, false, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT},
    };
    auto root = SampleTree();
    for (const Case& c : cases) {
        // A new folder for each case keeps the entry count below free of files from earlier cases.
        const std::string dir = nox_test::MakeTempFolder("xmlf");
        const std::string path = dir + "/mark.xml";
        ASSERT_EQ(plat::WriteFileAtomic(W(path), std::string("previous")), ERROR_SUCCESS);
        FailingFs fs;
        fs.writeError = c.writeError;
        fs.shortWrite = c.shortWrite;
        fs.syncError = c.syncError;
        {
            // The swap covers the save alone. The old file is written before it, and the content
            // and the folder are read after it ends, so those steps use the working file system.
            nox_test::ScopedFs swap(fs);
            EXPECT_EQ(root->SaveFile(W(path)), c.expected) << c.what;
        }
        EXPECT_EQ(ReadHost(path), "previous") << c.what;
        std::vector<plat::DirEntry> entries;
        ASSERT_EQ(plat::Fs().List(W(dir), &entries), ERROR_SUCCESS);
        EXPECT_EQ(entries.size(), 1u) << c.what << ": a temporary file was left behind";
    }
}
