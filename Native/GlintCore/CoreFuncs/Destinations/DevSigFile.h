// An open "BackupDev.sig": the "file handle" of the signature operations.
//
// Readers see the whole file as it was last written: every change replaces
// the file at once (plat::WriteFileAtomic: a temporary file beside it, flushed,
// renamed over it, the folder flushed), so a crash or a failing disk leaves
// either the old or the new signature, never a header whose sizes do not
// match the bytes behind it.
//
// A handle opened for writing holds the signature's writer lock, a machine-wide
// mutex named after the folder's identity (device and inode, so that every path
// spelling of the folder meets the same lock), until it is destroyed. A second
// writer waits a few seconds and then fails with ERROR_SHARING_VIOLATION (32),
// as a second writer fails on Windows. Readers take no lock.
//
// Not thread-safe: one handle is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "Files.h"
#include "KernelObjects.h"
#include "WinTypes.h"

enum class DevSigOpen {
    Read,               // existing file only
    WriteExisting,      // existing file only, writer lock taken
    WriteOpenOrCreate,  // a missing file reads as empty until the first write creates it
};

class CDevSigFile {
public:
    // 0, or the open's error (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a
    // missing file, ERROR_SHARING_VIOLATION when another writer holds the lock).
    static DWORD Open(const std::wstring& path, DevSigOpen how, std::unique_ptr<CDevSigFile>* out);
    ~CDevSigFile();
    CDevSigFile(const CDevSigFile&) = delete;
    CDevSigFile& operator=(const CDevSigFile&) = delete;

    // Up to len bytes at offset into buffer; *done < len only at the end.
    DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) const;
    uint64_t Size() const { return image_.size(); }
    // The whole file as it is now.
    const std::string& Image() const { return image_; }

    // Lays len bytes at offset over the file's current bytes (a gap reads as
    // zeros; the file never gets shorter) and rewrites the file atomically.
    // On failure the file and this handle keep their old content.
    // ERROR_ACCESS_DENIED on a handle opened for reading.
    DWORD WriteAt(uint64_t offset, const void* buffer, size_t len);
    // Replaces the whole content (the file may get shorter).
    DWORD Replace(const std::string& image);

    const std::wstring& Path() const { return path_; }
    bool CanWrite() const { return lock_ != nullptr; }

    // Tests: how long a writer waits for another one (default 5000 ms);
    // returns the previous value.
    static DWORD SetLockWaitForTesting(DWORD milliseconds);

private:
    CDevSigFile() = default;
    DWORD Load();

    std::wstring path_;
    std::string image_;
    std::unique_ptr<plat::NamedMutex> lock_;  // held while the handle lives (writers only)
};

// The signature file of a folder: the folder, a "\" unless it ends with "\" or
// "/", and "BackupDev.sig".
std::wstring DevSigPathOf(const std::wstring& folder);
