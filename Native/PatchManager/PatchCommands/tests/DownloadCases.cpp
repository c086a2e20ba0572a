// The HTTP downloader against real peers: nginx on a loopback port serving
// a folder, tinyproxy asking Basic authentication. The retry pause and the
// per-try time-out are shortened; nothing waits a minute.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "CoreApiDestinations.h"
#include "Download/HttpDownloader.h"
#include "DownloaderAccess.h"
#include "FaultFs.h"
#include "HostAccounts.h"
#include "HttpPeers.h"
#include "Ini.h"
#include "PatchCommandsGlobals.h"
#include "PatchDownloader.h"
#include "SignedImages.h"
#include "StoredProxyPassword.h"
#include "TestPacing.h"
#include "ThreadMessages.h"
#include "Token.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"

namespace {

using nox_test::NginxPeer;
using patch_test::UpdateCore;
using patch_test::Wide;

constexpr size_t kTenMiB = 10u << 20;

std::string Served() {
    static const std::string folder = nox_test::MakeTempFolder("served");
    return folder;
}

NginxPeer* Nginx(std::string* why) {
    static NginxPeer peer;
    static std::string reason;
    static bool started = false;
    static bool tried = false;
    if (!tried) {
        tried = true;
        std::mt19937 random(49);
        std::string big(kTenMiB, '\0');
        for (char& c : big) c = static_cast<char>(random());
        (void)plat::CreateDirectoryTree(Wide(Served() + "/files"));
        nox_test::WriteHostFile(Served() + "/files/big.bin", big);
        nox_test::WriteHostFile(Served() + "/files/AvailableUpdateInfoDll_x64.dll", std::string(3000, 'd'));
        started = peer.Start(Served(), &reason);
    }
    if (!started) *why = reason;
    return started ? &peer : nullptr;
}

class Download : public UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        std::string why;
        nginx_ = Nginx(&why);
        if (!nginx_) GTEST_SKIP() << why;
        updates_ = nox_test::MakeTempFolder("updates");
        patch_test::SetDownloadPacing(100);
        // nginx logs a request when its connection ends: let the last case's land first.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        nginx_->ClearAccessLog();
    }
    void TearDown() override {
        patch_test::SetDownloadPacing(0);
        // The process state the downloads changed goes back to its values of load.
        g_DownloadBufSize = 0;
        gszDownloadServerName[0] = L'\0';
        gszUpdateTextsdll[0] = L'\0';
        g_IsLOG = 1;
        UpdateCore::TearDown();
    }
    // Settings of a staging server on nginx (or host:port), with extra lines.
    void Settings(const std::string& extra, const std::string& host = "127.0.0.1", int port = -1,
                  const std::string& serverLines = "") {
        WriteSettings("[DEBUG]\nDebugLevel=4\n[DownloadServer]\n" + serverLines +
                      "ServerType=1\nProtocol=HTTP\nServerName=" + host +
                      "\nPort=" + std::to_string(port < 0 ? nginx_->Port() : port) +
                      "\n[QorAppUpdates]\npath=" + updates_ + "\\QorAppUpdates\n" + extra);
    }
    std::string Local(const std::string& remote) const {
        std::string path = updates_ + "/QorAppUpdates/" + remote;
        return path;
    }
    // The requests nginx logged; waits up to 2 s for at least `least` of them
    // (nginx logs a request when its connection ends).
    std::vector<std::string> Requests(size_t least = 0) const {
        for (int i = 0; i < 100 && RequestsNow().size() < least; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return RequestsNow();
    }
    std::vector<std::string> RequestsNow() const { return patch_test::AccessLogLines(nginx_->AccessLog()); }
    NginxPeer* nginx_ = nullptr;
    std::string updates_;
};

bool SameFiles(const std::string& a, const std::string& b) { return nox_test::RunProgram({"cmp", a, b}) == 0; }

TEST_F(Download, TenMiBEqualTheSource) {
    Settings("[DOWNLOADCONFIG]\nRetryCount=1\n");
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    DownloadRequestStatus status;
    EXPECT_EQ(5005u, d.DownloadFile(L"files/big.bin", &status));
    EXPECT_EQ(200u, status.code);
    EXPECT_EQ(L"Success", status.result);
    EXPECT_TRUE(SameFiles(Served() + "/files/big.bin", Local("files/big.bin")));
    EXPECT_EQ(16384u, g_DownloadBufSize);
    // A redirect is followed; the same bytes arrive.
    (void)std::remove(Local("files/big.bin").c_str());
    CHTTPDownloader moved;
    ASSERT_TRUE(moved.LoadSettings());
    EXPECT_EQ(5005u, moved.DownloadFile(L"moved/files/big.bin", &status));
    EXPECT_TRUE(SameFiles(Served() + "/files/big.bin", Local("moved/files/big.bin")));
}

