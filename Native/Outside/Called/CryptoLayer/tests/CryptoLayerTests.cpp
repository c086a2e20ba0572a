/*
 * Exercises the cipher, hash and text-form calls through the factory, and checks the results
 * against values computed separately with OpenSSL. Helpers in the unnamed namespace build records,
 * make repeatable test bytes, run the two-call size protocol and derive the documented key
 * material without using the library's own derivation. The two format tests then hand the same
 * material to the openssl command line tool, and skip that last part when the tool is absent.
 * Other tests cover sizes, refusals, overlap, damage, threads, vtable order and keys across many
 * records.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CryptoLayer.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Holds one cipher object for a scope. The interface's destructor is protected, so the object
// can't be deleted here and goes back through the factory. The member initializers run before the
// constructor body, so obj and err have defined values when the factory is called.
struct Instance {
    explicit Instance(const CCryptoParam& p) { obj = ICryptoWrapFactory::CryptoWrapInstance(p, true, &err); }
    ~Instance() { ICryptoWrapFactory::ReleaseCryptoWrapInstance(&obj); }
    ICryptoWrapperInterface* operator->() { return obj; }
    ICryptoWrapperInterface* obj = nullptr;
    LONG err = -1;
};

// The records the engine's callers pass.
CCryptoParam BlockParam(const std::wstring& pass) { return CCryptoParam(1, 1, 1, 3, 3, 0, pass); }
// Differs from BlockParam only in the sixth number (1 instead of 0), which is enough to give
// another key for the same pass phrase.
CCryptoParam KeyStoreParam(const std::wstring& pass) { return CCryptoParam(1, 1, 1, 3, 3, 1, pass); }
CCryptoParam HashParam() { return CCryptoParam(1, 0, 0, 0, 3, 0, L""); }

// The same length and seed give the same bytes on every run, so a failure can be repeated. Only
// the low 8 bits of each 32-bit random number are kept.
Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// Two-call protocol: ask for the size, then run into a buffer of that size.
LONG Crypt(ICryptoWrapperInterface* c, bool encrypt, const Bytes& in, BOOL final, Bytes* out) {
    DWORD size = 0;
    LONG r = encrypt ? c->EncryptData(in.data(), static_cast<DWORD>(in.size()), nullptr, &size, final)
                     : c->DecryptData(in.data(), static_cast<DWORD>(in.size()), nullptr, &size, final);
    // Any other result ends the call here with out untouched. That covers errors, and also
    // success: opening a sealed empty plain text needs 0 bytes, so the size query itself returns
    // CRYPTO_S_OK.
    if (r != CRYPTO_E_MORE_DATA) return r;
    out->assign(size, 0);
    r = encrypt ? c->EncryptData(in.data(), static_cast<DWORD>(in.size()), out->data(), &size, final)
                : c->DecryptData(in.data(), static_cast<DWORD>(in.size()), out->data(), &size, final);
    // The second call stores the number of bytes written in size, so the buffer is trimmed to the
    // real length.
    if (r == CRYPTO_S_OK) out->resize(size);
    return r;
}

// Gives the pass phrase as UTF-16LE, two bytes per character with the low byte first: U+00E9
// becomes E9 00. No terminator is added, because a terminator would change the derived key.
std::string PassBytes(const std::wstring& pass) {
    std::string b;
    for (wchar_t c : pass) {  // test pass phrases are in the BMP
        b.push_back(static_cast<char>(c & 0xFF));
        b.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return b;
}

// Two lower-case digits per byte. The loop variable is unsigned char because a negative plain char
// would be widened with its sign and print as more than two digits.
std::string Hex(const std::string& bytes) {
    std::string s;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

// The key material as the header documents it, computed here independently.
Bytes Material(const CCryptoParam& p) {
    std::string salt = "CryptoLayer.key.v1";
    // Each number goes in as four bytes, low byte first, so 17 becomes 11 00 00 00. The finished
    // salt has 18 + 24 = 42 bytes.
    for (DWORD v : p.m_dwParam)
        for (int i = 0; i < 4; ++i) salt.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    const std::string pass = PassBytes(p.m_strPassPhrase);
    unsigned char seed[32];
    EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   100000, EVP_sha256(), 32, seed));
    // HKDF-Expand by the RFC: T(i) = HMAC(seed, T(i-1) | info | i).
    Bytes m;
    std::string t;
    // T(0) is the empty string and the counter starts at 1. The loop runs three times, taking m to
    // 32, 64 and then 96 bytes.
    for (unsigned char i = 1; m.size() < 80; ++i) {
        const std::string msg = t + "CryptoLayer.key.v1" + std::string(1, static_cast<char>(i));
        unsigned char out[32];
        unsigned int n = 0;
        HMAC(EVP_sha256(), seed, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
        // The length is given explicitly because the digest is binary and may contain zero bytes.
        t.assign(reinterpret_cast<const char*>(out), 32);
        m.insert(m.end(), out, out + 32);
    }
    // Drops the last 16 of the 96 bytes produced, as HKDF does when the wanted length is not a
    // multiple of 32.
    m.resize(80);
    return m;
}

// The block form computed in-process from the documented key material.
Bytes ReferenceBlockForm(const Bytes& m, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes ref(plain.size());
    int n = 0;
    // The input must be whole 16-byte blocks. With padding off, EVP_EncryptUpdate then delivers
    // all of the output and no final call is needed. The IV starts at byte 64 of the material.
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, m.data(), m.data() + 64) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, ref.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // EXPECT is used because an ASSERT would return without a value, which a function returning
    // Bytes can't do. The context is already freed at this point.
    EXPECT_TRUE(ok);
    return ref;
}

bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// Returns what the command wrote to standard output, or an empty string if it couldn't be started.
// The exit status is not passed on, so callers check the length of the text instead.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// a following command reads it.
void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// A file that can't be opened gives an empty result, which then fails the caller's comparison.
Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string HexOf(const unsigned char* p, size_t n) { return Hex(std::string(reinterpret_cast<const char*>(p), n)); }

}  // namespace

TEST(CryptoLayerTest, FactoryRefusesARecordWithoutEncryptionAndReleasesToNull) {
    LONG err = 0;
    ICryptoWrapperInterface* none = ICryptoWrapFactory::CryptoWrapInstance(CCryptoParam(), true, &err);
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(CRYPTO_E_NOT_SUPPORTED, err);

    // err still holds the refusal from the first call, so finding CRYPTO_S_OK afterwards shows
    // that the factory writes it on success too.
    ICryptoWrapperInterface* c = ICryptoWrapFactory::CryptoWrapInstance(BlockParam(L"pw"), true, &err);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(CRYPTO_S_OK, err);
    CCryptoParam copy;
    EXPECT_EQ(CRYPTO_S_OK, c->GetCryptoParam(copy));
    EXPECT_EQ(L"pw", copy.m_strPassPhrase);
    EXPECT_EQ(3u, copy.m_dwParam[4]);
    DWORD bs = 0;
    // An algorithm number is passed here, and the answer is still 16.
    EXPECT_EQ(CRYPTO_S_OK, c->GetAlgorithmBlockSize(&bs, 0x30001));
    EXPECT_EQ(16u, bs);
    ICryptoWrapFactory::ReleaseCryptoWrapInstance(&c);
    EXPECT_EQ(nullptr, c);
    ICryptoWrapFactory::ReleaseCryptoWrapInstance(&c);  // null: nothing
    ICryptoWrapFactory::ReleaseCryptoWrapInstance(nullptr);
}

// Callers reach the operations by slot: EncryptData and DecryptData follow the
// first operation, CreateHashForString is the fourth.
TEST(CryptoLayerTest, OperationsSitInTheirVirtualSlots) {
    // Reads the slot out of a pointer to member function. In the Itanium C++ ABI such a pointer is
    // two words, and for a virtual function the first is 1 plus the byte offset in the vtable.
    // With 8-byte pointers a value of 17 means (17 - 1) / 8 = slot 2.
    auto slot = [](auto memberPointer) {
        struct Rep {
            uintptr_t ptr;
            ptrdiff_t adj;
        } rep;
        static_assert(sizeof(memberPointer) == sizeof(Rep));
        std::memcpy(&rep, &memberPointer, sizeof rep);
        EXPECT_EQ(1u, rep.ptr & 1) << "not a virtual function";
        return (rep.ptr - 1) / sizeof(void*);
    };
    using I = ICryptoWrapperInterface;
    // Slots follow the order of declaration in the interface, so a virtual function inserted
    // before or between these would shift the later ones and fail here.
    EXPECT_EQ(0u, slot(&I::GetCryptoParam));
    EXPECT_EQ(1u, slot(&I::EncryptData));
    EXPECT_EQ(2u, slot(&I::DecryptData));
    // The cast picks the virtual overload that takes the string by reference. The overload taking
    // a pointer has the same name but is not virtual and has no slot.
    EXPECT_EQ(3u, slot(static_cast<LONG (I::*)(const void*, DWORD, std::wstring&, DWORD)>(&I::CreateHashForString)));
    EXPECT_EQ(4u, slot(&I::GetAlgorithmBlockSize));
}

TEST(CryptoLayerTest, BlockFormKeepsTheLengthAndRoundTripsInPlace) {
    Instance c(BlockParam(L"secret"));
    ASSERT_NE(nullptr, c.obj);
    // All lengths are multiples of 16: 1, 16, 1365 and 4096 blocks.
    for (size_t len : {16u, 256u, 21840u, 65536u}) {
        const Bytes plain = RandomBytes(len, static_cast<unsigned>(len));
        Bytes buf = plain;
        DWORD outLen = static_cast<DWORD>(len);
        // Input and output are the same buffer. outLen is passed by value as the input length and
        // by address as the capacity, so the call can overwrite it without changing its own input
        // length.
        ASSERT_EQ(CRYPTO_S_OK, c->EncryptData(buf.data(), outLen, buf.data(), &outLen, 0));
        EXPECT_EQ(len, outLen);
        EXPECT_NE(plain, buf);
        ASSERT_EQ(CRYPTO_S_OK, c->DecryptData(buf.data(), outLen, buf.data(), &outLen, 0));
        EXPECT_EQ(len, outLen);
        EXPECT_EQ(plain, buf);
    }
}

TEST(CryptoLayerTest, BlockFormRefusesBadLengthsAndReportsTheSizeItNeeds) {
    Instance c(BlockParam(L"secret"));
    Bytes in(48, 7), out(48);
    DWORD outLen = 48;
    // The capacity of 48 would be enough, so only the length can cause the refusal: 47 is not a
    // multiple of 16, and zero is refused as well.
    EXPECT_EQ(CRYPTO_E_INVALID_DATA, c->EncryptData(in.data(), 47, out.data(), &outLen, 0));
    EXPECT_EQ(CRYPTO_E_INVALID_DATA, c->EncryptData(in.data(), 0, out.data(), &outLen, 0));
    EXPECT_EQ(CRYPTO_E_INVALID_DATA, c->DecryptData(in.data(), 20, out.data(), &outLen, 0));
    // A capacity of 32 is too small for 48 bytes, and the call replaces it with the length needed.
    outLen = 32;
    EXPECT_EQ(CRYPTO_E_MORE_DATA, c->EncryptData(in.data(), 48, out.data(), &outLen, 0));
    EXPECT_EQ(48u, outLen);
    EXPECT_EQ(CRYPTO_E_INVALID_PARAMETER, c->EncryptData(in.data(), 48, out.data(), nullptr, 0));
    outLen = 48;
    // The input covers bytes 0 to 31 and the output would cover 16 to 47, so they share bytes 16
    // to 31 while both stay inside the 48-byte buffer.
    EXPECT_EQ(CRYPTO_E_INVALID_PARAMETER, c->EncryptData(in.data(), 32, in.data() + 16, &outLen, 0))
        << "partly overlapping buffers";
}

// The block form is plain AES-256-CBC with the documented key and IV: the
// openssl tool, given the documented key material, produces the same bytes.
TEST(CryptoLayerTest, BlockFormIsWhatTheHeaderDocuments) {
    // The accented character makes the pass phrase depend on the UTF-16LE encoding, and the mixed
    // numbers show up in the salt in their order.
    const CCryptoParam p(17, 1, 1, 4, 3, 0, L"Pass phrase\u00e9xy");
    Instance c(p);
    const Bytes plain = RandomBytes(4096, 3);
    Bytes ours;
    ASSERT_EQ(CRYPTO_S_OK, Crypt(c.obj, true, plain, 0, &ours));
    const Bytes m = Material(p);

    // Checked before the tool is looked for, so the format is still verified on a machine without
    // openssl.
    EXPECT_EQ(ReferenceBlockForm(m, plain), ours);

    if (!HaveOpenssl()) GTEST_SKIP() << "openssl tool not installed";
    const std::string dir = nox_test::MakeTempFolder("enc");
    WriteFile(dir + "/plain", plain);
    // The label followed by the numbers 17, 1, 1, 4, 3, 0 as little-endian hexadecimal. It is
    // written out by hand, so it must change together with the record above.
    const std::string salt = Hex("CryptoLayer.key.v1") +
                             "11000000010000000100000004000000"
                             "0300000000000000";
    // Reduces the tool's output to bare lower-case digits, dropping separators and line ends, so
    // that it can be compared with HexOf.
    auto hexOnly = [](const std::string& text) {
        std::string h;
        for (char ch : text) {
            if (std::isxdigit(static_cast<unsigned char>(ch))) h.push_back(static_cast<char>(std::tolower(ch)));
        }
        return h;
    };
    // The pass phrase goes in as hexadecimal because its UTF-16LE form contains zero bytes, which
    // a command argument can't carry.
    const std::string seed = hexOnly(
        RunCommand("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + Hex(PassBytes(p.m_strPassPhrase)) +
                   " -kdfopt hexsalt:" + salt + " -kdfopt iter:100000 PBKDF2"));
    // 32 bytes make 64 digits. A failed command gives some other length and stops the test here.
    ASSERT_EQ(64u, seed.size());
    // The seed already serves as the pseudorandom key, so only the expand half of HKDF is run.
    const std::string material = hexOnly(
        RunCommand("openssl kdf -keylen 80 -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + seed +
                   " -kdfopt hexinfo:" + Hex("CryptoLayer.key.v1") + " HKDF"));
    ASSERT_EQ(160u, material.size());
    EXPECT_EQ(HexOf(m.data(), m.size()), material);
    // Two digits stand for one byte: digits 0 to 63 are the AES key and digits 128 to 159 are the
    // IV at bytes 64 to 79. Without -nopad the tool would add a block to the 4096 bytes.
    ASSERT_EQ(0, std::system(("openssl enc -aes-256-cbc -nopad -K " + material.substr(0, 64) + " -iv " +
                              material.substr(128, 32) + " -in " + dir + "/plain -out " + dir + "/cipher")
                                 .c_str()));
    EXPECT_EQ(ours, ReadFile(dir + "/cipher"));
}

// A job opens one object per file: derived keys are kept for the process.
// More pass phrases than that table holds, in one order and then the other,
// must each give the key the header documents, whether it was kept, dropped
// and derived again, or never kept.
TEST(CryptoLayerTest, KeysStayRightAcrossMorePassPhrasesThanTheProcessKeeps) {
    const Bytes plain = RandomBytes(32, 5);
    // Makes a new object for every call, so a key can't simply be left over in the object from an
    // earlier call.
    auto cipherOf = [&](const CCryptoParam& p) {
        Instance c(p);
        Bytes out;
        EXPECT_EQ(CRYPTO_S_OK, Crypt(c.obj, true, plain, 0, &out));
        return out;
    };
    std::vector<CCryptoParam> params;
    // The phrases take indexes 0 to 39. The three records added after them are 40, 41 and 42,
    // which the comparisons below rely on.
    for (int i = 0; i < 40; ++i) params.push_back(BlockParam(L"phrase " + std::to_wstring(i)));
    params.push_back(BlockParam(L"phrase 1"));                      // a repeat
    params.push_back(CCryptoParam(1, 1, 1, 3, 3, 1, L"phrase 1"));  // same phrase, another record
    params.push_back(BlockParam(L"phrase 1\u00e9"));                // one more unit
    std::vector<Bytes> first;
    for (const auto& p : params) first.push_back(cipherOf(p));
    // The index is unsigned, so it is tested before it is decremented: the body sees 42 down to 0
    // and the loop ends without a wrapped index being used.
    for (size_t i = params.size(); i-- > 0;) EXPECT_EQ(first[i], cipherOf(params[i])) << i;
    EXPECT_EQ(first[1], first[40]);
    EXPECT_NE(first[1], first[41]);
    EXPECT_NE(first[1], first[42]);
    // Agreement between the two passes would not reveal a key that is wrong both times, so three
    // records are also compared with the documented derivation. Each comparison costs another
    // 100,000 iterations.
    for (size_t i : {size_t{0}, size_t{41}, size_t{42}}) {
        EXPECT_EQ(ReferenceBlockForm(Material(params[i]), plain), first[i]) << i;
    }
}

TEST(CryptoLayerTest, SealedFormSizesFollowThePaddingRule) {
    Instance c(KeyStoreParam(L"admin:pw"));
    // The sealed size is 16 * (len / 16 + 1) + 32. For 46 bytes that is 16 * 3 + 32 = 80, and for
    // 16 bytes, which take a whole extra padding block, 16 * 2 + 32 = 64.
    const struct { DWORD plain, sealed; } cases[] = {{0, 48}, {1, 48}, {15, 48}, {16, 64}, {46, 80}, {238, 272}};
    for (const auto& tc : cases) {
        const Bytes plain = RandomBytes(tc.plain, tc.plain);
        DWORD size = 0;
        EXPECT_EQ(CRYPTO_E_MORE_DATA, c->EncryptData(plain.data(), tc.plain, nullptr, &size, 1));
        EXPECT_EQ(tc.sealed, size) << tc.plain;
        Bytes sealed, back;
        ASSERT_EQ(CRYPTO_S_OK, Crypt(c.obj, true, plain, 1, &sealed));
        EXPECT_EQ(tc.sealed, sealed.size());
        // The decrypt size query tells the exact plain length.
        size = 0;
        // An empty plain text needs 0 bytes, which a capacity of 0 satisfies, so the query
        // succeeds even with a null output.
        EXPECT_EQ(tc.plain ? CRYPTO_E_MORE_DATA : CRYPTO_S_OK,
                  c->DecryptData(sealed.data(), tc.sealed, nullptr, &size, 1));
        EXPECT_EQ(tc.plain, size);
        ASSERT_EQ(CRYPTO_S_OK, Crypt(c.obj, false, sealed, 1, &back));
        EXPECT_EQ(plain, back);
    }
}

TEST(CryptoLayerTest, SealedFormRefusesAWrongPassPhraseOrRecordAndAnyDamage) {
    const Bytes plain = RandomBytes(100, 9);
    Bytes sealed, back;
    {
        Instance c(KeyStoreParam(L"right"));
        ASSERT_EQ(CRYPTO_S_OK, Crypt(c.obj, true, plain, 1, &sealed));
        Bytes again;
        ASSERT_EQ(CRYPTO_S_OK, Crypt(c.obj, true, plain, 1, &again));
        EXPECT_NE(sealed, again) << "every sealing takes a new IV";
    }
    Instance wrong(KeyStoreParam(L"wrong"));
    // The tag is already checked during the size query, so the refusal comes from the first of the
    // two calls and back stays untouched.
    EXPECT_EQ(CRYPTO_E_AUTH_FAILED, Crypt(wrong.obj, false, sealed, 1, &back));
    // The pass phrase is right and only the fifth number differs, 1 instead of 3.
    Instance otherRecord(CCryptoParam(1, 1, 1, 3, 1, 1, L"right"));
    EXPECT_EQ(CRYPTO_E_AUTH_FAILED, Crypt(otherRecord.obj, false, sealed, 1, &back));

    Instance right(KeyStoreParam(L"right"));
    // One position in each part of the 144 sealed bytes: 0 lies in the IV, 20 in the cipher text
    // and 143 in the tag.
    for (size_t pos : {size_t{0}, size_t{20}, sealed.size() - 1}) {
        Bytes damaged = sealed;
        damaged[pos] ^= 0x01;
        EXPECT_EQ(CRYPTO_E_AUTH_FAILED, Crypt(right.obj, false, damaged, 1, &back)) << pos;
    }
    // The remaining 128 bytes still have a possible sealed length, but the last cipher block now
    // sits where the tag is expected.
    Bytes cut(sealed.begin(), sealed.end() - 16);
    EXPECT_NE(CRYPTO_S_OK, Crypt(right.obj, false, cut, 1, &back));
    Bytes out(200);
    DWORD outLen = 200;
    // The smallest sealed form is 48 bytes (IV, one block, tag), so 47 is refused for its length
    // and not for its tag.
    EXPECT_EQ(CRYPTO_E_INVALID_DATA, right->DecryptData(sealed.data(), 47, out.data(), &outLen, 1));
    // The same object still opens the intact data after all the refusals.
    ASSERT_EQ(CRYPTO_S_OK, Crypt(right.obj, false, sealed, 1, &back));
    EXPECT_EQ(plain, back);
}

// The sealed form checked with the openssl tool: the tag is HMAC-SHA256 over
// IV and cipher text, and the cipher text is AES-256-CBC with PKCS#7 padding.
TEST(CryptoLayerTest, SealedFormIsWhatTheHeaderDocuments) {
    const CCryptoParam p = KeyStoreParam(L"master");
    Instance c(p);
    const Bytes plain = RandomBytes(77, 5);
    Bytes sealed;
    ASSERT_EQ(CRYPTO_S_OK, Crypt(c.obj, true, plain, 1, &sealed));
    // 77 bytes are padded to 80, between the 16-byte IV and the 16-byte tag.
    ASSERT_EQ(16u + 80u + 16u, sealed.size());
    const Bytes m = Material(p);
    unsigned char tag[32];
    unsigned int tagLen = 0;
    // Bytes 32 to 63 of the material are the HMAC key, and the first 96 sealed bytes are the IV
    // and the cipher text. Only the first 16 of the 32 digest bytes are stored, so only those are
    // compared.
    HMAC(EVP_sha256(), m.data() + 32, 32, sealed.data(), 96, tag, &tagLen);
    EXPECT_EQ(0, std::memcmp(tag, sealed.data() + 96, 16));

    if (!HaveOpenssl()) GTEST_SKIP() << "openssl tool not installed";
    const std::string dir = nox_test::MakeTempFolder("seal");
    WriteFile(dir + "/cipher", Bytes(sealed.begin() + 16, sealed.begin() + 96));
    // Padding is left on here, so the tool itself removes the 3 padding bytes. The IV comes from
    // the sealed data, not from the key material.
    ASSERT_EQ(0, std::system(("openssl enc -d -aes-256-cbc -K " + HexOf(m.data(), 32) + " -iv " +
                              HexOf(sealed.data(), 16) + " -in " + dir + "/cipher -out " + dir + "/plain")
                                 .c_str()));
    EXPECT_EQ(plain, ReadFile(dir + "/plain"));
}

TEST(CryptoLayerTest, OneObjectServesManyThreadsAtOnce) {
    // This object is not called before the threads start, so its first use happens on several
    // threads at once. The expected bytes come from a separate object.
    Instance c(BlockParam(L"threads"));
    const Bytes plain = RandomBytes(21840, 11);
    Bytes expected;
    {
        Instance ref(BlockParam(L"threads"));
        ASSERT_EQ(CRYPTO_S_OK, Crypt(ref.obj, true, plain, 0, &expected));
    }
    std::vector<std::thread> threads;
    // One int per thread. A vector of bool packs its elements into shared bytes, and writing
    // neighbours from different threads would be a data race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            int good = 1;
            for (int i = 0; i < 20; ++i) {
                Bytes out(plain.size()), back(plain.size());
                DWORD n = static_cast<DWORD>(plain.size());
                good &= c->EncryptData(plain.data(), n, out.data(), &n, 0) == CRYPTO_S_OK && out == expected;
                good &= c->DecryptData(out.data(), n, back.data(), &n, 0) == CRYPTO_S_OK && back == plain;
                Bytes sealed, opened;
                // Each sealing has a random IV, so the sealed bytes can't be compared with a fixed
                // result and are opened again instead.
                good &= Crypt(c.obj, true, plain, 1, &sealed) == CRYPTO_S_OK;
                good &= Crypt(c.obj, false, sealed, 1, &opened) == CRYPTO_S_OK && opened == plain;
            }
            ok[t] = good;
        });
    }
    // The results may only be read once every thread has finished writing them.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(1, ok[t]) << t;
}

TEST(CryptoLayerTest, HashTextIsStableAndDependsOnDataAndPassPhrase) {
    const std::u16string pw = u"Password1";
    // 9 characters and the terminator, two bytes each, make 20 bytes.
    const DWORD bytes = static_cast<DWORD>((pw.size() + 1) * 2);  // with the terminator, as backups store it
    std::wstring h1, h2, h3, h4;
    {
        Instance c(HashParam());
        ASSERT_EQ(CRYPTO_S_OK, c->CreateHashForString(pw.c_str(), bytes, h1, 0));
        ASSERT_EQ(CRYPTO_S_OK, c->GetHashData(pw.c_str(), bytes, h3, 3));
        // Leaves out the terminator, so 18 bytes are hashed and the text must differ. Passing the
        // string's address goes through the overload that takes a pointer.
        ASSERT_EQ(CRYPTO_S_OK, c->CreateHashForString(pw.c_str(), bytes - 2, &h4, 0));
    }
    {
        Instance c(HashParam());  // another object, the same answer
        ASSERT_EQ(CRYPTO_S_OK, c->CreateHashForString(pw.c_str(), bytes, h2, 0));
    }
    EXPECT_EQ(64u, h1.size());
    EXPECT_EQ(std::wstring::npos, h1.find_first_not_of(L"0123456789abcdef"));
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(h1, h3);
    EXPECT_NE(h1, h4);

    std::wstring keyed;
    // These numbers also differ from HashParam, but the expected text below is built from the data
    // and the pass phrase alone.
    Instance k(CCryptoParam(1, 1, 1, 3, 1, 3, L"!@#$%^&*"));
    ASSERT_EQ(CRYPTO_S_OK, k->CreateHashForString(pw.c_str(), bytes, keyed, 3));
    EXPECT_NE(h1, keyed);

    // Independently: PBKDF2 over the data's SHA-256 with the documented salt.
    const std::string salt = std::string("CryptoLayer.hash.v1") + PassBytes(L"!@#$%^&*");
    unsigned char pre[32], d[32];
    // The data is first reduced to 32 bytes, and that binary digest, not its hexadecimal text, is
    // the PBKDF2 password.
    SHA256(reinterpret_cast<const unsigned char*>(pw.c_str()), bytes, pre);
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pre), 32,
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   100000, EVP_sha256(), 32, d));
    std::wstring expected;
    for (char ch : HexOf(d, 32)) expected.push_back(static_cast<wchar_t>(ch));
    EXPECT_EQ(expected, keyed);
}

TEST(CryptoLayerTest, TextFormsRoundTripWithTheSizeProtocol) {
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 31u, 64u}) {
        const Bytes data = RandomBytes(len, static_cast<unsigned>(len) + 100);
        DWORD chars = 0;
        // Even empty data needs room for the terminator, so the query reports CRYPTO_E_MORE_DATA
        // for every length, including 0.
        ASSERT_EQ(CRYPTO_E_MORE_DATA, ICryptoWrapFactory::Binary2StringW(nullptr, &chars, data.data(),
                                                                         static_cast<DWORD>(len), CRYPT_FORM_BASE64));
        // Every started group of 3 bytes gives 4 characters, plus the terminator: 4 bytes need 2 *
        // 4 + 1 = 9.
        EXPECT_EQ((len + 2) / 3 * 4 + 1, chars);
        std::vector<wchar_t> text(chars);
        ASSERT_EQ(CRYPTO_S_OK, ICryptoWrapFactory::Binary2StringW(text.data(), &chars, data.data(),
                                                                  static_cast<DWORD>(len), CRYPT_FORM_BASE64));
        // After a successful write the count leaves out the terminator, so it is one less than the
        // capacity asked for.
        EXPECT_EQ((len + 2) / 3 * 4, chars);
        EXPECT_EQ(L'\0', text[chars]);

        DWORD bytes = 0;
        // Unlike the sealed size query, a null output gives CRYPTO_E_MORE_DATA here even when 0
        // bytes are needed.
        ASSERT_EQ(CRYPTO_E_MORE_DATA, ICryptoWrapFactory::WString2Binary(nullptr, &bytes, text.data(), chars,
                                                                         CRYPT_FORM_BASE64_ANY, nullptr, nullptr));
        EXPECT_EQ(len, bytes);
        // The spare byte gives the empty case a real output pointer, so the second call is not
        // taken for another size query.
        Bytes back(bytes + 1);
        // Starts at a value other than 0, so the check of skip below shows that the call wrote it.
        DWORD skip = 9, flags = 9;
        bytes = static_cast<DWORD>(back.size());
        ASSERT_EQ(CRYPTO_S_OK, ICryptoWrapFactory::WString2Binary(back.data(), &bytes, text.data(), chars,
                                                                  CRYPT_FORM_BASE64_ANY, &skip, &flags));
        back.resize(bytes);
        EXPECT_EQ(data, back);
        EXPECT_EQ(0u, skip);
    }
    // Known value; line breaks and missing padding are read too.
    const unsigned char foo[] = {'f', 'o', 'o', 'b'};
    wchar_t text[16];
    DWORD chars = 16;
    ASSERT_EQ(CRYPTO_S_OK, ICryptoWrapFactory::Binary2StringW(text, &chars, foo, 4, CRYPT_FORM_BASE64));
    EXPECT_EQ(std::wstring(L"Zm9vYg=="), std::wstring(text, chars));
    // Decodes to the same four bytes although a line break splits the text and the two padding
    // characters are absent.
    const std::wstring loose = L"Zm9v\r\nYg";
    BYTE out[8];
    DWORD n = 8;
    ASSERT_EQ(CRYPTO_S_OK, ICryptoWrapFactory::WString2Binary(out, &n, loose.c_str(), static_cast<DWORD>(loose.size()),
                                                              6, nullptr, nullptr));
    EXPECT_EQ(4u, n);
    EXPECT_EQ(0, std::memcmp(out, foo, 4));
    // The last call replaced the capacity with the 4 bytes it wrote, so it is set again before
    // each new call.
    n = 8;
    // The asterisk is neither a Base64 character nor white space, so it is refused and not
    // skipped.
    const std::wstring bad = L"Zm9v*Yg";
    EXPECT_EQ(CRYPTO_E_INVALID_DATA, ICryptoWrapFactory::WString2Binary(
                                         out, &n, bad.c_str(), static_cast<DWORD>(bad.size()), 6, nullptr, nullptr));
    chars = 16;
    // 99 is none of the defined form codes.
    EXPECT_EQ(CRYPTO_E_INVALID_PARAMETER, ICryptoWrapFactory::Binary2StringW(text, &chars, foo, 4, 99));
    chars = 16;
    ASSERT_EQ(CRYPTO_S_OK, ICryptoWrapFactory::Binary2StringW(text, &chars, foo, 4, CRYPT_FORM_HEX));
    EXPECT_EQ(std::wstring(L"666f6f62"), std::wstring(text, chars));
}
