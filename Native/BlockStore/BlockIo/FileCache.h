// The write-back file cache of a native image file: one window of the file in
// memory (2 MiB by default) that serves the image's many small, 512-byte
// aligned record reads and writes, so that they reach the disk as whole-window
// writes.
//
// The cache works on a handle of the sector-aligned file layer and uses the
// handle's position as the position of every request: a request starts where
// the handle stands and leaves the handle after its last byte, as a plain read
// or write would. Every write-back writes the whole window, so the file grows
// to at least the end of the last window written; the owner sets the real end
// of the file when it closes the image.
//
// Not thread-safe: the cache and its handle belong to one image object, whose
// callers serialise their calls.
#pragma once

#include <memory>

#include "DiskIOThrottle.h"
#include "FileIo/AlignedBuffer.h"
#include "FileIo/QxFile.h"
#include "WinTypes.h"

constexpr DWORD kDefaultFileCacheSize = 2097152;

class CFileCache {
public:
    CFileCache() = default;
    // Only deletes the throttle: the owner calls UnInit first.
    virtual ~CFileCache() = default;
    CFileCache(const CFileCache&) = delete;
    CFileCache& operator=(const CFileCache&) = delete;

    // Sets the window size (size rounded down to 512, at least 512), allocates
    // and clears the window and loads it at the handle's position. The known
    // length is the file's length, or the handle's position when append is set
    // (the file is being written at its end). Makes a new write throttle
    // (period 1 second, no limit). 0 or a Win32 code.
    DWORD Init(HQXFILE file, DWORD size, BOOL append);
    // Writes through the window; *written gets the bytes taken. 0 or the code
    // of the write-back or load that failed (the window then keeps its data).
    DWORD Write(HQXFILE file, const void* data, DWORD length, DWORD* written);
    // Write of the pieces' concatenation, taken from the pieces as they lie.
    DWORD WriteGather(HQXFILE file, const plat::IFile::Piece* pieces, size_t count, DWORD* written);
    // Reads through the window when cached reads are on, else straight from
    // the file (after writing a dirty window back). Bytes beyond the known
    // length read as zeros. *read gets the bytes delivered before any failure.
    DWORD Read(HQXFILE file, void* buffer, DWORD length, DWORD* read);
    // Writes a dirty window back, frees the window and the throttle and goes
    // back to the default window size. The last error met, or 0.
    DWORD UnInit(HQXFILE file);

    // Writes the window back (when dirty), then loads the window at position
    // (explicit) or where the handle stands.
    DWORD FlushBuffer(HQXFILE file, BOOL explicitPosition, LONGLONG position);

    void SetCachedRead(BOOL on) { m_bCachedRead = on; }
    BOOL GetCachedRead() const { return m_bCachedRead; }
    // The throttle fed with every write-back (null before Init and after UnInit).
    CDiskIOThrottleer* GetThrottle() const { return m_pThrottle.get(); }

    LONGLONG WindowStart() const { return m_llWindowStart; }
    DWORD WindowSize() const { return m_dwWindowSize; }
    BOOL IsDirty() const { return m_bDirty; }
    LONGLONG KnownLength() const { return m_llKnownLength; }

private:
    // The caller's side of a transfer: one buffer to read into, or the bytes
    // [skip, skip + length) of the pieces' concatenation to write.
    struct Request {
        BYTE* buffer = nullptr;
        const plat::IFile::Piece* pieces = nullptr;
        size_t count = 0;
        uint64_t skip = 0;
    };
    DWORD WriteOneBlock(HQXFILE file, const Request& request, DWORD length, DWORD* written);
    DWORD ReadOneBlock(HQXFILE file, BYTE* buffer, DWORD length, DWORD* read);
    // The case analysis both share; data is copied into the window (toWindow)
    // or out of it.
    DWORD Transfer(HQXFILE file, const Request& request, DWORD length, bool toWindow);
    DWORD InternalWrite(HQXFILE file);
    DWORD InternalRead(HQXFILE file, BOOL explicitPosition, LONGLONG position);

    LONGLONG m_llWindowStart = 0;
    DWORD m_dwWindowSize = kDefaultFileCacheSize;
    BOOL m_bDirty = FALSE;
    CAlignedBuffer m_window;
    BOOL m_bReloadNeeded = FALSE;
    std::unique_ptr<CDiskIOThrottleer> m_pThrottle;
    LONGLONG m_llKnownLength = 0;
    BOOL m_bCachedRead = FALSE;
};
