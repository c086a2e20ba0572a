// Initialisation under the stored admin account and the server availability
// test: the product's server directly, through the proxy route that works,
// or the first staging server that answers.
#include <cwchar>
#include <string>

#include "Com.h"
#include "Download/ErrorReport.h"
#include "Download/HttpDownloader.h"
#include "ExportGuard.h"
#include "Ini.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Paths/StatusPaths.h"
#include "Text.h"
#include "Token.h"
#include "Utilities/AdminAccount.h"
#include "Utilities/ClipText.h"

using patch::Clip;

namespace {

constexpr wchar_t kTestAgent[] = L"NoxKRO_AutoUpdate";

int IniInt(const std::wstring& ini, const wchar_t* section, const wchar_t* key, int defaultValue) {
    return static_cast<int>(plat::GetPrivateProfileInt(section, key, defaultValue, ini));
}

}  // namespace

// The texts of one availability test.
struct CHTTPDownloader::TestAttempt {
    std::wstring objectPath;
    int serverType = 0;
    std::wstring server, port, proxyServer, proxyPort, proxyUser;
    plat::SecretString proxyPassword;
    int useProxy = 0;
};

namespace patch {

void EnableAdministratorFileAccess(HANDLE token) {
    // The commands and the plug-ins after them write folders of the
    // installation under this impersonation: the account may write there as
    // an administrator may (the restore privilege). Nothing it does reads
    // past its own rights, so the backup privilege stays off.
    (void)plat::AdjustTokenPrivilege(token, SE_RESTORE_NAME, true);
}

}  // namespace patch

DWORD CHTTPDownloader::Initialise(DownloadRequestStatus* status, std::wstring remotePath) {
    try {
        WriteDebugMessages(4, L"Initialising HTTP Downloader");
        m_bProxyVerified = 0;
        (void)LoadSettings();
        RevertToSelf();
        CloseAdminAccountToken();
        HANDLE token = nullptr;
        const DWORD rc = patch::QxGetAdminAccountToken(&token);
        if (!token) {
            WriteDebugMessages(0, L"FAILED: QxGetAdminAccountToken, Error[%d]", rc);
            return 0;
        }
        m_hAdminAccountToken = token;
        WriteDebugMessages(0, L"SUCCESS: QxGetAdminAccountToken, Error[%d]", rc);
        patch::EnableAdministratorFileAccess(token);
        if (!ImpersonateLoggedOnUser(token)) {
            WriteDebugMessages(0, L"FAILED: ImpersonateLoggedOnUser, Error[%d]", GetLastError());
            return 0;
        }
        WriteDebugMessages(0, L"SUCCESS: ImpersonateLoggedOnUser, Error[%d]", GetLastError());
        m_wsTestObjectPath = remotePath;
        const int serverType = SettingInt(L"DownloadServer", L"ServerType", -1);
        const int useProxy = SettingInt(L"ProxySettings", L"UseProxy", 0);
        if (remotePath.empty() && (serverType != 0 || useProxy != 0)) return 1;
        if (CheckServerAvailability(status) != 21) return 22;
        m_bProxyVerified = 1;
        (void)LoadSettings();
        return 1;
    } catch (...) {
        return 0;
    }
}

DWORD CHTTPDownloader::CheckServerAvailability(DownloadRequestStatus* status) {
    if (!status) return 22;
    const int serverType = SettingInt(L"DownloadServer", L"ServerType", -1);
    if (serverType == 0) {
        m_bSettingsFromCaller = 0;
        const DWORD r =
            IsServerAvailableTest(status, m_wsTestObjectPath, 0, m_wsServerName, m_wsPort, L"", L"", L"", L"");
        if (r != 21) {
            WriteDebugMessages(4,
                               L"Check Update/Download:IsServerAvailableTest returned : ERROR_SERVER_AVAILABLE_FAIL ");
            return 22;
        }
        WriteDebugMessages(4, L"Check Update/Download:IsServerAvailableTest returned : ERROR_SERVER_AVAILABLE_OK ");
        return 21;
    }
    const int count = SettingInt(L"DownloadServer", L"ServerCount", -1);
    // Sections are numbered with one digit: at most nine staging servers.
    for (int n = 1; n <= count && n <= 9; ++n) {
        m_bSettingsFromCaller = 0;
        const std::wstring section = L"StagingServer#" + std::to_wstring(n);
        const std::wstring host = SettingText(section.c_str(), L"ServerName", L"", 129);
        const std::wstring port = SettingText(section.c_str(), L"ServerPort", L"", 4);
        if (IsServerAvailableTest(status, m_wsTestObjectPath, 1, host, port, L"", L"", L"", L"") == 21) {
            (void)plat::WritePrivateProfileString(L"DownloadServer", L"ServerName", host, m_szSettingsPath);
            (void)plat::WritePrivateProfileString(L"DownloadServer", L"Port", port, m_szSettingsPath);
            return 21;
        }
    }
    return 22;
}

