// A buffered binary stream over one open file of the files layer: the stream
// that the library's record files, caches and images are written to and read
// from with the serialisation primitives (Serialization.h).
//
// Reads and writes move a position; a read returns fewer bytes than asked
// only at the end of the file or on an error, which LastError then tells (0 at
// a clean end of file). Written bytes reach the file at Flush, at a Seek, at a
// read, when the buffer fills and at destruction.
//
// REQUIRES: external synchronisation; one thread uses a stream at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Files.h"

class CFileStream {
public:
    explicit CFileStream(std::unique_ptr<plat::IFile> file);
    ~CFileStream();
    CFileStream(const CFileStream&) = delete;
    CFileStream& operator=(const CFileStream&) = delete;

    // Opens the file at path (a Windows path) as a stream positioned at 0.
    static DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<CFileStream>* out);

    size_t Read(void* data, size_t n);
    size_t Write(const void* data, size_t n);
    DWORD Seek(uint64_t position);
    uint64_t Tell() const { return m_position; }
    // Writes the buffered bytes to the file.
    DWORD Flush();
    // Flush, then the file's data and size reach the disk.
    DWORD Sync();
    // The error of the last short transfer; 0 at a clean end of file.
    DWORD LastError() const { return m_lastError; }
    plat::IFile& File() { return *m_file; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    std::unique_ptr<plat::IFile> m_file;
    uint64_t m_position = 0;
    // Read-ahead: bytes of the file from m_readStart.
    std::string m_readBuffer;
    uint64_t m_readStart = 0;
    // Bytes written but not yet in the file, belonging at m_writeStart.
    std::string m_writeBuffer;
    uint64_t m_writeStart = 0;
    DWORD m_lastError = 0;
};
