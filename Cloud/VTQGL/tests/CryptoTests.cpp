// The cipher wrapper: chunk cipher, password hash and credential strings
// through CryptoLayer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CloudTestHome.h"
#include "Crypto/Crypto.h"

namespace {

using CryptoTest = CloudHomeTest;

TEST_F(CryptoTest, ChunkCipherRoundTripsAnyLength) {
    CCrypto c;
    ASSERT_EQ(0, c.Init(CGLLog::Instance(), CCrypto::ChunkParam(1, 3, L"file password")));
    EXPECT_EQ(16u, c.BlockSize());
    // The lengths sit on both sides of a 16-byte block edge, and 0 stands for a chunk without any
    // content, which must still seal and open.
    for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 33u, 4096u}) {
        std::string plain(n, '\0');
        for (uint32_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 13);
        std::unique_ptr<uint8_t[]> sealed, opened;
        uint32_t sealedLength = 0, openedLength = 0;
        ASSERT_EQ(0, c.EncryptData(reinterpret_cast<const uint8_t*>(plain.data()), n, sealed, &sealedLength)) << n;
        // Padding is added even when the text fills its blocks exactly, so the length steps up at
        // each multiple of 16: 15 bytes give (0 + 1) * 16 + 32 = 48, while 16 bytes give (1 + 1) *
        // 16 + 32 = 64. An empty chunk also takes 48.
        EXPECT_EQ((n / 16 + 1) * 16 + 32, sealedLength) << n;  // IV, padded text, tag
        ASSERT_EQ(0, c.DecryptData(sealed.get(), sealedLength, opened, &openedLength)) << n;
        ASSERT_EQ(n, openedLength);
        EXPECT_EQ(0, std::memcmp(plain.data(), opened.get(), n));
    }
    // Another password cannot read it: 30.
    std::unique_ptr<uint8_t[]> sealed, opened;
    uint32_t sealedLength = 0, openedLength = 0;
    ASSERT_EQ(0, c.EncryptData(reinterpret_cast<const uint8_t*>("abc"), 3, sealed, &sealedLength));
    CCrypto other;
    ASSERT_EQ(0, other.Init(CGLLog::Instance(), CCrypto::ChunkParam(1, 3, L"other")));
    EXPECT_EQ(30, other.DecryptData(sealed.get(), sealedLength, opened, &openedLength));
    EXPECT_TRUE(LogHas(L"CCrypto:DecryptData. Failed to DecryptData"));
}

TEST_F(CryptoTest, WithoutAnInstanceEveryOperationAnswers418) {
    CCrypto c;
    std::unique_ptr<uint8_t[]> out;
    uint32_t n = 0;
    EXPECT_EQ(418, c.EncryptData(reinterpret_cast<const uint8_t*>("x"), 1, out, &n));
    // One byte is no possible sealed length, yet the answer is 418 and not the 30 of a failed
    // decryption: the lack of an instance is found before the data is looked at.
    EXPECT_EQ(418, c.DecryptData(reinterpret_cast<const uint8_t*>("x"), 1, out, &n));
    // A record CryptoLayer makes no object for (first number 0).
    EXPECT_EQ(418, c.Init(CGLLog::Instance(), CCryptoParam(0, 1, 1, 3, 1, 1, L"p")));
    EXPECT_TRUE(LogHas(L"CCrypto:Init failed"));
    EXPECT_FALSE(c.HasInstance());
    EXPECT_EQ(418, c.EncryptData(reinterpret_cast<const uint8_t*>("x"), 1, out, &n));
    // Releasing after a failed Init succeeds, so a caller can clean up without asking HasInstance
    // first.
    EXPECT_EQ(0, c.Release());
}

TEST_F(CryptoTest, PasswordHashIsStableAndEmptyForAnEmptyPassword) {
    std::wstring a, b, other;
    EXPECT_EQ(0, CCrypto::CreateHashValue(CGLLog::Instance(), L"", &a));
    EXPECT_EQ(L"", a);
    ASSERT_EQ(0, CCrypto::CreateHashValue(CGLLog::Instance(), L"password", &a));
    ASSERT_EQ(0, CCrypto::CreateHashValue(CGLLog::Instance(), L"password", &b));
    ASSERT_EQ(0, CCrypto::CreateHashValue(CGLLog::Instance(), L"Password", &other));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(std::wstring::npos, a.find(L"password"));
    // The library's pass phrase is a setting; another one gives other hashes.
    SetConfig("[VTQ_CONFIG]\nCryptoPassPhrase=another phrase\n");
    // The setting is changed after hashes have already been made in this process, so the new
    // phrase must take effect without a restart. A stored hash matches only under the phrase it
    // was made with.
    EXPECT_EQ(L"another phrase", GetLibraryPassPhrase());
    ASSERT_EQ(0, CCrypto::CreateHashValue(CGLLog::Instance(), L"password", &b));
    EXPECT_NE(a, b);
}

TEST_F(CryptoTest, CredentialStringsRoundTripThroughTheirTextForm) {
    std::wstring text, plain;
    EXPECT_EQ(0, CCrypto::EncryptString(CGLLog::Instance(), L"", &text));
    EXPECT_EQ(L"", text);
    EXPECT_EQ(0, CCrypto::DecryptString(CGLLog::Instance(), L"", &plain));
    EXPECT_EQ(L"", plain);
    for (const std::wstring& secret :
         std::vector<std::wstring>{L"abcde", L"secret key \u00e9\u4e2d", std::wstring(300, L'k')}) {
        ASSERT_EQ(0, CCrypto::EncryptString(CGLLog::Instance(), secret, &text));
        EXPECT_EQ(std::wstring::npos, text.find(secret));
        ASSERT_EQ(0, CCrypto::DecryptString(CGLLog::Instance(), text, &plain));
        EXPECT_EQ(secret, plain);
    }
    // The asterisk is outside the base64 alphabet. Undecodable text answers the same 30 as text
    // that was altered, so callers cannot tell the two apart by the code.
    EXPECT_EQ(30, CCrypto::DecryptString(CGLLog::Instance(), L"not*base64!", &plain));
    ASSERT_EQ(0, CCrypto::EncryptString(CGLLog::Instance(), L"abcde", &text));
    // One character in the middle is exchanged, with B standing in when it already is A, so the
    // text differs in every run. Its length and alphabet stay valid, which leaves the change
    // itself as the reason for the 30.
    text[text.size() / 2] = text[text.size() / 2] == L'A' ? L'B' : L'A';
    EXPECT_EQ(30, CCrypto::DecryptString(CGLLog::Instance(), text, &plain));
}

}  // namespace
