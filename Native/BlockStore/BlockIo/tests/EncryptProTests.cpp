/*
 * Checks the encryption wrapper through its public calls: Init derives the pass phrase and a first
 * cipher from an ENC_INFO plus an optional suffix, then Encrypt and Decrypt work on whole 16-byte
 * blocks. Decrypt is told the type and algorithm of the data, so one object can read data written
 * under other settings, and the tests follow this through CipherCount. Results are 0 for success
 * and 1 for failure; the detail of a failure goes to the log, which the failure test searches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "BlockIo/EncryptPro.h"
#include "BsLogText.h"
#include "Compress/tests/TestBytes.h"

namespace {

using Bytes = std::vector<BYTE>;
using bs_test::RandomBytes;

ENC_INFO Settings(const std::u16string& pass, uint16_t type, uint8_t alg) {
    ENC_INFO info{};
    // At most 24 UTF-16 units of two bytes are copied: "secret" takes 12 bytes and the zeroed
    // struct ends it, while 24 units leave no terminator.
    std::memcpy(info.wszPassword, pass.data(), std::min<size_t>(pass.size(), 24) * 2);
    info.usEncType = type;
    info.ucEncAlg = alg;
    return info;
}

Bytes Encrypt(CEncryptPro& e, const Bytes& plain, DWORD* result) {
    Bytes out(plain.size());
    // Goes in as the capacity of the output buffer and comes back as the length produced, to which
    // the result is then cut.
    DWORD len = static_cast<DWORD>(out.size());
    *result = e.Encrypt(plain.data(), static_cast<DWORD>(plain.size()), out.data(), &len);
    out.resize(len);
    return out;
}

Bytes Decrypt(CEncryptPro& e, const Bytes& cipher, DWORD type, DWORD alg, DWORD* result) {
    Bytes out(cipher.size());
    DWORD len = static_cast<DWORD>(out.size());
    *result = e.Decrypt(cipher.data(), static_cast<DWORD>(cipher.size()), out.data(), &len, type, alg);
    out.resize(len);
    return out;
}

}  // namespace

TEST(EncryptProTest, EncryptsWholeBlocksInPlaceOfTheirLengthAndDecryptsThemBack) {
    CEncryptPro e;
    EXPECT_EQ(0u, e.GetBlockSize());
    ASSERT_EQ(0u, e.Init(Settings(u"secret", 1, 3), L"NOX"));
    EXPECT_EQ(16u, e.GetBlockSize());
    ASSERT_NE(nullptr, e.Param());
    EXPECT_EQ(L"secretNOX", e.Param()->m_strPassPhrase);
    const DWORD expected[6] = {1, 1, 1, 3, 3, 0};
    EXPECT_EQ(0, std::memcmp(expected, e.Param()->m_dwParam, sizeof expected));

    // 21840 bytes are 1365 blocks of 16, so no partial block is left over.
    const Bytes plain = RandomBytes(21840, 1);
    // 9 is neither success nor failure, so the check below proves that the call set the result.
    DWORD r = 9;
    const Bytes cipher = Encrypt(e, plain, &r);
    ASSERT_EQ(0u, r);
    EXPECT_EQ(plain.size(), cipher.size());
    EXPECT_NE(plain, cipher);
    EXPECT_EQ(plain, Decrypt(e, cipher, 1, 3, &r));
    EXPECT_EQ(0u, r);

    // Another object with the same pass phrase and suffix reads it; another suffix does not.
    CEncryptPro same, other;
    ASSERT_EQ(0u, same.Init(Settings(u"secret", 1, 3), L"NOX"));
    ASSERT_EQ(0u, other.Init(Settings(u"secret", 1, 3), L"XON"));
    EXPECT_EQ(plain, Decrypt(same, cipher, 1, 3, &r));
    EXPECT_NE(plain, Decrypt(other, cipher, 1, 3, &r));
}

TEST(EncryptProTest, ABlockOfAnotherPairGetsItsOwnCipherOnceWithTheSamePassPhrase) {
    CEncryptPro writer;
    ASSERT_EQ(0u, writer.Init(Settings(u"pw", 2, 5), nullptr));
    DWORD r;
    const Bytes plain = RandomBytes(4096, 2);
    const Bytes cipher = Encrypt(writer, plain, &r);
    ASSERT_EQ(0u, r);

    CEncryptPro reader;
    // The reader's own pair is 1/3 but the data carries 2/5, so the first Decrypt has to add a
    // second cipher from the same pass phrase.
    ASSERT_EQ(0u, reader.Init(Settings(u"pw", 1, 3), nullptr));
    EXPECT_EQ(1u, reader.CipherCount());
    EXPECT_EQ(plain, Decrypt(reader, cipher, 2, 5, &r));
    EXPECT_EQ(2u, reader.CipherCount());
    EXPECT_EQ(plain, Decrypt(reader, cipher, 2, 5, &r));
    EXPECT_EQ(2u, reader.CipherCount()) << "the next block of that pair reuses it";
    EXPECT_EQ(16u, reader.GetBlockSize()) << "the current settings stay";
    reader.Release();
    EXPECT_EQ(0u, reader.CipherCount());
}

TEST(EncryptProTest, FailuresAreLoggedAndReportedAsOne) {
    const size_t mark = BsLogText().size();
    CEncryptPro e;
    BYTE buf[32] = {};
    DWORD len = 32;
    // 32 bytes are two whole blocks, so the missing Init is what makes these calls fail.
    EXPECT_EQ(1u, e.Encrypt(buf, 32, buf, &len));
    EXPECT_EQ(1u, e.Decrypt(buf, 32, buf, &len, 1, 3));

    // Type 0 means "not encrypted": the cipher layer makes no object for it.
    EXPECT_EQ(1u, e.Init(Settings(u"pw", 0, 3), nullptr));
    EXPECT_EQ(0u, e.CipherCount());

    ASSERT_EQ(0u, e.Init(Settings(u"pw", 300, 3), nullptr)) << "an invalid type is only logged";
    len = 0;
    EXPECT_EQ(1u, e.Encrypt(buf, 32, buf, &len));
    // The length is in-out, so it is set again before the next call; 20 bytes leave a remainder of
    // 4 after one block.
    len = 32;
    EXPECT_EQ(1u, e.Encrypt(buf, 20, buf, &len)) << "not a whole number of cipher blocks";
    len = 32;
    EXPECT_EQ(1u, e.Decrypt(buf, 20, buf, &len, 300, 3));

    const std::wstring log = BsLogSince(mark);
    EXPECT_NE(std::wstring::npos, log.find(L"CEncryptPro::Encrypt(")) << log;
    EXPECT_NE(std::wstring::npos, log.find(L"):Encrypt wrapper not init!"));
    EXPECT_NE(std::wstring::npos, log.find(L"):Decrypt wrapper not init!"));
    EXPECT_NE(std::wstring::npos, log.find(L"):Failed to init encryption wrapper instance!"));
    EXPECT_NE(std::wstring::npos, log.find(L"):Invalid encrypt type or algorithm type!"));
    // The position is kept so that the search for "|32|0" starts at this message and cannot match
    // earlier log text.
    const size_t invalid = log.find(L"):Invalid encrypt parameter :");
    ASSERT_NE(std::wstring::npos, invalid);
    EXPECT_NE(std::wstring::npos, log.find(L"|32|0", invalid)) << "source|destination|length|destination length";
    EXPECT_NE(std::wstring::npos, log.find(L"):Failed to encrypt data! return :-1493172211"));
    EXPECT_NE(std::wstring::npos, log.find(L"):Failed to decrypt data! return :-1493172211"));
}

TEST(EncryptProTest, APassPhraseFieldWithoutTerminatorIsReadOnlyWithinItsField) {
    ENC_INFO info{};
    for (auto& c : info.wszPassword) c = u'x';
    info.usEncType = 1;
    info.ucEncAlg = 3;
    // The type and algorithm follow the field: they must not join the pass phrase.
    CEncryptPro e;
    ASSERT_EQ(0u, e.Init(info, nullptr));
    // Exactly 24 characters are expected, since a null suffix adds nothing.
    EXPECT_EQ(std::wstring(24, L'x'), e.Param()->m_strPassPhrase);
}
