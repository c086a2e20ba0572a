#include "FileIo/QxFile.h"

#include <algorithm>
#include <memory>
#include <new>

#include "FileIo/AlignedBuffer.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "SectorSize.h"

// The record behind a handle. The first fields are those of the Windows
// original; the last ones serve the host's direct-I/O alignment rules.
struct QxFileHandle {
    std::unique_ptr<plat::IFile> file;  // the native handle
    LONGLONG nativePos = 0;             // where the native file pointer stands
    LONGLONG logicalPos = 0;            // the caller's position (emulated handles)
    DWORD emulated = 0;
    DWORD sectorSize = 0;
    LONGLONG knownLength = 0;  // end of file as this layer knows it (emulated handles)
    CAlignedBuffer bounce;     // sector staging buffer; its size is the bounce capacity

    DWORD dioMemAlign = 1;  // what the host needs for a direct transfer
    DWORD dioOffAlign = 1;
    CAlignedBuffer dioStage;  // staging for transfers the host cannot take directly
    CAlignedBuffer gather;    // a gathered write's pieces joined, for transfers that need one buffer

    // A direct file written front to back: the end of a write that stops
    // inside a file-system block waits here, so that the write continuing it
    // starts on the block (see CombinedWrite). Only while tailLength != 0.
    DWORD blockUnit = 0;  // the file system's block; 0: writes are never held
    CAlignedBuffer tail;  // blockUnit bytes
    uint64_t tailPos = 0;
    size_t tailLength = 0;
    DWORD lostWrite = 0;    // a held part that could not be written: every flush and the close fail with it
    CAlignedBuffer joined;  // a direct write's pieces joined on whole pages
};

