/*
 * Passes reads and writes at the handle's position through one movable window of the file. Write,
 * WriteGather and cached Read cut a request into window-sized steps in ByWindows, and each step
 * reaches Transfer, which copies what overlaps the window and calls FlushBuffer to move it.
 * FlushBuffer is InternalWrite followed by InternalRead. Two flags tie these together: m_bDirty
 * marks data the file does not have yet, and m_bReloadNeeded marks a window written back but not
 * loaded again. Init must succeed before any transfer, and UnInit writes back what is left.
 */
#include "FileCache.h"

#include <algorithm>
#include <cstring>

#include "Errors.h"
#include "Log/LogStream.h"

namespace {

constexpr DWORD kSector = 512;

// A failure line: the function, its source line in parentheses, then the
// text (which starts with a colon) and the code in decimal.
#define CACHE_FAIL(function, code) \
    CLogStream(function, __LINE__, code, kLogInfo) << function << "(" << static_cast<unsigned>(__LINE__) << ")"

// Copies the bytes [from, from + length) of the pieces' concatenation to out.
void CopyFromPieces(const plat::IFile::Piece* pieces, size_t count, uint64_t from, size_t length, BYTE* out) {
    // Whole pieces before from are skipped, then copying runs on from the start of each following
    // piece. With pieces of 100 and 200 bytes, from 60 and length 100, it takes 40 bytes at offset
    // 60 of the first and 60 at offset 0 of the second. An empty piece is skipped by the same
    // test.
    for (size_t i = 0; i < count && length > 0; ++i) {
        if (from >= pieces[i].length) {
            from -= pieces[i].length;
            continue;
        }
        const size_t n = std::min<size_t>(static_cast<size_t>(pieces[i].length - from), length);
        std::memcpy(out, static_cast<const BYTE*>(pieces[i].data) + from, n);
        out += n;
        length -= n;
        from = 0;
    }
}

// Keeps a failure from being returned as 0, which callers read as success; a short write, for
// instance, may come without an error code.
DWORD LastErrorOr(DWORD fallback) {
    const DWORD err = GetLastError();
    return err ? err : fallback;
}

// Moves length bytes through step in pieces of at most window bytes; step
// (offset, piece, &n) moves one and sets n. *moved (when given) gets the bytes
// moved, also after a failure, which is traced under fn as what and its code.
template <class Step>
DWORD ByWindows(DWORD length, DWORD window, DWORD* moved, const char* fn, const char* what, Step step) {
    // 5000 bytes with a 4096-byte window go as steps of 4096 and 904. A step that succeeds must
    // set n above 0, or the loop would not end; a step that fails adds nothing to the count.
    DWORD done = 0;
    while (done < length) {
        DWORD n = 0;
        const DWORD err = step(done, std::min(length - done, window), &n);
        if (err != ERROR_SUCCESS) {
            CACHE_FAIL(fn, err) << what << err;
            if (moved) *moved = done;
            return err;
        }
        done += n;
    }
    if (moved) *moved = done;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD CFileCache::Init(HQXFILE file, DWORD size, BOOL append) {
    static const char* const kFn = "CFileCache::Init";
    // A size of 5000 becomes 4608 (nine sectors), and one of 100 becomes 512, so the window is a
    // whole number of sectors and not empty.
    m_dwWindowSize = std::max(size / kSector * kSector, kSector);
    if (!m_window.Allocate(m_dwWindowSize)) {
        CACHE_FAIL(kFn, ERROR_NOT_ENOUGH_MEMORY) << ": Allocate memory failed, Error code:" << ERROR_NOT_ENOUGH_MEMORY;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memset(m_window.Data(), 0, m_dwWindowSize);
    m_bDirty = FALSE;
    m_bReloadNeeded = FALSE;
    CLogStream(kFn, __LINE__, 0, kLogInfo) << "The file cache buffer size " << m_dwWindowSize;

    LONGLONG position = 0;
    if (!QxSeekFile(file, 0, &position, FILE_CURRENT)) {
        const DWORD err = LastErrorOr(ERROR_INVALID_HANDLE);
        CACHE_FAIL(kFn, err) << ":GetFilePointerEx failed, Error code:" << err;
        return err;
    }
    // The known length has to be set before InternalRead below, which does not read past it. In
    // append mode on a sector boundary it equals the load position, so the window starts as zeros
    // without a disk read.
    if (!append) {
        LONGLONG length = 0;
        if (!QxGetFileLength(file, &length)) {
            const DWORD err = LastErrorOr(ERROR_INVALID_HANDLE);
            CACHE_FAIL(kFn, err) << ":Get file size failed, Error code:" << err;
            return err;
        }
        m_llKnownLength = length;
    } else {
        m_llKnownLength = position;
    }
    const DWORD err = InternalRead(file, TRUE, position);
    if (err != ERROR_SUCCESS) {
        CACHE_FAIL(kFn, err) << ":InternalRead failed, Error code:" << err;
        return err;
    }
    m_pThrottle = std::make_unique<CDiskIOThrottleer>();
    return ERROR_SUCCESS;
}

DWORD CFileCache::Write(HQXFILE file, const void* data, DWORD length, DWORD* written) {
    const plat::IFile::Piece piece{data, length};
    return WriteGather(file, &piece, 1, written);
}

DWORD CFileCache::WriteGather(HQXFILE file, const plat::IFile::Piece* pieces, size_t count, DWORD* written) {
    static const char* const kFn = "CFileCache::Write";
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].length;
    // Each step starts at the handle's position, which Transfer has left at the end of the step
    // before; done tells it how many bytes of the pieces are already used.
    return ByWindows(static_cast<DWORD>(total), m_dwWindowSize, written, kFn,
                     ":WriteOneBlock failed, Error code:", [&](DWORD done, DWORD piece, DWORD* n) {
                         return WriteOneBlock(file, Request{nullptr, pieces, count, done}, piece, n);
                     });
}

DWORD CFileCache::Read(HQXFILE file, void* buffer, DWORD length, DWORD* read) {
    static const char* const kFn = "CFileCache::Read";
    if (read) *read = 0;
    BYTE* p = static_cast<BYTE*>(buffer);
    if (m_bCachedRead)
        return ByWindows(length, m_dwWindowSize, read, kFn, ":ReadOneBlock failed, Error code:",
                         [&](DWORD done, DWORD piece, DWORD* n) { return ReadOneBlock(file, p + done, piece, n); });

    if (length == 0 || !buffer) return ERROR_SUCCESS;
    // The position is saved because InternalWrite moves the handle to the window; without the seek
    // back below, the read would start at the window's end.
    LONGLONG position = 0;
    if (!QxSeekFile(file, 0, &position, FILE_CURRENT)) {
        const DWORD err = LastErrorOr(ERROR_INVALID_HANDLE);
        CACHE_FAIL(kFn, err) << ":GetFilePointerEx failed, Error code:" << err;
        return err;
    }
    // The direct read bypasses the window, so unsaved data must reach the file first or the caller
    // would get old bytes. The write-back also sets m_bReloadNeeded, which makes the next Transfer
    // load the window afresh.
    if (m_bDirty) {
        const DWORD err = InternalWrite(file);
        if (err != ERROR_SUCCESS) {
            CACHE_FAIL(kFn, err) << ":InternalWrite failed, Error code:" << err;
            return err;
        }
        if (!QxSeekFile(file, position, nullptr, FILE_BEGIN)) {
            const DWORD seekErr = LastErrorOr(ERROR_SEEK);
            CACHE_FAIL(kFn, seekErr) << ":SetFilePointerEx failed, Error code:" << seekErr;
            return seekErr;
        }
    }
    DWORD n = 0;
    if (!QxReadFile(file, buffer, length, &n)) {
        const DWORD err = LastErrorOr(ERROR_READ_FAULT);
        CACHE_FAIL(kFn, err) << ":ReadFile failed, Error code:" << err;
        if (read) *read = n;
        return err;
    }
    if (read) *read = n;
    return ERROR_SUCCESS;
}

DWORD CFileCache::UnInit(HQXFILE file) {
    static const char* const kFn = "CFileCache::UnInit";
    DWORD last = ERROR_SUCCESS;
    // A failed write-back does not stop the teardown: the window is freed and its unsaved data
    // dropped, and the code is returned as the sign of that loss.
    if (m_bDirty && m_window.Data()) {
        const DWORD err = InternalWrite(file);
        if (err != ERROR_SUCCESS) {
            CACHE_FAIL(kFn, err) << ":InternalWrite failed, Error code:" << err;
            last = err;
        }
    }
    m_window.Free();
    m_bDirty = FALSE;
    m_pThrottle.reset();
    m_llWindowStart = 0;
    m_dwWindowSize = kDefaultFileCacheSize;
    return last;
}

DWORD CFileCache::InternalWrite(HQXFILE file) {
    static const char* const kFn = "CFileCache::InternalWrite";
    if (!m_bDirty) return ERROR_SUCCESS;
    if (!QxSeekFile(file, m_llWindowStart, nullptr, FILE_BEGIN)) {
        const DWORD err = LastErrorOr(ERROR_SEEK);
        CACHE_FAIL(kFn, err) << ":SetFilePointerEx(" << static_cast<long long>(m_llWindowStart)
                             << ")failed, Error code:" << err;
        return err;
    }
    DWORD n = 0;
    // The whole window goes out, including the parts no caller wrote; these hold what InternalRead
    // loaded, or zeros. A short write counts as a failure. On either failure m_bDirty stays set,
    // so the data is kept for another attempt.
    if (!QxWriteFile(file, m_window.Data(), m_dwWindowSize, &n) || n != m_dwWindowSize) {
        const DWORD err = LastErrorOr(ERROR_WRITE_FAULT);
        CACHE_FAIL(kFn, err) << ":WriteFile failed, Error code:" << err
                             << ", Position:" << static_cast<long long>(m_llWindowStart)
                             << ", Lengh:" << m_dwWindowSize;
        return err;
    }
    // The window is cleared when it is loaded again (InternalRead), which
    // comes before anything reads or writes it.
    m_bDirty = FALSE;
    m_bReloadNeeded = TRUE;
    if (m_pThrottle) m_pThrottle->Throttle(n);
    m_llKnownLength += n;
    return ERROR_SUCCESS;
}

// Replaces the window's contents without saving them, so a dirty window has to go through
// InternalWrite first. With explicitPosition the window starts at the sector holding position and
// the handle ends at position itself; otherwise it starts where the handle stands, and the handle
// is left after the bytes read.
DWORD CFileCache::InternalRead(HQXFILE file, BOOL explicitPosition, LONGLONG position) {
    static const char* const kFn = "CFileCache::InternalRead";
    LONGLONG start = 0;
    if (explicitPosition) {
        // Position 1000 gives start 512, so the window begins on a sector boundary.
        start = position / kSector * kSector;
        if (!QxSeekFile(file, start, nullptr, FILE_BEGIN)) {
            const DWORD err = LastErrorOr(ERROR_SEEK);
            CACHE_FAIL(kFn, err) << ":SetFilePointerEx(" << static_cast<long long>(start)
                                 << ")failed, Error code:" << err << ", MoveMethod:" << FILE_BEGIN;
            return err;
        }
    } else if (!QxSeekFile(file, 0, &start, FILE_CURRENT)) {
        const DWORD err = LastErrorOr(ERROR_SEEK);
        CACHE_FAIL(kFn, err) << ":SetFilePointerEx(" << 0LL << ")failed, Error code:" << err
                             << ", MoveMethod:" << FILE_CURRENT;
        return err;
    }
    // Cleared before the read so that bytes past the known length, or past a short read, are zeros
    // and not remains of the previous window.
    std::memset(m_window.Data(), 0, m_dwWindowSize);
    DWORD count = 0;
    // With start 4096, a known length of 5120 and a 4096-byte window, 1024 bytes are read and the
    // other 3072 stay zero. A start at or past the known length reads nothing.
    if (start < m_llKnownLength) {
        count = static_cast<DWORD>(std::min<LONGLONG>(m_dwWindowSize, m_llKnownLength - start));
    }
    DWORD err = ERROR_SUCCESS;
    if (count > 0) {
        DWORD n = 0;
        if (!QxReadFile(file, m_window.Data(), count, &n)) {
            err = LastErrorOr(ERROR_READ_FAULT);
            CACHE_FAIL(kFn, err) << ":ReadFile failed, Error code:" << err
                                 << ", Postion:" << static_cast<long long>(start) << ", Lengh:" << count;
        }
    }
    // A failed load leaves the window clean with what was read before the failure.
    m_llWindowStart = start;
    m_bDirty = FALSE;
    if (err != ERROR_SUCCESS) return err;
    if (explicitPosition && !QxSeekFile(file, position, nullptr, FILE_BEGIN)) {
        err = LastErrorOr(ERROR_SEEK);
        CACHE_FAIL(kFn, err) << ":SetFilePointerEx(" << static_cast<long long>(position)
                             << ")failed, Error code:" << err;
        return err;
    }
    return ERROR_SUCCESS;
}

DWORD CFileCache::FlushBuffer(HQXFILE file, BOOL explicitPosition, LONGLONG position) {
    static const char* const kFn = "CFileCache::FlushBuffer";
    DWORD err = InternalWrite(file);
    if (err != ERROR_SUCCESS) {
        CACHE_FAIL(kFn, err) << ":InternalWrite failed, Error code:" << err;
        return err;
    }
    err = InternalRead(file, explicitPosition, position);
    if (err != ERROR_SUCCESS) {
        CACHE_FAIL(kFn, err) << ":InternalRead failed, Error code:" << err;
        return err;
    }
    // Cleared after a successful load only. If the load fails just after a write-back, the flag
    // stays set and the next Transfer loads again before it touches the window.
    m_bReloadNeeded = FALSE;
    return ERROR_SUCCESS;
}

DWORD CFileCache::WriteOneBlock(HQXFILE file, const Request& request, DWORD length, DWORD* written) {
    if (written) *written = 0;
    const DWORD err = Transfer(file, request, length, true);
    // The count is the full length or 0, even when a failure came after part of the data had gone
    // into the window.
    if (err == ERROR_SUCCESS && written) *written = length;
    return err;
}

DWORD CFileCache::ReadOneBlock(HQXFILE file, BYTE* buffer, DWORD length, DWORD* read) {
    if (read) *read = 0;
    Request request;
    request.buffer = buffer;
    const DWORD err = Transfer(file, request, length, false);
    if (err == ERROR_SUCCESS && read) *read = length;
    return err;
}

// Serves one step of at most a window's length, which ByWindows ensures; the loop relies on it to
// finish after few moves of the window. On success the handle stands at the end of the step, while
// a failure may leave it elsewhere.
DWORD CFileCache::Transfer(HQXFILE file, const Request& request, DWORD length, bool toWindow) {
    const char* const kFn = toWindow ? "CFileCache::WriteOneBlock" : "CFileCache::ReadOneBlock";
    if (!m_window.Data()) return ERROR_INVALID_HANDLE;
    LONGLONG p = 0;
    if (!QxSeekFile(file, 0, &p, FILE_CURRENT)) {
        const DWORD err = LastErrorOr(ERROR_SEEK);
        CACHE_FAIL(kFn, err) << ":GetFilePointerEx failed, Error code:" << err;
        return err;
    }
    const LONGLONG end = p + length;
    // After a write-back the window holds what was written back until it is
    // loaded again; neither a read nor a write may take it for the file's
    // data there.
    if (m_bReloadNeeded) {
        const DWORD err = InternalRead(file, TRUE, p);
        if (err != ERROR_SUCCESS) {
            CACHE_FAIL(kFn, err) << ":InternalRead failed, Error code:" << err;
            return err;
        }
        m_bReloadNeeded = FALSE;
    }

    auto copy = [&](LONGLONG from, LONGLONG to) {  // the file range [from, to), inside the window
        BYTE* window = m_window.Data() + (from - m_llWindowStart);
        const size_t n = static_cast<size_t>(to - from);
        if (toWindow) {
            // The source offset is the bytes used by earlier steps plus the distance into this
            // one: with skip 4096, p 10240 and from 12288 it is 4096 + 2048 = 6144.
            CopyFromPieces(request.pieces, request.count, request.skip + static_cast<uint64_t>(from - p), n, window);
            m_bDirty = TRUE;
        } else {
            std::memcpy(request.buffer + (from - p), window, n);
        }
    };

    // The part still to serve: [first, last).
    LONGLONG first = p, last = end;
    while (first < last) {
        const LONGLONG b = m_llWindowStart;
        const LONGLONG w = b + m_dwWindowSize;
        if (b <= first && last <= w) {
            copy(first, last);
            break;
        }
        // No overlap: the window moves to the sector holding first. It then contains first, so the
        // next pass copies something and the loop cannot repeat this case without progress.
        if (first >= w || last <= b) {
            const DWORD err = FlushBuffer(file, TRUE, first);
            if (err != ERROR_SUCCESS) {
                CACHE_FAIL(kFn, err) << (first >= w ? ":FlushBuffer(3) failed, Error code:"
                                                    : ":FlushBuffer(1) failed, Error code:")
                                     << err;
                return err;
            }
            continue;  // served again from the new window
        }
        if (b <= first) {  // first < w < last: the window holds the head
            // With window [0, 4096) and a write of [2048, 6144), the bytes up to 4096 are copied
            // and written back. That leaves the handle at 4096, where the next window is loaded
            // and takes the rest.
            copy(first, w);
            // For a read with a clean window nothing is written back, so the handle has not moved
            // to w. The window then loads where the handle stands, at p, and since the step is no
            // longer than a window it still covers [w, last).
            const DWORD err = FlushBuffer(file, FALSE, 0);
            if (err != ERROR_SUCCESS) {
                CACHE_FAIL(kFn, err) << ":FlushBuffer(4) failed, Error code:" << err;
                return err;
            }
            first = w;
            continue;
        }
        // first < b < last: the window holds the tail.
        copy(b, last);
        // With window [4096, 8192) and a request for [2048, 6144), the tail from 4096 is copied
        // first, since moving the window would discard it. The window then loads at 2048, and
        // lowering last to 4096 leaves [2048, 4096) to serve.
        const DWORD err = FlushBuffer(file, TRUE, first);
        if (err != ERROR_SUCCESS) {
            CACHE_FAIL(kFn, err) << ":FlushBuffer(2) failed, Error code:" << err;
            return err;
        }
        last = b;
    }

    // Loads and write-backs have moved the handle, and a copy within the window has not moved it
    // at all, so it is set explicitly to where a plain read or write would have left it.
    if (end < 0 || !QxSeekFile(file, end, nullptr, FILE_BEGIN)) {
        const DWORD err = end < 0 ? ERROR_NEGATIVE_SEEK : LastErrorOr(ERROR_SEEK);
        CACHE_FAIL(kFn, err) << ":SetFilePointerEx failed, Error code:" << err;
        return err;
    }
    return ERROR_SUCCESS;
}