TEST_F(Download, AWorkerEndedMidBodyIsContinuedWithARange) {
    Settings("[DOWNLOADCONFIG]\nRetryCount=2\nPacketCount=64\n");
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    std::atomic<bool> done{false};
    std::atomic<uint64_t> killedAt{0};
    std::thread killer([&] {
        const std::string local = Local("resume/files/big.bin");
        while (!done) {
            uint64_t size = 0;
            if (plat::GetFileSize64(Wide(local), &size) == 0 && size >= (6u << 20) + (256u << 10)) {
                const DWORD worker = d.WorkerThreadId();
                if (worker && PostThreadMessageW(worker, 2033, 0, 0)) {
                    killedAt = size;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    DownloadRequestStatus status;
    const DWORD result = d.DownloadFile(L"resume/files/big.bin", &status);
    done = true;
    killer.join();
    EXPECT_EQ(5005u, result);
    ASSERT_GT(killedAt.load(), 0u);
    EXPECT_TRUE(SameFiles(Served() + "/files/big.bin", Local("resume/files/big.bin")));
    const auto lines = Requests();
    ASSERT_EQ(2u, lines.size()) << nginx_->AccessLog();
    EXPECT_NE(std::string::npos, lines[0].find(" 200 range=")) << lines[0];
    EXPECT_EQ(std::string::npos, lines[0].find("bytes")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(" 206 range=bytes=")) << lines[1];
    const uint64_t from = std::strtoull(lines[1].c_str() + lines[1].find("bytes=") + 6, nullptr, 10);
    EXPECT_GE(from, killedAt.load());
    EXPECT_NE(std::string::npos, LogText().find("Download Thread Exited"));
}

TEST_F(Download, AWorkerBlockedInAReadTimesOutAndTheNextAttemptStartsAfresh) {
    Settings("[DOWNLOADCONFIG]\nRetryCount=2\n");
    patch_test::SetDownloadPacing(100, 1500);
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    DownloadRequestStatus status;
    const DWORD result = d.DownloadFile(L"crawl/files/big.bin", &status);
    EXPECT_NE(5005u, result);
    EXPECT_EQ(L"Failed", status.result);
    uint64_t size = 0;
    EXPECT_NE(0u, plat::GetFileSize64(Wide(Local("crawl/files/big.bin")), &size)) << "the partial file is gone";
    const auto lines = Requests();
    ASSERT_EQ(2u, lines.size()) << nginx_->AccessLog();
    for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("bytes=")) << line;
    EXPECT_NE(std::string::npos, LogText().find("TimedOut And Blocked"));
}

// One row per failure: what DownloadFile answers and the status code it leaves.
TEST_F(Download, FailureRows) {
    const uint16_t refused = nox_test::FreeLoopbackPort();
    nox_test::WriteHostFile(nox_test::TestDataRoot() + "/resolver/hosts", "127.0.0.1 updates.nox.test\n");
    struct Row {
        const char* name;
        std::string host;
        int port;
        const wchar_t* remote;
        DWORD result, code;
    } rows[] = {
        {"404", "127.0.0.1", -1, L"files/missing.bin", 5000, 404},
        {"503", "127.0.0.1", -1, L"busy", 5000, 503},
        {"refused port", "127.0.0.1", refused, L"files/big.bin", 5000, 12029},
        {"unknown host", "nosuch.nox.test", -1, L"files/big.bin", 5000, 12007},
        {"name from the table", "updates.nox.test", -1, L"files/big.bin", 5005, 200},
    };
    for (const Row& row : rows) {
        ClearLogs();
        Settings("[DOWNLOADCONFIG]\nRetryCount=2\n", row.host, row.port);
        CHTTPDownloader d;
        ASSERT_TRUE(d.LoadSettings()) << row.name;
        DownloadRequestStatus status;
        EXPECT_EQ(row.result, d.DownloadFile(row.remote, &status)) << row.name;
        EXPECT_EQ(row.code, status.code) << row.name;
        if (row.result == 5000) {
            EXPECT_NE(std::string::npos, LogText().find("Download failed. Maximum number of retry attempts reached."))
                << row.name;
        }
        if (row.code == 404) {
            EXPECT_EQ(L"Success", status.result) << "404 is no new update";
        }
    }
    (void)std::remove((nox_test::TestDataRoot() + "/resolver/hosts").c_str());

    // RetryCount 1 and a connection failure: one attempt, no pause.
    Settings("[DOWNLOADCONFIG]\nRetryCount=1\n", "127.0.0.1", refused);
    patch_test::SetDownloadPacing(5000);
    CHTTPDownloader once;
    ASSERT_TRUE(once.LoadSettings());
    DownloadRequestStatus status;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(5000u, once.DownloadFile(L"files/big.bin", &status));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(12029u, status.code);
}

TEST_F(Download, PacketCountGivesThePacketSize) {
    const struct {
        const char* value;
        DWORD bytes;
    } rows[] = {{"0", 16384}, {"64", 65536}, {"65", 16384}, {"1", 1024}};
    for (const auto& row : rows) {
        Settings(std::string("[DOWNLOADCONFIG]\nRetryCount=1\nPacketCount=") + row.value + "\n");
        CHTTPDownloader d;
        ASSERT_TRUE(d.LoadSettings());
        DownloadRequestStatus status;
        EXPECT_EQ(5005u, d.DownloadFile(L"files/AvailableUpdateInfoDll_x64.dll", &status)) << row.value;
        EXPECT_EQ(row.bytes, g_DownloadBufSize) << row.value;
    }
}

TEST_F(Download, AFullDiskEndsWith27AndTheFileIsGone) {
    Settings("[DOWNLOADCONFIG]\nRetryCount=3\n");
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    nox_test::FaultFs faulty;
    DownloadRequestStatus status;
    DWORD result = 0;
    {
        nox_test::ScopedFs scoped(faulty);
        faulty.FailWrites(ERROR_DISK_FULL, L"big.bin");
        result = d.DownloadFile(L"files/big.bin", &status);
    }
    EXPECT_EQ(27u, result);
    EXPECT_EQ(27u, status.code);
    uint64_t size = 0;
    EXPECT_NE(0u, plat::GetFileSize64(Wide(Local("files/big.bin")), &size));
    EXPECT_EQ(1u, Requests().size()) << "no retry after a failed write";
}

TEST_F(Download, AServerIgnoringTheRangeStartsTheFileAnew) {
    Settings("[DOWNLOADCONFIG]\nRetryCount=1\n");
    const std::string local = Local("norange/files/big.bin");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Wide(updates_ + "/QorAppUpdates/norange/files")));
    nox_test::WriteHostFile(local, std::string(1000, 'x'));
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    DownloadRequestStatus status;
    EXPECT_EQ(5005u, d.DownloadFile(L"norange/files/big.bin", &status));
    EXPECT_TRUE(SameFiles(Served() + "/files/big.bin", local));
    const auto lines = Requests();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" 200 range=bytes=1000-")) << lines[0];
}

