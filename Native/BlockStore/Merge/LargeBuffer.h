// Large buffers and safe file transfers for the undo points, whose copies of
// allocation tables, block indexes and hole files can run to many megabytes.
//
// CLargeBuffer grows on demand and takes its memory from the first of three
// sources that works, in this order: the heap, anonymous pages, or a
// temporary file mapped into memory (CMappedTempFile), so that a huge table
// can still be held when address space or commit is short. Every Allocate
// hands out zeroed memory. A buffer belongs to one caller.
//
// SafeReadFile / SafeWriteFile move any number of bytes between a buffer and
// an open file in pieces of at most 1 MiB and report a short transfer as an
// error.
#pragma once

#include <memory>
#include <string>

#include "Files.h"
#include "KernelObjects.h"
#include "WinTypes.h"

// The bits of an Allocate method mask; 0 means all three.
constexpr DWORD LARGE_BUFFER_HEAP = 1;
constexpr DWORD LARGE_BUFFER_PAGES = 2;
constexpr DWORD LARGE_BUFFER_MAPPED_FILE = 4;

// A temporary file mapped read-write into memory; the file exists only while
// it is open and is deleted by Close (a process that dies leaves it behind
// in the installation's temporary folder).
class CMappedTempFile {
public:
    CMappedTempFile() = default;
    ~CMappedTempFile() { Close(); }
    CMappedTempFile(const CMappedTempFile&) = delete;
    CMappedTempFile& operator=(const CMappedTempFile&) = delete;

    // Creates the file at path (when given and none is open) with size bytes
    // and maps all of it. 0; 0x80070057 when no size is known; else the error.
    DWORD Open(const std::wstring& path, ULONGLONG size);
    // Unmaps the view and closes and deletes the file. 0.
    DWORD Close();

    void* View() const { return m_view.data(); }
    ULONGLONG Size() const { return m_ullSize; }
    const std::wstring& Path() const { return m_strPath; }

private:
    std::wstring m_strPath;
    std::unique_ptr<plat::IFile> m_file;
    plat::MappedView m_view;
    ULONGLONG m_ullSize = 0;
    DWORD m_dwAccess = 0;
};

class CLargeBuffer {
public:
    CLargeBuffer() = default;
    ~CLargeBuffer() { Free(); }
    CLargeBuffer(const CLargeBuffer&) = delete;
    CLargeBuffer& operator=(const CLargeBuffer&) = delete;

    // At least size + 4 zeroed bytes, or null when size is 0 (earlier memory
    // kept) or every method the mask allows failed. Memory of an earlier call
    // is reused when large enough. Never throws.
    BYTE* Allocate(ULONGLONG size, DWORD methodMask);
    // Releases the memory by its method.
    void Free();

    BYTE* Data() const { return m_pCurrent; }
    ULONGLONG RequestedSize() const { return m_ullRequested; }
    ULONGLONG BufferSize() const { return m_ullBufferSize; }
    ULONGLONG Capacity() const { return m_ullCapacity; }
    // 1 heap, 2 pages, 4 mapped file; 0 when nothing is held.
    DWORD Method() const { return m_dwMethod; }
    // The mapped temporary file while method 4 holds the memory.
    const std::wstring& MappedFilePath() const { return m_mapped.Path(); }

    // Tests: fail the given methods (a mask) as if the system refused them.
    static void FailMethodsForTesting(DWORD mask);

private:
    CMappedTempFile m_mapped;
    BYTE* m_pCurrent = nullptr;
    BYTE* m_pAllocation = nullptr;
    DWORD m_dwMethod = 0;
    ULONGLONG m_ullRequested = 0;
    ULONGLONG m_ullBufferSize = 0;
    ULONGLONG m_ullCapacity = 0;
};

// Reads (writes) length bytes at offset in pieces of at most 1 MiB. 0 when all
// moved; 0xFFFFFFFF when fewer did; else the Win32 error of the failing
// piece (logged). *done, when given, counts the bytes moved.
DWORD SafeReadFile(plat::IFile& file, ULONGLONG offset, void* buffer, ULONGLONG length, ULONGLONG* done);
DWORD SafeWriteFile(plat::IFile& file, ULONGLONG offset, const void* buffer, ULONGLONG length, ULONGLONG* done);
