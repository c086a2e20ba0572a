// A stand-in of the web service natives' decryption export for the update
// core library's tests: the same contract, its own reversible text form
// (each UTF-8 byte XOR 0x5A as two hex digits), so that a test can tell which
// library decrypted a password.
#include <cstring>
#include <string>

#include "Errors.h"
#include "Text.h"
#include "WinTypes.h"

extern "C" __attribute__((visibility("default"))) BOOL QxDecryptFromString(const wchar_t* text, wchar_t* buffer,
                                                                           DWORD* length) {
    if (!text || !*text || !length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring hex(text);
    if (hex.size() % 2) return FALSE;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::wstring pair = hex.substr(i, 2);
        wchar_t* end = nullptr;
        const long v = std::wcstol(pair.c_str(), &end, 16);
        if (*end) return FALSE;
        bytes.push_back(static_cast<char>(v ^ 0x5A));
    }
    const std::wstring plain = plat::FromUtf8(bytes);
    const DWORD needed = static_cast<DWORD>(plain.size()) + 1;
    if (!buffer || *length < needed) {
        *length = needed;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memset(buffer, 0, *length * sizeof(wchar_t));
    std::wmemcpy(buffer, plain.c_str(), plain.size());
    *length = static_cast<DWORD>(plain.size());
    return TRUE;
}
