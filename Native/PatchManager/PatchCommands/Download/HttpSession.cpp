// The downloader's settings, session, connection and request error report.
#include <cwchar>
#include <string>

#include "Download/ErrorReport.h"
#include "Download/HttpDownloader.h"
#include "Files.h"
#include "Ini.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Text.h"
#include "Token.h"
#include "Utilities/ClipText.h"
#include "XmlHelpers.h"

using patch::Clip;

namespace {

using DecryptFn = BOOL (*)(const wchar_t*, wchar_t*, DWORD*);

// The C library's text-to-integer rule: leading blanks, a sign, digits; 0 otherwise.
long LeadingNumber(const std::wstring& text) { return std::wcstol(text.c_str(), nullptr, 10); }

}  // namespace

namespace patch {

std::wstring ServerUrl(const std::wstring& scheme, const std::wstring& host, const std::wstring& port,
                       const std::wstring& objectPath) {
    return scheme + L"://" + host + L":" + port + objectPath;
}

}  // namespace patch

IDownloader::IDownloader() = default;
IDownloader::IDownloader(const IDownloader&) = default;
IDownloader& IDownloader::operator=(const IDownloader&) = default;
IDownloader::~IDownloader() = default;
void IDownloader::SetDownloadTarget(const std::wstring&, const std::wstring&, uint64_t) {}

CDownloadManager::CDownloadManager() = default;
CDownloadManager::CDownloadManager(const CDownloadManager&) = default;
CDownloadManager& CDownloadManager::operator=(const CDownloadManager&) = default;
CDownloadManager::~CDownloadManager() = default;

