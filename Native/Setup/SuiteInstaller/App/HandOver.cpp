#include "App/HandOver.h"

#include <unistd.h>

#include <vector>

#include "Conditions/CommandBlocker.h"
#include "Registry.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/SetupLog.h"

namespace {

constexpr wchar_t kSuiteKey[] = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
constexpr wchar_t kUpdateManagerKey[] = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Update Manager";

DWORD FullAccess() { return KEY_ALL_ACCESS | (Is64BitWindows() ? KEY_WOW64_64KEY : 0); }

}  // namespace

std::wstring ProductKeyOf(int productId) {
    static const wchar_t* const kProducts[] = {L"WebServer", L"DOV", L"PYX", L"Report", L"VSphere"};
    if (productId < 1 || productId > 5) return kSuiteKey;
    return std::wstring(kSuiteKey) + L"\\" + kProducts[productId - 1];
}

void WriteUpdateExitCode(int productId, DWORD code) {
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, ProductKeyOf(productId), FullAccess()) != 0) return;
    if (plat::RegSetString(key.get(), L"UpdateExitCode", plat::Format(L"0x%x", code)) != 0) return;
    LogText(kSetupLogInfo, L"Setting the return value to registry.");
}

void LaunchUpdateManager() {
    std::wstring command;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kUpdateManagerKey, FullAccess()) != 0 ||
        plat::RegGetString(key.get(), L"UpdateCmd", &command) != 0 || command.empty() || command.size() > 2600) {
        LogMessage(kSetupLogWarning, L"Fail to get the update manager command in registry: %s\\%s", kUpdateManagerKey,
                   L"UpdateCmd");
        return;
    }
    DWORD pid = 0;
    // Started in the installer's own current folder.
    char here[4096];
    std::wstring workDir = ::getcwd(here, sizeof here) ? plat::FromUtf8(here) : std::wstring();
    if (const DWORD rc = LaunchCommandLine(command, &workDir, &pid)) {
        LogMessage(kSetupLogWarning, L"Fail to launch update manager. Command is: %s. LastError = %d", command.c_str(),
                   static_cast<int>(rc));
        return;
    }
    LogMessage(kSetupLogInfo, L"Update manager is launched: %s", command.c_str());
}
