// The disk file readers through their factory: random chains of both formats
// (full and incrementals, encrypted and not) read back equal to the raw disk
// of every session; files of an outside VHD writer; the bitmap, range and
// read operations against each other; damaged and cut files refused with
// their codes.
#include <sys/wait.h>

#include <cstdio>

#include "BlockStoreExports.h"
#include "ReaderTestSupport.h"
#include "Readers/DynVHD2File.h"
#include "Readers/DynVHDFile.h"
#include "Readers/ReaderCommon.h"
#include "ShellCommands.h"
#include "Vhd/VhdHelpers.h"

using namespace reader_test;

namespace {

// A 64-bit unit, so products such as 24 * kMiB + 8192 (25,174,016 bytes) are worked out in 64 bits
// before they become disk sizes.
constexpr uint64_t kMiB = 1ull << 20;

std::string Host(const std::wstring& path) { return plat::ToUtf8(path); }

// Overwrites bytes in place without shortening the file, so writing a saved copy back at offset 0
// undoes earlier damage, and writing at the end adds to the file. The ASSERT macros return from
// this helper alone: after a failure here the calling test is marked failed but runs on.
void Patch(const std::wstring& path, uint64_t offset, const void* bytes, size_t n) {
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(0u, plat::WriteAll(*f, offset, bytes, n));
}

// Drops everything behind size. Nothing is kept of the tail, so a test that needs it again must
// have read the file first.
void Cut(const std::wstring& path, uint64_t size) {
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(0u, f->SetSize(size));
}

// Returns a value, so it can't use the ASSERT macros, which need a void function; a failed query
// is recorded and the test goes on with whatever n holds.
uint64_t FileSize(const std::wstring& path) {
    uint64_t n = 0;
    EXPECT_EQ(0u, plat::GetFileSize64(path, &n));
    return n;
}


// Holds no state: the test body builds its chain from the parameter, and the seed there makes the
// same extents come out on each run.
class ReaderChains : public ::testing::TestWithParam<ChainCase> {};

// Every session of a random chain reads, through the readers of its files
// alone, equal to the raw disk it was written to show; the bitmap, the range
// query and the range read agree on which sectors each file holds.
TEST_P(ReaderChains, EverySessionReadsEqualToItsRawDisk) {
    const ChainCase& c = GetParam();
    // Three incrementals on top of the full disk give the four sessions checked next.
    const Chain chain = MakeChain(c.format, c.encrypted, c.diskSize, 3, c.seed);
    ASSERT_EQ(4u, chain.sessions.size());
    for (size_t s = 0; s < chain.sessions.size(); ++s) {
        SCOPED_TRACE("session " + std::to_string(s + 1));
        DWORD rc = 0;
        ReaderPtr r = OpenReader(chain.sessions[s].path, chain.Encryption(), &rc);
        ASSERT_EQ(0u, rc);
        // Session 0 is the full disk and the later ones are its descendants, so a VHD chain must
        // show type 3 (dynamic) once and then type 4 (differencing); the native format has its own
        // pair of values.
        const DWORD expectType =
            c.format == Format::Native ? (s == 0 ? kVhdFileNative : kVhdFileNativeDiff) : (s == 0 ? 3u : 4u);
        EXPECT_EQ(expectType, r->GetDiskType());
        EXPECT_EQ(c.format == Format::Native ? 2u : 1u, r->GetFormat());
        ULONGLONG size = 0;
        EXPECT_EQ(0u, r->GetSize(&size));
        EXPECT_EQ(c.diskSize, size);
        DWORD id = 0;
        EXPECT_EQ(0u, r->GetDiskID(&id));
        // The ID comes from the file name: SessionDisk calls each session's file disk0000000007,
        // whatever its folder.
        EXPECT_EQ(7u, id);
        // Lays files 0 to s over each other, so a sector that session s did not write must come
        // from an older file or be zero.
        EXPECT_EQ(chain.sessions[s].raw, ReadThroughReaders(chain, s));

        // The range query and the range read list the runs the bitmap sets.
        const std::vector<bool> own = OwnSectors(*r, c.diskSize);
        // Both maps start empty and are filled from different operations; comparing them whole
        // with the bitmap catches a sector that is missing as well as one too many.
        std::vector<bool> fromRuns(own.size(), false), fromReads(own.size(), false);
        std::vector<ByteRange> runs(4096);
        // Goes in as the room in runs and comes back as the number of runs filled, which is why
        // the loop below stops at count and not at the vector's size.
        int32_t count = static_cast<int32_t>(runs.size());
        const ByteRange all{0, static_cast<int64_t>(c.diskSize)};
        ASSERT_EQ(0u, r->QueryRange(&all, runs.data(), &count));
        // Marks one bit per sector of a run: offset 1024 with length 1536 sets bits 2, 3 and 4.
        for (int32_t i = 0; i < count; ++i)
            for (int64_t b = runs[i].Offset; b < runs[i].Offset + runs[i].Length; b += 512) fromRuns[b / 512] = true;
        EXPECT_EQ(own, fromRuns);
        Bytes buffer(1 * kMiB);
        const Bytes& raw = chain.sessions[s].raw;
        // Walks the file's own data: each read answers with a run at or after the asked position,
        // and the next read starts where that run ended. A run of 4096 bytes at 8192 marks sectors
        // 16 to 23 and moves the position to 12288. A length of zero means no more data.
        for (ULONGLONG at = 0;;) {
            ByteRange got{};
            ASSERT_EQ(0u, r->Read(buffer.data(), static_cast<DWORD>(buffer.size()), &got, at));
            if (got.Length == 0) break;
            // A run that began before the asked position could send the walk back over the same
            // data without end, so this check must stop the test and not merely record a failure.
            ASSERT_GE(static_cast<ULONGLONG>(got.Offset), at);
            for (int64_t b = 0; b < got.Length; b += 512) fromReads[(got.Offset + b) / 512] = true;
            if (s + 1 == chain.sessions.size()) {
                // The newest file's own data is the raw disk's.
                EXPECT_EQ(0, std::memcmp(buffer.data(), raw.data() + got.Offset, got.Length)) << got.Offset;
            }
            at = static_cast<ULONGLONG>(got.Offset + got.Length);
        }
        EXPECT_EQ(own, fromReads);
    }
}

// Each size runs a little past a whole MiB, and the last session writes the final 1024 bytes. At
// 20 MiB + 512 that write starts at 20 MiB - 512 and so crosses the mark. There is no encrypted
// VHD case because MakeChain turns encryption off for that format.
INSTANTIATE_TEST_SUITE_P(Formats, ReaderChains,
                         ::testing::Values(ChainCase{"Native", Format::Native, false, 24 * kMiB + 8192, 11},
                                           ChainCase{"NativeEncrypted", Format::Native, true, 20 * kMiB + 512, 12},
                                           ChainCase{"Vhd", Format::Vhd, false, 24 * kMiB + 4096, 13}),
                         ChainCaseName);

// A VHD written by an outside writer reads equal to its source.
TEST(ReaderOutsideFiles, QemuVpcReadsEqualToItsSource) {
    const char* qemu = "/usr/bin/qemu-img";
    // The tool belongs to the machine and not to the build, so where it is missing the test is
    // skipped instead of failed.
    if (!plat::PathExists(plat::FromUtf8(qemu))) GTEST_SKIP() << "qemu-img is not installed (qemu-utils)";
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("vpc"));
    const uint64_t size = 13 * kMiB + 7 * 512;
    Bytes raw(size, 0);
    std::mt19937 rng(5);
    // Extents may overlap; they are copied in list order, so the later one wins. This array is the
    // reference for the read at the end.
    for (const Extent& e : RandomExtents(rng, size, 30, true))
        std::memcpy(raw.data() + e.offset, e.data.data(), e.data.size());
    const std::wstring rawPath = root + L"/source.raw", vhd = root + L"/disk0000000003.VHD";
    {
        // The inner scope releases the file before qemu-img, a separate process, opens it by name.
        std::unique_ptr<plat::IFile> f;
        ASSERT_EQ(0u, plat::Fs().Open(rawPath, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &f));
        ASSERT_EQ(0u, plat::WriteAll(*f, 0, raw.data(), raw.size()));
    }
    std::string out;
    // The quotes keep each path one shell argument even if the temporary folder's name has a
    // space. The command's output is collected so that a failed conversion can show it.
    ASSERT_EQ(0, nox_test::RunCommand(
                     std::string(qemu) + " convert -f raw -O vpc '" + Host(rawPath) + "' '" + Host(vhd) + "'", &out))
        << out;
    DWORD rc = 0;
    ReaderPtr r = OpenReader(vhd, nullptr, &rc);
    ASSERT_EQ(0u, rc);
    EXPECT_EQ(3u, r->GetDiskType());
    ULONGLONG disk = 0;
    ASSERT_EQ(0u, r->GetSize(&disk));
    ASSERT_GE(disk, size);  // the writer rounds up to whole cylinders
    Bytes got(disk);
    DWORD n = 0;
    ASSERT_EQ(0u, r->Read(got.data(), static_cast<DWORD>(disk), &n, 0));
    ASSERT_EQ(disk, n);
    // The disk may be longer than the source, so it is compared in two parts: the first 13 MiB +
    // 3584 bytes must match the source, and what the rounding added must read as zeros.
    EXPECT_EQ(0, std::memcmp(got.data(), raw.data(), size));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<ptrdiff_t>(size), got.end(), [](uint8_t b) { return b == 0; }));
}

