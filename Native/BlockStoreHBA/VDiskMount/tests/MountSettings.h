// The settings of the mount module a test sets: DWORD values of HKLM
// "SOFTWARE\ZQ\ZQ Lumeno Nox\VDiskMount", as an administrator would.
#pragma once

#include <gtest/gtest.h>

#include "Registry.h"

namespace vdiskmount_test {

inline void SetSetting(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\VDiskMount", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(0, plat::RegSetDword(key, name, value));
    RegCloseKey(key);
}

}  // namespace vdiskmount_test
