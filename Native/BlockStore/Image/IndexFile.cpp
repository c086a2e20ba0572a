#include "Image/IndexFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Errors.h"

CIndexFile::~CIndexFile() {
    if (IsOpen()) Close();
}

void CIndexFile::Reset() {
    m_pWindow.reset();
    m_ulWindowBytes = 0;
    m_hFile = nullptr;
    m_ulFirst = INDEX_NONE;
    m_ulLast = INDEX_NONE;
    m_ulLoadMode = 1;
    m_ulDirty = 0;
    m_ulReadOnly = 1;
    m_bWindowValid = true;
}

DWORD CIndexFile::Open(const std::wstring& path, DWORD entryCount, DWORD flags, BOOL withWindow) {
    if (IsOpen()) Close();
    const bool create = (flags & INDEX_FLAG_CREATE) != 0;
    if (create && entryCount == 0) return ERROR_INVALID_PARAMETER;

    const bool writing = create || (flags & INDEX_FLAG_WRITE) != 0;
    m_ulReadOnly = writing ? 0 : 1;
    const DWORD attributes = (flags & INDEX_FLAG_UNBUFFERED)
                                 ? (FILE_FLAG_NO_BUFFERING | QX_FLAG_FORCE_EMULATION | FILE_ATTRIBUTE_NORMAL)
                                 : FILE_ATTRIBUTE_NORMAL;
    HQXFILE h = QxOpenFile(path, writing ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, create ? OPEN_ALWAYS : OPEN_EXISTING, attributes);
    if (h == QX_INVALID_HANDLE) {
        const DWORD code = Vhd2LastCode();
        Reset();
        return code;
    }
    m_hFile = h;
    m_strFileName = path;
    if (withWindow) {
        // Cleared with memset, not by value-initialisation: that is a loop of
        // single bytes in the unoptimised builds.
        m_pWindow.reset(new (std::nothrow) BYTE[INDEX_WINDOW_BYTES]);
        if (m_pWindow) std::memset(m_pWindow.get(), 0, INDEX_WINDOW_BYTES);
        m_ulWindowBytes = m_pWindow ? INDEX_WINDOW_BYTES : 0;
    }

    DWORD rc = 0;
    if (create) {
        // File-system compression is a request to NTFS; nothing here has it.
        m_ulEntryCount = entryCount;
        if (!QxSeekFile(m_hFile, static_cast<LONGLONG>(entryCount) * SIBAT_ENTRY_SIZE, nullptr, FILE_BEGIN) ||
            !QxSetEndOfFile(m_hFile) || !QxSeekFile(m_hFile, 0, nullptr, FILE_BEGIN)) {
            rc = Vhd2LastCode();
        } else {
            m_ulLoadMode = 0;
            m_ulFirst = 0;
            // A new table's window never reaches past its last entry, so a
            // write-back never makes the file longer than the table.
            m_ulLast = m_pWindow ? std::min(INDEX_WINDOW_ENTRIES, entryCount) - 1 : INDEX_NONE;
        }
    } else {
        rc = LoadWindow(0);
    }
    if (rc != 0) {
        Close();
        return rc;
    }
    return 0;
}

DWORD CIndexFile::Close() {
    DWORD rc = 0;
    if (IsOpen()) {
        rc = FlushWindow(TRUE);
        QxCloseFile(m_hFile);
    }
    Reset();
    return rc;
}

DWORD CIndexFile::GetEntry(DWORD n, SIBAT_ENTRY* entry) {
    if (!entry) return ERROR_INVALID_PARAMETER;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    if (!m_pWindow) return ReadIndexRecord(m_hFile, n, entry);
    while (!m_bWindowValid || m_ulFirst == INDEX_NONE || n < m_ulFirst || n > m_ulLast) {
        const DWORD rc = LoadWindow(n);
        if (rc) return rc;
    }
    *entry = LoadSiBat(m_pWindow.get() + static_cast<size_t>(n - m_ulFirst) * SIBAT_ENTRY_SIZE);
    return 0;
}

