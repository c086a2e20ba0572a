// CStdFile: one buffered binary stream on a file of the files layer, opened
// like the runtime's fopen modes, and file_error, the exception it throws.
// The record files (CFixedFileDB, CVariableFileDB), the statistics file and
// the local copies go through it, so tests reach them with the
// fault-injecting files layer.
//
// Modes: "rb" read, "r+b" read and write, "wb" write (emptied first), "ab"
// append (positioned at the end). Before the requested open the path is
// opened once for appending, which creates a missing file and changes nothing
// else; opening then fails only when the folder is missing or the file cannot
// be opened at all. A created file's folder entry is flushed at once unless
// the opener takes that on itself (NewFileName::Deferred): a cache file that
// nothing durable names yet need not cost a folder flush.
//
// REQUIRES: external synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Serialize/FileStream.h"

// A stream that could not be opened; err is the runtime's errno value
// (2 missing file or folder, 28 disk full, 13 access denied, 5 other).
class file_error : public std::runtime_error {
public:
    explicit file_error(int err) : std::runtime_error("file_error"), m_err(err) {}
    int Errno() const { return m_err; }

private:
    int m_err;
};

// The errno value of a files-layer (Win32) code: 0 stays 0.
int ErrnoFromWin32(DWORD code);

// Who makes the folder entry of a file that the open creates durable.
enum class NewFileName {
    Durable,   // the constructor flushes the folder
    Deferred,  // the opener flushes it before anything durable names the file
};

class CStdFile {
public:
    // Throws file_error when either open fails.
    CStdFile(const std::wstring& path, const char* mode, NewFileName newName = NewFileName::Durable);
    ~CStdFile();
    CStdFile(const CStdFile&) = delete;
    CStdFile& operator=(const CStdFile&) = delete;

    CFileStream* Stream() { return m_stream.get(); }
    const std::wstring& Path() const { return m_path; }
    // The file's size now (written bytes flushed first); 0 when unknown.
    uint64_t Size();
    // Buffered bytes to the file, then file data and size to the disk: the
    // Win32 code of the first failure.
    DWORD Sync();
    // Flushes the buffered bytes and closes the stream; later calls do nothing.
    void Close();

private:
    std::wstring m_path;
    std::unique_ptr<CFileStream> m_stream;
};
