// Questions that CoreApi passes on to libraries it loads only when first
// asked, so that it loads where they are missing: SessionKeeper's catalog and
// full-session questions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SessionKeeper.h"
#include "WinTypes.h"

// Binding codes of the proxies.
constexpr DWORD kProxyNoLibrary = 0x80070057;   // the library cannot be loaded
constexpr DWORD kProxyNoFunction = 0x80004002;  // one of its functions is missing
constexpr DWORD kProxyUnbound = 0x80004005;     // a call reached an unbound proxy
constexpr DWORD kProxyCalleeRaised = 0xF1F1F1F1;

#pragma GCC visibility push(default)
extern "C" {

// SessionKeeper's QxCheckCatalogExist, QxCheckCatalogExistEx and
// QxGetFullSess4Inc, or a binding code.
DWORD QxSCheckCatalogExist(const std::wstring& destination, DWORD session, std::vector<CatalogInfo>& items);
DWORD QxSCheckCatalogExistEx(const std::wstring& destination, DWORD session, std::vector<CatalogInfoEx>& items);
DWORD QxIGetFullSess4Inc(DWORD* full, DWORD session, const wchar_t* destination);

}  // extern "C"
#pragma GCC visibility pop

// ---- The Exchange organisation browse exports (MailArchiver) ------------------------------------
#pragma GCC visibility push(default)
extern "C" {

// Loads MailArchiver beside CoreApi when not yet loaded, binds its fourteen
// functions and runs its initialisation: its code, kProxyNoLibrary or
// kProxyNoFunction.
DWORD QMXInit();
// 0; runs the library's end when it was initialised (the state stays).
DWORD QMXUninit();
// MailArchiver's lists, their arguments handed through; kProxyUnbound before a
// successful QMXInit.
DWORD QMXGetServers(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXFreeServers(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXGetSGroup(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXFreeSGroup(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXGetEDBs(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXFreeEDBs(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXGetMailbox(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXFreeMailbox(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXGetOrgBaseinfo(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DWORD QMXFreeOrgBaseinfo(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
// Initialises first when needed.
DWORD NoxExCheckUserW(uintptr_t a, uintptr_t b, uintptr_t c);
// kProxyNoLibrary for a null pointer; initialises first when needed.
DWORD QMXCheckServiceStatus(DWORD* store, DWORD* directory, DWORD* attendant);

}  // extern "C"
#pragma GCC visibility pop
