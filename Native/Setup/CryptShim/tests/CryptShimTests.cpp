/*
 * Calls the four exports and compares their codes, last errors, lengths and output with fixed
 * expectations, then checks the blob format against two outside readers, the engine's library and
 * the openssl tool. The tests share one piece of state, the machine's pass phrase setting, from
 * which the cipher is keyed. Each test therefore sets or removes it before its first encryption
 * and does not depend on what an earlier test left. The last test runs both string exports from
 * many threads under one unchanged phrase.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "BlobCipher.h"
#include "CipherTools.h"
#include "CryptShim.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

// The installation's pass phrase setting; null removes it (the built-in one stands).
void SetPassPhrase(const wchar_t* value) {
    // Each export call keys its own cipher, so a new value applies from the next call on. Tests
    // use this to encrypt under one phrase and decrypt under another.
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, value);
}

// Uses the two-call pattern: a size query that answers FALSE, then the real call with a buffer of
// that size. The text must not be empty, or the query would leave size at 0.
std::wstring Encrypt(const std::wstring& text) {
    DWORD size = 0;
    EXPECT_FALSE(QxEncryptString(text.c_str(), nullptr, &size));
    std::vector<wchar_t> out(size);
    EXPECT_TRUE(QxEncryptString(text.c_str(), out.data(), &size));
    // The string is built up to the terminator, which drops the spare character: for abc, 194
    // characters are allocated and 192 returned.
    return out.data();
}

// (result, last error, length) of a string call, as one comparable text.
std::string Outcome(BOOL ok, DWORD length) {
    // The last error is read only after a failure, since success does not reset it. Call this
    // straight after the export, before anything else can change the last error.
    return (ok ? "TRUE" : "FALSE") + std::string(" error ") + std::to_string(ok ? 0 : GetLastError()) + " length " +
           std::to_string(length);
}

std::vector<BYTE> BlobOf(const std::string& plain) {
    // A blob is at most 16 + 128 = 144 bytes longer than its plain bytes, so 160 extra always
    // suffice. The plain text must not be empty, because length 0 is refused with -1.
    std::vector<BYTE> buf(plain.size() + 160);
    std::memcpy(buf.data(), plain.data(), plain.size());
    DWORD len = static_cast<DWORD>(plain.size());
    EXPECT_EQ(0, QxEncryptData(buf.data(), &len, static_cast<DWORD>(buf.size())));
    buf.resize(len);
    return buf;
}

// Takes the blob by value because decryption works in place; the caller's blob is not altered.
int DecryptCode(std::vector<BYTE> blob) {
    DWORD len = static_cast<DWORD>(blob.size());
    return QxDecryptData(blob.data(), &len);
}

// libCoreFuncs.so, loaded from the build's folder: the engine's side of the cipher.
struct CoreFuncsCipher {
    // Stays null if loading fails. It is not closed, so the function pointers below remain usable.
    void* handle = nullptr;
    // The signatures must match the library's exports exactly: dlsym returns an untyped address,
    // and the casts below check nothing.
    BOOL (*encryptToString)(const wchar_t*, wchar_t*, DWORD*) = nullptr;
    BOOL (*decryptFromString)(const wchar_t*, wchar_t*, DWORD*) = nullptr;
    int (*decryptData)(BYTE*, DWORD*) = nullptr;
    CoreFuncsCipher() {
        // RTLD_NOW makes an unresolved function fail here rather than at the first call.
        // RTLD_LOCAL keeps this library's symbols from serving libraries loaded later.
        handle = ::dlopen((nox_test::ProgramFolder() + "/libCoreFuncs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        encryptToString = reinterpret_cast<decltype(encryptToString)>(::dlsym(handle, "QxEncryptToString"));
        decryptFromString = reinterpret_cast<decltype(decryptFromString)>(::dlsym(handle, "QxDecryptFromString"));
        // The shim exports the same name, so the lookup through the handle is what selects the
        // engine's function.
        decryptData = reinterpret_cast<decltype(decryptData)>(::dlsym(handle, "QxDecryptData"));
    }
    // Covers both a failed dlopen, which leaves the pointers null, and a library that lacks one of
    // the exports.
    bool Loaded() const { return encryptToString && decryptFromString && decryptData; }
};

}  // namespace

TEST(CryptShim, EdgeCases) {
    SetPassPhrase(nullptr);
    const std::wstring abc = Encrypt(L"abc");
    // 144 blob bytes are a multiple of 3 and need no padding even in padded Base64, so these two
    // characters are pure surplus that the decoder has to skip.
    std::wstring padded = abc + L"==";
    std::wstring broken = abc;
    // Inserts from the back, at 150, 100 and 50, so that an insertion does not shift the positions
    // still to come.
    for (size_t at = 150; at > 0; at -= 50) broken.insert(at, L"\r\n");
    const std::string abcBytes = ToUtf16LeBytes(L"abc");

    // Results are rendered as text, so that codes, lengths and decrypted strings fit one table and
    // a mismatch prints readably.
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string expected;
    };
    const Case cases[] = {
        {"size query of 10 bytes",
         [] {
             // 10 rounds up to 16, plus the 128-byte header: 144.
             DWORD n = 10;
             int rc = QxEncryptData(nullptr, &n, 0);
             return std::to_string(rc) + " " + std::to_string(n);
         },
         "0 144"},
        {"size query of 16 bytes",
         [] {
             // A multiple of 16 gains a whole block of padding: 32 + 128 = 160.
             DWORD n = 16;
             int rc = QxEncryptData(nullptr, &n, 0);
             return std::to_string(rc) + " " + std::to_string(n);
         },
         "0 160"},
        {"blob of abc", [&] { return std::to_string(BlobOf(abcBytes).size()); }, "144"},
        {"text form of abc", [&] { return std::to_string(abc.size()); }, "192"},
        {"encrypt abc, size query",
         [] {
             // The 144-byte blob gives 144 / 3 * 4 = 192 characters, and the export asks for two
             // more.
             DWORD n = 0;
             BOOL ok = QxEncryptString(L"abc", nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 length 194"},
        {"encrypt abc into 193",
         [] {
             // 193 would hold the text and its terminator, yet it is refused: the limit is the
             // size the query reports, 194.
             std::vector<wchar_t> b(193);
             DWORD n = 193;
             BOOL ok = QxEncryptString(L"abc", b.data(), &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 length 194"},
        {"encrypt abc into 194",
         [] {
             std::vector<wchar_t> b(194);
             DWORD n = 194;
             BOOL ok = QxEncryptString(L"abc", b.data(), &n);
             return Outcome(ok, n);
         },
         "TRUE error 0 length 193"},
        {"decrypt into 4",
         [&] {
             // The array may start uninitialized because the export zeroes all 4 characters, which
             // also terminates the text for ToUtf8. The length comes back as 3, without the
             // terminator, whereas encryption counts it.
             wchar_t b[4];
             DWORD n = 4;
             BOOL ok = QxDecryptString(abc.c_str(), b, &n);
             return Outcome(ok, n) + " " + ToUtf8(b);
         },
         "TRUE error 0 length 3 abc"},
        {"decrypt into 3",
         [&] {
             wchar_t b[3];
             DWORD n = 3;
             BOOL ok = QxDecryptString(abc.c_str(), b, &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 length 4"},
        {"decrypt, size query",
         [&] {
             DWORD n = 0;
             BOOL ok = QxDecryptString(abc.c_str(), nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 length 4"},
        {"decrypt with padding",
         [&] {
             wchar_t b[8];
             DWORD n = 8;
             BOOL ok = QxDecryptString(padded.c_str(), b, &n);
             return Outcome(ok, n) + " " + ToUtf8(b);
         },
         "TRUE error 0 length 3 abc"},
        {"decrypt with line breaks",
         [&] {
             wchar_t b[8];
             DWORD n = 8;
             BOOL ok = QxDecryptString(broken.c_str(), b, &n);
             return Outcome(ok, n) + " " + ToUtf8(b);
         },
         "TRUE error 0 length 3 abc"},
        {"encrypt empty text",
         [] {
             // The arguments are checked before *length is written, so 50 must come back
             // unchanged.
             DWORD n = 50;
             BOOL ok = QxEncryptString(L"", nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 87 length 50"},
        {"encrypt null text",
         [] {
             DWORD n = 50;
             BOOL ok = QxEncryptString(nullptr, nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 87 length 50"},
        {"encrypt, null length", [] { return Outcome(QxEncryptString(L"abc", nullptr, nullptr), 0); },
         "FALSE error 87 length 0"},
        {"decrypt empty text",
         [] {
             DWORD n = 50;
             BOOL ok = QxDecryptString(L"", nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 87 length 50"},
        {"decrypt, null length", [&] { return Outcome(QxDecryptString(abc.c_str(), nullptr, nullptr), 0); },
         "FALSE error 87 length 0"},
        {"decrypt text that is no blob",
         [] {
             // Six Base64 characters carry only 4 whole bytes, far fewer than the 128-byte header,
             // so the cipher's -2 becomes error 13. Even without a buffer this is no size query:
             // decryption fails first and the length stays 50.
             DWORD n = 50;
             BOOL ok = QxDecryptString(L"QUJDRA", nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 13 length 50"},
        {"data, null length",
         [] {
             BYTE b[200] = {};
             return std::to_string(QxEncryptData(b, nullptr, 200));
         },
         "-1"},
        {"data, plain length 0",
         [] {
             BYTE b[200] = {};
             DWORD n = 0;
             return std::to_string(QxEncryptData(b, &n, 200));
         },
         "-1"},
        {"data, capacity below the plain length",
         [] {
             // A capacity below the plain length is an argument error, -1, and is told apart from
             // one that is merely too small for the blob, -16.
             BYTE b[200] = {};
             DWORD n = 20;
             return std::to_string(QxEncryptData(b, &n, 19));
         },
         "-1"},
        {"data, capacity below the blob",
         [] {
             // 20 bytes round up to 32, plus 128 makes 160, so 150 is too small and the required
             // size is handed back.
             BYTE b[200] = {};
             DWORD n = 20;
             int rc = QxEncryptData(b, &n, 150);
             return std::to_string(rc) + " " + std::to_string(n);
         },
         "-16 160"},
        {"decrypt data, null buffer",
         [] {
             DWORD n = 144;
             return std::to_string(QxDecryptData(nullptr, &n));
         },
         "-1"},
        {"header with another magic",
         [&] {
             // This and the next three cases each change one header field, at bytes 0, 4, 8 and
             // 12, and leave the ciphertext intact, so the header check alone must refuse the
             // blob.
             auto b = BlobOf(abcBytes);
             b[0] ^= 1;
             return std::to_string(DecryptCode(b));
         },
         "-2"},
        {"header with another version",
         [&] {
             auto b = BlobOf(abcBytes);
             b[4] ^= 1;
             return std::to_string(DecryptCode(b));
         },
         "-2"},
        {"header with another provider type",
         [&] {
             auto b = BlobOf(abcBytes);
             b[8] = 1;
             return std::to_string(DecryptCode(b));
         },
         "-2"},
        {"header with another algorithm",
         [&] {
             auto b = BlobOf(abcBytes);
             b[12] = 0x0E;
             return std::to_string(DecryptCode(b));
         },
         "-2"},
        {"shorter than the header",
         [&] {
             auto b = BlobOf(abcBytes);
             b.resize(100);
             return std::to_string(DecryptCode(b));
         },
         "-2"},
        {"ciphertext cut short",
         [&] {
             auto b = BlobOf(abcBytes);
             // Leaves a complete header and 12 ciphertext bytes, less than one AES block. The
             // header passes, so the code is -11 rather than -2.
             b.resize(140);
             return std::to_string(DecryptCode(b));
         },
         "-11"},
        {"ciphertext cut to nothing",
         [&] {
             auto b = BlobOf(abcBytes);
             // Padding gives even the shortest plain text one block, so a bare header is a
             // decryption failure and not an empty text.
             b.resize(128);
             return std::to_string(DecryptCode(b));
         },
         "-11"},
        {"ciphertext damaged",
         [&] {
             auto b = BlobOf(abcBytes);
             // Byte 143 is the last of the only ciphertext block, which also holds the padding, so
             // the change scrambles what the padding check reads.
             b[143] ^= 0x55;
             return std::to_string(DecryptCode(b));
         },
         "-11"},
        {"the header's plain length is not read",
         [&] {
             auto b = BlobOf(abcBytes);
             // Byte 16 belongs to the stored plain length. The result is still 6, the three UTF-16
             // units of abc, because the length follows from the padding.
             b[16] = 99;
             DWORD n = 144;
             int rc = QxDecryptData(b.data(), &n);
             return std::to_string(rc) + " " + std::to_string(n);
         },
         "0 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the trace names
        // the one that failed.
        EXPECT_EQ(c.expected, c.run());
    }
}

TEST(CryptShim, FailedDecryptionLeavesTheBlobAndTheBufferAlone) {
    SetPassPhrase(nullptr);
    auto blob = BlobOf(ToUtf16LeBytes(L"secret"));
    SetPassPhrase(L"another phrase");
    // Decryption works in place, so only a full copy can show that a failure under the wrong
    // phrase changed no byte.
    const auto before = blob;
    DWORD n = static_cast<DWORD>(blob.size());
    EXPECT_EQ(-11, QxDecryptData(blob.data(), &n));
    EXPECT_EQ(before, blob);
    EXPECT_EQ(before.size(), n);
    SetPassPhrase(nullptr);
    // The x marks would be lost if the export zeroed the buffer before it knew that decryption had
    // succeeded.
    wchar_t out[8] = {L'x', L'x'};
    DWORD size = 8;
    // Reuses the blob that went through the failed call; it is still the one encrypted under the
    // built-in phrase.
    const std::wstring text = Base64Encode(blob.data(), blob.size(), false);
    SetPassPhrase(L"another phrase");
    EXPECT_FALSE(QxDecryptString(text.c_str(), out, &size));
    EXPECT_EQ(0x80090005u, GetLastError());
    EXPECT_EQ(8u, size);
    EXPECT_EQ(L'x', out[0]);
    SetPassPhrase(nullptr);
}

// Texts and blobs of this library and of the engine's CoreFuncs read each
// other, with the built-in pass phrase and with the installation's setting.
TEST(CryptShim, TextsOfCoreFuncsAndCryptShimReadEachOther) {
    CoreFuncsCipher core;
    // Must be fatal, as the loops below call through pointers that would otherwise be null.
    ASSERT_TRUE(core.Loaded()) << ::dlerror();
    // The cast gives both list elements the same type, which the loop's list needs. The non-ASCII
    // letter checks that both libraries turn the phrase into the same key bytes.
    for (const wchar_t* phrase : {static_cast<const wchar_t*>(nullptr), L"Setup pass phrase \u00e4"}) {
        SCOPED_TRACE(phrase ? "setting" : "built-in");
        SetPassPhrase(phrase);
        // U+1F510 is one wchar_t on Linux but two UTF-16 units. The 16 digits make 32 bytes, a
        // multiple of the block size, and so get a full block of padding.
        for (const std::wstring text : {L"P@ssw0rd!", L"\u00e4\u00df \U0001F510 x", L"0123456789abcdef"}) {
            const std::wstring ours = Encrypt(text);
            wchar_t plain[64] = {};
            DWORD size = 64;
            ASSERT_TRUE(core.decryptFromString(ours.c_str(), plain, &size));
            EXPECT_EQ(text, std::wstring(plain, size));

            DWORD need = 0;
            core.encryptToString(text.c_str(), nullptr, &need);
            std::vector<wchar_t> theirs(need);
            ASSERT_TRUE(core.encryptToString(text.c_str(), theirs.data(), &need));
            // The previous decryption left the text's length here, so the capacity has to be
            // restored before the next call.
            size = 64;
            ASSERT_TRUE(QxDecryptString(theirs.data(), plain, &size));
            EXPECT_EQ(text, std::wstring(plain, size));

            auto blob = BlobOf(ToUtf16LeBytes(text));
            DWORD len = static_cast<DWORD>(blob.size());
            ASSERT_EQ(0, core.decryptData(blob.data(), &len));
            EXPECT_EQ(ToUtf16LeBytes(text), std::string(reinterpret_cast<char*>(blob.data()), len));
        }
    }
    SetPassPhrase(nullptr);
}

TEST(CryptShim, OpensslDecryptsTheCiphertextWithTheDerivedKey) {
    // The check runs external programs, so a machine without them skips it instead of failing.
    if (!nox_test::CipherToolsInstalled()) GTEST_SKIP() << "needs /usr/bin/python3 and openssl";
    for (const wchar_t* phrase : {static_cast<const wchar_t*>(nullptr), L"Setup pass phrase"}) {
        SCOPED_TRACE(phrase ? "setting" : "built-in");
        SetPassPhrase(phrase);
        const std::string plain = ToUtf16LeBytes(L"database password \u00e4");
        const auto blob = BlobOf(plain);
        // The key is derived here from the UTF-8 phrase, apart from the export calls, so an error
        // in the library's own derivation cannot cancel itself out.
        const std::string key = nox_test::DeriveCipherKeyHex(ToUtf8(phrase ? phrase : kBuiltInCipherPassPhrase));
        // 64 hex digits are the 32 bytes of an AES-256 key; on a mismatch the helper's output is
        // printed.
        ASSERT_EQ(64u, key.size()) << key;
        std::string got;
        // Only the ciphertext is passed on: 19 characters make 38 plain bytes, padded to 48, in a
        // blob of 176 with the first 128 skipped.
        ASSERT_TRUE(nox_test::OpensslDecrypt(
            key, std::string(reinterpret_cast<const char*>(blob.data()) + 128, blob.size() - 128), &got));
        EXPECT_EQ(plain, got);
    }
    SetPassPhrase(nullptr);
}

TEST(CryptShim, SixteenThreadsAtOnce) {
    SetPassPhrase(nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed. A vector<bool> would not
    // allow this, because it packs neighbours into shared bytes.
    std::vector<int> failures(16, 0);
    for (int t = 0; t < 16; ++t) {
        // t is copied because the loop goes on changing it; failures can be a reference because
        // the threads are joined before it goes out of scope.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; ++i) {
                // Texts differ by thread and round, so output mixed up between two concurrent
                // calls would show as a mismatch.
                const std::wstring text = L"thread " + std::to_wstring(t) + L" secret " + std::to_wstring(i);
                DWORD size = 0;
                QxEncryptString(text.c_str(), nullptr, &size);
                std::vector<wchar_t> enc(size);
                wchar_t plain[64] = {};
                DWORD plainSize = 64;
                // Counts a failed call and a wrong text alike. The longest text, such as thread 15
                // secret 39, has 19 characters and fits plain.
                if (!QxEncryptString(text.c_str(), enc.data(), &size) ||
                    !QxDecryptString(enc.data(), plain, &plainSize) || text != std::wstring(plain, plainSize))
                    ++failures[t];
            }
        });
    }
    // All threads must have ended before the counters are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(16, 0), failures);
}
