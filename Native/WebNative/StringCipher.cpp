// The string cipher: the data cipher's text form for the web service (two
// natives) and for native callers (two C exports). The cipher is the common
// library's, so the texts are those every other library reads and writes.
#include <cwchar>
#include <string>
#include <vector>

#include "Base64.h"
#include "BlobCipher.h"
#include "ExportGuard.h"
#include "Frame.h"
#include "Secret.h"
#include "Text.h"
#include "WebNative.h"

namespace {

constexpr plat::ExportShell kWebNativeExports{nullptr, true, ERROR_INVALID_FUNCTION};
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
// The form of an empty text: this many zero bytes, not enciphered.
constexpr size_t kEmptyTextBytes = 520;

template <class Char>
struct Wiped {
    std::basic_string<Char>& text;
    ~Wiped() { plat::WipeSecret(text); }
};

// The two-call use of an export by a native: the count, then the text.
jstring CallTwice(JNIEnv* env, jstring text, BOOL (*fn)(const wchar_t*, wchar_t*, DWORD*)) {
    wchar_t* wide = webnative::JStringToWide(env, text);
    std::wstring in = wide ? wide : L"";
    if (wide) {
        plat::WipeSecret(wide, in.size() * sizeof(wchar_t));
        delete[] wide;
    }
    Wiped<wchar_t> wipeIn{in};
    DWORD count = 0;
    (void)fn(in.empty() && !text ? nullptr : in.c_str(), nullptr, &count);
    if (count == 0) return webnative::WideToJString(env, L"");
    std::wstring out(count, L'\0');
    Wiped<wchar_t> wipeOut{out};
    if (!fn(in.empty() && !text ? nullptr : in.c_str(), out.data(), &count)) return webnative::WideToJString(env, L"");
    return webnative::WideToJString(env, out.c_str());
}

}  // namespace

extern "C" BOOL QxEncryptToString(const wchar_t* text, wchar_t* out, DWORD* count) {
    return plat::GuardExport<BOOL>(kWebNativeExports, FALSE, [&]() -> BOOL {
        if (!count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<uint8_t> blob;
        if (!text || !*text) {
            blob.assign(kEmptyTextBytes, 0);
        } else {
            const int rc = CipherEncryptText(text, blob);
            if (rc == -1) SetLastError(ERROR_INVALID_PARAMETER);
            if (rc != 0) return FALSE;
        }
        const std::wstring encoded = plat::Base64Encode(blob.data(), blob.size(), false);
        const size_t needed = encoded.size() + 1;
        if (!out || *count < needed) {
            *count = static_cast<DWORD>(needed);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::wmemset(out, 0, *count);
        std::wmemcpy(out, encoded.c_str(), encoded.size() + 1);
        *count = static_cast<DWORD>(needed);
        return TRUE;
    });
}

extern "C" BOOL QxDecryptFromString(const wchar_t* text, wchar_t* out, DWORD* count) {
    return plat::GuardExport<BOOL>(kWebNativeExports, FALSE, [&]() -> BOOL {
        if (!text || !*text || !count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Characters outside the Base64 alphabet (any non-ASCII one among
        // them) are skipped.
        std::string bytes = plat::Base64DecodeLenient(text);
        Wiped<char> wipeBytes{bytes};
        if (bytes.empty()) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        std::wstring plain;
        Wiped<wchar_t> wipePlain{plain};
        if (bytes[0] == 0) {
            plain = plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t{1});
        } else {
            const int rc = CipherDecryptText(bytes, plain);
            if (rc != 0) {
                SetLastError(rc == -2 || rc == -1 ? ERROR_INVALID_DATA : NTE_BAD_DATA);
                return FALSE;
            }
        }
        const size_t needed = plain.size() + 1;
        if (!out || *count < needed) {
            *count = static_cast<DWORD>(needed);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::wmemset(out, 0, *count);
        std::wmemcpy(out, plain.data(), plain.size());
        *count = static_cast<DWORD>(plain.size());
        return TRUE;
    });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_QxEncryptString(JNIEnv* env,
                                                                                                      jclass,
                                                                                                      jstring text) {
    return plat::GuardExport<jstring>(kWebNativeExports, nullptr,
                                      [&]() -> jstring { return CallTwice(env, text, QxEncryptToString); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_QxDecryptString(JNIEnv* env,
                                                                                                      jclass,
                                                                                                      jstring text) {
    return plat::GuardExport<jstring>(kWebNativeExports, nullptr,
                                      [&]() -> jstring { return CallTwice(env, text, QxDecryptFromString); });
}
