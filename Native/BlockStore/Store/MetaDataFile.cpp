// Session metadata block files.
#include "Store/MetaDataFile.h"

#include <limits>

#include "Errors.h"
#include "Log/LogStream.h"
#include "Helpers/SessionLayout.h"

namespace {

// The new position of a seek from position in a file of size; 0 or an error.
DWORD MovePosition(uint64_t position, uint64_t size, LONGLONG offset, DWORD origin, uint64_t* out) {
    // The result is base plus offset: with a size of 100, origin 2 and offset -30 give 70, while
    // origin 1 at position 10 with offset -11 gives -1 and so ERROR_NEGATIVE_SEEK. The target is
    // not compared with size, so a position past the end is accepted. *out is written on success
    // only.
    uint64_t base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = position;
            break;
        case 2:
            base = size;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    // A larger base would turn negative in the signed cast below; the checked addition then
    // catches a sum beyond the int64 range, which would otherwise be undefined behaviour.
    if (base > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ERROR_INVALID_PARAMETER;
    int64_t target = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(base), offset, &target)) return ERROR_INVALID_PARAMETER;
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    *out = static_cast<uint64_t>(target);
    return ERROR_SUCCESS;
}

}  // namespace

// Closes the earlier file first, because its handle shares reads only and would conflict with
// opening the same path for writing again. Note, section type and position are reset even when the
// call then fails.
BOOL CMetaDataFile::Create(const std::wstring& folder, DWORD block, DWORD sectionType) {
    Close();
    m_strNote.clear();
    m_dwSectionType = sectionType;
    m_position = 0;
    if (folder.empty()) {
        m_dwLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    m_strPath = WithTrailingBackslash(folder) + MetaBlockFileName(block);
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    mode.share = FILE_SHARE_READ;
    const DWORD rc = plat::Fs().Open(m_strPath, mode, &m_file);
    if (rc != ERROR_SUCCESS) {
        m_dwLastError = rc;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError).Located()
            << "CreateFileW[" << m_strPath << "] failed. err=" << rc;
        return FALSE;
    }
    return TRUE;
}

// Moves no file pointer: the position lives in m_position, and Write hands it to WriteAt. The size
// is asked for with any origin, so a closed file fails even for origin 0. On failure m_position
// and *newPosition stay as they were.
BOOL CMetaDataFile::Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) {
    uint64_t size = 0;
    DWORD rc = m_file ? m_file->GetSize(&size) : ERROR_INVALID_HANDLE;
    uint64_t target = 0;
    if (rc == ERROR_SUCCESS) rc = MovePosition(m_position, size, offset, origin, &target);
    if (rc != ERROR_SUCCESS) {
        m_dwLastError = rc;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError).Located()
            << "SetFilePointerEx[" << offset << ", " << origin << "] failed. err=" << rc;
        return FALSE;
    }
    m_position = target;
    if (newPosition) *newPosition = target;
    return TRUE;
}

BOOL CMetaDataFile::Write(const void* buffer, DWORD length, DWORD* written) {
    size_t done = 0;
    DWORD rc = !m_file               ? ERROR_INVALID_HANDLE
               : (!buffer && length) ? ERROR_INVALID_PARAMETER
                                     : m_file->WriteAt(m_position, buffer, length, &done);
    // Advances by the bytes that went out, on failure too: if 300 of 1000 bytes are written from
    // position 0, the position and *written are both 300.
    m_position += done;
    if (written) *written = static_cast<DWORD>(done);
    // A short write without an error code still has to fail, since TRUE promises the whole buffer.
    if (rc == ERROR_SUCCESS && done != length) rc = ERROR_DISK_FULL;
    if (rc != ERROR_SUCCESS) {
        m_dwLastError = rc;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError).Located()
            << "WriteFile[" << length << ", " << static_cast<DWORD>(done) << "] failed. err=" << rc;
        return FALSE;
    }
    return TRUE;
}

BOOL CMetaDataFile::Flush() {
    const DWORD rc = m_file ? m_file->Sync() : ERROR_INVALID_HANDLE;
    if (rc != ERROR_SUCCESS) {
        m_dwLastError = rc;
        return FALSE;
    }
    return TRUE;
}

// Calls no Sync, so a caller that needs the bytes durable calls Flush first. The position is left
// for the next Create to reset.
void CMetaDataFile::Close() { m_file.reset(); }

DWORD CMetaDataBlock::Open(const std::wstring& folder, DWORD block) {
    if (folder.empty()) return ERROR_INVALID_PARAMETER;
    return OpenPath(WithTrailingBackslash(folder) + MetaBlockFileName(block));
}

// Sharing reads only makes this open conflict with a CMetaDataFile that still holds the same block
// open for writing.
DWORD CMetaDataBlock::OpenPath(const std::wstring& path) {
    Close();
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    return plat::Fs().Open(path, mode, &m_file);
}

DWORD CMetaDataBlock::Read(void* buffer, DWORD length, DWORD* read) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    size_t done = 0;
    const DWORD rc = m_file->ReadAt(m_position, buffer, length, &done);
    // An error leaves both the position and *read untouched; a count below length is not an error
    // here.
    if (rc != ERROR_SUCCESS) return rc;
    m_position += done;
    if (read) *read = static_cast<DWORD>(done);
    return ERROR_SUCCESS;
}

DWORD CMetaDataBlock::Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) {
    if (!m_file) return ERROR_INVALID_HANDLE;
    uint64_t size = 0;
    DWORD rc = m_file->GetSize(&size);
    uint64_t target = 0;
    if (rc == ERROR_SUCCESS) rc = MovePosition(m_position, size, offset, origin, &target);
    if (rc != ERROR_SUCCESS) return rc;
    m_position = target;
    if (newPosition) *newPosition = target;
    return ERROR_SUCCESS;
}

void CMetaDataBlock::Close() {
    m_file.reset();
    // OpenPath relies on this reset to start a newly opened block at its first byte.
    m_position = 0;
}
