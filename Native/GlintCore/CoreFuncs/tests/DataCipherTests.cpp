/*
 * Checks the cipher functions at three levels and the digest functions beside them. Handles
 * encrypt raw bytes in steps; blobs put a 128-byte header before the same cipher text and take the
 * pass phrase from a machine setting; the text form wraps the result in Base64 without padding
 * characters. Encryption and decryption work in place, and one length variable carries the input
 * size in and the result or needed size out, so the tests set it again before reusing it. The pass
 * phrase setting outlives a test, so blob and text tests set it first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Base64.h"
#include "CipherTools.h"
#include "HostServices/DataCipher.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // Three characters hold the two digits and the terminating zero.
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// No terminating zero is added: "secret" gives 12 bytes.
std::vector<uint8_t> Utf16(const std::wstring& s) {
    const std::string b = ToUtf16LeBytes(s);
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Null brings the built-in pass phrase back into use, as the default pass phrase test confirms.
void SetPassPhraseSetting(const wchar_t* value) {
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, value);
}

// Known answers, computed apart from this code: the key with Python's hashlib
// (MD5 of the UTF-16LE pass phrase, then MD5(0x36-pad ^ h) || MD5(0x5C-pad ^ h)),
// the cipher text with "openssl enc -aes-256-cbc -K <key> -iv 0".
struct KnownAnswer {
    const wchar_t* passPhrase;
    std::vector<uint8_t> plain;
    const char* cipherHex;
};

const KnownAnswer& TestPassHello() {
    static const KnownAnswer k{
        L"TestPass", {'H', 'e', 'l', 'l', 'o', ',', ' ', 'N', 'o', 'x', '!'}, "83eea1df94124761bf7528d56532126f"};
    return k;
}

}  // namespace

TEST(CipherHandles, KnownAnswersAndStepwiseChaining) {
    const KnownAnswer& k = TestPassHello();
    void* h = QxCryptInitW(k.passPhrase);
    ASSERT_NE(nullptr, h);
    uint8_t buf[64] = {};
    std::memcpy(buf, k.plain.data(), k.plain.size());
    DWORD len = static_cast<DWORD>(k.plain.size());
    DWORD need = len;
    // Without a buffer the call just reports the size: 11 bytes are padded to one block of 16.
    ASSERT_EQ(0, QxEncrypt(h, nullptr, &need, 0, 1));
    EXPECT_EQ(16u, need);
    ASSERT_EQ(0, QxEncrypt(h, buf, &len, sizeof buf, 1));
    EXPECT_EQ(k.cipherHex, ToHex(buf, len));
    ASSERT_EQ(0, QxDecrypt(h, buf, &len, 1));
    EXPECT_EQ(k.plain, std::vector<uint8_t>(buf, buf + len));

    // One 16-byte block, in two steps: the chaining state carries over.
    const std::string expect = "9a93008cd15dd4fd2cb7b2a23d1a97a5ac52b3c9f4d9157ae2e4d93f6d7e4e98";
    std::memcpy(buf, "0123456789abcdef", 16);
    len = 16;
    // A non-final step adds no padding, so 16 bytes in give 16 bytes out. The empty final step
    // then writes one block of padding alone, which makes 32 bytes. Its value depends on the first
    // block, so a chain restarted between the calls would miss the expected text.
    ASSERT_EQ(0, QxEncrypt(h, buf, &len, sizeof buf, 0));
    DWORD tail = 0;
    ASSERT_EQ(0, QxEncrypt(h, buf + 16, &tail, sizeof buf - 16, 1));
    EXPECT_EQ(expect, ToHex(buf, 32));
    len = 16;
    ASSERT_EQ(0, QxDecrypt(h, buf, &len, 0));
    tail = 16;
    ASSERT_EQ(0, QxDecrypt(h, buf + 16, &tail, 1));
    // The last block held nothing but padding, so the final step yields no bytes.
    EXPECT_EQ(0u, tail);
    EXPECT_EQ(0, std::memcmp(buf, "0123456789abcdef", 16));

    // A non-final step takes whole blocks; a final one must fit the buffer.
    len = 5;
    // 5 bytes are not a whole block, and only a final step may pad them.
    EXPECT_EQ(-2, QxEncrypt(h, buf, &len, sizeof buf, 0));
    len = 16;
    // A final step over 16 bytes needs 32 with its padding, more than the 16 offered.
    EXPECT_EQ(-2, QxEncrypt(h, buf, &len, 16, 1));
    len = 15;
    // Cipher text must come in whole blocks when decrypting, even in the final step.
    EXPECT_EQ(-5, QxDecrypt(h, buf, &len, 1));
    EXPECT_EQ(-1, QxEncrypt(nullptr, buf, &len, sizeof buf, 1));
    EXPECT_EQ(-1, QxEncrypt(h, buf, nullptr, sizeof buf, 1));
    EXPECT_EQ(-1, QxDecrypt(h, nullptr, &len, 1));
    EXPECT_EQ(0, QxCryptClose(h));
    // Closing a null handle counts as success, so clean-up code needs no check of its own.
    EXPECT_EQ(0, QxCryptClose(nullptr));

    // The ANSI form reads the same pass phrase.
    h = QxCryptInitA("TestPass");
    ASSERT_NE(nullptr, h);
    std::memcpy(buf, k.plain.data(), k.plain.size());
    len = static_cast<DWORD>(k.plain.size());
    ASSERT_EQ(0, QxEncrypt(h, buf, &len, sizeof buf, 1));
    EXPECT_EQ(k.cipherHex, ToHex(buf, len));
    QxCryptClose(h);
}

TEST(CipherBlob, FormatSizesAndKnownAnswerOfTheDefaultPassPhrase) {
    SetPassPhraseSetting(nullptr);
    DWORD len = 10;
    EXPECT_EQ(0, QxEncryptData(nullptr, &len, 0));
    // 128 bytes of header and one padded block of 16.
    EXPECT_EQ(144u, len);
    EXPECT_EQ(-1, QxEncryptData(nullptr, nullptr, 0));

    struct SizeCase {
        DWORD plain, blob;
    };
    // The blob size is 128 + (plain / 16 + 1) * 16. With 15 bytes that is 144, but 16 bytes
    // already need a further block for the padding and give 160; 100 bytes give 128 + 112 = 240.
    for (const SizeCase c :
         {SizeCase{1, 144}, SizeCase{15, 144}, SizeCase{16, 160}, SizeCase{17, 160}, SizeCase{100, 240}}) {
        std::vector<uint8_t> buf(c.blob, 0x5A);
        DWORD n = c.plain;
        // The capacity is exactly the blob size, so this also proves that no spare room is
        // demanded.
        ASSERT_EQ(0, QxEncryptData(buf.data(), &n, c.blob)) << c.plain;
        EXPECT_EQ(c.blob, n);
        CipherBlobHeader h;
        // Copied out instead of cast, so the byte buffer needs no particular alignment.
        std::memcpy(&h, buf.data(), sizeof h);
        EXPECT_EQ(0x5178454Eu, h.magic);
        EXPECT_EQ(0x20090710u, h.version);
        EXPECT_EQ(24u, h.providerType);
        EXPECT_EQ(0x6610u, h.algorithmId);
        EXPECT_EQ(c.plain, h.plainLength);
        // The five header fields take 20 bytes; the remaining 108 up to the cipher text at offset
        // 128 must be zero.
        EXPECT_EQ(std::vector<uint8_t>(108, 0), std::vector<uint8_t>(buf.begin() + 20, buf.begin() + 128));
        EXPECT_EQ(0, QxDecryptData(buf.data(), &n));
        EXPECT_EQ(c.plain, n);
        // Decryption moves the plain text to the start of the buffer, over the header.
        EXPECT_EQ(std::vector<uint8_t>(c.plain, 0x5A), std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }

    // "secret" as UTF-16 under the built-in pass phrase.
    std::vector<uint8_t> plain = Utf16(L"secret");
    std::vector<uint8_t> buf(144);
    std::memcpy(buf.data(), plain.data(), plain.size());
    len = static_cast<DWORD>(plain.size());
    ASSERT_EQ(0, QxEncryptData(buf.data(), &len, 144));
    // The 12 bytes of text fit one padded block, so the cipher text is the 16 bytes behind the
    // header.
    EXPECT_EQ("d29a32b700130e4f7be5637a302e26a1", ToHex(buf.data() + 128, 16));
    EXPECT_EQ(kBuiltInCipherPassPhrase, GetDefaultCipherPassPhrase());
}

TEST(CipherBlob, PassPhraseComesFromTheSetting) {
    const KnownAnswer& k = TestPassHello();
    SetPassPhraseSetting(L"TestPass");
    std::vector<uint8_t> buf(144);
    std::memcpy(buf.data(), k.plain.data(), k.plain.size());
    DWORD len = static_cast<DWORD>(k.plain.size());
    ASSERT_EQ(0, QxEncryptData(buf.data(), &len, 144));
    // This is the answer the handle functions give for the same pass phrase, so both ways share
    // one key derivation and one cipher.
    EXPECT_EQ(k.cipherHex, ToHex(buf.data() + 128, 16));
    std::vector<uint8_t> written = buf;

    // Another pass phrase cannot read it, and the blob stays as it was.
    SetPassPhraseSetting(nullptr);
    DWORD n = len;
    // The failed call must change neither blob nor length, since the same buffer is decrypted
    // again below once the right pass phrase is back.
    EXPECT_EQ(-11, QxDecryptData(buf.data(), &n));
    EXPECT_EQ(written, buf);
    EXPECT_EQ(len, n);
    SetPassPhraseSetting(L"TestPass");
    EXPECT_EQ(0, QxDecryptData(buf.data(), &n));
    EXPECT_EQ(k.plain, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    SetPassPhraseSetting(nullptr);
}

TEST(CipherBlob, BadArgumentsShapesAndCapacities) {
    SetPassPhraseSetting(nullptr);
    std::vector<uint8_t> buf(200, 1);
    DWORD len = 0;
    EXPECT_EQ(-1, QxEncryptData(buf.data(), &len, 200));
    len = 201;
    // The plain length may not exceed the stated capacity: 201 against 200 is a bad argument,
    // unlike the -16 below for a blob that does not fit.
    EXPECT_EQ(-1, QxEncryptData(buf.data(), &len, 200));
    // The blob would not fit: the needed size comes back, nothing is written.
    std::vector<uint8_t> small(150, 7);
    len = 20;
    EXPECT_EQ(-16, QxEncryptData(small.data(), &len, 150));
    // 20 bytes need two blocks, so 128 + 32 = 160.
    EXPECT_EQ(160u, len);
    EXPECT_EQ(std::vector<uint8_t>(150, 7), small);

    len = 20;
    ASSERT_EQ(0, QxEncryptData(buf.data(), &len, 200));
    const std::vector<uint8_t> blob(buf.begin(), buf.begin() + len);

    EXPECT_EQ(-1, QxDecryptData(nullptr, &len));
    EXPECT_EQ(-1, QxDecryptData(buf.data(), nullptr));
    // Anything not shaped like a blob is refused before it is read.
    for (DWORD bad : {0u, 16u, 127u, 128u, 143u, 150u, 161u}) {
        std::vector<uint8_t> b = blob;
        // The buffer grows for 161 so that the stated length stays inside it, and it is not cut
        // for the smaller ones: the length alone is what is wrong.
        b.resize(std::max<size_t>(b.size(), bad));
        DWORD n = bad;
        EXPECT_EQ(-2, QxDecryptData(b.data(), &n)) << bad;
        EXPECT_EQ(bad, n);
    }
    // These offsets are the magic, version, provider type and algorithm fields. One flipped bit in
    // any of them must be refused with the buffer unchanged.
    for (size_t field : {0u, 4u, 8u, 12u}) {
        std::vector<uint8_t> b = blob;
        b[field] ^= 1;
        const std::vector<uint8_t> before = b;
        DWORD n = static_cast<DWORD>(b.size());
        EXPECT_EQ(-2, QxDecryptData(b.data(), &n)) << field;
        EXPECT_EQ(before, b);
    }
    // Damaged cipher text fails the padding check (or, rarely, gives other bytes).
    std::vector<uint8_t> b = blob;
    // Changing the last cipher block garbles the whole last plain block, which holds 4 bytes of
    // text and 12 of padding. Should the padding still look valid by chance, the text must at
    // least differ from the twenty bytes of 1.
    b[b.size() - 1] ^= 0x80;
    DWORD n = static_cast<DWORD>(b.size());
    const int rc = QxDecryptData(b.data(), &n);
    EXPECT_TRUE(rc == -11 ||
                (rc == 0 && std::vector<uint8_t>(b.begin(), b.begin() + n) != std::vector<uint8_t>(20, 1)));
}

TEST(CipherBlob, OpensslDecryptsTheBlobWithAnIndependentlyDerivedKey) {
    if (!nox_test::CipherToolsInstalled()) GTEST_SKIP() << "needs /usr/bin/python3 and openssl";
    SetPassPhraseSetting(nullptr);
    // The text mixes ASCII, umlauts and a character that takes a surrogate pair in UTF-16.
    const std::wstring text = L"Job script <xml/> \u00e4\u00f6\u00fc \U0001F510 end";
    std::vector<uint8_t> plain = Utf16(text);
    // 160 spare bytes cover the 128 of the header and the at most 16 of padding.
    std::vector<uint8_t> buf(plain.size() + 160);
    std::memcpy(buf.data(), plain.data(), plain.size());
    DWORD len = static_cast<DWORD>(plain.size());
    ASSERT_EQ(0, QxEncryptData(buf.data(), &len, static_cast<DWORD>(buf.size())));

    const std::string key = nox_test::DeriveCipherKeyHex(ToUtf8(kBuiltInCipherPassPhrase));
    // 64 hex digits are the 32 bytes of an AES-256 key.
    ASSERT_EQ(64u, key.size()) << key;
    std::string got;
    // The header is skipped, because openssl expects bare cipher text.
    ASSERT_TRUE(
        nox_test::OpensslDecrypt(key, std::string(reinterpret_cast<const char*>(buf.data()) + 128, len - 128), &got));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), got);
}

TEST(CipherText, EmptyTextForm) {
    SetPassPhraseSetting(nullptr);
    DWORD size = 0;
    EXPECT_FALSE(QxEncryptToString(L"", nullptr, &size));
    EXPECT_EQ(8u, GetLastError());
    // The empty text is stored as 520 zero bytes. Base64 turns these into 173 * 4 + 2 = 694
    // characters; the size query answers 696, while the finished call reports 695 including the
    // terminating zero.
    EXPECT_EQ(696u, size);
    std::vector<wchar_t> out(size);
    ASSERT_TRUE(QxEncryptToString(L"", out.data(), &size));
    EXPECT_EQ(695u, size);
    EXPECT_EQ(std::wstring(694, L'A'), std::wstring(out.data()));
    // The assignment inside the argument resets the size and yields the variable itself, so its
    // address can be passed. Null is treated like the empty text.
    ASSERT_TRUE(QxEncryptToString(nullptr, out.data(), &(size = 696)));
    EXPECT_EQ(std::wstring(694, L'A'), std::wstring(out.data()));

    std::vector<wchar_t> plain(270, L'x');
    size = 270;
    ASSERT_TRUE(QxDecryptFromString(std::wstring(694, L'A').c_str(), plain.data(), &size));
    // 520 bytes are 260 UTF-16 units. One more place is needed for the terminating zero, which is
    // why a size of 260 fails below and asks for 261.
    EXPECT_EQ(260u, size);
    for (wchar_t c : plain) EXPECT_EQ(L'\0', c);
    size = 260;
    EXPECT_FALSE(QxDecryptFromString(std::wstring(694, L'A').c_str(), plain.data(), &size));
    EXPECT_EQ(261u, size);
}

TEST(CipherText, RoundTripAndLenientDecoding) {
    SetPassPhraseSetting(nullptr);
    for (const std::wstring& text : {std::wstring(L"a"), std::wstring(L"P@ssw0rd!"), std::wstring(8, L'z'),
                                     std::wstring(L"\u00e4\u00df \U0001F510 x"), std::wstring(300, L'q')}) {
        DWORD size = 0;
        ASSERT_FALSE(QxEncryptToString(text.c_str(), nullptr, &size));
        std::vector<wchar_t> enc(size);
        ASSERT_TRUE(QxEncryptToString(text.c_str(), enc.data(), &size));
        const std::wstring form(enc.data());
        EXPECT_EQ(form.size(), size - 1);
        EXPECT_EQ(std::wstring::npos,
                  form.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
        const std::string blob = plat::Base64DecodeLenient(form.c_str());
        // This rounds 4/3 of the byte count up: 160 bytes give 642 / 3 = 214 characters, where
        // padding would make it 216.
        EXPECT_EQ(form.size(), (blob.size() * 4 + 2) / 3);  // no padding characters

        // Line breaks and "=" are skipped.
        std::wstring noisy;
        for (size_t i = 0; i < form.size(); ++i) {
            noisy += form[i];
            if (i % 64 == 63) noisy += L"\r\n";
        }
        noisy += L"==";
        for (const std::wstring& in : {form, noisy}) {
            // Room for exactly the text and its zero. On success the count leaves out the zero;
            // the needed size reported on failure includes it.
            std::vector<wchar_t> out(text.size() + 1, L'#');
            DWORD n = static_cast<DWORD>(out.size());
            ASSERT_TRUE(QxDecryptFromString(in.c_str(), out.data(), &n));
            EXPECT_EQ(text.size(), n);
            EXPECT_EQ(text, std::wstring(out.data(), n));
            EXPECT_EQ(L'\0', out[n]);
        }
        // Too small: the needed size, last error 8, nothing written past the size.
        std::vector<wchar_t> out(text.size() + 4, L'#');
        DWORD n = static_cast<DWORD>(text.size());
        EXPECT_FALSE(QxDecryptFromString(form.c_str(), out.data(), &n));
        EXPECT_EQ(8u, GetLastError());
        EXPECT_EQ(text.size() + 1, n);
        for (wchar_t c : out) EXPECT_EQ(L'#', c);
    }
}

TEST(CipherText, ForgedAndDamagedFormsAreRefused) {
    SetPassPhraseSetting(nullptr);
    std::vector<wchar_t> out(600, L'#');
    DWORD size;
    EXPECT_FALSE(QxDecryptFromString(L"", out.data(), &(size = 600)));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(QxDecryptFromString(nullptr, out.data(), &(size = 600)));
    EXPECT_FALSE(QxDecryptFromString(L"QQ", out.data(), nullptr));
    EXPECT_FALSE(QxEncryptToString(L"x", out.data(), nullptr));
    EXPECT_EQ(87u, GetLastError());

    // Payloads that start with a zero byte but are not the empty-text form:
    // once they were handed back as plain text.
    const std::vector<std::vector<uint8_t>> forged = {
        {0, 'h', 0, 'i', 0},           // plain bytes behind a zero
        std::vector<uint8_t>(519, 0),  // one byte short
        std::vector<uint8_t>(522, 0),  // two bytes long
        [] {
            std::vector<uint8_t> v(520, 0);
            v[300] = 'x';
            return v;
        }(),
    };
    for (const auto& payload : forged) {
        const std::wstring form = plat::Base64Encode(payload.data(), payload.size(), false);
        size = 600;
        std::fill(out.begin(), out.end(), L'#');
        EXPECT_FALSE(QxDecryptFromString(form.c_str(), out.data(), &size)) << payload.size();
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
        EXPECT_EQ(L'#', out[0]);
    }
    // A text without any Base64 character, and a payload that is not a blob.
    EXPECT_FALSE(QxDecryptFromString(L"!!!", out.data(), &(size = 600)));
    EXPECT_FALSE(QxDecryptFromString(L"QUJDRA", out.data(), &(size = 600)));
}

TEST(Digests, Md5TextsAndCryptoLayerHashes) {
    std::wstring s = L"keep";
    // A null text leaves the output string as it was.
    QxCalcStringMD5(nullptr, s);
    EXPECT_EQ(L"keep", s);
    // This digest covers 8 bytes, three UTF-16 units and the zero. QxGetHashStr below covers the 6
    // bytes of the text alone, so the two differ for the same input.
    QxCalcStringMD5(L"abc", s);
    EXPECT_EQ(L"0325b2bc5bc6ecfbac751818498ece3f", s);  // with the terminating zero
    CalcMD5Hex(L"abc", s);
    EXPECT_EQ(L"0325b2bc5bc6ecfbac751818498ece3f", s);

    wchar_t buf[40];
    DWORD size = 40;
    ASSERT_EQ(0u, QxGetHashStr(L"abc", buf, &size));
    EXPECT_STREQ(L"ce1473cf80c6b3fda8e3dfc006adc315", buf);  // without it
    // 32 digits need 33 places with the terminating zero.
    size = 32;
    EXPECT_EQ(8u, QxGetHashStr(L"abc", buf, &size));
    EXPECT_EQ(33u, size);
    EXPECT_EQ(87u, QxGetHashStr(L"", buf, &size));
    EXPECT_EQ(87u, QxGetHashStr(L"abc", buf, nullptr));

    std::wstring h1, h2, h3;
    ASSERT_EQ(0u, QxGetHashValueStringForStr(L"password", h1));
    ASSERT_EQ(0u, QxGetHashValueStringForStr(L"password", h2));
    ASSERT_EQ(0u, QxGetHashValueStringForStr(L"Password", h3));
    EXPECT_FALSE(h1.empty());
    EXPECT_EQ(h1, h2);
    EXPECT_NE(h1, h3);
    // The string form hashes the UTF-16LE text with its terminator.
    std::string bytes = ToUtf16LeBytes(L"password");
    bytes.append(2, '\0');
    std::wstring hb;
    ASSERT_EQ(0u, QxGetHashValueStringForBin(bytes.data(), static_cast<DWORD>(bytes.size()), hb));
    EXPECT_EQ(h1, hb);
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetHashValueStringForStr(nullptr, hb));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetHashValueStringForBin(bytes.data(), 0, hb));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetHashValueStringForBin(nullptr, 4, hb));
}