namespace {

constexpr size_t kDioStageSize = 1u << 20;
constexpr DWORD kFallbackDioAlign = 4096;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

BOOL FailWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// ---- The host transfers under the native handle -----------------------------------

bool IsDirectOk(const QxFileHandle* r, const void* buffer, uint64_t pos, size_t len) {
    if (!r->file->IsUnbuffered()) return true;
    return reinterpret_cast<uintptr_t>(buffer) % r->dioMemAlign == 0 && pos % r->dioOffAlign == 0 &&
           len % r->dioOffAlign == 0;
}

// A direct file that refused a transfer the alignment we were told allows:
// assume the strictest alignment a device uses from here on.
bool RaiseAlignmentAfterRefusal(QxFileHandle* r, DWORD rc) {
    if (rc != ERROR_INVALID_PARAMETER || !r->file->IsUnbuffered()) return false;
    if (r->dioOffAlign >= kFallbackDioAlign && r->dioMemAlign >= kFallbackDioAlign) return false;
    r->dioOffAlign = std::max(r->dioOffAlign, kFallbackDioAlign);
    r->dioMemAlign = std::max(r->dioMemAlign, kFallbackDioAlign);
    return true;
}

// A gathered transfer at the native position that the host takes as it is:
// each piece as a transfer of its own at its place.
bool IsGatherDirectOk(const QxFileHandle* r, const plat::IFile::Piece* pieces, DWORD count) {
    uint64_t pos = static_cast<uint64_t>(r->nativePos);
    for (DWORD i = 0; i < count; ++i) {
        if (!IsDirectOk(r, pieces[i].data, pos, pieces[i].length)) return false;
        pos += pieces[i].length;
    }
    return true;
}

size_t StageSize(const QxFileHandle* r) { return RoundUp(kDioStageSize, r->dioOffAlign); }

DWORD StagedRead(QxFileHandle* r, uint64_t pos, BYTE* out, size_t len, size_t* done) {
    *done = 0;
    const size_t stage = StageSize(r);
    if (!r->dioStage.Reserve(stage)) return ERROR_NOT_ENOUGH_MEMORY;
    const uint64_t unit = r->dioOffAlign;
    while (*done < len) {
        const uint64_t at = pos + *done;
        const uint64_t start = at / unit * unit;
        const size_t skip = static_cast<size_t>(at - start);
        const size_t span = static_cast<size_t>(std::min<uint64_t>(RoundUp(skip + (len - *done), unit), stage));
        size_t got = 0;
        const DWORD rc = r->file->ReadAt(start, r->dioStage.Data(), span, &got);
        if (rc) return rc;
        const size_t avail = got > skip ? got - skip : 0;
        const size_t n = std::min(avail, len - *done);
        std::memcpy(out + *done, r->dioStage.Data() + skip, n);
        *done += n;
        if (got < span) break;  // end of file
    }
    return ERROR_SUCCESS;
}

DWORD StagedWrite(QxFileHandle* r, uint64_t pos, const BYTE* in, size_t len, size_t* done) {
    *done = 0;
    const size_t stage = StageSize(r);
    if (!r->dioStage.Reserve(stage)) return ERROR_NOT_ENOUGH_MEMORY;
    uint64_t oldSize = 0;
    DWORD rc = r->file->GetSize(&oldSize);
    if (rc) return rc;
    const uint64_t unit = r->dioOffAlign;
    BYTE* buf = r->dioStage.Data();
    while (*done < len) {
        const uint64_t at = pos + *done;
        const uint64_t start = at / unit * unit;
        const size_t skip = static_cast<size_t>(at - start);
        const size_t take = std::min(len - *done, stage - skip);
        const size_t span = static_cast<size_t>(RoundUp(skip + take, unit));
        if (skip != 0 || take % unit != 0) {
            // Keep the bytes around the caller's data in the partial first and last units.
            std::memset(buf, 0, span);
            size_t got = 0;
            if (skip != 0 && (rc = r->file->ReadAt(start, buf, unit, &got)) != 0) return rc;
            if ((skip + take) % unit != 0 && (span > unit || skip == 0) &&
                (rc = r->file->ReadAt(start + span - unit, buf + span - unit, unit, &got)) != 0)
                return rc;
        }
        std::memcpy(buf + skip, in + *done, take);
        size_t wrote = 0;
        rc = r->file->WriteAt(start, buf, span, &wrote);
        if (rc) {
            *done += wrote > skip ? std::min(wrote - skip, take) : 0;
            return rc;
        }
        *done += take;
    }
    // The last unit may have carried zeros past the caller's end of data.
    const uint64_t end = std::max<uint64_t>(oldSize, pos + len);
    uint64_t size = 0;
    if ((rc = r->file->GetSize(&size)) != 0) return rc;
    if (size > end && (rc = r->file->SetSize(end)) != 0) return rc;
    return ERROR_SUCCESS;
}

// ---- Writes held back to the next file-system block ----------------------------------
//
// A direct write that starts or ends inside a block of the file system is
// slow on the host (the file system zeroes the rest of a new block and runs
// such writes one at a time). The images lay their blocks out on sectors, not
// on the file system's blocks, so nearly every block write would be one. The
// handle therefore writes each write's part up to the last whole block and
// keeps the rest (less than a block), which the next write at its end takes
// in front of its own bytes: those then start on a block too. What is kept is
// written before any other call reaches the file (a read, a write elsewhere,
// a change of size, a flush, the close), so every caller of the handle sees
// the file as written; the order of writes to the file stays as the caller
// made them. Another handle on the same file sees the kept part once one of
// those calls came.

// The bytes [from, from + length) of the pieces' concatenation, as pieces.
size_t SlicePieces(const plat::IFile::Piece* pieces, DWORD count, uint64_t from, uint64_t length,
                   plat::IFile::Piece* out) {
    size_t n = 0;
    uint64_t at = 0;
    for (DWORD i = 0; i < count && length > 0; ++i) {
        const uint64_t end = at + pieces[i].length;
        if (end > from) {
            const uint64_t skip = from > at ? from - at : 0;
            const uint64_t take = std::min<uint64_t>(pieces[i].length - skip, length);
            out[n++] = {static_cast<const BYTE*>(pieces[i].data) + skip, static_cast<size_t>(take)};
            from += take;
            length -= take;
        }
        at = end;
    }
    return n;
}

void CopyPieces(const plat::IFile::Piece* pieces, size_t count, BYTE* out) {
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].length) std::memcpy(out, pieces[i].data, pieces[i].length);
        out += pieces[i].length;
    }
}

// Writes the held part. Its bytes were reported written by an earlier call:
// one that cannot be written fails every flush and the close from then on.
DWORD WriteTail(QxFileHandle* r) {
    if (r->tailLength == 0) return ERROR_SUCCESS;
    const size_t len = r->tailLength;
    r->tailLength = 0;
    size_t done = 0;
    DWORD rc = r->file->WriteAt(r->tailPos, r->tail.Data(), len, &done);
    if (rc != ERROR_SUCCESS && done == 0 && RaiseAlignmentAfterRefusal(r, rc))
        rc = StagedWrite(r, r->tailPos, r->tail.Data(), len, &done);
    if (rc == ERROR_SUCCESS && done != len) rc = ERROR_WRITE_FAULT;
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError)
            << "Writing " << len << " bytes at " << r->tailPos << " of " << r->file->Path() << " failed.";
        if (r->lostWrite == 0) r->lostWrite = rc;
    }
    return rc;
}