TEST_F(Download, RemotePartsThatAreNotOneComponentAreRefused) {
    Settings("[DOWNLOADCONFIG]\nRetryCount=1\n");
    for (const wchar_t* remote : {L"../escape.bin", L"files/..", L"a\\b/c.bin"}) {
        CHTTPDownloader d;
        ASSERT_TRUE(d.LoadSettings());
        DownloadRequestStatus status;
        EXPECT_EQ(5002u, d.DownloadFile(remote, &status)) << plat::ToUtf8(remote);
    }
    EXPECT_TRUE(Requests().empty());
}

// ---- Server choice --------------------------------------------------------------------

TEST_F(Download, OfThreeStagingServersTheThirdAnswersAndIsWrittenBack) {
    const uint16_t a = nox_test::FreeLoopbackPort(), b = nox_test::FreeLoopbackPort();
    nox_test::WriteHostFile(nox_test::TestDataRoot() + "/resolver/hosts", "127.0.0.1 stage3.nox.test\n");
    Settings("[StagingServer#1]\nServerName=127.0.0.1\nServerPort=" + std::to_string(a) +
                 "\n[StagingServer#2]\nServerName=127.0.0.1\nServerPort=" + std::to_string(b) +
                 "\n[StagingServer#3]\nServerName=stage3.nox.test\nServerPort=" + std::to_string(nginx_->Port()) + "\n",
             "127.0.0.1", a, "ServerCount=3\n");
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    CHTTPDownloaderTestAccess::SetTestObjectPath(d, L"/files/AvailableUpdateInfoDll_x64.dll");
    DownloadRequestStatus status;
    EXPECT_EQ(21u, d.CheckServerAvailability(&status));
    (void)std::remove((nox_test::TestDataRoot() + "/resolver/hosts").c_str());
    EXPECT_EQ(L"stage3.nox.test",
              plat::GetPrivateProfileString(L"DownloadServer", L"ServerName", L"", d.SettingsPath()));
    EXPECT_EQ(std::to_wstring(nginx_->Port()),
              plat::GetPrivateProfileString(L"DownloadServer", L"Port", L"", d.SettingsPath()));
    ASSERT_TRUE(d.LoadSettings());
    EXPECT_EQ(L"stage3.nox.test", d.ServerName());
    EXPECT_EQ(1u, Requests(1).size());
}

