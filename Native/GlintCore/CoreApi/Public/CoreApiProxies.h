// Questions that CoreApi passes on to libraries it loads only when first
// asked, so that it loads where they are missing: SessionKeeper's catalog and
// full-session questions.
#pragma once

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
