// The update manager's folders, settings file and installed versions.
#include <cwchar>

#include "Files.h"
#include "Ini.h"
#include "Module.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Registry.h"
#include "UpdateKeys.h"

namespace patch {

namespace {

// Read through the 64-bit view, as a 64-bit process reads HKLM.
constexpr DWORD kRead = KEY_READ | KEY_WOW64_64KEY;
constexpr size_t kMaxPath = 259;

DWORD g_managed = 0;

// A text value of at most maxChars characters; false when missing, not a
// text or longer.
bool ReadText(HKEY key, const wchar_t* name, size_t maxChars, std::wstring* value) {
    DWORD type = 0;
    std::wstring text;
    if (plat::RegGetString(key, name, &text, &type) != 0) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    if (text.size() > maxChars) return false;
    *value = std::move(text);
    return true;
}

// The installed version in the value UpdateVersionNumber of a key.
long ReadInstalledVersion(const std::wstring& keyPath) {
    WriteDebugMessages(4, L"Reading installed update version from registry");
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath, kRead) != 0) return 0;
    WriteDebugMessages(4, L"Registry key [%s] open success", keyPath.c_str());
    std::wstring value;
    if (!ReadText(key.get(), L"UpdateVersionNumber", kMaxPath, &value)) return 0;
    WriteDebugMessages(4, L"UpdateVersionNumber from registry: %s", value.c_str());
    if (value.empty()) return 0;
    const long long v = std::wcstoll(value.c_str(), nullptr, 10);
    // Windows' long is 32 bits: a larger number is held at the end, not wrapped.
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<long>(v);
}

}  // namespace

std::wstring ProductKey(const wchar_t* sub, bool modeDependent) {
    std::wstring key = kRootKey;
    if (modeDependent && g_managed) key += kManagedPrefix;
    return key + sub;
}

void CopyPath(wchar_t* out, const std::wstring& text) {
    const size_t n = text.size() < kMaxPath ? text.size() : kMaxPath;
    std::wmemcpy(out, text.c_str(), n);
    out[n] = L'\0';
}

DWORD ManagedFlag() { return g_managed; }
void SetManagedFlag(DWORD value) { g_managed = value; }

}  // namespace patch

int GetKROPath(wchar_t* out) {
    if (!out) return 0;
    try {
        const std::wstring program = plat::GetExecutablePath();
        const size_t slash = program.find_last_of(L"/\\");
        if (program.empty() || slash == std::wstring::npos) return 0;
        const std::wstring folder = program.substr(0, slash + 1);
        // A folder that does not fit would give a wrong path, not a shorter one.
        if (folder.size() > patch::kMaxPath) return 0;
        patch::CopyPath(out, folder);
        return 1;
    } catch (...) {
        return 0;
    }
}

void GetExecutingModulePath(wchar_t* out) {
    if (!out) return;
    WriteDebugMessages(4, L"Getting executing module Path");
    if (!GetKROPath(out)) out[0] = L'\0';
    WriteDebugMessages(4, L"out_szPMServicePath: %s", out);
}

int GetNoxHomePath(wchar_t* out) {
    if (!out) return 0;
    out[0] = L'\0';
    try {
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, patch::kRootKey, patch::kRead) != 0) return 0;
        std::wstring home;
        if (!patch::ReadText(key.get(), L"Path", patch::kMaxPath, &home)) {
            WriteDebugMessages(4, L"Product home path not found in registry");
            return 0;
        }
        patch::CopyPath(out, home);
        return 1;
    } catch (...) {
        out[0] = L'\0';
        return 0;
    }
}

DWORD GetVantorHomePath(std::wstring& out) {
    try {
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, patch::kRootKey, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY) != 0) return 2;
        std::wstring home;
        if (!patch::ReadText(key.get(), L"Path", patch::kMaxPath, &home)) return 2;
        out = std::move(home);
        return 0;
    } catch (...) {
        return 2;
    }
}

int GetKROSettingsINIPath(wchar_t* out) {
    if (!out) return 0;
    try {
        wchar_t folder[MAX_PATH];
        if (!GetKROPath(folder)) return 0;
        const std::wstring path = std::wstring(folder) + patch::kSettingsFileName;
        if (path.size() > patch::kMaxPath) return 0;
        patch::CopyPath(out, path);
        return plat::PathExists(path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int GetKROSettingsINIPath2(std::wstring& out) {
    try {
        wchar_t home[MAX_PATH];
        if (!GetNoxHomePath(home)) return 0;
        out = std::wstring(home) + L"\\Update Manager\\" + L"\\QorApp\\" + patch::kSettingsFileName;
        return 1;
    } catch (...) {
        return 0;
    }
}

int GetProtocolSelected(wchar_t* out) {
    if (!out) return 0;
    try {
        wchar_t ini[MAX_PATH];
        if (!GetKROSettingsINIPath(ini)) return 0;
        std::wstring protocol = plat::GetPrivateProfileString(L"DownloadServer", L"Protocol", L"", ini);
        if (protocol.size() > 9) protocol.resize(9);
        std::wmemcpy(out, protocol.c_str(), protocol.size() + 1);
        return 1;
    } catch (...) {
        return 0;
    }
}

long GetInstalledPatchVersion(const std::wstring& product) {
    try {
        // The first substring test that holds chooses the application's key.
        static constexpr struct {
            const wchar_t* marker;
            const wchar_t* sub;
        } kApplications[] = {{L"PM", L"\\DOV"},
                             {L"ZTV", L"\\PYX"},
                             {L"TREL", L"\\VSphere"},
                             {L"Report", L"\\Report"},
                             {L"WebServer", L"\\WebServer"}};
        const wchar_t* sub = L"";
        for (const auto& a : kApplications) {
            if (product.find(a.marker) == std::wstring::npos) continue;
            sub = a.sub;
            break;
        }
        return patch::ReadInstalledVersion(patch::ProductKey(sub, false));
    } catch (...) {
        return 0;
    }
}

long GetInstalledPatchVersion() {
    try {
        return patch::ReadInstalledVersion(patch::ProductKey(L"\\Version", true));
    } catch (...) {
        return 0;
    }
}

DWORD IsManagedByVantor() { return patch::ManagedFlag(); }

DWORD SetManagedByVantor(DWORD value) {
    patch::SetManagedFlag(value);
    return value;
}

int GetProgramFilesDir(wchar_t* out, DWORD* size) {
    if (!out || !size) return 0;
    try {
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", patch::kRead) != 0) return 0;
        const DWORD offered = *size < 520 ? *size : 520;
        std::wstring folder;
        if (!patch::ReadText(key.get(), L"ProgramFilesDir", offered / 2 ? offered / 2 - 1 : 0, &folder) ||
            folder.empty())
            return 0;
        AppendBackSlash(folder);
        if (folder.size() > patch::kMaxPath) return 0;
        patch::CopyPath(out, folder);
        return 1;
    } catch (...) {
        return 0;
    }
}

int TrimTailBackSlash(std::wstring& s) {
    // Text is UTF-8 on this host: no character ends in a backslash byte, so
    // the double-byte rule never keeps one.
    while (!s.empty() && s.back() == L'\\') s.pop_back();
    return 0;
}

int AppendBackSlash(std::wstring& s) {
    try {
        TrimTailBackSlash(s);
        s += L'\\';
    } catch (...) {
    }
    return 1;
}