TEST_F(Download, NoServerCountGives22WithoutTraffic) {
    Settings("");
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    CHTTPDownloaderTestAccess::SetTestObjectPath(d, L"/files/big.bin");
    DownloadRequestStatus status;
    EXPECT_EQ(22u, d.CheckServerAvailability(&status));
    EXPECT_TRUE(Requests().empty()) << nginx_->AccessLog();
    // The product's own server with a configured proxy is taken as reachable untested.
    // The test reads these two from the settings file of the home's update manager folder.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(std::wstring(patch_test::kHome) + L"Update Manager\\QorApp"));
    const std::string homeSettings = patch_test::HomeHost(L"Update Manager\\QorApp\\PMSettings.INI");
    nox_test::WriteHostFile(homeSettings, "[DownloadServer]\nServerType=0\n[ProxySettings]\nUseProxy=1\n");
    EXPECT_EQ(21u, d.IsServerAvailableTest(&status, L"/files/big.bin", 0, L"127.0.0.1", std::to_wstring(nginx_->Port()),
                                           L"", L"", L"", L""));
    (void)std::remove(homeSettings.c_str());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(Download, ServerTestWithoutAStoredAdminAccountAnswers2WithoutTraffic) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(patch_test::kRootKey) + L"\\AdminUser").c_str());
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, patch_test::kRootKey));
    RegDeleteValueW(key.get(), L"AdminUser");
    RegDeleteValueW(key.get(), L"AdminPassword");
    const std::wstring port = std::to_wstring(nginx_->Port());
    EXPECT_EQ(2, IS_SERVER_AVBL2(L"/files/", 1, L"127.0.0.1", port.c_str(), L"", L"", L"", L""));
    EXPECT_TRUE(Requests().empty());
    g_IsLOG = 1;
}

// ---- Proxies ------------------------------------------------------------------------------

class ProxyDownload : public Download {
protected:
    void SetUp() override {
        Download::SetUp();
        if (IsSkipped()) return;
        std::string why;
        if (!proxy_.Start("nxproxy", "Pr0xy-s3cret", &why)) GTEST_SKIP() << why;
    }
    nox_test::TinyproxyPeer proxy_;
};

TEST_F(ProxyDownload, TheServerTestGoesThroughTheProxyAndAWrongPasswordEndsWith407) {
    CHTTPDownloader d;
    d.SetSettingsFromCaller(true);
    const std::wstring port = std::to_wstring(nginx_->Port()), proxyPort = std::to_wstring(proxy_.Port());
    DownloadRequestStatus status;
    EXPECT_EQ(21u, d.IsServerAvailableTest(&status, L"/files/big.bin", 0, L"127.0.0.1", port, L"127.0.0.1", proxyPort,
                                           L"nxproxy", L"Pr0xy-s3cret"));
    EXPECT_EQ(200u, status.code);
    ASSERT_EQ(1u, Requests(1).size()) << "the proxy forwarded one request\n" << proxy_.Log();
    DownloadRequestStatus wrong;
    EXPECT_EQ(22u, d.IsServerAvailableTest(&wrong, L"/files/big.bin", 0, L"127.0.0.1", port, L"127.0.0.1", proxyPort,
                                           L"nxproxy", L"not-it"));
    // tinyproxy challenges a request without credentials with 407 and answers
    // refused ones with 401.
    EXPECT_TRUE(wrong.code == 407 || wrong.code == 401) << wrong.code;
    EXPECT_EQ(1u, Requests().size()) << "nothing reached the server";
    EXPECT_NE(std::string::npos, LogText().find("Setting proxy credentials OK"));
}