// ---- Damaged and cut files ----------------------------------------------------------

class ReaderDamage : public ::testing::Test {
protected:
    // Runs before each test, which gets its own chains and may leave its files damaged. In both
    // chains session 0 is the full disk and session 1 the differencing one, so the tests pick the
    // kind of file by that index.
    void SetUp() override {
        native_ = MakeChain(Format::Native, false, 4 * kMiB, 1, 21);
        vhd_ = MakeChain(Format::Vhd, false, 6 * kMiB, 1, 22);
    }
    Chain native_, vhd_;
};

// Damage is looked at from two sides: the native reader called directly must give its exact code,
// while the factory need only hand out no reader and a code other than 0.
TEST_F(ReaderDamage, NativeHeaderFaults) {
    const std::wstring& path = native_.sessions[0].path;
    struct Fault {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes;
        DWORD direct;  // the native reader's own code
    };
    // No checksum is renewed after either patch, so the second case also holds the reader to
    // answering with the magic code and not with the checksum code.
    const std::vector<Fault> faults = {
        {"checksum", 500, {0x5A}, VHDFILE_E_CHECKSUM},
        {"magic", 0, {'z', 'q'}, VHDFILE_E_MAGIC},
    };
    std::string original;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &original));
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Patch(path, f.offset, f.bytes.data(), f.bytes.size());
        CDynVHD2File reader;
        EXPECT_EQ(f.direct, reader.Init(path.c_str(), 0x80000000u, FILE_SHARE_READ, 3, nullptr));
        DWORD rc = 0;
        EXPECT_FALSE(OpenReader(path, nullptr, &rc));
        EXPECT_NE(0u, rc);
        // Puts the whole file back so that the next fault is the one fault in it; without this the
        // cases would pile up and the codes could come from an earlier one.
        Patch(path, 0, original.data(), original.size());
    }
    // A cut header: nothing fits the file.
    Cut(path, 8000);
    DWORD rc = 0;
    EXPECT_FALSE(OpenReader(path, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_GENERAL, rc);
    // The same cut file gives a more exact answer when the native reader is asked directly: it
    // names the short header, where the factory has just given its general code.
    CDynVHD2File reader;
    EXPECT_EQ(VHDFILE_E_SHORT_HEADER, reader.Init(path.c_str(), 0x80000000u, FILE_SHARE_READ, 3, nullptr));
}

