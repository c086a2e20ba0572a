// What the update tools' tests share: a product's registry key as its setup
// leaves it, and its values as a case sets them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Registry.h"
#include "UpdateToolsBase.h"

namespace updt_test {

// The product's key below the suite key, made when it is missing.
inline plat::RegKey CreateProductKey(int bit) {
    std::wstring path;
    EXPECT_TRUE(updt::GetProductKeyPath(bit, &path));
    plat::RegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), 0);
    return key;
}

// Sets a string value of the key, or deletes the value for a null text.
inline void SetOrDeleteText(HKEY key, const wchar_t* name, const wchar_t* text) {
    if (text)
        ASSERT_EQ(plat::RegSetString(key, name, text), 0);
    else
        RegDeleteValueW(key, name);
}

}  // namespace updt_test
