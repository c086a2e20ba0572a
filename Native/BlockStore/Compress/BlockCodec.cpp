#include "Compress/BlockCodec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The deflate encoders of one thread, made on first use and kept for the life
// of the thread (a compressor of the strong levels takes about a megabyte).
// Their output is a standard zlib stream (RFC 1950 header, deflate data,
// Adler-32 trailer) that zlib's uncompress reads.
class ThreadEncoders {
public:
    // A quick pass tells how a block compresses; it is kept only when a
    // stronger pass fails to do better.
    static constexpr int kProbeLevel = 1;
    // Runs of repeats, which the quick pass already shrinks below this many
    // bytes, take the lazy matcher: the near-optimal parser spends many times
    // its time on them for a few bytes.
    static constexpr int kRepetitiveLevel = 9;
    static constexpr DWORD kRepetitiveBelow = 8192;
    // Every other block takes the near-optimal parser.
    static constexpr int kStrongLevel = 10;

    ThreadEncoders() = default;
    ThreadEncoders(const ThreadEncoders&) = delete;
    ThreadEncoders& operator=(const ThreadEncoders&) = delete;
    ~ThreadEncoders() {
        for (libdeflate_compressor* c : encoders_)
            if (c) libdeflate_free_compressor(c);
    }
    // The encoder of one of the three levels above; null when it cannot be made.
    libdeflate_compressor* Get(int level) {
        libdeflate_compressor*& c = encoders_[Slot(level)];
        if (!c) c = libdeflate_alloc_compressor(level);
        return c;
    }
    // Scratch buffer 0 or 1 of at least length bytes; null when it cannot be had.
    BYTE* Scratch(size_t which, size_t length) {
        std::vector<BYTE>& v = scratch_[which];
        if (v.size() < length) {
            try {
                v.resize(length);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        return v.data();
    }

private:
    static size_t Slot(int level) {
        if (level == kProbeLevel) return 0;
        return level == kRepetitiveLevel ? 1 : 2;
    }
    libdeflate_compressor* encoders_[3] = {};
    std::vector<BYTE> scratch_[2];
};

class ThreadInflate {
public:
    ~ThreadInflate() {
        if (ready_) inflateEnd(&stream_);
    }
    z_stream* Get() {
        if (!ready_) {
            std::memset(&stream_, 0, sizeof(stream_));
            if (inflateInit(&stream_) != Z_OK) return nullptr;
            ready_ = true;
        } else if (inflateReset(&stream_) != Z_OK) {
            return nullptr;
        }
        return &stream_;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

thread_local ThreadEncoders t_encoders;
thread_local ThreadInflate t_inflate;

// LZ stream constants.
constexpr DWORD kMinMatch = 3;
constexpr DWORD kMaxMatch = 66;
constexpr DWORD kMaxDistance = 1023;
constexpr DWORD kGroupMax = 17;  // a flag byte and eight two-byte matches
// A group taken whole in 8-byte steps: at least this much of the stream
// follows it, so that a sound stream writes at least 8 more bytes over
// anything a step put past the group's output; and the destination has room
// for the most a group makes and one step more.
constexpr ptrdiff_t kFastStreamBytes = kGroupMax + 10;
constexpr ptrdiff_t kFastRoomBytes = 8 * kMaxMatch + 8;

// Decodes and tells whether the stream was consumed whole and sound: false when
// decoding stopped at a bad match, a cut-off item or the capacity.
DWORD LzDecode(const BYTE* src, BYTE* dest, DWORD srcLen, DWORD capacity, bool* clean) {
    const BYTE* ip = src;
    const BYTE* const iend = src + srcLen;
    BYTE* op = dest;
    BYTE* const oend = dest + capacity;
    *clean = false;
    while (ip < iend && op < oend) {
        if (iend - ip >= kFastStreamBytes && oend - op >= kFastRoomBytes) {
            // Far from both ends: a run of literals is copied in one 8-byte
            // step, a match of distance 8 or more in 8-byte steps (each reads
            // only bytes written before it). A step writes up to 7 bytes past
            // the item's end; the items that follow write them again. The
            // result is that of the loop below, item by item.
            unsigned flags = *ip++;
            unsigned item = 0;
            for (;;) {
                const unsigned literals = flags == 0 ? 8 - item : static_cast<unsigned>(__builtin_ctz(flags));
                std::memcpy(op, ip, 8);
                op += literals;
                ip += literals;
                item += literals;
                if (item == 8) break;
                flags >>= literals + 1;
                const unsigned b0 = ip[0];
                const unsigned b1 = ip[1];
                ip += 2;
                const DWORD length = (b0 >> 2) + kMinMatch;
                const DWORD distance = ((b0 & 3u) << 8) | b1;
                if (distance == 0 || distance > static_cast<DWORD>(op - dest)) return static_cast<DWORD>(op - dest);
                const BYTE* from = op - distance;
                if (distance >= 8) {
                    for (DWORD k = 0; k < length; k += 8) std::memcpy(op + k, from + k, 8);
                } else {
                    for (DWORD k = 0; k < length; ++k) op[k] = from[k];
                }
                op += length;
                if (++item == 8) break;
            }
            continue;
        }
        const unsigned flags = *ip++;
        for (unsigned item = 0; item < 8 && ip < iend; ++item) {
            if (op >= oend) return static_cast<DWORD>(op - dest);
            if (flags & (1u << item)) {
                if (iend - ip < 2) return static_cast<DWORD>(op - dest);
                const unsigned b0 = ip[0];
                const unsigned b1 = ip[1];
                ip += 2;
                DWORD length = (b0 >> 2) + kMinMatch;
                const DWORD distance = ((b0 & 3u) << 8) | b1;
                if (distance == 0 || distance > static_cast<DWORD>(op - dest)) return static_cast<DWORD>(op - dest);
                const DWORD room = static_cast<DWORD>(oend - op);
                const bool cut = length > room;
                if (cut) length = room;
                // Byte by byte: a match may overlap the bytes it produces.
                const BYTE* from = op - distance;
                for (DWORD k = 0; k < length; ++k) op[k] = from[k];
                op += length;
                if (cut) return static_cast<DWORD>(op - dest);
            } else {
                *op++ = *ip++;
            }
        }
    }
    *clean = ip == iend;
    return static_cast<DWORD>(op - dest);
}

}  // namespace

DWORD CompressMethodForLevel(DWORD level) {
    if (level == 0) return CMPR_METHOD_NONE;
    if (level == 1) return CMPR_METHOD_LZ;
    return CMPR_METHOD_ZLIB;
}

// ---- zlib --------------------------------------------------------------------------------

DWORD ZlibCompress::Compress(BYTE* dest, DWORD* destLen, const BYTE* src, DWORD srcLen) const {
    if (!destLen || (!dest && *destLen) || (!src && srcLen)) return CMPR_ERR_COMPRESS;
    libdeflate_compressor* probe = t_encoders.Get(ThreadEncoders::kProbeLevel);
    if (!probe) return CMPR_ERR_COMPRESS;
    // Both passes write into room for any stream (the encoder may give up on
    // a destination that the stream would just fit); the smaller stream then
    // moves into the destination if it fits there.
    const size_t quickRoom = libdeflate_zlib_compress_bound(probe, srcLen);
    BYTE* quickOut = t_encoders.Scratch(0, quickRoom);
    if (!quickOut) return CMPR_ERR_COMPRESS;
    const size_t quick = libdeflate_zlib_compress(probe, src, srcLen, quickOut, quickRoom);
    if (quick == 0) return CMPR_ERR_COMPRESS;
    // A block that the quick pass did not shrink at all (noise: its stream
    // is the block in stored deflate blocks) is not tried harder when that
    // stream does not fit.
    if (quick > *destLen && quick >= srcLen) return CMPR_ERR_COMPRESS;
    const int level =
        quick < ThreadEncoders::kRepetitiveBelow ? ThreadEncoders::kRepetitiveLevel : ThreadEncoders::kStrongLevel;
    libdeflate_compressor* strong = t_encoders.Get(level);
    const size_t strongRoom = strong ? libdeflate_zlib_compress_bound(strong, srcLen) : 0;
    BYTE* strongOut = strong ? t_encoders.Scratch(1, strongRoom) : nullptr;
    const size_t made = strongOut ? libdeflate_zlib_compress(strong, src, srcLen, strongOut, strongRoom) : 0;
    // The stronger pass's stream unless it did worse (or could not be set up).
    const bool strongWins = made != 0 && made <= quick;
    const size_t length = strongWins ? made : quick;
    if (length > *destLen) return CMPR_ERR_COMPRESS;
    std::memcpy(dest, strongWins ? strongOut : quickOut, length);
    *destLen = static_cast<DWORD>(length);
    return 0;
}

DWORD ZlibCompress::Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen) const {
    if (!destLen || (!src && srcLen)) return CMPR_ERR_UNCOMPRESS;
    z_stream* s = t_inflate.Get();
    if (!s) return CMPR_ERR_UNCOMPRESS;
    // As uncompress does: with no room, a one-byte scratch tells an empty result from a full one.
    Bytef scratch = 0;
    const bool noRoom = *destLen == 0 || !dest;
    s->next_in = const_cast<Bytef*>(src);
    s->avail_in = srcLen;
    s->next_out = noRoom ? &scratch : dest;
    s->avail_out = noRoom ? 1 : *destLen;
    const int rc = inflate(s, Z_FINISH);
    if (rc != Z_STREAM_END || (noRoom && s->total_out != 0)) return CMPR_ERR_UNCOMPRESS;
    *destLen = static_cast<DWORD>(s->total_out);
    return 0;
}

// ---- LZ coder ------------------------------------------------------------------------------

DWORD LZlib_Compress::Encode(const BYTE* src, BYTE* dest, DWORD srcLen) {
    if (srcLen == 0) return 0;
    uint16_t table[256] = {};
    const BYTE* ip = src;
    const BYTE* const end = src + srcLen;
    BYTE* op = dest;
    BYTE* flags = nullptr;
    unsigned items = 8;
    while (ip < end) {
        if (items == 8) {
            // A group takes at most 17 bytes: stop while the output still stays below the source's size.
            if (static_cast<int64_t>(op - dest) >= static_cast<int64_t>(srcLen) - kGroupMax) {
                std::memmove(dest, src, srcLen);
                return srcLen;
            }
            flags = op++;
            *flags = 0;
            items = 0;
        }
        if (end - ip >= static_cast<ptrdiff_t>(kMaxMatch)) {
            const BYTE b0 = ip[0], b1 = ip[1], b2 = ip[2];
            const unsigned hash = (static_cast<BYTE>(b1 - 13) ^ static_cast<BYTE>(b0 + 13)) ^ b2;
            const uint16_t position = static_cast<uint16_t>(ip - src);
            const uint16_t entry = table[hash];
            table[hash] = position;
            const DWORD distance = static_cast<uint16_t>(position - entry) & kMaxDistance;
            const BYTE* candidate = ip - distance;
            if (distance != 0 && static_cast<size_t>(ip - src) >= distance && candidate[0] == b0 &&
                candidate[1] == b1 && candidate[2] == b2) {
                DWORD length = kMinMatch;
                while (length < kMaxMatch && candidate[length] == ip[length]) ++length;
                *flags |= static_cast<BYTE>(1u << items);
                // NOLINTNEXTLINE(nox-byte-order): a match token's length and distance bits
                *op++ = static_cast<BYTE>(((length - kMinMatch) << 2) | (distance >> 8));
                *op++ = static_cast<BYTE>(distance & 0xFF);
                ip += length;
            } else {
                *op++ = *ip++;
            }
        } else {
            *op++ = *ip++;
        }
        ++items;
    }
    return static_cast<DWORD>(op - dest);
}

DWORD LZlib_Compress::Decode(const BYTE* src, BYTE* dest, DWORD srcLen, DWORD capacity) {
    bool clean = false;
    return LzDecode(src, dest, srcLen, capacity, &clean);
}

DWORD LZlib_Compress::Compress(BYTE* dest, DWORD* destLen, const BYTE* src, DWORD srcLen) const {
    if (!destLen) return CMPR_ERR_COMPRESS;
    // The encoder may use the whole source length of the destination.
    if (!dest || (!src && srcLen) || *destLen < srcLen) {
        *destLen = 0;
        return CMPR_ERR_COMPRESS;
    }
    const DWORD produced = Encode(src, dest, srcLen);
    if (produced < srcLen) {
        *destLen = produced;
        return 0;
    }
    *destLen = 0;
    return CMPR_ERR_COMPRESS;
}

DWORD LZlib_Compress::Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen) const {
    if (!destLen || (!src && srcLen) || (!dest && *destLen)) return CMPR_ERR_UNCOMPRESS;
    bool clean = false;
    const DWORD produced = LzDecode(src, dest, srcLen, *destLen, &clean);
    // A stream that stops before its end (a bad match, a cut-off item, no room
    // left) did not decode, whatever it produced so far.
    if (!clean || produced < srcLen || produced > *destLen) return CMPR_ERR_UNCOMPRESS;
    *destLen = produced;
    return 0;
}

// ---- Factory and manager ---------------------------------------------------------------------

ICompressInterface* CreateCompressor(DWORD method, DWORD* error) {
    if (error) *error = 0;
    ICompressInterface* codec = nullptr;
    switch (method) {
        case CMPR_METHOD_ZLIB:
            codec = new (std::nothrow) ZlibCompress();
            break;
        case CMPR_METHOD_LZ:
            codec = new (std::nothrow) LZlib_Compress();
            break;
        case CMPR_METHOD_NONE:
            if (error) *error = CMPR_ERR_NO_CODEC;
            return nullptr;
        default:
            if (error) *error = CMPR_ERR_UNKNOWN_METHOD;
            return nullptr;
    }
    if (!codec && error) *error = 8;  // ERROR_NOT_ENOUGH_MEMORY
    return codec;
}

bool CMPR::Init(DWORD level) {
    m_ulMethod = CompressMethodForLevel(level);
    if (m_ulMethod == CMPR_METHOD_NONE) {
        m_pCurrent = nullptr;
        return true;
    }
    auto it = m_mapCodecs.find(m_ulMethod);
    if (it != m_mapCodecs.end()) {
        m_pCurrent = it->second;
        return true;
    }
    DWORD error = 0;
    ICompressInterface* codec = CreateCompressor(m_ulMethod, &error);
    if (!codec) return false;
    m_mapCodecs[m_ulMethod] = codec;
    m_pCurrent = codec;
    return true;
}

bool CMPR::Prepare(DWORD method) {
    if (method != CMPR_METHOD_ZLIB && method != CMPR_METHOD_LZ) return false;
    if (m_mapCodecs.count(method)) return true;
    DWORD error = 0;
    ICompressInterface* codec = CreateCompressor(method, &error);
    if (!codec) return false;
    m_mapCodecs[method] = codec;
    return true;
}

DWORD CMPR::Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen, DWORD method) {
    if (!Prepare(method)) return CMPR_ERR_UNCOMPRESS;
    return m_mapCodecs.find(method)->second->Uncompress(src, srcLen, dest, destLen);
}

void CMPR::Clear() {
    for (auto& entry : m_mapCodecs) delete entry.second;
    m_mapCodecs.clear();
    m_pCurrent = nullptr;
}
