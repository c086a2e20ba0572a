// Session metadata block files "block%010u.ctf" of a session folder: the raw
// bytes of one metadata stream of the backup (session header, sub-session
// metadata, disk header and trailer, session trailer), stored as sent and
// given back byte for byte. CMetaDataFile writes one; CMetaDataBlock reads one
// through the session block reader interface CSessionBlock (which the disk
// block reader also implements). One thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Files.h"
#include "WinTypes.h"

// The reader of one session block: a metadata block file or a disk image.
class CSessionBlock {
public:
    virtual ~CSessionBlock() = default;
    // Reads up to length bytes at the position, which advances; *read (when
    // given) = the count, short only at the end. 0 or a Win32 error.
    virtual DWORD Read(void* buffer, DWORD length, DWORD* read) = 0;
    // Moves the position (origin 0 start, 1 current, 2 end); 0 or a Win32 error
    // (ERROR_NEGATIVE_SEEK before the start, 87 for another origin).
    virtual DWORD Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) = 0;
    virtual void Close() = 0;
};

class CMetaDataFile {
public:
    CMetaDataFile() = default;
    ~CMetaDataFile() { Close(); }
    CMetaDataFile(const CMetaDataFile&) = delete;
    CMetaDataFile& operator=(const CMetaDataFile&) = delete;

    // Creates (replaces) folder\block%010u.ctf for writing, read sharing only.
    // FALSE (GetLastErrorCode) on failure or for an empty folder.
    BOOL Create(const std::wstring& folder, DWORD block, DWORD sectionType);
    // Moves the write position (origin 0, 1, 2). FALSE on failure.
    BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin);
    // Writes all of buffer at the position, which advances. TRUE only when
    // every byte was written; *written gets the count.
    BOOL Write(const void* buffer, DWORD length, DWORD* written);
    // Makes the written bytes durable; FALSE on failure.
    BOOL Flush();
    void Close();
    std::wstring GetNote() const { return m_strNote; }
    DWORD GetSectionType() const { return m_dwSectionType; }
    const std::wstring& GetPath() const { return m_strPath; }
    DWORD GetLastErrorCode() const { return m_dwLastError; }

private:
    std::unique_ptr<plat::IFile> m_file;
    std::wstring m_strNote;
    DWORD m_dwSectionType = 0;
    std::wstring m_strPath;
    DWORD m_dwLastError = 0;
    uint64_t m_position = 0;
};

class CMetaDataBlock : public CSessionBlock {
public:
    CMetaDataBlock() = default;
    ~CMetaDataBlock() override { Close(); }
    // Opens folder\block%010u.ctf for reading (read sharing; it must exist). 0 or the error.
    DWORD Open(const std::wstring& folder, DWORD block);
    // Opens the block file at path; 0 or the error.
    DWORD OpenPath(const std::wstring& path);
    DWORD Read(void* buffer, DWORD length, DWORD* read) override;
    DWORD Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) override;
    void Close() override;

private:
    std::unique_ptr<plat::IFile> m_file;
    uint64_t m_position = 0;
};
