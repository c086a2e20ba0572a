// The conversion configuration file "<install path>\Configuration\pyx.ini":
// a UTF-16 INI file opened by the marker "[PYXSIG]", section "Configuration"
// with "ManualPYX" and, in manual mode, "IdxFolder".
#pragma once

#include <string>

#include "StandbyFuncsConfig.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kPyxMarker = L"[PYXSIG]";

// The install path (at most 1024 characters); 0 or the registry's code.
DWORD GetNoxInstallPath(wchar_t* buffer, DWORD* characters);
DWORD GetPYXConfigFilePath(std::wstring& path);
DWORD CreatePyxIniFile(const wchar_t* path);
DWORD WritePYXConfigFile(const std::wstring& path, const PyxConfigure& config);
DWORD ReadPYXConfigFromFile(const std::wstring& path, PyxConfigure& config);