constexpr DWORD kMaxHeldPieces = 64;

// Memory whose place in its page differs from the file position's place in
// its block makes each block of a long direct transfer two pieces of memory
// for the device, which many devices take at a fraction of their speed (a
// virtual disk's host copies them into a buffer of its own). That is so for a
// long piece that starts inside a page at a block of the file, and as much
// for one that starts on a page behind a short piece (a block's bitmap) that
// put it off the file's blocks. Such pieces are joined first, at the file
// position's place in a page, a copy that costs far less.
constexpr size_t kMemoryPage = 4096;
constexpr size_t kLongPiece = 64u << 10;

size_t PagePhase(uint64_t pos) { return static_cast<size_t>(pos % kMemoryPage); }

bool LiesOffPages(uint64_t pos, const plat::IFile::Piece* pieces, size_t count) {
    for (size_t i = 0; i < count; pos += pieces[i].length, ++i)
        if (pieces[i].length >= kLongPiece &&
            reinterpret_cast<uintptr_t>(pieces[i].data) % kMemoryPage != PagePhase(pos))
            return true;
    return false;
}

// Joins the pieces, for a transfer at pos, in the handle's join buffer at
// pos's place in a page; null without the room.
BYTE* JoinForPos(QxFileHandle* r, uint64_t pos, const plat::IFile::Piece* pieces, size_t count, size_t total) {
    const size_t phase = PagePhase(pos);
    if (!r->joined.Reserve(total + phase)) return nullptr;
    CopyPieces(pieces, count, r->joined.Data() + phase);
    return r->joined.Data() + phase;
}

// The pieces at pos, which the host takes as they are (IsDirectOk of each):
// on a direct file, long ones off the file's blocks in memory are joined.
DWORD WriteGatherOnPages(QxFileHandle* r, uint64_t pos, const plat::IFile::Piece* pieces, size_t count, size_t* done) {
    if (!r->file->IsUnbuffered() || !LiesOffPages(pos, pieces, count))
        return r->file->WriteGatherAt(pos, pieces, count, done);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].length;
    BYTE* joined = JoinForPos(r, pos, pieces, count, total);
    // Without the room they go as they are: slower, as sound.
    if (!joined) return r->file->WriteGatherAt(pos, pieces, count, done);
    return r->file->WriteAt(pos, joined, total, done);
}

// Whether a direct write of the pieces at pos may be held in part: the
// handle holds writes, and the pieces are ones the host takes as they are.
bool MayHold(const QxFileHandle* r, uint64_t pos, const plat::IFile::Piece* pieces, DWORD count) {
    if (r->blockUnit == 0 || count > kMaxHeldPieces) return false;
    for (DWORD i = 0; i < count; ++i) {
        if (!IsDirectOk(r, pieces[i].data, pos, pieces[i].length)) return false;
        pos += pieces[i].length;
    }
    return true;
}

