#include "Utility/PathMacros.h"

#include <memory>
#include <mutex>

#include "Environment.h"
#include "Errors.h"
#include "Registry.h"
#include "Utility/InstallerPaths.h"
#include "Utility/ResultCodes.h"
#include "Volumes.h"

namespace {

constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

std::mutex g_lock;
std::unique_ptr<CPathMacros> g_macros;

CPathMacros* Macros() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_macros) g_macros = std::make_unique<CPathMacros>();
    return g_macros.get();
}

std::wstring WithoutTrailing(std::wstring value, const wchar_t* set) {
    while (!value.empty() && std::wstring(set).find(value.back()) != std::wstring::npos) value.pop_back();
    return value;
}

// A registry value of at most maxBytes as text; false when it cannot be read.
bool ReadText(HKEY root, const std::wstring& key, const wchar_t* name, DWORD sam, DWORD maxBytes, std::wstring* out) {
    plat::RegKey h;
    if (h.Open(root, key, sam) != 0) return false;
    std::wstring value;
    DWORD type = 0;
    const LSTATUS rc = plat::RegGetString(h.get(), name, &value, &type);
    if (rc != 0 || (value.size() + 1) * 2 > maxBytes) return false;
    *out = value;
    return true;
}

}  // namespace

bool Is64BitWindows() {
    std::wstring value;
    // The installer's default view: the 32-bit one.
    return ReadText(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir (x86)", KEY_READ | KEY_WOW64_32KEY, 520,
                    &value);
}

int GetProcessorArchitecture() {
    std::wstring id;
    if (!ReadText(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"Identifier", KEY_READ,
                  260, &id))
        return 0;
    for (const wchar_t* word : {L"AMD64", L"EM64T", L"Intel64", L"VIA64"})
        if (id.find(word) != std::wstring::npos) return 2;
    if (id.find(L"ia64") != std::wstring::npos) return 1;
    return 0;
}

bool GetProgramFilesDir(std::wstring* out, bool want32) {
    const bool wow = Is64BitWindows();
    plat::RegKey h;
    if (h.Open(HKEY_LOCAL_MACHINE, kCurrentVersion, KEY_READ | (wow ? KEY_WOW64_64KEY : KEY_WOW64_32KEY)) != 0)
        return false;
    std::wstring value;
    const LSTATUS rc =
        plat::RegGetString(h.get(), wow && want32 ? L"ProgramFilesDir (x86)" : L"ProgramFilesDir", &value);
    const bool ok = rc == 0 && (value.size() + 1) * 2 <= 520;
    *out = ok ? value : std::wstring();
    return ok;
}

DWORD CPathMacros::Init() {
    if (m_initialised) return 0;
    bool failed = false;
    // System folders: always filled (an unknown folder stays empty).
    wchar_t buf[MAX_PATH] = {};
    std::wstring windows;
    if (GetWindowsDirectoryW(buf, MAX_PATH) > 0) windows = buf;
    m_entries[L"<windows>"] = windows;
    m_entries[L"<system>"] = windows.empty() ? L"" : windows + L"\\System";
    const std::wstring system32 = windows.empty() ? L"" : windows + L"\\System32";
    m_entries[L"<system32>"] = system32;
    m_entries[L"<wintemp>"] = plat::ExpandEnvironment(L"%TEMP%", true);
    const std::wstring userTemp = plat::ExpandEnvironment(L"%TEMP%", false);
    m_entries[L"<usertemp>"] = userTemp;
    m_entries[L"<logfolder>"] = userTemp;
    const bool wow = Is64BitWindows();
    std::wstring pf32, pf64;
    GetProgramFilesDir(&pf32, true);
    if (wow) GetProgramFilesDir(&pf64, false);
    m_entries[L"<programfiles32>"] = pf32;
    m_entries[L"<programfiles64>"] = pf64;
    m_entries[L"<system32wow>"] = wow ? windows + L"\\SysWOW64" : system32;
    // The working folder: the only group that can fail.
    const std::wstring exe = GetInstallerExecutablePath();
    if (exe.empty()) {
        m_entries[L"<workingdir>"] = L"";
        failed = true;
    } else {
        m_entries[L"<workingdir>"] = WindowsFormOf(CutAtLastSeparator(exe));
    }
    m_entries[L"<installdir>"] = L"";
    m_entries[L"<sharedcomponent32>"] = pf32 + L"\\ZQ\\SharedComponents";
    m_entries[L"<sharedcomponent64>"] = pf64.empty() ? L"" : pf64 + L"\\ZQ\\SharedComponents";
    m_entries[L"<platform>"] = !wow ? L"x86" : GetProcessorArchitecture() == 2 ? L"x64" : L"ia64";
    if (failed) return SI_E_MACROS_INIT;
    m_initialised = true;
    return 0;
}

DWORD CPathMacros::Expand(const wchar_t* text, std::wstring* out) {
    if (Init() != 0) return SI_E_MACROS_INIT;
    *out = text ? text : L"";
    if (out->empty()) return 0;
    for (const auto& [name, value] : m_entries) {
        if (value.empty() || out->find(name) == std::wstring::npos) continue;
        std::wstring with = value;
        if (with.back() != L'\\') with += L'\\';
        for (size_t pos = out->find(name); pos != std::wstring::npos; pos = out->find(name, pos + with.size()))
            out->replace(pos, name.size(), with);
    }
    return 0;
}

DWORD CPathMacros::Get(const std::wstring& name, std::wstring* value) {
    if (Init() != 0) return SI_E_MACROS_INIT;
    auto it = m_entries.find(name);
    if (it == m_entries.end()) return SI_E_MACRO_UNKNOWN;
    *value = it->second;
    return 0;
}

DWORD CPathMacros::Set(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) return SI_E_MACRO_NAME;
    m_entries[name] = WithoutTrailing(value, L"\\ ");
    return 0;
}

DWORD InitPathMacros() {
    CPathMacros* m = Macros();
    return m ? m->Init() : ERROR_NOT_ENOUGH_MEMORY;
}

void FreePathMacros() {
    std::lock_guard<std::mutex> g(g_lock);
    g_macros.reset();
}

DWORD ExpandPathMacros(const wchar_t* text, std::wstring* out) {
    CPathMacros* m = Macros();
    return m ? m->Expand(text, out) : ERROR_INVALID_PARAMETER;
}

DWORD GetPathMacro(const std::wstring& name, std::wstring* value) {
    CPathMacros* m = Macros();
    return m ? m->Get(name, value) : ERROR_INVALID_PARAMETER;
}

DWORD SetPathMacro(const std::wstring& name, const std::wstring& value) {
    CPathMacros* m = Macros();
    return m ? m->Set(name, value) : ERROR_INVALID_PARAMETER;
}

const std::map<std::wstring, std::wstring>& GetPathMacroMap() { return Macros()->Map(); }

// Nothing redirects files on this host: the guard has nothing to switch.
CWow64FsRedirectionGuard::CWow64FsRedirectionGuard() {}
CWow64FsRedirectionGuard::~CWow64FsRedirectionGuard() {}
