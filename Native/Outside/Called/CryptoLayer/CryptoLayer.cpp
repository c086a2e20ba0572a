// The cipher objects of CryptoLayer over OpenSSL libcrypto; the format is
// described in CryptoLayer.h.
#include "CryptoLayer.h"

// The one-block SHA-256 calls (deprecated for general use in OpenSSL 3) keep
// PBKDF2 free of allocations: see Pbkdf2Sha256.
#define OPENSSL_API_COMPAT 10101
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "Base64.h"
#include "Coding.h"
#include "Text.h"

namespace {

// Starts the salt of the key derivation and is also the info text of HkdfExpand. Changing it
// changes every key, so data encrypted before could no longer be decrypted.
constexpr std::string_view kKeySalt = "CryptoLayer.key.v1";
// Differs from kKeySalt so that hashes and keys from one pass phrase come from separate
// derivations.
constexpr std::string_view kHashSalt = "CryptoLayer.hash.v1";
constexpr size_t kKeyBytes = 32;
constexpr size_t kMacKeyBytes = 32;
constexpr size_t kIvBytes = 16;
constexpr size_t kTagBytes = 16;
// 32 + 32 + 16 = 80 bytes, cut up in this order by Key, MacKey and BlockIv.
constexpr size_t kMaterialBytes = kKeyBytes + kMacKeyBytes + kIvBytes;
// The cipher library counts in int; larger calls are refused.
constexpr DWORD kMaxCallBytes = 0x7FFFFF00u;

// The AES-256-CBC implementation, fetched once: an implicit fetch on every
// call would serialise the worker threads on the library's lock.
const EVP_CIPHER* Aes256Cbc() {
    static const EVP_CIPHER* cipher = [] {
        // The fetched object is kept for the life of the process and so never freed. If the fetch
        // fails, the built-in cipher still works, at the price of a lookup on use.
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return c ? c : EVP_aes_256_cbc();
    }();
    return cipher;
}

// PBKDF2-HMAC-SHA256 (RFC 8018) with the HMAC pads hashed once: every
// iteration costs two SHA-256 compressions and allocates nothing (the
// library's generic PBKDF2 copies digest contexts through the allocator on
// every iteration).
bool Pbkdf2Sha256(const void* password, size_t passwordLen, const void* salt, size_t saltLen, unsigned iterations,
                  unsigned char* out, size_t outLen) {
    // HMAC works on a 64-byte key: a longer password is replaced by its 32-byte SHA-256, a shorter
    // one is filled up with the zeros set here.
    unsigned char key[SHA256_CBLOCK] = {};
    if (passwordLen > SHA256_CBLOCK) {
        SHA256(static_cast<const unsigned char*>(password), passwordLen, key);
    } else if (passwordLen > 0) {
        std::memcpy(key, password, passwordLen);
    }
    unsigned char pad[SHA256_CBLOCK];
    // Hash states that have taken in just the padded key. Each HMAC below starts from a copy of
    // them, so they must stay unchanged until the last block is done.
    SHA256_CTX inner0, outer0;
    for (size_t i = 0; i < sizeof(pad); ++i) pad[i] = key[i] ^ 0x36;
    SHA256_Init(&inner0);
    SHA256_Update(&inner0, pad, sizeof(pad));
    for (size_t i = 0; i < sizeof(pad); ++i) pad[i] = key[i] ^ 0x5C;
    SHA256_Init(&outer0);
    SHA256_Update(&outer0, pad, sizeof(pad));
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(pad, sizeof(pad));

    unsigned char u[SHA256_DIGEST_LENGTH], t[SHA256_DIGEST_LENGTH];
    size_t done = 0;
    // Each round gives 32 bytes and numbers itself from 1. An outLen of 40 takes two rounds, the
    // second giving 8 bytes; the 32 bytes asked for in this file take one.
    for (uint32_t block = 1; done < outLen; ++block) {
        unsigned char counter[4];
        plat::StoreBe<uint32_t>(counter, block);
        SHA256_CTX ctx = inner0;
        SHA256_Update(&ctx, salt, saltLen);
        SHA256_Update(&ctx, counter, sizeof(counter));
        SHA256_Final(u, &ctx);
        ctx = outer0;
        SHA256_Update(&ctx, u, sizeof(u));
        SHA256_Final(u, &ctx);
        std::memcpy(t, u, sizeof(t));
        // Starts at 1 because the HMAC over salt and counter above was the first iteration; with
        // iterations at 1 the loop doesn't run.
        for (unsigned j = 1; j < iterations; ++j) {
            ctx = inner0;
            SHA256_Update(&ctx, u, sizeof(u));
            SHA256_Final(u, &ctx);
            ctx = outer0;
            SHA256_Update(&ctx, u, sizeof(u));
            SHA256_Final(u, &ctx);
            // A word at a time: 4 steps instead of 32 where nothing is
            // optimised (the sanitized builds), the same bytes everywhere.
            for (size_t k = 0; k < sizeof(t); k += sizeof(uint64_t)) {
                uint64_t a, b;
                std::memcpy(&a, t + k, sizeof(a));
                std::memcpy(&b, u + k, sizeof(b));
                a ^= b;
                std::memcpy(t + k, &a, sizeof(a));
            }
        }
        const size_t take = std::min(outLen - done, sizeof(t));
        std::memcpy(out + done, t, take);
        done += take;
        OPENSSL_cleanse(&ctx, sizeof(ctx));
    }
    OPENSSL_cleanse(u, sizeof(u));
    OPENSSL_cleanse(t, sizeof(t));
    OPENSSL_cleanse(&inner0, sizeof(inner0));
    OPENSSL_cleanse(&outer0, sizeof(outer0));
    return true;
}

// The stretched derivations are slow by design (tenths of a second each),
// and a job opens one cipher object per file with the same pass phrase. Their
// results are kept for the life of the process: a bounded table whose lookup
// tag is an HMAC under a random key of this process over everything the
// derivation reads, so no pass phrase is held in it, and two inputs never
// share a tag by being cut differently (every part is length-prefixed).
class CDerivationCache {
public:
    static CDerivationCache& Instance() {
        static CDerivationCache* cache = new CDerivationCache;  // outlives every static cipher object
        return *cache;
    }