// The write of the pieces at pos through the held part (MayHold is true):
// *done counts the caller's bytes, held ones included.
DWORD CombinedWrite(QxFileHandle* r, uint64_t pos, const plat::IFile::Piece* pieces, DWORD count, size_t* done) {
    *done = 0;
    uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) total += pieces[i].length;
    if (total == 0) return ERROR_SUCCESS;
    if (r->tailLength != 0 && pos != r->tailPos + r->tailLength) {
        if (const DWORD rc = WriteTail(r)) return rc;
    }
    const uint64_t unit = r->blockUnit;
    const size_t held = r->tailLength;
    const uint64_t start = held ? r->tailPos : pos;
    const uint64_t end = pos + total;
    const uint64_t cut = end / unit * unit;  // what lies past it waits for the next write
    plat::IFile::Piece slice[kMaxHeldPieces + 1];
    if (cut <= start) {
        // No block is filled: a write continuing the held part, or starting
        // on a block, waits whole; one inside a block goes as it is.
        if (held == 0 && start % unit != 0) return r->file->WriteGatherAt(pos, pieces, count, done);
        const size_t n = SlicePieces(pieces, count, 0, total, slice);
        CopyPieces(slice, n, r->tail.Data() + held);
        r->tailPos = start;
        r->tailLength = held + static_cast<size_t>(total);
        *done = static_cast<size_t>(total);
        return ERROR_SUCCESS;
    }
    size_t n = 0;
    uint64_t from = 0;  // of the caller's bytes
    if (held) {
        // The held part and the first bytes of this write make one whole block.
        const uint64_t fill = unit - held;
        const size_t heads = SlicePieces(pieces, count, 0, fill, slice);
        CopyPieces(slice, heads, r->tail.Data() + held);
        slice[n++] = {r->tail.Data(), static_cast<size_t>(unit)};
        from = fill;
    }
    n += SlicePieces(pieces, count, from, cut - pos - from, slice + n);
    // A slice that starts or ends inside a piece may not suit the host as it is: those go joined.
    bool direct = true;
    uint64_t at = start;
    for (size_t i = 0; i < n; at += slice[i].length, ++i)
        direct = direct && IsDirectOk(r, slice[i].data, at, slice[i].length);
    const size_t length = static_cast<size_t>(cut - start);
    // Not the gather buffer: the caller's pieces may lie in it.
    BYTE* joined = nullptr;
    auto join = [&]() { return (joined = JoinForPos(r, start, slice, n, length)) != nullptr; };
    size_t wrote = 0;
    DWORD rc;
    if (direct)
        rc = WriteGatherOnPages(r, start, slice, n, &wrote);
    else
        rc = join() ? r->file->WriteAt(start, joined, length, &wrote) : ERROR_NOT_ENOUGH_MEMORY;
    if (rc != ERROR_SUCCESS && wrote == 0 && RaiseAlignmentAfterRefusal(r, rc))
        rc = join() ? StagedWrite(r, start, joined, length, &wrote) : ERROR_NOT_ENOUGH_MEMORY;
    r->tailLength = 0;
    if (rc != ERROR_SUCCESS) {
        if (wrote < held) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogError)
                << "Writing " << held << " bytes at " << start << " of " << r->file->Path() << " failed.";
            if (r->lostWrite == 0) r->lostWrite = rc;
        }
        *done = wrote > held ? wrote - held : 0;
        return rc;
    }
    const size_t rest = static_cast<size_t>(end - cut);
    if (rest) {
        const size_t lasts = SlicePieces(pieces, count, cut - pos, rest, slice);
        CopyPieces(slice, lasts, r->tail.Data());
        r->tailPos = cut;
        r->tailLength = rest;
    }
    *done = static_cast<size_t>(total);
    return ERROR_SUCCESS;
}

DWORD HostRead(QxFileHandle* r, uint64_t pos, void* buffer, size_t len, size_t* done) {
    if (const DWORD rc = WriteTail(r)) {
        *done = 0;
        return rc;
    }
    if (IsDirectOk(r, buffer, pos, len)) {
        const DWORD rc = r->file->ReadAt(pos, buffer, len, done);
        if (!RaiseAlignmentAfterRefusal(r, rc)) return rc;
    }
    return StagedRead(r, pos, static_cast<BYTE*>(buffer), len, done);
}

DWORD HostWrite(QxFileHandle* r, uint64_t pos, const void* buffer, size_t len, size_t* done) {
    const plat::IFile::Piece piece{buffer, len};
    if (MayHold(r, pos, &piece, 1)) return CombinedWrite(r, pos, &piece, 1, done);
    if (const DWORD rc = WriteTail(r)) {
        *done = 0;
        return rc;
    }
    if (IsDirectOk(r, buffer, pos, len)) {
        const DWORD rc = WriteGatherOnPages(r, pos, &piece, 1, done);
        if (!RaiseAlignmentAfterRefusal(r, rc)) return rc;
    }
    return StagedWrite(r, pos, static_cast<const BYTE*>(buffer), len, done);
}

// The file's size with the held part.
DWORD HostSize(QxFileHandle* r, uint64_t* size) {
    const DWORD rc = r->file->GetSize(size);
    if (rc == ERROR_SUCCESS && r->tailLength) *size = std::max<uint64_t>(*size, r->tailPos + r->tailLength);
    return rc;
}

// ReadFile / WriteFile on the native handle: at the native position, which
// advances by the bytes moved.
DWORD NativeRead(QxFileHandle* r, void* buffer, DWORD len, DWORD* done) {
    size_t n = 0;
    const DWORD rc = HostRead(r, static_cast<uint64_t>(r->nativePos), buffer, len, &n);
    r->nativePos += static_cast<LONGLONG>(n);
    *done = static_cast<DWORD>(n);
    return rc;
}

