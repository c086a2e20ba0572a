// The downloader against a network that is out to get it: a proxy that the
// user's proxy script names and that asks every scheme of authentication,
// and servers whose bodies run over what was declared. The peer is the
// test's own (hostile_http.py) on a free loopback port, with the test's own
// proxy script; it records every byte it receives.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <thread>

#include "Download/ErrorReport.h"
#include "Download/HttpDownloader.h"
#include "DownloaderAccess.h"
#include "Files.h"
#include "HttpPeers.h"
#include "Ini.h"
#include "PatchCommandsGlobals.h"
#include "PatchDownloader.h"
#include "Registry.h"
#include "StoredProxyPassword.h"
#include "TestPacing.h"
#include "TestSupport.h"
#include "UpdateFixture.h"

namespace {

using patch_test::Wide;

constexpr wchar_t kAdminUser[] = L"nxadmin";
constexpr wchar_t kAdminPassword[] = L"Adm1n-s3cret";
constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// hostile_http.py on a free loopback port, stopped when the object goes
// (a failed assertion included).
class HostilePeer {
public:
    ~HostilePeer() { nox_test::StopChild(&pid_); }
    bool Start(const std::string& schemes, std::string* whyNot) {
        if (::access("/usr/bin/python3", X_OK) != 0) {
            *whyNot = "python3 is not installed";
            return false;
        }
        folder_ = nox_test::MakeTempFolder("hostile");
        for (int tries = 0; tries < 5; ++tries) {
            port_ = nox_test::FreeLoopbackPort();
            pid_ = nox_test::Spawn({"/usr/bin/python3", Script(), std::to_string(port_), Received(), schemes},
                                   folder_ + "/peer.log");
            if (pid_ > 0 && nox_test::WaitListening(port_, pid_)) return true;
            nox_test::StopChild(&pid_);
        }
        *whyNot = "the hostile peer did not start: " + nox_test::ReadHostFile(folder_ + "/peer.log");
        return false;
    }
    uint16_t Port() const { return port_; }
    std::string Received() const { return folder_ + "/received"; }
    std::string Bytes() const { return nox_test::ReadHostFile(Received()); }
    // The requests it received: one head per request, each beginning with its method.
    size_t Requests() const {
        const std::string bytes = Bytes();
        size_t n = 0;
        for (size_t at = bytes.find("\r\n\r\n"); at != std::string::npos; at = bytes.find("\r\n\r\n", at + 4)) ++n;
        return n;
    }

private:
    static std::string Script() {
        return std::string(NOX_SOURCE_DIR) + "/Native/PatchManager/PatchCommands/tests/hostile_http.py";
    }
    std::string folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

class HostileNetwork : public patch_test::UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        updates_ = nox_test::MakeTempFolder("updates");
        patch_test::SetDownloadPacing(50);
    }
    void TearDown() override {
        patch_test::SetDownloadPacing(0);
        (void)RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettings);
        g_DownloadBufSize = 0;
        gszDownloadServerName[0] = L'\0';
        UpdateCore::TearDown();
    }
    // A staging server (host:port) with extra lines.
    void Settings(uint16_t port, const std::string& extra) {
        WriteSettings(
            "[DEBUG]\nDebugLevel=4\n[DownloadServer]\nServerType=1\nProtocol=HTTP\nServerName=127.0.0.1\nPort=" +
            std::to_string(port) + "\n[QorAppUpdates]\npath=" + updates_ + "\\QorAppUpdates\n" + extra);
    }
    // The peer asking schemes, the stored admin account and the user's
    // Internet settings key to name the peer in.
    static void Hostile(HostilePeer* proxy, const char* schemes, plat::RegKey* ie) {
        std::string why;
        if (!proxy->Start(schemes, &why)) GTEST_SKIP() << why;
        patch_test::StoreAdminAccount(kAdminUser, kAdminPassword);
        ASSERT_EQ(0, ie->Create(HKEY_CURRENT_USER, kInternetSettings));
    }
    // The availability test of a challenged object through the user's
    // routes fails with the proxy's 407.
    static void ExpectTheProxyRefuses(uint16_t origin) {
        CHTTPDownloader d;
        ASSERT_TRUE(d.LoadSettings());
        DownloadRequestStatus status;
        EXPECT_EQ(22u, d.IsServerAvailableTest(&status, L"/files/AvailableUpdateInfoDll_x64.dll", 0, L"127.0.0.1",
                                               std::to_wstring(origin), L"", L"", L"", L""));
        EXPECT_EQ(407u, status.code);
    }
    std::string Local(const std::string& remote) const { return updates_ + "/QorAppUpdates/" + remote; }
    static bool Exists(const std::string& host) { return ::access(host.c_str(), F_OK) == 0; }
    std::string updates_;
};

