#include "DataCipher.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "CoreFuncsMain.h"
#include "CryptoLayer.h"
#include "ExportGuard.h"
#include "Secret.h"
#include "SysFacts.h"
#include "Text.h"

namespace {

constexpr DWORD NTE_BAD_LEN = 0x80090004u;
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
constexpr DWORD NTE_NO_KEY = 0x8009000Du;

// Wipes a byte buffer when it goes out of scope (plain text of secrets).
struct WipedBytes {
    std::vector<uint8_t> bytes;
    explicit WipedBytes(size_t n) : bytes(n) {}
    ~WipedBytes() {
        plat::WipeSecret(bytes.data(), bytes.size());
    }
};

void WipeString(std::string& s) {
    plat::WipeSecret(s.data(), s.size());
}

}  // namespace

std::wstring GetDefaultCipherPassPhrase() {
    CRegistry reg;
    std::wstring value;
    if (reg.Open(kCipherSettingsKey, HKEY_LOCAL_MACHINE, KEY_READ) == ERROR_SUCCESS &&
        reg.QueryString(kCipherPassPhraseValue, value) == ERROR_SUCCESS && !value.empty())
        return value;
    return kBuiltInCipherPassPhrase;
}

// ---- CWinCrypt -------------------------------------------------------------------------------

CWinCrypt::CWinCrypt(DWORD providerType, DWORD algorithmId) : providerType_(providerType), algorithmId_(algorithmId) {}

CWinCrypt::~CWinCrypt() { Release(); }

void CWinCrypt::Release() {
    key_.reset();
    hash_.reset();
    provider_ = false;
}

int CWinCrypt::Init(const wchar_t* passPhrase) {
    Release();
    if (providerType_ != kCipherProviderType || algorithmId_ != kCipherAlgorithmId) return -1;
    provider_ = true;
    hash_.reset(new (std::nothrow) plat::Md5Hash);
    if (!hash_ || !hash_->Valid()) return -2;
    const std::wstring phrase = passPhrase && *passPhrase ? std::wstring(passPhrase) : GetDefaultCipherPassPhrase();
    std::string bytes = plat::ToUtf16LeBytes(phrase);
    const bool hashed = hash_->Update(bytes.data(), bytes.size());
    WipeString(bytes);
    if (!hashed) return -3;
    uint8_t digest[plat::kMd5Size];
    uint8_t key[32];
    if (!hash_->Final(digest) || !plat::DeriveKeyFromMd5Hash(digest, sizeof digest, key, sizeof key)) return -4;
    key_.reset(new (std::nothrow) plat::AesCbcKey(key));
    plat::WipeSecret(key, sizeof key);
    plat::WipeSecret(digest, sizeof digest);
    return key_ ? 0 : -4;
}

bool CWinCrypt::EncryptedSize(DWORD len, bool final, DWORD* out) const {
    if (!key_) {
        SetLastError(NTE_NO_KEY);
        return false;
    }
    const uint64_t n = plat::AesCbcKey::EncryptedSize(len, final);
    if (n > 0xFFFFFFFFull) {
        SetLastError(NTE_BAD_LEN);
        return false;
    }
    *out = static_cast<DWORD>(n);
    return true;
}

bool CWinCrypt::Encrypt(BYTE* data, DWORD* len, DWORD capacity, bool final) {
    if (!key_) {
        SetLastError(NTE_NO_KEY);
        return false;
    }
    size_t n = *len;
    if (n > capacity || !key_->Encrypt(data, &n, capacity, final)) {
        SetLastError(final ? NTE_BAD_LEN : NTE_BAD_DATA);
        return false;
    }
    *len = static_cast<DWORD>(n);
    return true;
}

bool CWinCrypt::Decrypt(BYTE* data, DWORD* len, bool final) {
    if (!key_) {
        SetLastError(NTE_NO_KEY);
        return false;
    }
    size_t n = *len;
    if (!key_->Decrypt(data, &n, final)) {
        SetLastError(NTE_BAD_DATA);
        return false;
    }
    *len = static_cast<DWORD>(n);
    return true;
}

bool CWinCrypt::PassPhraseHash(uint8_t out[16]) const { return hash_ && hash_->Final(out); }

// ---- Blob exports ----------------------------------------------------------------------------

