// The installer's own result codes (0xE101xxxx), grouped by their third byte:
// 01 start-up, 02 patch description, 03 operations, 04 path macros, 05 prechecks.
#pragma once

#include "WinTypes.h"

constexpr DWORD SI_E_LOCALIZATION_LOAD = 0xE1010207u;  // localization.xml does not load
constexpr DWORD SI_E_REGISTRY_NODE = 0xE101020Bu;      // a RegKey or RegKeyValue element that does not read
constexpr DWORD SI_E_MACROS_INIT = 0xE1010402u;        // the built-in path macros cannot be filled
constexpr DWORD SI_E_MACRO_UNKNOWN = 0xE1010403u;      // no macro of that name
constexpr DWORD SI_E_MACRO_NAME = 0xE1010404u;         // an empty macro name
