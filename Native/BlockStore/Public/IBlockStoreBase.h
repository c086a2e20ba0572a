// The base of every storage interface of the library and its error
// description. Every storage object (device, session, session block,
// enumerators, disk reader, reclaim) starts with GetErrorDesc and Release, in
// that order.
#pragma once

#include "BlockStoreTypes.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// The error description of a storage object's last failure, taken when the
// object's GetErrorDesc made it: later errors of the object do not change it.
class IBlockStoreErrorDesc {
public:
    virtual DWORD GetErrorCode() = 0;
    // No text is kept: always null.
    virtual const wchar_t* GetErrorText() = 0;
    // Destroys the description. The caller releases every description it got.
    virtual void Release() = 0;

protected:
    ~IBlockStoreErrorDesc() = default;
};

class IBlockStoreBase {
public:
    // A new description of the last error (the caller releases it); null when
    // out of memory or where the object keeps no error.
    virtual IBlockStoreErrorDesc* GetErrorDesc() = 0;
    // Destroys the object; TRUE (a session: the result of closing it).
    virtual BOOL Release() = 0;

protected:
    ~IBlockStoreBase() = default;
};

#pragma GCC visibility pop