extern "C" int QxEncryptData(BYTE* buffer, DWORD* length, DWORD capacity) {
    return GuardExport<int>(-13, [&]() -> int {
        if (!length) return -1;
        CWinCrypt crypt;
        if (crypt.Init(nullptr) != 0) return -11;
        DWORD n = 0;
        if (!buffer) {
            // The header is counted even when the cipher cannot tell its size.
            const bool ok = crypt.EncryptedSize(*length, true, &n);
            *length = n + kCipherHeaderSize;
            return ok ? 0 : -2;
        }
        if (*length == 0 || *length > capacity) return -1;
        if (!crypt.EncryptedSize(*length, true, &n)) return -12;
        const uint64_t needed = uint64_t{n} + kCipherHeaderSize;
        if (needed > capacity) {
            if (needed > 0xFFFFFFFFull) return -12;
            *length = static_cast<DWORD>(needed);
            return -16;
        }
        const DWORD plainLength = *length;
        WipedBytes work(n);
        std::memcpy(work.bytes.data(), buffer, plainLength);
        DWORD done = plainLength;
        if (!crypt.Encrypt(work.bytes.data(), &done, n, true) || done != n) return -14;

        CipherBlobHeader header{};
        header.magic = kCipherBlobMagic;
        header.version = kCipherBlobVersion;
        header.providerType = kCipherProviderType;
        header.algorithmId = kCipherAlgorithmId;
        header.plainLength = plainLength;
        // The signature slot stays zero: a verify-only context signs nothing.
        std::memcpy(buffer, &header, sizeof header);
        std::memcpy(buffer + kCipherHeaderSize, work.bytes.data(), n);
        *length = n + kCipherHeaderSize;
        return 0;
    });
}

extern "C" int QxDecryptData(BYTE* buffer, DWORD* length) {
    return GuardExport<int>(-11, [&]() -> int {
        if (!buffer || !length) return -1;
        CWinCrypt crypt;
        const bool keyed = crypt.Init(nullptr) == 0;
        // Anything shorter than a header and one block, or not whole blocks,
        // is not a blob: it is refused before anything is read past its end.
        const DWORD len = *length;
        if (len < kCipherHeaderSize + plat::kAesBlockSize || (len - kCipherHeaderSize) % plat::kAesBlockSize != 0)
            return -2;
        CipherBlobHeader header;
        std::memcpy(&header, buffer, sizeof header);
        if (header.magic != kCipherBlobMagic || header.version != kCipherBlobVersion ||
            header.providerType != kCipherProviderType || header.algorithmId != kCipherAlgorithmId)
            return -2;
        if (!keyed) return -11;
        // Decrypted apart, so that a wrong key leaves the caller's blob as it was.
        DWORD n = len - kCipherHeaderSize;
        WipedBytes work(n);
        std::memcpy(work.bytes.data(), buffer + kCipherHeaderSize, n);
        if (!crypt.Decrypt(work.bytes.data(), &n, true)) return -11;
        std::memcpy(buffer, work.bytes.data(), n);
        *length = n;
        return 0;
    });
}

// ---- Text form ------------------------------------------------------------------------------

