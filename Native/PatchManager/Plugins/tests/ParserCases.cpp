// Reading an update information file into a product list, and the releases
// PMProductCodes.xml supports.
#include <functional>
#include <memory>

#include "NoxCheckUpdateCommand.h"
#include "PluginFixture.h"

namespace {

using plugin_test::PluginRules;

// A package element with the attributes every package must have.
std::string Package(const std::string& id, const std::string& body, const std::string& published = "12/1/2026") {
    std::string attributes = "Id=\"" + id + "\"";
    if (!published.empty()) attributes += " PublishedDate=\"" + published + "\"";
    return "<Package " + attributes + ">" + body + "</Package>";
}

std::string Release(const std::string& minor, const std::string& packages) {
    return "<Release MajorVersion=\"7\" MinorVersion=\"" + minor + "\" ServicePack=\"0\">" + packages + "</Release>";
}

std::string Document(const std::string& releases) { return "<Product Name=\"Nox Common\">" + releases + "</Product>"; }

struct ParserCase {
    const char* name;
    std::string text;
    const wchar_t* codepage;  // the product language; null for none
    std::function<void(CProductList*, int ok)> check;
};

class ParserRules : public PluginRules {
protected:
    void TearDown() override {
        plugin_test::SetRegistryText(std::wstring(plugin_test::kRootKey) + L"\\Update Manager", L"Codepage", nullptr);
        PluginRules::TearDown();
    }
    // The list ParseXmlFile reads from a file of that text.
    std::unique_ptr<CProductList> Parse(const std::string& text, int& ok) {
        const std::string host = folder_ + "/info.xml";
        nox_test::WriteHostFile(host, text);
        CNoxCheckUpdateCommand command;
        ok = 1;
        return std::unique_ptr<CProductList>(command.ParseXmlFile(plat::FromUtf8(host).c_str(), ok));
    }
    std::string folder_ = nox_test::MakeTempFolder("parse");
};

const CPatchInfo* PatchOf(CProductList* list, const wchar_t* productId, const wchar_t* id) {
    if (!list) return nullptr;
    const CProduct* product = list->Find(productId);
    if (!product) return nullptr;
    auto it = product->Patches().find(id);
    return it == product->Patches().end() ? nullptr : it->second;
}

TEST_F(ParserRules, EveryCase) {
    const std::string longChecksum(120, 'a');
    const std::string url(2047, 'u');
    const ParserCase cases[] = {
        {"the description in the product language",
         Document(Release("0", Package("P1", "<Desc>plain</Desc><Desc_FRN>fr</Desc_FRN>"))), L"1036",
         [](CProductList* list, int ok) {
             ASSERT_EQ(1, ok);
             const CPatchInfo* p = PatchOf(list, L"44444005700", L"P1");
             ASSERT_NE(nullptr, p);
             EXPECT_STREQ(L"fr", p->Desc);
         }},
        {"the plain description in English",
         Document(Release("0", Package("P1", "<Desc>plain</Desc><Desc_FRN>fr</Desc_FRN>"))), L"1033",
         [](CProductList* list, int ok) {
             const CPatchInfo* p = PatchOf(list, L"44444005700", L"P1");
             ASSERT_NE(nullptr, p);
             EXPECT_STREQ(L"plain", p->Desc);
         }},
        {"a checksum in a CDATA section counts as empty",
         Document(Release("0", Package("P1", "<Checksum><![CDATA[0123456789abcdef]]></Checksum><Size>12</Size>"))),
         nullptr,
         [](CProductList* list, int ok) {
             const CPatchInfo* p = PatchOf(list, L"44444005700", L"P1");
             ASSERT_NE(nullptr, p);
             EXPECT_STREQ(L"", p->Checksum);
             EXPECT_EQ(12, p->Size);
         }},
        {"a checksum too long for its buffer is empty, a long address is whole",
         Document(Release("0", Package("P1", "<Checksum>" + longChecksum + "</Checksum><UpdateURL>" + url +
                                                 "</UpdateURL><Size>34kb</Size><RebootRequired>yes</RebootRequired>"))),
         nullptr,
         [url](CProductList* list, int ok) {
             const CPatchInfo* p = PatchOf(list, L"44444005700", L"P1");
             ASSERT_NE(nullptr, p);
             EXPECT_STREQ(L"", p->Checksum);
             EXPECT_EQ(plat::FromUtf8(url), std::wstring(p->UpdateURL));
             EXPECT_EQ(34, p->Size);
             EXPECT_EQ(0, p->RebootRequired);
         }},
        {"a package without PublishedDate drops its whole release",
         Document(Release("0", Package("P1", "") + Package("P2", "", "")) + Release("1", Package("P3", ""))), nullptr,
         [](CProductList* list, int ok) {
             ASSERT_EQ(1, ok);
             ASSERT_NE(nullptr, list);
             EXPECT_EQ(1u, list->Count());
             EXPECT_EQ(nullptr, list->Find(L"44444005700"));
             EXPECT_NE(nullptr, PatchOf(list, L"44444005710", L"P3"));
         }},
        {"duplicate releases keep the first one read",
         Document(Release("0", Package("FIRST", "")) + Release("0", Package("SECOND", ""))), nullptr,
         [](CProductList* list, int ok) {
             ASSERT_NE(nullptr, list);
             EXPECT_EQ(1u, list->Count());
             EXPECT_NE(nullptr, PatchOf(list, L"44444005700", L"FIRST"));
             EXPECT_EQ(nullptr, PatchOf(list, L"44444005700", L"SECOND"));
         }},
        {"a release without packages is listed empty", Document(Release("0", "")), nullptr,
         [](CProductList* list, int ok) {
             ASSERT_NE(nullptr, list);
             ASSERT_NE(nullptr, list->Find(L"44444005700"));
             EXPECT_EQ(0u, list->Find(L"44444005700")->PatchCount());
         }},
        {"components by short name, the last without one kept",
         Document(Release("0", Package("P1",
                                       "<Components><C Name=\"Agent\" ShortName=\"AG\"/><C Name=\"One\"/>"
                                       "<C Name=\"Two\"/></Components>"))),
         nullptr,
         [](CProductList* list, int ok) {
             const CPatchInfo* p = PatchOf(list, L"44444005700", L"P1");
             ASSERT_NE(nullptr, p);
             ASSERT_EQ(2u, p->Components().size());
             EXPECT_STREQ(L"Two", p->Components().at(L"")->Name);
             EXPECT_STREQ(L"Agent", p->Components().at(L"AG")->Name);
         }},
        {"no release: read, no list", "<Product Name=\"Nox Common\"/>", nullptr,
         [](CProductList* list, int ok) {
             EXPECT_EQ(1, ok);
             EXPECT_EQ(nullptr, list);
         }},
        {"no product name: failure", "<Product>" + Release("0", Package("P1", "")) + "</Product>", nullptr,
         [](CProductList* list, int ok) {
             EXPECT_EQ(0, ok);
             EXPECT_EQ(nullptr, list);
         }},
        {"not XML: failure", "<Product Name=", nullptr,
         [](CProductList* list, int ok) {
             EXPECT_EQ(0, ok);
             EXPECT_EQ(nullptr, list);
         }},
    };
    for (const ParserCase& c : cases) {
        SCOPED_TRACE(c.name);
        plugin_test::SetRegistryText(std::wstring(plugin_test::kRootKey) + L"\\Update Manager", L"Codepage",
                                     c.codepage);
        int ok = 1;
        std::unique_ptr<CProductList> list = Parse(c.text, ok);
        c.check(list.get(), ok);
    }
}

TEST_F(ParserRules, AMissingFileFailsAndNoPathReadsNothing) {
    CNoxCheckUpdateCommand command;
    int ok = 1;
    EXPECT_EQ(nullptr, command.ParseXmlFile(plat::FromUtf8(folder_ + "/missing.xml").c_str(), ok));
    EXPECT_EQ(0, ok);
    EXPECT_NE(std::string::npos, LogText().find("Failed to locate file: "));
    ok = 0;
    EXPECT_EQ(nullptr, command.ParseXmlFile(nullptr, ok));
    EXPECT_EQ(1, ok);
}

TEST_F(ParserRules, OnlyListedReleasesAreSupportedAndAQuoteFindsNothing) {
    WriteKroFile("PMProductCodes.xml",
                 "<Products><Product Name=\"Nox Common\" ID=\"44444005\">"
                 "<Release MajorVersion=\"7\" MinorVersion=\"1\" ServicePack=\"2\"/>"
                 "<Release MajorVersion=\"8\" MinorVersion=\"0\" ServicePack=\"\"/>"
                 "<Release MajorVersion=\"9\" MinorVersion=\"0\" ServicePack=\"0\"/></Product>"
                 "<Product Name=\"Nox's\" ID=\"44444009\"><Release MajorVersion=\"7\" MinorVersion=\"1\" "
                 "ServicePack=\"2\"/></Product></Products>");
    struct Row {
        const wchar_t* name;
        const wchar_t* major;
        const wchar_t* minor;
        const wchar_t* servicePack;
        int expected;
    } rows[] = {
        {L"Nox Common", L"7", L"1", L"2", 1},
        {L"Nox Common", L"7", L"1", L"", 0},
        {L"Nox Common", L"7", L"12", L"", 0},
        {L"nox common", L"7", L"1", L"2", 0},
        {L"Nox's", L"7", L"1", L"2", 0},
        {L"Nox Common' or '1'='1", L"7", L"1", L"2", 0},
        // A release without a service pack, listed as "" or "0", is either.
        {L"Nox Common", L"8", L"0", L"", 1},
        {L"Nox Common", L"8", L"0", L"0", 1},
        {L"Nox Common", L"9", L"0", L"0", 1},
        {L"Nox Common", L"9", L"0", L"", 1},
        {L"Nox Common", L"9", L"0", L"1", 0},
        {L"Nox Common", L"7", L"1", L"0", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(plat::ToUtf8(row.name));
        CProduct product;
        product.SetAttribute(L"Name", row.name);
        product.SetAttribute(L"MajorVersion", row.major);
        product.SetAttribute(L"MinorVersion", row.minor);
        product.SetAttribute(L"ServicePack", row.servicePack);
        EXPECT_EQ(row.expected, CNoxProductManager::IsProductSupported(&product));
    }
}

}  // namespace