IDownloader* CDownloadManager::CreateDownloader(int type) {
    try {
        return type == 500 ? new CHTTPDownloader() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

CHTTPDownloader::CHTTPDownloader() = default;

CHTTPDownloader::~CHTTPDownloader() {
    StopWorker(true);
    m_bUseProxy = 0;
    m_bProxyVerified = 0;
    m_dwProxyPort = 0;
    m_wsServerName.clear();
    m_wsPort.clear();
    m_wsServerUrl.clear();
    m_wsProxyServer.clear();
    m_detectedProxy.Clear();
    CloseAdminAccountToken();
    CloseHandles();
}

void CHTTPDownloader::SetDownloadTarget(const std::wstring& localFile, const std::wstring& descriptionInfo,
                                        uint64_t maxBytes) {
    m_wsLocalTarget = localFile;
    m_wsDescriptionInfoPath = descriptionInfo;
    m_qwMaxFileSize = maxBytes;
}

DWORD CHTTPDownloader::CloseAdminAccountToken() {
    if (m_hAdminAccountToken) {
        WriteDebugMessages(4, L"MEMLK: Closing m_hAdminAccountToken");
        CloseHandle(m_hAdminAccountToken);
        m_hAdminAccountToken = nullptr;
    }
    return 1;
}

void CHTTPDownloader::CloseHandles() {
    std::lock_guard<std::mutex> lock(m_requestLock);
    for (HINTERNET* h : {&m_hRequest, &m_hConnect, &m_hSession}) {
        if (*h) WinHttpCloseHandle(*h);
        *h = nullptr;
    }
}

int CHTTPDownloader::SettingInt(const wchar_t* section, const wchar_t* key, int defaultValue) const {
    return static_cast<int>(plat::GetPrivateProfileInt(section, key, defaultValue, m_szSettingsPath));
}

std::wstring CHTTPDownloader::SettingText(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                          size_t maxChars) const {
    return Clip(plat::GetPrivateProfileString(section, key, defaultValue, m_szSettingsPath), maxChars);
}

bool CHTTPDownloader::LoadSettings() {
    if (!GetKROSettingsINIPath(m_szSettingsPath)) {
        WriteDebugMessages(2, L"Cannot initialize the HTTP Downloader. %s file not found.", L"PMSettings.INI");
        return false;
    }
    wchar_t folder[MAX_PATH] = {};
    if (!GetKROPath(folder)) {
        WriteDebugMessages(2, L"Cannot initialize the HTTP Downloader. Cannot get the KRO Path.");
        return false;
    }
    std::wstring client = std::wstring(folder) + L"PMClient.xml";
    std::wcsncpy(m_szClientXmlPath, Clip(client, 259).c_str(), 259);
    if (!ReadProxy()) {
        WriteDebugMessages(2, L"Cannot initialize the HTTP Downloader. Failed to get proxy info");
        return false;
    }
    if (!ReadServer()) {
        WriteDebugMessages(2, L"Cannot initialize the HTTP Downloader. Failed to get server info");
        return false;
    }
    const int retries = SettingInt(L"DOWNLOADCONFIG", L"RetryCount", 3);
    m_dwRetryCount = retries >= 1 && retries <= 5 ? static_cast<DWORD>(retries) : 1;
    const DWORD minutes = static_cast<DWORD>(SettingInt(L"DOWNLOADCONFIG", L"TimeOutForEachTry", 60));
    m_dwTimeOutPerTry = minutes == 0 ? 3600000u : minutes * 60000u;
    return true;
}

bool CHTTPDownloader::ReadProxy() {
    if (SettingInt(L"DownloadServer", L"ServerType", -1) == 1) {
        m_bUseProxy = 0;
        return true;
    }
    const int useProxy = SettingInt(L"ProxySettings", L"UseProxy", 0);
    if (useProxy == 0) {
        if (m_bProxyVerified == 0) return true;
        m_bUseProxy = 1;
        m_bProxyVerified = 1;
        AdoptDetectedProxy();
        return true;
    }
    if (useProxy != 1) return true;
    m_bUseProxy = 1;
    WriteDebugMessages(4, L"Getting proxy details from %s", L"PMSettings.INI");
    const std::wstring server = SettingText(L"ProxySettings", L"ProxyServer", L"", 259);
    if (server.empty()) {
        WriteDebugMessages(2, L"Failed to get proxy server name.");
    } else {
        const std::wstring port = SettingText(L"ProxySettings", L"ProxyPort", L"80", 259);
        m_dwProxyPort = port.empty() ? 80 : static_cast<DWORD>(LeadingNumber(port));
        m_wsProxyServer = server;
    }
    WriteDebugMessages(4, L"Proxy server: %s", m_wsProxyServer.c_str());
    WriteDebugMessages(4, L"Proxy port: %d", m_dwProxyPort);
    if (m_wsProxyServer.empty()) {
        WriteDebugMessages(2, L"Failed to get proxy server name.");
        return false;
    }
    if (m_dwProxyPort == 0) {
        WriteDebugMessages(2, L"Failed to get proxy port.");
        return false;
    }
    if (SettingInt(L"ProxySettings", L"ProxyRequireAuth", 0) != 0) {
        m_bProxyRequiresAuth = 1;
        ReadProxyCredentials();
        WriteDebugMessages(3, L"Proxy user name: %s", m_wsProxyUserName.c_str());
    }
    return true;
}

void CHTTPDownloader::ReadProxyCredentials() {
    WriteDebugMessages(3, L"Getting proxy credentials from %s", L"PMSettings.INI");
    const std::wstring user = SettingText(L"ProxySettings", L"ProxyUserName", L"", 259);
    plat::SecretString stored(SettingText(L"ProxySettings", L"ProxyPassword", L"", 2599));
    if (user.empty()) WriteDebugMessages(2, L"Proxy username is empty");
    m_wsProxyUserName = user;
    if (stored.empty()) {
        WriteDebugMessages(2, L"Proxy password is empty");
        return;
    }
    DecryptProxyPassword(stored.str());
}

// The decryption library is loaded by its absolute path in the home's BIN
// folder; the library search path is never changed.
void CHTTPDownloader::DecryptProxyPassword(const std::wstring& stored) {
    WriteDebugMessages(4, L"Decrypting the proxy password");
    m_wsProxyPassword.Wipe();
    wchar_t home[MAX_PATH] = {};
    GetNoxHomePath(home);
    std::wstring folder = home;
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    folder += L"BIN\\";
    const bool managed = IsManagedByVantor() != 0;
    const std::wstring library = folder + (managed ? L"libWebNative.so" : L"libCoreApi.so");
    WriteDebugMessages(4, L"CoreApiDllPath: %s", library.c_str());
    if (CFileManager::IsFileAlreadyExists(library) != FM_EXISTS) {
        WriteDebugMessages(2,
                           L"Failed to find CoreApi.dll file password decryption failed, treating password as empty");
        return;
    }
    plat::Library module;
    const DWORD loaded = module.Load(library);
    WriteDebugMessages(4, L"GetLastError: %d", loaded);
    if (loaded) {
        WriteDebugMessages(2, L"Load CoreApi.dll file failed, check the path");
        return;
    }
    auto decrypt = reinterpret_cast<DecryptFn>(module.GetProc(managed ? "QxDecryptFromString" : "QxDecryptString"));
    if (!decrypt) {
        WriteDebugMessages(2, L"unable to get the functin ptr for QxDecryptFromString");
        return;
    }
    DWORD length = 0;
    decrypt(stored.c_str(), nullptr, &length);
    WriteDebugMessages(4, L" dwBufLen: %d", length);
    if (length == 0 || length > 1u << 16) {
        WriteDebugMessages(2, L"Decrypting password failed");
        return;
    }
    std::wstring buffer(length, L'\0');
    if (decrypt(stored.c_str(), buffer.data(), &length)) {
        buffer.resize(std::min<size_t>(std::wcslen(buffer.c_str()), 259));
        m_wsProxyPassword.Assign(buffer.c_str());
    } else {
        WriteDebugMessages(2, L"Decrypting password failed");
    }
    plat::WipeSecret(buffer);
}

bool CHTTPDownloader::ReadServer() {
    wchar_t protocol[10] = {};
    if (!GetProtocolSelected(protocol)) protocol[0] = L'\0';
    const int serverType = SettingInt(L"DownloadServer", L"ServerType", -1) != 0 ? 1 : 0;
    const std::wstring port = SettingText(L"DownloadServer", L"Port", L"", 4);
    std::wstring host;
    if (serverType == 1) {
        host = SettingText(L"DownloadServer", L"ServerName", L"", 129);
    } else {
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(m_szClientXmlPath));
        if (!doc) {
            WriteDebugMessages(2, L"Failed to get the ZQ HTTP Server information.");
            return false;
        }
        XmlRef<IXMLDOMNode> product(
            XmlSelectSingleNodeWithValue(doc.get(), L"/client/product[@Name='%s']", gszCurrentProduct));
        if (!product) {
            WriteDebugMessages(2, L"Failed to get the product information from %s", L"PMClient.xml");
            return false;
        }
        XmlRef<IXMLDOMElement> info(XmlGetChildElementByName(product.get(), L"downloadinfo"));
        XmlRef<IXMLDOMElement> chosen;
        const int count = info ? XmlGetChildElementCount(info.get()) : 0;
        for (int i = 0; i < count && !chosen; ++i) {
            XmlRef<IXMLDOMElement> e(XmlGetChildElementAt(info.get(), i));
            std::wstring name;
            if (e && XmlGetAttributeString(e.get(), L"Name", &name) && name.size() <= 9 &&
                plat::EqualsNoCase(name, protocol))
                chosen = std::move(e);
        }
        if (!chosen) {
            WriteDebugMessages(2, L"Failed to get the download information from %s", L"PMClient.xml");
            return false;
        }
        XmlRef<IXMLDOMElement> server(XmlGetChildElementByName(chosen.get(), L"ServerName"));
        if (!server || !XmlGetElementString(server.get(), &host, 259)) {
            WriteDebugMessages(2, L"Failed to get the download server information from %s", m_szClientXmlPath);
            return false;
        }
        XmlRef<IXMLDOMElement> source(XmlGetChildElementByName(chosen.get(), L"source"));
        if (!source) {
            WriteDebugMessages(2, L"Failed to get the download source information from %s", L"PMClient.xml");
            return false;
        }
    }
    std::wcsncpy(gszDownloadServerName, Clip(host, 255).c_str(), 255);
    gszDownloadServerName[255] = L'\0';
    m_wsProtocol = protocol;
    m_wsPort = port;
    m_wsServerName = host;
    m_wsServerUrl = patch::ServerUrl(m_wsProtocol, host, port);
    return true;
}

void CHTTPDownloader::AdoptDetectedProxy() {
    if (!m_detectedProxy.proxy.empty()) {
        WriteDebugMessages(4, L"Proxy server: %s", m_detectedProxy.proxy.c_str());
        const std::wstring& p = m_detectedProxy.proxy;
        const size_t colon = p.rfind(L':');
        m_wsProxyServer = colon == std::wstring::npos ? p : p.substr(0, colon);
        m_dwProxyPort = colon == std::wstring::npos ? 0 : static_cast<DWORD>(LeadingNumber(p.substr(colon + 1)));
    }
    if (!m_detectedProxy.password.empty()) {
        m_bProxyRequiresAuth = 1;
        m_wsProxyPassword.Assign(m_detectedProxy.password.c_str());
    }
    if (!m_detectedProxy.user.empty()) m_wsProxyUserName = m_detectedProxy.user;
}

DWORD CHTTPDownloader::OpenSession() {
    m_wsAgentName = L"KRO_AutoUpdate";
    const int useProxy = SettingInt(L"ProxySettings", L"UseProxy", 0);
    HINTERNET session = nullptr;
    if (useProxy != 0 && m_bUseProxy) {
        WriteDebugMessages(4, L"Through named proxy");
        session = WinHttpOpen(m_wsAgentName.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
        if (session) {
            std::wstring proxy = m_wsProxyServer.find(L':') != std::wstring::npos
                                     ? m_wsProxyServer
                                     : m_wsProxyServer + L":" + std::to_wstring(m_dwProxyPort);
            plat::WinHttpProxyInfo info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, Clip(proxy, 259), L""};
            if (!WinHttpSetOption(session, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
                const DWORD error = GetLastError();
                m_hSession = session;
                WriteDebugMessages(2, L"FAILED: Setting http option failed with code: %d", error);
                return ReportRequestError(error);
            }
        }
    } else if (useProxy != 0) {
        WriteDebugMessages(4, L"Not through proxy");
        session = WinHttpOpen(m_wsAgentName.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    } else {
        session = WinHttpOpen(m_wsAgentName.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        if (session && m_detectedProxy.accessType != 0) {
            plat::WinHttpProxyInfo info{m_detectedProxy.accessType, m_detectedProxy.proxy, m_detectedProxy.bypass};
            if (info.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
                !WinHttpSetOption(session, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
                const DWORD error = GetLastError();
                m_hSession = session;
                WriteDebugMessages(2, L"FAILED: Http open failed with code: %d", error);
                return ReportRequestError(error);
            }
        }
    }
    if (!session) {
        const DWORD error = GetLastError();
        WriteDebugMessages(2, L"FAILED: Http open failed with code: %d", error);
        return ReportRequestError(error);
    }
    if (useProxy != 0) WriteDebugMessages(4, L"Internet open OK");
    std::lock_guard<std::mutex> lock(m_requestLock);
    m_hSession = session;
    return 4;
}

DWORD CHTTPDownloader::Connect() {
    m_hConnect = nullptr;
    WriteDebugMessages(4, L"Target server of an HTTP request : %s", m_wsServerName.c_str());
    HINTERNET connect =
        WinHttpConnect(m_hSession, m_wsServerName.c_str(), static_cast<INTERNET_PORT>(LeadingNumber(m_wsPort)), 0);
    if (connect) {
        std::lock_guard<std::mutex> lock(m_requestLock);
        m_hConnect = connect;
        return 6;
    }
    const DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        if (m_hSession) WinHttpCloseHandle(m_hSession);
        m_hSession = nullptr;
    }
    WriteDebugMessages(2, L"FAILED: Http connection failed with code: %d", error);
    return ReportRequestError(error);
}

DWORD CHTTPDownloader::ReportRequestError(DWORD code) {
    patch::FillErrorReport(&m_status, code, m_wsServerUrl, patch::ReportForm::Download);
    CloseHandles();
    return code;
}
