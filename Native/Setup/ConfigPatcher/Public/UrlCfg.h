// CUrlCfg, exported by the ConfigPatcher program: the editor of the internet
// shortcut files (INI files, section "InternetShortcut") that lead to the
// central management application, keeping their URL and IconFile on the web
// server's port.
#pragma once

#include "WinTypes.h"

class CDRLog;

#pragma GCC visibility push(default)

class CUrlCfg {
public:
    CUrlCfg();
    // log may be null: nothing is logged. The object keeps the pointer.
    explicit CUrlCfg(CDRLog* log);
    ~CUrlCfg();
    CUrlCfg(const CUrlCfg& other);
    // Copies the logger pointer.
    CUrlCfg& operator=(const CUrlCfg& other);

    // Puts port into the URL and IconFile of the shortcut file. 0, or the
    // error of the URL's update (a missing or empty URL gives 0xFFFFFFFF); a
    // failed IconFile is logged as a warning and does not fail the call.
    DWORD SetConnectPort(const wchar_t* file, unsigned long port);
    // Not supported: always 0xFFFFFFFF.
    DWORD SetIconFile(const wchar_t* file, const wchar_t* value);
    DWORD SetUlr(const wchar_t* file, const wchar_t* value);

private:
    DWORD SetPortByKey(const wchar_t* file, const wchar_t* key, unsigned long port, const wchar_t* freshValue);
    CDRLog* m_log = nullptr;
};

#pragma GCC visibility pop