DWORD NativeWrite(QxFileHandle* r, const void* buffer, DWORD len, DWORD* done) {
    size_t n = 0;
    const DWORD rc = HostWrite(r, static_cast<uint64_t>(r->nativePos), buffer, len, &n);
    r->nativePos += static_cast<LONGLONG>(n);
    *done = static_cast<DWORD>(n);
    return rc;
}

// Moves the native pointer to pos when it stands elsewhere.
bool MoveNative(QxFileHandle* r, LONGLONG pos) {
    if (r->nativePos == pos) return true;
    return InterQxSetFilePointer(r, pos, nullptr) != FALSE;
}

void LogNativeFailure(const char* function, DWORD line, const char* text, DWORD code) {
    CLogStream(function, line, code, kLogInfo) << text;
    SetLastError(code);
}

bool MapDisposition(DWORD disposition, plat::Disposition* out) {
    switch (disposition) {
        case CREATE_NEW:
            *out = plat::Disposition::CreateNew;
            return true;
        case CREATE_ALWAYS:
            *out = plat::Disposition::CreateAlways;
            return true;
        case OPEN_EXISTING:
            *out = plat::Disposition::OpenExisting;
            return true;
        case OPEN_ALWAYS:
            *out = plat::Disposition::OpenAlways;
            return true;
        case TRUNCATE_EXISTING:
            *out = plat::Disposition::TruncateExisting;
            return true;
        default:
            return false;
    }
}

// The sector staging buffer of an emulated transfer: grown to size (the old
// one freed first) and zeroed. False with error 8 when it cannot be had; the
// handle then has no buffer.
bool PrepareBounce(QxFileHandle* r, uint64_t size) {
    if (size > 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!r->bounce.Reserve(static_cast<size_t>(size))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::memset(r->bounce.Data(), 0, static_cast<size_t>(size));
    return true;
}

// The record of a read's or write's handle, with the caller's count zeroed
// first; null (last error set) for an invalid handle or a null buffer with a
// length.
QxFileHandle* BeginTransfer(HQXFILE h, const void* buffer, DWORD length, DWORD* count) {
    QxFileHandle* r = nullptr;
    if (count) *count = 0;
    if (IsFileHandleInvalid(h, &r)) return nullptr;
    if (!buffer && length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return r;
}

// Where an emulated transfer of length bytes at the caller's position lies
// in whole sectors.
struct SectorSpan {
    DWORD sector = 0;
    DWORD offset = 0;       // of the caller's position in its sector
    LONGLONG aligned = 0;   // the start of that sector
    bool whole = false;     // offset 0 and whole sectors: the caller's buffer moves as it is
    uint64_t transfer = 0;  // otherwise: the bytes moved through the bounce buffer
};

// Fills span and moves the native pointer to its start. False with the last
// error set.
bool BeginEmulated(QxFileHandle* r, DWORD length, SectorSpan* span) {
    span->sector = r->sectorSize;
    if (span->sector == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    span->offset = static_cast<DWORD>(static_cast<uint64_t>(r->logicalPos) % span->sector);
    span->aligned = r->logicalPos - span->offset;
    span->whole = span->offset == 0 && length % span->sector == 0;
    span->transfer = RoundUp(static_cast<uint64_t>(span->offset) + length, span->sector);
    return MoveNative(r, span->aligned);
}

}  // namespace

// ---- The calls ----------------------------------------------------------------------

BOOL IsFileHandleInvalid(HQXFILE h, QxFileHandle** record) {
    if (h == nullptr || h == QX_INVALID_HANDLE) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Handle is invalid.";
        SetLastError(ERROR_INVALID_PARAMETER);
        return TRUE;
    }
    if (!h->file) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Handle pointer is invalid";
        SetLastError(ERROR_INVALID_PARAMETER);
        return TRUE;
    }
    if (record) *record = h;
    return FALSE;
}

DWORD GetMediaSectorSize(const std::wstring& path) {
    DWORD size = 0;
    std::wstring root;
    const DWORD rc = plat::GetVolumeSectorSize(path, &size, &root);
    if (rc != ERROR_SUCCESS || size == 0) return 4096;
    if (size > 4096)
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "The sector size is [" << size << "] for " << root;
    return size;
}

BOOL InterQxSetFilePointer(QxFileHandle* record, LONGLONG position, LONGLONG* newPosition) {
    if (position < 0) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NEGATIVE_SEEK, kLogInfo)
            << "Native SetFilePointerEx failed, Error code:" << ERROR_NEGATIVE_SEEK;
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    record->nativePos = position;
    if (newPosition) *newPosition = position;
    return TRUE;
}