    // Gives the same bytes as Pbkdf2Sha256, from the table when the same input was derived before.
    // May be called from several threads.
    bool Derive(const void* password, size_t passwordLen, const void* salt, size_t saltLen, unsigned iterations,
                unsigned char* out, size_t outLen) {
        Tag tag{};
        // A result too long for an entry, or an input that can't be tagged, is derived without the
        // table: slower, but the same answer.
        if (outLen > kValueBytes || !TagOf(password, passwordLen, salt, saltLen, iterations, outLen, &tag)) {
            return Pbkdf2Sha256(password, passwordLen, salt, saltLen, iterations, out, outLen);
        }
        {
            // Held for the lookup only. Keeping it during the derivation would make every other
            // thread wait tenths of a second, even for results already in the table.
            std::lock_guard<std::mutex> hold(lock_);
            for (Entry& e : entries_) {
                if (e.used && CRYPTO_memcmp(e.tag.data(), tag.data(), tag.size()) == 0) {
                    // A hit renews the stamp, so entries in use are the last to be replaced.
                    e.stamp = ++clock_;
                    std::memcpy(out, e.value, outLen);
                    return true;
                }
            }
        }
        if (!Pbkdf2Sha256(password, passwordLen, salt, saltLen, iterations, out, outLen)) return false;
        // Two threads that miss on the same input both derive it and may both store it. The values
        // are equal, so a duplicate costs a slot and nothing else.
        std::lock_guard<std::mutex> hold(lock_);
        // Takes the first unused entry, else the one with the smallest stamp: with stamps 7, 3 and
        // 9 in a full table, the one stamped 3 goes.
        Entry* slot = &entries_[0];
        for (Entry& e : entries_) {
            if (!e.used) {
                slot = &e;
                break;
            }
            if (e.stamp < slot->stamp) slot = &e;
        }
        // Clears the whole value, since a shorter new one would leave the end of the old one
        // behind.
        OPENSSL_cleanse(slot->value, sizeof(slot->value));
        slot->tag = tag;
        std::memcpy(slot->value, out, outLen);
        slot->used = true;
        slot->stamp = ++clock_;
        return true;
    }

private:
    // The 33rd different input replaces the entry that was used longest ago.
    static constexpr size_t kEntries = 32;
    static constexpr size_t kValueBytes = 64;
    using Tag = std::array<unsigned char, 32>;
    struct Entry {
        Tag tag{};
        unsigned char value[kValueBytes] = {};
        // The value of clock_ at the last store or hit; larger means more recent.
        uint64_t stamp = 0;
        bool used = false;
    };

