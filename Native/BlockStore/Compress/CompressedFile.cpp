// The chunked compressed-file form: chunks of at most 2 MiB, each a 12-byte
// header ("CMPR", stored length, flags) and its data, zlib-compressed when
// that makes it smaller; a header of length 0 and flags 0 ends the file.
#include <zlib.h>

#include <algorithm>

#include "Compress/BlockCodec.h"
#include "Compress/CachedFile.h"
#include "Log/LogStream.h"
#include "SectorSize.h"

namespace {

// Writes a file as a run of self-describing chunks and expands it again, with the compressed side
// alone going through the staging buffer of CCachedFile. Compression reads the source handle
// directly and appends headers and data to the cached file; expansion pulls them back through it
// and writes the target directly. A cached file works in one direction fixed at construction, and
// both handles move forward from where they stood. The final flush has to follow the end marker,
// since it pads to a sector. A pass stops at the first failure and still reports the bytes counted
// so far.
constexpr uint32_t CMPR_SIG = 0x52504D43;  // "CMPR" in file order
// Writer and reader share this limit: it is the size of both chunk buffers and the largest stored
// length the reader accepts, so lowering it makes files with larger chunks unreadable.
constexpr DWORD kChunkSize = 2097152;
constexpr DWORD kFlagCompressed = 1;

// Copied to and from the file as raw memory, so field order and widths are the file form. ulLength
// counts the stored bytes; the expanded size is not recorded and comes from the zlib call.
struct CMPR_HDR {
    uint32_t ulSig;
    uint32_t ulLength;
    uint32_t ulFlags;
};
static_assert(sizeof(CMPR_HDR) == 12);

// The code a routine returns for a failed call: its error, or -1 where it has none.
int FailureCode(DWORD code) { return code ? static_cast<int>(code) : -1; }

// The start of a whole-file pass: the cached file usable and both chunk
// buffers allocated. 0, or the code after the line (under fn).
int StartChunks(const CCachedFile& file, CAlignedBuffer* first, CAlignedBuffer* second, const char* fn) {
    if (!file.IsValid()) {
        CLogStream(fn, __LINE__, 0, kLogInfo) << "Cached file is not valid.";
        return -1;
    }
    if (!first->Allocate(kChunkSize) || !second->Allocate(kChunkSize)) {
        CLogStream(fn, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo)
            << "Allocate buffer failed. err=" << ERROR_NOT_ENOUGH_MEMORY;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

}  // namespace

// ---- CCachedFile -------------------------------------------------------------------------------

CCachedFile::CCachedFile(const wchar_t* path, HQXFILE file, BOOL readMode, BOOL native)
    : m_hFile(file), m_bReadMode(readMode), m_bNative(native) {
    DWORD sector = 0;
    if (path && plat::GetVolumeSectorSize(path, &sector) == ERROR_SUCCESS && sector != 0) m_ulSectorSize = sector;
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Sector size:" << m_ulSectorSize;
    // At least one whole sector must fit, because Flush rounds its last write up to a sector
    // inside this buffer.
    m_ulBufferSize = std::max(kBufferSize, m_ulSectorSize);
    if (!m_buffer.Allocate(m_ulBufferSize)) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo)
            << "VirtualAlloc failed. err=" << ERROR_NOT_ENOUGH_MEMORY;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    // In read mode the buffer counts as used up.
    m_ulPosition = m_bReadMode ? m_ulBufferSize : 0;
    // A full count means the end of the file has not been seen. With a smaller value the first
    // Read would take the untouched buffer for a short last fill and deliver nothing.
    m_ulValid = m_ulBufferSize;
}

// The result of the last flush is lost here; a caller that must know whether it succeeded calls
// Flush or Close first.
CCachedFile::~CCachedFile() { Close(); }

BOOL CCachedFile::WriteBuffer(DWORD length) {
    DWORD written = 0;
    const BOOL ok = QxWriteFile(m_hFile, m_buffer.Data(), length, &written);
    if (!ok || written < length) {
        // A write that succeeds but takes too few bytes leaves no error of its own, so it is
        // reported as a full disk.
        DWORD code = ok ? ERROR_DISK_FULL : GetLastError();
        CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "WriteFile failed. err=" << code;
        SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

BOOL CCachedFile::Write(const void* data, DWORD length, DWORD* written) {
    if (written) *written = 0;
    if (m_bReadMode) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "it's read mode.";
        return FALSE;
    }
    if (!IsValid() || (!data && length)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE* in = static_cast<const BYTE*>(data);
    DWORD taken = 0;
    // Pending bytes go out first to keep the order. With 2097140 pending and 20 new bytes, 12 fill
    // the buffer, which is written, and the other 8 become the new pending bytes.
    if (m_ulPosition > 0) {
        const DWORD n = std::min(length, m_ulBufferSize - m_ulPosition);
        std::memcpy(m_buffer.Data() + m_ulPosition, in, n);
        m_ulPosition += n;
        taken += n;
        if (written) *written = taken;
        if (m_ulPosition < m_ulBufferSize) return TRUE;
        if (!WriteBuffer(m_ulBufferSize)) return FALSE;
        m_ulPosition = 0;
    }
    while (length - taken >= m_ulBufferSize) {
        std::memcpy(m_buffer.Data(), in + taken, m_ulBufferSize);
        if (!WriteBuffer(m_ulBufferSize)) return FALSE;
        taken += m_ulBufferSize;
        if (written) *written = taken;
    }
    // Less than a buffer remains here, possibly nothing, so a successful Write never leaves the
    // buffer full.
    const DWORD rest = length - taken;
    std::memcpy(m_buffer.Data(), in + taken, rest);
    m_ulPosition = rest;
    taken += rest;
    if (written) *written = taken;
    return TRUE;
}

BOOL CCachedFile::Read(void* buffer, DWORD length, DWORD* read) {
    if (read) *read = 0;
    if (!m_bReadMode) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "it's write mode";
        return FALSE;
    }
    if (!IsValid() || (!buffer && length)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE* out = static_cast<BYTE*>(buffer);
    // On the first call cursor and valid count both equal the buffer size, so nothing is delivered
    // and the loop below does the first fill. The inner minimum keeps the unsigned subtraction
    // from wrapping.
    DWORD delivered = std::min(length, m_ulValid - std::min(m_ulPosition, m_ulValid));
    std::memcpy(out, m_buffer.Data() + m_ulPosition, delivered);
    m_ulPosition += delivered;
    // A buffer filled short was the end of the file: nothing follows it.
    const bool atEnd = m_ulValid < m_ulBufferSize;
    // A request may straddle fills: with 5 bytes left and 12 wanted, the next fill supplies 7 and
    // the cursor stands at 7.
    while (!atEnd && delivered < length) {
        DWORD got = 0;
        if (!QxReadFile(m_hFile, m_buffer.Data(), m_ulBufferSize, &got)) {
            const DWORD code = GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "ReadFile failed. err=" << code;
            SetLastError(code);
            if (read) *read = delivered;
            return FALSE;
        }
        m_ulValid = got;
        const DWORD n = std::min(got, length - delivered);
        std::memcpy(out + delivered, m_buffer.Data(), n);
        delivered += n;
        m_ulPosition = n;
        // A short fill, even of 0 bytes, ends the file. The call still succeeds, so callers must
        // compare the count with what they asked for.
        if (got < m_ulBufferSize) break;
    }
    if (read) *read = delivered;
    return TRUE;
}

BOOL CCachedFile::Flush(DWORD* padding) {
    if (padding) *padding = 0;
    if (m_bReadMode || m_ulPosition == 0 || !IsValid()) return TRUE;
    const DWORD sector = m_ulSectorSize;
    // Example: 5000 pending bytes with a sector of 4096 give a write of 8192, of which 3192 are
    // padding. The handle then stands after the padding, so data written later would not join up
    // with the earlier data.
    const DWORD toWrite = static_cast<DWORD>(
        std::min<uint64_t>((static_cast<uint64_t>(m_ulPosition) + sector - 1) / sector * sector, m_ulBufferSize));
    // The padding carries no meaning; zeros keep the file free of stale bytes.
    std::memset(m_buffer.Data() + m_ulPosition, 0, toWrite - m_ulPosition);
    if (!WriteBuffer(toWrite)) return FALSE;
    if (padding) *padding = toWrite - m_ulPosition;
    m_ulPosition = 0;
    return TRUE;
}

// Frees the buffer even when the flush fails, and leaves the file handle open for its owner.
BOOL CCachedFile::Close() {
    if (!IsValid()) return FALSE;
    const BOOL ok = Flush(nullptr);
    m_buffer.Free();
    return ok;
}

// ---- CMPR::CompressTo / CMPR::UncompressTo ------------------------------------------------------

int CMPR::CompressTo(const wchar_t* path, QxFileHandle* src, uint64_t srcLen, QxFileHandle* target, uint64_t* written) {
    if (written) *written = 0;
    CCachedFile cFile(path, target, FALSE, FALSE);
    CAlignedBuffer source, packed;
    if (const int rc = StartChunks(cFile, &source, &packed, __FUNCTION__)) {
        cFile.Close();  // does nothing for a file that is not valid
        return rc;
    }

    uint64_t total = 0;
    int result = 0;
    uint64_t left = srcLen;
    while (left > 0 && result == 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(left, kChunkSize));
        DWORD got = 0;
        const BOOL ok = QxReadFile(src, source.Data(), chunk, &got);
        // A short read also fails, with -1, so srcLen must not exceed what the source still holds.
        if (!ok || got != chunk) {
            const DWORD code = ok ? 0 : GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "ReadFile failed. err=" << code;
            result = FailureCode(code);
            break;
        }
        // The room is only a chunk's size, less than zlib's worst case. Data that does not shrink
        // may therefore fail with Z_BUF_ERROR, which just means the chunk is stored as it is.
        uLongf packedLen = kChunkSize;
        // chunk is at least 1 here, so a chunk stored raw with flags 0 cannot be mistaken for the
        // end marker.
        CMPR_HDR hdr{CMPR_SIG, chunk, 0};
        const BYTE* data = source.Data();
        if (compress2(packed.Data(), &packedLen, source.Data(), chunk, Z_DEFAULT_COMPRESSION) == Z_OK &&
            packedLen < chunk) {
            hdr.ulLength = static_cast<uint32_t>(packedLen);
            hdr.ulFlags = kFlagCompressed;
            data = packed.Data();
        }
        DWORD w1 = 0, w2 = 0;
        if (!cFile.Write(&hdr, sizeof(hdr), &w1) || w1 != sizeof(hdr) || !cFile.Write(data, hdr.ulLength, &w2) ||
            w2 != hdr.ulLength) {
            const DWORD code = GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "cFile.Write failed. err=" << code;
            result = FailureCode(code);
            break;
        }
        total += sizeof(hdr) + hdr.ulLength;
        left -= chunk;
    }

    if (result == 0) {
        // An empty source still gets this marker: with 512-byte sectors the 12 bytes are padded by
        // 500, and *written becomes 512.
        const CMPR_HDR end{CMPR_SIG, 0, 0};
        DWORD w = 0;
        DWORD padding = 0;
        if (!cFile.Write(&end, sizeof(end), &w) || w != sizeof(end)) {
            const DWORD code = GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "cFile.Write failed. err=" << code;
            result = FailureCode(code);
        } else if (!cFile.Flush(&padding)) {
            const DWORD code = GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "cFile.Flush failed. err=" << code;
            result = FailureCode(code);
        } else {
            total += sizeof(end) + padding;
        }
    }
    if (written) *written = total;
    // Every path flushes and closes the cached file (after a success nothing is pending).
    cFile.Close();
    return result;
}

int CMPR::UncompressTo(const wchar_t* path, QxFileHandle* src, QxFileHandle* target, uint64_t* written,
                       BOOL srcIsNative) {
    if (written) *written = 0;
    CCachedFile cFile(path, src, TRUE, srcIsNative);
    CAlignedBuffer stored, expanded;
    if (const int rc = StartChunks(cFile, &stored, &expanded, __FUNCTION__)) return rc;
    uint64_t total = 0;
    for (;;) {
        CMPR_HDR hdr{};
        DWORD got = 0;
        // The cached file fetches whole buffers, so src may end up positioned well past the end
        // marker.
        BOOL ok = cFile.Read(&hdr, sizeof(hdr), &got);
        // Running out of file before the end marker is a failure, -1, even when it happens exactly
        // between two chunks.
        if (!ok || got != sizeof(hdr)) {
            const DWORD code = ok ? 0 : GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "cFile.Read failed. err=" << code;
            if (written) *written = total;
            return FailureCode(code);
        }
        // The length has to be checked before the data is read, because stored holds no more than
        // kChunkSize bytes.
        if (hdr.ulSig != CMPR_SIG || hdr.ulLength > kChunkSize) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "stHDR.ulSig != CMPR_SIG";
            if (written) *written = total;
            return -1;
        }
        // Stopping here leaves the sector padding behind the marker from being parsed as a header.
        if (hdr.ulLength == 0 && hdr.ulFlags == 0) break;
        ok = cFile.Read(stored.Data(), hdr.ulLength, &got);
        if (!ok || got != hdr.ulLength) {
            const DWORD code = ok ? 0 : GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "cFile.Read failed. err=" << code;
            if (written) *written = total;
            return FailureCode(code);
        }
        const BYTE* data = stored.Data();
        DWORD length = hdr.ulLength;
        if (hdr.ulFlags & kFlagCompressed) {
            // The capacity is the most a chunk can expand to; a stream that yields more fails and
            // ends the pass.
            uLongf expandedLen = kChunkSize;
            const int z = uncompress(expanded.Data(), &expandedLen, stored.Data(), hdr.ulLength);
            if (z != Z_OK) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "uncompress failed. err=" << z;
                if (written) *written = total;
                return z;
            }
            data = expanded.Data();
            length = static_cast<DWORD>(expandedLen);
        }
        DWORD w = 0;
        // Written at its exact length without sector rounding, so the bytes add up to the original
        // size.
        ok = QxWriteFile(target, data, length, &w);
        if (!ok || w != length) {
            const DWORD code = ok ? 0 : GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "WriteFile failed. err=" << code;
            // A partial write still counts, so *written tells how far the target got.
            total += w;
            if (written) *written = total;
            return FailureCode(code);
        }
        total += w;
    }
    if (written) *written = total;
    return 0;
}