// The admin account's name and password in every form a scheme could carry
// them: plain, UTF-16LE (NTLM) and Base64 of either (Basic, NTLM messages).
std::vector<std::string> SecretForms() {
    std::vector<std::string> forms;
    for (const wchar_t* text : {kAdminUser, kAdminPassword}) {
        const std::string utf8 = plat::ToUtf8(text);
        const std::string utf16 = plat::ToUtf16LeBytes(text);
        forms.push_back(utf8);
        forms.push_back(utf16);
    }
    return forms;
}

// The Base64 texts in what the peer received, decoded, so that a name
// inside an encoded message is found too.
std::string DecodedTokens(const std::string& bytes) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && (alphabet.find(bytes[end]) != std::string::npos || bytes[end] == '=')) ++end;
        if (end - at >= 8) {
            uint32_t buffer = 0;
            int bits = 0;
            for (size_t i = at; i < end && bytes[i] != '='; ++i) {
                buffer = (buffer << 6) | static_cast<uint32_t>(alphabet.find(bytes[i]));
                bits += 6;
                if (bits >= 8) {
                    bits -= 8;
                    out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
                }
            }
            out.push_back('\n');
        }
        at = end + 1;
    }
    return out;
}

// A check through the user's proxy script, which names a proxy that asks
// each scheme in turn: the availability test and then the download it
// leads to. No credential of the stored admin account leaves the machine,
// and the check sends a bounded number of requests.
TEST_F(HostileNetwork, AProxyTheScriptNamesGetsNoAdminCredential) {
    for (const char* schemes : {"Basic", "Digest", "NTLM", "Negotiate", "Negotiate,NTLM,Digest,Basic"}) {
        SCOPED_TRACE(schemes);
        HostilePeer proxy;
        plat::RegKey ie;
        Hostile(&proxy, schemes, &ie);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(0, plat::RegSetString(ie.get(), L"AutoConfigURL",
                                        L"http://127.0.0.1:" + std::to_wstring(proxy.Port()) + L"/proxy.pac"));
        // The origin is never reached: the script sends everything to the proxy.
        const uint16_t origin = nox_test::FreeLoopbackPort();
        Settings(origin, "[DOWNLOADCONFIG]\nRetryCount=5\n");
        ClearLogs();

        ExpectTheProxyRefuses(origin);

        // An object the proxy lets through passes the test; the route is
        // adopted, as Initialise does, and the download it leads to is
        // challenged in turn.
        CHTTPDownloader road;
        ASSERT_TRUE(road.LoadSettings());
        DownloadRequestStatus status;
        EXPECT_EQ(21u, road.IsServerAvailableTest(&status, L"/pass/AvailableUpdateInfoDll_x64.dll", 0, L"127.0.0.1",
                                                  std::to_wstring(origin), L"", L"", L"", L""));
        CHTTPDownloaderTestAccess::MarkProxyVerified(road);
        ASSERT_TRUE(road.LoadSettings());
        DownloadRequestStatus got;
        EXPECT_EQ(5000u, road.DownloadFile(L"files/Fix_1.exe", &got));
        EXPECT_EQ(407u, got.code);
        EXPECT_FALSE(Exists(Local("files/Fix_1.exe"))) << "nothing is left";

        const std::string bytes = proxy.Bytes();
        EXPECT_EQ(std::string::npos, bytes.find("Proxy-Authorization")) << bytes;
        EXPECT_EQ(std::string::npos, bytes.find("proxy-authorization")) << bytes;
        const std::string decoded = DecodedTokens(bytes);
        for (const std::string& form : SecretForms()) {
            EXPECT_EQ(std::string::npos, bytes.find(form)) << "an admin credential reached the proxy";
            EXPECT_EQ(std::string::npos, decoded.find(form)) << "an admin credential reached the proxy";
        }
        // Two script fetches, two test requests, five download attempts.
        EXPECT_LE(proxy.Requests(), 9u) << bytes;
        EXPECT_EQ(std::string::npos, LogText().find(plat::ToUtf8(kAdminPassword)));
    }
}

}  // namespace

