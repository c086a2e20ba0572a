/*
 * Runs a write-back cache that holds one window of a file in memory and checks its results against
 * the bytes on disk. Requests start at the position of the file handle and move it on, so the
 * tests seek first and check the position afterwards. Writes change the window, which goes to the
 * file whole when a request needs another window or at UnInit; therefore the tests call UnInit and
 * Close before they compare the final contents. Init gets TRUE for files just created and FALSE
 * for files that already hold data. Several tests repeat the same steps for a buffered and an
 * emulated unbuffered handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "BlockIo/FileCache.h"
#include "BsLogText.h"
#include "FaultFs.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kWindow = 65536;  // a small window keeps the tests quick

std::wstring NewPath(const char* name) { return plat::FromUtf8(nox_test::MakeTempFolder("cache") + "/" + name); }

// One way of opening the file; the name goes into failure messages to tell which pass of the loop
// failed.
struct OpenFlags {
    const char* name;
    DWORD flags;
};
const OpenFlags kModes[] = {
    {"buffered", 0},
    {"emulated", FILE_FLAG_NO_BUFFERING | QX_FLAG_FORCE_EMULATION},
};

// The split test reads the file by its path while a handle from here is still open for writing.
HQXFILE Open(const std::wstring& path, DWORD flags, DWORD disposition = OPEN_ALWAYS) {
    return QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition, flags);
}

// Uses EXPECT because the fatal ASSERT macros of GoogleTest return without a value and so do not
// compile in a function that returns one.
Bytes FileBytes(const std::wstring& path) {
    std::string s;
    EXPECT_EQ(ERROR_SUCCESS, plat::ReadWholeFile(path, &s));
    return Bytes(s.begin(), s.end());
}

// A failed ASSERT leaves just this helper, and the calling test goes on.
void WriteFileBytes(const std::wstring& path, const Bytes& b) {
    ASSERT_EQ(ERROR_SUCCESS, plat::WriteFileAtomicBytes(path, b.data(), b.size()));
}

// The same size and seed give the same bytes again, so a failing run can be repeated.
Bytes Pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<BYTE>(rng() | 1);  // never zero: tells data from the zeros of a new file
    return b;
}

void Seek(HQXFILE h, LONGLONG pos) { ASSERT_TRUE(QxSeekFile(h, pos, nullptr, FILE_BEGIN)); }
// A move by 0 from the current position reports that position without changing it; -1 remains if
// the call sets nothing.
LONGLONG Tell(HQXFILE h) {
    LONGLONG pos = -1;
    EXPECT_TRUE(QxSeekFile(h, 0, &pos, FILE_CURRENT));
    return pos;
}

}  // namespace

// Three records written at the start of a new file reach it only as one
// whole window, at UnInit.
TEST(FileCacheTest, SmallWritesReachTheFileAsOneWholeWindow) {
    for (const auto& mode : kModes) {
        // Declared before the scope object, the file and the cache, so it is destroyed after them
        // and outlives everything that may still use it.
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        const std::wstring path = NewPath("new.img");
        CQxFile file(Open(path, mode.flags, CREATE_NEW));
        ASSERT_TRUE(file.IsValid());
        CFileCache cache;
        ASSERT_EQ(ERROR_SUCCESS, cache.Init(file.Get(), kDefaultFileCacheSize, TRUE));
        EXPECT_EQ(kDefaultFileCacheSize, cache.WindowSize());
        ASSERT_NE(nullptr, cache.GetThrottle());
        EXPECT_EQ(0u, cache.GetThrottle()->GetLimit());
        // Creating the file and Init may count as operations too, so the counter restarts here and
        // covers the three writes alone.
        fs.ResetOperationCount();
        const Bytes data = Pattern(3 * 4096, 1);
        for (int i = 0; i < 3; ++i) {
            DWORD written = 0;
            ASSERT_EQ(ERROR_SUCCESS, cache.Write(file.Get(), data.data() + i * 4096, 4096, &written));
            EXPECT_EQ(4096u, written);
        }
        // The handle has moved by 3 * 4096 = 12288 although no byte has reached the file.
        EXPECT_EQ(12288, Tell(file.Get()));
        EXPECT_EQ(0u, fs.OperationCount()) << mode.name << ": nothing written before the write-back";
        ASSERT_EQ(ERROR_SUCCESS, cache.UnInit(file.Get()));
        EXPECT_EQ(nullptr, cache.GetThrottle());
        EXPECT_EQ(kDefaultFileCacheSize, cache.WindowSize());
        file.Close();
        const Bytes on = FileBytes(path);
        // The file has the full window size of 2097152 bytes, not 12288: the part that was not
        // written follows as zeros.
        ASSERT_EQ(2097152u, on.size()) << mode.name;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), on.begin()));
        EXPECT_TRUE(std::all_of(on.begin() + 12288, on.end(), [](BYTE b) { return b == 0; }));
    }
}

TEST(FileCacheTest, AWriteAcrossTheWindowEndSplitsBetweenTwoWindows) {
    for (const auto& mode : kModes) {
        const std::wstring path = NewPath("split.img");
        CQxFile file(Open(path, mode.flags, CREATE_NEW));
        CFileCache cache;
        ASSERT_EQ(ERROR_SUCCESS, cache.Init(file.Get(), kWindow, TRUE));
        // The write covers 61440 to 69632: 4096 bytes end the window at 0 and 4096 begin the
        // window at 65536.
        Seek(file.Get(), kWindow - 4096);
        const Bytes data = Pattern(8192, 2);
        DWORD written = 0;
        ASSERT_EQ(ERROR_SUCCESS, cache.Write(file.Get(), data.data(), 8192, &written));
        EXPECT_EQ(8192u, written);
        EXPECT_EQ(kWindow + 4096, Tell(file.Get()));
        EXPECT_EQ(kWindow, cache.WindowStart()) << "the next window";
        EXPECT_TRUE(cache.IsDirty());
        uint64_t size = 0;
        ASSERT_EQ(ERROR_SUCCESS, plat::GetFileSize64(path, &size));
        // A size of 65536 also shows that the second half is still in memory; UnInit brings the
        // file to 131072.
        EXPECT_EQ(kWindow, size) << "the old window was written back whole";
        const Bytes first = FileBytes(path);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4096, first.begin() + kWindow - 4096));
        ASSERT_EQ(ERROR_SUCCESS, cache.UnInit(file.Get()));
        file.Close();
        const Bytes on = FileBytes(path);
        ASSERT_EQ(2u * kWindow, on.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), on.begin() + kWindow - 4096)) << mode.name;
    }
}

TEST(FileCacheTest, AWriteStartingBeforeTheWindowKeepsBothPartsAndTheBytesAround) {
    for (const auto& mode : kModes) {
        const std::wstring path = NewPath("before.img");
        const Bytes old = Pattern(3 * kWindow, 3);
        WriteFileBytes(path, old);
        CQxFile file(Open(path, mode.flags, OPEN_EXISTING));
        // Init places its window by the handle's position, so this seek has to come before it.
        Seek(file.Get(), kWindow);
        CFileCache cache;
        ASSERT_EQ(ERROR_SUCCESS, cache.Init(file.Get(), kWindow, FALSE));
        EXPECT_EQ(kWindow, cache.WindowStart());
        EXPECT_EQ(3 * kWindow, cache.KnownLength());
        // The write covers 65024 to 66048, 512 bytes on either side of the window start, so the
        // cache has to go back one window and then forward again.
        Seek(file.Get(), kWindow - 512);
        const Bytes data = Pattern(1024, 4);
        DWORD written = 0;
        ASSERT_EQ(ERROR_SUCCESS, cache.Write(file.Get(), data.data(), 1024, &written));
        EXPECT_EQ(kWindow + 512, Tell(file.Get()));
        ASSERT_EQ(ERROR_SUCCESS, cache.UnInit(file.Get()));
        file.Close();
        // Windows are written whole, so each one must hold the old bytes of the file around the
        // new ones; everything but the 1024 bytes has to match the old contents.
        Bytes expected = old;
        std::copy(data.begin(), data.end(), expected.begin() + kWindow - 512);
        EXPECT_EQ(expected, FileBytes(path)) << mode.name;
    }
}

TEST(FileCacheTest, BytesBeyondTheKnownLengthReadAsZeros) {
    const std::wstring path = NewPath("short.img");
    WriteFileBytes(path, Bytes(1000, 0xAA));
    CQxFile file(Open(path, 0, OPEN_EXISTING));
    CFileCache cache;
    ASSERT_EQ(ERROR_SUCCESS, cache.Init(file.Get(), kWindow, FALSE));
    cache.SetCachedRead(TRUE);
    Seek(file.Get(), 900);
    // The filler differs from both 0xAA and zero, so bytes that the read leaves untouched fail the
    // checks. Of the 300 bytes read at 900, 100 come from the file and 200 lie past its end at
    // 1000.
    Bytes buf(300, 0x55);
    DWORD read = 0;
    ASSERT_EQ(ERROR_SUCCESS, cache.Read(file.Get(), buf.data(), 300, &read));
    EXPECT_EQ(300u, read);
    EXPECT_EQ(1200, Tell(file.Get()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 100, [](BYTE b) { return b == 0xAA; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.end(), [](BYTE b) { return b == 0; }));
    // Far beyond: a window of its own, all zeros.
    Seek(file.Get(), 5 * kWindow + 7);
    // Position 327687 lies in the window that starts at 327680, so there is nothing in the file to
    // load for it.
    ASSERT_EQ(ERROR_SUCCESS, cache.Read(file.Get(), buf.data(), 300, &read));
    EXPECT_EQ(300u, read);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](BYTE b) { return b == 0; }));
    EXPECT_EQ(ERROR_SUCCESS, cache.UnInit(file.Get()));
}

// A write-back that fails keeps the window's data; the read that needed it
// reports the failure and the bytes it delivered before.
TEST(FileCacheTest, AFailedWriteBackFailsTheRequestAndKeepsTheData) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    const std::wstring path = NewPath("fail.img");
    CQxFile file(Open(path, 0, CREATE_NEW));
    CFileCache cache;
    ASSERT_EQ(ERROR_SUCCESS, cache.Init(file.Get(), kWindow, TRUE));
    cache.SetCachedRead(TRUE);
    const Bytes data = Pattern(kWindow, 5);
    DWORD n = 0;
    // The last 512 bytes of the window stay unwritten, so later comparisons stop at 65024, yet the
    // window is still written back at its full 65536 bytes.
    ASSERT_EQ(ERROR_SUCCESS, cache.Write(file.Get(), data.data(), kWindow - 512, &n));

    const size_t mark = BsLogText().size();
    fs.FailWrites(ERROR_DISK_FULL, L"fail.img");  // not the log file
    Seek(file.Get(), 0);
    // One and a half windows: the first 65536 bytes can be served from memory, but the rest needs
    // the next window, and the changed one must be written back before it can be replaced.
    Bytes buf(kWindow + kWindow / 2);
    n = 99;
    EXPECT_EQ(ERROR_DISK_FULL, cache.Read(file.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n));
    EXPECT_EQ(kWindow, n) << "the first piece came from the window";
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + kWindow - 512, buf.begin()));
    EXPECT_TRUE(cache.IsDirty());
    const std::wstring log = BsLogSince(mark);
    EXPECT_NE(std::wstring::npos, log.find(L"CFileCache::InternalWrite(")) << log;
    EXPECT_NE(std::wstring::npos, log.find(L":WriteFile failed, Error code:112, Position:0, Lengh:65536"));
    EXPECT_NE(std::wstring::npos, log.find(L":FlushBuffer(3) failed, Error code:112"));
    EXPECT_NE(std::wstring::npos, log.find(L":ReadOneBlock failed, Error code:112"));

    // Also through a write that needs the write-back.
    Seek(file.Get(), 2 * kWindow);
    // The target at 131072 is outside the held window, so the same write-back is tried and fails
    // again before any byte is accepted.
    EXPECT_EQ(ERROR_DISK_FULL, cache.Write(file.Get(), data.data(), 512, &n));
    EXPECT_EQ(0u, n);

    // With the disk back, the data that stayed in memory reaches the file.
    fs.ClearFaults();
    // The faults have to be cleared before this call, because it performs the write-back that
    // failed until now.
    ASSERT_EQ(ERROR_SUCCESS, cache.UnInit(file.Get()));
    file.Close();
    const Bytes on = FileBytes(path);
    // The file ends after the first window, so the refused write at 131072 left nothing behind.
    ASSERT_EQ(static_cast<size_t>(kWindow), on.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + kWindow - 512, on.begin()));
}

// Random reads and writes of every alignment and size, through the cache
// (reads cached and direct), against a model of the file.
TEST(FileCacheTest, RandomRequestsMatchAModelOfTheFile) {
    for (const auto& mode : kModes) {
        const std::wstring path = NewPath("random.img");
        CQxFile file(Open(path, mode.flags, CREATE_NEW));
        CFileCache cache;
        ASSERT_EQ(ERROR_SUCCESS, cache.Init(file.Get(), kWindow, TRUE));
        std::mt19937 rng(42);
        const DWORD span = 6 * kWindow;
        // The highest start is 393215 and the longest request 196608, so every request ends within
        // these 589824 bytes. Rounding keeps to this, as the longest request is already a multiple
        // of 512.
        Bytes model(span + 3 * kWindow, 0);
        for (int step = 0; step < 400; ++step) {
            const bool aligned = rng() % 2;
            DWORD pos = rng() % span;
            DWORD len = 1 + rng() % (rng() % 4 == 0 ? 3 * kWindow : 4096);
            if (aligned) {
                // The start is rounded down and the length up to 512: position 1000 with length
                // 700 becomes 512 with 1024.
                pos = pos / 512 * 512;
                len = (len + 511) / 512 * 512;
            }
            Seek(file.Get(), pos);
            DWORD n = 0;
            // 0: a write; 3: the same as a gathered write of up to four pieces
            // (empty ones too), cut at random places; 1, 2: reads.
            const unsigned kind = rng() % 4;
            if (kind == 0 || kind == 3) {
                // With the step as seed, successive writes differ, so stale bytes from an earlier
                // write show up.
                const Bytes data = Pattern(len, step);
                if (kind == 0) {
                    ASSERT_EQ(ERROR_SUCCESS, cache.Write(file.Get(), data.data(), len, &n));
                } else {
                    // Both ends are always present and up to three cuts are added, which gives one
                    // to four pieces. Equal cuts make an empty piece: length 10 with cuts 4 and 4
                    // gives pieces of 4, 0 and 6.
                    std::vector<DWORD> cuts{0, len};
                    for (unsigned c = rng() % 4; c > 0; --c) cuts.push_back(rng() % (len + 1));
                    std::sort(cuts.begin(), cuts.end());
                    // The pieces point into data without copying, so data has to live until
                    // WriteGather returns.
                    std::vector<plat::IFile::Piece> pieces;
                    for (size_t i = 0; i + 1 < cuts.size(); ++i)
                        pieces.push_back({data.data() + cuts[i], cuts[i + 1] - cuts[i]});
                    ASSERT_EQ(ERROR_SUCCESS, cache.WriteGather(file.Get(), pieces.data(), pieces.size(), &n));
                }
                ASSERT_EQ(len, n);
                std::copy(data.begin(), data.end(), model.begin() + pos);
            } else {
                // The mode changes between reads on the same cache, so a direct read must also
                // agree with writes that were made through the window.
                cache.SetCachedRead(kind == 1);
                Bytes buf(len, 0x77);
                ASSERT_EQ(ERROR_SUCCESS, cache.Read(file.Get(), buf.data(), len, &n));
                if (kind == 2) {
                    // A direct read stops at the end of the file: the rest was never written.
                    ASSERT_LE(n, len);
                    // The model holds zeros where nothing was written, so filling the tail with
                    // zeros turns the comparison into a check that no written byte lies beyond the
                    // point where the read stopped.
                    std::fill(buf.begin() + n, buf.end(), 0);
                } else {
                    ASSERT_EQ(len, n);
                }
                ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + pos))
                    << mode.name << " step " << step << " pos " << pos << " len " << len;
            }
            // A short direct read moves the handle by the bytes delivered, not by the bytes asked
            // for.
            ASSERT_EQ(static_cast<LONGLONG>(pos) + (kind == 2 ? n : len), Tell(file.Get())) << step;
        }
        ASSERT_EQ(ERROR_SUCCESS, cache.UnInit(file.Get()));
        file.Close();
        const Bytes on = FileBytes(path);
        // The file may end before the model does; the last check then proves that no written data
        // is missing from the part beyond it.
        ASSERT_LE(on.size(), model.size());
        EXPECT_TRUE(std::equal(on.begin(), on.end(), model.begin())) << mode.name;
        EXPECT_TRUE(std::all_of(model.begin() + on.size(), model.end(), [](BYTE b) { return b == 0; }));
    }
}
