// XmlKit walks records by a layout description and rules it is given, and
// rebuilds them from XML text that may come from a file: malformed text,
// unknown structures and oversized input are refused with a code, never read
// past.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Text.h"
#include "XmlKit.h"

namespace {

struct Inner {
    uint32_t value;
    wchar_t* name;
};
struct Outer {
    uint32_t count;
    Inner* items;
    uint16_t small;
    uint8_t bytes[6];
    Inner one;
};
static_assert(sizeof(Inner) == 16 && sizeof(Outer) == 40);

const wchar_t* Resources(DWORD id) {
    if (id == 1)
        return LR"(<StructureDescription version="1.0">
  <JSStruct name="Inner" size="16"><JSStructItem name="value" size="4" offset="0" type="ulong"/>
    <JSStructItem name="name" size="8" offset="8" type="wchar_t*"/></JSStruct>
  <JSStruct name="Outer" size="40"><JSStructItem name="count" size="4" offset="0" type="ulong"/>
    <JSStructItem name="items" size="8" offset="8" type="Inner*"/>
    <JSStructItem name="small" size="2" offset="16" type="ushort"/>
    <JSStructItem name="bytes" size="6" offset="18" type="uchar[6]"/>
    <JSStructItem name="one" size="16" offset="24" type="Inner"/></JSStruct>
</StructureDescription>)";
    if (id == 2)
        return LR"(<ConvertRuleDesc><Rules name="Outer">
  <RuleItem name="items" type="StructArrayPtr" structname="Inner" num="count"/></Rules></ConvertRuleDesc>)";
    if (id == 3)
        return LR"(<StructureDescription><JSStruct name="Outer" size="8"><JSStructItem name="count" size="4" offset="6" type="ulong"/></JSStruct></StructureDescription>)";
    return nullptr;
}

int FromText(const std::string& utf8, void** handle) {
    return XmlKitXmlTextToStruct(Resources, 1, 2, L"Outer", reinterpret_cast<const BYTE*>(utf8.data()),
                                 static_cast<DWORD>(utf8.size()), handle);
}

TEST(XmlKit, RoundTripAndBufferSizes) {
    wchar_t a[] = L"first", b[] = L"second <&>", c[] = L"embedded";
    Inner items[2] = {{1, a}, {2, b}};
    Outer o{};
    o.count = 2;
    o.items = items;
    o.small = 65535;
    std::memcpy(o.bytes, "\x01\x02\xfe\xff\x00\x7f", 6);
    o.one = {9, c};
    DWORD chars = 10;
    wchar_t tiny[10];
    ASSERT_EQ(kXmlKitBufferTooSmall, XmlKitStructToXmlText(Resources, 1, 2, L"Outer", &o, sizeof o, tiny, &chars, 0));
    std::wstring text(chars, L'\0');
    ASSERT_EQ(0, XmlKitStructToXmlText(Resources, 1, 2, L"Outer", &o, sizeof o, text.data(), &chars, 0));
    text.resize(chars);
    EXPECT_NE(std::wstring::npos, text.find(L"<bytes>0102feff007f</bytes>"));
    EXPECT_EQ(kXmlKitBadRecord, XmlKitStructToXmlText(Resources, 1, 2, L"Outer", &o, 32, text.data(), &chars, 0));

    void* h = nullptr;
    ASSERT_EQ(0, FromText(plat::ToUtf8(text), &h));
    void* rec = nullptr;
    DWORD size = 0;
    ASSERT_EQ(0, XmlKitGetStructBuffer(h, &rec, &size));
    const Outer* back = static_cast<const Outer*>(rec);
    EXPECT_EQ(2u, back->count);
    EXPECT_STREQ(L"second <&>", back->items[1].name);
    EXPECT_EQ(65535u, back->small);
    EXPECT_EQ(0, std::memcmp(back->bytes, o.bytes, 6));
    EXPECT_STREQ(L"embedded", back->one.name);
    XmlKitReleaseStruct(h);
}

TEST(XmlKit, OutsideTextIsCheckedAndCountsFollowWhatWasRead) {
    struct Case {
        const char* text;
        int rc;
    };
    const Case cases[] = {
        {"", kXmlKitBadText},
        {"<Outer><count>1</count>", kXmlKitBadText},
        {"<Other/>", kXmlKitBadText},
        {"<!DOCTYPE Outer [<!ENTITY e \"x\">]><Outer><count>&e;</count></Outer>", kXmlKitBadText},
        {"<Outer><items><Unknown/></items></Outer>", kXmlKitBadText},
        {"<Outer><count>1000</count><items><Inner><value>5</value></Inner></items><unknownField>1</unknownField></"
         "Outer>",
         0},
    };
    for (const Case& c : cases) {
        void* h = nullptr;
        EXPECT_EQ(c.rc, FromText(c.text, &h)) << c.text;
        if (c.rc == 0) {
            void* rec = nullptr;
            DWORD size = 0;
            ASSERT_EQ(0, XmlKitGetStructBuffer(h, &rec, &size));
            // The count is the number of members built, not the number the text claimed.
            EXPECT_EQ(1u, static_cast<const Outer*>(rec)->count);
            EXPECT_EQ(5u, static_cast<const Outer*>(rec)->items[0].value);
        }
        XmlKitReleaseStruct(h);
    }
    void* h = nullptr;
    const std::string ok = "<Outer/>";
    EXPECT_EQ(kXmlKitBadDescription,
              XmlKitXmlTextToStruct(Resources, 3, 2, L"Outer", reinterpret_cast<const BYTE*>(ok.data()),
                                    static_cast<DWORD>(ok.size()), &h));
    EXPECT_EQ(kXmlKitBadDescription,
              XmlKitXmlTextToStruct(Resources, 9, 2, L"Outer", reinterpret_cast<const BYTE*>(ok.data()),
                                    static_cast<DWORD>(ok.size()), &h));
    wchar_t message[64];
    EXPECT_EQ(0, XmlKitGetLastErrorText(message, 64));
    EXPECT_NE(L'\0', message[0]);
}

}  // namespace