DWORD CHTTPDownloader::IsServerAvailableTest(DownloadRequestStatus* status, const std::wstring& objectPath,
                                             int serverType, const std::wstring& server, const std::wstring& port,
                                             const std::wstring& proxyServer, const std::wstring& proxyPort,
                                             const std::wstring& proxyUser, const std::wstring& proxyPassword) {
    DWORD result = 22;
    TestAttempt t;
    t.objectPath = objectPath;
    t.serverType = serverType;
    t.server = server;
    t.port = port;
    t.proxyServer = proxyServer;
    t.proxyPort = proxyPort;
    t.proxyUser = proxyUser;
    t.proxyPassword.Assign(proxyPassword.c_str());
    std::wstring ini;
    if (m_bSettingsFromCaller == 0) {
        GetKROSettingsINIPath2(ini);
        if (IniInt(ini, L"DownloadServer", L"ServerType", -1) == 0 &&
            IniInt(ini, L"ProxySettings", L"UseProxy", 0) == 1)
            return 21;
        t.useProxy = IniInt(ini, L"ProxySettings", L"UseProxy", 0);
    } else {
        t.useProxy = proxyServer.empty() ? 0 : 1;
    }
    m_ieProxyConfig = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
    if (t.useProxy == 0 && !WinHttpGetIEProxyConfigForCurrentUser(&m_ieProxyConfig))
        m_ieProxyConfig = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};

    // The proxy routes to try: four slots (-1 absent) and a count.
    int slots[4] = {-1, -1, -1, -1};
    int count = 0;
    if (serverType != 0) {
        count = 1;
        slots[3] = 3;
    } else if (t.useProxy == 1) {
        count = 1;
        slots[0] = 3;
    } else {
        if (m_ieProxyConfig.fAutoDetect) {
            slots[0] = 0;
            ++count;
        }
        if (!m_ieProxyConfig.lpszAutoConfigUrl.empty()) {
            slots[1] = 1;
            ++count;
        }
        if (!m_ieProxyConfig.lpszProxy.empty()) {
            slots[2] = 2;
            count = count == 0 ? 2 : count + 1;
        }
        if (count == 0) {
            slots[0] = 3;
            count = 1;
        } else {
            slots[3] = 3;
            ++count;
        }
    }
    for (int i = 0; i < count && i < 4 && result != 21; ++i) {
        if (slots[i] == -1 && t.useProxy == 0 && serverType == 0) continue;
        plat::WinHttpProxyInfo record;
        record.accessType = 0;
        HINTERNET session = nullptr, connect = nullptr, request = nullptr;
        DWORD r = OpenSessionTest(slots[i], &record, &session, status, t);
        if (r == 4) r = ConnectInternetTest(&session, &connect, status, t);
        if (r == 6) r = CreateRequestTest(connect, &request, &record, status, t);
        if (r == 8 || r == 404) {
            if (t.useProxy == 0 && serverType == 0) AdoptDetectedProxy();
            result = 21;
        }
        for (HINTERNET h : {request, connect, session})
            if (h) WinHttpCloseHandle(h);
    }
    m_ieProxyConfig = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
    m_bProxyStringsOwned = 0;
    return result;
}