HQXFILE QxOpenFile(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD disposition, DWORD flags) {
    std::unique_ptr<QxFileHandle> r(new (std::nothrow) QxFileHandle);
    if (!r) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return QX_INVALID_HANDLE;
    }
    if (flags & FILE_FLAG_NO_BUFFERING) {
        r->emulated = 1;
        r->sectorSize = GetMediaSectorSize(path);
        if (r->sectorSize == 512) r->emulated = 0;
        if (flags & QX_FLAG_FORCE_EMULATION) {
            r->emulated = 1;
            flags &= ~QX_FLAG_FORCE_EMULATION;
        }
    }
    if (flags & QX_FLAG_NO_EMULATION) {
        r->emulated = 0;
        flags &= ~QX_FLAG_NO_EMULATION;
    }
    if (desiredAccess & GENERIC_WRITE) desiredAccess |= GENERIC_READ;

    plat::OpenMode mode;
    mode.write = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    mode.read = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0 || !mode.write;
    if (!MapDisposition(disposition, &mode.disposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return QX_INVALID_HANDLE;
    }
    mode.share = shareMode;
    mode.unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    mode.writeThrough = (flags & FILE_FLAG_WRITE_THROUGH) != 0;
    mode.sequential = (flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0;

    DWORD rc = plat::Fs().Open(path, mode, &r->file);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return QX_INVALID_HANDLE;
    }
    if (r->emulated) {
        uint64_t size = 0;
        rc = r->file->GetSize(&size);
        if (rc != ERROR_SUCCESS) {
            SetLastError(rc);
            return QX_INVALID_HANDLE;
        }
        r->knownLength = static_cast<LONGLONG>(size);
    }
    plat::GetDirectIoAlignment(*r->file, &r->dioMemAlign, &r->dioOffAlign);
    // A write-through handle's writes are durable when they return: none is held.
    if (!r->emulated && mode.write && !mode.writeThrough) {
        const DWORD unit = plat::GetDirectIoBlockSize(*r->file);
        if (unit > r->dioOffAlign && unit % r->dioOffAlign == 0 && unit % r->dioMemAlign == 0 && r->tail.Reserve(unit))
            r->blockUnit = unit;
    }
    return r.release();
}

BOOL QxReadFile(HQXFILE h, void* buffer, DWORD length, DWORD* bytesRead) {
    QxFileHandle* r = BeginTransfer(h, buffer, length, bytesRead);
    if (!r) return FALSE;

    if (!r->emulated) {
        DWORD got = 0;
        const DWORD rc = NativeRead(r, buffer, length, &got);
        if (rc) {
            LogNativeFailure(__FUNCTION__, __LINE__, "Native ReadFile failed.", rc);
            return FALSE;
        }
        if (bytesRead) *bytesRead = got;
        return TRUE;
    }

    SectorSpan span;
    if (!BeginEmulated(r, length, &span)) return FALSE;
    DWORD delivered = 0;
    DWORD got = 0;
    DWORD rc;
    if (span.whole) {
        rc = NativeRead(r, buffer, length, &got);
        delivered = std::min(got, length);
    } else {
        if (!PrepareBounce(r, span.transfer)) return FALSE;
        rc = NativeRead(r, r->bounce.Data(), static_cast<DWORD>(span.transfer), &got);
        if (rc == 0 && got > span.offset) {
            delivered = std::min(got - span.offset, length);
            std::memcpy(buffer, r->bounce.Data() + span.offset, delivered);
        }
    }
    if (rc) {
        LogNativeFailure(__FUNCTION__, __LINE__, "Native ReadFile failed.", rc);
        return FALSE;
    }
    r->logicalPos += delivered;
    if (bytesRead) *bytesRead = delivered;
    return TRUE;
}

