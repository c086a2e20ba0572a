#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BlobCipher.h"
#include "CipherTools.h"
#include "Frame.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "WebNative.h"

using namespace webnative;

namespace {

using StringFn = BOOL (*)(const wchar_t*, wchar_t*, DWORD*);

// (result, last error, count) of a string call, as one comparable text.
std::string Outcome(BOOL ok, DWORD count) {
    return (ok ? "TRUE" : "FALSE") + std::string(" error ") + std::to_string(ok ? 0 : GetLastError()) + " count " +
           std::to_string(count);
}

// A decryption that must fail: its outcome, the count left as it was (9).
std::string Refused(const wchar_t* text) {
    DWORD n = 9;
    const BOOL ok = QxDecryptFromString(text, nullptr, &n);
    return Outcome(ok, n);
}

// The whole two-call use of a string export: the text, or "<failed>".
std::wstring Call(StringFn fn, const wchar_t* text) {
    DWORD count = 0;
    (void)fn(text, nullptr, &count);
    if (count == 0) return L"<failed>";
    std::vector<wchar_t> out(count);
    if (!fn(text, out.data(), &count)) return L"<failed>";
    return out.data();
}

// A library of the build's folder and its two string exports.
struct Library {
    void* handle = nullptr;
    StringFn encrypt = nullptr;
    StringFn decrypt = nullptr;
    Library(const char* file, const char* encryptName, const char* decryptName) {
        handle = ::dlopen((nox_test::ProgramFolder() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        encrypt = reinterpret_cast<StringFn>(::dlsym(handle, encryptName));
        decrypt = reinterpret_cast<StringFn>(::dlsym(handle, decryptName));
    }
    bool Loaded() const { return encrypt && decrypt; }
};

}  // namespace

TEST(WebNativeCipher, EdgeCases) {
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    const std::wstring abc = Call(QxEncryptToString, L"abc");
    const std::wstring empty = Call(QxEncryptToString, L"");
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string expected;
    };
    const Case cases[] = {
        {"text form of abc: the blob of 6 bytes, 144 bytes", [&] { return std::to_string(abc.size()); }, "192"},
        {"encrypt abc, size query",
         [] {
             DWORD n = 0;
             const BOOL ok = QxEncryptToString(L"abc", nullptr, &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 count 193"},
        {"encrypt abc into 192",
         [] {
             std::vector<wchar_t> b(192);
             DWORD n = 192;
             const BOOL ok = QxEncryptToString(L"abc", b.data(), &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 count 193"},
        {"encrypt abc into 193",
         [] {
             std::vector<wchar_t> b(193, L'x');
             DWORD n = 193;
             const BOOL ok = QxEncryptToString(L"abc", b.data(), &n);
             return Outcome(ok, n) + (b[192] == L'\0' ? " terminated" : " open");
         },
         "TRUE error 0 count 193 terminated"},
        {"encrypt, null count", [] { return Outcome(QxEncryptToString(L"abc", nullptr, nullptr), 0); },
         "FALSE error 87 count 0"},
        {"empty text: the form of 520 zero bytes",
         [&] { return plat::ToUtf8(empty.substr(0, 8)) + " " + std::to_string(empty.size()); }, "AAAAAAAA 694"},
        {"null text: the same form", [&] { return std::to_string(Call(QxEncryptToString, nullptr) == empty); }, "1"},
        {"decrypt abc", [&] { return plat::ToUtf8(Call(QxDecryptFromString, abc.c_str())); }, "abc"},
        {"decrypt into the needed count - 1",
         [&] {
             wchar_t b[3];
             DWORD n = 3;
             const BOOL ok = QxDecryptFromString(abc.c_str(), b, &n);
             return Outcome(ok, n);
         },
         "FALSE error 8 count 4"},
        {"decrypt into the needed count",
         [&] {
             wchar_t b[4] = {L'x', L'x', L'x', L'x'};
             DWORD n = 4;
             const BOOL ok = QxDecryptFromString(abc.c_str(), b, &n);
             return Outcome(ok, n) + " " + plat::ToUtf8(b);
         },
         "TRUE error 0 count 3 abc"},
        {"decrypt the empty form: 260 NUL characters",
         [&] {
             std::vector<wchar_t> b(261, L'x');
             DWORD n = 261;
             const BOOL ok = QxDecryptFromString(empty.c_str(), b.data(), &n);
             return Outcome(ok, n) + " " + std::to_string(std::wcslen(b.data()));
         },
         "TRUE error 0 count 260 0"},
        {"decrypt, null text", [] { return Refused(nullptr); }, "FALSE error 87 count 9"},
        {"decrypt, empty text", [] { return Refused(L""); }, "FALSE error 87 count 9"},
        {"decrypt, null count", [&] { return Outcome(QxDecryptFromString(abc.c_str(), nullptr, nullptr), 0); },
         "FALSE error 87 count 0"},
        {"decrypt a text that is not in the encoded form", [] { return Refused(L"this is plain text!"); },
         "FALSE error 13 count 9"},
        {"decrypt a text of no Base64 character", [] { return Refused(L"#!?"); }, "FALSE error 13 count 9"},
        {"decrypt a blob cut short", [&] { return Refused(abc.substr(0, 180).c_str()); },
         "FALSE error 2148073477 count 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.run()) << c.what;
}

// One text form for the whole system: WebNative, CoreFuncs and CryptShim read
// each other's texts; only WebNative and CoreFuncs know the empty form.
TEST(WebNativeCipher, TextsOfCoreFuncsAndCryptShimReadEachOther) {
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    const Library coreFuncs("libCoreFuncs.so", "QxEncryptToString", "QxDecryptFromString");
    const Library cryptShim("libCryptShim.so", "QxEncryptString", "QxDecryptString");
    ASSERT_TRUE(coreFuncs.Loaded()) << ::dlerror();
    ASSERT_TRUE(cryptShim.Loaded()) << ::dlerror();
    const std::wstring secret = L"P\u00e4ss w\u00f6rd \U0001F511 #1";
    for (const Library* other : {&coreFuncs, &cryptShim}) {
        EXPECT_EQ(secret, Call(QxDecryptFromString, Call(other->encrypt, secret.c_str()).c_str()));
        EXPECT_EQ(secret, Call(other->decrypt, Call(QxEncryptToString, secret.c_str()).c_str()));
    }
    // A pass phrase of the installation: every side keys from it.
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, L"another phrase");
    const std::wstring underNew = Call(QxEncryptToString, L"abc");
    EXPECT_EQ(L"abc", Call(cryptShim.decrypt, underNew.c_str()));
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    EXPECT_EQ(L"<failed>", Call(QxDecryptFromString, underNew.c_str()));
    // The empty form: CoreFuncs reads it, CryptShim refuses empty texts.
    EXPECT_EQ(L"", Call(coreFuncs.decrypt, Call(QxEncryptToString, L"").c_str()));
    EXPECT_EQ(L"", Call(QxDecryptFromString, Call(coreFuncs.encrypt, L"").c_str()));
}

TEST(WebNativeCipher, SixteenThreadsAtOnce) {
    nox_test::SetMachineString(kCipherSettingsKey, kCipherPassPhraseValue, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 20; ++i) {
                const std::wstring text = L"secret " + std::to_wstring(t) + L"/" + std::to_wstring(i);
                if (Call(QxDecryptFromString, Call(QxEncryptToString, text.c_str()).c_str()) != text) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

// The deliverable exports the natives under their JNI names and the two C
// exports, and nothing of its frame.
TEST(WebNativeLibrary, ExportsTheNativesAndTheCExports) {
    const std::string out =
        nox_test::RunAndCapture("nm -D --defined-only " + nox_test::ProgramFolder() + "/libWebNative.so 2>/dev/null");
    if (out.empty()) GTEST_SKIP() << "nm could not read libWebNative.so";
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) names.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(1u, names.count("QxEncryptToString"));
    EXPECT_EQ(1u, names.count("QxDecryptFromString"));
    // Every native method of the web service's BaseWSJNI class, and no other.
    const std::string prefix = "Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_";
    const std::set<std::string> natives = {"QxEncryptString",        "QxDecryptString",     "setVantorInstallPathEnv",
                                           "getVantorAccount",       "saveVantorAccount",   "validate",
                                           "impersonateAccount",     "revertToSelf",        "verifyAdminAccount",
                                           "createMailSlot",         "getMailSlotMessage",  "createProcessAsUser",
                                           "WindowsRegQueryValueEx", "JByteArrayToJString", "deploy",
                                           "isDeployingNox",         "getNoxPatchInfo",     "scanRemoteNode",
                                           "getRemoteDovInfo",       "browseNodes",         "getDcList",
                                           "verifyADAccount"};
    ASSERT_EQ(22u, natives.size());
    std::set<std::string> exported;
    for (const auto& name : names)
        if (name.rfind(prefix, 0) == 0) exported.insert(name.substr(prefix.size()));
    EXPECT_EQ(natives, exported);
    for (const auto& name : names) EXPECT_EQ(std::string::npos, name.find("webnative")) << name;
}

namespace {

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCorvaneKey);
        ResetDebugSwitchForTests();
        home_ = nox_test::MakeTempFolder("corvane");
        ASSERT_EQ(0, ::mkdir((home_ + "/Logs").c_str(), 0700));
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        cwd_ = cwd;
        work_ = nox_test::MakeTempFolder("cwd");
        ASSERT_EQ(0, ::chdir(work_.c_str()));
    }
    void TearDown() override {
        (void)::chdir(cwd_.c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCorvaneKey);
        ResetDebugSwitchForTests();
    }
    static void SetSwitch(DWORD value) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kWebServerKey));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(k.get(), kDebugSwitchValue, value));
    }
    void SetPath(const std::string& folder) {
        nox_test::SetMachineString(kCorvaneKey, L"Path", plat::FromUtf8(folder).c_str());
    }
    std::string home_, work_, cwd_;
};

}  // namespace

TEST_F(DebugLog, LinesGoToTheProductsLogsFolderWithTheirTime) {
    SetSwitch(1);
    SetPath(home_ + "\\");
    EXPECT_EQ(plat::FromUtf8(home_) + L"\\Logs\\WebNative.log", GetLogFilePath());
    WriteLog(L"probe %s gave %d", L"host-1", 53);
    WriteLog(L"%s", std::wstring(3000, L'y').c_str());
    const std::string text = nox_test::ReadHostFile(home_ + "/Logs/WebNative.log");
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  probe host-1 gave 53\r\n)"
                          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  y{2048}\r\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text.substr(0, 80);
    EXPECT_EQ("", nox_test::ReadHostFile(work_ + "/WebNative.log"));
}

TEST_F(DebugLog, WithoutPathTheLogIsInTheCurrentFolder) {
    SetSwitch(2);
    nox_test::SetMachineString(kCorvaneKey, L"Path", L"");
    EXPECT_EQ(L"WebNative.log", GetLogFilePath());
    WriteLog(L"no path");
    EXPECT_NE(std::string::npos, nox_test::ReadHostFile(work_ + "/WebNative.log").find("  no path\r\n"));
}

TEST_F(DebugLog, AMissingLogsFolderIsNotCreatedAndTheLineIsDropped) {
    SetSwitch(1);
    const std::string bare = nox_test::MakeTempFolder("bare");
    SetPath(bare + "/");
    WriteLog(L"dropped");
    struct stat st {};
    EXPECT_NE(0, ::stat((bare + "/Logs").c_str(), &st));
    EXPECT_EQ("", nox_test::ReadHostFile(work_ + "/WebNative.log"));
}

TEST_F(DebugLog, TheSwitchIsReadOncePerProcess) {
    SetPath(home_ + "/");
    const struct {
        const char* what;
        std::function<void()> set;
        bool on;
    } rows[] = {
        {"missing", [] {}, false},
        {"zero", [] { SetSwitch(0); }, false},
        {"a string", [] { nox_test::SetMachineString(kWebServerKey, kDebugSwitchValue, L"1"); }, false},
        {"one", [] { SetSwitch(1); }, true},
    };
    for (const auto& row : rows) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWebServerKey);
        ResetDebugSwitchForTests();
        (void)::unlink((home_ + "/Logs/WebNative.log").c_str());
        row.set();
        WriteLog(L"first");
        EXPECT_EQ(row.on, !nox_test::ReadHostFile(home_ + "/Logs/WebNative.log").empty()) << row.what;
    }
    // Switched on after the first line of the process: still off.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWebServerKey);
    ResetDebugSwitchForTests();
    (void)::unlink((home_ + "/Logs/WebNative.log").c_str());
    WriteLog(L"before");
    SetSwitch(1);
    WriteLog(L"after");
    EXPECT_EQ("", nox_test::ReadHostFile(home_ + "/Logs/WebNative.log"));
}

TEST(WebNativeRegistry, ReadRegistryStringTakesOnlyStrings) {
    const wchar_t* key = L"SOFTWARE\\ZQ\\WebNativeTest";
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    EXPECT_EQ(L"", ReadRegistryString(key, L"Path"));
    nox_test::SetMachineString(key, L"Path", L"C:\\Program Files\\X\\");
    EXPECT_EQ(L"C:\\Program Files\\X\\", ReadRegistryString(key, L"Path"));
    plat::RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, key));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(k.get(), L"Expand", L"%TEMP%", REG_EXPAND_SZ));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(k.get(), L"Number", 7));
    EXPECT_EQ(L"", ReadRegistryString(key, L"Expand"));
    EXPECT_EQ(L"", ReadRegistryString(key, L"Number"));
    EXPECT_EQ(L"", ReadRegistryString(key, L"Missing"));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
}