TEST_F(ProxyDownload, ADownloadThroughTheProxyWithAnEncryptedPassword) {
    // The decryption library is found in the home's BIN folder.
    const std::string bin = patch_test::LinkHomeCoreApi();
    ASSERT_FALSE(bin.empty());
    const std::string stored = patch_test::StoredProxyPassword(L"Pr0xy-s3cret");
    ASSERT_FALSE(stored.empty());
    for (const bool right : {true, false}) {
        ClearLogs();
        nginx_->ClearAccessLog();
        Settings("[DOWNLOADCONFIG]\nRetryCount=2\n[ProxySettings]\nUseProxy=1\nProxyServer=127.0.0.1\nProxyPort=" +
                 std::to_string(proxy_.Port()) + "\nProxyRequireAuth=1\nProxyUserName=nxproxy\nProxyPassword=" +
                 (right ? stored : std::string("AAAA")) + "\n");
        // The proxy route needs the product's own server: ServerType 1 goes direct.
        std::string text = nox_test::ReadHostFile(patch_test::SettingsHost());
        text.replace(text.find("ServerType=1"), 12, "ServerType=2");
        WriteSettings(text);
        CHTTPDownloader d;
        ASSERT_TRUE(d.LoadSettings());
        DownloadRequestStatus status;
        const DWORD result = d.DownloadFile(L"files/big.bin", &status);
        if (right) {
            EXPECT_EQ(5005u, result);
            EXPECT_TRUE(SameFiles(Served() + "/files/big.bin", Local("files/big.bin")));
        } else {
            EXPECT_EQ(5000u, result);
            EXPECT_TRUE(status.code == 407 || status.code == 401) << status.code;
            EXPECT_TRUE(Requests().empty());
        }
        const std::string log = LogText();
        EXPECT_EQ(std::string::npos, log.find("Pr0xy-s3cret")) << "no proxy password in the log";
    }
    (void)::unlink(bin.c_str());
}

}  // namespace

// ---- Under the stored admin account ---------------------------------------------------

namespace {

class AdminDownload : public Download {
protected:
    void SetUp() override {
        Download::SetUp();
        if (IsSkipped()) return;
        const std::string why = nox_test::AccountTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << "account tests skipped: " << why;
        ASSERT_NO_FATAL_FAILURE(patch_test::StoreHostAdmin(&account_, "dl", "Dl-p4ss!w0rd"));
    }
    void TearDown() override {
        RevertToSelf();
        Download::TearDown();
    }
    std::unique_ptr<nox_test::HostAccount> account_;
};

TEST_F(AdminDownload, TheServerTestAnswersForTheFilePresentOrNotAndEndsItsImpersonation) {
    const std::wstring port = std::to_wstring(nginx_->Port());
    const std::wstring refused = std::to_wstring(nox_test::FreeLoopbackPort());
    EXPECT_EQ(0, IS_SERVER_AVBL2(L"/files/", 1, L"127.0.0.1", port.c_str(), L"", L"", L"", L"")) << "200";
    EXPECT_FALSE(plat::IsThreadImpersonating());
    EXPECT_EQ(0, IS_SERVER_AVBL2(L"/nothing/", 1, L"127.0.0.1", port.c_str(), L"", L"", L"", L"")) << "404";
    EXPECT_EQ(2, IS_SERVER_AVBL2(L"/files/", 1, L"127.0.0.1", refused.c_str(), L"", L"", L"", L""));
    EXPECT_FALSE(plat::IsThreadImpersonating());
    const auto lines = Requests(2);
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("/files/AvailableUpdateInfoDll_x64.dll 200"));
    EXPECT_NE(std::string::npos, lines[1].find("/nothing/AvailableUpdateInfoDll_x64.dll 404"));
}

