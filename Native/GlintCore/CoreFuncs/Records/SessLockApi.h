// What the archive exports use of the session lock manager (SessionKeeper,
// loaded at run time from the installation folder): the factory of session
// lock objects and three operations of the lock object. The lock manager owns
// these declarations; they are repeated here as its callers see them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

// Job type of an archive job's locks.
constexpr DWORD kSessLockJobArchive = 7;

struct SessLockRequest {
    uint32_t Mode = 0;
    uint32_t Reserved = 0;
    int32_t HoldFlag = -1;  // -1: the object holds the locks it takes until they are released
    std::wstring Destination;
    std::wstring Description;
    std::vector<uint32_t> Sessions;
};

class IQxSessLck {
public:
    // 0 when the request's sessions are locked; holders receives who holds
    // them now.
    virtual DWORD LckSess(const SessLockRequest& request, std::vector<std::wstring>& holders) = 0;
    // Releases every lock the object holds.
    virtual void UnLckSess() = 0;
    // Destroys the object.
    virtual void Release() = 0;

protected:
    virtual ~IQxSessLck() = default;
};

// The export "CreateIQxSessLck" of SessionKeeper: 0 and a new object, 8
// without memory.
using PFN_CreateIQxSessLck = DWORD (*)(DWORD jobType, IQxSessLck** lock);