DWORD CHTTPDownloader::OpenSessionTest(int mode, plat::WinHttpProxyInfo* record, HINTERNET* session,
                                       DownloadRequestStatus* status, TestAttempt& t) {
    *session = nullptr;
    if (t.useProxy == 0 && t.serverType == 0) {
        *session = WinHttpOpen(kTestAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        if (!*session) {
            const DWORD error = GetLastError();
            WriteDebugMessages(2, L"FAILED: Http open failed with code: %d", error);
            return ReportTestError(status, t.server, t.port, error);
        }
        const std::wstring url = patch::ServerUrl(L"http", t.server, t.port, t.objectPath);
        const DWORD r = ResolveProxyForMode(mode, record, *session, url);
        if (r == 4) return 4;
        WriteDebugMessages(2, L"FAILED: Http open failed with code: %d", r);
        return ReportTestError(status, t.server, t.port, r);
    }
    if (t.useProxy == 1 && t.serverType == 0) {
        WriteDebugMessages(4, L"Through named proxy");
        *session = WinHttpOpen(kTestAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
        if (*session) {
            plat::WinHttpProxyInfo named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, t.proxyServer + L":" + t.proxyPort, L""};
            if (!WinHttpSetOption(*session, WINHTTP_OPTION_PROXY, &named, sizeof named)) {
                const DWORD error = GetLastError();
                WriteDebugMessages(2, L"FAILED: Setting http option failed with code: %d", error);
                return ReportTestError(status, t.server, t.port, error);
            }
            // The route of a configured proxy: its credentials are the user's.
            m_detectedProxy.Clear();
            m_detectedProxy.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            m_detectedProxy.proxy = Clip(named.proxy, 127);
            m_detectedProxy.origin = patch::ProxyOrigin::Configured;
        }
    } else {
        WriteDebugMessages(4, L"Not through proxy");
        *session = WinHttpOpen(kTestAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    }
    if (!*session) {
        const DWORD error = GetLastError();
        WriteDebugMessages(2, L"FAILED: Http open failed with code: %d", error);
        return ReportTestError(status, t.server, t.port, error);
    }
    WriteDebugMessages(4, L"Internet open OK");
    return 4;
}

DWORD CHTTPDownloader::ResolveProxyForMode(int mode, plat::WinHttpProxyInfo* record, HINTERNET session,
                                           const std::wstring& url) {
    m_detectedProxy.Clear();
    *record = plat::WinHttpProxyInfo{};
    record->accessType = 0;
    switch (mode) {
        case 0:
        case 1: {
            plat::WinHttpAutoProxyOptions options;
            if (mode == 0) {
                options.flags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.autoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            } else {
                options.flags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.autoConfigUrl = m_ieProxyConfig.lpszAutoConfigUrl;
            }
            options.autoLogonIfChallenged = true;
            plat::WinHttpProxyInfo found;
            if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &found)) {
                if (!WinHttpSetOption(session, WINHTTP_OPTION_PROXY, &found, sizeof found)) return GetLastError();
                *record = found;
                m_detectedProxy.accessType = found.accessType;
                m_detectedProxy.proxy = Clip(found.proxy, 127);
                m_detectedProxy.bypass = Clip(found.proxyBypass, 255);
                // The network named this proxy (a script, WPAD or DHCP).
                if (found.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
                    m_detectedProxy.origin = patch::ProxyOrigin::Discovered;
                return 4;
            }
            // Nothing found by this route: it is tried without a proxy.
            m_detectedProxy.accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
            return 4;
        }
        case 2: {
            record->accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            record->proxy = Clip(m_ieProxyConfig.lpszProxy, 127);
            record->proxyBypass = m_ieProxyConfig.lpszProxyBypass;
            m_bProxyStringsOwned = 1;
            if (!WinHttpSetOption(session, WINHTTP_OPTION_PROXY, record, sizeof *record)) return GetLastError();
            m_detectedProxy.accessType = record->accessType;
            m_detectedProxy.proxy = record->proxy;
            m_detectedProxy.bypass = Clip(record->proxyBypass, 255);
            m_detectedProxy.origin = patch::ProxyOrigin::UserEntry;
            return 4;
        }
        case 3:
            m_detectedProxy.accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
            return 4;
        default:
            return 5;
    }
}

DWORD CHTTPDownloader::ConnectInternetTest(HINTERNET* session, HINTERNET* connect, DownloadRequestStatus* status,
                                           TestAttempt& t) {
    WriteDebugMessages(4, L"ConnectInternetTest::Target server of an HTTP request : %s", t.server.c_str());
    *connect = WinHttpConnect(*session, t.server.c_str(),
                              static_cast<INTERNET_PORT>(std::wcstol(t.port.c_str(), nullptr, 10)), 0);
    if (*connect) return 6;
    const DWORD error = GetLastError();
    WinHttpCloseHandle(*session);
    *session = nullptr;
    WriteDebugMessages(2, L"ConnectInternetTest::FAILED: Http connection failed with code: %d", error);
    return ReportTestError(status, t.server, t.port, error);
}

DWORD CHTTPDownloader::CreateRequestTest(HINTERNET connect, HINTERNET* request, plat::WinHttpProxyInfo* record,
                                         DownloadRequestStatus* status, TestAttempt& t) {
    *request =
        WinHttpOpenRequest(connect, L"GET", t.objectPath.c_str(), nullptr, nullptr, nullptr, WINHTTP_FLAG_REFRESH);
    if (!*request) {
        const DWORD error = GetLastError();
        WriteDebugMessages(2, L"CreateRequestTest::FAILED: Open Http request failed with code: %d", error);
        return ReportTestError(status, t.server, t.port, error);
    }
    (void)record;
    if (t.useProxy == 0 && t.serverType == 0) {
        const DWORD r = SetAutoProxyOnRequest(*request, m_detectedProxy);
        if (r) {
            WriteDebugMessages(2, L"CreateRequestTest::FAILED: Open Http request failed with code: %d", r);
            return ReportTestError(status, t.server, t.port, r);
        }
    }
    if (t.useProxy == 1 && t.serverType == 0) {
        if (!t.proxyUser.empty()) {
            if (!WinHttpSetOption(*request, WINHTTP_OPTION_PROXY_USERNAME, t.proxyUser.c_str(),
                                  static_cast<DWORD>(t.proxyUser.size())))
                return GetLastError();
            m_detectedProxy.user = t.proxyUser;
        }
        if (!t.proxyPassword.empty()) {
            if (!WinHttpSetOption(*request, WINHTTP_OPTION_PROXY_PASSWORD, t.proxyPassword.c_str(),
                                  static_cast<DWORD>(t.proxyPassword.size())))
                return GetLastError();
            m_detectedProxy.password.Assign(t.proxyPassword.c_str());
        }
    }
    return ProcessRequestTest(*request, status, t);
}

// The route's proxy on the request, and as option credentials (which the
// HTTP layer gives only in answer to a challenge, never by Basic) what
// CredentialsForProxy lets that proxy be told: nothing for a proxy the
// network named, unless the update settings configure an account for it.
DWORD CHTTPDownloader::SetAutoProxyOnRequest(HINTERNET request, const patch::DetectedProxy& proxy) {
    if (proxy.accessType == WINHTTP_ACCESS_TYPE_NO_PROXY || proxy.accessType == 0) return 0;
    plat::WinHttpProxyInfo info{proxy.accessType, proxy.proxy, proxy.bypass};
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info)) return GetLastError();
    const patch::ProxyCredentials credentials =
        CredentialsForProxy(proxy.origin, proxy.proxy, proxy.user, proxy.password);
    if (!credentials.Usable()) {
        m_detectedProxy.user.clear();
        m_detectedProxy.password.Wipe();
        return 0;
    }
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, credentials.user.c_str(),
                          static_cast<DWORD>(credentials.user.size())))
        return GetLastError();
    m_detectedProxy.user = credentials.user;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, credentials.password.c_str(),
                          static_cast<DWORD>(credentials.password.size())))
        return GetLastError();
    m_detectedProxy.password.Assign(credentials.password.c_str());
    return 0;
}

