/*
 * Runs the handle calls of QxFile.h on real files in a temporary folder and compares what the file
 * ends up holding with a byte vector kept beside it. Where the number or shape of host transfers
 * matters, a RecordingFs is put under the layer with ScopedFs before the file is opened; its
 * wrapped files note each transfer and pass it on, and a test clears the list just before the call
 * it measures. The fixture sets up the folder and puts the sector size override back after each
 * test. Tests of direct I/O ask the opened file whether it really is unbuffered and skip when it
 * is not. Random steps use fixed seeds, so a failing step comes back on the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "BlockStoreMain.h"
#include "FaultFs.h"
#include "FileIo/AlignedBuffer.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "ForwardingFs.h"
#include "Log/LogStream.h"
#include "ModuleLog.h"
#include "SectorSize.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// One host transfer as the layer made it.
struct Transfer {
    // True for a WriteAt of the host file, false for a ReadAt.
    bool write;
    uint64_t offset;
    // The length asked for, not the length delivered: a read that crosses the end of the file
    // still shows its full size here.
    size_t length;

    // Lets a whole list of transfers be compared in one assertion, order included.
    bool operator==(const Transfer&) const = default;
};

// GoogleTest finds this through the namespace of Transfer, so it must stay beside the type. A
// failed comparison then prints "write of 8192 at 0" instead of raw bytes.
void PrintTo(const Transfer& t, std::ostream* os) {
    *os << (t.write ? "write" : "read") << " of " << t.length << " at " << t.offset;
}

// A file system that records every read and write of the files it opens;
// while failing is set, the writes fail with ERROR_DISK_FULL.
class RecordingFs final : public nox_test::ForwardingFs {
public:
    // In the order of the calls, for all files opened through this object together; it grows until
    // a test clears it.
    std::vector<Transfer> transfers;
    // Long writes (64 KiB or more) whose memory lies at another place in its
    // page than the file position in its block.
    size_t offPage = 0;
    size_t writeBacks = 0;  // write-behind hints that reached a file
    // Looked at on each write, so a test can switch it while a file is open and let earlier writes
    // through.
    bool failing = false;

    class File final : public nox_test::ForwardingFile {
    public:
        // Takes over the opened file; fs is borrowed and is where the notes go.
        File(std::unique_ptr<plat::IFile> inner, RecordingFs* fs) : ForwardingFile(std::move(inner)), fs_(fs) {}
        DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
            // Noted before the call is passed on, so a transfer that then fails is in the list as
            // well.
            fs_->transfers.push_back({false, offset, len});
            return inner().ReadAt(offset, buffer, len, done);
        }
        DWORD WriteAt(uint64_t offset, const void* buffer, size_t len, size_t* done) override {
            fs_->transfers.push_back({true, offset, len});
            // Both remainders are taken modulo 4096. Memory 512 bytes into its page written to
            // file position 4096 counts (512 against 0); the same memory written to position 512
            // does not.
            if (len >= 65536 && reinterpret_cast<uintptr_t>(buffer) % 4096 != offset % 4096) ++fs_->offPage;
            // While failing is set nothing reaches the inner file, and the count of bytes done is
            // set to 0 to match.
            if (!fs_->failing) return inner().WriteAt(offset, buffer, len, done);
            *done = 0;
            return ERROR_DISK_FULL;
        }
        void StartWriteBack(uint64_t offset, uint64_t len) override {
            // Counted here and still passed on, so the hint takes its normal effect.
            ++fs_->writeBacks;
            inner().StartWriteBack(offset, len);
        }

    private:
        // Not owned. The RecordingFs must outlive the files it opened, which the tests get by
        // declaring it before the CQxFile.
        RecordingFs* fs_;
    };

    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        std::unique_ptr<plat::IFile> opened;
        const DWORD rc = inner().Open(path, mode, &opened);
        // Wraps the file when the open succeeded; on failure *file is left alone and the code goes
        // back unchanged, so the layer sees the real reason.
        if (rc == 0) *file = std::make_unique<File>(std::move(opened), this);
        return rc;
    }
};

// How many times text occurs in BlockStore's module log.
size_t CountInModuleLog(const std::wstring& text) {
    // The cast gives null when the module log does not write to a file; that, an unreadable file
    // and one shorter than two bytes all count as 0 occurrences.
    auto* out = dynamic_cast<CFileOutput*>(BsLog().FileOutput());
    std::string bytes;
    if (!out || plat::ReadWholeFile(out->CurrentLogFile(), &bytes) != 0 || bytes.size() < 2) return 0;
    // Leaves out the first two bytes ahead of the text. The size check above keeps the subtraction
    // from wrapping round.
    const std::wstring log = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    size_t count = 0;
    // Goes on one character after each hit, so overlapping occurrences would count separately.
    for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// Bytes that depend on nothing but size and seed: the generator's sequence is fixed by the C++
// standard. Tests give old content and new data different seeds, so that a byte left over from the
// wrong source shows up.
std::vector<BYTE> Pattern(size_t size, unsigned seed) {
    std::vector<BYTE> v(size);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<BYTE>(rng());
    return v;
}

// Writes data at offset through f, whose transfers fs records: the seek and
// the whole write checked; fs then holds only the write's transfers.
void WriteAt(CQxFile& f, RecordingFs& fs, LONGLONG offset, const std::vector<BYTE>& data) {
    // An ASSERT in a helper leaves the helper and not the test. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on after a failed seek.
    ASSERT_TRUE(QxSeekFile(f.Get(), offset, nullptr, FILE_BEGIN));
    // Cleared after the seek, so that nothing the open or the seek did is taken for part of the
    // write.
    fs.transfers.clear();
    DWORD written = 0;
    ASSERT_TRUE(QxWriteFile(f.Get(), data.data(), static_cast<DWORD>(data.size()), &written));
    EXPECT_EQ(written, data.size());
}

// Gives each test a folder of its own and helpers that reach files on two ways: through the layer
// under test, and past it with plain host calls, so the layer's result is not checked by the layer
// itself.
class QxFileTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = plat::FromUtf8(nox_test::MakeTempFolder("qx")); }
    // The override is state outside the fixture. TearDown also runs after a fatal assertion, so
    // the next test does not inherit the value; RealSectorSizeOfTheTestVolume relies on that.
    void TearDown() override { plat::SetSectorSizeOverride(0); }

    std::wstring PathOf(const std::wstring& name) const { return folder_ + L"/" + name; }

    void WriteHostFile(const std::wstring& path, const std::vector<BYTE>& bytes) {
        ASSERT_EQ(plat::WriteFileAtomicBytes(path, bytes.data(), bytes.size()), 0u);
    }
    // Returns a value, so it cannot use ASSERT; a failed read is reported and the caller's
    // comparison goes on with whatever was read. Tests close their handle first, since a direct
    // handle may still hold the end of its last write.
    std::vector<BYTE> ReadHostFile(const std::wstring& path) {
        std::string bytes;
        EXPECT_EQ(plat::ReadWholeFile(path, &bytes), 0u);
        return std::vector<BYTE>(bytes.begin(), bytes.end());
    }
    // An unbuffered open, emulated on a 4 KiB-sector volume.
    HQXFILE OpenUnbuffered(const std::wstring& path, DWORD disposition, DWORD extraFlags = 0) {
        // Without an override of 4096 or QX_FLAG_FORCE_EMULATION in extraFlags, emulation depends
        // on the sector size of the volume the tests run on.
        return QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | extraFlags);
    }

    // A new direct file without emulation; *unit is the file system's block
    // (0 when the test folder's file system has no direct I/O).
    static HQXFILE CreateDirect(const std::wstring& path, DWORD* unit, DWORD extraFlags = 0) {
        HQXFILE h = QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                               FILE_FLAG_NO_BUFFERING | QX_FLAG_NO_EMULATION | extraFlags);
        *unit = 0;
        // The open may succeed without direct I/O, so the file itself is asked. The handle is
        // checked first, since QX_INVALID_HANDLE has no file. Nothing has been written yet, so
        // QxGetFile finds no kept part to write out.
        if (h != QX_INVALID_HANDLE && QxGetFile(h)->IsUnbuffered()) *unit = plat::GetDirectIoBlockSize(*QxGetFile(h));
        return h;
    }

    std::wstring folder_;
};

// Opens one path with different sector sizes and flags and asks the handle which mode it got.
TEST_F(QxFileTest, EmulationFollowsSectorSizeAndPrivateBits) {
    struct Case {
        DWORD sector;
        DWORD flags;
        BOOL emulated;
    };
    // The rows fix the precedence: QX_FLAG_NO_EMULATION wins over a 4096-byte sector and over
    // QX_FLAG_FORCE_EMULATION, and forcing has no effect without FILE_FLAG_NO_BUFFERING, as the
    // last row shows.
    const Case cases[] = {
        {512, FILE_FLAG_NO_BUFFERING | QX_FLAG_FORCE_EMULATION, TRUE},
        {512, FILE_FLAG_NO_BUFFERING, FALSE},
        {4096, FILE_FLAG_NO_BUFFERING, TRUE},
        {4096, FILE_FLAG_NO_BUFFERING | QX_FLAG_NO_EMULATION, FALSE},
        {512, FILE_FLAG_NO_BUFFERING | QX_FLAG_FORCE_EMULATION | QX_FLAG_NO_EMULATION, FALSE},
        {4096, 0, FALSE},
        {4096, QX_FLAG_FORCE_EMULATION, FALSE},
    };
    const std::wstring path = PathOf(L"modes.bin");
    for (const Case& c : cases) {
        plat::SetSectorSizeOverride(c.sector);
        // OPEN_ALWAYS creates the file in the first pass and opens it again in the later ones. The
        // handle closes at the end of each pass, before the next open, which shares the file with
        // nobody.
        CQxFile f(QxOpenFile(path, GENERIC_WRITE, 0, OPEN_ALWAYS, c.flags));
        ASSERT_TRUE(f.IsValid()) << GetLastError();
        EXPECT_EQ(QxIsEmulated(f.Get()), c.emulated) << c.sector << " " << std::hex << c.flags;
        // The sector size reported for the path follows the override, whatever flags the file was
        // opened with.
        EXPECT_EQ(GetMediaSectorSize(path), c.sector);
    }
}

TEST_F(QxFileTest, RealSectorSizeOfTheTestVolume) {
    // Neither the file nor its folder exists, and the path mixes both separators; a usable sector
    // size must come back all the same. No override is set here.
    const DWORD size = GetMediaSectorSize(PathOf(L"not-yet-there\\file.bin"));
    EXPECT_TRUE(size == 512 || size == 1024 || size == 2048 || size == 4096) << size;
}

// The 100 bytes at 4000 end at 4100, so they touch the end of sector 0 and the start of sector 1.
// Both sectors are partial and lie side by side, which lets a single read fetch them together.
TEST_F(QxFileTest, UnalignedWriteInsideTwoSectorsReadsBackBothInOneRead) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"two.bin");
    std::vector<BYTE> model = Pattern(3 * 4096, 1);
    WriteHostFile(path, model);
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    CQxFile f(OpenUnbuffered(path, OPEN_EXISTING));
    ASSERT_TRUE(f.IsValid());
    const std::vector<BYTE> data = Pattern(100, 2);
    ASSERT_NO_FATAL_FAILURE(WriteAt(f, fs, 4000, data));
    // One read and one write of the whole range 0 to 8192; sector 2 is not touched.
    ASSERT_EQ(fs.transfers, (std::vector<Transfer>{{false, 0, 8192}, {true, 0, 8192}}));
    LONGLONG pos = 0;
    ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
    // The position moves by the caller's 100 bytes, from 4000 to 4100, and not to the end of the
    // 8192 bytes transferred.
    EXPECT_EQ(pos, 4100);
    f.Close();
    std::memcpy(model.data() + 4000, data.data(), 100);
    EXPECT_EQ(ReadHostFile(path), model);
}

// The same write as in the test before, but on a file of one sector: the read-back asks for 8192
// bytes and finds 4096, and the rest of the second sector has to be filled.
TEST_F(QxFileTest, UnalignedWriteAtTheEndPadsWithZerosAndGrowsToWholeSectors) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"tail.bin");
    const std::vector<BYTE> old = Pattern(4096, 3);
    WriteHostFile(path, old);
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    CQxFile f(OpenUnbuffered(path, OPEN_EXISTING));
    ASSERT_TRUE(f.IsValid());
    const std::vector<BYTE> data = Pattern(100, 4);
    ASSERT_NO_FATAL_FAILURE(WriteAt(f, fs, 4000, data));
    // The size is asserted before the first entry is looked at, as an index into a shorter list
    // would be undefined.
    ASSERT_GE(fs.transfers.size(), 2u);
    EXPECT_FALSE(fs.transfers[0].write);  // the existing 4096 bytes come back by one read of the transfer
    EXPECT_EQ(fs.transfers[0].length, 8192u);
    LONGLONG length = 0;
    ASSERT_TRUE(QxGetFileLength(f.Get(), &length));
    // Whole sectors are written, so the file ends at 8192 and not at 4100, where the data ends.
    EXPECT_EQ(length, 8192);
    f.Close();
    // Starts as zeros so that bytes 4100 to 8191 are checked too: anything but zero there would be
    // leftovers of the bounce buffer reaching the file.
    std::vector<BYTE> model(8192, 0);
    std::memcpy(model.data(), old.data(), 4096);
    std::memcpy(model.data() + 4000, data.data(), 100);
    EXPECT_EQ(ReadHostFile(path), model);
}

// When the partial sectors do not lie side by side, each is read by itself and the sectors between
// them are not read, since the write covers them fully.
TEST_F(QxFileTest, LongUnalignedWriteReadsBackOnlyItsPartialFirstAndLastSectors) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"long.bin");
    std::vector<BYTE> model = Pattern(6 * 4096, 5);
    WriteHostFile(path, model);
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    CQxFile f(OpenUnbuffered(path, OPEN_EXISTING));
    const std::vector<BYTE> data = Pattern(10000, 6);  // sectors 0..2, partial at both ends
    ASSERT_NO_FATAL_FAILURE(WriteAt(f, fs, 1000, data));
    // The data runs from 1000 to 11000. Sector 0 keeps its first 1000 bytes and sector 2 (8192 to
    // 12288) its last 1288, so these two are read; sector 1 is overwritten whole. One write of
    // three sectors follows.
    ASSERT_EQ(fs.transfers, (std::vector<Transfer>{{false, 0, 4096}, {false, 8192, 4096}, {true, 0, 12288}}));
    f.Close();
    std::memcpy(model.data() + 1000, data.data(), 10000);
    EXPECT_EQ(ReadHostFile(path), model);
}

// With position, length and memory all on sector borders an emulated handle has nothing to read
// back, so each call should cost one host transfer.
TEST_F(QxFileTest, AlignedTransfersGoStraightThrough) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"straight.bin");
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    CQxFile f(OpenUnbuffered(path, CREATE_ALWAYS));
    ASSERT_TRUE(QxIsEmulated(f.Get()));
    std::vector<BYTE> data = Pattern(8192, 7);
    // The size is a multiple of the alignment, as aligned_alloc asks for; the memory is given back
    // with free below.
    void* aligned = std::aligned_alloc(4096, 8192);
    std::memcpy(aligned, data.data(), 8192);
    fs.transfers.clear();
    DWORD n = 0;
    ASSERT_TRUE(QxWriteFile(f.Get(), aligned, 8192, &n));
    EXPECT_EQ(n, 8192u);
    ASSERT_EQ(QxRewindFile(f.Get()), 0);
    // Wiped before the read, so that the comparison cannot succeed on the bytes still there from
    // the write.
    std::memset(aligned, 0, 8192);
    ASSERT_TRUE(QxReadFile(f.Get(), aligned, 8192, &n));
    EXPECT_EQ(n, 8192u);
    EXPECT_EQ(std::memcmp(aligned, data.data(), 8192), 0);
    // Exactly one transfer for the write and one for the read: a read-back of sectors would make
    // it three or more.
    ASSERT_EQ(fs.transfers.size(), 2u);
    EXPECT_TRUE(fs.transfers[0].write);
    EXPECT_EQ(fs.transfers[0].length, 8192u);
    EXPECT_FALSE(fs.transfers[1].write);
    std::free(aligned);
}

// The file's 5000 bytes are written past the layer, so it ends inside a sector, which emulated
// writes would not produce.
TEST_F(QxFileTest, ReadsAcrossTheEndDeliverWhatLiesBeforeIt) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"eof.bin");
    const std::vector<BYTE> content = Pattern(5000, 8);
    WriteHostFile(path, content);
    CQxFile f(OpenUnbuffered(path, OPEN_EXISTING));
    BYTE buffer[300];
    // A value the call cannot deliver by chance, to show that the count is really set.
    DWORD n = 77;
    ASSERT_TRUE(QxSeekFile(f.Get(), 4900, nullptr, FILE_BEGIN));
    ASSERT_TRUE(QxReadFile(f.Get(), buffer, 300, &n));
    // 300 bytes from 4900 would end at 5200; the file ends at 5000, so 100 are delivered. The
    // padding of the sector transfer must not be counted.
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(std::memcmp(buffer, content.data() + 4900, 100), 0);
    // Past the end: nothing delivered, still a success, the position stays.
    ASSERT_TRUE(QxSeekFile(f.Get(), 6000, nullptr, FILE_BEGIN));
    // Set again, so that the 0 below comes from the second read and not from an old value.
    n = 77;
    ASSERT_TRUE(QxReadFile(f.Get(), buffer, 300, &n));
    EXPECT_EQ(n, 0u);
    LONGLONG pos = 0;
    ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
    EXPECT_EQ(pos, 6000);
}

// An emulated handle keeps its own position and a plain one uses the file's pointer; the loop
// holds both to the same seek results.
TEST_F(QxFileTest, SeekRulesOfEmulatedAndPlainHandles) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"seek.bin");
    WriteHostFile(path, Pattern(4096, 9));
    for (DWORD flags : {DWORD{0}, DWORD{QX_FLAG_NO_EMULATION}}) {
        CQxFile f(OpenUnbuffered(path, OPEN_EXISTING, flags));
        LONGLONG pos = -5;
        ASSERT_TRUE(QxSeekFile(f.Get(), 100, &pos, FILE_BEGIN));
        SetLastError(0);
        EXPECT_FALSE(QxSeekFile(f.Get(), -1, &pos, FILE_BEGIN));
        EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
        // 100 - 101 = -1: a relative move is judged by where it ends and not by its distance.
        EXPECT_FALSE(QxSeekFile(f.Get(), -101, &pos, FILE_CURRENT));
        EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
        // Both failed seeks must have left the position at 100.
        ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
        EXPECT_EQ(pos, 100);
        ASSERT_TRUE(QxSeekFile(f.Get(), -10, &pos, FILE_END));
        EXPECT_EQ(pos, 4086);
        // 4096 - 5000 is negative, so this fails too. The next relative seek shows that the
        // position stayed at 4086: 4086 + 10 = 4096.
        EXPECT_FALSE(QxSeekFile(f.Get(), -5000, &pos, FILE_END));
        ASSERT_TRUE(QxSeekFile(f.Get(), 10, &pos, FILE_CURRENT));
        EXPECT_EQ(pos, 4096);
        EXPECT_EQ(QxRewindFile(f.Get()), 0);
        ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
        EXPECT_EQ(pos, 0);
    }
}

// The two kinds of handle differ here on purpose: one cuts or grows the file to a sector border,
// the other to the exact byte.
TEST_F(QxFileTest, EndOfFileOfAnEmulatedHandleIsRoundedToASector) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"end.bin");
    CQxFile f(OpenUnbuffered(path, CREATE_ALWAYS));
    // A seek past the end of the empty file is allowed and does not change its size;
    // QxSetEndOfFile then grows it to 5000 rounded up, which is 8192.
    ASSERT_TRUE(QxSeekFile(f.Get(), 5000, nullptr, FILE_BEGIN));
    ASSERT_TRUE(QxSetEndOfFile(f.Get()));
    LONGLONG length = 0;
    ASSERT_TRUE(QxGetFileLength(f.Get(), &length));
    EXPECT_EQ(length, 8192);
    f.Close();
    uint64_t size = 0;
    // Asks the host by path after the close, so the length is not taken from the handle's word
    // alone.
    ASSERT_EQ(plat::GetFileSize64(path, &size), 0u);
    EXPECT_EQ(size, 8192u);

    // A buffered handle on the same file cuts it from 8192 to exactly 5000.
    CQxFile plain(QxOpenFile(path, GENERIC_WRITE, 0, OPEN_EXISTING, 0));
    ASSERT_TRUE(QxSeekFile(plain.Get(), 5000, nullptr, FILE_BEGIN));
    ASSERT_TRUE(QxSetEndOfFile(plain.Get()));
    ASSERT_TRUE(QxGetFileLength(plain.Get(), &length));
    EXPECT_EQ(length, 5000);
}

TEST_F(QxFileTest, InvalidHandlesFailEveryCallWithError87) {
    CLogStream(__FUNCTION__, __LINE__, 0, 2) << "start of the invalid handle test";
    // The log may already hold this text from elsewhere, so the difference is what gets checked. A
    // call added to the loop changes the 16 expected at the end.
    const size_t before = CountInModuleLog(L"Handle is invalid.");
    for (HQXFILE h : {static_cast<HQXFILE>(nullptr), QX_INVALID_HANDLE}) {
        BYTE b[16];
        // Starts at 5, so that the check for 0 proves a failed read resets the count.
        DWORD n = 5;
        LONGLONG v = 0;
        SetLastError(0);
        EXPECT_FALSE(QxReadFile(h, b, 16, &n));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(n, 0u);
        SetLastError(0);
        EXPECT_FALSE(QxWriteFile(h, b, 16, &n));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(QxSeekFile(h, 0, &v, FILE_BEGIN));
        // The result here is a position, where 0 means success, so failure is -1 and not FALSE.
        EXPECT_EQ(QxRewindFile(h), -1);
        EXPECT_FALSE(QxSetEndOfFile(h));
        EXPECT_FALSE(QxGetFileLength(h, &v));
        SetLastError(0);
        EXPECT_FALSE(QxCloseFile(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Starts as an address that is not a record; it is passed in by reference and not followed
        // here.
        QxFileHandle* record = reinterpret_cast<QxFileHandle*>(1);
        EXPECT_TRUE(IsFileHandleInvalid(h, &record));
    }
    // Each failed call logged why: 8 calls for each of the two handles.
    EXPECT_EQ(CountInModuleLog(L"Handle is invalid.") - before, 16u);
}

// Each failure must give both QX_INVALID_HANDLE and the code that tells its cause, since callers
// tell the cases apart by GetLastError.
TEST_F(QxFileTest, OpenFailuresCarryTheSystemCode) {
    SetLastError(0);
    EXPECT_EQ(QxOpenFile(PathOf(L"missing.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), QX_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Stays open while the same path is created again, yet the second open must report that the
    // file exists.
    CQxFile first(QxOpenFile(PathOf(L"x.bin"), GENERIC_WRITE, 0, CREATE_NEW, 0));
    ASSERT_TRUE(first.IsValid());
    EXPECT_EQ(QxOpenFile(PathOf(L"x.bin"), GENERIC_WRITE, 0, CREATE_NEW, 0), QX_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // 77 is none of the five dispositions, so the open is refused as a wrong parameter.
    EXPECT_EQ(QxOpenFile(PathOf(L"y.bin"), GENERIC_WRITE, 0, 77, 0), QX_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Any transfer on a direct (O_DIRECT) file, whatever its alignment, behaves as on a buffered file.
TEST_F(QxFileTest, UnalignedTransfersOnADirectFileAreStaged) {
    const std::wstring path = PathOf(L"direct.bin");
    CQxFile f(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING | QX_FLAG_NO_EMULATION));
    ASSERT_TRUE(f.IsValid());
    if (!QxGetFile(f.Get())->IsUnbuffered()) GTEST_SKIP() << "the test folder's file system has no direct I/O";
    std::vector<BYTE> model;
    std::mt19937 rng(11);
    // The start moves by up to 7 bytes and a transfer takes up to 70000, so 8 spare bytes keep
    // each one inside the buffer.
    std::vector<BYTE> buffer(70000 + 8);
    for (int step = 0; step < 60; ++step) {
        const uint64_t pos = rng() % 50000;
        const size_t len = 1 + rng() % 70000;
        BYTE* at = buffer.data() + rng() % 8;  // odd addresses too
        // Writes about two steps in three, so the file grows early and the reads find content.
        if (rng() % 3) {
            for (size_t i = 0; i < len; ++i) at[i] = static_cast<BYTE>(rng());
            ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(pos), nullptr, FILE_BEGIN));
            DWORD n = 0;
            ASSERT_TRUE(QxWriteFile(f.Get(), at, static_cast<DWORD>(len), &n)) << GetLastError();
            ASSERT_EQ(n, len);
            // A write that starts past the end leaves a gap that reads as zeros: with 100 bytes in
            // the file and a write at 500, bytes 100 to 499 become 0.
            if (model.size() < pos + len) model.resize(pos + len, 0);
            std::memcpy(model.data() + pos, at, len);
        } else {
            ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(pos), nullptr, FILE_BEGIN));
            DWORD n = 0;
            ASSERT_TRUE(QxReadFile(f.Get(), at, static_cast<DWORD>(len), &n)) << GetLastError();
            // A start at or past the end expects nothing; the test for that comes first because
            // the subtraction is unsigned and would wrap.
            const size_t expect = pos >= model.size() ? 0 : std::min(len, model.size() - static_cast<size_t>(pos));
            ASSERT_EQ(n, expect);
            ASSERT_EQ(std::memcmp(at, model.data() + pos, expect), 0) << step;
        }
        // Checked after each step, as staging works in whole units: the file must not look rounded
        // up to one, nor be short by a part still held in the handle.
        LONGLONG length = 0;
        ASSERT_TRUE(QxGetFileLength(f.Get(), &length));
        ASSERT_EQ(static_cast<size_t>(length), model.size()) << step;
    }
}

// A gathered write whose pieces a direct file can take goes out without
// being joined into one buffer first; others are staged as one.
TEST_F(QxFileTest, AlignedPiecesOfAGatheredWriteReachADirectFileAsTheyAre) {
    // At least 65536 bytes, so that RecordingFs counts a write of one such piece as long.
    constexpr size_t kData = 65536;
    CAlignedBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(4096 + kData + 4096));
    const std::vector<BYTE> bytes = Pattern(4096 + kData + 4096, 16);
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    const BYTE* b = buffer.Data();
    struct Case {
        const char* name;
        std::vector<plat::IFile::Piece> pieces;
        bool whole;  // the pieces are what the file sees
    };
    // The write starts at 4096. In the first row the data lands at 4608 in the file and comes from
    // 4608 in the buffer, so both lie 512 into a 4096-byte block; the pieces sum to 69632, which
    // ends at 73728, or 18 blocks. The other rows break one rule each: a length of 100, and an
    // address at 4097.
    const Case cases[] = {
        // Ending on the file system's block: nothing waits for a next write.
        {"aligned", {{b, 512}, {b + 4096 + 512, kData}, {b + 4096 + 512 + kData, 3584}}, true},
        {"odd length", {{b, 100}, {b + 4096, kData}, {b + 4096 + kData, 412}}, false},
        {"odd address", {{b, 512}, {b + 4097, kData}, {b + 4096 + kData, 512}}, false},
    };
    // Each case runs on the plain host file system first, where the content is all that can be
    // checked, and then through RecordingFs, which also shows the separate writes.
    for (const bool recorded : {false, true}) {
        for (const Case& c : cases) {
            const std::wstring path = PathOf(plat::FromUtf8(c.name));
            // Written anew in each pass, so the recorded run does not start from the result of the
            // unrecorded one.
            WriteHostFile(path, Pattern(8192, 17));
            std::vector<BYTE> expect = ReadHostFile(path);
            // The first 4096 bytes must survive the write; the old bytes behind them are covered
            // completely, as each case writes far more than 4096.
            expect.resize(4096);
            for (const auto& piece : c.pieces) {
                const auto* at = static_cast<const BYTE*>(piece.data);
                expect.insert(expect.end(), at, at + piece.length);
            }
            RecordingFs fs;
            // Held by pointer because it is installed in one of the two runs only, and so that it
            // can be removed before the end of the block.
            std::unique_ptr<nox_test::ScopedFs> scoped;
            if (recorded) scoped = std::make_unique<nox_test::ScopedFs>(fs);
            CQxFile f(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                 FILE_FLAG_NO_BUFFERING | QX_FLAG_NO_EMULATION));
            ASSERT_TRUE(f.IsValid()) << c.name;
            if (!QxGetFile(f.Get())->IsUnbuffered()) GTEST_SKIP() << "the test folder's file system has no direct I/O";
            ASSERT_TRUE(QxSeekFile(f.Get(), 4096, nullptr, FILE_BEGIN));
            DWORD n = 0;
            ASSERT_TRUE(QxWriteFileGather(f.Get(), c.pieces.data(), static_cast<DWORD>(c.pieces.size()), &n))
                << c.name << " " << GetLastError();
            EXPECT_EQ(n, expect.size() - 4096) << c.name;
            LONGLONG pos = 0;
            ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
            EXPECT_EQ(pos, static_cast<LONGLONG>(expect.size())) << c.name;
            f.Close();
            // Removed after the handle is closed, so that a part written at the close is still
            // recorded, and before the file is read back.
            scoped.reset();
            EXPECT_EQ(ReadHostFile(path), expect) << c.name << (recorded ? ", recorded" : "");
            if (!recorded) continue;
            std::vector<Transfer> writes;
            // Reads are left out, since a staged write may fetch partial sectors first.
            for (const Transfer& t : fs.transfers)
                if (t.write) writes.push_back(t);
            // What the file sees when the pieces go out as they are: for the first row 512 at
            // 4096, 65536 at 4608 and 3584 at 70144.
            std::vector<Transfer> pieces;
            uint64_t offset = 4096;
            for (const auto& piece : c.pieces) {
                pieces.push_back({true, offset, piece.length});
                offset += piece.length;
            }
            if (c.whole)
                EXPECT_EQ(writes, pieces) << c.name;
            else
                EXPECT_NE(writes, pieces) << c.name;
        }
    }
}

// A direct file written front to back in blocks laid out on sectors (a
// bitmap sector and the block's data, as the images write them): the file
// sees writes that start and end on the file system's blocks, except the
// first one's start and the last one's end, and reads, lengths and writes
// elsewhere in between find the file as written.
TEST_F(QxFileTest, DirectWritesFrontToBackStartAndEndOnTheFileSystemsBlocks) {
    constexpr size_t kBlockData = 65536;
    const std::vector<BYTE> bytes = Pattern(kBlockData + 8192, 31);
    CAlignedBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(bytes.size()));
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    // The bitmap and the data start on pages of their own, so a bitmap of 512 bytes and the data
    // behind it are not adjacent in memory though they are in the file.
    const BYTE* bitmap = buffer.Data();
    const BYTE* data = buffer.Data() + 4096;
    const std::wstring path = PathOf(L"front.bin");
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    DWORD unit = 0;
    CQxFile f(CreateDirect(path, &unit));
    ASSERT_TRUE(f.IsValid());
    if (unit == 0) GTEST_SKIP() << "the test folder's file system has no direct I/O";
    std::vector<BYTE> model;
    // Applies a write to the model just as the file should take it: pieces one after another from
    // the given position, with zeros in any gap.
    auto put = [&](uint64_t at, const std::vector<plat::IFile::Piece>& pieces) {
        for (const auto& piece : pieces) {
            const auto* from = static_cast<const BYTE*>(piece.data);
            if (model.size() < at + piece.length) model.resize(at + piece.length, 0);
            std::memcpy(model.data() + at, from, piece.length);
            at += piece.length;
        }
    };
    // Asks through the handle, so the answer must include a part that is held and has not reached
    // the file yet.
    auto lengthIsTheModels = [&]() {
        LONGLONG length = 0;
        return QxGetFileLength(f.Get(), &length) && static_cast<size_t>(length) == model.size();
    };
    // 512 bytes short of 4096, so the first bitmap ends on a block and its data starts on one.
    uint64_t place = 3584;
    for (int i = 0; i < 12; ++i) {
        // A whole block (its data also from memory that starts inside a page),
        // a block's first sectors only, a block as one buffer.
        const BYTE* from = i % 4 == 3 ? data + 512 : data;
        // The kind of write changes with i modulo 3. With 4096-byte blocks, pass 0 runs from 3584
        // to 69632 and ends on a block; pass 1 adds 1536 bytes, which are held; pass 2 ends at
        // 137216, 2048 past a block, and that tail is held for pass 3.
        std::vector<plat::IFile::Piece> pieces{{bitmap, 512}, {from, i % 3 == 1 ? 1024u : kBlockData}};
        ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(place), nullptr, FILE_BEGIN));
        DWORD n = 0;
        if (i % 3 == 2) {
            ASSERT_TRUE(QxWriteFile(f.Get(), bitmap, 512 + kBlockData, &n)) << GetLastError();
            // Describes the single buffer as one piece, so that the model takes its bytes from the
            // same memory as the write did.
            pieces = {{bitmap, 512 + kBlockData}};
        } else {
            ASSERT_TRUE(QxWriteFileGather(f.Get(), pieces.data(), 2, &n)) << GetLastError();
        }
        put(place, pieces);
        // The write began at the old end of the file, so the growth of the model is the caller's
        // byte count, held bytes included.
        ASSERT_EQ(n, model.size() - place);
        place = model.size();
        ASSERT_TRUE(lengthIsTheModels()) << i;
    }
    // Taken before the read below, which makes the handle write out its held part in a transfer
    // that need not end on a block.
    const size_t firstRun = fs.transfers.size();
    // Every page of memory went to one block of the file, behind a bitmap too.
    EXPECT_EQ(fs.offPage, 0u);
    // The first write may start off a block, since the run begins at 3584. The end has no such
    // exception: a tail off the blocks is still held at this point and so is not in the list.
    for (size_t i = 0; i < firstRun; ++i) {
        const Transfer& t = fs.transfers[i];
        EXPECT_TRUE(t.write) << i;
        EXPECT_TRUE(i == 0 || t.offset % unit == 0) << i << ": " << t.offset;
        EXPECT_EQ((t.offset + t.length) % unit, 0u) << i << ": " << t.offset << " + " << t.length;
    }
    // A read finds what is held too.
    std::vector<BYTE> back(model.size() - 4096 + 512);
    // Asks for 512 bytes more than are left after 4096, so the count also shows that the read
    // stops at the true end.
    ASSERT_TRUE(QxSeekFile(f.Get(), 4096, nullptr, FILE_BEGIN));
    DWORD n = 0;
    ASSERT_TRUE(QxReadFile(f.Get(), back.data(), static_cast<DWORD>(back.size()), &n));
    ASSERT_EQ(n, model.size() - 4096);
    EXPECT_EQ(std::memcmp(back.data(), model.data() + 4096, n), 0);
    // A write elsewhere, then one that continues the file, and a cut.
    ASSERT_TRUE(QxSeekFile(f.Get(), 512, nullptr, FILE_BEGIN));
    ASSERT_TRUE(QxWriteFile(f.Get(), data, 1024, &n));
    put(512, {{data, 1024}});
    ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(place), nullptr, FILE_BEGIN));
    ASSERT_TRUE(QxWriteFile(f.Get(), data, 1536, &n));
    put(place, {{data, 1536}});
    ASSERT_TRUE(lengthIsTheModels());
    LONGLONG end = 0;
    // The end a seek counts from must include the append just made, even if part of it is still
    // held.
    ASSERT_TRUE(QxSeekFile(f.Get(), 0, &end, FILE_END));
    EXPECT_EQ(static_cast<size_t>(end), model.size());
    // Cuts 512 bytes that were just written. If a held part were written after the cut, it would
    // bring the old length back.
    ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(model.size() - 512), nullptr, FILE_BEGIN));
    ASSERT_TRUE(QxSetEndOfFile(f.Get()));
    model.resize(model.size() - 512);
    ASSERT_TRUE(lengthIsTheModels());
    ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(model.size()), nullptr, FILE_BEGIN));
    // Continues at the new end after the cut, which shows that the handle did not go on from the
    // old one.
    ASSERT_TRUE(QxWriteFile(f.Get(), data + 512, 2048, &n));
    put(model.size(), {{data + 512, 2048}});
    ASSERT_TRUE(QxFlushFile(f.Get()));
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(ReadHostFile(path), model);

    // A write-through handle holds nothing: each write is in the file when it returns.
    fs.transfers.clear();
    CQxFile through(CreateDirect(path, &unit, FILE_FLAG_WRITE_THROUGH));
    ASSERT_TRUE(through.IsValid());
    ASSERT_TRUE(QxWriteFile(through.Get(), data, 1024, &n));
    // Long data from memory that starts inside a page goes in one write too.
    ASSERT_TRUE(QxWriteFile(through.Get(), data + 512, kBlockData, &n));
    EXPECT_EQ(fs.transfers, (std::vector<Transfer>{{true, 0, 1024}, {true, 1024, kBlockData}}));
    ASSERT_TRUE(through.Close());
    std::vector<BYTE> written(data, data + 1024);
    written.insert(written.end(), data + 512, data + 512 + kBlockData);
    EXPECT_EQ(ReadHostFile(path), written);
}

// A write-through direct file gets long data from memory that lies in its
// pages as the file's blocks do: pieces that already do go as they are, and
// the others (inside a page at a block, or put off the blocks by a short
// piece before them) are joined first.
TEST_F(QxFileTest, LongDirectWritesComeFromMemoryInStepWithTheFilesBlocks) {
    constexpr size_t kData = 65536;
    // One spare page before the data and one after it, for the pieces that start at 512 or 4096.
    CAlignedBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(2 * 4096 + kData));
    const std::vector<BYTE> bytes = Pattern(2 * 4096 + kData, 41);
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    const BYTE* b = buffer.Data();
    struct Case {
        const char* name;
        uint64_t at;
        std::vector<plat::IFile::Piece> pieces;
        size_t transfers;  // the file's writes: one when joined
    };
    // What counts is the place in a 4096-byte page against the place in the file's block. Row 1
    // puts the data at 4608 in the file (512) from the start of a page (0), so it is joined. Row 2
    // puts it at 4096 (0 and 0), so both pieces go as they are. Row 3 has 512 on both sides; row 4
    // has 512 against 0 and is copied.
    const Case cases[] = {
        {"a bitmap before data on a page", 4096, {{b, 512}, {b + 4096, kData}}, 1},
        {"a bitmap that ends on a block", 3584, {{b, 512}, {b + 4096, kData}}, 2},
        {"data inside a page as inside a block", 512, {{b + 512, kData}}, 1},
        {"data inside a page at a block", 4096, {{b + 512, kData}}, 1},
    };
    for (const Case& c : cases) {
        const std::wstring path = PathOf(plat::FromUtf8(c.name));
        RecordingFs fs;
        nox_test::ScopedFs scoped(fs);
        DWORD unit = 0;
        // Write-through, so nothing is kept back and the recorded writes are those of this one
        // call.
        CQxFile f(CreateDirect(path, &unit, FILE_FLAG_WRITE_THROUGH));
        ASSERT_TRUE(f.IsValid()) << c.name;
        if (unit == 0) GTEST_SKIP() << "the test folder's file system has no direct I/O";
        // The file is new and the write starts at c.at, so the bytes before it must read as zeros.
        std::vector<BYTE> expect(c.at, 0);
        for (const auto& piece : c.pieces) {
            const auto* from = static_cast<const BYTE*>(piece.data);
            expect.insert(expect.end(), from, from + piece.length);
        }
        ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(c.at), nullptr, FILE_BEGIN));
        DWORD n = 0;
        ASSERT_TRUE(QxWriteFileGather(f.Get(), c.pieces.data(), static_cast<DWORD>(c.pieces.size()), &n))
            << c.name << " " << GetLastError();
        EXPECT_EQ(n, expect.size() - c.at) << c.name;
        ASSERT_TRUE(f.Close());
        // Long data out of step would be counted here. The 512-byte piece written alone in row 2
        // is below the size that is counted.
        EXPECT_EQ(fs.offPage, 0u) << c.name;
        EXPECT_EQ(fs.transfers.size(), c.transfers) << c.name;
        EXPECT_EQ(ReadHostFile(path), expect) << c.name;
    }
}

// Write-behind starts the write-out of cached data: a file written past the
// cache gets no such call, one written through it gets every one.
TEST_F(QxFileTest, WriteBehindHintsReachOnlyFilesWrittenThroughTheCache) {
    struct Case {
        const char* name;
        DWORD flags;
        bool direct;  // an open that must be direct where the file system allows it
    };
    const Case cases[] = {
        {"buffered", FILE_ATTRIBUTE_NORMAL, false},
        {"direct", FILE_FLAG_NO_BUFFERING | QX_FLAG_NO_EMULATION, true},
    };
    const std::vector<BYTE> data = Pattern(8192, 43);
    for (const Case& c : cases) {
        const std::wstring path = PathOf(plat::FromUtf8(c.name));
        RecordingFs fs;
        nox_test::ScopedFs scoped(fs);
        CQxFile f(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, c.flags));
        ASSERT_TRUE(f.IsValid()) << c.name;
        // Taken from the file and not from the flags, since an unbuffered open may still go
        // through the cache.
        const bool unbuffered = QxGetFile(f.Get())->IsUnbuffered();
        // The buffered case stands first in the table, so it has been checked even where this
        // skips the direct one.
        if (c.direct && !unbuffered) GTEST_SKIP() << "the test folder's file system has no direct I/O";
        CAlignedBuffer buffer;
        ASSERT_TRUE(buffer.Reserve(data.size()));
        std::memcpy(buffer.Data(), data.data(), data.size());
        DWORD n = 0;
        ASSERT_TRUE(QxWriteFile(f.Get(), buffer.Data(), static_cast<DWORD>(data.size()), &n)) << c.name;
        QxStartWriteBack(f.Get(), 0, data.size());
        // One call gives one hint on the buffered file; on the direct one the layer stops it
        // before the host file.
        EXPECT_EQ(fs.writeBacks, unbuffered ? 0u : 1u) << c.name;
        ASSERT_TRUE(f.Close()) << c.name;
        EXPECT_EQ(ReadHostFile(path), data) << c.name;
    }
}

// What a direct file held and could not write later fails the flush and the
// close, though the write that handed it over succeeded.
TEST_F(QxFileTest, AHeldPartThatCannotBeWrittenFailsTheFlushAndTheClose) {
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    CAlignedBuffer buffer;
    // Must hold a block of the file system and 512 bytes more, so blocks of up to 65536 fit.
    ASSERT_TRUE(buffer.Reserve(65536 + 512));
    std::memset(buffer.Data(), 0x5A, 65536 + 512);
    // The loss is met first by a flush in one pass and by the close in the other, each on a file
    // of its own.
    for (const bool close : {false, true}) {
        const std::wstring path = PathOf(close ? L"lost-close.bin" : L"lost-flush.bin");
        fs.failing = false;
        DWORD unit = 0;
        CQxFile f(CreateDirect(path, &unit));
        ASSERT_TRUE(f.IsValid());
        if (unit == 0) GTEST_SKIP() << "the test folder's file system has no direct I/O";
        DWORD n = 0;
        // One whole block goes out at once and the last 512 bytes are held. The call reports all
        // of them as written, so an error can show up only later.
        ASSERT_TRUE(QxWriteFile(f.Get(), buffer.Data(), unit + 512, &n));
        ASSERT_EQ(n, unit + 512);
        // Set after the write, so that the held 512 bytes are the part that fails.
        fs.failing = true;
        if (close) {
            EXPECT_FALSE(f.Close());
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        } else {
            EXPECT_FALSE(QxFlushFile(f.Get()));
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
            // The loss stays: the file never passes for holding what it does not.
            fs.failing = false;
            // The disk takes writes again, yet this flush and the close still fail: the caller was
            // told that those bytes were written, and a success now would hide that they are
            // missing.
            EXPECT_FALSE(QxFlushFile(f.Get()));
            EXPECT_FALSE(f.Close());
        }
    }
}

// Emulated handles of 512- and 4096-byte sectors against a model of the file.
TEST_F(QxFileTest, EmulatedHandleMatchesAModelFile) {
    for (DWORD sector : {512u, 4096u}) {
        plat::SetSectorSizeOverride(sector);
        const std::wstring path = PathOf(L"model" + std::to_wstring(sector) + L".bin");
        CQxFile f(OpenUnbuffered(path, CREATE_ALWAYS, QX_FLAG_FORCE_EMULATION));
        ASSERT_TRUE(QxIsEmulated(f.Get()));
        std::vector<BYTE> model;
        // Seeded with the sector size, so the two sizes run through different but repeatable
        // steps.
        std::mt19937 rng(sector);
        std::vector<BYTE> buffer(40000);
        for (int step = 0; step < 80; ++step) {
            // A third of the positions are picked on a sector border, and half of the lengths are
            // whole sectors, so that aligned transfers come up as well as ones partial at the
            // front, the back or both. The longest, 8 sectors of 4096 bytes, is 32768 and fits the
            // buffer.
            const uint64_t pos = rng() % 3 == 0 ? (rng() % 10) * sector : rng() % 60000;
            const size_t len = rng() % 2 ? (1 + rng() % 8) * sector : 1 + rng() % 40000;
            ASSERT_TRUE(QxSeekFile(f.Get(), static_cast<LONGLONG>(pos), nullptr, FILE_BEGIN));
            DWORD n = 0;
            if (rng() % 2) {
                for (size_t i = 0; i < len; ++i) buffer[i] = static_cast<BYTE>(rng());
                ASSERT_TRUE(QxWriteFile(f.Get(), buffer.data(), static_cast<DWORD>(len), &n));
                ASSERT_EQ(n, len);
                // Whole sectors reach the file: it grows to the end of the last one.
                const uint64_t end = (pos + len + sector - 1) / sector * sector;
                if (model.size() < end) model.resize(end, 0);
                // Copies the caller's bytes alone; what lies around them in the same sectors keeps
                // its old value or stays zero, which the next read there checks.
                std::memcpy(model.data() + pos, buffer.data(), len);
            } else {
                ASSERT_TRUE(QxReadFile(f.Get(), buffer.data(), static_cast<DWORD>(len), &n));
                // The model grows by whole sectors, so a read past the last written byte but
                // inside its sector expects the zeros.
                const size_t expect = pos >= model.size() ? 0 : std::min(len, model.size() - static_cast<size_t>(pos));
                ASSERT_EQ(n, expect) << step;
                ASSERT_EQ(std::memcmp(buffer.data(), model.data() + pos, expect), 0) << step;
            }
        }
        f.Close();
        std::vector<BYTE> disk = ReadHostFile(path);
        EXPECT_EQ(disk, model) << sector;
    }
}

// Runs the same failure on an emulated and a plain handle; a caller must be able to repeat the
// write on either without seeking again.
TEST_F(QxFileTest, AFailedWriteReportsTheErrorAndKeepsThePosition) {
    plat::SetSectorSizeOverride(4096);
    const std::wstring path = PathOf(L"full.bin");
    WriteHostFile(path, Pattern(8192, 12));
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    for (DWORD flags : {DWORD{0}, DWORD{QX_FLAG_NO_EMULATION}}) {
        CQxFile f(OpenUnbuffered(path, OPEN_EXISTING, flags));
        ASSERT_TRUE(f.IsValid());
        // Inside a sector, so that the write needs staging or a read-back and the failure hits a
        // transfer larger than the caller's data.
        ASSERT_TRUE(QxSeekFile(f.Get(), 100, nullptr, FILE_BEGIN));
        faults.FailWrites(ERROR_DISK_FULL, L"full.bin");
        const std::vector<BYTE> data = Pattern(5000, 13);
        // Starts at 9, so the 0 expected below shows that the failed call set the count.
        DWORD n = 9;
        SetLastError(0);
        EXPECT_FALSE(QxWriteFile(f.Get(), data.data(), 5000, &n));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(n, 0u);
        faults.ClearFaults();
        LONGLONG pos = 0;
        ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
        // Had the position moved with the failed attempt, the retry below would land at the wrong
        // place.
        EXPECT_EQ(pos, 100);
        // Once the disk has room again, the same write goes through.
        ASSERT_TRUE(QxWriteFile(f.Get(), data.data(), 5000, &n));
        EXPECT_EQ(n, 5000u);
    }
}


TEST_F(QxFileTest, GatheredWriteEqualsOneWriteOfThePiecesInEveryKindOfHandle) {
    plat::SetSectorSizeOverride(4096);
    // 70 pieces of uneven sizes (more than one host call takes), one of them empty.
    const std::vector<BYTE> bytes = Pattern(70 * 300, 14);
    // Cut from one array without gaps, so that their concatenation is the array itself. Sizes
    // start 100, 137, 174; the piece at index 5 is empty and moves i on but not at, and the last
    // one is cut to what is left.
    std::vector<plat::IFile::Piece> pieces;
    for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
        const size_t n = std::min(bytes.size() - at, i == 5 ? size_t{0} : 100 + (i * 37) % 400);
        pieces.push_back({bytes.data() + at, n});
        at += n;
    }
    struct Case {
        const char* name;
        DWORD flags;  // of the open
    };
    const Case cases[] = {
        {"buffered", FILE_ATTRIBUTE_NORMAL},
        {"emulated", FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING},
        {"direct", FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | QX_FLAG_NO_EMULATION},
    };
    for (const Case& c : cases) {
        const std::wstring path = PathOf(plat::FromUtf8(c.name));
        WriteHostFile(path, Pattern(40000, 15));
        std::vector<BYTE> expect = ReadHostFile(path);
        // The 21000 bytes at 1000 end at 22000, inside the 40000 of the file, so the bytes before
        // and after them must survive and the length must not change.
        std::copy(bytes.begin(), bytes.end(), expect.begin() + 1000);
        {
            // In a block of its own, so that the handle is closed before the file is read back.
            CQxFile f(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, c.flags));
            ASSERT_TRUE(f.IsValid()) << c.name;
            ASSERT_TRUE(QxSeekFile(f.Get(), 1000, nullptr, FILE_BEGIN));
            DWORD n = 0;
            ASSERT_TRUE(QxWriteFileGather(f.Get(), pieces.data(), static_cast<DWORD>(pieces.size()), &n)) << c.name;
            EXPECT_EQ(n, bytes.size()) << c.name;
            LONGLONG pos = 0;
            ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
            EXPECT_EQ(pos, static_cast<LONGLONG>(1000 + bytes.size())) << c.name;
            // A hint only: the data stays as written.
            QxStartWriteBack(f.Get(), 0, 40000);
        }
        EXPECT_EQ(ReadHostFile(path), expect) << c.name;
    }

    // A write that fails part way counts what reached the file.
    const std::wstring path = PathOf(L"short.bin");
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    CQxFile f(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(f.IsValid());
    faults.FailWrites(ERROR_DISK_FULL, L"short.bin");
    DWORD n = 9;
    EXPECT_FALSE(QxWriteFileGather(f.Get(), pieces.data(), static_cast<DWORD>(pieces.size()), &n));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // When the first host write already fails, nothing is counted.
    EXPECT_EQ(n, 0u);
    faults.ClearFaults();
    // Puts the start back to 0 explicitly, so the counts and the position below do not depend on
    // the failed call.
    ASSERT_TRUE(QxSeekFile(f.Get(), 0, nullptr, FILE_BEGIN));
    faults.ShortWrite(3, 50);
    EXPECT_FALSE(QxWriteFileGather(f.Get(), pieces.data(), static_cast<DWORD>(pieces.size()), &n));
    // The first two pieces arrive whole and 50 bytes of the third: 100 + 137 + 50 = 287.
    EXPECT_EQ(n, pieces[0].length + pieces[1].length + 50);
    LONGLONG pos = 0;
    ASSERT_TRUE(QxSeekFile(f.Get(), 0, &pos, FILE_CURRENT));
    // After a partial write the position stands behind the bytes that arrived, so count and
    // position agree although the call failed.
    EXPECT_EQ(pos, static_cast<LONGLONG>(n));
}

}  // namespace