// The exported server test waits on the server as the stored account with
// none of its privileges enabled: the thread has the account's own file
// access while the network answers (no administrator's override), and is
// itself again once the test has answered. The server, a loopback peer of
// this test, looks at the asking thread while it holds the request.
TEST_F(AdminDownload, TheServerTestWaitsOnTheServerWithNoPrivilege) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 4));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size));
    const std::wstring port = std::to_wstring(ntohs(address.sin_port));
    const pid_t asker = static_cast<pid_t>(::syscall(SYS_gettid));
    std::string seen;
    std::thread server([&] {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) return;
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        seen = nox_test::ReadHostFile("/proc/self/task/" + std::to_string(asker) + "/status");
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(peer);
    });
    EXPECT_EQ(0, IS_SERVER_AVBL2(L"/files/", 1, L"127.0.0.1", port.c_str(), L"", L"", L"", L""));
    server.join();
    ::close(listener);
    EXPECT_FALSE(plat::IsThreadImpersonating());
    // "Uid: real effective saved fs" and the effective capabilities, while it waited.
    auto field = [&seen](const std::string& name) {
        const size_t at = seen.find("\n" + name + ":\t");
        return at == std::string::npos
                   ? std::string()
                   : seen.substr(at + name.size() + 3, seen.find('\n', at + 1) - at - name.size() - 3);
    };
    ASSERT_FALSE(seen.empty()) << "the server saw no request";
    std::istringstream uids(field("Uid"));
    unsigned real = 0, effective = 0;
    uids >> real >> effective;
    EXPECT_EQ(account_->uid(), effective) << "it asked as the stored account";
    EXPECT_EQ("0000000000000000", field("CapEff")) << "no privilege while it waits on the network";
}

// The road: Initialise logs the account on, finds the staging server that
// answers and writes it back; the download then runs as that account.
TEST_F(AdminDownload, InitialiseChoosesTheServerAndTheDownloadFollows) {
    const uint16_t refused = nox_test::FreeLoopbackPort();
    Settings("[DOWNLOADCONFIG]\nRetryCount=1\n[StagingServer#1]\nServerName=127.0.0.1\nServerPort=" +
                 std::to_string(refused) +
                 "\n[StagingServer#2]\nServerName=127.0.0.1\nServerPort=" + std::to_string(nginx_->Port()) + "\n",
             "127.0.0.1", refused, "ServerCount=2\n");
    CDownloadManager manager;
    std::unique_ptr<IDownloader> d(manager.CreateDownloader(500));
    ASSERT_TRUE(d);
    EXPECT_EQ(nullptr, manager.CreateDownloader(501));
    EXPECT_EQ(nullptr, manager.CreateDownloader(502));
    DownloadRequestStatus status;
    ASSERT_EQ(1u, d->Initialise(&status, L"files/big.bin"));
    EXPECT_TRUE(plat::IsThreadImpersonating()) << "the impersonation lasts on the thread";
    EXPECT_EQ(5005u, d->DownloadFile(L"files/big.bin", &status));
    EXPECT_EQ(1u, d->CloseAdminAccountToken());
    EXPECT_EQ(1u, d->CloseAdminAccountToken());
    RevertToSelf();
    EXPECT_TRUE(SameFiles(Served() + "/files/big.bin", Local("files/big.bin")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(Local("files/big.bin").c_str(), &st));
    EXPECT_EQ(account_->uid(), st.st_uid) << "written as the admin account";
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("SUCCESS: QxGetAdminAccountToken"));
    EXPECT_EQ(std::string::npos, log.find("Dl-p4ss!w0rd")) << "no admin password in the log";
}

TEST_F(AdminDownload, AnEmptyRemotePathNeedsNoTestOffTheProductsServer) {
    Settings("", "127.0.0.1", -1, "ServerCount=1\n");
    CHTTPDownloader d;
    DownloadRequestStatus status;
    EXPECT_EQ(1u, d.Initialise(&status, L""));
    RevertToSelf();
    // No staging server answers: 22.
    const uint16_t refused = nox_test::FreeLoopbackPort();
    Settings("[StagingServer#1]\nServerName=127.0.0.1\nServerPort=" + std::to_string(refused) + "\n", "127.0.0.1",
             refused, "ServerCount=1\n");
    CHTTPDownloader none;
    EXPECT_EQ(22u, none.Initialise(&status, L"files/big.bin"));
    RevertToSelf();
    EXPECT_TRUE(Requests().empty());
}