    // Without random bytes for the key, keyOk_ stays false, TagOf refuses and every derivation
    // runs in full.
    CDerivationCache() { keyOk_ = RAND_bytes(key_, sizeof(key_)) == 1; }

    bool TagOf(const void* password, size_t passwordLen, const void* salt, size_t saltLen, unsigned iterations,
               size_t outLen, Tag* tag) const {
        if (!keyOk_) return false;
        // The lengths keep the parts apart: salt "ab" with password "c" and salt "a" with password
        // "bc" would join to the same bytes without them. outLen is included so that results of
        // different lengths get entries of their own.
        std::string msg;
        auto put64 = [&msg](uint64_t v) {
            for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        put64(iterations);
        put64(outLen);
        put64(saltLen);
        msg.append(static_cast<const char*>(salt), saltLen);
        put64(passwordLen);
        msg.append(static_cast<const char*>(password), passwordLen);
        unsigned int n = 0;
        const bool ok = HMAC(EVP_sha256(), key_, sizeof(key_), reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size(), tag->data(), &n) != nullptr &&
                        n == tag->size();
        // msg holds the password in plain, so it is wiped before its memory goes back to the
        // allocator.
        OPENSSL_cleanse(msg.data(), msg.size());
        return ok;
    }

    std::mutex lock_;
    std::array<Entry, kEntries> entries_{};
    uint64_t clock_ = 0;
    unsigned char key_[32] = {};
    bool keyOk_ = false;
};

// HKDF-Expand (RFC 5869) with HMAC-SHA256: len bytes from a pseudo-random key.
bool HkdfExpand(const unsigned char* prk, size_t prkLen, std::string_view info, unsigned char* out, size_t len) {
    unsigned char t[32];
    size_t tLen = 0, done = 0;
    for (unsigned char counter = 1; done < len; ++counter) {
        // Each round hashes the output of the one before; tLen is 0 in the first, so t isn't read
        // before it is filled.
        std::string msg(reinterpret_cast<const char*>(t), tLen);
        msg.append(info);
        msg.push_back(static_cast<char>(counter));
        unsigned int n = 0;
        if (!HMAC(EVP_sha256(), prk, static_cast<int>(prkLen), reinterpret_cast<const unsigned char*>(msg.data()),
                  msg.size(), t, &n) ||
            n != sizeof(t)) {
            return false;
        }
        tLen = n;
        const size_t take = std::min(len - done, tLen);
        std::memcpy(out + done, t, take);
        done += take;
    }
    OPENSSL_cleanse(t, sizeof(t));
    return true;
}

std::string PassPhraseBytes(const std::wstring& passPhrase) { return plat::ToUtf16LeBytes(passPhrase); }

// Frees the context on every return path of RunCbc. ctx is null when the allocation failed, which
// RunCbc checks and the free call accepts.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-256-CBC pass over len bytes (padding on or off). *outLen gets the
// bytes produced. False when the library fails (for decryption with padding:
// also a bad padding).
bool RunCbc(bool encrypt, const unsigned char* key, const unsigned char* iv, bool pad, const unsigned char* in,
            size_t len, unsigned char* out, size_t* outLen) {
    CipherCtx c;
    if (!c.ctx) return false;
    if (EVP_CipherInit_ex2(c.ctx, Aes256Cbc(), key, iv, encrypt ? 1 : 0, nullptr) != 1) return false;
    EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);
    int n1 = 0, n2 = 0;
    // Skipped for empty input, where in may be null. With padding on, the final call still
    // produces one full block.
    if (len > 0 && EVP_CipherUpdate(c.ctx, out, &n1, in, static_cast<int>(len)) != 1) return false;
    if (EVP_CipherFinal_ex(c.ctx, out + n1, &n2) != 1) return false;
    *outLen = static_cast<size_t>(n1) + static_cast<size_t>(n2);
    return true;
}

std::wstring HexText(const unsigned char* data, size_t len, bool upper) {
    static const wchar_t* lower = L"0123456789abcdef";
    static const wchar_t* upperDigits = L"0123456789ABCDEF";
    const wchar_t* digits = upper ? upperDigits : lower;
    std::wstring text;
    text.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

// One cipher object for one set of parameters and one pass phrase. Calls that aren't final go
// through BlockCipher, which keeps the length; the final one is sealed with a random IV and a tag,
// so it grows. Nothing is carried from one call to the next: decryption must repeat the same cuts
// and the same bFinal values as encryption. The keys are derived on first use, so creating an
// object is cheap and the slow step is paid by the first call that needs them.
class CCryptoWrapper final : public ICryptoWrapperInterface {
public:
    explicit CCryptoWrapper(const CCryptoParam& param) : param_(param) {}
    ~CCryptoWrapper() override { OPENSSL_cleanse(material_, sizeof(material_)); }

    LONG GetCryptoParam(CCryptoParam& param) const override {
        param = param_;
        return CRYPTO_S_OK;
    }

    LONG EncryptData(const void* pIn, DWORD cbIn, void* pOut, DWORD* pcbOut, BOOL bFinal) override {
        return Transform(true, pIn, cbIn, pOut, pcbOut, bFinal);
    }

    LONG DecryptData(const void* pIn, DWORD cbIn, void* pOut, DWORD* pcbOut, BOOL bFinal) override {
        return Transform(false, pIn, cbIn, pOut, pcbOut, bFinal);
    }

    LONG CreateHashForString(const void* pData, DWORD cbData, std::wstring& strHash, DWORD dwForm) override {
        if ((!pData && cbData != 0) || cbData > kMaxCallBytes) return CRYPTO_E_INVALID_PARAMETER;
        (void)dwForm;  // every form gives the same hexadecimal text
        // The pass phrase goes in as salt and the data as password, so the text depends on both.
        // m_dwParam isn't part of it: objects that differ only there give the same hash.
        const std::string salt = std::string(kHashSalt) + PassPhraseBytes(param_.m_strPassPhrase);
        // The data enters through its SHA-256: HMAC pads a key with zeros, so
        // data given directly would hash alike with and without trailing zeros.
        static const unsigned char empty = 0;
        unsigned char dataDigest[32];
        unsigned int dataDigestLen = 0;
        // A null pData is allowed with cbData 0 and hashes as empty input; empty gives the digest
        // call a valid address.
        if (EVP_Digest(cbData ? pData : &empty, cbData, dataDigest, &dataDigestLen, EVP_sha256(), nullptr) != 1) {
            return CRYPTO_E_INTERNAL;
        }
        unsigned char digest[32];
        CDerivationCache::Instance().Derive(dataDigest, sizeof(dataDigest), salt.data(), salt.size(),
                                            kCryptoHashIterations, digest, sizeof(digest));
        // 32 bytes become 64 lower-case digits.
        strHash = HexText(digest, sizeof(digest), false);
        return CRYPTO_S_OK;
    }

    LONG GetHashData(const void* pData, DWORD cbData, std::wstring& strHash, DWORD dwForm) override {
        return CreateHashForString(pData, cbData, strHash, dwForm);
    }

    LONG GetAlgorithmBlockSize(DWORD* pdwBlockSize, DWORD) override {
        if (!pdwBlockSize) return CRYPTO_E_INVALID_PARAMETER;
        *pdwBlockSize = kCryptoBlockSize;
        return CRYPTO_S_OK;
    }

private:
    // EncryptData (encrypt) or DecryptData: the last call of a stream seals
    // or opens it, the others go through the block cipher.
    LONG Transform(bool encrypt, const void* pIn, DWORD cbIn, void* pOut, DWORD* pcbOut, BOOL bFinal) {
        // On entry *pcbOut is the room in pOut, on return the bytes written, or the bytes needed
        // with CRYPTO_E_MORE_DATA.
        if (!pcbOut || (!pIn && cbIn != 0) || cbIn > kMaxCallBytes) return CRYPTO_E_INVALID_PARAMETER;
        const auto* in = static_cast<const unsigned char*>(pIn);
        auto* out = static_cast<unsigned char*>(pOut);
        if (!bFinal) return BlockCipher(encrypt, in, cbIn, out, pcbOut);
        return encrypt ? SealEncrypt(in, cbIn, out, pcbOut) : SealDecrypt(in, cbIn, out, pcbOut);
    }

    // Must succeed before Key, MacKey or BlockIv is used, as material_ is all zeros until then.
    // Threads that arrive during the first call wait for its result. A failure is remembered too,
    // and later calls return false without trying again.
    bool DeriveOnce() {
        std::call_once(derived_, [this] {
            std::string pass = PassPhraseBytes(param_.m_strPassPhrase);
            std::string salt(kKeySalt);
            // Every entry of m_dwParam goes into the salt, low byte first whatever the machine's
            // byte order, so changing any one gives other keys.
            for (DWORD v : param_.m_dwParam) {
                for (int i = 0; i < 4; ++i) salt.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
            }
            unsigned char seed[32];
            derivedOk_ = CDerivationCache::Instance().Derive(pass.data(), pass.size(), salt.data(), salt.size(),
                                                             kCryptoKdfIterations, seed, sizeof(seed)) &&
                         HkdfExpand(seed, sizeof(seed), kKeySalt, material_, sizeof(material_));
            OPENSSL_cleanse(seed, sizeof(seed));
            OPENSSL_cleanse(pass.data(), pass.size());
        });
        return derivedOk_;
    }
    const unsigned char* Key() const { return material_; }
    const unsigned char* MacKey() const { return material_ + kKeyBytes; }
    const unsigned char* BlockIv() const { return material_ + kKeyBytes + kMacKeyBytes; }

    LONG BlockCipher(bool encrypt, const unsigned char* in, DWORD len, unsigned char* out, DWORD* outLen) {
        // No padding here, so only whole blocks will do: 32 bytes pass, 20 or 0 are refused.
        if (len == 0 || len % kCryptoBlockSize != 0) return CRYPTO_E_INVALID_DATA;
        // Comes before DeriveOnce, so asking for the size with a null out costs no derivation.
        if (!out || *outLen < len) {
            *outLen = len;
            return CRYPTO_E_MORE_DATA;
        }
        // Working in place (out equal to in) is fine. A partial overlap, such as out 16 bytes
        // after in with len 32, would overwrite input that hasn't been read yet.
        if (out != in && out < in + len && in < out + len) return CRYPTO_E_INVALID_PARAMETER;
        if (!DeriveOnce()) return CRYPTO_E_INTERNAL;
        size_t produced = 0;
        // Each call starts again from BlockIv. 32 bytes encrypted in one call can't be decrypted
        // as two calls of 16, because the second would chain from BlockIv and not from the first
        // cipher block.
        if (!RunCbc(encrypt, Key(), BlockIv(), false, in, len, out, &produced) || produced != len) {
            return CRYPTO_E_INTERNAL;
        }
        *outLen = len;
        return CRYPTO_S_OK;
    }

    void Tag(const unsigned char* ivAndCipher, size_t len, unsigned char* tag) {
        unsigned char full[EVP_MAX_MD_SIZE];
        unsigned int fullLen = 0;
        HMAC(EVP_sha256(), MacKey(), static_cast<int>(kMacKeyBytes), ivAndCipher, len, full, &fullLen);
        // The first 16 of the 32 HMAC bytes are kept; sealing and opening both go through here, so
        // they agree on the cut.
        std::memcpy(tag, full, kTagBytes);
    }

    LONG SealEncrypt(const unsigned char* in, DWORD len, unsigned char* out, DWORD* outLen) {
        // Padding always adds 1 to 16 bytes: 20 bytes become 32, but 16 also become 32 and 0
        // become 16. With IV and tag the sealed sizes are 64, 64 and 48.
        const uint64_t padded = (static_cast<uint64_t>(len) / kCryptoBlockSize + 1) * kCryptoBlockSize;
        const uint64_t needed = kIvBytes + padded + kTagBytes;
        if (needed > 0xFFFFFFFFu) return CRYPTO_E_INVALID_PARAMETER;
        if (!out || *outLen < needed) {
            *outLen = static_cast<DWORD>(needed);
            return CRYPTO_E_MORE_DATA;
        }
        if (!DeriveOnce()) return CRYPTO_E_INTERNAL;
        // Built in a buffer of its own, because the result is longer than the input and starts
        // with the IV: writing straight to out would destroy the input when both are the same
        // memory.
        std::vector<unsigned char> sealed;
        try {
            sealed.resize(needed);
        } catch (const std::bad_alloc&) {
            return CRYPTO_E_NOT_ENOUGH_MEMORY;
        }
        if (RAND_bytes(sealed.data(), static_cast<int>(kIvBytes)) != 1) return CRYPTO_E_INTERNAL;
        size_t produced = 0;
        if (!RunCbc(true, Key(), sealed.data(), true, in, len, sealed.data() + kIvBytes, &produced) ||
            produced != padded) {
            return CRYPTO_E_INTERNAL;
        }
        // Computed last, over the IV and the cipher text, so a change to either is noticed when
        // opening.
        Tag(sealed.data(), kIvBytes + padded, sealed.data() + kIvBytes + padded);
        std::memmove(out, sealed.data(), needed);  // out may be the input itself
        *outLen = static_cast<DWORD>(needed);
        return CRYPTO_S_OK;
    }

    LONG SealDecrypt(const unsigned char* in, DWORD len, unsigned char* out, DWORD* outLen) {
        // The shortest sealed form is 16 + 16 + 16 = 48 bytes, that of empty data. The test for it
        // comes first, since the subtraction after it would wrap for a shorter len.
        if (len < kIvBytes + kCryptoBlockSize + kTagBytes || (len - kIvBytes - kTagBytes) % kCryptoBlockSize != 0) {
            return CRYPTO_E_INVALID_DATA;
        }
        if (!DeriveOnce()) return CRYPTO_E_INTERNAL;
        const size_t cipherLen = len - kIvBytes - kTagBytes;
        unsigned char tag[kTagBytes];
        Tag(in, kIvBytes + cipherLen, tag);
        // Checked before anything is decrypted. A wrong pass phrase, other parameters or altered
        // bytes all end here with CRYPTO_E_AUTH_FAILED, and out is untouched.
        if (CRYPTO_memcmp(tag, in + kIvBytes + cipherLen, kTagBytes) != 0) return CRYPTO_E_AUTH_FAILED;

        // The plain length is known only once the padding has been removed, so decryption goes to
        // a buffer of its own. That way out may be smaller than the cipher text and may overlap
        // the input.
        std::vector<unsigned char> plain;
        try {
            plain.resize(cipherLen);
        } catch (const std::bad_alloc&) {
            return CRYPTO_E_NOT_ENOUGH_MEMORY;
        }
        size_t produced = 0;
        const bool ok = RunCbc(false, Key(), in, true, in + kIvBytes, cipherLen, plain.data(), &produced);
        LONG result = CRYPTO_S_OK;
        if (!ok) {
            result = CRYPTO_E_INVALID_DATA;  // authentic but badly padded: not written by us
        } else if (produced > 0 && (!out || *outLen < produced)) {
            *outLen = static_cast<DWORD>(produced);
            result = CRYPTO_E_MORE_DATA;
        } else {
            if (produced > 0) std::memmove(out, plain.data(), produced);
            *outLen = static_cast<DWORD>(produced);
        }
        // Reached on bad padding and on too little room as well, so the plain text is wiped
        // whatever the result.
        OPENSSL_cleanse(plain.data(), plain.size());
        return result;
    }

    // A copy, so later changes to the caller's object have no effect. It keeps the pass phrase for
    // as long as the object lives, for CreateHashForString and GetCryptoParam.
    CCryptoParam param_;
    std::once_flag derived_;
    bool derivedOk_ = false;
    unsigned char material_[kMaterialBytes] = {};
};

// ---- Text forms ------------------------------------------------------------------

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Blanks may stand anywhere, even between the two digits of a byte: "4 1 42" gives the bytes 0x41
// and 0x42. On false, out may already hold the bytes decoded so far.
bool DecodeHex(const wchar_t* text, size_t len, std::string* out) {
    // The first digit of a byte that still waits for its second; -1 when there is none.
    int high = -1;
    for (size_t i = 0; i < len; ++i) {
        const wchar_t c = text[i];
        if (IsBlank(c)) continue;
        int v;
        if (c >= L'0' && c <= L'9')
            v = c - L'0';
        else if (c >= L'a' && c <= L'f')
            v = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            v = c - L'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(static_cast<char>((high << 4) | v));
            high = -1;
        }
    }
    // A digit left over means an odd count, so "414" is refused.
    return high < 0;
}

}  // namespace

