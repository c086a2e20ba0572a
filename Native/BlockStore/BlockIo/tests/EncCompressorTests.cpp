/*
 * Tests the block encoder and decoder by looking at the payload bytes as well as at round trips.
 * Encode and EncodeCut produce the two payload shapes, one part for the whole block or one part
 * per worker; Records takes a payload apart and Decode turns it back into a block. A pool must
 * have InitCom called before it encodes, and InitEnc as well when the payload is to be encrypted.
 * Decoding takes the method and cipher from an info word handed in with each payload. Batch calls
 * work on caller-owned arrays that must outlive the batch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "BlockIo/EncCompressor.h"
#include "BsLogText.h"
#include "SystemInfo.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kBlock = 65536;

// The header in front of each part's bytes, widened to DWORDs. stored counts the bytes that follow
// the header. Without encryption flags is 0 and second tells a compressed part (1) from a plain
// one (0). With encryption flags is 2 for a part only encrypted and 3 for one compressed first,
// and second is the padding.
struct Record {
    DWORD stored, second, flags;
};

// The part records of a payload up to its end marker.
std::vector<Record> Records(const Bytes& payload) {
    // REQUIRES: a well-formed payload. The walk trusts each stored length and stops only at a zero
    // one, so damaged lengths would lead it past the end of the buffer.
    std::vector<Record> out;
    size_t off = 0;
    for (;;) {
        DWORD stored;
        // Copied with memcpy because a part may have any length, so the next header can start at
        // an odd offset.
        std::memcpy(&stored, payload.data() + off, 4);
        if (stored == 0) break;
        WORD second, flags;
        std::memcpy(&second, payload.data() + off + 4, 2);
        std::memcpy(&flags, payload.data() + off + 6, 2);
        out.push_back({stored, second, flags});
        // A header is 8 bytes: a plain part of 21845 bytes at offset 0 puts the next header at
        // 21853.
        off += 8 + stored;
    }
    EXPECT_EQ(payload.size(), off + 8) << "the payload length counts 8 bytes for the end marker";
    return out;
}

// REQUIRES: pass is shorter than wszPassword. The characters are copied without a terminator; the
// zeroed structure supplies it.
ENC_INFO Settings(const std::u16string& pass, uint16_t type = 1, uint8_t alg = 3) {
    ENC_INFO info{};
    std::memcpy(info.wszPassword, pass.data(), pass.size() * 2);
    info.usEncType = type;
    info.ucEncAlg = alg;
    return info;
}

// Packs the info word that decoding reads: method in the low 16 bits, encryption type from bit 16,
// algorithm from bit 24. BlockInfo(2, 1, 3) is 0x03010002.
DWORD BlockInfo(DWORD method, DWORD type, DWORD alg) { return method | type << 16 | alg << 24; }

// A block that compresses partly: text-like runs and random stretches.
Bytes MixedBlock(unsigned seed, DWORD len = kBlock) {
    // The fixed seed makes the block the same on every run. Stretches of 4096 bytes alternate, so
    // a 65536-byte block has 8 text stretches and 8 random ones.
    std::mt19937 rng(seed);
    Bytes b(len);
    for (DWORD i = 0; i < len; ++i)
        b[i] = (i / 4096) % 2 ? static_cast<BYTE>(rng()) : static_cast<BYTE>("abcabd"[i % 6]);
    return b;
}
Bytes RandomBlock(unsigned seed, DWORD len = kBlock) {
    std::mt19937 rng(seed);
    Bytes b(len);
    for (auto& c : b) c = static_cast<BYTE>(rng());
    return b;
}

// Encodes into a buffer with 1104 bytes to spare, then trims it. len goes in as the capacity and
// comes back as the payload's length; on failure the payload keeps its full untrimmed size.
bool Encode(CMultipleThreadEncCompressor& pool, const Bytes& block, Bytes* payload) {
    payload->assign(block.size() + 8 * 10 + 1024, 0);
    DWORD len = static_cast<DWORD>(payload->size());
    if (!pool.EncodeBlock(block.data(), static_cast<DWORD>(block.size()), payload->data(), &len)) return false;
    payload->resize(len);
    return true;
}

// The payload of a block cut into a part per worker, as older files hold it:
// every part encoded on its own, their records in block order, one end marker.
bool EncodeCut(CMultipleThreadEncCompressor& pool, const Bytes& block, DWORD workers, DWORD cipherBlock,
               Bytes* payload) {
    payload->clear();
    size_t at = 0;
    for (const DWORD length :
         CMultipleThreadEncCompressor::PartLengths(static_cast<DWORD>(block.size()), workers, cipherBlock)) {
        Bytes part;
        // Encodes the slice as if it were a block of its own, which yields a single record
        // followed by an end marker.
        if (!Encode(pool, Bytes(block.begin() + at, block.begin() + at + length), &part)) return false;
        // Leaves out the part's own 8-byte end marker; kept, it would stop the decoder after the
        // first part.
        payload->insert(payload->end(), part.begin(), part.end() - 8);
        at += length;
    }
    payload->insert(payload->end(), 8, 0);
    return true;
}

// len goes in as the destination's capacity and comes back as the bytes produced. The result is
// trimmed to that even when ok is 0, so a test can see how far a failed decode got.
Bytes Decode(CMultipleThreadEncCompressor& pool, const Bytes& payload, DWORD info, DWORD capacity, DWORD* ok) {
    Bytes out(capacity);
    DWORD len = capacity;
    *ok = pool.DecodeBlock(payload.data(), out.data(), &len, info, static_cast<DWORD>(payload.size()));
    out.resize(len);
    return out;
}

}  // namespace

TEST(EncCompressorTest, WorkerCountFollowsTheSetting) {
    EXPECT_EQ(1u, CMultipleThreadEncCompressor::WorkerCountFromSetting(0));
    EXPECT_EQ(3u, CMultipleThreadEncCompressor::WorkerCountFromSetting(3));
    EXPECT_EQ(8u, CMultipleThreadEncCompressor::WorkerCountFromSetting(8));
    EXPECT_EQ(8u, CMultipleThreadEncCompressor::WorkerCountFromSetting(12));
    // The setting is compared as unsigned, so -1 becomes the largest value and is capped at 8
    // instead of being raised to 1.
    EXPECT_EQ(8u, CMultipleThreadEncCompressor::WorkerCountFromSetting(0xFFFFFFFFu)) << "-1 in the file";

    // No BlockStore.ini beside this build: the processor count, at most 8.
    plat::ProcessorInfo info;
    plat::GetProcessorInfo(&info);
    CMultipleThreadEncCompressor pool;
    EXPECT_EQ(std::min<DWORD>(std::max<DWORD>(info.numberOfProcessors, 1), 8), pool.WorkerCount());
    EXPECT_EQ(8u, CMultipleThreadEncCompressor(20).WorkerCount());
    EXPECT_EQ(1u, CMultipleThreadEncCompressor(0).WorkerCount());
}

TEST(EncCompressorTest, ABlockIsOnePartAndAnOlderCutIsAsTheFormatSays) {
    using P = std::vector<DWORD>;
    // 65536 / 3 is 21845 with 1 left over, and the last part takes the remainder.
    EXPECT_EQ((P{21845, 21845, 21846}), CMultipleThreadEncCompressor::PartLengths(kBlock, 3, 0));
    // With a 16-byte cipher block the share is rounded down to a multiple of 16: 21845 becomes
    // 21840, and the last part takes 65536 - 2 * 21840 = 21856, itself a multiple of 16. Only a
    // block whose length is no multiple of 16 can then need padding, and only in its last part.
    EXPECT_EQ((P{21840, 21840, 21856}), CMultipleThreadEncCompressor::PartLengths(kBlock, 3, 16));
    EXPECT_EQ((P{kBlock}), CMultipleThreadEncCompressor::PartLengths(kBlock, 1, 16));
    EXPECT_EQ((P{9360, 9360, 9360, 9360, 9360, 9360, 9376}), CMultipleThreadEncCompressor::PartLengths(kBlock, 7, 16));

    // Random data stays plain (no encryption) or encrypt-only with no padding
    // (encryption): one record of the whole block whatever the worker count,
    // and a block cut as a three-worker writer cut it decodes as well.
    CMultipleThreadEncCompressor pool(3);
    ASSERT_TRUE(pool.InitCom(2));
    const Bytes block = RandomBlock(7);
    struct Case {
        bool encrypted;
        DWORD flags;
        P cut;
    };
    // The plain case has to come first: both cases share the pool, and after InitEnc it encrypts
    // whatever it encodes.
    for (const Case& c : {Case{false, 0, P{21845, 21845, 21846}}, Case{true, 2, P{21840, 21840, 21856}}}) {
        SCOPED_TRACE(c.encrypted);
        if (c.encrypted) {
            ASSERT_EQ(1u, pool.InitEnc(Settings(u"pw"), L"sfx"));
        }
        Bytes payload;
        ASSERT_TRUE(Encode(pool, block, &payload));
        auto recs = Records(payload);
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(kBlock, recs[0].stored);
        EXPECT_EQ(0u, recs[0].second) << "no padding";
        EXPECT_EQ(c.flags, recs[0].flags);
        EXPECT_EQ(8u + 8 + kBlock, payload.size());
        if (!c.encrypted) {
            EXPECT_EQ(0, std::memcmp(payload.data() + 8, block.data(), kBlock)) << "plain records hold the input bytes";
        }
        // The method given here has no effect on the result, since random data leaves no
        // compressed part to expand; the type and algorithm do matter, as they select the cipher.
        const DWORD info = c.encrypted ? BlockInfo(2, 1, 3) : BlockInfo(2, 0, 0);
        DWORD ok = 0;
        EXPECT_EQ(block, Decode(pool, payload, info, kBlock, &ok));
        EXPECT_EQ(1u, ok);

        ASSERT_TRUE(EncodeCut(pool, block, 3, c.encrypted ? 16 : 0, &payload));
        recs = Records(payload);
        ASSERT_EQ(3u, recs.size());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.cut[i], recs[i].stored);
            EXPECT_EQ(c.flags, recs[i].flags);
        }
        EXPECT_EQ(block, Decode(pool, payload, info, kBlock, &ok));
        EXPECT_EQ(1u, ok);
    }
}

TEST(EncCompressorTest, ZerosAreStoredAsCompressOnlyRecords) {
    CMultipleThreadEncCompressor pool(4);
    ASSERT_TRUE(pool.InitCom(2));
    const Bytes zeros(kBlock, 0);
    Bytes payload;
    ASSERT_TRUE(Encode(pool, zeros, &payload));
    // second is 1 because the part was compressed, flags 0 because it was not encrypted. The limit
    // of 200 bytes shows that 65536 zeros really were squeezed and not just marked so.
    for (const Record& r : Records(payload)) {
        EXPECT_EQ(1u, r.second);
        EXPECT_EQ(0u, r.flags);
        EXPECT_LT(r.stored, 200u);
    }
    DWORD ok = 0;
    EXPECT_EQ(zeros, Decode(pool, payload, BlockInfo(1, 0, 0), kBlock, &ok));
    EXPECT_EQ(1u, ok);
}

// Every worker count, every codec, with and without encryption: a block is
// one part and decodes to itself, as does the same block cut into a part per
// worker; the records say what was done to each part.
TEST(EncCompressorTest, EveryWorkerCountRoundTripsWithAndWithoutEncryption) {
    for (DWORD workers = 1; workers <= 8; ++workers) {
        for (bool enc : {false, true}) {
            CMultipleThreadEncCompressor pool(workers);
            ASSERT_EQ(workers, pool.WorkerCount());
            if (enc) {
                ASSERT_EQ(1u, pool.InitEnc(Settings(u"Passw0rd"), L"sx"));
            }
            // InitCom is called again on the same pool, so this also checks that the codec can
            // change between blocks while the encryption set up before stays in force.
            for (DWORD level : {0u, 1u, 9u}) {
                ASSERT_TRUE(pool.InitCom(level));
                const DWORD method = CompressMethodForLevel(level);
                for (unsigned seed : {1u, 2u}) {
                    const Bytes block = seed == 1 ? MixedBlock(workers) : RandomBlock(workers + 100);
                    Bytes payload;
                    ASSERT_TRUE(Encode(pool, block, &payload)) << workers << " " << level << " " << enc;
                    Bytes cut;
                    ASSERT_TRUE(EncodeCut(pool, block, workers, enc ? 16 : 0, &cut));
                    ASSERT_EQ(1u, Records(payload).size());
                    ASSERT_EQ(workers, Records(cut).size());
                    auto recs = Records(payload);
                    const auto cutRecs = Records(cut);
                    // Both payload shapes must obey the same record rules, so their records are
                    // checked in one loop.
                    recs.insert(recs.end(), cutRecs.begin(), cutRecs.end());
                    for (const Record& r : recs) {
                        if (enc) {
                            EXPECT_TRUE(r.flags == 2 || r.flags == 3);
                            // The cipher works on whole 16-byte blocks, so a compressed part of
                            // arbitrary length is padded before encryption and the padding is
                            // noted in second.
                            EXPECT_EQ(0u, r.stored % 16);
                            if (r.flags == 2) {
                                EXPECT_EQ(0u, r.second) << "uncompressed parts need no padding";
                            }
                            if (method == 0) {
                                EXPECT_EQ(2u, r.flags);
                            }
                        } else {
                            EXPECT_EQ(0u, r.flags);
                            if (method == 0) {
                                EXPECT_EQ(0u, r.second);
                            }
                        }
                    }
                    // Only the mixed block (seed 1) is sure to shrink; random data is stored at
                    // its full size plus headers.
                    if (method != 0 && seed == 1) {
                        EXPECT_LT(payload.size(), block.size());
                    }
                    for (const Bytes* p : {&payload, &cut}) {
                        DWORD ok = 0;
                        const Bytes back = Decode(pool, *p, BlockInfo(method, enc ? 1 : 0, enc ? 3 : 0), kBlock, &ok);
                        ASSERT_EQ(1u, ok) << workers << " " << level << " " << enc;
                        ASSERT_EQ(block, back);
                    }
                }
            }
        }
    }
}

TEST(EncCompressorTest, DecodingChecksEveryLengthAgainstThePayloadAndTheDestination) {
    CMultipleThreadEncCompressor pool(2);
    ASSERT_TRUE(pool.InitCom(2));
    const Bytes block = MixedBlock(3);
    Bytes payload;  // of two parts, as a two-worker writer cut it
    ASSERT_TRUE(EncodeCut(pool, block, 2, 0, &payload));
    const DWORD info = BlockInfo(1, 0, 0);
    // Starts at a value that is neither success nor failure, so a result that was not written
    // would show.
    DWORD ok = 9;

    // An empty payload (end marker first) succeeds with nothing produced.
    Bytes empty(8, 0);
    EXPECT_EQ(0u, Decode(pool, empty, info, kBlock, &ok).size());
    EXPECT_EQ(1u, ok);
    // Fewer than 8 bytes cannot be read.
    EXPECT_EQ(0u, Decode(pool, Bytes(4, 0), info, kBlock, &ok).size());
    EXPECT_EQ(0u, ok);

    // The payload cut inside its second record: only the first part is produced.
    const auto recs = Records(payload);
    // Keeps the first record whole (8 + its stored bytes), then the second header and half of the
    // second part. The second header is readable but promises more bytes than are left.
    Bytes cut(payload.begin(), payload.begin() + 8 + recs[0].stored + 8 + recs[1].stored / 2);
    Bytes got = Decode(pool, cut, info, kBlock, &ok);
    EXPECT_EQ(0u, ok);
    // Two workers cut 65536 into 32768 + 32768, so this is exactly the first part: what was
    // decoded before the error stays counted.
    EXPECT_EQ(32768u, got.size());
    // A stored length beyond the payload.
    Bytes lying = payload;
    // Overwrites the stored length of the first record, so the decode fails before anything is
    // produced. The value is still positive as a signed 32-bit number, which means a mere sign
    // check would not catch it.
    const DWORD huge = 0x7FFFFFF0;
    std::memcpy(lying.data(), &huge, 4);
    EXPECT_EQ(0u, Decode(pool, lying, info, kBlock, &ok).size());
    EXPECT_EQ(0u, ok);
    // A destination too small for the second part.
    got = Decode(pool, payload, info, 40000, &ok);
    EXPECT_EQ(0u, ok);
    EXPECT_EQ(32768u, got.size());
    // An unknown method.
    EXPECT_EQ(0u, Decode(pool, payload, BlockInfo(3, 0, 0), kBlock, &ok).size());
    EXPECT_EQ(0u, ok);
    // Plain records are copied whatever the method says.
    CMultipleThreadEncCompressor plainPool(2);
    ASSERT_TRUE(plainPool.InitCom(0));
    Bytes plainPayload;
    ASSERT_TRUE(Encode(plainPool, block, &plainPayload));
    EXPECT_EQ(block, Decode(plainPool, plainPayload, BlockInfo(0, 0, 0), kBlock, &ok));
    EXPECT_EQ(1u, ok);
}

TEST(EncCompressorTest, EncodingIntoAShortDestinationFailsWithoutWriting) {
    CMultipleThreadEncCompressor pool(3);
    ASSERT_TRUE(pool.InitCom(0));
    const Bytes block = RandomBlock(5);
    // A plain payload of this block needs 8 + 65536 + 8 = 65552 bytes and the buffer has 65551.
    // The 0xEE fill makes any stray write visible.
    Bytes dest(kBlock + 8 + 7, 0xEE);  // one byte short
    DWORD len = static_cast<DWORD>(dest.size());
    EXPECT_FALSE(pool.EncodeBlock(block.data(), kBlock, dest.data(), &len));
    EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](BYTE b) { return b == 0xEE; }));
    // One more byte is an exact fit and must be enough. The vector may move here, which is why
    // data() is asked for again below.
    dest.push_back(0xEE);
    len = static_cast<DWORD>(dest.size());
    EXPECT_TRUE(pool.EncodeBlock(block.data(), kBlock, dest.data(), &len));
    EXPECT_EQ(dest.size(), len);
}

// Blocks the image never writes but the pool accepts: shorter than one byte
// (or cipher block) per worker, and a last part that needs padding.
TEST(EncCompressorTest, OddBlockSizesRoundTrip) {
    for (bool enc : {false, true}) {
        CMultipleThreadEncCompressor pool(8);
        ASSERT_TRUE(pool.InitCom(1));
        if (enc) {
            ASSERT_EQ(1u, pool.InitEnc(Settings(u"odd"), nullptr));
        }
        // 0 gives a payload with only the end marker, 1 and 5 are below both the worker count and
        // a cipher block, and 4099 is 3 bytes past a multiple of 16, so its encrypted form needs
        // padding.
        for (DWORD len : {0u, 1u, 5u, 100u, 1000u, 4099u}) {
            const Bytes block = RandomBlock(len, len);
            Bytes payload;
            ASSERT_TRUE(Encode(pool, block, &payload)) << len << " " << enc;
            // A stored length of 0 would read as the end marker and hide whatever follows it.
            for (const Record& r : Records(payload)) EXPECT_NE(0u, r.stored);
            DWORD ok = 0;
            // The 64 spare bytes keep the destination from being empty for length 0; the
            // comparison below still demands the exact length.
            const Bytes back = Decode(pool, payload, BlockInfo(2, enc ? 1 : 0, enc ? 3 : 0), len + 64, &ok);
            EXPECT_EQ(1u, ok) << len << " " << enc;
            EXPECT_EQ(block, back) << len << " " << enc;
        }
    }
}

TEST(EncCompressorTest, BlocksOfAnotherPairAndPassPhraseDecodeOnlyWithTheirPassPhrase) {
    CMultipleThreadEncCompressor writer(4), reader(4);
    ASSERT_TRUE(writer.InitCom(0));
    ASSERT_TRUE(reader.InitCom(0));
    ASSERT_EQ(1u, writer.InitEnc(Settings(u"pw", 7, 2), L"sfx"));
    ASSERT_EQ(1u, reader.InitEnc(Settings(u"pw", 1, 3), L"sfx"));
    const Bytes block = RandomBlock(8);
    Bytes payload;
    ASSERT_TRUE(Encode(writer, block, &payload));
    DWORD ok = 0;
    // The info word names the writer's type and algorithm, not the reader's own. The reader makes
    // a second cipher for that pair from its own pass phrase, hence the count of 2 below.
    EXPECT_EQ(block, Decode(reader, payload, BlockInfo(0, 7, 2), kBlock, &ok));
    EXPECT_EQ(1u, ok);
    EXPECT_EQ(2u, reader.EncryptObject()->CipherCount());

    CMultipleThreadEncCompressor wrong(4);
    ASSERT_TRUE(wrong.InitCom(0));
    ASSERT_EQ(1u, wrong.InitEnc(Settings(u"pX", 7, 2), L"sfx"));
    // Only the content is compared. The parts are encrypted but not compressed, so there is no
    // compressed stream whose damage would reveal the wrong key, and ok is not tested.
    EXPECT_NE(block, Decode(wrong, payload, BlockInfo(0, 7, 2), kBlock, &ok));
}

TEST(EncCompressorTest, RawCipherKeepsAValidationBlockAt256Bytes) {
    CMultipleThreadEncCompressor pool(2);
    // Taken after the pool is made, so the constructor's own log line is not part of the text
    // searched below.
    const size_t mark = BsLogText().size();
    BYTE buf[256];
    DWORD len = 256;
    EXPECT_FALSE(pool.RawEncrypt(buf, 256, buf, &len));
    EXPECT_FALSE(pool.RawDecrypt(buf, 256, buf, &len, 1, 3));
    EXPECT_EQ(0u, pool.InitEnc(Settings(u"pw", 0, 3), nullptr)) << "type 0 makes no cipher";
    // The failed InitEnc must leave the pool as it was, without a cipher, so raw encryption is
    // still refused.
    EXPECT_FALSE(pool.RawEncrypt(buf, 256, buf, &len));
    const std::wstring log = BsLogSince(mark);
    EXPECT_NE(std::wstring::npos, log.find(L"CMultipleThreadEncCompressor::RawEncrypt(")) << log;
    // The search begins at the closing parenthesis, leaving whatever the message prints between
    // the parentheses unchecked.
    EXPECT_NE(std::wstring::npos, log.find(L"):Encrypt instance not init!"));
    EXPECT_NE(std::wstring::npos, log.find(L"):Decrypt instance not init!"));
    EXPECT_NE(std::wstring::npos, log.find(L"CMultipleThreadEncCompressor::InitEnc: Failed to init Enc info!"));

    ASSERT_EQ(1u, pool.InitEnc(Settings(u"pw", 1, 3), L"sfx"));
    Bytes plain = RandomBlock(9, 256), cipher(256), back(256);
    len = 256;
    ASSERT_TRUE(pool.RawEncrypt(plain.data(), 256, cipher.data(), &len));
    EXPECT_EQ(256u, len);
    len = 256;
    ASSERT_TRUE(pool.RawDecrypt(cipher.data(), 256, back.data(), &len, 1, 3));
    EXPECT_EQ(plain, back);
}

TEST(EncCompressorTest, TheConstructorLogsTheWorkerCount) {
    const size_t mark = BsLogText().size();
    { CMultipleThreadEncCompressor pool(5); }
    EXPECT_NE(std::wstring::npos,
              BsLogSince(mark).find(L"CMultipleThreadEncCompressor::CMultipleThreadEncCompressor: The compressing "
                                    L"threads count is set to 5"));
}

// A batch left running on the workers: the caller goes on, any other call
// of the pool waits for the batch first, and the batch's payloads are those
// EncodeBlocks gives.
TEST(EncCompressorTest, ABatchLeftRunningEndsBeforeAnyOtherCallAndGivesEncodeBlocksPayloads) {
    constexpr DWORD kCount = 24;
    Bytes blocks;
    for (DWORD i = 0; i < kCount; ++i) {
        const Bytes b = i % 3 == 2 ? RandomBlock(70 + i) : MixedBlock(70 + i);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    for (DWORD workers : {0u, 1u, 4u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        CMultipleThreadEncCompressor pool(workers);
        ASSERT_TRUE(pool.InitCom(9));
        auto encodeAll = [&](bool begin, std::vector<Bytes>* payloads) {
            // Sized before the addresses are collected: dests points into these vectors, so none
            // of them may be resized until the batch has ended.
            payloads->assign(kCount, Bytes(2 * kBlock));
            std::vector<BYTE*> dests;
            std::vector<DWORD> lengths(kCount, 2 * kBlock);
            for (auto& p : *payloads) dests.push_back(p.data());
            // An array of bool, because std::vector<bool> packs its elements and has no bool* to
            // hand to the pool.
            std::unique_ptr<bool[]> ok(new bool[kCount]);
            if (!begin) {
                pool.EncodeBlocks(blocks.data(), kBlock, kCount, dests.data(), lengths.data(), ok.get());
            } else {
                pool.BeginEncodeBlocks(blocks.data(), kBlock, kCount, dests.data(), lengths.data(), ok.get());
                // Another call while the batch runs: it waits, then does its own work.
                Bytes one;
                // Uses a payload buffer of its own, so it shares nothing with the running batch
                // except the pool and the source blocks, which both only read.
                EXPECT_TRUE(Encode(pool, Bytes(blocks.begin(), blocks.begin() + kBlock), &one));
                pool.EndEncodeBlocks();
                pool.EndEncodeBlocks();  // nothing left to wait for
            }
            // ok and lengths are filled in by the workers, so they may be read only after
            // EndEncodeBlocks.
            for (DWORD i = 0; i < kCount; ++i) {
                EXPECT_TRUE(ok[i]) << i;
                (*payloads)[i].resize(lengths[i]);
            }
        };
        std::vector<Bytes> together, begun;
        encodeAll(false, &together);
        encodeAll(true, &begun);
        EXPECT_TRUE(together == begun);
    }
    // A pool destroyed with a batch still running waits for it.
    std::vector<Bytes> payloads(kCount, Bytes(2 * kBlock));
    std::vector<BYTE*> dests;
    std::vector<DWORD> lengths(kCount, 2 * kBlock);
    for (auto& p : payloads) dests.push_back(p.data());
    std::unique_ptr<bool[]> ok(new bool[kCount]);
    {
        // The pool lives in an inner scope while the buffers, lengths and ok are declared outside
        // it. The workers can therefore write to them until the destructor returns, and the
        // results can be checked afterwards.
        CMultipleThreadEncCompressor pool(4);
        ASSERT_TRUE(pool.InitCom(9));
        pool.BeginEncodeBlocks(blocks.data(), kBlock, kCount, dests.data(), lengths.data(), ok.get());
    }
    for (DWORD i = 0; i < kCount; ++i) EXPECT_TRUE(ok[i]) << i;
}

// Many blocks at once: every block is encoded by one worker into the payload
// EncodeBlock makes of it (one part), whatever the worker count, never larger
// than the block cut into a part per worker; the batch decode gives every
// block back from either kind of payload (stored files hold both), and a
// payload that does not decode fails alone.
TEST(EncCompressorTest, ABatchEncodesEveryBlockAsEncodeBlockDoesAndDecodesEveryCutAtOnce) {
    constexpr DWORD kCount = 11;  // not a multiple of any worker count
    Bytes blocks;
    for (DWORD i = 0; i < kCount; ++i) {
        const Bytes b = i % 3 == 2 ? RandomBlock(40 + i) : MixedBlock(40 + i);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    // Each combination goes through the same three steps: encode all blocks as a batch, rebuild
    // each one singly and cut, then decode a mixture of both shapes in a single call.
    for (const bool encrypted : {false, true}) {
        for (DWORD workers : {0u, 1u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, encrypted " << encrypted);
            CMultipleThreadEncCompressor pool(workers);
            ASSERT_TRUE(pool.InitCom(9));
            if (encrypted) {
                ASSERT_EQ(1u, pool.InitEnc(Settings(u"batch"), nullptr));
            }
            std::vector<Bytes> payloads(kCount, Bytes(2 * kBlock));
            std::vector<BYTE*> dests;
            std::vector<DWORD> lengths(kCount, 2 * kBlock);
            for (auto& p : payloads) dests.push_back(p.data());
            bool ok[kCount];
            pool.EncodeBlocks(blocks.data(), kBlock, kCount, dests.data(), lengths.data(), ok);
            // Odd blocks are decoded from the payload cut into a part per worker.
            std::vector<Bytes> cuts(kCount);
            for (DWORD i = 0; i < kCount; ++i) {
                ASSERT_TRUE(ok[i]) << i;
                payloads[i].resize(lengths[i]);
                EXPECT_EQ(1u, Records(payloads[i]).size()) << i;
                const Bytes block(blocks.begin() + i * kBlock, blocks.begin() + (i + 1) * kBlock);
                Bytes one;
                ASSERT_TRUE(Encode(pool, block, &one));
                // A pool asked for 0 workers runs with one, so the cut must use at least 1 as
                // well.
                ASSERT_TRUE(EncodeCut(pool, block, std::max<DWORD>(workers, 1), encrypted ? 16 : 0, &cuts[i]));
                // Byte-for-byte equality is asked only of unencrypted payloads; encrypted ones are
                // checked through their record count and the round trip.
                if (!encrypted) {
                    EXPECT_EQ(one, payloads[i]) << "EncodeBlock's payload, block " << i;
                    EXPECT_LE(payloads[i].size(), cuts[i].size()) << i;
                }
            }
            // A damaged payload among them.
            Bytes broken = payloads[4];
            // Offset 20 lies 12 bytes into the first part, behind its 8-byte header, so the
            // lengths stay valid and only the compressed data is damaged. Block 4 is a mixed one
            // (4 % 3 is 1), so its part is compressed.
            broken[20] ^= 0xFF;
            std::vector<const BYTE*> in;
            std::vector<DWORD> inLens, infos;
            std::vector<Bytes> out(kCount, Bytes(kBlock));
            std::vector<BYTE*> outs;
            // outLens goes in as each destination's capacity. results starts at 7, neither success
            // nor failure, so an entry the batch skipped would show.
            std::vector<DWORD> outLens(kCount, kBlock), results(kCount, 7);
            for (DWORD i = 0; i < kCount; ++i) {
                // Odd blocks use the cut payload, block 4 the damaged one when not encrypted, the
                // rest the batch's own. All three choices are existing vectors of one type, so the
                // reference binds to the chosen one without a copy and the stored address stays
                // valid after this pass.
                const Bytes& payload = i % 2 ? cuts[i] : i == 4 && !encrypted ? broken : payloads[i];
                in.push_back(payload.data());
                inLens.push_back(static_cast<DWORD>(payload.size()));
                infos.push_back(encrypted ? BlockInfo(1, 1, 3) : 1u);
                outs.push_back(out[i].data());
            }
            pool.DecodeBlocks(in.data(), inLens.data(), infos.data(), kCount, outs.data(), outLens.data(),
                              results.data());
            for (DWORD i = 0; i < kCount; ++i) {
                // The neighbours of the damaged payload are still checked in full, which shows
                // that one failure neither stops the batch nor spills into another block's output.
                if (i == 4 && !encrypted) {
                    ASSERT_EQ(1u, Records(broken)[0].second) << "the damage is in a compressed part";
                    EXPECT_EQ(0u, results[i]) << "a damaged compressed part does not decode";
                    continue;
                }
                EXPECT_EQ(1u, results[i]) << i;
                EXPECT_EQ(kBlock, outLens[i]);
                EXPECT_EQ(0, std::memcmp(out[i].data(), blocks.data() + i * kBlock, kBlock)) << i;
            }
        }
    }
}
