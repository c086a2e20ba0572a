// Block encryption of encrypted images through CryptoLayer.
//
// CEncryptPro turns an image's encryption settings (pass phrase, encryption
// type, algorithm) into a CryptoLayer parameter record and keeps one cipher
// object per (type, algorithm) pair, so that blocks written under other
// settings (each block records its pair) still decrypt with the same pass
// phrase. Data is encrypted in CryptoLayer's block form: lengths are whole
// cipher blocks and keep their length.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "CryptoLayer.h"
#include "WinTypes.h"

// The encryption information a caller hands to an image (64 bytes).
struct ENC_INFO {
    char16_t wszPassword[24];  // ended by a zero unit: at most 23 characters
    uint16_t usEncType;        // encryption type; 0 = not encrypted; valid up to 256
    uint8_t ucEncAlg;          // algorithm
    uint8_t reserved[13];
};
static_assert(sizeof(ENC_INFO) == 64, "the encryption information record is 64 bytes");
static_assert(offsetof(ENC_INFO, usEncType) == 48 && offsetof(ENC_INFO, ucEncAlg) == 50);

// The cipher key of a (type, algorithm) pair.
inline DWORD EncCipherKey(DWORD encType, DWORD algorithm) { return (algorithm << 16) | encType; }

class CEncryptPro {
public:
    CEncryptPro() = default;
    // Frees the parameter record and releases what the map still holds.
    virtual ~CEncryptPro();
    CEncryptPro(const CEncryptPro&) = delete;
    CEncryptPro& operator=(const CEncryptPro&) = delete;

    // Makes the cipher object of the settings (pass phrase followed by extra,
    // which may be null) and makes it current. 0, or 1 on failure (logged).
    // May run more than once; each run replaces the pass phrase and settings.
    // REQUIRES: no Encrypt or Decrypt in flight.
    DWORD Init(const ENC_INFO& settings, const wchar_t* extra);
    // Encrypts length bytes (a whole number of cipher blocks) with the current
    // settings; *destLen: capacity in, bytes written out. 0, or 1 (logged).
    // Safe from several threads at once.
    DWORD Encrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen);
    // Decrypts with the cipher object of the given pair, made on first use.
    // 0, or 1 (logged).
    DWORD Decrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen, DWORD encType, DWORD algorithm);
    // The cipher block size of the current settings; 0 without a cipher object.
    DWORD GetBlockSize();
    // Releases every cipher object through CryptoLayer and forgets it.
    void Release();

    // The pass phrase and numbers as CryptoLayer sees them (null before Init).
    const CCryptoParam* Param() const { return m_pParam.get(); }
    size_t CipherCount() const;

private:
    ICryptoWrapperInterface* Find(DWORD key) const;  // REQUIRES: m_lock held

    std::unique_ptr<CCryptoParam> m_pParam;
    std::map<DWORD, ICryptoWrapperInterface*> m_mapWrappers;
    DWORD m_dwCurrentKey = 0;
    mutable std::shared_mutex m_lock;  // the map: shared to look up, exclusive to change
};
