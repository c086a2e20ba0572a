// What a proxy may be told, and the one loop that answers its challenges.
//
// The update manager holds two secrets a proxy could ask for: the account
// configured for the proxy in the update settings, and the machine's stored
// administrator account. A proxy named by the network (a proxy script,
// automatic detection, DHCP) is a host an attacker on that network chooses,
// so the administrator account never goes to it, not even as a
// challenge-response over plain HTTP (a Digest answer or an NTLMv2 message
// can be checked offline against the password). It gets the configured
// account only when it is the very proxy that account is configured for.
// The administrator account answers only the proxy of the user's own
// Internet settings, and only by a challenge-response scheme (never Basic,
// which sends the password in the clear).
#include <cwchar>
#include <string>

#include "Download/ErrorReport.h"
#include "Download/HttpDownloader.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Text.h"
#include "Utilities/AdminAccount.h"

namespace {

constexpr DWORD kChallengeResponseSchemes =
    WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_DIGEST;
constexpr DWORD kAllSchemes = kChallengeResponseSchemes | WINHTTP_AUTH_SCHEME_PASSPORT | WINHTTP_AUTH_SCHEME_BASIC;

// Negotiate, NTLM, Passport, Digest, Basic: the first the proxy offers.
DWORD ChooseScheme(DWORD supported) {
    for (const DWORD s : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_PASSPORT,
                          WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC})
        if (supported & s) return s;
    return 0;
}

// Host and port of "host:port" (the port 80 when none is given); a list
// separated by ';' counts by its first entry, as the HTTP layer uses it.
void SplitProxy(const std::wstring& text, std::wstring* host, long* port) {
    std::wstring first = text.substr(0, text.find(L';'));
    while (!first.empty() && first.back() == L' ') first.pop_back();
    const size_t colon = first.rfind(L':');
    *host = colon == std::wstring::npos ? first : first.substr(0, colon);
    *port = colon == std::wstring::npos ? 80 : std::wcstol(first.c_str() + colon + 1, nullptr, 10);
}

bool SameProxy(const std::wstring& a, const std::wstring& b) {
    std::wstring hostA, hostB;
    long portA = 0, portB = 0;
    SplitProxy(a, &hostA, &portA);
    SplitProxy(b, &hostB, &portB);
    return !hostA.empty() && portA == portB && plat::EqualsNoCase(hostA, hostB);
}

std::wstring Prefixed(bool testForm, const wchar_t* text) {
    return std::wstring(testForm ? L"ProcessRequestTest::" : L"") + text;
}

}  // namespace

patch::ProxyCredentials CHTTPDownloader::CredentialsForProxy(patch::ProxyOrigin origin, const std::wstring& proxy,
                                                             const std::wstring& configuredUser,
                                                             const plat::SecretString& configuredPassword) const {
    patch::ProxyCredentials c;
    switch (origin) {
        case patch::ProxyOrigin::Configured:
            c.user = configuredUser;
            c.password.Assign(configuredPassword.c_str());
            c.schemes = kAllSchemes;
            break;
        case patch::ProxyOrigin::UserEntry: {
            std::wstring domain;
            (void)patch::ReadAdminAccount(nullptr, domain, c.user, c.password);
            if (!domain.empty() && domain != L".") c.user = domain + L"\\" + c.user;
            c.schemes = kChallengeResponseSchemes;
            break;
        }
        case patch::ProxyOrigin::Discovered: {
            // Only the account configured for this very proxy.
            if (SettingInt(L"ProxySettings", L"ProxyRequireAuth", 0) == 0) break;
            std::wstring named = SettingText(L"ProxySettings", L"ProxyServer", L"", 259);
            if (named.empty()) break;
            if (named.find(L':') == std::wstring::npos) {
                const std::wstring port = SettingText(L"ProxySettings", L"ProxyPort", L"80", 259);
                named += L":" + (port.empty() ? std::wstring(L"80") : port);
            }
            if (!SameProxy(named, proxy)) break;
            // The account as the settings' own reading gives it, password deciphered.
            CHTTPDownloader reader;
            std::wcsncpy(reader.m_szSettingsPath, m_szSettingsPath, 259);
            reader.ReadProxyCredentials();
            c.user = reader.m_wsProxyUserName;
            c.password.Assign(reader.m_wsProxyPassword.c_str());
            c.schemes = kAllSchemes;
            break;
        }
        case patch::ProxyOrigin::None:
            break;
    }
    return c;
}

