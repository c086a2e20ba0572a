// The path macros of the patch description ("<installdir>", "<system32>", ...)
// and the machine facts the installer asks for. The installer is a 32-bit
// program: the registry it reads without a view flag is the 32-bit view on
// 64-bit Windows. Nothing redirects files on this host.
#pragma once

#include <map>
#include <string>

#include "WinTypes.h"

class CPathMacros {
public:
    virtual ~CPathMacros() = default;
    DWORD Init();
    DWORD Expand(const wchar_t* text, std::wstring* out);
    DWORD Get(const std::wstring& name, std::wstring* value);
    DWORD Set(const std::wstring& name, const std::wstring& value);
    const std::map<std::wstring, std::wstring>& Map() const { return m_entries; }

private:
    bool m_initialised = false;
    std::map<std::wstring, std::wstring> m_entries;
};

DWORD InitPathMacros();
void FreePathMacros();
DWORD ExpandPathMacros(const wchar_t* text, std::wstring* out);
inline DWORD ExpandPathMacros(const std::wstring& text, std::wstring* out) {
    return ExpandPathMacros(text.c_str(), out);
}
DWORD GetPathMacro(const std::wstring& name, std::wstring* value);
DWORD SetPathMacro(const std::wstring& name, const std::wstring& value);
const std::map<std::wstring, std::wstring>& GetPathMacroMap();

bool Is64BitWindows();
// 0 unknown or unreadable, 1 Itanium, 2 x64.
int GetProcessorArchitecture();
bool GetProgramFilesDir(std::wstring* out, bool want32);

// Turns off the 32-bit file-system redirection for its scope: nothing
// redirects files on this host, so it does nothing.
class CWow64FsRedirectionGuard {
public:
    CWow64FsRedirectionGuard();
    ~CWow64FsRedirectionGuard();
    CWow64FsRedirectionGuard(const CWow64FsRedirectionGuard&) = delete;
    CWow64FsRedirectionGuard& operator=(const CWow64FsRedirectionGuard&) = delete;
};
