/*
 * Checks the record classes through their public calls: attribute texts become typed fields,
 * packages and components are filed by key in maps inside their parent record, and products are
 * collected in a list. Records made with new are handed to an Add call and belong to that
 * container afterwards, so the tests delete whole lists at most. The last test passes lists to and
 * from a shared library that carries its own copy of the record code.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ProductRecords.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// The id goes through SetAttribute because AddPatchInfo files the package under it. The version is
// set directly and serves to tell apart two packages with the same id. The caller owns the result
// until it adds it to a product.
CPatchInfo* Package(const wchar_t* id, int version = 0) {
    auto* p = new CPatchInfo();
    p->SetAttribute(L"Id", id);
    p->UpdateVersionNumber = version;
    return p;
}

TEST(ProductRecords, SetAttributeKeys) {
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
        // A lambda without captures converts to this plain function pointer. Numbers are read back
        // as text so that every row can share one type of expected value.
        std::wstring (*read)(const CPatchInfo&);
        std::wstring expected;
    };
    // The rows keep only the pointer from c_str(), so this string has to outlive the table. Its
    // 150 characters exceed the 99 that Checksum keeps.
    const std::wstring w150(150, L'c');
    const Case cases[] = {
        {L"RebootRequired", L"1", [](const CPatchInfo& p) { return std::to_wstring(p.RebootRequired); }, L"1"},
        {L"RebootRequired", L"yes", [](const CPatchInfo& p) { return std::to_wstring(p.RebootRequired); }, L"0"},
        {L"RebootRequired", L"-1", [](const CPatchInfo& p) { return std::to_wstring(p.RebootRequired); }, L"0"},
        {L"AlreadyDownloaded", L"1", [](const CPatchInfo& p) { return std::to_wstring(p.AlreadyDownloaded); }, L"1"},
        {L"AvailableStatus", L"-1", [](const CPatchInfo& p) { return std::to_wstring(p.AvailableStatus); }, L"-1"},
        {L"AvailableStatus", L"2", [](const CPatchInfo& p) { return std::to_wstring(p.AvailableStatus); }, L"1"},
        {L"DownloadStatus", L"0", [](const CPatchInfo& p) { return std::to_wstring(p.DownloadStatus); }, L"0"},
        {L"DownloadStatus", L"x", [](const CPatchInfo& p) { return std::to_wstring(p.DownloadStatus); }, L"-1"},
        {L"Size", L" 123kb", [](const CPatchInfo& p) { return std::to_wstring(p.Size); }, L"123"},
        {L"Size", L"kb", [](const CPatchInfo& p) { return std::to_wstring(p.Size); }, L"0"},
        {L"Size", L"99999999999", [](const CPatchInfo& p) { return std::to_wstring(p.Size); }, L"2147483647"},
        {L"UpdateVersionNumber", L"-7", [](const CPatchInfo& p) { return std::to_wstring(p.UpdateVersionNumber); },
         L"-7"},
        {L"LastRebootableUpdateVersion", L"-1",
         [](const CPatchInfo& p) { return std::to_wstring(p.LastRebootableUpdateVersion); }, L"-1"},
        {L"Checksum", w150.c_str(), [](const CPatchInfo& p) { return std::wstring(p.Checksum); },
         std::wstring(99, L'c')},
        {L"checksum", L"abc", [](const CPatchInfo& p) { return std::wstring(p.Checksum); }, L""},
        {L"Desc", L"d", [](const CPatchInfo& p) { return std::wstring(p.Desc); }, L"d"},
        {L"UpdateURL", L"http://u", [](const CPatchInfo& p) { return std::wstring(p.UpdateURL); }, L"http://u"},
        {L"PatchMajorVersion", L"1234567890AB", [](const CPatchInfo& p) { return std::wstring(p.PatchMajorVersion); },
         L"123456789"},
        {L"PatchProductID", L"444", [](const CPatchInfo& p) { return p.PatchProductID; }, L"444"},
        {L"Id", L"P-1", [](const CPatchInfo& p) { return p.Id; }, L"P-1"},
        {L"Update", L"u.exe", [](const CPatchInfo& p) { return std::wstring(p.Update); }, L"u.exe"},
        {L"ErrorMessage", L"bad", [](const CPatchInfo& p) { return std::wstring(p.ErrorMessage); }, L"bad"},
    };
    // Each row gets a fresh record, so no value carries over from the row before. Texts outside a
    // status field's range read back as the numbers Reset leaves: AvailableStatus "2" gives 1 and
    // DownloadStatus "x" gives -1. Size skips a leading blank, stops at the first letter and
    // saturates at the largest int.
    for (const Case& c : cases) {
        CPatchInfo p;
        p.SetAttribute(c.key, c.value);
        EXPECT_EQ(c.expected, c.read(p)) << c.key << " = " << c.value;
    }
    CProduct product;
    product.SetAttribute(L"Name", std::wstring(60, L'n').c_str());
    EXPECT_EQ(std::wstring(49, L'n'), product.Name);
    // Setting this key twice joins the texts, "4444" and "5" giving "44445", so a caller must set
    // it once per record.
    product.SetAttribute(L"ProductID", L"4444");
    product.SetAttribute(L"ProductID", L"5");
    EXPECT_EQ(L"44445", product.ProductID) << "the ProductID key appends";
    product.SetAttribute(L"name", L"other");
    EXPECT_EQ(std::wstring(49, L'n'), product.Name);
}

TEST(ProductRecords, AddsReplaceOrKeepAndCopiesOwnTheirParts) {
    CProduct product;
    // Three adds under two ids leave two entries. The map is ordered by id, so A comes first
    // although B was added before it.
    product.AddPatchInfo(Package(L"B", 1));
    product.AddPatchInfo(Package(L"A", 2));
    product.AddPatchInfo(Package(L"B", 3));
    ASSERT_EQ(2u, product.PatchCount());
    EXPECT_EQ(L"A", product.Patches().begin()->first);
    EXPECT_EQ(3, product.Patches().at(L"B")->UpdateVersionNumber) << "the newer package replaces the older";

    CPatchInfo* patch = product.Patches().at(L"A");
    // c2 comes twice, so four adds leave three components. The check covers the count, not which
    // of the two c2 objects stays.
    for (const wchar_t* name : {L"c1", L"c2", L"c3", L"c2"}) {
        auto* c = new CComponentInfo();
        c->ShortName = name;
        patch->AddComponent(c);
    }
    EXPECT_EQ(3u, patch->Components().size());
    {
        // The copy dies at the end of this block, before c1 is read again below. If it shared its
        // components with the original instead of duplicating them, that read would touch freed
        // memory.
        CPatchInfo copy(*patch);
        EXPECT_EQ(3u, copy.Components().size());
        EXPECT_NE(copy.Components().at(L"c1"), patch->Components().at(L"c1"));
    }
    EXPECT_EQ(L"c1", patch->Components().at(L"c1")->ShortName);

    CPatchInfo fresh;
    fresh.Reset();
    CPatchInfo copied(fresh);
    EXPECT_EQ(1, copied.AvailableStatus);
    EXPECT_EQ(-1, copied.DownloadStatus);

    // Releases 1/23/"" and 12/3/"" of one product share a ProductID: the list keeps the first.
    CProductList list;
    auto* first = new CProduct();
    // The id is the parts joined without separators: 44444005 + 1 + 23 and 44444005 + 12 + 3 both
    // give 44444005123.
    first->ProductID = MakeProductID(L"44444005", L"1", L"23", L"");
    first->SetAttribute(L"Name", L"first");
    auto* second = new CProduct();
    second->ProductID = MakeProductID(L"44444005", L"12", L"3", L"");
    second->SetAttribute(L"Name", L"second");
    // Both adds answer 1, so the answer does not tell whether a product was kept or was a
    // duplicate. Only Count and Find show that.
    EXPECT_EQ(1, list.AddProduct(first));
    EXPECT_EQ(1, list.AddProduct(second));
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(std::wstring(L"first"), list.Find(L"44444005123")->Name);
}

// A release without a service pack is published as "" or as "0": each form
// finds the other, and nothing else.
TEST(ProductRecords, ServicePacksEmptyAndZeroNameOneRelease) {
    const struct {
        const wchar_t *listed, *asked;
        bool same;
    } rows[] = {
        {L"", L"", true},     {L"0", L"0", true},  {L"0", L"", true},    {L"", L"0", true},
        {L"1", L"1", true},   {L"1", L"", false},  {L"", L"1", false},   {L"1", L"0", false},
        {L"0", L"00", false}, {L"00", L"", false}, {L"10", L"1", false}, {L"2", L"20", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(plat::ToUtf8(std::wstring(L"listed '") + row.listed + L"', asked '" + row.asked + L"'"));
        // Asked both ways round, because the comparison must not depend on which side is the
        // listed one.
        EXPECT_EQ(row.same, SameServicePack(row.listed, row.asked));
        EXPECT_EQ(row.same, SameServicePack(row.asked, row.listed));
        CProductList list;
        auto* product = new CProduct();
        product->SetAttribute(L"ServicePack", row.listed);
        // The id carries the service pack as listed: "0" gives 44444005710, while asking with ""
        // would build 4444400571. FindRelease has to bridge that difference, so comparing ids
        // alone would not pass the mixed rows.
        product->SetAttribute(L"ProductID", MakeProductID(L"44444005", L"7", L"1", row.listed).c_str());
        ASSERT_EQ(1, list.AddProduct(product));
        EXPECT_EQ(row.same ? product : nullptr, FindRelease(list, L"44444005", L"7", L"1", row.asked));
    }
}

TEST(ProductRecords, KeysOrderByCodeUnits) {
    RecordKeyLess less;
    EXPECT_TRUE(less(L"A", L"a"));
    EXPECT_TRUE(less(L"ab", L"abc"));
    EXPECT_FALSE(less(L"abc", L"ab"));
    // 0x7A sorts before 0xE9 by number, where a language-aware order would put the accented e
    // before z.
    EXPECT_TRUE(less(L"z", std::wstring(1, static_cast<wchar_t>(0xE9))));
    // Code units, not code points: a character beyond the BMP (a surrogate
    // pair, D83D DE00) sorts before U+FFFD.
    EXPECT_TRUE(less(std::wstring(1, static_cast<wchar_t>(0x1F600)), std::wstring(1, static_cast<wchar_t>(0xFFFD))));
}

TEST(ProductRecords, ListsCrossModules) {
    const std::string path = nox_test::ProgramFolder() + "/libPatchRecordsTestModule.so";
    // RTLD_LOCAL keeps the module's symbols out of the lookup for other libraries, and RTLD_NOW
    // makes an unresolved symbol fail here rather than in a later call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(module) << ::dlerror();
    using Make = CProductList* (*)();
    using Destroy = void (*)(CProductList*);
    using Extend = void (*)(CProductList*);
    auto make = reinterpret_cast<Make>(::dlsym(module, "MakeModuleList"));
    auto destroy = reinterpret_cast<Destroy>(::dlsym(module, "DestroyModuleList"));
    auto extend = reinterpret_cast<Extend>(::dlsym(module, "ExtendModuleList"));
    ASSERT_TRUE(make && destroy && extend);
    // Made there, copied and destroyed here.
    CProductList* theirs = make();
    ASSERT_EQ(1u, theirs->Count());
    // A deep copy, taken while the module's list still exists; it is used again after that list is
    // deleted.
    CProduct copy(*theirs->Products().begin()->second);
    EXPECT_EQ(2u, copy.PatchCount());
    delete theirs;
    // Made here, extended there (their products in our list), destroyed there.
    auto* ours = new CProductList();
    // The list takes ownership of what it is given, so it gets a heap copy and not the local
    // object.
    ours->AddProduct(new CProduct(copy));
    extend(ours);
    EXPECT_EQ(2u, ours->Count());
    // Has to run before dlclose, since the function's code lives in the module.
    destroy(ours);
    ::dlclose(module);
}

}  // namespace
