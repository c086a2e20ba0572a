// The update of an internet shortcut's URL and IconFile to a port (the rules
// and log lines of CUrlCfg::SetConnectPort), over how the shortcut's values
// are read and written: by the file's path (CUrlCfg), or on its content read
// and written back another way (ConfigPatcher's walk beneath the home).
#pragma once

#include <string>

#include "WinTypes.h"

class CDRLog;

namespace config_patcher {

class IShortcutValues {
public:
    virtual ~IShortcutValues() = default;
    // The value of key in the section "InternetShortcut", or defaultValue.
    virtual std::wstring Get(const wchar_t* key, const wchar_t* defaultValue) = 0;
    // 0, or the Win32 code of the write.
    virtual DWORD Set(const wchar_t* key, const std::wstring& value) = 0;
};

// As CUrlCfg::SetConnectPort; file names the shortcut in the log lines.
DWORD SetShortcutPort(IShortcutValues& values, const wchar_t* file, unsigned long port, CDRLog* log);
// As CUrlCfg's SetPortByKey.
DWORD SetShortcutPortByKey(IShortcutValues& values, const wchar_t* file, const wchar_t* key, unsigned long port,
                           const wchar_t* freshValue, CDRLog* log);

}  // namespace config_patcher
