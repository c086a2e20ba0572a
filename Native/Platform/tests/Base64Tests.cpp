#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "Base64.h"

namespace {

struct Form {
    std::string bytes;
    const wchar_t* padded;
    const wchar_t* bare;
};

// The RFC 4648 test vectors and every byte value.
const Form kForms[] = {
    {"", L"", L""},
    {"f", L"Zg==", L"Zg"},
    {"fo", L"Zm8=", L"Zm8"},
    {"foo", L"Zm9v", L"Zm9v"},
    {"foob", L"Zm9vYg==", L"Zm9vYg"},
    {"fooba", L"Zm9vYmE=", L"Zm9vYmE"},
    {"foobar", L"Zm9vYmFy", L"Zm9vYmFy"},
    {std::string("\xfb\xff\x00", 3), L"+/8A", L"+/8A"},
};

TEST(Base64, BothFormsReadBackByEitherReader) {
    for (const Form& f : kForms) {
        EXPECT_EQ(f.padded, plat::Base64Encode(f.bytes.data(), f.bytes.size(), true));
        EXPECT_EQ(f.bare, plat::Base64Encode(f.bytes.data(), f.bytes.size(), false));
        for (const wchar_t* text : {f.padded, f.bare}) {
            std::string strict;
            EXPECT_TRUE(plat::Base64Decode(text, std::wcslen(text), &strict)) << text;
            EXPECT_EQ(f.bytes, strict) << text;
            EXPECT_EQ(f.bytes, plat::Base64DecodeLenient(text)) << text;
        }
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::wstring text = plat::Base64Encode(all.data(), all.size(), true);
    std::string back;
    ASSERT_TRUE(plat::Base64Decode(text.data(), text.size(), &back));
    EXPECT_EQ(all, back);
}

TEST(Base64, StrictReaderRefusesWhatTheLenientOneSkips) {
    struct Case {
        const wchar_t* text;
        bool strictOk;
        std::string bytes;  // what the strict reader gives when it accepts
    };
    const Case cases[] = {
        {L"Zm9v\r\nYmFy", true, "foobar"},  // line breaks are blanks
        {L" Zg== ", true, "f"},
        {L"Zg==Zg", false, ""},  // data after padding
        {L"Zm9v!", false, ""},   // outside the alphabet
        {L"Zm9vY", false, ""},   // a dangling symbol
    };
    for (const Case& c : cases) {
        std::string bytes;
        EXPECT_EQ(c.strictOk, plat::Base64Decode(c.text, std::wcslen(c.text), &bytes)) << c.text;
        if (c.strictOk) {
            EXPECT_EQ(c.bytes, bytes) << c.text;
        }
    }
    EXPECT_EQ("foo", plat::Base64DecodeLenient(L"Zm9v!"));
    EXPECT_EQ(std::string("f\x06\x60", 3), plat::Base64DecodeLenient(L"Zg==Zg"));
    EXPECT_EQ("", plat::Base64DecodeLenient(nullptr));
}

}  // namespace
