/*
 * Writes timestamped UTF-16LE lines to a numbered series of log files shared by the whole process.
 * ArchLogInit builds the base name and opens file 1; until then messages are dropped. ArchLog
 * hands its arguments to ArchLogV, which filters by level, formats under the lock and moves to the
 * next file once the line limit is reached. ArchLogInit also resets the level and limit, so
 * ArchLogSetParameters must follow it to have effect.
 */
#include "Log/ArchiveLog.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Files.h"
#include "Log/InstallPath.h"
#include "Process.h"
#include "Text.h"
#include "Time.h"

namespace archive {
namespace {

// Process-wide log state. The open flag is read before the lock is taken
// (as the callers expect a cheap test); everything else only under it.
struct LogState {
    std::mutex lock;
    std::wstring baseName;
    std::wstring currentName;
    std::atomic<DWORD> threshold{2};
    DWORD maxLines = 20000;
    int fileCounter = 0;
    int lineCounter = 0;
    std::atomic<int> open{0};
    std::unique_ptr<plat::IFile> file;
    uint64_t offset = 0;
};

LogState& State() {
    static LogState* state = new LogState;  // lives until the process ends
    return *state;
}

void WriteBytes(LogState& s, const std::string& bytes) {
    size_t done = 0;
    // The offset moves only after a successful write, so the next write reuses the position of a
    // failed one.
    if (s.file && s.file->WriteAt(s.offset, bytes.data(), bytes.size(), &done) == ERROR_SUCCESS) s.offset += done;
}

// Opens the next numbered file; REQUIRES: the lock held (or no other user).
void OpenNextFile(LogState& s) {
    s.file.reset();
    // Stays 0 if the open below fails, so later messages are dropped until ArchLogInit runs again.
    s.open = 0;
    ++s.fileCounter;
    s.lineCounter = 0;
    // The base name ends in an underscore: number 3 in process 512 gives names ending
    // _3_512_1.log, then _3_512_2.log.
    s.currentName = s.baseName + std::to_wstring(s.fileCounter) + L".log";
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    DWORD rc = plat::Fs().Open(s.currentName, mode, &s.file);
    if (rc != ERROR_SUCCESS) {
        s.file.reset();
        std::fprintf(stdout, "Log file not open/available lasterrcode <%u>\n", static_cast<unsigned>(rc));
        return;
    }
    s.offset = 0;
    WriteBytes(s, std::string("\xFF\xFE", 2));  // the UTF-16LE mark a wide text stream begins with
    s.open = 1;
}

// Text-mode line ends: "\n" becomes "\r\n" as a Windows text stream writes it.
std::wstring TextMode(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + 8);
    for (wchar_t c : text) {
        if (c == L'\n') out.push_back(L'\r');
        out.push_back(c);
    }
    return out;
}

}  // namespace

void ArchLogInit(const std::wstring& prefix, int number) {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.file.reset();
    s.open = 0;
    s.threshold = 2;
    s.maxLines = 20000;
    s.fileCounter = 0;
    s.lineCounter = 0;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    s.baseName = ArchiveInstallFolder() + L"\\Logs\\" + prefix +
                 plat::Format(L"-%.4u%.2u%.2u-%.2u%.2u%.2u_%d_%d_", now.wYear, now.wMonth, now.wDay, now.wHour,
                              now.wMinute, now.wSecond, number, static_cast<int>(GetCurrentProcessId()));
    std::wstring folder = plat::ParentPath(s.baseName);
    (void)plat::Fs().CreateDirectory(folder);
    OpenNextFile(s);
}

void ArchLogSetParameters(DWORD level, DWORD maxLines) {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.maxLines = maxLines;
    // Levels above 4 are clamped, so messages of level 4 and up always pass the filter.
    s.threshold = level > 4 ? 4 : level;
}

void ArchLogV(DWORD level, const wchar_t* format, va_list args) {
    LogState& s = State();
    if (level < s.threshold.load() || format == nullptr || s.open.load() != 1) return;
    std::lock_guard<std::mutex> guard(s.lock);
    // Tested again because ArchLogDeInit or a failed file change may have closed the log while
    // this thread waited for the lock.
    if (s.open.load() != 1) return;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::wstring line =
        plat::Format(L"%04d-%02d-%02d %02d:%02d:%02d.%03d [%05d] ", now.wYear, now.wMonth, now.wDay, now.wHour,
                     now.wMinute, now.wSecond, now.wMilliseconds, static_cast<int>(GetCurrentThreadId()));
    // Limits only the time and thread prefix; the message is appended in full.
    if (line.size() > 260) line.resize(260);
    line += plat::FormatV(format, args);
    WriteBytes(s, plat::ToUtf16LeBytes(TextMode(line)));
    // Counts calls, not line breaks in the text. With a limit of 3, the third message still goes
    // to the current file and the fourth to the next; 0 means no limit.
    if (++s.lineCounter >= static_cast<int>(s.maxLines) && s.maxLines != 0) OpenNextFile(s);
}

void ArchLog(DWORD level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    ArchLogV(level, format, args);
    va_end(args);
}

void LogArchiveEscape(const plat::ExportEscape& escape) {
    ArchLog(kLogError, L"%s: unexpected exception: %s\n", plat::FromUtf8(escape.exportName).c_str(),
            plat::FromUtf8(escape.What()).c_str());
}

void ArchLogDeInit() {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Cleared before the file is released, so new callers turn back without taking the lock.
    s.open = 0;
    s.file.reset();
}

std::wstring ArchLogCurrentFile() {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.open.load() == 1 ? s.currentName : std::wstring();
}

}  // namespace archive
