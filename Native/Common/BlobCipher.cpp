#include "BlobCipher.h"

#include <cstring>
#include <new>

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
    ~WipedBytes() { plat::WipeSecret(bytes.data(), bytes.size()); }
};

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
    std::wstring phrase = passPhrase && *passPhrase ? std::wstring(passPhrase) : GetDefaultCipherPassPhrase();
    std::string bytes = plat::ToUtf16LeBytes(phrase);
    plat::WipeSecret(phrase);
    const bool hashed = hash_->Update(bytes.data(), bytes.size());
    plat::WipeSecret(bytes);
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

// ---- Blobs -----------------------------------------------------------------------------------

int CipherEncryptData(BYTE* buffer, DWORD* length, DWORD capacity) {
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
    std::unique_ptr<WipedBytes> work;
    try {
        work = std::make_unique<WipedBytes>(n);
    } catch (const std::bad_alloc&) {
        return -13;
    }
    std::memcpy(work->bytes.data(), buffer, plainLength);
    DWORD done = plainLength;
    if (!crypt.Encrypt(work->bytes.data(), &done, n, true) || done != n) return -14;

    CipherBlobHeader header{};
    header.magic = kCipherBlobMagic;
    header.version = kCipherBlobVersion;
    header.providerType = kCipherProviderType;
    header.algorithmId = kCipherAlgorithmId;
    header.plainLength = plainLength;
    // The signature slot stays zero: a verify-only context signs nothing.
    std::memcpy(buffer, &header, sizeof header);
    std::memcpy(buffer + kCipherHeaderSize, work->bytes.data(), n);
    *length = n + kCipherHeaderSize;
    return 0;
}

int CipherDecryptData(BYTE* buffer, DWORD* length) {
    if (!buffer || !length) return -1;
    CWinCrypt crypt;
    const bool keyed = crypt.Init(nullptr) == 0;
    const DWORD len = *length;
    if (len < kCipherHeaderSize) return -2;
    CipherBlobHeader header;
    std::memcpy(&header, buffer, sizeof header);
    if (header.magic != kCipherBlobMagic || header.version != kCipherBlobVersion ||
        header.providerType != kCipherProviderType || header.algorithmId != kCipherAlgorithmId)
        return -2;
    if (!keyed) return -11;
    // Decrypted apart, so that a wrong key leaves the caller's blob as it was;
    // a ciphertext that is not whole blocks never decrypts.
    DWORD n = len - kCipherHeaderSize;
    if (n == 0) return -11;
    WipedBytes work(n);
    std::memcpy(work.bytes.data(), buffer + kCipherHeaderSize, n);
    if (!crypt.Decrypt(work.bytes.data(), &n, true)) return -11;
    std::memcpy(buffer, work.bytes.data(), n);
    *length = n;
    return 0;
}

int CipherEncryptText(const std::wstring& text, std::vector<uint8_t>& blob) {
    std::string plain = plat::ToUtf16LeBytes(text);
    if (plain.size() > 0xFFFFFF00u) {
        plat::WipeSecret(plain);
        return -1;
    }
    const DWORD plainLen = static_cast<DWORD>(plain.size());
    DWORD len = plainLen;
    int rc = CipherEncryptData(nullptr, &len, 0);
    if (rc != 0) {
        plat::WipeSecret(plain);
        return rc;
    }
    WipedBytes work(len);
    std::memcpy(work.bytes.data(), plain.data(), plain.size());
    plat::WipeSecret(plain);
    DWORD blobLen = plainLen;
    rc = CipherEncryptData(work.bytes.data(), &blobLen, len);
    if (rc != 0) return rc;
    blob.assign(work.bytes.begin(), work.bytes.begin() + blobLen);
    return 0;
}

int CipherDecryptText(std::string& bytes, std::wstring& text) {
    if (bytes.size() > 0xFFFFFFFFull) return -2;
    DWORD len = static_cast<DWORD>(bytes.size());
    const int rc = CipherDecryptData(reinterpret_cast<BYTE*>(bytes.data()), &len);
    if (rc != 0) return rc;
    text = plat::FromUtf16LeBytes(bytes.data(), len);
    return 0;
}
