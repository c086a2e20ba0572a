#include "Crypto/Crypto.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "Coding.h"
#include "Globals/CloudGlobals.h"
#include "Ini.h"
#include "Log/GLLog.h"

namespace {

// The default of [VTQ_CONFIG] CryptoPassPhrase.
constexpr const wchar_t* kBuiltInPassPhrase = L"#%&*!@$?";

void LogAlways(CGLLog* log, const std::wstring& text) {
    if (log) log->Log(text);
}

std::wstring RetVal(LONG code) { return std::to_wstring(static_cast<int32_t>(code)); }

// ceil(n / block) as the library computes it (in floating point).
uint64_t Blocks(uint32_t n, uint32_t block) {
    return static_cast<uint64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(block)));
}

// One call with the given capacity, repeated once with the size CryptoLayer
// names when that was too small. The holder keeps the last buffer tried.
template <class Call>
LONG RunSized(uint64_t capacity, std::unique_ptr<uint8_t[]>& holder, DWORD* length, bool* repeated, Call call) {
    *repeated = false;
    if (capacity > 0xFFFFFFFFull) return CRYPTO_E_INVALID_PARAMETER;
    holder.reset(new uint8_t[capacity ? capacity : 1]);
    *length = static_cast<DWORD>(capacity);
    LONG rc = call(holder.get(), length);
    if (rc != CRYPTO_E_MORE_DATA) return rc;
    *repeated = true;
    holder.reset(new uint8_t[*length ? *length : 1]);
    return call(holder.get(), length);
}

// An encryption or decryption pass (name: the call, "EncryptData" or
// "DecryptData") through RunSized: 0 with the output's length, or failure
// with the pass's code logged.
template <class Call>
int CipherPass(CGLLog* log, const wchar_t* name, uint64_t capacity, std::unique_ptr<uint8_t[]>& output,
               uint32_t* outLength, int failure, Call call) {
    DWORD size = 0;
    bool repeated = false;
    LONG rc = RunSized(capacity, output, &size, &repeated, call);
    if (rc != CRYPTO_S_OK) {
        const std::wstring failed = std::wstring(L"CCrypto:") + name + L". Failed to " + name;
        LogAlways(
            log, failed + (repeated ? L" after giving the correct output buffer. RetVal=" : L". RetVal=") + RetVal(rc));
        return failure;
    }
    *outLength = size;
    return 0;
}

struct TemporaryInstance {
    explicit TemporaryInstance(const CCryptoParam& param) {
        LONG error = 0;
        instance = ICryptoWrapFactory::CryptoWrapInstance(param, true, &error);
    }
    ~TemporaryInstance() { ICryptoWrapFactory::ReleaseCryptoWrapInstance(&instance); }
    ICryptoWrapperInterface* instance = nullptr;
};

}  // namespace

std::wstring GetLibraryPassPhrase() {
    std::wstring value = plat::GetPrivateProfileString(L"VTQ_CONFIG", L"CryptoPassPhrase", L"", GetConfigFilePath());
    return value.empty() ? std::wstring(kBuiltInPassPhrase) : value;
}

CCryptoParam CCrypto::LibraryParam() { return CCryptoParam(1, 1, 1, 3, 1, 3, GetLibraryPassPhrase()); }

CCryptoParam CCrypto::ChunkParam(uint8_t cryptoApiType, uint8_t algType, const std::wstring& password) {
    return CCryptoParam(1, 1, cryptoApiType, algType, 1, 1, password);
}

int CCrypto::Init(CGLLog* log, CCryptoParam param) {
    Release();
    m_log = log;
    m_param = param;
    LONG error = 0;
    m_instance = ICryptoWrapFactory::CryptoWrapInstance(m_param, true, &error);
    if (!m_instance) {
        if (error != 0) LogAlways(m_log, L"CCrypto:Init failed");
        return kCryptoNoCipher;
    }
    DWORD block = 0;
    LONG rc = m_instance->GetAlgorithmBlockSize(&block);
    if (rc != CRYPTO_S_OK) {
        LogAlways(m_log, L"CCrypto:Init. Failed to get GetAlgorithmBlockSize. RetVal=" + RetVal(rc));
        return kCryptoNoCipher;
    }
    m_blockSize = block;
    return 0;
}

