// CHTTPDownloader: the HTTP downloader over the platform's HTTP client
// (WinHttp.h). Settings, session and connection and the request error
// report (HttpSession.cpp); initialisation and the server availability test
// (ServerTest.cpp); the packet download on a worker thread (PacketDownload.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Handle.h"
#include "PatchDownloader.h"
#include "PatchFiles.h"
#include "Secret.h"
#include "WinHttp.h"

namespace patch {

// The process's two download events and the end of the current worker, on
// one condition so that the waiting thread can wait for either. The events
// are this process's own: nothing outside it can set them.
class DownloadSignals {
public:
    enum Which { kDownload = 1, kWriteCompleted = 2, kWorkerEnded = 4 };
    void Set(int which);
    void Reset(int which);
    // The first of the wanted signals that is set (its bit), or 0 on time-out.
    int Wait(int wanted, DWORD timeoutMs);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int set_ = 0;
};

inline constexpr uint64_t kNoSizeBound = UINT64_MAX;

// The address of the download server: scheme, "://", host, ":", port and
// then the object path (which starts with its "/"), as every URL of the
// downloader is formed: the server URL of its messages (the configured
// protocol as the scheme) and the URL whose proxy the availability test
// resolves ("http").
std::wstring ServerUrl(const std::wstring& scheme, const std::wstring& host, const std::wstring& port,
                       const std::wstring& objectPath = {});

// Who named the proxy of a route: what it may be told follows from it.
enum class ProxyOrigin {
    None,        // no proxy
    Configured,  // the update settings (or the caller of the server test), with the account configured for it
    UserEntry,   // the proxy list of the user's own Internet settings
    Discovered,  // a proxy script, automatic detection (WPAD) or DHCP: the network
};

// The account a proxy's challenge may be answered with, and the schemes it
// may be answered by (WINHTTP_AUTH_SCHEME_* bits; 0: none is answered).
struct ProxyCredentials {
    std::wstring user;
    plat::SecretString password;
    DWORD schemes = 0;
    bool Usable() const { return schemes != 0 && (!user.empty() || !password.empty()); }
};

// The proxy that the availability test found.
struct DetectedProxy {
    DWORD accessType = 0;  // 0 none recorded, 1 no proxy, 3 named
    std::wstring proxy;    // at most 127 characters
    std::wstring bypass;   // at most 255 characters
    std::wstring user;     // the account the route's proxy may be answered with
    plat::SecretString password;
    ProxyOrigin origin = ProxyOrigin::None;
    void Clear() {
        accessType = 0;
        proxy.clear();
        bypass.clear();
        user.clear();
        password.Wipe();
        origin = ProxyOrigin::None;
    }
};

}  // namespace patch

class CHTTPDownloader : public IDownloader {
public:
    CHTTPDownloader();
    ~CHTTPDownloader() override;
    CHTTPDownloader(const CHTTPDownloader&) = delete;
    CHTTPDownloader& operator=(const CHTTPDownloader&) = delete;

    DWORD CheckServerAvailability(DownloadRequestStatus* status) override;
    DWORD ReservedA() override { return 23; }
    DWORD OpenSession() override;
    DWORD Connect() override;
    void ReservedB(void*) override {}
    DWORD ReservedC(void*) override { return 0; }
    DWORD ReservedD(void*) override { return 0; }
    DWORD OpenRequest(std::wstring verb, std::wstring objectName) override;
    DWORD ReservedE(void*) override { return 0; }
    DWORD ReservedF(void*) override { return 10; }
    DWORD Initialise(DownloadRequestStatus* status, std::wstring remotePath) override;
    DWORD DownloadFile(std::wstring remotePath, DownloadRequestStatus* status) override;
    DWORD CloseAdminAccountToken() override;

    // The local file, the command's AvailableUpdateInfo.xml and the size
    // bound of the next transfers (see IDownloader).
    void SetDownloadTarget(const std::wstring& localFile, const std::wstring& descriptionInfo,
                           uint64_t maxBytes) override;

    bool LoadSettings();
    DWORD ReportRequestError(DWORD code);
    void AdoptDetectedProxy();
    DWORD IsServerAvailableTest(DownloadRequestStatus* status, const std::wstring& objectPath, int serverType,
                                const std::wstring& server, const std::wstring& port, const std::wstring& proxyServer,
                                const std::wstring& proxyPort, const std::wstring& proxyUser,
                                const std::wstring& proxyPassword);
    void SetSettingsFromCaller(bool on) { m_bSettingsFromCaller = on ? 1 : 0; }
    // The worker thread of the current attempt (0 when none runs).
    DWORD WorkerThreadId() const { return m_dwWorkerThreadId; }