DWORD CHTTPDownloader::ProcessRequestTest(HINTERNET request, DownloadRequestStatus* status, TestAttempt& t) {
    // The test answers a challenge itself only with the account given for a
    // named proxy; an automatic route's proxy is answered by the HTTP layer
    // with what SetAutoProxyOnRequest set.
    patch::ProxyCredentials credentials;
    if (t.useProxy == 1 && t.serverType == 0)
        credentials = CredentialsForProxy(patch::ProxyOrigin::Configured, t.proxyServer, t.proxyUser, t.proxyPassword);
    DWORD code = 0;
    const DWORD r = SendAnsweringProxyChallenges(
        request, credentials, true, status,
        [&](DWORD error) { return ReportTestError(status, t.server, t.port, error); }, &code);
    if (r != 0) return r;
    if (code == 200) {
        status->code = 200;
        status->message = patch::UpdateText(7148);
        status->logToActivity = 0;
        status->activityLevel = 3;
        status->result = L"Success";
        return 8;
    }
    return ReportTestError(status, t.server, t.port, code);
}

DWORD CHTTPDownloader::ReportTestError(DownloadRequestStatus* status, const std::wstring& server,
                                       const std::wstring& port, DWORD code) {
    return patch::FillErrorReport(status, code, server + L":" + port, patch::ReportForm::ServerTest);
}

