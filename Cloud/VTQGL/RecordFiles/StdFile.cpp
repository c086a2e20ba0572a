#include "RecordFiles/StdFile.h"

#include <algorithm>
#include <cstring>

#include "Files.h"

int ErrnoFromWin32(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return 2;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return 28;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return 13;
        default:
            return 5;
    }
}

namespace {

plat::OpenMode ModeFor(const char* mode) {
    std::string m(mode ? mode : "");
    m.erase(std::remove(m.begin(), m.end(), 'b'), m.end());
    if (m == "r") return plat::OpenMode::Read();
    if (m == "r+") return plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    if (m == "w" || m == "w+") return plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    return plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);  // "a", "a+"
}

}  // namespace

CStdFile::CStdFile(const std::wstring& path, const char* mode, NewFileName newName) : m_path(path) {
    plat::FileInfo info;
    const bool existed = plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS;
    {
        std::unique_ptr<plat::IFile> creator;
        DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &creator);
        if (rc != ERROR_SUCCESS) throw file_error(ErrnoFromWin32(rc));
    }
    // A new file's name is made durable at once: a record written into it
    // later must not vanish with its folder entry. A deferring opener does
    // this itself when the file starts to matter.
    if (!existed && newName == NewFileName::Durable) plat::Fs().SyncDirectory(plat::ParentPath(path));
    DWORD rc = CFileStream::Open(path, ModeFor(mode), &m_stream);
    if (rc != ERROR_SUCCESS) throw file_error(ErrnoFromWin32(rc));
    if (mode && std::strchr(mode, 'a')) {
        uint64_t size = 0;
        m_stream->File().GetSize(&size);
        m_stream->Seek(size);
    }
}

CStdFile::~CStdFile() { Close(); }

uint64_t CStdFile::Size() {
    if (!m_stream) return 0;
    m_stream->Flush();
    uint64_t size = 0;
    if (m_stream->File().GetSize(&size) != ERROR_SUCCESS) return 0;
    return size;
}

DWORD CStdFile::Sync() {
    if (!m_stream) return ERROR_INVALID_HANDLE;
    return m_stream->Sync();
}

void CStdFile::Close() {
    if (!m_stream) return;
    m_stream->Flush();
    m_stream.reset();
}
