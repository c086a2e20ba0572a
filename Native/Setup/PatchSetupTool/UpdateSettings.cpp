#include "UpdateSettings.h"

#include "Errors.h"
#include "Files.h"
#include "Ini.h"
#include "Module.h"
#include "Text.h"
#include "UpdateToolsBase.h"
#include "UtilityLog.h"

namespace patchsetup {
namespace {

constexpr size_t kMaxText = 511;
// The enciphered password's text form is longer than the other values (the
// cipher's blob in Base64): it is read whole, as the update core reads it.
constexpr size_t kMaxStoredPassword = 2599;
constexpr const wchar_t* kDownloadServer = L"DownloadServer";
constexpr const wchar_t* kProxySettings = L"ProxySettings";

using CipherFn = BOOL (*)(const wchar_t* text, wchar_t* output, DWORD* size);

std::wstring ReadText(const wchar_t* section, const wchar_t* key, const std::wstring& file,
                      size_t maxChars = kMaxText) {
    std::wstring value = plat::GetPrivateProfileString(section, key, L"", file);
    if (value.size() > maxChars) value.resize(maxChars);
    return value;
}

bool ReadFlag(const wchar_t* section, const wchar_t* key, const std::wstring& file) {
    const std::wstring value = ReadText(section, key, file, 31);
    return value == L"1" || plat::EqualsNoCase(value, L"yes") || plat::EqualsNoCase(value, L"true");
}

std::wstring PortText(uint16_t port) { return port == 0 ? std::wstring() : std::to_wstring(port); }

bool FileExists(const std::wstring& file) { return !file.empty() && plat::PathExists(file); }

// CoreApi of the installation, by its absolute path in <home>bin; kept loaded
// for the life of the process.
CipherFn CipherExport(const char* name, const wchar_t* failureText) {
    std::wstring home;
    const std::wstring path = updt::GetHomeFolder(&home) ? home + L"bin\\libCoreApi.so" : L"libCoreApi.so";
    void* module = nullptr;
    const DWORD rc = home.empty() ? ERROR_MOD_NOT_FOUND : plat::LoadLibraryForProcess(path, &module);
    if (rc != 0) {
        WriteLog(kLogError, L"Fail to load library %s, ec=%d", path.c_str(), static_cast<int>(rc));
        WriteLog(kLogError, failureText, path.c_str());
        return nullptr;
    }
    auto fn = reinterpret_cast<CipherFn>(plat::GetLibraryProc(module, name));
    if (!fn) WriteLog(kLogError, failureText, path.c_str());
    return fn;
}

// The cipher's size protocol: asked without a buffer it must refuse and give
// the characters needed; then called with a zeroed buffer of that size.
int RunCipher(CipherFn fn, const wchar_t* input, std::wstring* output) {
    DWORD size = 0;
    if (fn(input, nullptr, &size) || size == 0) return 2;
    std::wstring buffer(size, L'\0');
    (void)fn(input, buffer.data(), &size);
    buffer.resize(std::wcslen(buffer.c_str()));
    *output = std::move(buffer);
    return 0;
}

}  // namespace

UpdateSettings& UpdateSettings::operator=(const UpdateSettings& other) {
    if (this == &other) return *this;
    serverType = other.serverType;
    useProxy = other.useProxy;
    proxyServer = other.proxyServer;
    proxyPort = other.proxyPort;
    proxyRequireAuth = other.proxyRequireAuth;
    proxyUserName = other.proxyUserName;
    proxyPassword.Assign(other.proxyPassword.c_str());
    proxyPasswordUnread = other.proxyPasswordUnread;
    stagingServers = other.stagingServers;
    return *this;
}

std::wstring SettingsFilePath() {
    std::wstring home;
    return updt::GetHomeFolder(&home) ? home + L"Update Manager\\QorApp\\PMSettings.INI" : std::wstring();
}

std::wstring AgentSettingsFilePath() {
    std::wstring home;
    return updt::GetHomeFolder(&home) ? home + L"Update Manager\\NoxPMSettings.INI" : std::wstring();
}

int ReadUpdateSettings(const std::wstring& file, UpdateSettings* settings) {
    *settings = UpdateSettings{};
    if (!FileExists(file)) return 1;
    settings->serverType = static_cast<int>(plat::GetPrivateProfileInt(kDownloadServer, L"ServerType", 0, file));
    if (settings->serverType == 1) {
        const int count = static_cast<int>(plat::GetPrivateProfileInt(kDownloadServer, L"ServerCount", 0, file));
        for (int n = 1; n <= count; ++n) {
            const std::wstring section = L"StagingServer#" + std::to_wstring(n);
            StagingServer server;
            server.serverName = ReadText(section.c_str(), L"ServerName", file);
            server.serverPort = static_cast<uint16_t>(plat::GetPrivateProfileInt(section, L"ServerPort", 0, file));
            settings->stagingServers.push_back(server);
        }
        return 0;
    }
    settings->useProxy = ReadFlag(kProxySettings, L"UseProxy", file);
    settings->proxyServer = ReadText(kProxySettings, L"ProxyServer", file);
    settings->proxyPort = static_cast<uint16_t>(plat::GetPrivateProfileInt(kProxySettings, L"ProxyPort", 0, file));
    settings->proxyRequireAuth = ReadFlag(kProxySettings, L"ProxyRequireAuth", file);
    settings->proxyUserName = ReadText(kProxySettings, L"ProxyUserName", file);
    const std::wstring stored = ReadText(kProxySettings, L"ProxyPassword", file, kMaxStoredPassword);
    if (!stored.empty()) settings->proxyPasswordUnread = DecryptProxyPassword(stored, &settings->proxyPassword) != 0;
    return 0;
}

int WriteUpdateSettings(const std::wstring& file, const UpdateSettings& settings) {
    if (!FileExists(file)) return 1;
    std::wstring password;
    if (EncryptProxyPassword(settings.proxyPassword, &password) != 0 ||
        (settings.proxyPassword.empty() && settings.proxyPasswordUnread)) {
        // Written, the value would erase the stored password: nothing is.
        WriteLog(kLogError, L"Fail to save the update settings into %s, ec=%d", file.c_str(),
                 static_cast<int>(ERROR_INVALID_DATA));
        return static_cast<int>(ERROR_INVALID_DATA);
    }
    std::vector<plat::IniValue> values = {
        {kDownloadServer, L"ServerType", std::to_wstring(settings.serverType)},
        {kDownloadServer, L"ServerCount", std::to_wstring(settings.stagingServers.size())},
    };
    for (size_t n = 0; n < settings.stagingServers.size(); ++n) {
        const std::wstring section = L"StagingServer#" + std::to_wstring(n + 1);
        values.push_back({section, L"ServerName", settings.stagingServers[n].serverName});
        values.push_back({section, L"ServerPort", PortText(settings.stagingServers[n].serverPort)});
    }
    values.push_back({kProxySettings, L"UseProxy", settings.useProxy ? L"1" : L"0"});
    values.push_back({kProxySettings, L"ProxyServer", settings.proxyServer});
    values.push_back({kProxySettings, L"ProxyPort", PortText(settings.proxyPort)});
    values.push_back({kProxySettings, L"ProxyRequireAuth", settings.proxyRequireAuth ? L"1" : L"0"});
    values.push_back({kProxySettings, L"ProxyUserName", settings.proxyUserName});
    values.push_back({kProxySettings, L"ProxyPassword", password});
    const DWORD rc = plat::WritePrivateProfileValues(values, file);
    if (rc != 0)
        WriteLog(kLogError, L"Fail to save the update settings into %s, ec=%d", file.c_str(), static_cast<int>(rc));
    return static_cast<int>(rc);
}

int EncryptProxyPassword(const plat::SecretString& plain, std::wstring* encrypted) {
    encrypted->clear();
    if (plain.empty()) return 0;
    const CipherFn fn = CipherExport("QxEncryptString", L"Fail to get encrypt api from %s.");
    if (!fn) return 1;
    return RunCipher(fn, plain.c_str(), encrypted);
}

int DecryptProxyPassword(const std::wstring& encrypted, plat::SecretString* plain) {
    plain->Wipe();
    if (encrypted.empty()) return 2;
    const CipherFn fn = CipherExport("QxDecryptString", L"Fail to get decrypt api from %s.");
    if (!fn) return 1;
    std::wstring text;
    const int rc = RunCipher(fn, encrypted.c_str(), &text);
    if (rc == 0) plain->Assign(text.c_str());
    plat::WipeSecret(text);
    return rc;
}

}  // namespace patchsetup