// An index with fewer entries than the disk has blocks is a damaged image:
// its reader refuses it instead of reading blocks past the index.
TEST_F(ReaderDamage, NativeIndexShorterThanTheDiskIsRefused) {
    const std::wstring& path = native_.sessions[0].path;
    VHD2_HEADER header;
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    std::memcpy(header.bytes, bytes.data(), VHD2_HEADER_SIZE);
    // Takes away exactly one entry, the smallest shortage there can be: the index then covers one
    // block fewer than before.
    header.SetBATSize(header.BATSize() - SIBAT_ENTRY_SIZE);
    // The header must be valid again after the change. With a stale checksum the open would be
    // refused for that reason and the index size would never be tested.
    header.UpdateChecksum();
    Patch(path, 0, header.bytes, VHD2_HEADER_SIZE);
    DWORD rc = 0;
    EXPECT_FALSE(OpenReader(path, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_INDEX_SIZE, rc);
}

TEST_F(ReaderDamage, NativeCutImageIsRefusedWithoutReadingPastItsEnd) {
    const std::wstring& path = native_.sessions[1].path;
    // 700 bytes are one sector and 188 bytes more, so the cut does not take off a whole number of
    // sectors.
    Cut(path, FileSize(path) - 700);
    (void)plat::Fs().Delete(path + L".idx");
    DWORD rc = 0;
    EXPECT_FALSE(OpenReader(path, nullptr, &rc));
    EXPECT_NE(0u, rc);
}

TEST_F(ReaderDamage, NativeWrongPasswordIsRefused) {
    Chain enc = MakeChain(Format::Native, true, 2 * kMiB, 0, 23);
    // MakeEnc sets the same type and algorithm for each password, so the password is the one thing
    // that differs from what the chain was written with. Opening with no encryption data at all
    // must end in the same code.
    ENC_INFO wrong = MakeEnc(L"not the pass");
    DWORD rc = 0;
    EXPECT_FALSE(OpenReader(enc.sessions[0].path, reinterpret_cast<const BYTE*>(&wrong), &rc));
    EXPECT_EQ(VHDFILE_E_ENCRYPTION, rc);
    EXPECT_FALSE(OpenReader(enc.sessions[0].path, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_ENCRYPTION, rc);
}

// A stored record whose header is damaged: the read fails with the checksum
// code, the other blocks still read.
TEST_F(ReaderDamage, NativeDamagedRecordFailsOnlyItsBlock) {
    const std::wstring& path = native_.sessions[0].path;
    ReaderPtr probe = OpenReader(path, nullptr);
    ASSERT_TRUE(probe);
    // The cast holds because session 0 of a native chain is opened by the native reader; GetSIBat
    // and BlockCount are not reached through the general interface here.
    auto* native = static_cast<CDynVHD2File*>(probe.get());
    // All ones stands for "not found yet". The loop takes the first stored block as the victim and
    // the second as the one that must go on working; blocks without a record are passed over,
    // since they have nothing to damage.
    ULONGLONG victim = ~0ull, other = ~0ull;
    SIBAT_ENTRY ve{};
    for (ULONGLONG b = 0; b < native->BlockCount(); ++b) {
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        ASSERT_EQ(0u, native->GetSIBat(b, &e));
        if (e.ullSector == VHD2_UNUSED_SECTOR) continue;
        if (victim == ~0ull) {
            victim = b;
            ve = e;
        } else if (other == ~0ull) {
            other = b;
        }
    }
    // The second block is found after the first, so this one check proves that both exist.
    ASSERT_NE(~0ull, other);
    // Closes the file before it is patched, so that the later read goes through a reader opened on
    // the damaged bytes.
    probe.reset();
    const uint8_t junk[4] = {1, 2, 3, 4};
    // The entry gives the record's place in sectors and the patch starts 4 bytes into it: for
    // sector 40 that is byte 20484.
    Patch(path, ve.ullSector * 512 + 4, junk, sizeof(junk));
    ReaderPtr r = OpenReader(path, nullptr);
    // The open must still succeed: damage inside a record comes to light when its block is read,
    // not before.
    ASSERT_TRUE(r);
    Bytes block(VHD2_BLOCK_SIZE);
    DWORD got = 0;
    EXPECT_EQ(VHDFILE_E_CHECKSUM, r->Read(block.data(), VHD2_BLOCK_SIZE, &got, victim * VHD2_BLOCK_SIZE));
    EXPECT_EQ(0u, got);
    // Uses the reader that has just failed, so an error on one block must not spoil its state for
    // the next.
    EXPECT_EQ(0u, r->Read(block.data(), VHD2_BLOCK_SIZE, &got, other * VHD2_BLOCK_SIZE));
    EXPECT_EQ(VHD2_BLOCK_SIZE, got);
}

TEST_F(ReaderDamage, VhdFaults) {
    const std::wstring& path = vhd_.sessions[1].path;
    std::string original;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &original));
    const uint64_t size = original.size();
    // A footer with a bad checksum (both copies of the trailing footer fail).
    {
        // Changes one byte inside the last 512 bytes. The start of the file, where a dynamic or
        // differencing VHD holds a copy of its footer, is left alone, so the codes also show that
        // this copy does not stand in for the trailing footer.
        const uint8_t bad = 0x77;
        Patch(path, size - 512 + 100, &bad, 1);
        DWORD rc = 0;
        EXPECT_FALSE(OpenReader(path, nullptr, &rc));
        EXPECT_EQ(VHDFILE_E_GENERAL, rc);
        CDiffVHDFile reader;
        EXPECT_EQ(VHDFILE_E_NO_FOOTER, reader.Init(path.c_str(), 0x80000000u, FILE_SHARE_READ, 3));
        Patch(path, 0, original.data(), original.size());
    }
    // The dynamic header's checksum.
    {
        // The dynamic header begins at byte 512 and is 1024 bytes long. Byte 1000 of it lies in
        // the reserved tail, so no field changes its meaning and the checksum alone can tell. Here
        // the factory passes the reader's own code on instead of the general one.
        const uint8_t bad = 0x33;
        Patch(path, 512 + 1000, &bad, 1);
        DWORD rc = 0;
        EXPECT_FALSE(OpenReader(path, nullptr, &rc));
        EXPECT_EQ(VHDFILE_E_CHECKSUM, rc);
        Patch(path, 0, original.data(), original.size());
    }
    // The wrong reader for the type.
    {
        // The file is whole again at this point. Session 1 is differencing, and the reader for
        // dynamic disks must refuse it by type.
        CDynVHDFile reader;
        EXPECT_EQ(VHDFILE_E_DISK_TYPE, reader.Init(path.c_str(), 0x80000000u, FILE_SHARE_READ, 3));
    }
    // A file cut inside its data, with a footer put back behind the cut: the
    // table names blocks past the end; reading them is a short read, never a
    // read past the file.
    {
        // Comes to 5632, so with the footer behind it the file is 6144 bytes long, while its table
        // still describes a 6 MiB disk. Header and footer are valid, which is why the open
        // succeeds and the shortage shows up in the read and the bitmap.
        const uint64_t cut = 4096 + 3 * 512;
        std::string footer = original.substr(size - 512);
        Cut(path, cut);
        Patch(path, cut, footer.data(), footer.size());
        DWORD rc = 0;
        ReaderPtr r = OpenReader(path, nullptr, &rc);
        ASSERT_EQ(0u, rc);
        Bytes all(vhd_.diskSize);
        DWORD got = 0;
        EXPECT_EQ(VHDFILE_E_SHORT_DATA, r->Read(all.data(), static_cast<DWORD>(all.size()), &got, 0));
        EXPECT_EQ(0u, got);
        // 16 bytes for the fields in front of the bits, then one bit per sector: 6 MiB are 12288
        // sectors, or 1536 bytes.
        std::vector<BYTE> room(16 + vhd_.diskSize / 512 / 8, 0);
        EXPECT_EQ(VHDFILE_E_SHORT_BITMAP, r->GetBitmap(0, static_cast<int32_t>(vhd_.diskSize / 512 / 8),
                                                       reinterpret_cast<SectorBitmap*>(room.data())));
    }
    // Cut to less than a footer.
    Cut(path, 300);
    DWORD rc = 0;
    EXPECT_FALSE(OpenReader(path, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_GENERAL, rc);
}

// ---- Single operations ----------------------------------------------------------------

TEST(ReaderOperations, DiskIdFromTheFileName) {
    DWORD id = 0;
    struct Case {
        const wchar_t* path;
        // The first name has ten digits after "disk" and gives 12; the two digits of the second
        // are refused. In the last, 4294967297 is 2^32 + 1, which is 1 in a DWORD.
        DWORD rc, id;
    } cases[] = {{L"/x/disk0000000012.VHD", 0, 12},
                 {L"/x/disk12.VHD", VHDFILE_E_GENERAL, 0},
                 {L"/x/nothing.VHD", VHDFILE_E_GENERAL, 0},
                 {L"/disk0000000001/disk4294967297.Nox", 0, 1}};
    for (const Case& c : cases) {
        // Cleared for each case: without this the 12 of the first would still be there when the
        // refused names are checked for 0.
        id = 0;
        EXPECT_EQ(c.rc, ReaderDiskIdFromPath(c.path, "VHD2", &id)) << plat::ToUtf8(c.path);
        EXPECT_EQ(c.id, id);
    }
}

class ReaderOps : public ::testing::Test {
protected:
    // Each test gets new chains, since several of them rewrite headers. The native disk ends 4096
    // bytes past 4 MiB, so the tests at the disk's end meet a size that is not a whole MiB.
    void SetUp() override {
        native_ = MakeChain(Format::Native, false, 4 * kMiB + 4096, 1, 41);
        vhd_ = MakeChain(Format::Vhd, false, 6 * kMiB, 1, 42);
    }
    Chain native_, vhd_;
};

TEST_F(ReaderOps, BitmapStartsOnWholeBytes) {
    for (const Chain* chain : {&native_, &vhd_}) {
        ReaderPtr r = OpenReader(chain->sessions[0].path, nullptr);
        ASSERT_TRUE(r);
        // The filler makes untouched bytes visible: a byte that still holds 0xCC was not written.
        // The bits start at byte 16 of the buffer.
        std::vector<BYTE> room(64, 0xCC);
        auto* bm = reinterpret_cast<SectorBitmap*>(room.data());
        // Sector 13 lies in the byte that starts at sector 8, so the answer begins there, and two
        // bytes cover sectors 8 to 23. They fill bytes 16 and 17 of the buffer; byte 18 must stay
        // as it was.
        EXPECT_EQ(0u, r->GetBitmap(13, 2, bm));
        EXPECT_EQ(8u, bm->FirstSector);
        EXPECT_EQ(16u, bm->SectorCount);
        EXPECT_EQ(0xCC, room[16 + 2]);  // nothing written past the asked bytes
        // One byte at a block's first sector writes exactly one byte.
        std::fill(room.begin(), room.end(), 0xCC);
        EXPECT_EQ(0u, r->GetBitmap(128, 1, bm));
        EXPECT_EQ(128u, bm->FirstSector);
        EXPECT_EQ(8u, bm->SectorCount);
        EXPECT_EQ(0xCC, room[17]);
        // At the disk's end the count stops there.
        ULONGLONG size = 0;
        ASSERT_EQ(0u, r->GetSize(&size));
        // Asks for 8 bytes, or 64 sectors, where 8 sectors are left. On the native disk of 8200
        // sectors the start is 8192.
        EXPECT_EQ(0u, r->GetBitmap(static_cast<int64_t>(size / 512 - 8), 8, bm));
        EXPECT_EQ(8u, bm->SectorCount);
        EXPECT_EQ(VHDFILE_E_INVALIDARG, r->GetBitmap(-1, 1, bm));
        EXPECT_EQ(VHDFILE_E_INVALIDARG, r->GetBitmap(0, 1, nullptr));
    }
}

// Room for one run over two data areas separated by a gap: 80.
TEST_F(ReaderOps, QueryRangeWithoutRoomAnswers80) {
    for (const Chain* chain : {&native_, &vhd_}) {
        ReaderPtr r = OpenReader(chain->sessions[1].path, nullptr);
        ASSERT_TRUE(r);
        std::vector<ByteRange> runs(1024);
        int32_t count = 1024;
        const ByteRange all{0, static_cast<int64_t>(chain->diskSize)};
        ASSERT_EQ(0u, r->QueryRange(&all, runs.data(), &count));
        // If the random changes happen to form a single run, room for one is enough and there is
        // no shortage to test.
        if (count < 2) continue;
        int32_t one = 1;
        EXPECT_EQ(VHDFILE_E_MORE_RUNS, r->QueryRange(&all, runs.data(), &one));
        // Even when the room runs out, the count reports the run that did fit.
        EXPECT_EQ(1, one);
        const ByteRange negative{-512, 512};
        EXPECT_EQ(VHDFILE_E_INVALIDARG, r->QueryRange(&negative, runs.data(), &one));
        // A missing output array has a code of its own, different from the one for a negative
        // offset.
        EXPECT_EQ(VHDFILE_E_BAD_ARGUMENT, r->QueryRange(&all, nullptr, &one));
    }
}

TEST_F(ReaderOps, PositionsAndSizesMustBeWholeSectors) {
    for (const Chain* chain : {&native_, &vhd_}) {
        ReaderPtr r = OpenReader(chain->sessions[0].path, nullptr);
        ASSERT_TRUE(r);
        Bytes b(4096);
        // Starts at 7 so that the check for 0 proves a refused read clears the count.
        DWORD got = 7;
        ByteRange range{};
        EXPECT_EQ(VHDFILE_E_BAD_ARGUMENT, r->SetPos(100));
        EXPECT_EQ(VHDFILE_E_BAD_ARGUMENT, r->Read(b.data(), 4096, &got, 100));
        EXPECT_EQ(0u, got);
        EXPECT_EQ(VHDFILE_E_BAD_ARGUMENT, r->Read(b.data(), 1000, &range, 0));
        // The cast picks the overload that answers with a range; a bare nullptr would fit both the
        // count and the range.
        EXPECT_EQ(VHDFILE_E_BAD_ARGUMENT, r->Read(b.data(), 1000, static_cast<ByteRange*>(nullptr), 0));
        // At or past the end nothing is read.
        EXPECT_EQ(0u, r->Read(b.data(), 4096, &got, chain->diskSize));
        EXPECT_EQ(0u, got);
        // The current position stands for itself.
        EXPECT_EQ(0u, r->Read(b.data(), 4096, &got, 0));
        EXPECT_EQ(0u, r->Read(b.data(), 4096, &got, kCurrentPosition));
        Bytes direct(4096);
        EXPECT_EQ(0u, r->Read(direct.data(), 4096, &got, 4096));
        EXPECT_EQ(direct, b);
    }
}

TEST_F(ReaderOps, NativeParentPathsAndStamps) {
    DWORD rc = 0;
    ReaderPtr full = OpenReader(native_.sessions[0].path, nullptr, &rc);
    ASSERT_EQ(0u, rc);
    char16_t* text = nullptr;
    // A full disk has no parent, and asking for the path and setting it fail with different codes.
    // The time stamp calls are refused as well, in both directions.
    EXPECT_EQ(VHDFILE_E_NO_PARENT_GET, full->GetParentPath(kParentPathAbsolute, &text));
    EXPECT_EQ(VHDFILE_E_NO_PARENT_SET, full->SetParentPath(kParentPathAbsolute, L"x"));
    DWORD stamp = 0;
    EXPECT_EQ(VHDFILE_E_NATIVE_STAMP, full->GetParentTimestamp(&stamp));
    EXPECT_EQ(VHDFILE_E_NATIVE_STAMP, full->SetParentTimestamp(1));
    full.reset();

    const std::wstring& child = native_.sessions[1].path;
    // Taken before the edit, because changing the parent path must leave the file's last write
    // time as it was.
    plat::FileInfo before;
    ASSERT_EQ(0u, plat::Fs().GetInfo(child, &before));
    {
        // Asks for 0xC0000000 instead of the helper's default 0x80000000, as SetParentPath changes
        // the file. The scope closes the reader before the time is read again.
        ReaderPtr diff = OpenReader(child, nullptr, &rc, 0xC0000000u);
        ASSERT_EQ(0u, rc);
        ASSERT_EQ(0u, diff->GetParentPath(kParentPathAbsolute, &text));
        EXPECT_EQ(native_.sessions[0].path, plat::FromU16(std::u16string(text)));
        // The text belongs to the reader that returned it and goes back through FreeBuffer while
        // that reader is still open.
        diff->FreeBuffer(text);
        EXPECT_EQ(VHDFILE_E_PATH_KIND, diff->GetParentPath(2, &text));
        EXPECT_EQ(VHDFILE_E_BAD_ARGUMENT, diff->GetParentPath(kParentPathRelative, nullptr));
        // The chain has no session 9: the path is stored as given, without looking for the file,
        // and the later open does not refuse the image for it.
        EXPECT_EQ(0u, diff->SetParentPath(kParentPathRelative, L"..\\S0000000009\\disk0000000007.Nox"));
    }
    plat::FileInfo after;
    ASSERT_EQ(0u, plat::Fs().GetInfo(child, &after));
    EXPECT_EQ(before.lastWriteTime.dwLowDateTime, after.lastWriteTime.dwLowDateTime);
    EXPECT_EQ(before.lastWriteTime.dwHighDateTime, after.lastWriteTime.dwHighDateTime);
    // The rewritten header is whole: a new reader opens it and reads the new path.
    ReaderPtr again = OpenReader(child, nullptr, &rc);
    ASSERT_EQ(0u, rc);
    ASSERT_EQ(0u, again->GetParentPath(kParentPathRelative, &text));
    EXPECT_EQ(L"..\\S0000000009\\disk0000000007.Nox", plat::FromU16(std::u16string(text)));
    again->FreeBuffer(text);
}

TEST_F(ReaderOps, VhdParentPathsStampsAndCookie) {
    DWORD rc = 0;
    const std::wstring& child = vhd_.sessions[1].path;
    {
        ReaderPtr full = OpenReader(vhd_.sessions[0].path, nullptr, &rc);
        ASSERT_EQ(0u, rc);
        DWORD stamp = 0;
        EXPECT_EQ(VHDFILE_E_DYN_GET_STAMP, full->GetParentTimestamp(&stamp));
        EXPECT_EQ(VHDFILE_E_DYN_SET_STAMP, full->SetParentTimestamp(1));
        char16_t* text = nullptr;
        EXPECT_EQ(VHDFILE_E_NO_PARENT_GET, full->GetParentPath(kParentPathAbsolute, &text));
    }
    const uint64_t sizeBefore = FileSize(child);
    {
        ReaderPtr diff = OpenReader(child, nullptr, &rc, 0xC0000000u);
        ASSERT_EQ(0u, rc);
        char16_t* text = nullptr;
        ASSERT_EQ(0u, diff->GetParentPath(kParentPathAbsolute, &text));
        // Looks for the file name alone, so the test does not depend on how the folder part of the
        // path is stored.
        EXPECT_NE(std::wstring::npos, plat::FromU16(std::u16string(text)).find(L"disk0000000007.VHD"));
        diff->FreeBuffer(text);
        EXPECT_EQ(0u, diff->SetParentTimestamp(0x01020304));
        // A path longer than the locator's space moves its data to the end.
        const std::wstring longPath = L"\\\\nas\\share\\" + std::wstring(400, L'p') + L"\\disk0000000007.VHD";
        EXPECT_EQ(0u, diff->SetParentPath(kParentPathAbsolute, longPath.c_str()));
        // SetCreatorCookie is called on the dynamic reader's class although the file is a
        // differencing one; that reader can be used as a CDynVHDFile too.
        auto* vhd = static_cast<CDynVHDFile*>(diff.get());
        EXPECT_EQ(0u, vhd->SetCreatorCookie("DdDdDdDd"));
    }
    // The long path has 431 characters, 862 bytes in UTF-16, which take two sectors: 1024 bytes.
    // The stamp and the cookie are changed in place and add nothing.
    EXPECT_EQ(sizeBefore + 1024, FileSize(child));
    ReaderPtr again = OpenReader(child, nullptr, &rc);
    ASSERT_EQ(0u, rc);
    // The VHDs of a chain report format 1 as written; the new cookie alone turns this one into
    // format 2, so for a VHD the format follows the cookie.
    EXPECT_EQ(2u, again->GetFormat());
    DWORD stamp = 0;
    EXPECT_EQ(0u, again->GetParentTimestamp(&stamp));
    EXPECT_EQ(0x01020304u, stamp);
    char16_t* text = nullptr;
    ASSERT_EQ(0u, again->GetParentPath(kParentPathAbsolute, &text));
    EXPECT_EQ(0u, plat::FromU16(std::u16string(text)).find(L"\\\\nas\\share\\"));
    again->FreeBuffer(text);
    // The data still reads as the chain showed it.
    EXPECT_EQ(vhd_.sessions[1].raw, ReadThroughReaders(vhd_, 1));
}

TEST_F(ReaderOps, FactoryChoices) {
    DWORD rc = 0;
    // A native image whose type says "no parent" but whose parent path is set
    // is a differencing image; another type value fits no reader.
    const std::wstring& path = native_.sessions[0].path;
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    VHD2_HEADER h;
    std::memcpy(h.bytes, bytes.data(), VHD2_HEADER_SIZE);
    // The disk type is left alone, so the path is all that makes the factory choose the
    // differencing reader. The checksum must be renewed after each change, here and for the type
    // below, or the header would be refused for that instead.
    h.SetParentRelativePath(L"..\\S0000000001\\disk0000000007.Nox");
    h.UpdateChecksum();
    Patch(path, 0, h.bytes, VHD2_HEADER_SIZE);
    ReaderPtr r = OpenReader(path, nullptr, &rc);
    ASSERT_EQ(0u, rc);
    EXPECT_EQ(kVhdFileNativeDiff, r->GetDiskType());
    r.reset();
    // The parent path is still set from the step before, so it does not rescue an image whose type
    // value is unknown.
    h.SetDiskType(5);
    h.UpdateChecksum();
    Patch(path, 0, h.bytes, VHD2_HEADER_SIZE);
    EXPECT_FALSE(OpenReader(path, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_GENERAL, rc);

    // A VHD whose cookie is neither known one still opens; its format is 0.
    const std::wstring& vhd = vhd_.sessions[0].path;
    {
        ReaderPtr w = OpenReader(vhd, nullptr, &rc, 0xC0000000u);
        ASSERT_EQ(0u, rc);
        ASSERT_EQ(0u, static_cast<CDynVHDFile*>(w.get())->SetCreatorCookie("abc"));
    }
    ReaderPtr other = OpenReader(vhd, nullptr, &rc);
    ASSERT_EQ(0u, rc);
    EXPECT_EQ(0u, other->GetFormat());
    other.reset();
    // A fixed VHD gets no reader.
    std::string file;
    ASSERT_EQ(0u, plat::ReadWholeFile(vhd, &file));
    VHD_FOOTER footer;
    std::memcpy(&footer, file.data() + file.size() - 512, 512);
    // The footer is stored big-endian. It is swapped to edit the fields and to work out the
    // checksum after the type has changed, then swapped back before it is written. In another
    // order the checksum would not match, and the refusal would no longer be about the fixed type.
    SwapVHDFooter(&footer);
    footer.DiskType = VHD_DISK_TYPE_FIXED;
    footer.Checksum = VhdFooterChecksum(footer);
    SwapVHDFooter(&footer);
    Patch(vhd, file.size() - 512, &footer, 512);
    EXPECT_FALSE(OpenReader(vhd, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_GENERAL, rc);
    // A file shorter than a sector, a missing file, bad arguments.
    const std::wstring tiny = plat::ParentPath(vhd) + L"/disk0000000099.VHD";
    ASSERT_EQ(0u, plat::WriteFileAtomic(tiny, std::string(300, 'x')));
    EXPECT_FALSE(OpenReader(tiny, nullptr, &rc));
    EXPECT_EQ(VHDFILE_E_GENERAL, rc);
    // For a missing file the system's own error comes through unchanged, not the general code that
    // an unreadable format gets.
    EXPECT_FALSE(OpenReader(tiny + L"x", nullptr, &rc));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), rc);
    IVHDFile* out = nullptr;
    EXPECT_EQ(VHDFILE_E_INVALIDARG, CreateVHDDiskEx(vhd.c_str(), 0x10000000u, 0, nullptr, &out));
    EXPECT_EQ(VHDFILE_E_INVALIDARG, CreateVHDDiskEx(nullptr, 0x80000000u, 0, nullptr, &out));
    EXPECT_EQ(0u, CreateVHDDiskEx(native_.sessions[1].path.c_str(), 0xC0000000u, FILE_SHARE_READ, nullptr, &out));
    ASSERT_NE(nullptr, out);
    // The pointer is not held by a ReaderPtr here, so the test must release it itself; 0 means
    // that no reference is left.
    EXPECT_EQ(0u, out->Release());
    EXPECT_EQ(VHDFILE_E_INVALIDARG, CVHDFileCreator::Open(L"", 0x80000000u, 0, nullptr, &out));
    EXPECT_EQ(VHDFILE_E_INVALIDARG, CVHDFileCreator::Open(vhd.c_str(), 0x80000000u, 0, nullptr, nullptr));
}

}  // namespace
