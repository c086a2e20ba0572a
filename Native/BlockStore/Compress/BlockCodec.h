// Block compression codecs: zlib and the engine's own LZ byte coder behind one
// interface, chosen by a method number that every stored block records, and the
// compression manager that holds the codec of the current method.
//
// Method numbers (16-bit where stored): 0 stored as is, 1 zlib, 2 LZ coder.
// A compression level maps to a method: 0 -> 0, 1 -> 2, 2 and above -> 1.
#pragma once

#include <map>

#include "WinTypes.h"

constexpr DWORD CMPR_METHOD_NONE = 0;
constexpr DWORD CMPR_METHOD_ZLIB = 1;
constexpr DWORD CMPR_METHOD_LZ = 2;

// Codec and factory results.
constexpr DWORD CMPR_ERR_UNCOMPRESS = 100;      // a block did not decode
constexpr DWORD CMPR_ERR_COMPRESS = 101;        // a block did not shrink or did not fit
constexpr DWORD CMPR_ERR_UNKNOWN_METHOD = 102;  // no codec has that method number
constexpr DWORD CMPR_ERR_NO_CODEC = 103;        // method 0 needs no codec

// The compression method for a compression level.
DWORD CompressMethodForLevel(DWORD level);

// One codec. Codecs keep no state between calls: one object serves any number
// of threads at once. Lengths are 32-bit; the destination length is the
// capacity on entry and the bytes produced on success.
class ICompressInterface {
public:
    explicit ICompressInterface(DWORD method) : m_ulMethod(method) {}
    ICompressInterface(const ICompressInterface&) = delete;
    ICompressInterface& operator=(const ICompressInterface&) = delete;

    // 0 on success, CMPR_ERR_COMPRESS (101) when the output does not fit or,
    // for the LZ coder, does not shrink.
    virtual DWORD Compress(BYTE* dest, DWORD* destLen, const BYTE* src, DWORD srcLen) const = 0;
    // 0 on success, CMPR_ERR_UNCOMPRESS (100) when the source does not decode
    // into the destination's capacity.
    virtual DWORD Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen) const = 0;
    virtual ~ICompressInterface() = default;

    DWORD Method() const { return m_ulMethod; }

protected:
    DWORD m_ulMethod;
};

// zlib: a standard zlib stream (what compress2 makes and uncompress reads),
// deflated in two passes: a quick one that tells incompressible blocks and
// runs of repeats, then a stronger one (near-optimal parsing, or the lazy
// matcher for runs of repeats) whose stream is kept unless it is longer. Each thread keeps its encoders and one inflate
// stream for the life of the thread, so a call allocates nothing. 101 when
// the stream does not fit the destination; a block that the quick pass did
// not shrink at all (noise) is then not tried harder.
class ZlibCompress final : public ICompressInterface {
public:
    ZlibCompress() : ICompressInterface(CMPR_METHOD_ZLIB) {}
    DWORD Compress(BYTE* dest, DWORD* destLen, const BYTE* src, DWORD srcLen) const override;
    DWORD Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen) const override;
};

// The LZ byte coder: groups of one flag byte and up to eight items, each item
// a literal byte or a two-byte match (length 3..66, distance 1..1023). Its
// only memory is a 512-byte match table on the stack.
// Compress: REQUIRES a destination capacity of at least the source length
// (a smaller one is refused with 101 and nothing is written); a source that
// does not shrink gives 101 with a destination length of 0.
class LZlib_Compress final : public ICompressInterface {
public:
    LZlib_Compress() : ICompressInterface(CMPR_METHOD_LZ) {}
    DWORD Compress(BYTE* dest, DWORD* destLen, const BYTE* src, DWORD srcLen) const override;
    DWORD Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen) const override;

    // The raw coder. Encode returns the output length; when the output would
    // not stay below the source length it copies the source unchanged and
    // returns srcLen. Decode returns the bytes produced, never more than
    // capacity; it stops at a match reaching before the destination's start
    // and at an item cut off by the end of the source.
    static DWORD Encode(const BYTE* src, BYTE* dest, DWORD srcLen);
    static DWORD Decode(const BYTE* src, BYTE* dest, DWORD srcLen, DWORD capacity);
};

// A new codec for method 1 or 2 (the caller owns it). Method 0 gives null and
// *error 103; any other method null and *error 102. *error is 0 on success.
ICompressInterface* CreateCompressor(DWORD method, DWORD* error);

struct QxFileHandle;  // a file of the sector-aligned file layer (FileIo/QxFile.h)

// The compression manager: the codec of the current method (used by the
// worker pool to compress) and the codecs created on demand to read blocks.
// REQUIRES external synchronisation for Init, Uncompress and Clear; the codec
// returned by GetCodec may be used by any number of threads at once.
class CMPR {
public:
    CMPR() = default;
    ~CMPR() { Clear(); }
    CMPR(const CMPR&) = delete;
    CMPR& operator=(const CMPR&) = delete;

    // Sets the current method from the level and creates its codec. True when
    // the codec was made or the method is 0 (no codec); false when the factory fails.
    bool Init(DWORD level);
    DWORD Method() const { return m_ulMethod; }
    // The codec of the current method; null for method 0.
    ICompressInterface* GetCodec() const { return m_pCurrent; }
    // Decodes with the codec of the given method, creating it on first use.
    // 100 for a method without codec (0 or unknown); else the codec's result.
    // Once the method's codec exists (Prepare), calls of Uncompress for it
    // change nothing and may run on several threads at once.
    DWORD Uncompress(const BYTE* src, DWORD srcLen, BYTE* dest, DWORD* destLen, DWORD method);
    // Creates the codec of method 1 or 2 unless it exists; false for another
    // method or when it cannot be made.
    bool Prepare(DWORD method);
    // Destroys every codec.
    void Clear();

    // The chunked compressed-file form (defined in CompressedFile.cpp):
    // CompressTo stores srcLen bytes read from src's position into target at
    // its position; *written gets the bytes written, sector padding included.
    // 0, or the failing call's error code (-1 where that is 0).
    // UncompressTo expands a compressed file read from src's position into
    // target at its position; *written gets the bytes written to the target.
    // 0, -1 for a file not in this form, the zlib result of a chunk that does
    // not expand, or a system error code (-1 where that is 0).
    // path names a file on the volume of the compressed side (its sector size).
    static int CompressTo(const wchar_t* path, QxFileHandle* src, uint64_t srcLen, QxFileHandle* target,
                          uint64_t* written);
    static int UncompressTo(const wchar_t* path, QxFileHandle* src, QxFileHandle* target, uint64_t* written,
                            BOOL srcIsNative);

private:
    DWORD m_ulMethod = CMPR_METHOD_NONE;
    ICompressInterface* m_pCurrent = nullptr;
    std::map<DWORD, ICompressInterface*> m_mapCodecs;
};
