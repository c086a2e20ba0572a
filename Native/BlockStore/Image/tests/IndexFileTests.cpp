// The index file object: windows, write-back, direct entry access.
#include <gtest/gtest.h>

#include "Files.h"
#include "Image/IndexFile.h"
#include "Image/tests/ImageTestUtil.h"

namespace {

using imgtest::NewFolder;

SIBAT_ENTRY E(DWORD index, ULONGLONG sector) { return SIBAT_ENTRY{index, sector}; }

// Writes n entries {k % 3, 1000 + k} straight into a file, for existing-file cases.
std::wstring MakeTable(const std::wstring& folder, DWORD n) {
    std::string bytes(static_cast<size_t>(n) * SIBAT_ENTRY_SIZE, '\0');
    for (DWORD k = 0; k < n; ++k) StoreSiBat(&bytes[k * SIBAT_ENTRY_SIZE], E(k % 3, 1000 + k));
    const std::wstring path = folder + L"/t.idx";
    EXPECT_EQ(0u, plat::WriteFileAtomic(path, bytes));
    return path;
}

TEST(IndexFileTest, CreateWithoutEntriesIsRefusedAndOpensNothing) {
    const std::wstring path = NewFolder() + L"/a.idx";
    CIndexFile index;
    EXPECT_EQ(87u, index.Open(path, 0, INDEX_FLAG_CREATE, TRUE));
    EXPECT_FALSE(index.IsOpen());
    EXPECT_FALSE(plat::PathExists(path));
}

TEST(IndexFileTest, CreatedFileHasTheTableLengthBeforeAnyWrite) {
    for (DWORD flags : {INDEX_FLAG_CREATE, INDEX_FLAG_CREATE | INDEX_FLAG_UNBUFFERED | INDEX_FLAG_COMPRESS}) {
        const std::wstring path = NewFolder() + L"/a.idx";
        CIndexFile index;
        ASSERT_EQ(0u, index.Open(path, 1000, flags, TRUE));
        // Through sector emulation the end is rounded up to a whole sector;
        // closing the image sets it to the table's length.
        const bool emulated = (flags & INDEX_FLAG_UNBUFFERED) != 0;
        if (emulated) {
            EXPECT_GE(imgtest::FileSize(path), 12000u);
        } else {
            EXPECT_EQ(12000u, imgtest::FileSize(path));
        }
        EXPECT_EQ(0u, index.WindowFirst());
        EXPECT_EQ(999u, index.WindowLast()) << "a new table's window ends at its last entry";
        EXPECT_EQ(0u, index.LoadMode());
        // Setting every entry and closing writes exactly the table.
        index.SetEntryCount(1000);
        for (DWORD k = 0; k < 1000; ++k) ASSERT_EQ(0u, index.SetEntry(k, E(0, k)));
        EXPECT_EQ(0u, index.Close());
        if (!emulated) {
            EXPECT_EQ(12000u, imgtest::FileSize(path));
        }
        CIndexFile again;
        ASSERT_EQ(0u, again.Open(path, 0, 0, TRUE));
        SIBAT_ENTRY e;
        ASSERT_EQ(0u, again.GetEntry(777, &e));
        EXPECT_EQ(0u, e.dwIndex);
        EXPECT_EQ(777u, e.ullSector);
    }
}

TEST(IndexFileTest, NewTableWindowMovesInOneWriteAndStartsZeroed) {
    const std::wstring path = NewFolder() + L"/a.idx";
    CIndexFile index;
    ASSERT_EQ(0u, index.Open(path, 100000, INDEX_FLAG_CREATE, TRUE));
    index.SetEntryCount(100000);
    for (DWORD k = 0; k <= 87380; ++k) ASSERT_EQ(0u, index.SetEntry(k, E(1, k)));
    EXPECT_EQ(87380u, index.WindowLast());
    ASSERT_EQ(0u, index.SetEntry(87381, E(2, 5)));
    EXPECT_EQ(87381u, index.WindowFirst());
    EXPECT_EQ(99999u, index.WindowLast()) << "the new window ends at the last entry";
    // The first window is in the file; the second is not yet.
    SIBAT_ENTRY e;
    ASSERT_EQ(0u, ReadIndexRecord(index.Handle(), 87380, &e));
    EXPECT_EQ(1u, e.dwIndex);
    EXPECT_EQ(87380u, e.ullSector);
    ASSERT_EQ(0u, ReadIndexRecord(index.Handle(), 87381, &e));
    EXPECT_EQ(0u, e.dwIndex) << "not written back yet";
    // The zeroed window: entries not set read as zero.
    ASSERT_EQ(0u, index.GetEntry(90000, &e));
    EXPECT_EQ(0u, e.ullSector);
    EXPECT_EQ(0u, index.Close());
    EXPECT_EQ(1200000u, imgtest::FileSize(path));
}

TEST(IndexFileTest, ReadsAtOrBeyondTheEndFail) {
    const std::wstring folder = NewFolder();
    const std::wstring path = MakeTable(folder, 10);
    for (BOOL window : {FALSE, TRUE}) {
        CIndexFile index;
        ASSERT_EQ(0u, index.Open(path, 0, 0, window));
        SIBAT_ENTRY e;
        ASSERT_EQ(0u, index.GetEntry(9, &e));
        EXPECT_EQ(0u, e.dwIndex);
        EXPECT_EQ(1009u, e.ullSector);
        if (window) {
            EXPECT_EQ(9u, index.WindowLast());
        }
        EXPECT_EQ(0xFFFFFFFFu, index.GetEntry(10, &e));
        EXPECT_EQ(0xFFFFFFFFu, index.GetEntry(0x7FFFFFFF, &e));
        // After a failed move nothing stale is handed out: entry 9 is read again.
        ASSERT_EQ(0u, index.GetEntry(9, &e));
        EXPECT_EQ(1009u, e.ullSector);
    }
}

TEST(IndexFileTest, ReadOnlyIndexRefusesChanges) {
    const std::wstring path = MakeTable(NewFolder(), 10);
    CIndexFile index;
    ASSERT_EQ(0u, index.Open(path, 0, 0, TRUE));
    EXPECT_TRUE(index.IsReadOnly());
    EXPECT_EQ(ERROR_ACCESS_DENIED, index.SetEntry(3, E(0, 1)));
    EXPECT_EQ(0u, index.Close());
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    EXPECT_EQ(1003u, LoadSiBat(&bytes[3 * 12]).ullSector);
}

TEST(IndexFileTest, FlushWithoutClearKeepsTheWindowDirtyAndCloseWritesAgain) {
    const std::wstring path = MakeTable(NewFolder(), 10);
    CIndexFile index;
    ASSERT_EQ(0u, index.Open(path, 0, INDEX_FLAG_WRITE, TRUE));
    ASSERT_EQ(0u, index.SetEntry(4, E(0, 42)));
    SIBAT_ENTRY e;
    ASSERT_EQ(0u, ReadIndexRecord(index.Handle(), 4, &e));
    EXPECT_EQ(1004u, e.ullSector) << "the direct read sees the stored entry, not the window's";
    ASSERT_EQ(0u, index.FlushWindow(FALSE));
    EXPECT_TRUE(index.IsDirty());
    ASSERT_EQ(0u, ReadIndexRecord(index.Handle(), 4, &e));
    EXPECT_EQ(42u, e.ullSector);
    ASSERT_EQ(0u, index.GetEntry(4, &e));
    EXPECT_EQ(42u, e.ullSector) << "the window stays loaded";
    ASSERT_EQ(0u, WriteIndexRecord(index.Handle(), 4, E(0, 7)));
    EXPECT_EQ(0u, index.Close()) << "close writes the window again";
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    EXPECT_EQ(42u, LoadSiBat(&bytes[4 * 12]).ullSector);
    EXPECT_EQ(120u, bytes.size());
}

TEST(IndexFileTest, WithoutWindowEntriesGoStraightToTheFile) {
    const std::wstring path = MakeTable(NewFolder(), 10);
    CIndexFile index;
    ASSERT_EQ(0u, index.Open(path, 0, INDEX_FLAG_WRITE, FALSE));
    EXPECT_FALSE(index.HasWindow());
    ASSERT_EQ(0u, index.SetEntry(9, E(2, 0x100000000ull)));
    SIBAT_ENTRY e;
    ASSERT_EQ(0u, ReadIndexRecord(index.Handle(), 9, &e));
    EXPECT_EQ(2u, e.dwIndex);
    EXPECT_EQ(0x100000000ull, e.ullSector) << "the sector is a whole 64-bit value at offset 4";
}

}  // namespace
