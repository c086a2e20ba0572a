// CryptoLayer: the cipher and hash library behind the engine's encrypted
// images, session key store, session password hashes and cloud credentials.
//
// A caller fills a parameter record (six numbers and a pass phrase), asks the
// factory for a cipher object, calls it, and gives it back to the factory.
//
// ---- What this implementation does -------------------------------------------
//
// Every cipher object is AES-256 (OpenSSL libcrypto) with a 16-byte block,
// whatever the six numbers say; the numbers only select the key, so data is
// read back only with the record it was written with. A record whose first
// number is 0 ("not encrypted") gets no cipher object (CRYPTO_E_NOT_SUPPORTED).
//
// Key material (80 bytes) = HKDF-Expand-SHA256(PRK = seed,
//     info = "CryptoLayer.key.v1", length 80) (RFC 5869), where
//   seed (32 bytes) = PBKDF2-HMAC-SHA256(
//     password   = the pass phrase as UTF-16LE bytes, without terminator,
//     salt       = "CryptoLayer.key.v1" (18 ASCII bytes) followed by the six
//                  numbers as 32-bit little-endian values (24 bytes),
//     iterations = kCryptoKdfIterations, length 32)
//   bytes  0..31: the AES-256 key
//   bytes 32..63: the HMAC-SHA256 key of the sealed form
//   bytes 64..79: the IV of the block form
// The same record always gives the same key. The material is derived on the
// first EncryptData or DecryptData of an object, never for a hash-only object.
//
// EncryptData / DecryptData have two forms, chosen by the last argument:
//
//   Block form (bFinal == 0): for image blocks, whose sizes are fixed by the
//   image format. AES-256-CBC with the derived IV and no padding: the length
//   must be a non-zero multiple of 16, and the output has exactly the input's
//   length (a 256-byte validation block stays 256 bytes). Deterministic: equal
//   inputs give equal outputs and equal leading 16-byte blocks stay visible, as
//   in any length-preserving cipher without a per-block nonce. Nothing in the
//   output tells a wrong key: a caller that must refuse a wrong pass phrase
//   keeps a checksum inside the encrypted data (the image's validation block).
//
//   Sealed form (bFinal != 0): for secrets of any length (key store records,
//   master keys, cloud chunks and credential strings).
//     offset 0          16 bytes  IV, random for every call
//     offset 16         n bytes   AES-256-CBC of the plain bytes with PKCS#7
//                                 padding (1 to 16 bytes): n = 16 * (len/16 + 1)
//     offset 16 + n     16 bytes  the first 16 bytes of HMAC-SHA256(HMAC key,
//                                 IV || ciphertext)
//   Output length = len rounded up to the next multiple of 16 (a whole block
//   more when already a multiple) + 32. Decryption checks the tag before it
//   decrypts: a wrong pass phrase or damaged data fails with
//   CRYPTO_E_AUTH_FAILED and writes nothing.
//
// Output sizes follow the two-call protocol: with a null output, or an output
// length smaller than needed, the call stores the needed length in *pcbOut and
// returns CRYPTO_E_MORE_DATA. For sealed decryption the needed length is the
// exact plain length (the data is authenticated to learn it). The output may
// be the input buffer itself; partly overlapping buffers are not allowed.
//
// CreateHashForString (and GetHashData, the same operation) gives the text of
//   PBKDF2-HMAC-SHA256(password = SHA-256 of the data bytes (32 bytes),
//                      salt = "CryptoLayer.hash.v1" (19 ASCII bytes) followed
//                             by the record's pass phrase as UTF-16LE bytes,
//                      iterations = kCryptoHashIterations, length 32)
// as 64 lower-case hexadecimal digits, for every form code. The same data and
// pass phrase always give the same text; a slow, salted hash because the texts
// are stored beside the data they protect (session password hashes).
//
// Text forms of Binary2StringW / WString2Binary:
//   CRYPT_FORM_BASE64 (1): standard Base64 with "=" padding, no line breaks;
//   CRYPT_FORM_BASE64_ANY (6): reading only: Base64 with or without padding,
//     white space skipped;
//   CRYPT_FORM_HEX (4): lower-case hexadecimal (read in either case).
//
// Thread safety: one cipher object serves EncryptData, DecryptData,
// GetAlgorithmBlockSize and the hash from any number of threads at once. The
// factory functions are safe on any thread.
#pragma once

#include <string>

#include "WinTypes.h"

#define CRYPTOLAYER_API __attribute__((visibility("default")))

