// TokenPrivilege: enables named privileges on the process token for the life
// of the object, and gives each one up again (restores its earlier state)
// when the object is destroyed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Handle.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

class TokenPrivilege {
public:
    TokenPrivilege() = default;
    ~TokenPrivilege();
    TokenPrivilege(const TokenPrivilege&) = delete;
    TokenPrivilege& operator=(const TokenPrivilege&) = delete;

    // 0 when the privilege is enabled on the process token;
    // ERROR_NO_SUCH_PRIVILEGE for an unknown name, ERROR_NOT_ALL_ASSIGNED when
    // the token does not hold it, ERROR_INVALID_PARAMETER for a null name.
    DWORD EnablePrivilege(const wchar_t* name);

private:
    HANDLE token_ = nullptr;
    std::vector<std::pair<std::wstring, bool>> enabled_;  // name, state before
};

#pragma GCC visibility pop
