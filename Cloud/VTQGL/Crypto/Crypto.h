// CCrypto: how the library drives CryptoLayer: the chunk cipher of an
// encrypted cloud file, the password hash kept in its metadata header, and
// the text form of stored credentials.
//
// Parameter records (six numbers, then the pass phrase):
//   chunk cipher         1, 1, CryptoApiType, AlgType, 1, 1, the file password
//   hash and credentials 1, 1, 1, 3, 1, 3, the library's pass phrase
// The library's pass phrase is the setting [VTQ_CONFIG] CryptoPassPhrase of
// VTQConfig.ini; without it, the built-in default.
//
// Output buffers are sized from the block size and, when CryptoLayer reports
// that the output is too small, allocated again with the size it names and
// the call repeated once.
//
// THREAD SAFETY: EncryptData and DecryptData may run on many threads at once
// on one object (CryptoLayer's objects allow it); Init and Release run alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CryptoLayer.h"

class CGLLog;

// Library codes of the cipher layer.
constexpr int kCryptoEncryptFailed = 24;
constexpr int kCryptoDecryptFailed = 30;
constexpr int kCryptoNoCipher = 418;

// The pass phrase of the hash and credential records.
std::wstring GetLibraryPassPhrase();

class CCrypto {
public:
    CCrypto() = default;
    ~CCrypto() { Release(); }
    CCrypto(const CCrypto&) = delete;
    CCrypto& operator=(const CCrypto&) = delete;

    // 0; 418 when no instance could be made or its block size not read.
    int Init(CGLLog* log, CCryptoParam param);
    // Gives the instance back. 0.
    int Release();

    // A new buffer (the caller's, also after a failure) with the ciphertext:
    // 0; 418 without instance; 24 on failure.
    int EncryptData(const uint8_t* input, uint32_t length, std::unique_ptr<uint8_t[]>& output, uint32_t* outLength);
    // The plain bytes: 0; 418 without instance; 30 on failure.
    int DecryptData(const uint8_t* input, uint32_t length, std::unique_ptr<uint8_t[]>& output, uint32_t* outLength);

    // The hash text of a password (empty for an empty one): 0; 418; 410.
    static int CreateHashValue(CGLLog* log, const std::wstring& password, std::wstring* hash);
    // A secret text to its stored text form and back: 0; 418; 24; 30.
    static int EncryptString(CGLLog* log, const std::wstring& plain, std::wstring* text);
    static int DecryptString(CGLLog* log, const std::wstring& text, std::wstring* plain);

    // The record of the hash and the credentials.
    static CCryptoParam LibraryParam();
    // The chunk cipher's record of a file.
    static CCryptoParam ChunkParam(uint8_t cryptoApiType, uint8_t algType, const std::wstring& password);

    bool HasInstance() const { return m_instance != nullptr; }
    uint32_t BlockSize() const { return m_blockSize; }

private:
    ICryptoWrapperInterface* m_instance = nullptr;
    CCryptoParam m_param;
    uint32_t m_blockSize = 0;
    CGLLog* m_log = nullptr;
};

// The credential text form for many texts with one cipher instance (its key
// is derived once, when the first non-empty text needs it). An empty text
// stays empty without the cipher. Codes as CCrypto::EncryptString and
// DecryptString.
class CCredentialCipher {
public:
    explicit CCredentialCipher(CGLLog* log) : m_log(log) {}
    ~CCredentialCipher();
    CCredentialCipher(const CCredentialCipher&) = delete;
    CCredentialCipher& operator=(const CCredentialCipher&) = delete;

    int Encrypt(const std::wstring& plain, std::wstring* text);
    int Decrypt(const std::wstring& text, std::wstring* plain);

private:
    ICryptoWrapperInterface* Instance();

    CGLLog* m_log;
    ICryptoWrapperInterface* m_instance = nullptr;
};