BOOL QxWriteFile(HQXFILE h, const void* buffer, DWORD length, DWORD* bytesWritten) {
    QxFileHandle* r = BeginTransfer(h, buffer, length, bytesWritten);
    if (!r) return FALSE;

    if (!r->emulated) {
        DWORD wrote = 0;
        const DWORD rc = NativeWrite(r, buffer, length, &wrote);
        if (rc) {
            LogNativeFailure(__FUNCTION__, __LINE__, "Native WriteFile failed.", rc);
            return FALSE;
        }
        if (bytesWritten) *bytesWritten = wrote;
        return TRUE;
    }

    SectorSpan span;
    if (!BeginEmulated(r, length, &span)) return FALSE;
    const DWORD sector = span.sector;
    const uint64_t transfer = span.transfer;
    DWORD reported = 0;
    DWORD wrote = 0;
    DWORD rc;
    if (span.whole) {
        rc = NativeWrite(r, buffer, length, &wrote);
        reported = wrote;
    } else {
        if (!PrepareBounce(r, transfer)) return FALSE;
        BYTE* bounce = r->bounce.Data();
        if (span.aligned < r->knownLength) {
            // Read back what the transfer overwrites only in part.
            // NOLINTNEXTLINE(bugprone-lambda-function-name): the capture takes the enclosing function's name
            auto readBack = [&, function = __FUNCTION__](BYTE* into, DWORD len) {
                DWORD got = 0;
                rc = NativeRead(r, into, len, &got);
                if (rc) LogNativeFailure(function, __LINE__, "Native ReadFile failed.", rc);
                return rc == 0;
            };
            if (transfer > 2ull * sector) {
                if (span.offset != 0 && !readBack(bounce, sector)) return FALSE;
                const LONGLONG lastSector = span.aligned + static_cast<LONGLONG>(transfer) - sector;
                if (transfer - span.offset - length != 0 && lastSector < r->knownLength) {
                    if (!MoveNative(r, lastSector)) return FALSE;
                    if (!readBack(bounce + transfer - sector, sector)) return FALSE;
                }
            } else if (!readBack(bounce, static_cast<DWORD>(transfer))) {
                return FALSE;
            }
            if (!MoveNative(r, span.aligned)) return FALSE;
        }
        std::memcpy(bounce + span.offset, buffer, length);
        rc = NativeWrite(r, bounce, static_cast<DWORD>(transfer), &wrote);
        reported = wrote > span.offset ? std::min(wrote - span.offset, length) : 0;
    }
    // What reached the file counts even when the write failed part way.
    r->knownLength = std::max(r->knownLength, r->nativePos);
    if (rc) {
        LogNativeFailure(__FUNCTION__, __LINE__, "Native WriteFile failed.", rc);
        return FALSE;
    }
    r->logicalPos += reported;
    if (bytesWritten) *bytesWritten = reported;
    return TRUE;
}

BOOL QxSeekFile(HQXFILE h, LONGLONG distance, LONGLONG* newPosition, DWORD method) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return FALSE;

    if (!r->emulated) {
        LONGLONG base = 0;
        switch (method) {
            case FILE_BEGIN:
                base = 0;
                break;
            case FILE_CURRENT:
                base = r->nativePos;
                break;
            case FILE_END: {
                uint64_t size = 0;
                const DWORD rc = HostSize(r, &size);
                if (rc) return FailWith(rc);
                base = static_cast<LONGLONG>(size);
                break;
            }
            default:
                return FailWith(ERROR_INVALID_PARAMETER);
        }
        const LONGLONG target = base + distance;
        if (target < 0) return FailWith(ERROR_NEGATIVE_SEEK);
        r->nativePos = target;
        if (newPosition) *newPosition = target;
        return TRUE;
    }

    // Emulated: only the logical position moves; the native seek waits for the next transfer.
    switch (method) {
        case FILE_BEGIN:
            if (distance < 0) return FailWith(ERROR_NEGATIVE_SEEK);
            r->logicalPos = distance;
            break;
        case FILE_CURRENT:
            if (distance < 0 && r->logicalPos + distance < 0) return FailWith(ERROR_NEGATIVE_SEEK);
            r->logicalPos += distance;
            break;
        case FILE_END: {
            const LONGLONG base = std::max(r->knownLength, r->logicalPos);
            if (distance < 0 && base + distance < 0) return FailWith(ERROR_NEGATIVE_SEEK);
            r->logicalPos = base + distance;
            break;
        }
        default:
            break;
    }
    if (newPosition) *newPosition = r->logicalPos;
    return TRUE;
}

LONG QxRewindFile(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return -1;
    if (r->emulated) {
        LONGLONG position = 0;
        if (!QxSeekFile(h, 0, &position, FILE_BEGIN)) return -1;
        if (position > 0x7FFFFFFF) {
            SetLastError(ERROR_SEEK);
            return -1;
        }
        return static_cast<LONG>(position);
    }
    r->nativePos = 0;
    return 0;
}

