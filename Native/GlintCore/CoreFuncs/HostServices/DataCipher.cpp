#include "DataCipher.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "Base64.h"
#include "CoreFuncsMain.h"
#include "CryptoLayer.h"
#include "Secret.h"
#include "SysFacts.h"
#include "Text.h"

namespace {

constexpr DWORD NTE_BAD_DATA = 0x80090005u;

void WipeString(std::string& s) { plat::WipeSecret(s.data(), s.size()); }

// The engine's blob reader: anything shorter than a header and one block, or
// not whole blocks, is refused as not a blob (-2) before the cipher sees it.
int DecryptEngineBlob(BYTE* buffer, DWORD* length) {
    if (!buffer || !length) return -1;
    const DWORD len = *length;
    if (len < kCipherHeaderSize + plat::kAesBlockSize || (len - kCipherHeaderSize) % plat::kAesBlockSize != 0)
        return -2;
    return CipherDecryptData(buffer, length);
}

}  // namespace

// ---- Blob exports ----------------------------------------------------------------------------

extern "C" int QxEncryptData(BYTE* buffer, DWORD* length, DWORD capacity) {
    return plat::GuardExport<int>(kCoreFuncsExports, -13,
                                  [&]() -> int { return CipherEncryptData(buffer, length, capacity); });
}

extern "C" int QxDecryptData(BYTE* buffer, DWORD* length) {
    return plat::GuardExport<int>(kCoreFuncsExports, -11, [&]() -> int { return DecryptEngineBlob(buffer, length); });
}

// ---- Text form ------------------------------------------------------------------------------

extern "C" BOOL QxEncryptToString(const wchar_t* text, wchar_t* output, DWORD* size) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        if (!size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<uint8_t> payload;
        if (!text || !*text) {
            payload.assign(kEmptyTextPayloadSize, 0);
        } else {
            const int rc = CipherEncryptText(text, payload);
            if (rc == -1) SetLastError(ERROR_INVALID_PARAMETER);
            if (rc != 0) return FALSE;
        }
        const std::wstring encoded = plat::Base64Encode(payload.data(), payload.size(), false);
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
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        if (!text || !*text || !size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string bytes = plat::Base64DecodeLenient(text);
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
            const int rc = DecryptEngineBlob(reinterpret_cast<BYTE*>(bytes.data()), &len);
            if (rc != 0) {
                SetLastError(rc == -2 ? ERROR_INVALID_DATA : NTE_BAD_DATA);
                return FALSE;
            }
            plain = plat::FromUtf16LeBytes(bytes.data(), len);
        } else {
            // Only the exact form of an empty text is taken as plain; any other
            // payload that starts with zero is damaged or forged.
            if (bytes.size() != kEmptyTextPayloadSize || bytes.find_first_not_of('\0') != std::string::npos) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            plain.assign(kEmptyTextPayloadSize / 2, L'\0');
        }
        struct WipeW {
            std::wstring& s;
            ~WipeW() { plat::WipeSecret(s.data(), s.size() * sizeof(wchar_t)); }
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
    return plat::GuardExport<void*>(kCoreFuncsExports, nullptr, [&]() -> void* {
        auto crypt = std::make_unique<CWinCrypt>(kCipherProviderType, kCipherAlgorithmId);
        if (crypt->Init(passPhrase) != 0) return nullptr;
        return crypt.release();
    });
}

extern "C" void* QxCryptInitA(const char* passPhrase) {
    return plat::GuardExport<void*>(kCoreFuncsExports, nullptr, [&]() -> void* {
        if (!passPhrase || !*passPhrase) return QxCryptInitW(nullptr);
        std::wstring wide = plat::FromUtf8(passPhrase);
        void* handle = QxCryptInitW(wide.c_str());
        plat::WipeSecret(wide.data(), wide.size() * sizeof(wchar_t));
        return handle;
    });
}

extern "C" int QxEncrypt(void* handle, BYTE* data, DWORD* length, DWORD bufferSize, BYTE final) {
    return plat::GuardExport<int>(kCoreFuncsExports, -2, [&]() -> int {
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
    return plat::GuardExport<int>(kCoreFuncsExports, -5, [&]() -> int {
        auto* crypt = static_cast<CWinCrypt*>(handle);
        if (!crypt || !crypt->HasKey() || !length || !data) return -1;
        return crypt->Decrypt(data, length, final != 0) ? 0 : -5;
    });
}

extern "C" int QxCryptClose(void* handle) {
    return plat::GuardExport(kCoreFuncsExports, 0, [&] {
        delete static_cast<CWinCrypt*>(handle);
        return 0;
    });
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
    plat::GuardVoid(kCoreFuncsExports, [&]() { CalcMD5Hex(text, out); });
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
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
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
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0xFFFFFFFFu, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetHashValueStringForBin";
        if (!data || length == 0) {
            CfLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG), L"[%s] Invalid input parameters. (dwBufLen=[%u])",
                        fn, length);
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
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0xFFFFFFFFu, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetHashValueStringForStr";
        if (!text) {
            CfLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG),
                        L"[%s] Invalid input parameters. (pwzDataStr=[%s])", fn, L"NULL");
            return static_cast<DWORD>(E_INVALIDARG);
        }
        std::string bytes = plat::ToUtf16LeBytes(text);
        bytes.append(2, '\0');
        const DWORD rc = QxGetHashValueStringForBin(bytes.data(), static_cast<DWORD>(bytes.size()), out);
        WipeString(bytes);
        return rc;
    });
}