int CCrypto::Release() {
    if (m_instance) ICryptoWrapFactory::ReleaseCryptoWrapInstance(&m_instance);
    m_instance = nullptr;
    // The record holds the file password: it does not outlive the cipher.
    if (!m_param.m_strPassPhrase.empty()) {
        std::fill(m_param.m_strPassPhrase.begin(), m_param.m_strPassPhrase.end(), L'\0');
        m_param.m_strPassPhrase.clear();
    }
    return 0;
}

int CCrypto::EncryptData(const uint8_t* input, uint32_t length, std::unique_ptr<uint8_t[]>& output,
                         uint32_t* outLength) {
    if (!m_instance) return kCryptoNoCipher;
    if (m_blockSize == 0) return kCryptoEncryptFailed;
    return CipherPass(m_log, L"EncryptData", m_blockSize * Blocks(length, m_blockSize), output, outLength,
                      kCryptoEncryptFailed,
                      [&](uint8_t* out, DWORD* n) { return m_instance->EncryptData(input, length, out, n, TRUE); });
}

int CCrypto::DecryptData(const uint8_t* input, uint32_t length, std::unique_ptr<uint8_t[]>& output,
                         uint32_t* outLength) {
    if (!m_instance) return kCryptoNoCipher;
    if (m_blockSize == 0) return kCryptoDecryptFailed;
    return CipherPass(m_log, L"DecryptData", m_blockSize * Blocks(length, m_blockSize) + 1, output, outLength,
                      kCryptoDecryptFailed,
                      [&](uint8_t* out, DWORD* n) { return m_instance->DecryptData(input, length, out, n, TRUE); });
}

int CCrypto::CreateHashValue(CGLLog* log, const std::wstring& password, std::wstring* hash) {
    hash->clear();
    if (password.empty()) return 0;
    TemporaryInstance temporary(LibraryParam());
    if (!temporary.instance) return kCryptoNoCipher;
    std::u16string units(password.begin(), password.end());
    LONG rc =
        temporary.instance->GetHashData(units.data(), static_cast<DWORD>(units.size() * 2), *hash, CRYPT_FORM_HASH_HEX);
    std::fill(units.begin(), units.end(), u'\0');
    if (rc != CRYPTO_S_OK) {
        LogAlways(log, L"GetHashData Failed. RetVal: " + RetVal(rc));
        hash->clear();
        return 410;
    }
    return 0;
}

int CCredentialCipher::Encrypt(const std::wstring& plain, std::wstring* text) {
    CGLLog* log = m_log;
    text->clear();
    if (plain.empty()) return 0;
    ICryptoWrapperInterface* instance = Instance();
    if (!instance) return kCryptoNoCipher;
    DWORD block = 0;
    LONG rc = instance->GetAlgorithmBlockSize(&block);
    if (rc != CRYPTO_S_OK || block == 0) {
        LogAlways(log, L"Encrytion Failed. RetVal: " + RetVal(rc));
        return kCryptoEncryptFailed;
    }
    std::u16string units(plain.begin(), plain.end());
    const uint32_t n = static_cast<uint32_t>(units.size() * 2);
    std::unique_ptr<uint8_t[]> cipher;
    DWORD size = 0;
    bool repeated = false;
    rc = RunSized(block * (Blocks(n, block) + 1), cipher, &size, &repeated, [&](uint8_t* out, DWORD* length) {
        return instance->EncryptData(units.data(), n, out, length, TRUE);
    });
    std::fill(units.begin(), units.end(), u'\0');
    if (rc != CRYPTO_S_OK) {
        LogAlways(log, L"Encrytion Failed. RetVal: " + RetVal(rc));
        return kCryptoEncryptFailed;
    }
    DWORD characters = size;
    std::wstring out(characters + 1, L'\0');
    rc = ICryptoWrapFactory::Binary2StringW(out.data(), &characters, cipher.get(), size, CRYPT_FORM_BASE64);
    if (rc == CRYPTO_E_MORE_DATA) {
        out.assign(characters + 1, L'\0');
        rc = ICryptoWrapFactory::Binary2StringW(out.data(), &characters, cipher.get(), size, CRYPT_FORM_BASE64);
    }
    if (rc != CRYPTO_S_OK) return kCryptoEncryptFailed;
    out.resize(std::wcslen(out.c_str()));
    *text = out;
    return 0;
}

