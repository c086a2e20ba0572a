/*
 * Supplies zeroed work memory from the first source that can give it, and moves file data in
 * bounded pieces. CLargeBuffer::Allocate tries heap, then pages, then a CMappedTempFile, and
 * records which one worked, because Free must release the block the same way. SafeReadFile and
 * SafeWriteFile share one loop, Transfer, and differ only in the file call they pass to it. A test
 * mask shared by the whole process can switch single sources off.
 */
#include "Merge/LargeBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "Errors.h"
#include "Helpers.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "MemoryMaps.h"
#include "Module.h"
#include "Process.h"
#include "Text.h"

namespace {

constexpr ULONGLONG kPiece = 0x100000;
constexpr DWORD kShort = 0xFFFFFFFFu;
// Applies to every CLargeBuffer in the process until it is set back to 0.
std::atomic<DWORD> g_failMethods{0};

// The path of a new mapped temporary file: "<install>BIN\Temp\<pid>_<GUID>.mem",
// else beside the running program, else in the working folder.
std::wstring NewMappedFilePath() {
    GUID guid{};
    NewGuid(guid);
    // The process id and a fresh GUID keep buffers of one or several processes from choosing the
    // same file.
    const std::wstring name =
        plat::Format(L"%u_%s.mem", static_cast<unsigned>(GetCurrentProcessId()), GuidToBracedUpper(guid).c_str());
    std::wstring root;
    if (GetInstallRoot(root) == ERROR_SUCCESS && !root.empty()) {
        const std::wstring folder = root + L"BIN\\Temp";
        if (plat::CreateDirectoryTree(folder) == ERROR_SUCCESS) return folder + L"\\" + name;
    }
    const std::wstring exe = plat::GetExecutablePath();
    const std::wstring folder = GetFolderOfPath(exe);
    // The name is appended directly because GetFolderOfPath leaves the trailing separator on the
    // folder.
    if (!folder.empty()) return folder + name;
    return L".\\" + name;
}

}  // namespace

// ---- CMappedTempFile ------------------------------------------------------------------

