// The rolling log writer. Each line is composed whole, then written with one
// positional write at the end of the file while the named mutex is held, so
// that writers of several processes append one line after the other.
//
// Two ways of holding the file:
//   - per line (CloudGate and the Java-based plug-ins): open, write at the
//     end, read the length, rotate when full, close;
//   - kept open (the file-share plug-in): the file opened at construction is
//     reused. Another process sharing the folder may have rotated it away
//     meanwhile; the current file is then reopened by name before the line is
//     written, so the line lands in the current file and not in an older one.
#include "RollingLog.h"

#include "Process.h"
#include "Text.h"
#include "Time.h"

CRollingLog::CRollingLog(const RollingLogSettings& settings) : m_settings(settings) {
    m_level = settings.level < 0 ? 0 : settings.level;
    m_filePath = NumberedFilePath(0);
    m_mutex = CreateLogMutex(false, settings.mutexName);
    if (m_settings.keepOpen) {
        // Opened without the mutex: opening or creating the file changes nothing
        // another writer could see half-done.
        OpenCurrentFile();
    }
}

CRollingLog::~CRollingLog() = default;

std::unique_ptr<plat::NamedMutex> CreateLogMutex(bool owned, const std::wstring& name) {
    std::unique_ptr<plat::NamedMutex> mutex;
    if (plat::NamedMutex::Create(name, owned, &mutex) != ERROR_SUCCESS) return nullptr;
    return mutex;
}

void CRollingLog::RaiseLevel(int n) {
    int current = m_level.load();
    while (n > current && !m_level.compare_exchange_weak(current, n)) {
    }
}

std::wstring CRollingLog::NumberedFilePath(int n) const {
    return m_settings.folder + L"\\" + m_settings.stem + std::to_wstring(n) + L".log";
}

std::wstring CRollingLog::MakeLogTimestamp() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return plat::Format(L"%04d-%02d-%02d %02d:%02d:%02d.%03d  [% 8x] [% 8x]", st.wYear, st.wMonth, st.wDay, st.wHour,
                        st.wMinute, st.wSecond, st.wMilliseconds, GetCurrentProcessId(), GetCurrentThreadId());
}

bool CRollingLog::OpenCurrentFile() {
    m_file.reset();
    std::unique_ptr<plat::IFile> file;
    if (plat::Fs().Open(m_filePath, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &file) != ERROR_SUCCESS)
        return false;
    plat::FileInfo info;
    if (plat::Fs().GetInfo(m_filePath, &info) != ERROR_SUCCESS || file->GetSize(&m_size) != ERROR_SUCCESS) return false;
    m_fileId = info.inode;
    m_file = std::move(file);
    return true;
}

void CRollingLog::WriteLine(const std::wstring& text) {
    if (!m_mutex) return;
    std::wstring line = L"\r\n" + MakeLogTimestamp();
    if (m_settings.threadTag)
        line += L"  TID:" + std::to_wstring(GetCurrentThreadId()) + L":";
    else
        line += L" :";
    line += text;
    const std::string bytes = plat::ToUtf16LeBytes(line);

    DWORD wait = m_mutex->Wait(INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
    try {
        if (m_settings.keepOpen) {
            plat::FileInfo info;
            if (!m_file || plat::Fs().GetInfo(m_filePath, &info) != ERROR_SUCCESS || info.inode != m_fileId)
                OpenCurrentFile();
            uint64_t end = 0;
            if (m_file && m_file->GetSize(&end) == ERROR_SUCCESS &&
                plat::WriteAll(*m_file, end, bytes.data(), bytes.size()) == ERROR_SUCCESS) {
                m_size = end + bytes.size();
                Rotate();
            }
        } else {
            std::unique_ptr<plat::IFile> file;
            uint64_t end = 0;
            if (plat::Fs().Open(m_filePath, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &file) ==
                    ERROR_SUCCESS &&
                file->GetSize(&end) == ERROR_SUCCESS &&
                plat::WriteAll(*file, end, bytes.data(), bytes.size()) == ERROR_SUCCESS &&
                file->GetSize(&m_size) == ERROR_SUCCESS) {
                file.reset();
                Rotate();
            }
        }
    } catch (...) {
        // A line that cannot be written is lost; the mutex is released below.
    }
    m_mutex->Release();
}

void CRollingLog::Rotate() {
    if (m_size < m_settings.rotateSize) return;
    m_file.reset();
    try {
        for (int n = m_settings.highestFile; n >= 0; --n) {
            std::wstring name = NumberedFilePath(n);
            if (n == m_settings.highestFile) {
                plat::Fs().Delete(name);
            } else if (plat::PathExists(name)) {
                plat::Fs().Rename(name, NumberedFilePath(n + 1), true);
            }
        }
    } catch (...) {
        // The renaming ends early; a new current file is started all the same.
    }
    if (m_settings.keepOpen) {
        OpenCurrentFile();
    } else {
        std::unique_ptr<plat::IFile> file;
        plat::Fs().Open(m_filePath, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &file);
    }
    m_size = 0;
}
