// The encodings of the library's files: golden bytes of the stream and buffer
// forms, failures on cut and damaged input, date-time text and GUID order.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "CloudTestHome.h"
#include "Serialize/Serialization.h"

namespace {

class SerializationTest : public CloudHomeTest {
protected:
    std::wstring FilePath(const char* name) const { return plat::FromUtf8(m_home) + L"\\" + plat::FromUtf8(name); }

    // The bytes a writer puts into a new file through a stream.
    std::string Written(const std::function<int(CFileStream*)>& write) {
        std::wstring path = FilePath("written.bin");
        {
            std::unique_ptr<CFileStream> s;
            EXPECT_EQ(0u, CFileStream::Open(path, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &s));
            EXPECT_EQ(0, write(s.get()));
        }
        return nox_test::ReadHostFile(m_home + "/written.bin");
    }
    // A stream reading the given bytes.
    std::unique_ptr<CFileStream> Reading(const std::string& bytes) {
        nox_test::WriteHostFile(m_home + "/read.bin", bytes);
        std::unique_ptr<CFileStream> s;
        EXPECT_EQ(0u, CFileStream::Open(FilePath("read.bin"), plat::OpenMode::Read(), &s));
        return s;
    }
};

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST_F(SerializationTest, StreamAndBufferFormsWriteTheGoldenBytes) {
    struct Case {
        const char* what;
        std::function<int(CFileStream*)> stream;
        std::function<size_t(uint8_t*)> buffer;  // null: no buffer form
        std::string golden;
    };
    const std::vector<Case> cases = {
        {"empty string", [](CFileStream* s) { return WriteString(s, L""); },
         [](uint8_t* b) { return PutString(b, L""); }, "02 00 00 00 00 00"},
        {"xy", [](CFileStream* s) { return WriteString(s, L"xy"); }, [](uint8_t* b) { return PutString(b, L"xy"); },
         "06 00 00 00 78 00 79 00 00 00"},
        {"UINT32", [](CFileStream* s) { return WriteUINT32(s, 0x01020304); },
         [](uint8_t* b) { return PutUINT32(b, 0x01020304); }, "04 03 02 01"},
        {"UINT16", nullptr, [](uint8_t* b) { return PutUINT16(b, 0xBEEF); }, "ef be"},
        {"BYTE", [](CFileStream* s) { return WriteValue<uint8_t>(s, 0x7F); },
         [](uint8_t* b) { return PutBYTE(b, 0x7F); }, "7f"},
        {"UINT64", [](CFileStream* s) { return WriteUINT64(s, 0x0102030405060708ull); },
         [](uint8_t* b) { return PutUINT64(b, 0x0102030405060708ull); }, "08 07 06 05 04 03 02 01"},
        {"long -2", [](CFileStream* s) { return WriteLong(s, -2); }, nullptr, "fe ff ff ff"},
        {"INT64 -1", [](CFileStream* s) { return WriteINT64(s, -1); }, nullptr, "ff ff ff ff ff ff ff ff"},
        {"DateTime", [](CFileStream* s) { return WriteDateTime(s, 1394384700); }, nullptr, "3c 9f 1c 53 00 00 00 00"},
        {"DOUBLE 1.0", [](CFileStream* s) { return WriteDOUBLE(s, 1.0); }, nullptr, "00 00 00 00 00 00 f0 3f"},
        {"ByteArray", [](CFileStream* s) { return WriteByteArray(s, "\x01\x02\x03", 3); },
         [](uint8_t* b) { return PutBytes(b, "\x01\x02\x03", 3); }, "01 02 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stream) {
            EXPECT_EQ(c.golden, Hex(Written(c.stream)));
        }
        if (c.buffer) {
            uint8_t buffer[64] = {};
            size_t used = c.buffer(buffer);
            EXPECT_EQ(c.golden, Hex(std::string(reinterpret_cast<char*>(buffer), used)));
        }
    }
    EXPECT_EQ(6u, GetStringSize(L""));
    EXPECT_EQ(10u, GetStringSize(L"xy"));
}

TEST_F(SerializationTest, StringReadsFollowTheStoredLengthAndRefuseDamage) {
    struct Case {
        const char* what;
        std::string stored;
        uint32_t bound;  // 0: the unbounded reader
        int result;
        std::wstring value;
        const wchar_t* logLine;  // null: nothing logged
    };
    std::string units2047;
    for (int i = 0; i < 2047; ++i) units2047 += std::string("a\0", 2);
    std::string length4096 = Bytes({0x00, 0x10, 0, 0}) + units2047 + std::string(2, '\0');
    std::string length4098 = Bytes({0x02, 0x10, 0, 0}) + std::string(4098, 'a');
    const std::vector<Case> cases = {
        {"empty", Bytes({2, 0, 0, 0, 0, 0}), 0, 0, L"", nullptr},
        {"xy", Bytes({6, 0, 0, 0, 'x', 0, 'y', 0, 0, 0}), 0, 0, L"xy", nullptr},
        {"units after a NUL are dropped", Bytes({8, 0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0}), 0, 0, L"a", nullptr},
        {"no NUL at all", Bytes({4, 0, 0, 0, 'a', 0, 'b', 0}), 0, 0, L"ab", nullptr},
        {"odd length drops its last byte", Bytes({5, 0, 0, 0, 'a', 0, 'b', 0, 'c'}), 0, 0, L"ab", nullptr},
        {"stored length 0", Bytes({0, 0, 0, 0}), 0, 1, L"", L"Unable to Deserialize string: 0"},
        {"cut inside the length", Bytes({6, 0}), 0, 1, L"", L"Unable to Deserialize string: 0"},
        {"cut inside the text", Bytes({6, 0, 0, 0, 'x', 0}), 0, 1, L"", L"Unable to Deserialize string: 0"},
        {"damaged huge length", Bytes({0xF0, 0xFF, 0xFF, 0x7F, 'x', 0, 0, 0}), 0, 1, L"",
         L"Unable to Deserialize string: 0"},
        {"bound 4096 takes 4096", length4096, 4096, 0, std::wstring(2047, L'a'), nullptr},
        {"bound 4096 refuses 4098", length4098, 4096, 1, L"", L"Greater than expected length"},
        {"negative length", Bytes({0xFE, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu, 1, L"", L"Greater than expected length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = Reading(c.stored);
        std::wstring value = L"old";
        int rc = c.bound ? ReadStringBounded(stream.get(), &value, c.bound) : ReadString(stream.get(), &value);
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.value, value);
        if (c.logLine) {
            EXPECT_TRUE(LogHas(c.logLine)) << c.what;
        }

        // The buffer form reads the same bytes the same way (it has no bound).
        if (c.bound == 0) {
            std::wstring fromBuffer = L"old";
            size_t used = GetString(&fromBuffer, reinterpret_cast<const uint8_t*>(c.stored.data()), c.stored.size());
            EXPECT_EQ(c.result == 0 ? c.stored.size() : 0u, used);
            EXPECT_EQ(c.value, fromBuffer);
        }
    }
}

TEST_F(SerializationTest, FixedWidthReadersFailAtTheEndWithTheirMessage) {
    auto stream = Reading(Bytes({1, 2}));
    uint32_t value = 0;
    EXPECT_EQ(1, ReadUINT32(stream.get(), &value));
    EXPECT_TRUE(LogHas(L" :Unable to Deserialize UINT32: 0"));

    auto exact = Reading(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    uint64_t wide = 0;
    EXPECT_EQ(0, ReadUINT64(exact.get(), &wide));
    EXPECT_EQ(0x0807060504030201ull, wide);
    uint8_t small = 0;
    EXPECT_EQ(0, ReadValue(exact.get(), &small));
    EXPECT_EQ(9, small);
    int64_t time = 0;
    EXPECT_EQ(1, ReadDateTime(exact.get(), &time));
    EXPECT_TRUE(LogHas(L"Unable to Deserialize DateTime: 0"));

    char none[1];
    EXPECT_EQ(0, ReadByteArray(exact.get(), none, 0));
    EXPECT_EQ(-1, ReadByteArray(exact.get(), none, 1));
    EXPECT_TRUE(LogHas(L"Unable to Deserialize ByteArray: 0"));
}

TEST_F(SerializationTest, BufferReadersNeverPassTheEndOfTheBuffer) {
    const uint8_t bytes[] = {6, 0, 0, 0, 'x', 0, 'y', 0, 0, 0};
    uint32_t u32 = 7;
    uint64_t u64 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    std::wstring text;
    EXPECT_EQ(4u, GetUINT32(&u32, bytes, 4));
    EXPECT_EQ(6u, u32);
    EXPECT_EQ(0u, GetUINT32(&u32, bytes, 3));
    EXPECT_EQ(0u, GetUINT64(&u64, bytes, 7));
    EXPECT_EQ(2u, GetUINT16(&u16, bytes, 2));
    EXPECT_EQ(0u, GetBYTE(&u8, bytes, 0));
    EXPECT_EQ(0u, GetBytes(&u64, bytes, 8, 7));
    EXPECT_EQ(10u, GetString(&text, bytes, sizeof bytes));
    EXPECT_EQ(L"xy", text);
    // The stored length promises 6 bytes; the buffer ends one early.
    EXPECT_EQ(0u, GetString(&text, bytes, sizeof bytes - 1));
    EXPECT_EQ(L"", text);
}

TEST(DateTimeText, FormatsAndParsesUtcSeconds) {
    const std::map<int64_t, std::wstring> golden = {
        {0, L"1970-01-01T00:00:00"},         {1394384700, L"2014-03-09T17:05:00"},
        {946684799, L"1999-12-31T23:59:59"}, {2147483648, L"2038-01-19T03:14:08"},
        {951782400, L"2000-02-29T00:00:00"}, {253402300799, L"9999-12-31T23:59:59"},
    };
    for (const auto& [time, text] : golden) {
        std::wstring formatted;
        EXPECT_EQ(0, convertTime_tToXMLDateTime(time, &formatted));
        EXPECT_EQ(text, formatted);
        EXPECT_EQ(19u, formatted.size());
        int64_t parsed = -1;
        EXPECT_EQ(0, convertXMLDateTimeToTime_t(text, &parsed));
        EXPECT_EQ(time, parsed) << formatted;
    }
    std::wstring text = L"left";
    EXPECT_EQ(22, convertTime_tToXMLDateTime(-1, &text));
    EXPECT_EQ(L"", text);
    int64_t time = 5;
    EXPECT_EQ(22, convertXMLDateTimeToTime_t(L"2014-03-09", &time));
    EXPECT_EQ(22, convertXMLDateTimeToTime_t(L"2014-13-09T00:00:00", &time));
    EXPECT_EQ(5, time);
}

TEST(GuidOrder, ComparesTheSixteenBytesInMemoryOrder) {
    GUID a{}, b{};
    a.Data1 = 0x00000001;  // first byte in memory 0x01, textual order would look at the whole Data1
    b.Data1 = 0x00000100;  // first byte 0x00
    EXPECT_TRUE(GuidLess(b, a));
    EXPECT_FALSE(GuidLess(a, b));
    EXPECT_FALSE(GuidLess(a, a));
    GUID c{}, d{};
    c.Data4[7] = 0x80;  // unsigned bytes: 0x80 is above 0x7F
    d.Data4[7] = 0x7F;
    EXPECT_TRUE(GuidLess(d, c));
}

}  // namespace