BOOL QxSetEndOfFile(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return FALSE;
    if (!r->emulated) {
        DWORD rc = WriteTail(r);
        if (rc == ERROR_SUCCESS) rc = r->file->SetSize(static_cast<uint64_t>(r->nativePos));
        return rc ? FailWith(rc) : TRUE;
    }
    if (r->sectorSize == 0) return FailWith(ERROR_INVALID_PARAMETER);
    const LONGLONG end = static_cast<LONGLONG>(RoundUp(static_cast<uint64_t>(r->logicalPos), r->sectorSize));
    if (!MoveNative(r, end)) return FALSE;
    const DWORD rc = r->file->SetSize(static_cast<uint64_t>(r->nativePos));
    if (rc) return FailWith(rc);
    r->knownLength = r->nativePos;
    return TRUE;
}

BOOL QxGetFileLength(HQXFILE h, LONGLONG* length) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return FALSE;
    if (!length) return FailWith(ERROR_INVALID_PARAMETER);
    if (r->emulated) {
        *length = r->knownLength;
        return TRUE;
    }
    uint64_t size = 0;
    const DWORD rc = HostSize(r, &size);
    if (rc) return FailWith(rc);
    *length = static_cast<LONGLONG>(size);
    return TRUE;
}

BOOL QxCloseFile(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return FALSE;
    WriteTail(r);
    const DWORD lost = r->lostWrite;
    delete r;
    return lost ? FailWith(lost) : TRUE;
}

BOOL QxWriteFileGather(HQXFILE h, const plat::IFile::Piece* pieces, DWORD count, DWORD* bytesWritten) {
    QxFileHandle* r = nullptr;
    if (bytesWritten) *bytesWritten = 0;
    if (IsFileHandleInvalid(h, &r)) return FALSE;
    uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!pieces[i].data && pieces[i].length) return FailWith(ERROR_INVALID_PARAMETER);
        total += pieces[i].length;
    }
    if (total > 0xFFFFFFFFull) return FailWith(ERROR_INVALID_PARAMETER);
    // The pieces go out as they are unless the handle rounds to sectors or
    // the host needs them aligned and they are not.
    if (!r->emulated && IsGatherDirectOk(r, pieces, count)) {
        size_t done = 0;
        const uint64_t pos = static_cast<uint64_t>(r->nativePos);
        DWORD rc;
        if (MayHold(r, pos, pieces, count))
            rc = CombinedWrite(r, pos, pieces, count, &done);
        else if ((rc = WriteTail(r)) == ERROR_SUCCESS)
            rc = WriteGatherOnPages(r, pos, pieces, count, &done);
        r->nativePos += static_cast<LONGLONG>(done);
        if (bytesWritten) *bytesWritten = static_cast<DWORD>(done);
        if (rc == ERROR_SUCCESS) return TRUE;
        // A direct file that refused them whole takes them joined, under the stricter alignment.
        if (done != 0 || !RaiseAlignmentAfterRefusal(r, rc)) {
            LogNativeFailure(__FUNCTION__, __LINE__, "Native WriteFile failed.", rc);
            return FALSE;
        }
    }
    // Sector rounding and direct-I/O staging work on one buffer, kept for the handle's next writes.
    if (!r->gather.Reserve(static_cast<size_t>(total))) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    size_t at = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (pieces[i].length) std::memcpy(r->gather.Data() + at, pieces[i].data, pieces[i].length);
        at += pieces[i].length;
    }
    return QxWriteFile(h, r->gather.Data(), static_cast<DWORD>(total), bytesWritten);
}

void QxStartWriteBack(HQXFILE h, uint64_t offset, uint64_t length) {
    if (h == nullptr || h == QX_INVALID_HANDLE || !h->file) return;
    // A direct file's writes leave nothing in the cache to start.
    if (h->file->IsUnbuffered()) return;
    h->file->StartWriteBack(offset, length);
}

BOOL QxFlushFile(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return FALSE;
    WriteTail(r);
    if (r->lostWrite) return FailWith(r->lostWrite);
    const DWORD rc = r->file->Sync();
    return rc ? FailWith(rc) : TRUE;
}

BOOL QxIsEmulated(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return FALSE;
    return r->emulated ? TRUE : FALSE;
}

DWORD QxGetSectorSize(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return 0;
    return r->sectorSize;
}

plat::IFile* QxGetFile(HQXFILE h) {
    QxFileHandle* r = nullptr;
    if (IsFileHandleInvalid(h, &r)) return nullptr;
    // The caller uses the file itself: it gets it as written.
    WriteTail(r);
    return r->file.get();
}
