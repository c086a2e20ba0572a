// The index file of a native image: its allocation table (SIBAT) uncompressed,
// one 12-byte entry per block at offset 12 x block.
//
// CIndexFile reads and writes the entries either straight from the file, one
// entry per transfer, or through an in-memory window of up to 87,381
// consecutive entries that is read in one transfer and written back in one
// transfer when it moves, when the image is flushed or when it is closed.
//
// One thread at a time; no lock. The disk entry of the image that opened it
// owns the object.
#pragma once

#include <memory>
#include <string>

#include "FileIo/QxFile.h"
#include "Files.h"
#include "Image/Vhd2Format.h"
#include "WinTypes.h"

// Open flags.
constexpr DWORD INDEX_FLAG_CREATE = 0x1;
constexpr DWORD INDEX_FLAG_COMPRESS = 0x10000;    // ask file-system compression for a created file
constexpr DWORD INDEX_FLAG_UNBUFFERED = 0x20000;  // unbuffered, sector emulation forced
constexpr DWORD INDEX_FLAG_WRITE = 0x1000000;     // open for writing

// Bytes of the window: 87,381 entries, 4 bytes short of 1 MiB.
constexpr DWORD INDEX_WINDOW_BYTES = 1048572;
static_assert(INDEX_WINDOW_BYTES % SIBAT_ENTRY_SIZE == 0);
constexpr DWORD INDEX_WINDOW_ENTRIES = INDEX_WINDOW_BYTES / SIBAT_ENTRY_SIZE;  // 87,381
constexpr DWORD INDEX_NONE = 0xFFFFFFFFu;

class CIndexFile {
public:
    CIndexFile() = default;
    // Closes a file still open (writing a changed window back).
    ~CIndexFile();
    CIndexFile(const CIndexFile&) = delete;
    CIndexFile& operator=(const CIndexFile&) = delete;

    // Opens or creates the index file (flags above). A created file is set to
    // 12 x entryCount bytes and its window starts zeroed at entry 0; an
    // existing file gets its window loaded from entry 0. 0 or a Win32 code
    // (87 for a create without entries). A failed open leaves the object closed.
    DWORD Open(const std::wstring& path, DWORD entryCount, DWORD flags, BOOL withWindow);
    // Writes a changed window back, releases window and file. The write-back's result.
    DWORD Close();
    // 0, a Win32 code, or 0xFFFFFFFF for a short transfer (an entry beyond the file).
    DWORD GetEntry(DWORD n, SIBAT_ENTRY* entry);
    DWORD SetEntry(DWORD n, const SIBAT_ENTRY& entry);
    // Fills the window from the file starting at entry n (writing a changed window back first).
    DWORD LoadWindow(DWORD n);
    // Writes a changed window back; with clear also empties it.
    DWORD FlushWindow(BOOL clear);
    // Writes a changed window back (without emptying it) and makes the file's
    // data durable. 0 or a code.
    DWORD Sync();

    bool IsOpen() const { return m_hFile != nullptr; }
    BOOL IsReadOnly() const { return m_ulReadOnly; }
    const std::wstring& FileName() const { return m_strFileName; }
    HQXFILE Handle() const { return m_hFile; }
    DWORD EntryCount() const { return m_ulEntryCount; }
    void SetEntryCount(DWORD count) { m_ulEntryCount = count; }
    DWORD LoadMode() const { return m_ulLoadMode; }
    void SetLoadMode(DWORD mode) { m_ulLoadMode = mode; }
    bool HasWindow() const { return m_pWindow != nullptr; }
    DWORD WindowFirst() const { return m_ulFirst; }
    DWORD WindowLast() const { return m_ulLast; }
    BOOL IsDirty() const { return m_ulDirty; }

private:
    void Reset();
    // True when the window holds entries that are not the file's (after a
    // failed load that followed the write-back): they are never handed out.
    bool WindowUsable() const { return m_bWindowValid; }

    std::unique_ptr<BYTE[]> m_pWindow;
    DWORD m_ulFirst = INDEX_NONE;
    DWORD m_ulLast = INDEX_NONE;
    DWORD m_ulWindowBytes = 0;
    HQXFILE m_hFile = nullptr;
    DWORD m_ulEntryCount = 0;
    DWORD m_ulLoadMode = 1;
    DWORD m_ulDirty = 0;
    DWORD m_ulReadOnly = 1;
    std::wstring m_strFileName;
    bool m_bWindowValid = true;
};

// One entry straight from or to the file, whatever a window holds. 0, a Win32
// code, or 0xFFFFFFFF for a transfer of other than 12 bytes.
DWORD ReadIndexRecord(HQXFILE file, DWORD n, SIBAT_ENTRY* entry);
DWORD WriteIndexRecord(HQXFILE file, DWORD n, const SIBAT_ENTRY& entry);