patch::ProxyCredentials CHTTPDownloader::DownloadProxyCredentials() {
    if (SettingInt(L"ProxySettings", L"UseProxy", 0) != 0) {
        if (m_bUseProxy == 0 || m_bProxyRequiresAuth == 0) return {};
        return CredentialsForProxy(patch::ProxyOrigin::Configured, m_wsProxyServer, m_wsProxyUserName,
                                   m_wsProxyPassword);
    }
    if (m_bProxyVerified == 0 || m_detectedProxy.accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return {};
    return CredentialsForProxy(m_detectedProxy.origin, m_detectedProxy.proxy, m_detectedProxy.user,
                               m_detectedProxy.password);
}

DWORD CHTTPDownloader::SendAnsweringProxyChallenges(HINTERNET request, const patch::ProxyCredentials& credentials,
                                                    bool testForm, DownloadRequestStatus* status,
                                                    const std::function<DWORD(DWORD)>& report, DWORD* code) {
    auto log = [&](DWORD level, const wchar_t* text, auto... values) {
        WriteDebugMessages(level, Prefixed(testForm, text).c_str(), values...);
    };
    DWORD previous = 0, scheme = 0;
    for (;;) {
        if (scheme) {
            log(4, L"Proxy Authentication Challenge was responded. Setting the Proxy Credentials");
            if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, credentials.user.c_str(),
                                       credentials.password.c_str(), nullptr)) {
                const DWORD error = GetLastError();
                log(2, L"FAILED: Setting proxy credentials failed with code: %d", error);
                return report(error);
            }
            log(3, L"Setting proxy credentials OK");
        }
        if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0)) {
            const DWORD error = GetLastError();
            log(2, L"FAILED: Sending HTTP request failed with code: %d", error);
            return report(error);
        }
        log(4, L"SUCCESS: Send HTTP request OK");
        if (!WinHttpReceiveResponse(request, nullptr)) {
            const DWORD error = GetLastError();
            log(2, L"FAILED: Receiving HTTP response failed with code: %d", error);
            return report(error);
        }
        log(4, L"Receive HTTP response OK");
        log(4, L"Querying status code ...");
        DWORD value = 0, size = sizeof value;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &value, &size,
                                 nullptr)) {
            const DWORD error = GetLastError();
            log(2, L"FAILED: Querying Status code failed with Code: %d", error);
            return report(error);
        }
        log(4, L"Successfully queried status code : %d", value);
        if (value != 403 && value != 407) {
            *code = value;
            return 0;
        }
        status->code = value;
        status->message = patch::UpdateText(value == 403 ? 7153 : 7152);
        status->result = L"Failed";
        if (testForm) {
            status->logToActivity = 1;
            status->activityLevel = 5;
        }
        DWORD supported = 0, first = 0, target = 0;
        if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
            log(3,
                value == 403 ? L"FAILED: Querying authentication schemes failed with code: %d"
                             : L"FAILED: WinHttpQueryAuthSchemes() Failed with Code: %d",
                GetLastError());
            return value;
        }
        log(4, L"Got supported and preferred schemes <OK>");
        // Only the schemes these credentials may answer by are chosen from.
        scheme = ChooseScheme(supported & credentials.schemes);
        if (previous == value || !credentials.Usable() || scheme == 0) {
            if (value == 403) {
                log(3, L"FAILED: Status code <%d>: Server denied the request", value);
                log(3,
                    L"FAILED:Proxy Authentication is required OR Please Check your proxy settings/credentials and "
                    L"try again");
            } else {
                log(3, L"FAILED: Status code <407>: The proxy server requires authentication.");
                log(3, testForm ? L"FAILED:Proxy Authentication is required OR Please Check your proxy settings and "
                                  L"try again"
                                : L"FAILED:Proxy server Authentication is required OR Please Check your proxy "
                                  L"settings and try again");
            }
            return value;
        }
        previous = value;
    }
}
