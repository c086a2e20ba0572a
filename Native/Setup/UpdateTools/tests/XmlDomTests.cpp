// The DOM helpers over a parsed document.
#include <gtest/gtest.h>

#include "PatchStatus.h"
#include "XmlDom.h"

namespace {

using namespace updt;

TEST(XmlDom, BuildSelectAndRead) {
    plat::xml::DocPtr doc = LoadXmlText(
        L"<UpdateRequest><Id>UICommand_0</Id><Empty/><Item n=\"1\"/>"
        L"<Item n=\"2\"/></UpdateRequest>");
    ASSERT_NE(doc, nullptr);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* added = CreateTextElement(doc.get(), L"Product", L"ZQ Lumeno Vantor <DOV> & \u00e9");
    ASSERT_NE(added, nullptr);
    xmlAddChild(root, added);
    ASSERT_NE(CreateAttribute(added, L"kind", L"a\"b"), nullptr);

    std::wstring text;
    size_t needed = 0;
    EXPECT_TRUE(GetFirstText(SelectNode(root, L"/UpdateRequest/Product"), 64, &text, &needed));
    EXPECT_EQ(text, L"ZQ Lumeno Vantor <DOV> & \u00e9");
    EXPECT_FALSE(GetFirstText(added, 10, &text, &needed));
    EXPECT_EQ(text, L"");
    EXPECT_EQ(needed, 27u);
    EXPECT_TRUE(GetAttributeText(added, L"kind", &text));
    EXPECT_EQ(text, L"a\"b");
    EXPECT_FALSE(GetAttributeText(added, L"none", &text));

    // Set text: replaces the first text child, or appends one.
    xmlNode* id = FindChildElement(root, L"Id");
    ASSERT_TRUE(SetNodeText(id, L"UICommand_1"));
    ASSERT_TRUE(SetNodeText(FindChildElement(root, L"Empty"), L"now"));
    EXPECT_TRUE(GetFirstText(id, 64, &text, nullptr));
    EXPECT_EQ(text, L"UICommand_1");
    EXPECT_TRUE(GetFirstText(SelectNode(root, L"Empty"), 64, &text, nullptr));
    EXPECT_EQ(text, L"now");
    EXPECT_EQ(FindChildElement(root, L"id"), nullptr);  // exact name

    const XmlNodeList items = SelectNodes(root, L"Item");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(GetAttributeText(NodeListItem(items, 1), L"n", &text));
    EXPECT_EQ(text, L"2");
    EXPECT_EQ(NodeListItem(items, 2), nullptr);
    EXPECT_TRUE(SelectNodes(root, L"Item[").empty());  // does not compile
    EXPECT_EQ(SelectNode(root, L"Missing"), nullptr);

    ASSERT_TRUE(AppendProcessingInstruction(doc.get(), L"xml-stylesheet", L"href=\"a.xsl\""));
    EXPECT_EQ(doc->children->type, XML_PI_NODE);
    EXPECT_EQ(doc->children->next, root);
}

TEST(XmlDom, OverlongAttributeGivesNothing) {
    const std::wstring fits(10239, L'a');
    plat::xml::DocPtr doc = LoadXmlText(L"<r a=\"" + fits + L"\" b=\"" + fits + L"a\"/>");
    ASSERT_NE(doc, nullptr);
    std::wstring text;
    EXPECT_TRUE(GetAttributeText(xmlDocGetRootElement(doc.get()), L"a", &text));
    EXPECT_EQ(text.size(), 10239u);
    EXPECT_FALSE(GetAttributeText(xmlDocGetRootElement(doc.get()), L"b", &text));
    EXPECT_EQ(text, L"");
}

}  // namespace