TEST_F(Download, InitialiseWithoutAStoredAccountContactsNoServer) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, patch_test::kRootKey));
    RegDeleteValueW(key.get(), L"AdminUser");
    RegDeleteValueW(key.get(), L"AdminPassword");
    Settings("");
    CHTTPDownloader d;
    DownloadRequestStatus status;
    EXPECT_EQ(0u, d.Initialise(&status, L"files/big.bin"));
    EXPECT_NE(std::string::npos, LogText().find("FAILED: QxGetAdminAccountToken, Error["));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(23u, d.ReservedA());
    EXPECT_EQ(0u, d.ReservedC(nullptr));
    EXPECT_EQ(0u, d.ReservedD(nullptr));
    EXPECT_EQ(0u, d.ReservedE(nullptr));
    EXPECT_EQ(10u, d.ReservedF(nullptr));
}

}  // namespace

namespace {

// No proxy or admin password on any process's command line while a download runs.
TEST_F(ProxyDownload, NoPasswordOnAnyCommandLine) {
    CHTTPDownloader d;
    d.SetSettingsFromCaller(true);
    std::atomic<bool> done{false};
    std::atomic<bool> seen{false};
    std::thread scan([&] {
        while (!done) {
            std::vector<plat::DirEntry> entries;
            (void)plat::Fs().List(L"/proc", &entries);
            for (const auto& e : entries) {
                const std::string cmdline = nox_test::ReadHostFile("/proc/" + plat::ToUtf8(e.name) + "/cmdline");
                if (cmdline.find("Pr0xy-s3cret") != std::string::npos) seen = true;
            }
        }
    });
    DownloadRequestStatus status;
    EXPECT_EQ(21u, d.IsServerAvailableTest(&status, L"/files/big.bin", 0, L"127.0.0.1", std::to_wstring(nginx_->Port()),
                                           L"127.0.0.1", std::to_wstring(proxy_.Port()), L"nxproxy", L"Pr0xy-s3cret"));
    done = true;
    scan.join();
    EXPECT_FALSE(seen);
    EXPECT_EQ(std::string::npos, LogText().find("Pr0xy-s3cret"));
}

}  // namespace

