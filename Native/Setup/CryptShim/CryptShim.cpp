// The exports of libCryptShim.so: thin shells over the common data cipher
// (BlobCipher.h), with the text form of the setup files.
#include "CryptShim.h"

#include <cwchar>
#include <string>
#include <vector>

#include "Base64.h"
#include "BlobCipher.h"
#include "ExportGuard.h"
#include "Secret.h"

namespace {

// No log of its own: an escape becomes the export's failure and last error 1.
constexpr plat::ExportShell kCryptShimExports{nullptr, true, ERROR_INVALID_FUNCTION};
constexpr DWORD NTE_BAD_DATA = 0x80090005u;

}  // namespace

extern "C" int QxEncryptData(BYTE* buffer, DWORD* length, DWORD capacity) {
    // An escaped exception is reported as -13, which callers know as out of memory.
    return plat::GuardExport<int>(kCryptShimExports, -13,
                                  [&]() -> int { return CipherEncryptData(buffer, length, capacity); });
}

extern "C" int QxDecryptData(BYTE* buffer, DWORD* length) {
    // An escaped exception yields -11, so callers see the same code as for ciphertext that does
    // not decrypt.
    return plat::GuardExport<int>(kCryptShimExports, -11, [&]() -> int { return CipherDecryptData(buffer, length); });
}

extern "C" BOOL QxEncryptString(const wchar_t* text, wchar_t* out, DWORD* length) {
    return plat::GuardExport<BOOL>(kCryptShimExports, FALSE, [&]() -> BOOL {
        if (!text || !*text || !length) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<uint8_t> blob;
        const int rc = CipherEncryptText(text, blob);
        if (rc == -1) SetLastError(ERROR_INVALID_PARAMETER);
        if (rc != 0) return FALSE;
        // Without padding, a blob of 160 bytes gives 214 characters rather than 216.
        const std::wstring encoded = plat::Base64Encode(blob.data(), blob.size(), false);
        // Room for the text, its terminator and one character more.
        const size_t needed = encoded.size() + 2;
        if (!out || *length < needed) {
            *length = static_cast<DWORD>(needed);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        // Clears as many characters as *length states, not just the part used, so out must really
        // hold that many.
        std::wmemset(out, 0, *length);
        std::wmemcpy(out, encoded.c_str(), encoded.size() + 1);
        *length = static_cast<DWORD>(encoded.size() + 1);
        return TRUE;
    });
}

extern "C" BOOL QxDecryptString(const wchar_t* text, wchar_t* out, DWORD* length) {
    return plat::GuardExport<BOOL>(kCryptShimExports, FALSE, [&]() -> BOOL {
        if (!text || !*text || !length) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string work = plat::Base64DecodeLenient(text);
        std::wstring plainText;
        const int rc = CipherDecryptText(work, plainText);
        // The decoded bytes and the first copy of the text are wiped before rc is looked at, so
        // the failure returns below leave neither behind.
        plat::WipeSecret(work);
        plat::SecretString plain(plainText);
        plat::WipeSecret(plainText);
        if (rc != 0) {
            // -2 means the decoded bytes are no blob; other failures, such as a wrong pass phrase,
            // give NTE_BAD_DATA. Returning before the size check keeps *length and out unchanged.
            SetLastError(rc == -2 ? ERROR_INVALID_DATA : NTE_BAD_DATA);
            return FALSE;
        }
        const size_t needed = plain.size() + 1;
        if (!out || *length < needed) {
            *length = static_cast<DWORD>(needed);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::wmemset(out, 0, *length);
        // No terminator is copied: the zeroing above supplies it, as *length is at least
        // plain.size() + 1. For abc, 3 characters go into a buffer of at least 4.
        std::wmemcpy(out, plain.c_str(), plain.size());
        *length = static_cast<DWORD>(plain.size());
        return TRUE;
    });
}
