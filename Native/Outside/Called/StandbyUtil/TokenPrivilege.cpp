#include "TokenPrivilege.h"

#include "Errors.h"
#include "Token.h"

TokenPrivilege::~TokenPrivilege() {
    if (!token_) return;
    for (auto it = enabled_.rbegin(); it != enabled_.rend(); ++it) {
        if (!it->second) (void)plat::AdjustTokenPrivilege(token_, it->first, false);
    }
    CloseHandle(token_);
}

DWORD TokenPrivilege::EnablePrivilege(const wchar_t* name) {
    if (!name) return ERROR_INVALID_PARAMETER;
    if (!token_) {
        DWORD rc = plat::OpenProcessToken(&token_);
        if (rc != ERROR_SUCCESS) {
            token_ = nullptr;
            return rc;
        }
    }
    bool was = false;
    DWORD rc = plat::AdjustTokenPrivilege(token_, name, true, &was);
    if (rc != ERROR_SUCCESS) return rc;
    enabled_.emplace_back(name, was);
    return ERROR_SUCCESS;
}
