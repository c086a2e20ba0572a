// ConfigPatcher: puts a new port into the web server's configuration
// (<home>TOMCAT\conf\server.xml) and into the four internet shortcuts below
// <home>TOMCAT that lead to the central management application.
//
//   ConfigPatcher -home <folder> -port <number>    (either order, switches
//                                                   without regard to case)
// Exit code 0 when everything carries the port, 1 otherwise (also for a home
// longer than 259 characters). The files are reached from the home with no
// link followed at any component below it: a link planted there fails the
// file it leads to. Its log is the setup tools' QorAppCftUpdateUtil.log in
// <program folder>\..\Logs.
#include <cstdio>
#include <cwctype>
#include <string>
#include <utility>

#include "BeneathRoot.h"
#include "HomeFiles.h"
#include "Ini.h"
#include "ModuleLog.h"
#include "ServerCfg.h"
#include "SetupLog.h"
#include "ShortcutPort.h"
#include "Text.h"

namespace {

constexpr size_t kMaxHomeChars = 259;
const wchar_t* const kShortcuts[] = {L"TOMCAT\\DOV.url", L"TOMCAT\\Report.url", L"TOMCAT\\PYX.url",
                                     L"TOMCAT\\VSphere.url"};

constexpr uint64_t kMaxShortcutSize = 1u << 20;

// A shortcut's values on its content as read beneath the home; each change is
// written back beneath it, the file replaced whole (HomeFiles.h).
class BeneathValues final : public config_patcher::IShortcutValues {
public:
    BeneathValues(const plat::BeneathRoot& home, std::wstring relative, std::string bytes)
        : home_(home), relative_(std::move(relative)), bytes_(std::move(bytes)) {}
    std::wstring Get(const wchar_t* key, const wchar_t* defaultValue) override {
        return plat::GetProfileStringOfBytes(bytes_, L"InternetShortcut", key, defaultValue);
    }
    DWORD Set(const wchar_t* key, const std::wstring& value) override {
        std::string next = bytes_;
        if (DWORD rc = plat::SetProfileStringInBytes(&next, L"InternetShortcut", key, value)) return rc;
        if (DWORD rc = config_patcher::ReplaceBeneath(home_, relative_, next)) return rc;
        bytes_ = std::move(next);
        return 0;
    }

private:
    const plat::BeneathRoot& home_;
    std::wstring relative_;
    std::string bytes_;
};

void Print(const std::wstring& text) { (void)std::fputs(plat::ToUtf8(text + L"\n").c_str(), stdout); }

// A port of decimal digits alone, 1 to 65535.
bool ParsePort(const std::wstring& text, DWORD* port) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (!std::iswdigit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<DWORD>(value);
    return true;
}

int Run(int argc, char** argv) {
    std::wstring home, portText;
    bool haveHome = false, havePort = false;
    if (argc == 5) {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::wstring name = plat::FromUtf8(argv[i]);
            if (plat::EqualsNoCase(name, L"-home")) {
                home = plat::FromUtf8(argv[i + 1]);
                haveHome = true;
            } else if (plat::EqualsNoCase(name, L"-port")) {
                portText = plat::FromUtf8(argv[i + 1]);
                havePort = true;
            }
        }
    }
    if (!haveHome || !havePort) {
        Print(L"Invalid parameter. Please use it as: ConfigPatcher.exe -home $HOME -port portNum");
        return 1;
    }
    DWORD port = 0;
    if (!ParsePort(portText, &port)) {
        Print(L"Failed to convert port NO. " + portText + L" to decimal value.");
        return 1;
    }
    // A home longer than the limit is refused, never cut: a shorter name
    // would be another folder, perhaps another installation's.
    if (home.empty() || home.size() > kMaxHomeChars) {
        Print(L"Invalid -home parameter " + home);
        return 1;
    }
    if (home.back() == L'\\' || home.back() == L'/') home.pop_back();
    home += L'\\';
    // Every file is reached from the home with no link followed below it.
    const plat::BeneathRoot root(home);

    CDRLog log;
    bool ok = CServerCfg(&log).UpdatePort(root, L"TOMCAT\\conf\\server.xml", port) == 0;
    for (const wchar_t* name : kShortcuts) {
        const std::wstring file = home + name;
        std::string bytes;
        DWORD rc = config_patcher::ReadBeneath(root, name, kMaxShortcutSize, &bytes);
        // A missing shortcut reads as one without values; a link fails it.
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
            bytes.clear();
            rc = 0;
        }
        if (rc == 0) {
            BeneathValues values(root, name, std::move(bytes));
            rc = config_patcher::SetShortcutPort(values, file.c_str(), port, &log);
        }
        if (rc != 0) {
            LogTo(&log, 0, rc, L"Update url shotcut file %s failed", file.c_str());
            ok = false;
        }
    }
    if (!ok) return 1;
    LogTo(&log, 2, 0, L"Update the connection port %d to configure file ", static_cast<int>(port));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