std::wstring Base64EncodeNoPad(const uint8_t* data, size_t len) {
    static const wchar_t alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // NOLINTNEXTLINE(nox-byte-order): three bytes of a base64 group, not a field
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (len - i == 1) {
        // NOLINTNEXTLINE(nox-byte-order): three bytes of a base64 group, not a field
        const uint32_t v = uint32_t{data[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (len - i == 2) {
        // NOLINTNEXTLINE(nox-byte-order): three bytes of a base64 group, not a field
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

std::string Base64DecodeLenient(const wchar_t* text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const wchar_t* p = text; p && *p; ++p) {
        const wchar_t c = *p;
        int v;
        if (c >= L'A' && c <= L'Z') v = c - L'A';
        else if (c >= L'a' && c <= L'z') v = c - L'a' + 26;
        else if (c >= L'0' && c <= L'9') v = c - L'0' + 52;
        else if (c == L'+') v = 62;
        else if (c == L'/') v = 63;
        else continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

extern "C" BOOL QxEncryptToString(const wchar_t* text, wchar_t* output, DWORD* size) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (!size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<uint8_t> payload;
        if (!text || !*text) {
            payload.assign(kEmptyTextPayloadSize, 0);
        } else {
            std::string plain = plat::ToUtf16LeBytes(text);
            if (plain.size() > 0xFFFFFF00u) {
                WipeString(plain);
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            const DWORD plainLen = static_cast<DWORD>(plain.size());
            DWORD len = plainLen;
            if (QxEncryptData(nullptr, &len, 0) != 0) {
                WipeString(plain);
                return FALSE;
            }
            WipedBytes blob(len);
            std::memcpy(blob.bytes.data(), plain.data(), plain.size());
            WipeString(plain);
            DWORD blobLen = plainLen;
            if (QxEncryptData(blob.bytes.data(), &blobLen, len) != 0) return FALSE;
            payload.assign(blob.bytes.begin(), blob.bytes.begin() + blobLen);
        }
        const std::wstring encoded = Base64EncodeNoPad(payload.data(), payload.size());
        if (!output || *size < encoded.size() + 2) {
            *size = static_cast<DWORD>(encoded.size() + 2);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::wmemset(output, 0, *size);
        std::wmemcpy(output, encoded.c_str(), encoded.size() + 1);
        *size = static_cast<DWORD>(encoded.size() + 1);
        return TRUE;
    });
}

extern "C" BOOL QxDecryptFromString(const wchar_t* text, wchar_t* output, DWORD* size) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (!text || !*text || !size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string bytes = Base64DecodeLenient(text);
        struct Wipe {
            std::string& s;
            ~Wipe() { WipeString(s); }
        } wipe{bytes};
        if (bytes.empty()) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        std::wstring plain;
        if (bytes[0] != 0) {
            DWORD len = bytes.size() > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(bytes.size());
            const int rc = QxDecryptData(reinterpret_cast<BYTE*>(bytes.data()), &len);
            if (rc != 0) {
                SetLastError(rc == -2 ? ERROR_INVALID_DATA : NTE_BAD_DATA);
                return FALSE;
            }
            plain = plat::FromUtf16LeBytes(bytes.data(), len);
        } else {
            // Only the exact form of an empty text is taken as plain; any other
            // payload that starts with zero is damaged or forged.
            if (bytes.size() != kEmptyTextPayloadSize ||
                bytes.find_first_not_of('\0') != std::string::npos) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            plain.assign(kEmptyTextPayloadSize / 2, L'\0');
        }
        struct WipeW {
            std::wstring& s;
            ~WipeW() {
                plat::WipeSecret(s.data(), s.size() * sizeof(wchar_t));
            }
        } wipePlain{plain};
        if (!output || *size < plain.size() + 1) {
            *size = static_cast<DWORD>(plain.size() + 1);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::wmemset(output, 0, *size);
        std::wmemcpy(output, plain.data(), plain.size());
        *size = static_cast<DWORD>(plain.size());
        return TRUE;
    });
}

// ---- Raw cipher handles ----------------------------------------------------------------------

extern "C" void* QxCryptInitW(const wchar_t* passPhrase) {
    return GuardExport<void*>(nullptr, [&]() -> void* {
        auto crypt = std::make_unique<CWinCrypt>(kCipherProviderType, kCipherAlgorithmId);
        if (crypt->Init(passPhrase) != 0) return nullptr;
        return crypt.release();
    });
}

extern "C" void* QxCryptInitA(const char* passPhrase) {
    return GuardExport<void*>(nullptr, [&]() -> void* {
        if (!passPhrase || !*passPhrase) return QxCryptInitW(nullptr);
        std::wstring wide = plat::FromUtf8(passPhrase);
        void* handle = QxCryptInitW(wide.c_str());
        plat::WipeSecret(wide.data(), wide.size() * sizeof(wchar_t));
        return handle;
    });
}

extern "C" int QxEncrypt(void* handle, BYTE* data, DWORD* length, DWORD bufferSize, BYTE final) {
    return GuardExport<int>(-2, [&]() -> int {
        auto* crypt = static_cast<CWinCrypt*>(handle);
        if (!crypt || !crypt->HasKey() || !length) return -1;
        if (!data) {
            DWORD n = 0;
            if (!crypt->EncryptedSize(*length, final != 0, &n)) return -2;
            *length = n;
            return 0;
        }
        return crypt->Encrypt(data, length, bufferSize, final != 0) ? 0 : -2;
    });
}

extern "C" int QxDecrypt(void* handle, BYTE* data, DWORD* length, BYTE final) {
    return GuardExport<int>(-5, [&]() -> int {
        auto* crypt = static_cast<CWinCrypt*>(handle);
        if (!crypt || !crypt->HasKey() || !length || !data) return -1;
        return crypt->Decrypt(data, length, final != 0) ? 0 : -5;
    });
}

extern "C" int QxCryptClose(void* handle) {
    GuardExportVoid([&] { delete static_cast<CWinCrypt*>(handle); });
    return 0;
}

// ---- Digests ---------------------------------------------------------------------------------

void CalcMD5Hex(const wchar_t* text, std::wstring& out) {
    if (!text) return;
    std::string bytes = plat::ToUtf16LeBytes(text);
    bytes.append(2, '\0');
    uint8_t digest[plat::kMd5Size];
    plat::Md5(bytes.data(), bytes.size(), digest);
    WipeString(bytes);
    out = plat::HexLower(digest, sizeof digest);
}

extern "C" void QxCalcStringMD5(const wchar_t* text, std::wstring& out) {
    GuardExportVoid([&]() { CalcMD5Hex(text, out); });
}

namespace {

// The provider's MD5 hash object. The hashed text may be a secret, so log
// lines name the operation only.
class QxWinHash {
public:
    explicit QxWinHash(CModuleLog& log) : log_(log) {}
    bool Init() {
        static const wchar_t* const fn = L"QxWinHash::Init";
        provider_ = true;
        hash_ = std::make_unique<plat::Md5Hash>();
        if (!hash_->Valid()) {
            log_.Log(kLogError, NTE_BAD_DATA, L"%s: Fail to CryptCreateHash with CALG_MD5", fn);
            hash_.reset();
            return false;
        }
        return true;
    }
    DWORD GenHashValue(const wchar_t* text, std::wstring& out) {
        static const wchar_t* const fn = L"QxWinHash::GenHashValue";
        if (!provider_ || !hash_) {
            log_.Log(kLogError, 10, L"%s: Crypt context is not initialized successfully", fn);
            return 10;
        }
        std::string bytes = plat::ToUtf16LeBytes(text);
        const bool ok = hash_->Update(bytes.data(), bytes.size());
        WipeString(bytes);
        if (!ok) {
            log_.Log(kLogError, NTE_BAD_DATA, L"%s: Fail to CryptHashData for[%s]", fn, L"******");
            return NTE_BAD_DATA;
        }
        uint8_t digest[plat::kMd5Size];
        if (!hash_->Final(digest)) {
            log_.Log(kLogError, NTE_BAD_DATA, L"%s: Cannot get hash values for[%s]", fn, L"******");
            return NTE_BAD_DATA;
        }
        out += plat::HexLower(digest, sizeof digest);
        return 0;
    }
    void Deinit() {
        hash_.reset();
        provider_ = false;
    }

private:
    CModuleLog& log_;
    bool provider_ = false;
    std::unique_ptr<plat::Md5Hash> hash_;
};

}  // namespace

extern "C" DWORD QxGetHashStr(const wchar_t* text, wchar_t* output, DWORD* size) {
    return GuardExport<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetHashStr";
        if (!text || !*text || !size) return ERROR_INVALID_PARAMETER;
        QxWinHash hash(CfLog());
        std::wstring value;
        DWORD rc = hash.Init() ? hash.GenHashValue(text, value) : 10;
        hash.Deinit();
        if (rc) {
            CfLog().Log(kLogError, rc, L"%s: Fail to GenHashValue for[%s]", fn, L"******");
            return rc;
        }
        if (!output || *size < value.size() + 1) {
            *size = static_cast<DWORD>(value.size() + 1);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::wmemcpy(output, value.c_str(), value.size() + 1);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetHashValueStringForBin(const void* data, DWORD length, std::wstring& out) {
    return GuardExport<DWORD>(0xFFFFFFFFu, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetHashValueStringForBin";
        if (!data || length == 0) {
            CfLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG), L"[%s] Invalid input parameters. (dwBufLen=[%u])", fn,
                        length);
            return static_cast<DWORD>(E_INVALIDARG);
        }
        CCryptoParam param(1, 0, 0, 0, 3, 0, L"");
        LONG err = 0;
        ICryptoWrapperInterface* crypto = ICryptoWrapFactory::CryptoWrapInstance(param, true, &err);
        if (!crypto) {
            CfLog().Log(kLogError, static_cast<DWORD>(err), L"[%s] Failed to create crypto interface.", fn);
            return 0xFFFFFFFFu;
        }
        const LONG rc = crypto->CreateHashForString(data, length, out, 0);
        ICryptoWrapFactory::ReleaseCryptoWrapInstance(&crypto);
        return static_cast<DWORD>(rc);
    });
}

extern "C" DWORD QxGetHashValueStringForStr(const wchar_t* text, std::wstring& out) {
    return GuardExport<DWORD>(0xFFFFFFFFu, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetHashValueStringForStr";
        if (!text) {
            CfLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG), L"[%s] Invalid input parameters. (pwzDataStr=[%s])", fn,
                        L"NULL");
            return static_cast<DWORD>(E_INVALIDARG);
        }
        std::string bytes = plat::ToUtf16LeBytes(text);
        bytes.append(2, '\0');
        const DWORD rc = QxGetHashValueStringForBin(bytes.data(), static_cast<DWORD>(bytes.size()), out);
        WipeString(bytes);
        return rc;
    });
}