// Result codes (0 is success).
constexpr LONG CRYPTO_S_OK = 0;
constexpr LONG CRYPTO_E_NOT_ENOUGH_MEMORY = static_cast<LONG>(0xA7000008u);
constexpr LONG CRYPTO_E_INVALID_DATA = static_cast<LONG>(0xA700000Du);   // bad length, padding or text
constexpr LONG CRYPTO_E_INTERNAL = static_cast<LONG>(0xA700001Fu);       // the cipher library failed
constexpr LONG CRYPTO_E_NOT_SUPPORTED = static_cast<LONG>(0xA7000032u);  // no cipher for this record
constexpr LONG CRYPTO_E_AUTH_FAILED = static_cast<LONG>(0xA7000056u);    // wrong pass phrase or damaged data
constexpr LONG CRYPTO_E_INVALID_PARAMETER = static_cast<LONG>(0xA7000057u);
constexpr LONG CRYPTO_E_MORE_DATA = static_cast<LONG>(0xA70000EAu);  // output too small; size stored

// Text form codes.
constexpr DWORD CRYPT_FORM_BASE64 = 1;
constexpr DWORD CRYPT_FORM_HASH_HEX = 3;
constexpr DWORD CRYPT_FORM_HEX = 4;
constexpr DWORD CRYPT_FORM_BASE64_ANY = 6;

constexpr DWORD kCryptoBlockSize = 16;
constexpr unsigned kCryptoKdfIterations = 100000;
constexpr unsigned kCryptoHashIterations = 100000;

// The parameter record: six numbers, then the pass phrase. Callers give the
// numbers their own meaning; here they only select the key (see above).
class CRYPTOLAYER_API CCryptoParam {
public:
    // The numbers 0, 0, 0, 0, 3, 0 and an empty pass phrase.
    CCryptoParam();
    CCryptoParam(DWORD p1, DWORD p2, DWORD p3, DWORD p4, DWORD p5, DWORD p6, const std::wstring& passPhrase);

    DWORD m_dwParam[6];
    std::wstring m_strPassPhrase;
};

// A cipher object. Made and destroyed only by ICryptoWrapFactory.
class ICryptoWrapperInterface {
public:
    // Copies the record the object was made from.
    virtual LONG GetCryptoParam(CCryptoParam& param) const = 0;
    // Encrypts cbIn bytes of pIn into pOut (*pcbOut: capacity in, bytes
    // written out). bFinal selects the block form (0) or the sealed form.
    virtual LONG EncryptData(const void* pIn, DWORD cbIn, void* pOut, DWORD* pcbOut, BOOL bFinal) = 0;
    // The inverse of EncryptData with the same bFinal.
    virtual LONG DecryptData(const void* pIn, DWORD cbIn, void* pOut, DWORD* pcbOut, BOOL bFinal) = 0;
    // The hash text of cbData bytes (form code: see above).
    virtual LONG CreateHashForString(const void* pData, DWORD cbData, std::wstring& strHash, DWORD dwForm) = 0;
    // The cipher's block size in bytes (16), whatever the algorithm asked.
    virtual LONG GetAlgorithmBlockSize(DWORD* pdwBlockSize, DWORD dwAlgorithm = 0) = 0;
    // Another name of CreateHashForString.
    virtual LONG GetHashData(const void* pData, DWORD cbData, std::wstring& strHash, DWORD dwForm) = 0;

    // For callers that pass the output string by address.
    LONG CreateHashForString(const void* pData, DWORD cbData, std::wstring* pstrHash, DWORD dwForm) {
        return pstrHash ? CreateHashForString(pData, cbData, *pstrHash, dwForm) : CRYPTO_E_INVALID_PARAMETER;
    }

protected:
    virtual ~ICryptoWrapperInterface() = default;
    friend class ICryptoWrapFactory;
};

class CRYPTOLAYER_API ICryptoWrapFactory {
public:
    // A new cipher object for the record, or null with *plError set (when
    // given): CRYPTO_E_NOT_SUPPORTED for a first number of 0,
    // CRYPTO_E_NOT_ENOUGH_MEMORY. bThreadSafe is accepted for compatibility:
    // every object is safe across threads.
    static ICryptoWrapperInterface* CryptoWrapInstance(const CCryptoParam& param, bool bThreadSafe, LONG* plError);
    // Destroys the object and sets the pointer to null; nothing for null.
    static void ReleaseCryptoWrapInstance(ICryptoWrapperInterface** ppInstance);

    // Writes the text form of cbData bytes with its terminator into pszOut;
    // *pcchOut: capacity in characters in, characters written (without the
    // terminator) out. CRYPTO_E_MORE_DATA with the needed capacity (terminator
    // included) when the output is null or too small.
    static LONG Binary2StringW(wchar_t* pszOut, DWORD* pcchOut, const void* pData, DWORD cbData, DWORD dwForm);
    // Reads a text form back into bytes; *pcbOut: capacity in, bytes out.
    // CRYPTO_E_MORE_DATA with the needed size when the output is null or too
    // small. pdwSkip (characters skipped before the data, always 0) and
    // pdwFlags (the form read) may be null.
    static LONG WString2Binary(BYTE* pOut, DWORD* pcbOut, const wchar_t* pszText, DWORD cchText, DWORD dwForm,
                               DWORD* pdwSkip, DWORD* pdwFlags);
};
