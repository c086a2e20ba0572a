// The data cipher that protects stored secrets (job scripts, the service
// account's password, destination credentials, the secrets of setup files):
// AES-256-CBC keyed from the MD5 hash of a UTF-16 pass phrase, behind a fixed
// 128-byte header. Every library that reads or writes blobs compiles this one
// source set, so that a blob written by one is read by all.
//
// Blob (little-endian):
//   0   4   magic 0x5178454E            16  4   plain length
//   4   4   version 0x20090710          20  108 zero (32..63: the signature
//   8   4   provider type 24                     slot, never filled)
//   12  4   algorithm id 0x6610 (AES-256)
//   128 n   AES-256-CBC, zero IV, PKCS#7 padding (n = 16 * (len / 16 + 1))
//
// The pass phrase used when a caller gives none is an installation setting:
// the string value "PassPhrase" of HKLM "SOFTWARE\ZQ\ZQ Lumeno Nox\Cipher".
// When it is missing or empty the built-in text below stands. Every program
// that reads or writes blobs must see the same value; changing it makes every
// blob written before unreadable.
//
// No state is shared between calls: each call keys a cipher of its own, so
// the functions may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kCipherSettingsKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\Cipher";
inline constexpr const wchar_t* kCipherPassPhraseValue = L"PassPhrase";
// The built-in default pass phrase (29 characters).
inline constexpr wchar_t kBuiltInCipherPassPhrase[] = L"ZQ-Lumeno-Nox:DataCipher#2009";
static_assert(sizeof(kBuiltInCipherPassPhrase) / sizeof(wchar_t) == 29 + 1);

constexpr uint32_t kCipherBlobMagic = 0x5178454E;
constexpr uint32_t kCipherBlobVersion = 0x20090710;
constexpr uint32_t kCipherProviderType = 24;     // PROV_RSA_AES
constexpr uint32_t kCipherAlgorithmId = 0x6610;  // CALG_AES_256
constexpr DWORD kCipherHeaderSize = 128;

struct CipherBlobHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t providerType;
    uint32_t algorithmId;
    uint32_t plainLength;
    uint8_t reserved1[12];
    uint8_t signature[32];
    uint8_t reserved2[64];
};
static_assert(sizeof(CipherBlobHeader) == kCipherHeaderSize);

// The pass phrase the cipher uses when a caller gives none (the setting, or the
// built-in text).
std::wstring GetDefaultCipherPassPhrase();

// One key of the provider: MD5 of the pass phrase, the derived AES-256 key.
// Null and empty pass phrases mean the default.
class CWinCrypt {
public:
    CWinCrypt(DWORD providerType = kCipherProviderType, DWORD algorithmId = kCipherAlgorithmId);
    virtual ~CWinCrypt();
    CWinCrypt(const CWinCrypt&) = delete;
    CWinCrypt& operator=(const CWinCrypt&) = delete;

    // 0, or -1 (provider), -2 (hash creation), -3 (hashing), -4 (key derivation).
    int Init(const wchar_t* passPhrase);
    bool HasKey() const { return key_ != nullptr; }
    // CryptEncrypt's size query: the output size of len bytes.
    bool EncryptedSize(DWORD len, bool final, DWORD* out) const;
    // One step in place; capacity is the buffer's size in bytes. False (last
    // error NTE_BAD_DATA or NTE_BAD_LEN) on failure, without a key, or when the
    // output does not fit.
    bool Encrypt(BYTE* data, DWORD* len, DWORD capacity, bool final);
    bool Decrypt(BYTE* data, DWORD* len, bool final);
    // The 16-byte MD5 of the pass phrase (only after Init succeeded).
    bool PassPhraseHash(uint8_t out[16]) const;

private:
    void Release();
    DWORD providerType_;
    DWORD algorithmId_;
    bool provider_ = false;
    std::unique_ptr<plat::Md5Hash> hash_;
    std::unique_ptr<plat::AesCbcKey> key_;
};

// Encrypts *length plain bytes at the start of buffer (capacity bytes) into a
// blob in the same buffer, with the default pass phrase; a null buffer asks
// for the blob's size. 0; -1 null length, or with a buffer a plain length of 0
// or above the capacity; -2 the size query failed (the length is still set,
// header included); -11 the cipher could not be keyed; -12 the size could not
// be computed; -13 out of memory; -14 encryption failed; -16 the capacity is
// below the blob (the length is set to the blob's size). The buffer is changed
// only on success.
int CipherEncryptData(BYTE* buffer, DWORD* length, DWORD capacity);
// Decrypts a blob in place: the plain bytes move to the start of the buffer
// and *length becomes their number. 0; -1 null arguments; -2 shorter than the
// header, or a header of another magic, version, provider type or algorithm;
// -11 the cipher could not be keyed, or the ciphertext does not decrypt
// (wrong key, bad padding, cut short). On failure the blob stays as it was.
// The header's plain length is not used.
int CipherDecryptData(BYTE* buffer, DWORD* length);

// The blob of a text's UTF-16LE bytes (without terminator). 0 or a code of
// CipherEncryptData; -1 for a text too long for a 32-bit length.
int CipherEncryptText(const std::wstring& text, std::vector<uint8_t>& blob);
// The text of the blob in bytes, decrypted there in place (the caller wipes
// both). 0 or a code of CipherDecryptData.
int CipherDecryptText(std::string& bytes, std::wstring& text);