    // What the last LoadSettings read: the settings file, the download
    // server, and the proxy route with its account.
    const wchar_t* SettingsPath() const { return m_szSettingsPath; }
    const std::wstring& ServerName() const { return m_wsServerName; }
    bool UsesProxy() const { return m_bUseProxy != 0; }
    const std::wstring& ProxyServer() const { return m_wsProxyServer; }
    DWORD ProxyPort() const { return m_dwProxyPort; }
    bool ProxyRequiresAuth() const { return m_bProxyRequiresAuth != 0; }
    const std::wstring& ProxyUserName() const { return m_wsProxyUserName; }
    const plat::SecretString& ProxyPassword() const { return m_wsProxyPassword; }

private:
    // The update core's tests reach the availability test's object and the
    // adopted route without going through Initialise's admin logon.
    friend class CHTTPDownloaderTestAccess;
    struct TestAttempt;
    // Reading the settings.
    bool ReadProxy();
    void ReadProxyCredentials();
    void DecryptProxyPassword(const std::wstring& stored);
    bool ReadServer();
    int SettingInt(const wchar_t* section, const wchar_t* key, int defaultValue) const;
    std::wstring SettingText(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                             size_t maxChars) const;
    // The availability test.
    DWORD OpenSessionTest(int mode, plat::WinHttpProxyInfo* record, HINTERNET* session, DownloadRequestStatus* status,
                          TestAttempt& t);
    DWORD ConnectInternetTest(HINTERNET* session, HINTERNET* connect, DownloadRequestStatus* status, TestAttempt& t);
    DWORD CreateRequestTest(HINTERNET connect, HINTERNET* request, plat::WinHttpProxyInfo* record,
                            DownloadRequestStatus* status, TestAttempt& t);
    DWORD ProcessRequestTest(HINTERNET request, DownloadRequestStatus* status, TestAttempt& t);
    DWORD ResolveProxyForMode(int mode, plat::WinHttpProxyInfo* record, HINTERNET session, const std::wstring& url);
    DWORD SetAutoProxyOnRequest(HINTERNET request, const patch::DetectedProxy& proxy);
    // The one decision of what a proxy may be told: the configured account to
    // the proxy it is configured for (a proxy that a script, WPAD or DHCP
    // names included, when it is that same proxy), the stored admin account
    // only to the proxy of the user's own proxy entry and only by a
    // challenge-response scheme, nothing to any other proxy.
    patch::ProxyCredentials CredentialsForProxy(patch::ProxyOrigin origin, const std::wstring& proxy,
                                                const std::wstring& configuredUser,
                                                const plat::SecretString& configuredPassword) const;
    // The credentials of the download's route (the settings' proxy, or the
    // route that the availability test adopted).
    patch::ProxyCredentials DownloadProxyCredentials();
    // Sends request and answers the proxy's 403 and 407 challenges with
    // credentials as far as they may go, at most once per status; the
    // availability test and the download share it (testForm: the test's
    // texts and status fields). 0 and the status to interpret in *code, or
    // the value the caller returns (a report's code, 403 or 407).
    DWORD SendAnsweringProxyChallenges(HINTERNET request, const patch::ProxyCredentials& credentials, bool testForm,
                                       DownloadRequestStatus* status, const std::function<DWORD(DWORD)>& report,
                                       DWORD* code);
    DWORD ReportTestError(DownloadRequestStatus* status, const std::wstring& server, const std::wstring& port,
                          DWORD code);
    // The download.
    DWORD RunDownload();
    DWORD ProcessRequest();
    DWORD StartDownloadThread();
    void DownloadFileThreadProc();
    void ReportDownloadResult(DWORD result);
    void CloseHandles();
    void StopWorker(bool closeRequest);
    bool IsDescriptionLibrary() const;
    // True (and the attempt's end logged) when a file of size bytes would run
    // past m_qwMaxFileSize: the download then fails without another attempt.
    bool RunsPastTheBound(uint64_t size);
    bool CheckLastModified(bool* modified);

    // The members, in the order of the record they come from.
    // The length the last 200 answer announced, 64-bit so that no body is
    // miscounted past 4 GiB.
    uint64_t m_dwContentLength = 0;
    HINTERNET m_hSession = nullptr, m_hConnect = nullptr, m_hRequest = nullptr;
    DWORD m_dwTimeOutPerTry = 0;
    DWORD m_dwRetryCount = 1;
    std::unique_ptr<CFileManager> m_pLocalFile;
    DownloadRequestStatus m_status;
    std::wstring m_wsRemotePath;
    int m_nLastResult = -1;
    std::vector<unsigned char> m_pPacketBuffer;
    std::atomic<DWORD> m_bReading{0};
    std::atomic<DWORD> m_bAbort{0};
    std::wstring m_wsLocalFileName;
    std::wstring m_wsAgentName = L"KRO_AutoUpdate";
    wchar_t m_szSettingsPath[260] = {};
    wchar_t m_szClientXmlPath[260] = {};
    std::wstring m_wsProxyUserName;
    plat::SecretString m_wsProxyPassword;
    std::wstring m_wsProxyServer;
    DWORD m_bUseProxy = 0;
    DWORD m_bProxyVerified = 0;
    DWORD m_bProxyRequiresAuth = 0;
    DWORD m_dwProxyPort = 80;
    std::wstring m_wsProtocol;
    std::wstring m_wsPort;
    std::wstring m_wsServerName;
    std::wstring m_wsServerUrl;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG m_ieProxyConfig;
    HANDLE m_hAdminAccountToken = nullptr;
    DWORD m_bSettingsFromCaller = 0;
    DWORD m_bProxyStringsOwned = 0;
    std::thread m_hWorkerThread;
    std::atomic<DWORD> m_dwWorkerThreadId{0};
    std::wstring m_wsTestObjectPath;
    patch::DetectedProxy m_detectedProxy;
    // Set by the update commands before a transfer (SetDownloadTarget): the local file to write
    // (the command's own path under the product's updates folder) and the
    // command's AvailableUpdateInfo.xml, whose presence decides whether the
    // description library's Last-Modified is compared. Empty: the paths the
    // remote path and the current product give.
    std::wstring m_wsLocalTarget;
    std::wstring m_wsDescriptionInfoPath;
    // The most bytes the file may have (a package's declared size;
    // patch::kNoSizeBound: none declared). No byte past it is written, an
    // answer announcing more is refused unread, and the disk must have that
    // much free space before anything is asked.
    uint64_t m_qwMaxFileSize = patch::kNoSizeBound;

    std::wstring m_wsLocalFilePath;
    std::atomic<bool> m_bPastTheBound{false};  // set by whichever thread found the body too long
    std::mutex m_requestLock;                  // the request handle between the waiting thread and the worker
};