namespace {

// The stored proxy password goes through the home's CoreApi library, or in
// managed mode through the web service natives' library; either is loaded by
// its absolute path in the home's BIN folder.
TEST_F(Download, TheProxyPasswordIsDecryptedByTheLibraryOfTheMode) {
    if (::access((nox_test::ProgramFolder() + "/libWebNative.so").c_str(), R_OK) != 0)
        GTEST_SKIP() << "libWebNative.so is not built (it needs a JDK with JNI headers)";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(std::wstring(patch_test::kHome) + L"BIN"));
    const std::string coreApi = patch_test::HomeHost(L"BIN\\libCoreApi.so");
    const std::string webNative = patch_test::HomeHost(L"BIN\\libWebNative.so");
    (void)::unlink(coreApi.c_str());
    (void)::unlink(webNative.c_str());
    ASSERT_EQ(0, ::symlink((nox_test::ProgramFolder() + "/libCoreApi.so").c_str(), coreApi.c_str()));
    ASSERT_EQ(0, ::symlink((nox_test::ProgramFolder() + "/libWebNative.so").c_str(), webNative.c_str()));
    DWORD size = 0;
    (void)QxEncryptString(L"Pr0xy-s3cret", nullptr, &size);
    std::wstring byCoreApi(size + 1, L'\0');
    ASSERT_TRUE(QxEncryptString(L"Pr0xy-s3cret", byCoreApi.data(), &size));
    byCoreApi.resize(std::wcslen(byCoreApi.c_str()));
    // The web service's own text form: the same cipher, its empty form too.
    auto webNativeForm = [](const wchar_t* text) {
        void* handle = ::dlopen((nox_test::ProgramFolder() + "/libWebNative.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto encrypt =
            handle ? reinterpret_cast<BOOL (*)(const wchar_t*, wchar_t*, DWORD*)>(::dlsym(handle, "QxEncryptToString"))
                   : nullptr;
        DWORD count = 0;
        if (!encrypt) return std::string();
        (void)encrypt(text, nullptr, &count);
        std::wstring form(count, L'\0');
        if (!encrypt(text, form.data(), &count)) return std::string();
        return plat::ToUtf8(form.c_str());
    };
    const std::string byWebNative = webNativeForm(L"Pr0xy-s3cret");
    ASSERT_FALSE(byWebNative.empty()) << ::dlerror();
    const struct {
        const char* name;
        DWORD managed;
        std::string stored;
        bool removeCoreApi;
        const wchar_t* expected;
    } rows[] = {
        {"CoreApi", 0, plat::ToUtf8(byCoreApi), false, L"Pr0xy-s3cret"},
        {"managed: WebNative", 1, byWebNative, false, L"Pr0xy-s3cret"},
        {"managed: WebNative reads CoreApi's text", 1, plat::ToUtf8(byCoreApi), false, L"Pr0xy-s3cret"},
        {"managed: the empty form", 1, webNativeForm(L""), false, L""},
        {"managed: a text not in the encoded form", 1, "not-a-cipher-text", false, L""},
        {"no CoreApi library", 0, plat::ToUtf8(byCoreApi), true, L""},
    };
    for (const auto& row : rows) {
        ClearLogs();
        if (row.removeCoreApi) (void)::unlink(coreApi.c_str());
        SetManagedByVantor(row.managed);
        Settings(
            "[ProxySettings]\nUseProxy=1\nProxyServer=127.0.0.1\nProxyPort=3128\nProxyRequireAuth=1\n"
            "ProxyUserName=nxproxy\nProxyPassword=" +
            row.stored + "\n");
        std::string text = nox_test::ReadHostFile(patch_test::SettingsHost());
        text.replace(text.find("ServerType=1"), 12, "ServerType=2");
        WriteSettings(text);
        CHTTPDownloader d;
        EXPECT_TRUE(d.LoadSettings()) << row.name;
        EXPECT_EQ(row.expected, d.ProxyPassword().str()) << row.name;
        EXPECT_EQ(std::string::npos, LogText().find("Pr0xy-s3cret")) << row.name;
        if (row.removeCoreApi) {
            EXPECT_NE(std::string::npos, LogText().find("Failed to find CoreApi.dll file")) << row.name;
        }
    }
    SetManagedByVantor(0);
    (void)::unlink(webNative.c_str());
}

}  // namespace

namespace {

// The user's own routes: the proxy script (from nginx, naming a dead proxy),
// then the proxy list (tinyproxy asking Basic authentication of the very
// account that is stored as the admin account). The stored account goes to
// a discovered proxy only in answer to a challenge and never by Basic: the
// proxy refuses the request and nothing reaches the server.
TEST_F(ProxyDownload, TheStoredAccountNeverGoesByBasicToADiscoveredProxy) {
    patch_test::StoreAdminAccount(L"nxproxy", L"Pr0xy-s3cret");
    const uint16_t dead = nox_test::FreeLoopbackPort();
    nox_test::WriteHostFile(Served() + "/proxy.pac", "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                                                         std::to_string(dead) + "\"; }\n");
    plat::RegKey ie;
    ASSERT_EQ(0, ie.Create(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
    ASSERT_EQ(0, plat::RegSetString(ie.get(), L"AutoConfigURL",
                                    L"http://127.0.0.1:" + std::to_wstring(nginx_->Port()) + L"/proxy.pac"));
    ASSERT_EQ(0, plat::RegSetDword(ie.get(), L"ProxyEnable", 1));
    ASSERT_EQ(0, plat::RegSetString(ie.get(), L"ProxyServer", L"127.0.0.1:" + std::to_wstring(proxy_.Port())));
    Settings("");
    CHTTPDownloader d;
    ASSERT_TRUE(d.LoadSettings());
    DownloadRequestStatus status;
    EXPECT_EQ(22u, d.IsServerAvailableTest(&status, L"/files/big.bin", 0, L"127.0.0.1", std::to_wstring(nginx_->Port()),
                                           L"", L"", L"", L""));
    EXPECT_EQ(407u, status.code);
    const auto lines = Requests(1);
    ASSERT_EQ(1u, lines.size()) << nginx_->AccessLog();
    EXPECT_NE(std::string::npos, lines[0].find("GET /proxy.pac 200")) << "the script route came first";
    EXPECT_NE(std::string::npos,
              proxy_.Log().find("GET http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/files/big.bin"))
        << "then the proxy list";
    EXPECT_EQ(std::string::npos, LogText().find("Pr0xy-s3cret"));
    ASSERT_EQ(0, RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
}

}  // namespace
