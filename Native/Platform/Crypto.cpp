/*
 * Wraps OpenSSL's EVP calls for one-shot and stepwise MD5, key derivation and chained AES. Encrypt
 * and Decrypt handle padding and the end of a message, while Step runs the cipher on whole blocks
 * and carries the last cipher block over in chain_. A message is therefore a run of non-final
 * calls closed by one final call, and one AesCbcKey serves one message in one direction at a time.
 */
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "Secret.h"

#pragma GCC visibility pop

namespace plat {

namespace {

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

void Md5(const void* data, size_t len, uint8_t out[kMd5Size]) {
    unsigned int n = 0;
    // On failure the output is filled with zeros rather than left unset.
    if (EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) != 1 || n != kMd5Size) std::memset(out, 0, kMd5Size);
}

std::wstring HexLower(const void* data, size_t len) {
    static const wchar_t digits[] = L"0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::wstring text;
    text.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        text.push_back(digits[p[i] >> 4]);
        text.push_back(digits[p[i] & 0xF]);
    }
    return text;
}

// ---- Md5Hash ---------------------------------------------------------------------------------

struct Md5Hash::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    bool finished = false;
    uint8_t value[kMd5Size] = {};
    ~State() { EVP_MD_CTX_free(ctx); }
};

Md5Hash::Md5Hash() : state_(new State) {
    state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) == 1;
}

Md5Hash::~Md5Hash() = default;

bool Md5Hash::Valid() const { return state_->ok; }

bool Md5Hash::Update(const void* data, size_t len) {
    if (!state_->ok || state_->finished) return false;
    return len == 0 || EVP_DigestUpdate(state_->ctx, data, len) == 1;
}

bool Md5Hash::Final(uint8_t out[kMd5Size]) {
    if (!state_->ok) return false;
    if (!state_->finished) {
        unsigned int n = 0;
        // OpenSSL allows one finalisation per initialised context, so the digest is kept in value
        // and later calls copy it from there.
        if (EVP_DigestFinal_ex(state_->ctx, state_->value, &n) != 1 || n != kMd5Size) return false;
        state_->finished = true;
    }
    std::memcpy(out, state_->value, kMd5Size);
    return true;
}

// ---- Key derivation ----------------------------------------------------------------------

bool DeriveKeyFromMd5Hash(const uint8_t* hash, size_t hashLen, uint8_t* key, size_t keyLen) {
    // The two pads hold 64 bytes and the two digests give 32, hence both limits.
    if (!hash || !key || hashLen == 0 || hashLen > 64 || keyLen > 2 * kMd5Size) return false;
    uint8_t inner[64], outer[64];
    std::memset(inner, 0x36, sizeof inner);
    std::memset(outer, 0x5C, sizeof outer);
    // With a 16-byte hash, bytes 0 to 15 of each pad are mixed and the other 48 keep their
    // constant. A 32-byte key then takes both digests, a 16-byte key just the first.
    for (size_t i = 0; i < hashLen; ++i) {
        inner[i] ^= hash[i];
        outer[i] ^= hash[i];
    }
    uint8_t derived[2 * kMd5Size];
    Md5(inner, sizeof inner, derived);
    Md5(outer, sizeof outer, derived + kMd5Size);
    std::memcpy(key, derived, keyLen);
    // The key and the hash could be rebuilt from these buffers, so they are wiped before the stack
    // is released.
    plat::WipeSecret(derived, sizeof derived);
    plat::WipeSecret(inner, sizeof inner);
    plat::WipeSecret(outer, sizeof outer);
    return true;
}

// ---- AesCbcKey -----------------------------------------------------------------------------

AesCbcKey::AesCbcKey(const uint8_t key[32]) {
    std::memcpy(key_, key, sizeof key_);
    ResetChain();
}

AesCbcKey::~AesCbcKey() {
    plat::WipeSecret(key_, sizeof key_);
    plat::WipeSecret(chain_, sizeof chain_);
}

void AesCbcKey::ResetChain() { std::memset(chain_, 0, sizeof chain_); }

bool AesCbcKey::Step(bool encrypt, uint8_t* data, size_t len) {
    // An empty step succeeds and leaves the chain as it was.
    if (len == 0) return true;
    // OpenSSL takes the length as an int, so a longer step is refused instead of being narrowed.
    if (len % kAesBlockSize != 0 || len > static_cast<size_t>(INT_MAX)) return false;
    CipherCtx c;
    if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key_, chain_, encrypt ? 1 : 0) != 1)
        return false;
    // Padding is done by the callers; left on, OpenSSL would hold back or add a block and outLen
    // would differ from len.
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    uint8_t nextChain[kAesBlockSize];
    // The work is in place, so the last cipher block must be saved before decryption overwrites
    // it; when encrypting it exists only afterwards.
    if (!encrypt) std::memcpy(nextChain, data + len - kAesBlockSize, kAesBlockSize);
    int outLen = 0;
    if (EVP_CipherUpdate(c.ctx, data, &outLen, data, static_cast<int>(len)) != 1 || static_cast<size_t>(outLen) != len)
        return false;
    if (encrypt) std::memcpy(nextChain, data + len - kAesBlockSize, kAesBlockSize);
    std::memcpy(chain_, nextChain, kAesBlockSize);
    return true;
}

bool AesCbcKey::Encrypt(uint8_t* data, size_t* len, size_t capacity, bool final) {
    if (!data || !len) return false;
    const size_t in = *len;
    if (!final) {
        if (in % kAesBlockSize != 0) return false;
        return Step(true, data, in);
    }
    const size_t out = EncryptedSize(in, true);
    // Too small a capacity returns before data or chain changes, so the same step can be repeated
    // with a larger buffer.
    if (out > capacity) return false;
    // The padding is 1 to 16 bytes, each holding the count: 20 bytes grow to 32 with twelve bytes
    // of 12, and 32 grow to 48 with a full block of 16.
    const uint8_t pad = static_cast<uint8_t>(out - in);
    std::memset(data + in, pad, pad);
    const bool ok = Step(true, data, out);
    ResetChain();
    if (!ok) return false;
    *len = out;
    return true;
}

bool AesCbcKey::Decrypt(uint8_t* data, size_t* len, bool final) {
    if (!data || !len) return false;
    const size_t in = *len;
    if (in % kAesBlockSize != 0) {
        // Even a refused final step ends the message, so the next one starts from the initial
        // chain.
        if (final) ResetChain();
        return false;
    }
    if (!final) return Step(false, data, in);
    const bool ok = Step(false, data, in);
    ResetChain();
    // Padded output has at least one block, so an empty final step cannot be valid.
    if (!ok || in == 0) return false;
    const uint8_t pad = data[in - 1];
    // If 32 bytes end in 12, the last twelve must all be 12 and *len becomes 20; on failure *len
    // keeps its old value although data has already been decrypted.
    if (pad == 0 || pad > kAesBlockSize) return false;
    for (size_t i = in - pad; i < in; ++i) {
        if (data[i] != pad) return false;
    }
    *len = in - pad;
    return true;
}

bool RandomBytes(void* out, size_t len) {
    if (len > static_cast<size_t>(INT_MAX)) return false;
    return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(len)) == 1;
}

}  // namespace plat