namespace {

// The downloader of the exported test: settings come from the caller.
int RunServerTest(DownloadRequestStatus* status, const wchar_t* pathOnSource, DWORD serverType,
                  const wchar_t* serverName, const wchar_t* serverPort, const wchar_t* proxyServer,
                  const wchar_t* proxyPort, const wchar_t* proxyUser, const wchar_t* proxyPassword) {
    auto text = [](const wchar_t* s) { return std::wstring(s ? s : L""); };
    if (FAILED(CoInitializeEx(nullptr, 0))) return 0;
    struct ComScope {
        ~ComScope() { CoUninitialize(); }
    } com;
    g_IsLOG = 0;
    RevertToSelf();
    LoadUpdateTextsDll(gszUpdateTextsdll);
    plat::Library texts;
    (void)texts.Load(gszUpdateTextsdll);
    HANDLE token = nullptr;
    const DWORD rc = patch::QxGetAdminAccountToken(&token);
    if (!token) {
        WriteDebugMessages(0, L"FAILED: QxGetAdminAccountToken, Error[%d]", rc);
        return 0;
    }
    WriteDebugMessages(0, L"SUCCESS: QxGetAdminAccountToken, Error[%d]", rc);
    // The test touches no file of the installation (its settings come from
    // its caller, the registry is read as the machine, the log is off, its
    // activity record goes as the process): the account reaches the server
    // with its own rights and none of its privileges.
    if (!ImpersonateLoggedOnUser(token)) {
        WriteDebugMessages(0, L"FAILED: ImpersonateLoggedOnUser, Error[%d]", GetLastError());
        CloseHandle(token);
        return 0;
    }
    WriteDebugMessages(0, L"SUCCESS: ImpersonateLoggedOnUser, Error[%d]", GetLastError());
    CHTTPDownloader downloader;
    downloader.SetSettingsFromCaller(true);
    const DWORD result = downloader.IsServerAvailableTest(
        status, text(pathOnSource) + patch::kDescriptionLibrary, static_cast<int>(serverType), text(serverName),
        text(serverPort), text(proxyServer), text(proxyPort), text(proxyUser), text(proxyPassword));
    if (status->logToActivity) WriteActivityLogMSG(status->activityLevel, status->message.c_str());
    // The impersonation this call began ends before it returns.
    RevertToSelf();
    CloseHandle(token);
    return static_cast<int>(result);
}

}  // namespace

extern "C" int IS_SERVER_AVBL(DownloadRequestStatus* status, const wchar_t* pathOnSource, DWORD serverType,
                              const wchar_t* serverName, const wchar_t* serverPort, const wchar_t* proxyServer,
                              const wchar_t* proxyPort, const wchar_t* proxyUser, const wchar_t* proxyPassword) {
    // An escape ends the impersonation the test started before the answer goes back.
    return plat::GuardExport(
        plat::kSilentExports,
        [](const plat::ExportEscape&) {
            RevertToSelf();
            return 0;
        },
        [&]() -> int {
            if (!status) return 0;
            return RunServerTest(status, pathOnSource, serverType, serverName, serverPort, proxyServer, proxyPort,
                                 proxyUser, proxyPassword);
        });
}

extern "C" int IS_SERVER_AVBL2(const wchar_t* pathOnSource, DWORD serverType, const wchar_t* serverName,
                               const wchar_t* serverPort, const wchar_t* proxyServer, const wchar_t* proxyPort,
                               const wchar_t* proxyUser, const wchar_t* proxyPassword) {
    return plat::GuardExport(plat::kSilentExports, 2, [&]() -> int {
        DownloadRequestStatus status;
        status.code = 0;
        (void)IS_SERVER_AVBL(&status, pathOnSource, serverType, serverName, serverPort, proxyServer, proxyPort,
                             proxyUser, proxyPassword);
        return status.code == 200 || status.code == 404 ? 0 : 2;
    });
}