CCryptoParam::CCryptoParam() : m_dwParam{0, 0, 0, 0, 3, 0} {}

CCryptoParam::CCryptoParam(DWORD p1, DWORD p2, DWORD p3, DWORD p4, DWORD p5, DWORD p6, const std::wstring& passPhrase)
    : m_dwParam{p1, p2, p3, p4, p5, p6}, m_strPassPhrase(passPhrase) {}

ICryptoWrapperInterface* ICryptoWrapFactory::CryptoWrapInstance(const CCryptoParam& param, bool, LONG* plError) {
    if (plError) *plError = CRYPTO_S_OK;
    // A first parameter of 0 selects no cipher. That is what the default constructor sets, so a
    // CCryptoParam has to be filled in before it can be used here.
    if (param.m_dwParam[0] == 0) {
        if (plError) *plError = CRYPTO_E_NOT_SUPPORTED;
        return nullptr;
    }
    try {
        return new CCryptoWrapper(param);
    } catch (...) {
        if (plError) *plError = CRYPTO_E_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
}

void ICryptoWrapFactory::ReleaseCryptoWrapInstance(ICryptoWrapperInterface** ppInstance) {
    // The pointer is set to null below, so a second release through the same variable does
    // nothing.
    if (!ppInstance || !*ppInstance) return;
    delete *ppInstance;
    *ppInstance = nullptr;
}

LONG ICryptoWrapFactory::Binary2StringW(wchar_t* pszOut, DWORD* pcchOut, const void* pData, DWORD cbData,
                                        DWORD dwForm) {
    if (!pcchOut || (!pData && cbData != 0)) return CRYPTO_E_INVALID_PARAMETER;
    std::wstring text;
    try {
        const auto* data = static_cast<const unsigned char*>(pData);
        if (dwForm == CRYPT_FORM_BASE64)
            text = plat::Base64Encode(data, cbData, true);
        else if (dwForm == CRYPT_FORM_HEX)
            text = HexText(data, cbData, false);
        else
            return CRYPTO_E_INVALID_PARAMETER;
    } catch (const std::bad_alloc&) {
        return CRYPTO_E_NOT_ENOUGH_MEMORY;
    }
    // Two digits for each byte can outgrow a DWORD: 0x80000000 bytes would need 0x100000000
    // digits.
    if (text.size() + 1 > 0xFFFFFFFFu) return CRYPTO_E_INVALID_PARAMETER;
    // Counts the terminating zero, whereas the count given on success doesn't: 3 bytes as
    // hexadecimal ask for room for 7 characters and then report 6.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!pszOut || *pcchOut < needed) {
        *pcchOut = needed;
        return CRYPTO_E_MORE_DATA;
    }
    std::memcpy(pszOut, text.c_str(), needed * sizeof(wchar_t));
    *pcchOut = needed - 1;
    return CRYPTO_S_OK;
}

