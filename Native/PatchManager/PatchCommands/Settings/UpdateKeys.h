// Registry keys and fixed names of the update manager.
#pragma once

#include <string>

#include "WinTypes.h"

namespace patch {

// HKLM: the product's root key.
inline constexpr const wchar_t* kRootKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
inline constexpr const wchar_t* kManagedPrefix = L"\\NoxPatch";
inline constexpr const wchar_t* kSettingsFileName = L"PMSettings.INI";
inline constexpr const wchar_t* kUpdatesFolderName = L"QorAppUpdates";

// The product's root key followed by sub (which begins with a backslash),
// with "\NoxPatch" before sub in managed mode when managed is true.
std::wstring ProductKey(const wchar_t* sub, bool modeDependent);

// The managed-mode flag behind IsManagedByVantor.
DWORD ManagedFlag();
void SetManagedFlag(DWORD value);

// Copies text into a path buffer of 260 characters, cut at 259.
void CopyPath(wchar_t* out, const std::wstring& text);

}  // namespace patch
