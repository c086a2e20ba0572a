/*
 * Keeps one log object for the process, created on first use, and appends time-stamped lines to
 * its file. The free functions fetch that object and forward to it, and message text is formatted
 * before the object's own lock is taken. One mutex guards the creation and removal of the object,
 * another its open state, path and file writes. No file handle is held between lines; opening the
 * log leaves only a path and a flag behind.
 */
#include "Utility/SetupLog.h"

#include <cstdarg>
#include <memory>

#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Time.h"
#include "Utility/FileUtil.h"

namespace {

std::mutex g_objectLock;
std::unique_ptr<CSetupLog> g_log;

// The reference is used after this lock is released, so CloseSetupLog must not run while another
// thread is still logging.
CSetupLog& TheLog() {
    std::lock_guard<std::mutex> g(g_objectLock);
    if (!g_log) g_log = std::make_unique<CSetupLog>();
    return *g_log;
}

// An unknown level is written as information rather than dropped.
const wchar_t* PrefixOf(int level) {
    switch (level) {
        case kSetupLogWarning:
            return L"Warning: ";
        case kSetupLogError:
            return L"Error: ";
        case kSetupLogPlain:
            return L"";
        default:
            return L"Info: ";
    }
}

// Appends bytes to the file under an exclusive open; false when it cannot be opened.
bool AppendExclusive(const std::wstring& path, const std::string& bytes) {
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    // Sharing nothing keeps any other open of the file out while a line is being written.
    mode.share = 0;
    std::unique_ptr<plat::IFile> file;
    if (plat::Fs().Open(path, mode, &file) != 0) return false;
    // The file is opened afresh for each append, so its current size is the offset to write at.
    uint64_t size = 0;
    if (file->GetSize(&size) != 0) return false;
    return plat::WriteAll(*file, size, bytes.data(), bytes.size()) == 0;
}

}  // namespace

DWORD CSetupLog::Open(const wchar_t* folder) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_open) return 0;
    if (!folder || !*folder) return ERROR_INVALID_PARAMETER;
    std::wstring path = folder;
    while (!path.empty() && (path.back() == L'\\' || path.back() == L' ')) path.pop_back();
    path += L"\\";
    CreateDirectoryRecursive(path.c_str(), false);
    path += L"SuiteInstaller.log";
    {
        // Empties a log left by an earlier run. The inner scope closes this unshared handle,
        // without which the appends below could not open the file.
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
        mode.share = 0;
        std::unique_ptr<plat::IFile> file;
        if (DWORD rc = plat::Fs().Open(path, mode, &file)) return rc;
    }
    plat::FileInfo info;
    if (DWORD rc = plat::Fs().GetInfo(path, &info)) return rc;
    m_path = path;
    // Set only once the file exists, so a failed call can be repeated with another folder.
    m_open = true;
    // The byte-order mark has to go in while the file is still empty, ahead of the banner.
    AppendExclusive(m_path, std::string("\xFF\xFE", 2));
    // The banner; the lock is held, so write it here rather than through Write.
    SYSTEMTIME t{};
    GetLocalTime(&t);
    const std::wstring line =
        plat::Format(L"%04d-%02d-%02d %02d:%02d:%02d | %s%s\r\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                     t.wSecond, L"", L" ---------- Unicode log file create successfully. ----------");
    AppendExclusive(m_path, plat::ToUtf16LeBytes(line));
    return 0;
}

void CSetupLog::Write(const wchar_t* text, int level) {
    if (!text) return;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::wstring line =
        plat::Format(L"%04d-%02d-%02d %02d:%02d:%02d | ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    line += PrefixOf(level);
    line += text;
    line += L"\r\n";
    const std::string bytes = plat::ToUtf16LeBytes(line);
    // Taken only now, so that threads format their lines in parallel and queue just for the
    // append.
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_open) return;
    AppendExclusive(m_path, bytes);
}

void CSetupLog::WriteFormat(int level, const wchar_t* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = plat::FormatV(format, args, 1u << 24);
    va_end(args);
    Write(text.c_str(), level);
}

std::wstring CSetupLog::Path() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_open ? m_path : std::wstring();
}

DWORD InitSetupLog(const wchar_t* folder) { return TheLog().Open(folder); }

void CloseSetupLog() {
    std::lock_guard<std::mutex> g(g_objectLock);
    // The next use creates a new, closed log, which can then be opened in a different folder.
    g_log.reset();
}

std::wstring GetSetupLogPath() { return TheLog().Path(); }

void LogMessage(int level, const wchar_t* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = plat::FormatV(format, args, 1u << 24);
    va_end(args);
    // Passed on as finished text, so a percent sign that came in through an argument is not read
    // as a format again.
    LogText(level, text.c_str());
}

void LogText(int level, const wchar_t* text) { TheLog().Write(text, level); }