DWORD CIndexFile::SetEntry(DWORD n, const SIBAT_ENTRY& entry) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    if (m_ulReadOnly) return ERROR_ACCESS_DENIED;
    if (!m_pWindow) return WriteIndexRecord(m_hFile, n, entry);
    while (!m_bWindowValid || m_ulFirst == INDEX_NONE || n < m_ulFirst || n > m_ulLast) {
        DWORD rc;
        if (m_ulLoadMode == 1) {
            rc = LoadWindow(n);
        } else {
            // A table being made: the window starts zeroed at its new place.
            rc = FlushWindow(TRUE);
            if (rc == 0) {
                const uint64_t span = m_ulWindowBytes / SIBAT_ENTRY_SIZE;
                uint64_t last = static_cast<uint64_t>(n) + span - 1;
                if (m_ulEntryCount != 0 && last >= m_ulEntryCount) last = std::max<uint64_t>(n, m_ulEntryCount - 1);
                m_ulFirst = n;
                m_ulLast = static_cast<DWORD>(std::min<uint64_t>(last, 0xFFFFFFFEull));
                m_bWindowValid = true;
            }
        }
        if (rc) return rc;
    }
    StoreSiBat(m_pWindow.get() + static_cast<size_t>(n - m_ulFirst) * SIBAT_ENTRY_SIZE, entry);
    m_ulDirty = 1;
    return 0;
}

DWORD CIndexFile::LoadWindow(DWORD n) {
    if (!m_pWindow) return 0;
    DWORD rc = FlushWindow(TRUE);
    if (rc) return rc;
    DWORD got = 0;
    if (!QxSeekFile(m_hFile, static_cast<LONGLONG>(n) * SIBAT_ENTRY_SIZE, nullptr, FILE_BEGIN) ||
        !QxReadFile(m_hFile, m_pWindow.get(), m_ulWindowBytes, &got)) {
        rc = Vhd2LastCode();
    } else if (got < SIBAT_ENTRY_SIZE) {
        rc = 0xFFFFFFFFu;
    }
    if (rc) {
        // The window was written back and zeroed: its old range no longer
        // holds the file's entries, so nothing is served from it until a
        // load succeeds.
        m_bWindowValid = false;
        return rc;
    }
    m_ulFirst = n;
    m_ulLast = n + got / SIBAT_ENTRY_SIZE - 1;
    m_bWindowValid = true;
    return 0;
}

DWORD CIndexFile::FlushWindow(BOOL clear) {
    if (!m_pWindow || !m_ulDirty) return 0;
    if (m_ulFirst == INDEX_NONE || m_ulLast < m_ulFirst) return 0;
    const uint64_t bytes = (static_cast<uint64_t>(m_ulLast) - m_ulFirst + 1) * SIBAT_ENTRY_SIZE;
    DWORD written = 0;
    if (!QxSeekFile(m_hFile, static_cast<LONGLONG>(m_ulFirst) * SIBAT_ENTRY_SIZE, nullptr, FILE_BEGIN) ||
        !QxWriteFile(m_hFile, m_pWindow.get(), static_cast<DWORD>(bytes), &written)) {
        return Vhd2LastCode();
    }
    if (written != bytes) return 0xFFFFFFFFu;
    if (clear) {
        m_ulDirty = 0;
        std::memset(m_pWindow.get(), 0, m_ulWindowBytes);
    }
    return 0;
}

DWORD CIndexFile::Sync() {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    const DWORD rc = FlushWindow(FALSE);
    if (rc) return rc;
    if (m_ulReadOnly) return 0;
    return QxFlushFile(m_hFile) ? 0 : Vhd2LastCode();
}

DWORD ReadIndexRecord(HQXFILE file, DWORD n, SIBAT_ENTRY* entry) {
    BYTE raw[SIBAT_ENTRY_SIZE];
    DWORD got = 0;
    if (!QxSeekFile(file, static_cast<LONGLONG>(n) * SIBAT_ENTRY_SIZE, nullptr, FILE_BEGIN) ||
        !QxReadFile(file, raw, SIBAT_ENTRY_SIZE, &got)) {
        return Vhd2LastCode();
    }
    if (got != SIBAT_ENTRY_SIZE) return 0xFFFFFFFFu;
    *entry = LoadSiBat(raw);
    return 0;
}

DWORD WriteIndexRecord(HQXFILE file, DWORD n, const SIBAT_ENTRY& entry) {
    BYTE raw[SIBAT_ENTRY_SIZE];
    StoreSiBat(raw, entry);
    DWORD written = 0;
    if (!QxSeekFile(file, static_cast<LONGLONG>(n) * SIBAT_ENTRY_SIZE, nullptr, FILE_BEGIN) ||
        !QxWriteFile(file, raw, SIBAT_ENTRY_SIZE, &written)) {
        return Vhd2LastCode();
    }
    return written == SIBAT_ENTRY_SIZE ? 0 : 0xFFFFFFFFu;
}
