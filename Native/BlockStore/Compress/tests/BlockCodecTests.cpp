/*
 * Runs the zlib and LZ block codecs over generated blocks and checks sizes, return codes and
 * bytes. The length argument works both ways: the caller passes the destination's capacity and
 * reads back the number of bytes produced, so it is set again before a call that reuses it. Guard
 * bytes behind a buffer, or a heap block of the exact size, expose writes beyond the capacity. The
 * LZ decoder is also compared with a slow reference decoder written here. Random data comes from
 * fixed seeds, so a failing block comes back on the next run.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Compress/tests/TestBytes.h"
#include "Compress/BlockCodec.h"

namespace {

using Bytes = std::vector<BYTE>;
using bs_test::RandomBytes;

// Text-like data with repeats near and far: what real disk blocks look like to a coder.
Bytes TextLike(size_t n, unsigned seed) {
    static const char* words[] = {"backup ", "session ", "disk ",        "image ", "block ", "\r\n",
                                  "0000 ",   "VStore\\", "S0000000001 ", "the ",   "of ",    "and "};
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        // The 12 is the number of entries in words and has to change with the table.
        const char* w = words[rng() % 12];
        v.insert(v.end(), w, w + std::strlen(w));
        // About one word in 17 is followed by a random byte, which breaks up the repeats so that
        // matches don't run on without end.
        if (rng() % 17 == 0) v.push_back(static_cast<BYTE>(rng()));
    }
    // The last word usually passes n, so it is cut here; callers rely on getting exactly n bytes.
    v.resize(n);
    return v;
}

// The name is more than a label: RoundTrip reads its prefix, and only a block whose name starts
// with "small" may be declined by a codec.
struct Sample {
    std::string name;
    Bytes data;
};

// Builds the blocks anew on each call from fixed seeds, so all tests see the same bytes. The sizes
// run from 18 bytes, the shortest source the LZ codec doesn't refuse for its length, up to 64 KiB.
std::vector<Sample> Samples() {
    Bytes mixed = TextLike(65536, 3);
    const Bytes noise = RandomBytes(20000, 4);
    // The noise covers offsets 30000 to 49999, so a coder has to pass from text to incompressible
    // data and back within one block.
    std::memcpy(mixed.data() + 30000, noise.data(), noise.size());
    Bytes runs(65536);
    // Runs of 300 equal bytes, longer than one LZ match can cover. The value rises by 7 from run
    // to run and wraps: run 36 holds 252, run 37 holds 259 - 256 = 3.
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<BYTE>((i / 300) * 7);
    return {
        {"zeros64k", Bytes(65536, 0)},
        {"text64k", TextLike(65536, 1)},
        {"textPart", TextLike(21845, 2)},
        {"mixed64k", mixed},
        {"runs64k", runs},
        {"small18", TextLike(18, 5)},
        {"odd", TextLike(21846, 6)},
    };
}

// Compresses with the manager of a level and reads back with a fresh manager,
// as a writer and a later reader of an image do.
void RoundTrip(DWORD level, const Bytes& src, const std::string& name) {
    // The ASSERT macros leave only this function, so after a fatal failure the calling test still
    // goes on with the next block.
    CMPR writer;
    ASSERT_TRUE(writer.Init(level));
    const DWORD method = writer.Method();
    EXPECT_EQ(method, CompressMethodForLevel(level));
    // The codec stays the manager's own: it is used through a plain pointer and not deleted here.
    ICompressInterface* codec = writer.GetCodec();
    if (method == CMPR_METHOD_NONE) {
        EXPECT_EQ(codec, nullptr);
        return;
    }
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->Method(), method);
    Bytes packed(src.size() + 64, 0xCD);
    // The capacity offered is the source length, although the buffer is 64 bytes longer. A result
    // that would not shrink therefore has no room, and the 0xCD bytes behind show any write beyond
    // it.
    DWORD packedLen = static_cast<DWORD>(src.size());
    const DWORD rc = codec->Compress(packed.data(), &packedLen, src.data(), static_cast<DWORD>(src.size()));
    if (rc != 0) {
        // A block that does not shrink is declined; the compressible ones must shrink.
        EXPECT_EQ(rc, CMPR_ERR_COMPRESS) << name;
        EXPECT_TRUE(name.rfind("small", 0) == 0) << name << " did not compress";
        return;
    }
    ASSERT_LE(packedLen, src.size()) << name;
    for (size_t i = src.size(); i < packed.size(); ++i)
        ASSERT_EQ(packed[i], 0xCD) << name << " wrote past the capacity";
    // The reader gets no Init call: the method passed to Uncompress picks the codec, so the level
    // used for writing need not be known when reading.
    CMPR reader;
    // With 100 bytes to spare, a decoder that left the capacity in backLen instead of the real
    // length would fail the size check below.
    Bytes back(src.size() + 100, 0);
    DWORD backLen = static_cast<DWORD>(back.size());
    ASSERT_EQ(reader.Uncompress(packed.data(), packedLen, back.data(), &backLen, method), 0u) << name;
    ASSERT_EQ(backLen, src.size()) << name;
    EXPECT_EQ(std::memcmp(back.data(), src.data(), src.size()), 0) << name;
}

}  // namespace

TEST(BlockCodec, EveryLevelRoundTripsEveryKindOfBlock) {
    // Level 0 ends early in RoundTrip with no codec, level 1 goes through LZ and levels 2 to 9
    // through zlib.
    for (DWORD level = 0; level <= 9; ++level)
        for (const Sample& s : Samples()) RoundTrip(level, s.data, s.name + " level " + std::to_string(level));
}

TEST(BlockCodec, LevelsMapOntoMethods) {
    EXPECT_EQ(CompressMethodForLevel(0), CMPR_METHOD_NONE);
    EXPECT_EQ(CompressMethodForLevel(1), CMPR_METHOD_LZ);
    // Level 100 shows that there is no upper limit: a level above 9 still maps to zlib and not to
    // an error.
    for (DWORD level : {2u, 5u, 9u, 100u}) EXPECT_EQ(CompressMethodForLevel(level), CMPR_METHOD_ZLIB);
}

// Any zlib reader must take what the codec writes: each stream is inflated by
// zlib's own uncompress (not through the codec) back to the block, the same
// bytes come out for the same block, and in all the streams are no larger
// than compress2's at level 9.
TEST(BlockCodec, ZlibOutputIsAStandardStreamThatZlibInflates) {
    ZlibCompress zlib;
    uLong mineTotal = 0;
    uLong refTotal = 0;
    std::vector<Sample> samples = Samples();
    samples.push_back({"fileLike64k", TextLike(65536, 12)});
    for (const Sample& s : samples) {
        Bytes first;
        for (int repeat = 0; repeat < 2; ++repeat) {  // the second time through the thread's kept encoders
            // compressBound gives zlib's worst case for this length, so even a block that does not
            // shrink has to succeed here.
            Bytes mine(compressBound(s.data.size()));
            DWORD mineLen = static_cast<DWORD>(mine.size());
            ASSERT_EQ(zlib.Compress(mine.data(), &mineLen, s.data.data(), static_cast<DWORD>(s.data.size())), 0u)
                << s.name;
            mine.resize(mineLen);
            // Two header bytes and the four-byte Adler-32 trailer are the least that can frame a
            // zlib stream.
            ASSERT_GE(mineLen, 6u) << s.name;
            EXPECT_EQ(mine[0], 0x78) << s.name;  // deflate, 32 KiB window
            // The two header bytes, read as one big-endian number, must be a multiple of 31. For
            // 0x78 0xDA that is 30938 = 31 * 998.
            EXPECT_EQ(((mine[0] << 8) | mine[1]) % 31, 0) << s.name;
            EXPECT_EQ(mine[1] & 0x20, 0) << s.name;  // no preset dictionary
            // One byte of slack lets a stream that inflates to one byte too many show up as a
            // wrong length.
            Bytes back(s.data.size() + 1);
            uLongf backLen = back.size();
            ASSERT_EQ(uncompress(back.data(), &backLen, mine.data(), mineLen), Z_OK) << s.name;
            ASSERT_EQ(backLen, s.data.size()) << s.name;
            EXPECT_EQ(std::memcmp(back.data(), s.data.data(), backLen), 0) << s.name;
            // Only the first pass adds to the total, so each block counts once, as it does on the
            // reference side. The second pass must give the same bytes, which shows that nothing
            // of the earlier block stays behind in the encoder.
            if (repeat == 0) {
                first = mine;
                mineTotal += mineLen;
            } else {
                EXPECT_EQ(mine, first) << s.name;
            }
        }
        Bytes ref(compressBound(s.data.size()));
        uLongf refLen = ref.size();
        ASSERT_EQ(compress2(ref.data(), &refLen, s.data.data(), s.data.size(), 9), Z_OK);
        refTotal += refLen;
    }
    // The sums are compared, not the single blocks: one block may come out larger than zlib's as
    // long as the others make up for it.
    EXPECT_LE(mineTotal, refTotal);
}

// A block that does not fit the destination gives 101 however close it came;
// one that fits exactly is taken.
TEST(BlockCodec, ZlibTakesTheDestinationItIsGiven) {
    ZlibCompress zlib;
    for (const Sample& s : Samples()) {
        Bytes packed(compressBound(s.data.size()));
        DWORD packedLen = static_cast<DWORD>(packed.size());
        // The first run has ample room and finds the true compressed length, which the two runs
        // below use as their exact and one-too-small capacities.
        ASSERT_EQ(zlib.Compress(packed.data(), &packedLen, s.data.data(), static_cast<DWORD>(s.data.size())), 0u);
        auto exact = std::make_unique<BYTE[]>(packedLen);  // exact size: ASan sees any overrun
        DWORD exactLen = packedLen;
        ASSERT_EQ(zlib.Compress(exact.get(), &exactLen, s.data.data(), static_cast<DWORD>(s.data.size())), 0u)
            << s.name;
        EXPECT_EQ(exactLen, packedLen) << s.name;
        EXPECT_EQ(std::memcmp(exact.get(), packed.data(), packedLen), 0) << s.name;
        // The allocation really is one byte shorter, so writing the last byte before noticing the
        // lack of room would also be caught by ASan.
        auto short1 = std::make_unique<BYTE[]>(packedLen - 1);
        DWORD shortLen = packedLen - 1;
        EXPECT_EQ(zlib.Compress(short1.get(), &shortLen, s.data.data(), static_cast<DWORD>(s.data.size())),
                  CMPR_ERR_COMPRESS)
            << s.name;
    }
    // Noise does not fit into its own length.
    const Bytes noise = RandomBytes(65536, 21);
    Bytes out(65536);
    DWORD outLen = 65536;
    EXPECT_EQ(zlib.Compress(out.data(), &outLen, noise.data(), 65536), CMPR_ERR_COMPRESS);
}

TEST(BlockCodec, ZlibFailuresGiveTheirCodes) {
    ZlibCompress zlib;
    const Bytes src = RandomBytes(4096, 7);
    Bytes out(100);
    DWORD outLen = 100;
    EXPECT_EQ(zlib.Compress(out.data(), &outLen, src.data(), 4096), CMPR_ERR_COMPRESS);  // does not fit
    Bytes packed(8192);
    DWORD packedLen = 8192;
    ASSERT_EQ(zlib.Compress(packed.data(), &packedLen, src.data(), 4096), 0u);
    // The stream is whole and the room is one byte short of the 4096 it holds: an error is wanted,
    // not a cut result.
    Bytes back(4095);
    DWORD backLen = 4095;
    EXPECT_EQ(zlib.Uncompress(packed.data(), packedLen, back.data(), &backLen), CMPR_ERR_UNCOMPRESS);
    backLen = 4096;
    back.resize(4096);
    // The missing byte is the last one of the checksum. All 4096 data bytes could be produced, yet
    // the stream must count as broken because its end was not seen.
    EXPECT_EQ(zlib.Uncompress(packed.data(), packedLen - 1, back.data(), &backLen), CMPR_ERR_UNCOMPRESS);
    Bytes garbage = RandomBytes(300, 8);
    backLen = 4096;
    EXPECT_EQ(zlib.Uncompress(garbage.data(), 300, back.data(), &backLen), CMPR_ERR_UNCOMPRESS);
    // A good stream after failures still decodes (the thread's stream was reset).
    backLen = 4096;
    ASSERT_EQ(zlib.Uncompress(packed.data(), packedLen, back.data(), &backLen), 0u);
    EXPECT_EQ(back, src);
}

TEST(BlockCodec, LzNeverCompressesSourcesUnderEighteenBytes) {
    LZlib_Compress lz;
    const Bytes zeros(64, 0);
    for (DWORD n = 0; n < 18; ++n) {
        Bytes out(64, 0xEE);
        DWORD outLen = 64;
        // The capacity of 64 exceeds every n tried, so the refusal comes from the source length
        // and not from lack of room. A refused call also sets the length to 0.
        EXPECT_EQ(lz.Compress(out.data(), &outLen, zeros.data(), n), CMPR_ERR_COMPRESS) << n;
        EXPECT_EQ(outLen, 0u) << n;
    }
    // The last 65 bytes are always literals: only a longer source can shrink.
    const Bytes many(1000, 0);
    Bytes out(1000);
    DWORD outLen = 1000;
    EXPECT_EQ(lz.Compress(out.data(), &outLen, many.data(), 1000), 0u);
    EXPECT_LT(outLen, 100u);
}

TEST(BlockCodec, LzRunOfEqualBytesIsALiteralThenMatchesOfDistanceOne) {
    // One literal and one match of 65 use up the 66 equal bytes. The text behind them keeps the
    // run away from the end of the source and does not start with 'A', so the match cannot grow.
    Bytes src(66, 'A');
    const Bytes tail = TextLike(200, 9);
    src.insert(src.end(), tail.begin(), tail.end());
    Bytes out(src.size());
    const DWORD n = LZlib_Compress::Encode(src.data(), out.data(), static_cast<DWORD>(src.size()));
    ASSERT_LT(n, src.size());
    // Group 1: flag byte, item 1 the literal 'A', item 2 a match: length 65, distance 1.
    EXPECT_EQ(out[0] & 0x01, 0);
    // Flag bits are used from the lowest up: bit 0 belongs to the first item, and a set bit means
    // a match.
    EXPECT_EQ(out[0] & 0x02, 0x02);
    EXPECT_EQ(out[1], 'A');
    // The first match byte holds length - 3 in its upper six bits and the top two bits of the
    // distance below: 62 << 2 = 0xF8. The second byte holds the low eight bits of the distance,
    // here 1.
    EXPECT_EQ(out[2], static_cast<BYTE>(((65 - 3) << 2) | 0));
    EXPECT_EQ(out[3], 1);
    Bytes back(src.size());
    // The distance is shorter than the match, so the decoder must copy bytes it has only just
    // written; a block copy of the old contents would give wrong data.
    EXPECT_EQ(LZlib_Compress::Decode(out.data(), back.data(), n, static_cast<DWORD>(back.size())), src.size());
    EXPECT_EQ(back, src);
}

TEST(BlockCodec, LzIncompressibleSourceIsDeclinedWithoutWritingPastItsLength) {
    LZlib_Compress lz;
    for (DWORD size : {18u, 100u, 4096u, 65536u}) {
        const Bytes src = RandomBytes(size, size);
        // The 32 guard bytes lie beyond the capacity passed in. The codec may fill the first size
        // bytes before it gives up, so only the guard is checked.
        Bytes out(size + 32, 0xAB);
        DWORD outLen = size;
        EXPECT_EQ(lz.Compress(out.data(), &outLen, src.data(), size), CMPR_ERR_COMPRESS) << size;
        EXPECT_EQ(outLen, 0u);
        for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << size;
        // A destination smaller than the source is refused before anything is written.
        Bytes small(size / 2 + 1, 0x11);
        // For size 18 this is 10 bytes. The whole buffer has to keep its 0x11, so the capacity
        // must be checked before the encoder starts.
        DWORD smallLen = static_cast<DWORD>(small.size());
        EXPECT_EQ(lz.Compress(small.data(), &smallLen, src.data(), size), CMPR_ERR_COMPRESS);
        EXPECT_EQ(small, Bytes(size / 2 + 1, 0x11));
    }
}

TEST(BlockCodec, LzStreamsThatCannotDecodeWholeFail) {
    LZlib_Compress lz;
    Bytes out(1000);
    DWORD outLen = 1000;
    // The first item is a match: its distance reaches before the start.
    const BYTE firstIsMatch[] = {0x01, 0x00, 0x01, 'a', 'b', 'c'};
    // Flag bit 0 is set, and the bytes 0x00 0x01 mean length 3, distance 1, while no output exists
    // yet to copy from.
    EXPECT_EQ(lz.Uncompress(firstIsMatch, sizeof firstIsMatch, out.data(), &outLen), CMPR_ERR_UNCOMPRESS);
    EXPECT_EQ(LZlib_Compress::Decode(firstIsMatch, out.data(), sizeof firstIsMatch, 1000), 0u);

    const Bytes src = TextLike(4096, 10);
    Bytes packed(4096);
    DWORD packedLen = 4096;
    ASSERT_EQ(lz.Compress(packed.data(), &packedLen, src.data(), 4096), 0u);
    // A match cut off by the end of the stream, after enough output to pass the length check.
    const BYTE cutMatch[] = {0x06, 'a', 0xFC, 0x01, 0xFC};
    outLen = 1000;
    // Flags 0x06 give a literal and then two matches. The literal makes 1 byte, 0xFC 0x01 means
    // length 63 + 3 = 66 at distance 1, so 67 bytes are out when the second match turns out to
    // have only one byte left.
    EXPECT_EQ(LZlib_Compress::Decode(cutMatch, out.data(), sizeof cutMatch, 1000), 67u);
    // Decode's count alone looks fine, 67 bytes from a stream of 5. Uncompress must also notice
    // that the last item was incomplete.
    EXPECT_EQ(lz.Uncompress(cutMatch, sizeof cutMatch, out.data(), &outLen), CMPR_ERR_UNCOMPRESS);
    outLen = 1000;
    // Without the stray byte the same stream is sound: flag bit 2 is still set, but the input ends
    // before that item, and flags left over at the end are ignored.
    EXPECT_EQ(lz.Uncompress(cutMatch, 4, out.data(), &outLen), 0u);
    EXPECT_EQ(outLen, 67u);
    // Too big for the destination.
    Bytes back(4096);
    outLen = 4000;
    EXPECT_EQ(lz.Uncompress(packed.data(), packedLen, back.data(), &outLen), CMPR_ERR_UNCOMPRESS);
    outLen = 4096;
    ASSERT_EQ(lz.Uncompress(packed.data(), packedLen, back.data(), &outLen), 0u);
    EXPECT_EQ(back, src);
    // A result shorter than the stream.
    const BYTE literals[] = {0x00, 'a', 'b'};
    outLen = 10;
    // Three stream bytes give only two bytes of output. Uncompress refuses a result shorter than
    // its stream, even though each item decodes.
    EXPECT_EQ(lz.Uncompress(literals, 3, out.data(), &outLen), CMPR_ERR_UNCOMPRESS);
}

// The LZ stream decoded item by item, each bound checked on its own: what
// the decoder must give for any stream, sound or not.
struct LzModelResult {
    // Keeps what was produced before a stream broke or the room ran out, since Decode is expected
    // to return that same part.
    Bytes out;
    // True only if the input was used up to its last byte with no broken item and no lack of room.
    bool clean = false;
};
LzModelResult LzModel(const Bytes& in, DWORD capacity) {
    LzModelResult r;
    size_t ip = 0;
    auto done = [&](bool clean) {
        r.clean = clean;
        return r;
    };
    while (ip < in.size() && r.out.size() < capacity) {
        const unsigned flags = in[ip++];
        for (unsigned item = 0; item < 8 && ip < in.size(); ++item) {
            // Output is full but this group still has items, so the stream cannot fit. If the room
            // runs out just at the end of a group, the outer loop ends instead and the test of ip
            // decides.
            if (r.out.size() >= capacity) return done(false);
            if (!(flags & (1u << item))) {
                r.out.push_back(in[ip++]);
                continue;
            }
            if (in.size() - ip < 2) return done(false);
            // Lengths run from 3 to 66 and distances up to 1023. For 0xFD 0x02 the length is 63 +
            // 3 = 66 and the distance (1 << 8) | 2 = 258.
            const size_t length = (in[ip] >> 2) + 3u;
            const size_t distance = ((in[ip] & 3u) << 8) | in[ip + 1];
            ip += 2;
            if (distance == 0 || distance > r.out.size()) return done(false);
            // Copying byte by byte lets a match read its own output: with distance 1 the last byte
            // is repeated length times. Bytes copied before the room ran out stay in the result.
            for (size_t k = 0; k < length; ++k) {
                if (r.out.size() >= capacity) return done(false);
                r.out.push_back(r.out[r.out.size() - distance]);
            }
        }
    }
    return done(ip == in.size());
}

TEST(BlockCodec, LzDecodesEveryStreamAsItemByItem) {
    // Sound streams of every kind of block, damaged and cut ones, and noise,
    // into destinations of the exact size, larger and smaller.
    std::vector<Bytes> streams;
    std::mt19937 rng(17);
    std::vector<Bytes> sources;
    for (const Sample& s : Samples()) sources.push_back(s.data);
    Bytes shortRuns(65536);
    for (size_t i = 0; i < shortRuns.size(); ++i) shortRuns[i] = static_cast<BYTE>((i / (1 + i % 9)) * 31);
    sources.push_back(shortRuns);
    for (const Bytes& src : sources) {
        Bytes packed(src.size());
        const DWORD n = LZlib_Compress::Encode(src.data(), packed.data(), static_cast<DWORD>(src.size()));
        // Encode reports a length no smaller than the source when the block does not shrink; there
        // is no usable stream then.
        if (n >= src.size()) continue;
        packed.resize(n);
        streams.push_back(packed);
        for (int trial = 0; trial < 40; ++trial) {
            Bytes damaged = packed;
            // One to four bit flips per trial, on top of which every third trial is cut at a
            // random length, possibly to nothing.
            for (int k = 0; k < 1 + trial % 4; ++k)
                damaged[rng() % damaged.size()] ^= static_cast<BYTE>(1u << (rng() % 8));
            if (trial % 3 == 0) damaged.resize(rng() % damaged.size());
            streams.push_back(damaged);
        }
    }
    for (int trial = 0; trial < 40; ++trial) streams.push_back(RandomBytes(1 + rng() % 3000, 100 + trial));
    LZlib_Compress lz;
    for (size_t i = 0; i < streams.size(); ++i) {
        const Bytes& in = streams[i];
        // Run first with room for 1 MiB to learn how much the stream gives; the capacities below
        // are set around that figure.
        const DWORD whole = static_cast<DWORD>(LzModel(in, 1u << 20).out.size());
        // Exact, roomy, half, and 600 bytes short, so that the room also ends close to the end of
        // the stream; a short result uses 0 there.
        for (const DWORD capacity : {whole, whole + 100, whole / 2, whole > 600 ? whole - 600 : 0u}) {
            SCOPED_TRACE("stream " + std::to_string(i) + ", capacity " + std::to_string(capacity));
            const LzModelResult model = LzModel(in, capacity);
            Bytes out(capacity + 64, 0x5A);
            const DWORD produced =
                LZlib_Compress::Decode(in.data(), out.data(), static_cast<DWORD>(in.size()), capacity);
            ASSERT_EQ(model.out.size(), produced);
            ASSERT_TRUE(std::equal(model.out.begin(), model.out.end(), out.begin()));
            for (size_t k = capacity; k < out.size(); ++k) ASSERT_EQ(0x5A, out[k]) << "written past the capacity";
            // Bytes between the result and the capacity must stay untouched only for a clean
            // stream; for a broken one just the bytes past the capacity are checked.
            if (model.clean) {
                for (size_t k = produced; k < out.size(); ++k) ASSERT_EQ(0x5A, out[k]) << "written past the result";
            }
            DWORD outLen = capacity;
            const DWORD rc = lz.Uncompress(in.data(), static_cast<DWORD>(in.size()), out.data(), &outLen);
            // Uncompress is stricter than Decode: it takes a stream only if it is clean and gives
            // at least as many bytes as it has itself.
            const bool decodes = model.clean && model.out.size() >= in.size();
            EXPECT_EQ(decodes ? 0u : CMPR_ERR_UNCOMPRESS, rc);
            if (decodes) {
                EXPECT_EQ(produced, outLen);
            }
        }
    }
}

TEST(BlockCodec, DamagedStreamsNeverOverrunTheDestination) {
    const Bytes src = TextLike(16384, 11);
    ZlibCompress zlib;
    LZlib_Compress lz;
    for (ICompressInterface* codec : {static_cast<ICompressInterface*>(&zlib), static_cast<ICompressInterface*>(&lz)}) {
        Bytes packed(16384);
        DWORD packedLen = 16384;
        ASSERT_EQ(codec->Compress(packed.data(), &packedLen, src.data(), 16384), 0u);
        std::mt19937 rng(codec->Method());
        for (int trial = 0; trial < 300; ++trial) {
            Bytes damaged(packed.begin(), packed.begin() + packedLen);
            for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] ^= static_cast<BYTE>(1u << (rng() % 8));
            // Capacities from 1 to 20000 fall on both sides of the 16384 bytes of the source, so
            // both the lack of room and the damage itself get tested.
            const DWORD cap = 1 + rng() % 20000;
            auto back = std::make_unique<BYTE[]>(cap);  // exact size: ASan sees any overrun
            DWORD backLen = cap;
            const DWORD rc =
                codec->Uncompress(damaged.data(), static_cast<DWORD>(damaged.size()), back.get(), &backLen);
            // Damage may go unnoticed: a flipped bit in an LZ literal still decodes, only to
            // another byte. So success is allowed, and the contents are not compared.
            EXPECT_TRUE(rc == 0 || rc == CMPR_ERR_UNCOMPRESS);
            if (rc == 0) {
                EXPECT_LE(backLen, cap);
            }
        }
    }
}

TEST(BlockCodec, OneCodecServesManyThreadsAtOnce) {
    ZlibCompress zlib;
    LZlib_Compress lz;
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector never grows, so no lock is needed. The
    // counts are read only after all threads have joined.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            const ICompressInterface& codec = t % 2 ? static_cast<const ICompressInterface&>(zlib) : lz;
            for (int i = 0; i < 20; ++i) {
                // Seed and length differ between blocks, so state mixed up between two threads
                // would give wrong bytes instead of a chance match.
                const Bytes src = TextLike(21845 + i, static_cast<unsigned>(t * 100 + i));
                Bytes packed(src.size());
                DWORD packedLen = static_cast<DWORD>(packed.size());
                if (codec.Compress(packed.data(), &packedLen, src.data(), static_cast<DWORD>(src.size())) != 0) {
                    ++failures[t];
                    continue;
                }
                Bytes back(src.size());
                DWORD backLen = static_cast<DWORD>(back.size());
                if (codec.Uncompress(packed.data(), packedLen, back.data(), &backLen) != 0 || back != src)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(BlockCodec, FactoryAndManagerCodes) {
    // Starts at a value that none of the checks expects, so a call that left error alone would be
    // noticed.
    DWORD error = 77;
    EXPECT_EQ(CreateCompressor(0, &error), nullptr);
    EXPECT_EQ(error, CMPR_ERR_NO_CODEC);
    EXPECT_EQ(CreateCompressor(5, &error), nullptr);
    EXPECT_EQ(error, CMPR_ERR_UNKNOWN_METHOD);
    for (DWORD method : {1u, 2u}) {
        // The caller owns what the factory returns and deletes it through the interface.
        std::unique_ptr<ICompressInterface> codec(CreateCompressor(method, &error));
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(codec->Method(), method);
    }
    CMPR manager;
    ASSERT_TRUE(manager.Init(0));
    EXPECT_EQ(manager.GetCodec(), nullptr);
    BYTE src[4] = {1, 2, 3, 4}, dst[16];
    DWORD dstLen = 16;
    // Method 0 has no codec and 3 is unknown, yet the manager gives the plain decode error for
    // both and not the factory's own codes.
    EXPECT_EQ(manager.Uncompress(src, 4, dst, &dstLen, 0), CMPR_ERR_UNCOMPRESS);
    EXPECT_EQ(manager.Uncompress(src, 4, dst, &dstLen, 3), CMPR_ERR_UNCOMPRESS);
    manager.Clear();
    EXPECT_EQ(manager.GetCodec(), nullptr);
}