LONG ICryptoWrapFactory::WString2Binary(BYTE* pOut, DWORD* pcbOut, const wchar_t* pszText, DWORD cchText, DWORD dwForm,
                                        DWORD* pdwSkip, DWORD* pdwFlags) {
    if (!pcbOut || (!pszText && cchText != 0)) return CRYPTO_E_INVALID_PARAMETER;
    std::string bytes;
    try {
        bool ok;
        if (dwForm == CRYPT_FORM_BASE64 || dwForm == CRYPT_FORM_BASE64_ANY)
            ok = plat::Base64Decode(pszText, cchText, &bytes);
        else if (dwForm == CRYPT_FORM_HEX)
            ok = DecodeHex(pszText, cchText, &bytes);
        else
            return CRYPTO_E_INVALID_PARAMETER;
        if (!ok) return CRYPTO_E_INVALID_DATA;
    } catch (const std::bad_alloc&) {
        return CRYPTO_E_NOT_ENOUGH_MEMORY;
    }
    // Set before the room is checked, so a call that only asks for the size gets them as well.
    if (pdwSkip) *pdwSkip = 0;
    if (pdwFlags) *pdwFlags = dwForm == CRYPT_FORM_HEX ? CRYPT_FORM_HEX : CRYPT_FORM_BASE64;
    // A null pOut asks for the size. The text is decoded in full even then, so malformed text is
    // reported by the first call already.
    if (!pOut || *pcbOut < bytes.size()) {
        *pcbOut = static_cast<DWORD>(bytes.size());
        return CRYPTO_E_MORE_DATA;
    }
    if (!bytes.empty()) std::memcpy(pOut, bytes.data(), bytes.size());
    *pcbOut = static_cast<DWORD>(bytes.size());
    return CRYPTO_S_OK;
}
