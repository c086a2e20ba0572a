// The error description that the storage objects hand out (the interfaces:
// IBlockStoreBase.h).
#pragma once

#include "IBlockStoreBase.h"
#include "WinTypes.h"

class CBlockStoreErrorDesc final : public IBlockStoreErrorDesc {
public:
    explicit CBlockStoreErrorDesc(DWORD code) : m_dwErrorCode(code) {}
    // A new description, null when out of memory (never throws).
    static IBlockStoreErrorDesc* New(DWORD code);
    DWORD GetErrorCode() override { return m_dwErrorCode; }
    const wchar_t* GetErrorText() override { return nullptr; }
    void Release() override { delete this; }

private:
    ~CBlockStoreErrorDesc() = default;
    DWORD m_dwErrorCode;
};
