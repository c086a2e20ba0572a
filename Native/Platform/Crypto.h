// Cryptography: digests, the key derivation of the platform's cryptographic
// provider, AES in CBC mode with the provider's stepwise semantics, and random
// bytes. Backed by OpenSSL libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "WinTypes.h"

namespace plat {

constexpr size_t kMd5Size = 16;
constexpr size_t kAesBlockSize = 16;

// MD5 (RFC 1321) of the bytes.
void Md5(const void* data, size_t len, uint8_t out[kMd5Size]);
// Lower-case hexadecimal text of bytes ("%02x" per byte).
std::wstring HexLower(const void* data, size_t len);

// An MD5 digest fed in steps (CryptCreateHash / CryptHashData / CryptGetHashParam).
class Md5Hash {
public:
    Md5Hash();
    ~Md5Hash();
    Md5Hash(const Md5Hash&) = delete;
    Md5Hash& operator=(const Md5Hash&) = delete;
    // False when the digest could not be set up.
    bool Valid() const;
    bool Update(const void* data, size_t len);
    // The value; once finished, Update fails and Final gives the same value again.
    bool Final(uint8_t out[kMd5Size]);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// CryptDeriveKey from a hash value: a key of keyLen bytes (at most 2 x hashLen).
// The provider's documented derivation: the hash XOR-ed into the first bytes
// of 64 bytes of 0x36, hashed with MD5, followed by the same with 0x5C; the
// key is the first keyLen bytes of the two digests. hashLen at most 64.
bool DeriveKeyFromMd5Hash(const uint8_t* hash, size_t hashLen, uint8_t* key, size_t keyLen);

// AES-256 in CBC mode with an all-zero IV and PKCS#7 padding, driven in steps
// as CryptEncrypt / CryptDecrypt drive a key: every step but the last takes a
// whole number of blocks and chains from the one before; the last step (final)
// pads or unpads and returns the key to its initial state.
class AesCbcKey {
public:
    // A 32-byte key.
    explicit AesCbcKey(const uint8_t key[32]);
    ~AesCbcKey();
    AesCbcKey(const AesCbcKey&) = delete;
    AesCbcKey& operator=(const AesCbcKey&) = delete;

    // The size of the output of an encryption step of len bytes.
    static size_t EncryptedSize(size_t len, bool final) {
        return final ? (len / kAesBlockSize + 1) * kAesBlockSize : len;
    }
    // Encrypts *len bytes of data in place. Fails (false) when a non-final step
    // is not a whole number of blocks or the result does not fit capacity.
    bool Encrypt(uint8_t* data, size_t* len, size_t capacity, bool final);
    // Decrypts *len bytes in place; a final step checks and removes the padding.
    // False for a length that is not a whole number of blocks or bad padding.
    bool Decrypt(uint8_t* data, size_t* len, bool final);

private:
    bool Step(bool encrypt, uint8_t* data, size_t len);
    void ResetChain();
    uint8_t key_[32];
    uint8_t chain_[kAesBlockSize];  // the last cipher block (the IV of the next step)
};

// Cryptographically strong random bytes; false when the source failed.
bool RandomBytes(void* out, size_t len);

}  // namespace plat