int CCredentialCipher::Decrypt(const std::wstring& text, std::wstring* plain) {
    CGLLog* log = m_log;
    plain->clear();
    if (text.empty()) return 0;
    DWORD bytes = static_cast<DWORD>(text.size() * 2);
    std::unique_ptr<uint8_t[]> binary(new uint8_t[bytes ? bytes : 1]);
    LONG rc = ICryptoWrapFactory::WString2Binary(binary.get(), &bytes, text.c_str(), static_cast<DWORD>(text.size()),
                                                 CRYPT_FORM_BASE64_ANY, nullptr, nullptr);
    if (rc == CRYPTO_E_MORE_DATA) {
        binary.reset(new uint8_t[bytes ? bytes : 1]);
        rc = ICryptoWrapFactory::WString2Binary(binary.get(), &bytes, text.c_str(), static_cast<DWORD>(text.size()),
                                                CRYPT_FORM_BASE64_ANY, nullptr, nullptr);
    }
    if (rc != CRYPTO_S_OK) return kCryptoDecryptFailed;
    ICryptoWrapperInterface* instance = Instance();
    if (!instance) return kCryptoNoCipher;
    DWORD block = 0;
    rc = instance->GetAlgorithmBlockSize(&block);
    if (rc != CRYPTO_S_OK || block == 0) {
        LogAlways(log, L"Decrytion Failed. RetVal: " + RetVal(rc));
        return kCryptoEncryptFailed;
    }
    std::unique_ptr<uint8_t[]> decrypted;
    DWORD size = 0;
    bool repeated = false;
    rc = RunSized(block * (Blocks(bytes, block) + 1), decrypted, &size, &repeated, [&](uint8_t* out, DWORD* length) {
        return instance->DecryptData(binary.get(), bytes, out, length, TRUE);
    });
    if (rc != CRYPTO_S_OK) {
        LogAlways(log, L"Decryption Failed. RetVal: " + RetVal(rc));
        return kCryptoDecryptFailed;
    }
    plain->reserve(size / 2);
    for (DWORD i = 0; i + 1 < size; i += 2)
        plain->push_back(static_cast<wchar_t>(plat::LoadLe<char16_t>(&decrypted[i])));
    std::memset(decrypted.get(), 0, size);
    return 0;
}

CCredentialCipher::~CCredentialCipher() = default;

// The key of the credential record is derived once per process and pass
// phrase: every load and write of the provider store and the proxy file
// would otherwise pay for the derivation again. An instance once handed out
// is never released (a caller may still use it when the pass phrase changes).
ICryptoWrapperInterface* CCredentialCipher::Instance() {
    if (m_instance) return m_instance;
    static std::mutex lock;
    // Never destroyed: the instances stay reachable until the process ends.
    static auto* instances = new std::vector<std::pair<std::wstring, ICryptoWrapperInterface*>>();
    const CCryptoParam param = CCrypto::LibraryParam();
    const std::wstring phrase = GetLibraryPassPhrase();
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& [known, instance] : *instances)
        if (known == phrase) return m_instance = instance;
    LONG error = 0;
    ICryptoWrapperInterface* instance = ICryptoWrapFactory::CryptoWrapInstance(param, true, &error);
    if (instance) instances->emplace_back(phrase, instance);
    return m_instance = instance;
}

int CCrypto::EncryptString(CGLLog* log, const std::wstring& plain, std::wstring* text) {
    CCredentialCipher cipher(log);
    return cipher.Encrypt(plain, text);
}

int CCrypto::DecryptString(CGLLog* log, const std::wstring& text, std::wstring* plain) {
    CCredentialCipher cipher(log);
    return cipher.Decrypt(text, plain);
}
