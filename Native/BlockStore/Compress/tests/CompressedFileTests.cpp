/*
 * Stores whole files in the chunked compressed format and expands them again, through
 * CMPR::CompressTo and CMPR::UncompressTo on files in a temporary folder. A stored file is a row
 * of chunks, each with a 12-byte header of signature, length and flags; a header with zero length
 * and flags ends it, and zeros pad it to a full sector. The fixture's Compress and Expand open the
 * handles and pass the result code on, while Chunks reads the layout without the code under test.
 * Other tests damage the file, shorten the source or make writes fail, and look at the code that
 * comes back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Compress/tests/TestBytes.h"
#include "Compress/BlockCodec.h"
#include "Compress/CachedFile.h"
#include "FaultFs.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "SectorSize.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using Bytes = std::vector<BYTE>;
using bs_test::RandomBytes;

// 2 MiB, the most source bytes one chunk covers and also the largest length a chunk header may
// carry.
constexpr DWORD kChunk = 2097152;

// A pattern of period 251, changed every 4096 bytes, with the low bit flipped in about a third of
// the bytes. It shrinks well without being trivial: for i = 5000 the value is 231 ^ 1 = 230, or
// 231 when the bit is flipped.
Bytes Compressible(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i % 251) ^ ((i / 4096) & 0xF) ^ (rng() % 3 == 0 ? 1 : 0));
    return v;
}

// Copies the bytes because a header can start at any offset, chunk lengths being arbitrary, so the
// field may not be aligned. The caller must make sure that at + 4 lies within the buffer.
uint32_t U32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The length counts the bytes as stored in the file, not the source bytes they stand for. Flags 1
// marks a zlib stream, 0 data stored as it is; dataAt is the file offset just behind the header.
struct Chunk {
    uint32_t length, flags;
    size_t dataAt;
};

// Walks the chunks of a compressed file up to (and without) its end header.
std::vector<Chunk> Chunks(const Bytes& file, size_t* endAt) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at + 12 <= file.size()) {
        EXPECT_EQ(std::memcmp(file.data() + at, "CMPR", 4), 0) << at;
        const uint32_t len = U32(file, at + 4), flags = U32(file, at + 8);
        // Only both fields at zero mean the end. endAt is set on this path alone, so callers start
        // it at 0; the padding that follows is not looked at.
        if (len == 0 && flags == 0) {
            *endAt = at;
            return out;
        }
        out.push_back({len, flags, at + 12});
        // Moves on by at least the 12 header bytes, so the walk ends even when a signature was
        // wrong and only reported.
        at += 12 + len;
    }
    ADD_FAILURE() << "no end header";
    return out;
}

class CompressedFileTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = nox_test::MakeTempFolder("cmpr"); }
    // The sector size override is not part of the fixture, so it would carry over into the next
    // test if it were not put back to 0 here.
    void TearDown() override { plat::SetSectorSizeOverride(0); }

    std::wstring PathOf(const std::string& name) const { return plat::FromUtf8(folder_ + "/" + name); }

    // The ASSERT leaves only this helper; the calling test goes on after a failed write.
    void WriteHost(const std::wstring& path, const Bytes& bytes) {
        ASSERT_EQ(plat::WriteFileAtomicBytes(path, bytes.data(), bytes.size()), 0u);
    }
    // Uses EXPECT because ASSERT needs a function that returns void; a failed read is reported and
    // the bytes read so far, if any, are returned.
    Bytes ReadHost(const std::wstring& path) {
        std::string s;
        EXPECT_EQ(plat::ReadWholeFile(path, &s), 0u);
        return Bytes(s.begin(), s.end());
    }

    // Stores source into a new image-side file, through an unbuffered handle.
    int Compress(const Bytes& source, const std::wstring& target, uint64_t* written, DWORD targetFlags = 0) {
        const std::wstring src = PathOf("source.bin");
        WriteHost(src, source);
        CQxFile in(QxOpenFile(src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        // Unbuffered writes must cover whole sectors, which is why the stored file has to be
        // padded at its end.
        CQxFile out(QxOpenFile(target, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING | targetFlags));
        EXPECT_TRUE(in.IsValid() && out.IsValid());
        // Both handles go out of scope on return, before a test reads the target back.
        return CMPR::CompressTo(target.c_str(), in.Get(), source.size(), out.Get(), written);
    }
    // The offset at is where the stream starts in the file and must lie on a sector boundary, as
    // the source handle is unbuffered. The target is opened with buffering because an expanded
    // file can have any length.
    int Expand(const std::wstring& compressed, const std::wstring& target, uint64_t* written, LONGLONG at = 0) {
        CQxFile in(QxOpenFile(compressed, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING));
        CQxFile out(QxOpenFile(target, GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
        EXPECT_TRUE(in.IsValid() && out.IsValid());
        EXPECT_TRUE(QxSeekFile(in.Get(), at, nullptr, FILE_BEGIN));
        return CMPR::UncompressTo(compressed.c_str(), in.Get(), out.Get(), written, FALSE);
    }

    std::string folder_;
};

}  // namespace

TEST_F(CompressedFileTest, OneByteOverTwoMegabytesMakesTwoChunksAndTheFirstInflatesWithPython) {
    const Bytes source = Compressible(kChunk + 1, 1);
    const std::wstring image = PathOf("image.cmpr");
    uint64_t written = 0;
    ASSERT_EQ(Compress(source, image, &written), 0);
    const Bytes file = ReadHost(image);
    // The count covers headers and padding too, not just the chunk data.
    EXPECT_EQ(written, file.size());
    size_t endAt = 0;
    const auto chunks = Chunks(file, &endAt);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].flags, 1u);
    EXPECT_LT(chunks[0].length, kChunk);
    // The chunk's length field is then the source length itself, 1, and the byte follows
    // unchanged.
    EXPECT_EQ(chunks[1].flags, 0u);  // a single byte does not shrink
    EXPECT_EQ(chunks[1].length, 1u);
    EXPECT_EQ(file[chunks[1].dataAt], source[kChunk]);
    const DWORD sector = GetMediaSectorSize(image);
    EXPECT_EQ(file.size() % sector, 0u);
    // Rounds the end of the end header up to a full sector: with 512-byte sectors an end at 1300
    // gives (1300 + 511) / 512 = 3 sectors, or 1536 bytes.
    EXPECT_EQ(file.size(), (endAt + 12 + sector - 1) / sector * sector);

    // An outside reader: Python's zlib inflates the first chunk to the first 2 MiB.
    const std::string deflated = folder_ + "/chunk0.z", inflated = folder_ + "/chunk0.raw";
    // The data without its header must be a complete zlib stream of its own, since zlib.decompress
    // rejects one that has no proper end.
    const Bytes chunkData(file.begin() + chunks[0].dataAt, file.begin() + chunks[0].dataAt + chunks[0].length);
    WriteHost(plat::FromUtf8(deflated), chunkData);
    // The skip ends the test at this point; the checks of the chunk layout have already run.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    const std::string command =
        "/usr/bin/python3 -c \"import sys,zlib; "
        "open(sys.argv[2],'wb').write(zlib.decompress(open(sys.argv[1],'rb').read()))\" '" +
        deflated + "' '" + inflated + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes pythonOut = ReadHost(plat::FromUtf8(inflated));
    ASSERT_EQ(pythonOut.size(), kChunk);
    EXPECT_TRUE(std::equal(pythonOut.begin(), pythonOut.end(), source.begin()));

    // And the whole file expands back.
    const std::wstring back = PathOf("back.bin");
    uint64_t expanded = 0;
    ASSERT_EQ(Expand(image, back, &expanded), 0);
    EXPECT_EQ(expanded, source.size());
    EXPECT_EQ(ReadHost(back), source);
}

TEST_F(CompressedFileTest, EmptySourceIsOneEndHeaderPaddedToASector) {
    // Two sector sizes show that the padding follows the sector size in force and is not a fixed
    // amount.
    for (DWORD sector : {512u, 4096u}) {
        plat::SetSectorSizeOverride(sector);
        const std::wstring image = PathOf("empty" + std::to_string(sector));
        uint64_t written = 0;
        ASSERT_EQ(Compress(Bytes(), image, &written), 0);
        const Bytes file = ReadHost(image);
        ASSERT_EQ(file.size(), sector);
        EXPECT_EQ(written, sector);
        EXPECT_EQ(std::memcmp(file.data(), "CMPR\0\0\0\0\0\0\0\0", 12), 0);
        EXPECT_TRUE(std::all_of(file.begin() + 12, file.end(), [](BYTE b) { return b == 0; }));
        // Starts at 99 so that the 0 expected below must have been written by the call.
        uint64_t expanded = 99;
        const std::wstring back = PathOf("empty.back");
        ASSERT_EQ(Expand(image, back, &expanded), 0);
        EXPECT_EQ(expanded, 0u);
        EXPECT_TRUE(ReadHost(back).empty());
    }
}

TEST_F(CompressedFileTest, RandomDataIsStoredAsIs) {
    const Bytes source = RandomBytes(kChunk + 5000, 2);
    const std::wstring image = PathOf("random.cmpr");
    uint64_t written = 0;
    ASSERT_EQ(Compress(source, image, &written), 0);
    const Bytes file = ReadHost(image);
    size_t endAt = 0;
    const auto chunks = Chunks(file, &endAt);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].flags, 0u);
    // A chunk that does not shrink keeps its full length, so the file grows by no more than
    // headers and padding.
    EXPECT_EQ(chunks[0].length, kChunk);
    EXPECT_EQ(chunks[1].flags, 0u);
    EXPECT_EQ(chunks[1].length, 5000u);
    EXPECT_EQ(std::memcmp(file.data() + chunks[0].dataAt, source.data(), kChunk), 0);
}

TEST_F(CompressedFileTest, StoredAtAnOffsetOfA4kSectorImageAndReadBack) {
    plat::SetSectorSizeOverride(4096);
    // Three full chunks and a short one of 777 bytes, so chunk headers fall on offsets that have
    // nothing to do with sectors.
    const Bytes source = Compressible(3 * kChunk + 777, 3);
    const std::wstring image = PathOf("offset.cmpr");
    const std::wstring src = PathOf("source.bin");
    WriteHost(src, source);
    uint64_t written = 0;
    {
        CQxFile in(QxOpenFile(src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        CQxFile out(QxOpenFile(image, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING));
        ASSERT_TRUE(QxIsEmulated(out.Get()));
        // The table follows the image's data at a sector boundary.
        const Bytes head(16384, 0x5A);
        DWORD n = 0;
        // Writes four whole sectors, as the unbuffered handle demands, and leaves the file
        // position at 16384. CompressTo stores from the current position on.
        ASSERT_TRUE(QxWriteFile(out.Get(), head.data(), 16384, &n));
        ASSERT_EQ(CMPR::CompressTo(image.c_str(), in.Get(), source.size(), out.Get(), &written), 0);
    }
    const Bytes file = ReadHost(image);
    // The count holds only what CompressTo wrote, so the 16384 bytes in front have to be added.
    EXPECT_EQ(file.size(), 16384 + written);
    EXPECT_EQ(file[0], 0x5A);
    const std::wstring back = PathOf("offset.back");
    uint64_t expanded = 0;
    // The same offset is needed again for reading: the stream does not start at the beginning of
    // the file, where only 0x5A bytes stand.
    ASSERT_EQ(Expand(image, back, &expanded, 16384), 0);
    EXPECT_EQ(ReadHost(back), source);
}

TEST_F(CompressedFileTest, DamagedFilesDoNotExpand) {
    const Bytes source = Compressible(kChunk + 100, 4);
    const std::wstring image = PathOf("good.cmpr");
    uint64_t written = 0;
    ASSERT_EQ(Compress(source, image, &written), 0);
    const Bytes good = ReadHost(image);
    size_t endAt = 0;
    const auto chunks = Chunks(good, &endAt);
    ASSERT_EQ(chunks.size(), 2u);
    uint64_t out = 0;

    Bytes badSig = good;
    badSig[0] = 'X';
    WriteHost(PathOf("badsig"), badSig);
    EXPECT_EQ(Expand(PathOf("badsig"), PathOf("o1"), &out), -1);

    Bytes tooLong = good;
    // One more than a chunk may hold. The length sits at offset 4, right after the signature, and
    // must be refused before so many bytes are read into a chunk's space.
    const uint32_t huge = kChunk + 1;
    std::memcpy(tooLong.data() + 4, &huge, 4);
    WriteHost(PathOf("toolong"), tooLong);
    EXPECT_EQ(Expand(PathOf("toolong"), PathOf("o2"), &out), -1);

    // Cut off before the end header, at several places.
    for (size_t cut : {size_t{5}, size_t{12}, chunks[0].dataAt + 100, chunks[1].dataAt, endAt, endAt + 6}) {
        // The cuts fall inside the first header, right after it, in its data, after the second
        // header, before the end header and in the middle of it. At endAt all the data is there,
        // yet without an end header the file must not pass as complete.
        const Bytes shortFile(good.begin(), good.begin() + cut);
        WriteHost(PathOf("cut"), shortFile);
        EXPECT_NE(Expand(PathOf("cut"), PathOf("o3"), &out), 0) << cut;
    }

    Bytes corrupt = good;
    // Chunk 0 is a zlib stream, so changed bytes break either its codes or its checksum. A chunk
    // stored as it is would offer no such check.
    corrupt[chunks[0].dataAt + 50] ^= 0xFF;
    corrupt[chunks[0].dataAt + 51] ^= 0xFF;
    WriteHost(PathOf("corrupt"), corrupt);
    EXPECT_NE(Expand(PathOf("corrupt"), PathOf("o4"), &out), 0);
}

TEST_F(CompressedFileTest, CachedFileRefusesTheWrongDirection) {
    const std::wstring path = PathOf("dir.bin");
    WriteHost(path, Bytes(100, 1));
    // Opened for both reading and writing, so a refusal below comes from the direction given to
    // the cached file and not from the rights of the handle.
    CQxFile f(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0));
    BYTE b[10] = {};
    DWORD n = 7;
    {
        CCachedFile reader(path.c_str(), f.Get(), TRUE, TRUE);
        ASSERT_TRUE(reader.IsValid());
        // n starts at 7, so the 0 checked next shows that a refused call still sets the count.
        EXPECT_FALSE(reader.Write(b, 10, &n));
        EXPECT_EQ(n, 0u);
        ASSERT_TRUE(reader.Read(b, 10, &n));
        EXPECT_EQ(n, 10u);
        // Asked for more than the file holds: what is there, then nothing.
        Bytes rest(500);
        ASSERT_TRUE(reader.Read(rest.data(), 500, &n));
        EXPECT_EQ(n, 90u);
        // The end of the file is no error: the call succeeds with a count of 0, so a reader has to
        // look at n as well as at the result.
        ASSERT_TRUE(reader.Read(rest.data(), 500, &n));
        EXPECT_EQ(n, 0u);
    }
    {
        CCachedFile writer(path.c_str(), f.Get(), FALSE, TRUE);
        EXPECT_FALSE(writer.Read(b, 10, &n));
    }
}

TEST_F(CompressedFileTest, AFullDiskFailsTheStoreWithItsCode) {
    // Random data is stored at full size, so the image side really has more than 2 MiB to write.
    const Bytes source = RandomBytes(kChunk + 10, 5);
    const std::wstring src = PathOf("source.bin");
    WriteHost(src, source);
    // Put in place only after the source has been written, so that setup does not go through the
    // faults.
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    for (uint64_t nth : {1u, 2u}) {
        const std::wstring image = PathOf("full.cmpr");
        CQxFile in(QxOpenFile(src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        CQxFile out(QxOpenFile(image, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING));
        // Fails one write, first the first and then the second, so the store has to check more
        // than its opening write. The path filter leaves the source file alone.
        faults.InjectFault({.first = nth,
                            .count = 1,
                            .error = ERROR_DISK_FULL,
                            .ops = nox_test::kOpWrite,
                            .pathContains = L"full.cmpr"});
        uint64_t written = 0;
        EXPECT_EQ(CMPR::CompressTo(image.c_str(), in.Get(), source.size(), out.Get(), &written),
                  static_cast<int>(ERROR_DISK_FULL))
            << nth;
        // Cleared before the next round, which starts with a new empty image because of
        // CREATE_ALWAYS.
        faults.ClearFaults();
    }
    // The expanding side: a target that cannot take the data.
    const std::wstring image = PathOf("ok.cmpr");
    {
        CQxFile in(QxOpenFile(src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        CQxFile out(QxOpenFile(image, GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
        uint64_t written = 0;
        ASSERT_EQ(CMPR::CompressTo(image.c_str(), in.Get(), source.size(), out.Get(), &written), 0);
    }
    // Set after the image was stored without faults, and limited to the target's name, so reading
    // the image still works and only the expanded side fails.
    faults.FailWrites(ERROR_DISK_FULL, L"expanded.bin");
    uint64_t out = 0;
    EXPECT_EQ(Expand(image, PathOf("expanded.bin"), &out), static_cast<int>(ERROR_DISK_FULL));
    faults.ClearFaults();
}

TEST_F(CompressedFileTest, ASourceShorterThanAnnouncedFails) {
    const std::wstring src = PathOf("short.bin");
    WriteHost(src, Compressible(1000, 6));
    CQxFile in(QxOpenFile(src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    const std::wstring image = PathOf("short.cmpr");
    CQxFile out(QxOpenFile(image, GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
    uint64_t written = 0;
    // 5000 bytes are announced and only 1000 exist. No system call has failed, so the result is -1
    // instead of a system error code.
    EXPECT_EQ(CMPR::CompressTo(image.c_str(), in.Get(), 5000, out.Get(), &written), -1);
}