namespace {

// The proxy of the user's own Internet settings may be answered with the
// stored admin account, but only by a challenge-response scheme (never
// Basic), and a proxy that challenges without end gets a bounded number of
// requests.
TEST_F(HostileNetwork, TheUsersOwnProxyEntryGetsNoBasicAndBoundedRequests) {
    for (const char* schemes : {"Basic", "NTLM"}) {
        SCOPED_TRACE(schemes);
        HostilePeer proxy;
        plat::RegKey ie;
        Hostile(&proxy, schemes, &ie);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(0, plat::RegSetDword(ie.get(), L"ProxyEnable", 1));
        ASSERT_EQ(0, plat::RegSetString(ie.get(), L"ProxyServer", L"127.0.0.1:" + std::to_wstring(proxy.Port())));
        const uint16_t origin = nox_test::FreeLoopbackPort();
        Settings(origin, "[DOWNLOADCONFIG]\nRetryCount=1\n");
        ExpectTheProxyRefuses(origin);
        const std::string bytes = proxy.Bytes();
        EXPECT_EQ(std::string::npos, bytes.find("Proxy-Authorization: Basic")) << bytes;
        EXPECT_EQ(std::string::npos, bytes.find(plat::ToUtf8(kAdminPassword))) << bytes;
        EXPECT_LE(proxy.Requests(), 4u) << bytes;
        if (std::string(schemes) == "NTLM") {
            EXPECT_NE(std::string::npos, bytes.find("Proxy-Authorization: NTLM")) << "the user's own proxy is answered";
        }
    }
}

}  // namespace

