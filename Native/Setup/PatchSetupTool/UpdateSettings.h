// The update settings the utility edits in `PMSettings.INI` (and in the
// agent's `NoxPMSettings.INI`): the download server type, the staging
// servers and the proxy. Every other section and key of the file is left as
// it is. The proxy password is kept in memory in plain text only, wiped when
// the record goes, and stored enciphered by CoreApi's string cipher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Secret.h"
#include "WinTypes.h"

namespace patchsetup {

struct StagingServer {
    std::wstring serverName;
    uint16_t serverPort = 0;  // 0: not set
};

struct UpdateSettings {
    UpdateSettings() = default;
    UpdateSettings(const UpdateSettings& other) { *this = other; }
    UpdateSettings& operator=(const UpdateSettings& other);

    int serverType = 0;  // 0 the maker's download server, 1 the staging servers
    bool useProxy = false;
    std::wstring proxyServer;
    uint16_t proxyPort = 0;
    bool proxyRequireAuth = false;
    std::wstring proxyUserName;
    plat::SecretString proxyPassword;
    // The file holds a proxy password that could not be deciphered; saving
    // without a new password then fails instead of erasing it.
    bool proxyPasswordUnread = false;
    std::vector<StagingServer> stagingServers;
};

// <home>Update Manager\QorApp\PMSettings.INI and <home>Update Manager\NoxPMSettings.INI;
// empty without the installation folder.
std::wstring SettingsFilePath();
std::wstring AgentSettingsFilePath();

// 0 and the settings, or 1 and the defaults when the file does not exist.
int ReadUpdateSettings(const std::wstring& file, UpdateSettings* settings);
// 0; 1 (nothing written) when the file does not exist; nothing written
// either, and ERROR_INVALID_DATA, when the proxy password cannot be
// enciphered or the stored one could not be read and no new one is given
// (the stored password is never erased by a failure); else the error of the
// one rewrite in which every value is written.
int WriteUpdateSettings(const std::wstring& file, const UpdateSettings& settings);

// 0 and the text; 1 when <home>bin's CoreApi or its export cannot be found;
// 2 when the export fails. The output stays empty on failure.
int EncryptProxyPassword(const plat::SecretString& plain, std::wstring* encrypted);
int DecryptProxyPassword(const std::wstring& encrypted, plat::SecretString* plain);

}  // namespace patchsetup