DWORD CMappedTempFile::Open(const std::wstring& path, ULONGLONG size) {
    // An empty path or a size of 0 keeps the value already stored. A file that is already open
    // stays in use even when another path is given.
    if (!path.empty()) m_strPath = path;
    if (size) m_ullSize = size;
    m_dwAccess = 15;
    if (!m_file && !m_strPath.empty()) {
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        mode.share = FILE_SHARE_READ;
        mode.permissions = 0600;
        const DWORD rc = plat::Fs().Open(m_strPath, mode, &m_file);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // Without a size the length of the opened file is taken.
    if (m_ullSize == 0) {
        if (!m_file) return static_cast<DWORD>(E_INVALIDARG);
        uint64_t length = 0;
        const DWORD rc = m_file->GetSize(&length);
        if (rc != ERROR_SUCCESS) return rc;
        m_ullSize = length;
    }
    if (!m_file) return static_cast<DWORD>(E_INVALIDARG);
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise map only part
    // of the file.
    if (m_ullSize > SIZE_MAX) return ERROR_NOT_ENOUGH_MEMORY;
    // The file must have its full length before it is mapped, since touching mapped pages beyond
    // its end would fault.
    DWORD rc = m_file->SetSize(m_ullSize);
    if (rc == ERROR_SUCCESS) rc = plat::MapFileView(*m_file, static_cast<size_t>(m_ullSize), &m_view);
    return rc;
}

DWORD CMappedTempFile::Close() {
    // The view goes first, then the handle, then the file itself. Deletion depends on m_file, so a
    // path that was never opened is not deleted.
    m_view = plat::MappedView();
    if (m_file) {
        m_file.reset();
        (void)plat::Fs().Delete(m_strPath);  // a work file: a left one is replaced by the next merge
    }
    m_ullSize = 0;
    return ERROR_SUCCESS;
}

// ---- CLargeBuffer -------------------------------------------------------------------------

void CLargeBuffer::FailMethodsForTesting(DWORD mask) { g_failMethods.store(mask); }

BYTE* CLargeBuffer::Allocate(ULONGLONG size, DWORD methodMask) {
    if (size == 0) return nullptr;
    if (methodMask == 0) methodMask = LARGE_BUFFER_HEAP | LARGE_BUFFER_PAGES | LARGE_BUFFER_MAPPED_FILE;
    methodMask &= ~g_failMethods.load();
    // A size within 4 of the 64-bit limit wraps: 0xFFFFFFFFFFFFFFFD + 4 is 1, which is less than
    // size and is refused.
    ULONGLONG need = size + 4;
    if (need < size) return nullptr;
    // Growing releases the old block first, so its contents and earlier pointers are gone even if
    // no source can supply the new one. A block that is large enough is kept, whatever source the
    // mask names.
    if (need > m_ullCapacity) {
        Free();
        if ((methodMask & LARGE_BUFFER_HEAP) && need <= SIZE_MAX) {
            m_pAllocation = new (std::nothrow) BYTE[static_cast<size_t>(need)];
            if (m_pAllocation) m_dwMethod = LARGE_BUFFER_HEAP;
        }
        if (!m_pAllocation) {
            // Pages and mapped files are sized in whole pages. With 4096-byte pages a size of 5000
            // needs 5004 bytes and is rounded up to 8192.
            const ULONGLONG page = plat::PageSize();
            need = (need + page - 1) / page * page;
        }
        if (!m_pAllocation && (methodMask & LARGE_BUFFER_PAGES) && need <= SIZE_MAX) {
            void* pages = nullptr;
            if (plat::AllocatePages(static_cast<size_t>(need), &pages) == ERROR_SUCCESS) {
                m_pAllocation = static_cast<BYTE*>(pages);
                m_dwMethod = LARGE_BUFFER_PAGES;
            }
        }
        if (!m_pAllocation && (methodMask & LARGE_BUFFER_MAPPED_FILE)) {
            if (m_mapped.Open(NewMappedFilePath(), need) == ERROR_SUCCESS && m_mapped.View()) {
                m_pAllocation = static_cast<BYTE*>(m_mapped.View());
                m_dwMethod = LARGE_BUFFER_MAPPED_FILE;
            } else {
                // Removes what a failed Open may have left, such as a file that was created but
                // could not be mapped.
                m_mapped.Close();
            }
        }
        if (m_pAllocation) m_ullCapacity = need;
    }
    if (!m_pAllocation) return nullptr;
    m_pCurrent = m_pAllocation;
    // After reuse this is smaller than the capacity: asking for 100 bytes from a block of 8192
    // gives 104 here, while m_ullCapacity stays 8192 for Free.
    m_ullBufferSize = need;
    // Reused memory still holds the previous caller's data and new heap memory is uninitialised,
    // so clearing is done on each call.
    std::memset(m_pCurrent, 0, static_cast<size_t>(need));
    m_ullRequested = size;
    return m_pCurrent;
}

// The method and capacity must still be set here, as they choose the release call and its length.
// Mapped memory belongs to m_mapped and is released by its Close.
void CLargeBuffer::Free() {
    if (m_pAllocation) {
        if (m_dwMethod == LARGE_BUFFER_HEAP)
            delete[] m_pAllocation;
        else if (m_dwMethod == LARGE_BUFFER_PAGES)
            plat::FreePages(m_pAllocation, static_cast<size_t>(m_ullCapacity));
    }
    m_mapped.Close();
    m_pAllocation = m_pCurrent = nullptr;
    m_dwMethod = 0;
    m_ullRequested = m_ullBufferSize = m_ullCapacity = 0;
}

// ---- Safe transfers -------------------------------------------------------------------------

namespace {

// Calls move for one piece after another until length is reached or a piece fails. A length of
// 0x250000 goes as 0x100000, 0x100000 and 0x50000. A piece that succeeds but moves fewer bytes
// ends the loop with kShort.
template <typename Buffer, typename Move>
DWORD Transfer(const char* what, Buffer buffer, ULONGLONG length, ULONGLONG* done, Move move) {
    if (done) *done = 0;
    if (length == 0) return ERROR_SUCCESS;
    ULONGLONG moved = 0;
    DWORD rc = ERROR_SUCCESS;
    ULONGLONG piece = 0;
    while (moved < length) {
        piece = std::min(length - moved, kPiece);
        size_t got = 0;
        rc = move(moved, buffer + moved, static_cast<size_t>(piece), &got);
        if (rc == ERROR_SUCCESS && got != piece) rc = kShort;
        if (rc != ERROR_SUCCESS) {
            // Bytes moved by the failing piece still count, so *done tells the caller how far the
            // transfer really came.
            moved += got;
            break;
        }
        moved += got;
    }
    if (rc != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << what << piece << "] failed, [ms=" << rc << "]";
    if (done) *done = moved;
    if (rc == ERROR_SUCCESS && moved != length) rc = kShort;
    return rc;
}

}  // namespace

DWORD SafeReadFile(plat::IFile& file, ULONGLONG offset, void* buffer, ULONGLONG length, ULONGLONG* done) {
    return Transfer("Read file lengh [", static_cast<BYTE*>(buffer), length, done,
                    [&](ULONGLONG at, BYTE* p, size_t n, size_t* got) { return file.ReadAt(offset + at, p, n, got); });
}

DWORD SafeWriteFile(plat::IFile& file, ULONGLONG offset, const void* buffer, ULONGLONG length, ULONGLONG* done) {
    return Transfer(
        "Write file lengh [", static_cast<const BYTE*>(buffer), length, done,
        [&](ULONGLONG at, const BYTE* p, size_t n, size_t* got) { return file.WriteAt(offset + at, p, n, got); });
}