namespace {

// Bodies that run over what was declared: no byte past the package's size
// (or the announced length) reaches the disk, the transfer stops at once
// without another attempt, nothing is left, and the download fails with
// its text. Within its bounds the same peer's file arrives whole.
TEST_F(HostileNetwork, ABodyNeverRunsPastTheDeclaredSize) {
    HostilePeer origin;
    std::string why;
    if (!origin.Start("Basic", &why)) GTEST_SKIP() << why;
    constexpr uint64_t kDeclared = 10 * 1024;
    const struct {
        const char* name;
        std::wstring remote;
        uint64_t declared;
        DWORD result;
        uint64_t kept;  // the bytes on disk afterwards; 0: no file
    } rows[] = {
        {"endless chunked", L"endless/files/Fix_1.exe", kDeclared, 5000, 0},
        {"over the size, as announced", L"oversize/307200/Fix_2.exe", kDeclared, 5000, 0},
        {"over the announced length", L"overlength/5000/Fix_3.exe", kDeclared, 5005, 5000},
        {"within both", L"exact/10240/Fix_4.exe", kDeclared, 5005, 10240},
        {"no declared size, over the announced length", L"overlength/7000/Fix_5.exe", patch::kNoSizeBound, 5005, 7000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Settings(origin.Port(), "[DOWNLOADCONFIG]\nRetryCount=3\n");
        const size_t before = origin.Requests();
        CHTTPDownloader d;
        ASSERT_TRUE(d.LoadSettings());
        d.SetDownloadTarget(L"", L"", row.declared);
        const std::string local = Local(plat::ToUtf8(row.remote));
        std::atomic<bool> done{false};
        std::atomic<uint64_t> largest{0};
        std::thread watch([&] {
            while (!done) {
                uint64_t size = 0;
                if (plat::GetFileSize64(Wide(local), &size) == 0 && size > largest) largest = size;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        DownloadRequestStatus status;
        const DWORD result = d.DownloadFile(row.remote, &status);
        done = true;
        watch.join();
        EXPECT_EQ(row.result, result);
        EXPECT_LE(largest.load(), std::min<uint64_t>(row.declared, row.kept ? row.kept : row.declared));
        uint64_t size = 0;
        if (row.kept == 0) {
            EXPECT_FALSE(Exists(local)) << "nothing is left";
            EXPECT_EQ(5000u, status.code);
            EXPECT_EQ(L"Failed", status.result);
            EXPECT_EQ(patch::UpdateText(111), status.message);
            EXPECT_EQ(before + 1, origin.Requests()) << "no second attempt";
        } else {
            ASSERT_EQ(0u, plat::GetFileSize64(Wide(local), &size));
            EXPECT_EQ(row.kept, size) << "no byte past the announced length";
        }
    }

    // A declared size the disk cannot hold fails before anything is asked.
    Settings(origin.Port(), "[DOWNLOADCONFIG]\nRetryCount=3\n");
    const size_t before = origin.Requests();
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    d.SetDownloadTarget(L"", L"", 1ull << 60);
    DownloadRequestStatus status;
    EXPECT_EQ(27u, d.DownloadFile(L"exact/10240/Fix_6.exe", &status));
    EXPECT_EQ(27u, status.code);
    EXPECT_EQ(patch::UpdateText(103), status.message);
    EXPECT_FALSE(Exists(Local("exact/10240/Fix_6.exe")));
    EXPECT_EQ(before, origin.Requests()) << "nothing was asked";
}

}  // namespace

namespace {

// A proxy the script names that is the very proxy the update settings
// configure an account for gets that account, and never the admin account.
TEST_F(HostileNetwork, AScriptNamedProxyGetsOnlyTheAccountConfiguredForIt) {
    HostilePeer proxy;
    plat::RegKey ie;
    Hostile(&proxy, "Digest", &ie);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, plat::RegSetString(ie.get(), L"AutoConfigURL",
                                    L"http://127.0.0.1:" + std::to_wstring(proxy.Port()) + L"/proxy.pac"));
    // The configured password, enciphered as the utility stores it, is
    // deciphered by the home's CoreApi library.
    const std::string bin = patch_test::LinkHomeCoreApi();
    ASSERT_FALSE(bin.empty());
    const std::string stored = patch_test::StoredProxyPassword(L"Cfg-s3cret");
    ASSERT_FALSE(stored.empty());
    const uint16_t origin = nox_test::FreeLoopbackPort();
    Settings(origin, "[ProxySettings]\nUseProxy=0\nProxyServer=127.0.0.1\nProxyPort=" + std::to_string(proxy.Port()) +
                         "\nProxyRequireAuth=1\nProxyUserName=cfguser\nProxyPassword=" + stored + "\n");
    ExpectTheProxyRefuses(origin);
    (void)::unlink(bin.c_str());
    const std::string bytes = proxy.Bytes();
    EXPECT_NE(std::string::npos, bytes.find("Proxy-Authorization: Digest username=\"cfguser\"")) << bytes;
    for (const std::string& form : SecretForms()) EXPECT_EQ(std::string::npos, bytes.find(form)) << bytes;
    EXPECT_EQ(std::string::npos, bytes.find("Cfg-s3cret")) << "a challenge-response, never the password";
    EXPECT_LE(proxy.Requests(), 4u) << bytes;
}

}  // namespace
