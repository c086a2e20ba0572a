// Sector-aligned file access. Every image, index and hole file that BlockStore
// writes in its own formats goes through these calls on an opaque handle.
//
// A handle opened unbuffered (FILE_FLAG_NO_BUFFERING) still reads and writes
// at any position and length when it is "emulated": the handle then keeps its
// own file position and turns each transfer into whole-sector transfers
// through a bounce buffer, reading back partial first and last sectors before
// writing them. Emulation is on for unbuffered opens on volumes whose sector
// is not 512 bytes, or when the caller forces it (QX_FLAG_FORCE_EMULATION);
// QX_FLAG_NO_EMULATION switches it off.
//
// Underneath, an unbuffered file uses O_DIRECT where the file system allows it
// and the page cache otherwise. Transfers the host cannot do directly (a
// length, position or buffer address that the device's direct-I/O alignment
// does not allow) are staged through an aligned buffer, so a caller never sees
// the host's alignment rules.
//
// A direct file opened for writing (not write-through) keeps the end of a
// write that stops inside a block of the file system, less than a block, and
// writes it in front of the next write that continues it, so that writes
// front to back start and end on the file system's blocks as the host wants
// them. Any other call that reaches the file (a read, a write elsewhere, a
// change of size, QxFlushFile, QxGetFile, the close) writes the kept part
// first; one that cannot be written fails every later QxFlushFile and the
// close. Another handle on the same file sees the kept part from then on.
//
// A handle opened without emulation behaves as a plain Windows file handle
// with a file pointer: such handles stand for the "native" handles of the
// callers (index files, sort files, compressed-file sources and targets).
//
// A handle carries no lock: one thread at a time. Calls return nonzero on
// success and set the thread's last error (GetLastError) on failure.
#pragma once

#include <string>

#include "Errors.h"
#include "Files.h"
#include "WinTypes.h"

// CreateFileW's access, disposition and flag values, as the callers pass them.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;


// Private flag bits of QxOpenFile, consumed before the file is opened.
constexpr DWORD QX_FLAG_FORCE_EMULATION = 0x1;  // with FILE_FLAG_NO_BUFFERING: always emulate
constexpr DWORD QX_FLAG_NO_EMULATION = 0x8;     // never emulate

// The record behind a handle (fields in QxFile.cpp).
struct QxFileHandle;
using HQXFILE = QxFileHandle*;
// QxOpenFile's failure value.
#define QX_INVALID_HANDLE (reinterpret_cast<HQXFILE>(~static_cast<uintptr_t>(0)))

// Opens or creates a file. desiredAccess: GENERIC_READ / GENERIC_WRITE (write
// implies read); shareMode: FILE_SHARE_*; disposition: CREATE_NEW ...
// TRUNCATE_EXISTING; flags: FILE_FLAG_* and FILE_ATTRIBUTE_* plus the private
// bits above. Returns QX_INVALID_HANDLE with the last error set on failure.
HQXFILE QxOpenFile(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD disposition, DWORD flags);
// Reads up to length bytes at the handle's position; *bytesRead (when given)
// is the count delivered into buffer (less than length only at the end of file).
BOOL QxReadFile(HQXFILE h, void* buffer, DWORD length, DWORD* bytesRead);
// Writes length bytes at the handle's position; *bytesWritten the caller's bytes written.
BOOL QxWriteFile(HQXFILE h, const void* buffer, DWORD length, DWORD* bytesWritten);
// SetFilePointerEx: method FILE_BEGIN, FILE_CURRENT or FILE_END; a negative
// result fails with ERROR_NEGATIVE_SEEK (131) and leaves the position.
BOOL QxSeekFile(HQXFILE h, LONGLONG distance, LONGLONG* newPosition, DWORD method);
// Moves to 0; the new position, or -1 on failure.
LONG QxRewindFile(HQXFILE h);
// Ends the file at the handle's position (an emulated handle: rounded up to a whole sector).
BOOL QxSetEndOfFile(HQXFILE h);
BOOL QxGetFileLength(HQXFILE h, LONGLONG* length);
// Frees the handle; the result of closing the file.
BOOL QxCloseFile(HQXFILE h);

// TRUE when h is not a usable handle (null, all ones, or without a file):
// logs "Handle is invalid." or "Handle pointer is invalid" and sets error 87.
// Otherwise FALSE and *record (when given) is the handle's record.
BOOL IsFileHandleInvalid(HQXFILE h, QxFileHandle** record);
// Bytes per sector of the volume holding the path; 4096 when it cannot be learned.
DWORD GetMediaSectorSize(const std::wstring& path);
// The layer's one native seek: moves the file's own pointer to an absolute position.
BOOL InterQxSetFilePointer(QxFileHandle* record, LONGLONG position, LONGLONG* newPosition);

// Beyond the Windows calls, for callers that need them on such a handle:
// FlushFileBuffers (data and size reach the disk).
BOOL QxFlushFile(HQXFILE h);
// QxWriteFile of the pieces' concatenation, without gathering them into one
// buffer where the handle allows (a buffered handle without emulation).
// *bytesWritten is the bytes written, also when the write failed part way.
BOOL QxWriteFileGather(HQXFILE h, const plat::IFile::Piece* pieces, DWORD count, DWORD* bytesWritten);
// Starts writing the cached data of [offset, offset + length) out without
// waiting (IFile::StartWriteBack); nothing on a direct file, whose writes go
// past the cache. Makes nothing durable; QxFlushFile does.
void QxStartWriteBack(HQXFILE h, uint64_t offset, uint64_t length);
// Whether transfers of the handle are rounded to sectors by this layer, and its sector size.
BOOL QxIsEmulated(HQXFILE h);
DWORD QxGetSectorSize(HQXFILE h);
// The host file under the handle (for range locks and space reservation); null for an invalid handle.
plat::IFile* QxGetFile(HQXFILE h);

// Owner of a handle: closes it when destroyed.
class CQxFile {
public:
    CQxFile() = default;
    explicit CQxFile(HQXFILE h) : h_(h) {}
    ~CQxFile() { Close(); }
    CQxFile(const CQxFile&) = delete;
    CQxFile& operator=(const CQxFile&) = delete;
    CQxFile(CQxFile&& other) noexcept : h_(other.Release()) {}
    CQxFile& operator=(CQxFile&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    HQXFILE Get() const { return h_; }
    bool IsValid() const { return h_ != nullptr && h_ != QX_INVALID_HANDLE; }
    void Reset(HQXFILE h) {
        Close();
        h_ = h;
    }
    HQXFILE Release() {
        HQXFILE h = h_;
        h_ = nullptr;
        return h;
    }
    BOOL Close() {
        BOOL ok = TRUE;
        if (IsValid()) ok = QxCloseFile(h_);
        h_ = nullptr;
        return ok;
    }

private:
    HQXFILE h_ = nullptr;
};
