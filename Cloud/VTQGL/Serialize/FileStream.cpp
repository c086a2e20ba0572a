#include "FileStream.h"

#include <cstring>

CFileStream::CFileStream(std::unique_ptr<plat::IFile> file) : m_file(std::move(file)) {}

CFileStream::~CFileStream() { Flush(); }

DWORD CFileStream::Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<CFileStream>* out) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc != ERROR_SUCCESS) return rc;
    *out = std::make_unique<CFileStream>(std::move(file));
    return ERROR_SUCCESS;
}

DWORD CFileStream::Flush() {
    if (m_writeBuffer.empty()) return ERROR_SUCCESS;
    DWORD rc = plat::WriteAll(*m_file, m_writeStart, m_writeBuffer.data(), m_writeBuffer.size());
    m_writeBuffer.clear();
    if (rc != ERROR_SUCCESS) m_lastError = rc;
    return rc;
}

DWORD CFileStream::Sync() {
    DWORD rc = Flush();
    if (rc != ERROR_SUCCESS) return rc;
    return m_file->Sync();
}

DWORD CFileStream::Seek(uint64_t position) {
    DWORD rc = Flush();
    m_position = position;
    return rc;
}

size_t CFileStream::Write(const void* data, size_t n) {
    if (n == 0) return 0;
    m_readBuffer.clear();
    if (!m_writeBuffer.empty() && m_writeStart + m_writeBuffer.size() != m_position) {
        if (Flush() != ERROR_SUCCESS) return 0;
    }
    if (m_writeBuffer.empty()) m_writeStart = m_position;
    m_writeBuffer.append(static_cast<const char*>(data), n);
    m_position += n;
    if (m_writeBuffer.size() >= kBufferSize && Flush() != ERROR_SUCCESS) return 0;
    return n;
}

size_t CFileStream::Read(void* data, size_t n) {
    if (Flush() != ERROR_SUCCESS) return 0;
    m_lastError = 0;
    char* out = static_cast<char*>(data);
    size_t done = 0;
    while (done < n) {
        if (m_position >= m_readStart && m_position < m_readStart + m_readBuffer.size()) {
            size_t at = static_cast<size_t>(m_position - m_readStart);
            size_t take = std::min(n - done, m_readBuffer.size() - at);
            std::memcpy(out + done, m_readBuffer.data() + at, take);
            done += take;
            m_position += take;
            continue;
        }
        m_readBuffer.resize(kBufferSize);
        size_t got = 0;
        DWORD rc = m_file->ReadAt(m_position, m_readBuffer.data(), m_readBuffer.size(), &got);
        m_readBuffer.resize(rc == ERROR_SUCCESS ? got : 0);
        m_readStart = m_position;
        if (rc != ERROR_SUCCESS) {
            m_lastError = rc;
            break;
        }
        if (got == 0) break;  // end of file
    }
    return done;
}
