// The base of every storage interface of the library and its error
// description. Every storage object (device, session, session block,
// enumerators, disk reader, reclaim) starts with GetErrorDesc and Release, in
// that order; callers that bind the library at run time rely on the order.
#pragma once

#include "WinTypes.h"

// The error description of a storage object's last failure.
class IBlockStoreErrorDesc {
public:
    virtual DWORD GetErrorCode() = 0;
    // No text is kept: always null.
    virtual const wchar_t* GetErrorText() = 0;
    // Destroys the description.
    virtual void Release() = 0;

protected:
    ~IBlockStoreErrorDesc() = default;
};

class IBlockStoreBase {
public:
    // A new description of the last error (the caller releases it); null when
    // out of memory.
    virtual IBlockStoreErrorDesc* GetErrorDesc() = 0;
    // Destroys the object; TRUE (a session: the result of closing it).
    virtual BOOL Release() = 0;

protected:
    ~IBlockStoreBase() = default;
};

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

// The library's own result codes.
constexpr DWORD BS_ERR_BAD_DISK_OR_RECORD = 0xF0000002;  // a disk, link file name or record that cannot be used
constexpr DWORD BS_ERR_FOLDER_NOT_FOUND = 0xF0000006;    // a session or chain folder not found
constexpr DWORD BS_ERR_COMMAND_FAILED = 0xF0000007;      // a command record failed without a code
constexpr DWORD BS_ERR_GENERAL = 0xFFFFFFFF;
