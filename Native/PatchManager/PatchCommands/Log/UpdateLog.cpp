// The update log and the error state.
//
// Each line is appended through the files layer under two locks: the host's
// g_CriticalSection orders the threads of this process, and a byte-range lock
// of "Updates.Log.lock" beside the log orders the processes that share it, so
// lines never interleave and no process rotates the log under another's
// write. The size test and the rotation run on every call, whatever the
// level; the rotation renames the log to the first free Updates_<n>.log and
// never replaces a file (a name taken meanwhile moves on to the next number).
// Lines are not flushed to the disk one by one: the log is diagnostics.
#include <cstdarg>
#include <ctime>
#include <memory>
#include <mutex>

#include "ExportGuard.h"
#include "Files.h"
#include "Ini.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr size_t kMaxMessageChars = 4094;
constexpr uint64_t kMiB = 1048576;
constexpr int kMaxRotationNumber = 100000;

const wchar_t* TagOf(DWORD level) {
    static constexpr const wchar_t* kTags[] = {L"[C]", L"[E]", L"[W]", L"[I]", L"[D]"};
    return level < 5 ? kTags[level] : L"[U]";
}

// The local time as the C runtime's asctime text without its newline.
std::wstring TimeText() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    static constexpr const wchar_t* kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
    static constexpr const wchar_t* kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                                 L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    return plat::Format(L"%s %s %02d %02d:%02d:%02d %d", kDays[t.wDayOfWeek % 7], kMonths[(t.wMonth + 11) % 12], t.wDay,
                        t.wHour, t.wMinute, t.wSecond, t.wYear);
}

// Holds one of the host's critical sections, or a lock of ours when the
// host has not made it.
class SectionLock {
public:
    SectionLock(CRITICAL_SECTION& section, std::mutex& fallback) : section_(section), fallback_(fallback) {
        if (section_.initialised)
            EnterCriticalSection(&section_);
        else
            fallback_.lock();
    }
    ~SectionLock() {
        if (section_.initialised)
            LeaveCriticalSection(&section_);
        else
            fallback_.unlock();
    }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
    std::mutex& fallback_;
};

std::mutex g_logFallback;
std::mutex g_errorFallback;

// The machine-wide lock of one log: held while its file is open.
class MachineLock {
public:
    explicit MachineLock(const std::wstring& logPath) {
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        if (plat::Fs().Open(logPath + L".lock", mode, &file_) != 0) return;
        if (file_->LockRange(0, 1, true, true) != 0) file_.reset();
    }
    ~MachineLock() {
        if (file_) (void)file_->UnlockRange(0, 1);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    std::unique_ptr<plat::IFile> file_;
};

// Renames the log to the first free Updates_<n>.log beside it.
void Rotate(const std::wstring& log) {
    const std::wstring base = log.substr(0, log.size() - 4);
    for (int n = 1; n <= kMaxRotationNumber; ++n) {
        const std::wstring name = plat::Format(L"%s_%d.log", base.c_str(), n);
        if (name.size() > 259) return;
        if (plat::PathExists(name)) continue;
        const DWORD rc = plat::Fs().Rename(log, name, false);
        if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) continue;
        // A failed rename keeps the log where it is; the next call tries again.
        if (rc == 0) (void)plat::Fs().SyncDirectory(plat::ParentPath(log));
        return;
    }
}

void AppendLine(const std::wstring& log, const std::wstring& line) {
    std::unique_ptr<plat::IFile> file;
    if (plat::Fs().Open(log, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &file) != 0) return;
    uint64_t size = 0;
    if (file->GetSize(&size) != 0) return;
    std::string bytes;
    if (size == 0) bytes = "\xFF\xFE";
    bytes += plat::ToUtf16LeBytes(line);
    (void)plat::WriteAll(*file, size, bytes.data(), bytes.size());
}

void WriteLine(DWORD level, const wchar_t* format, va_list args) {
    const std::wstring log = gszNPMLogPath;
    SectionLock processLock(g_CriticalSection, g_logFallback);
    wchar_t ini[MAX_PATH] = {};
    GetKROSettingsINIPath(ini);
    if (log.size() < 5) return;
    MachineLock machineLock(log);
    UINT sizeSetting = plat::GetPrivateProfileInt(L"DEBUG", L"LogFileSize", 10, ini);
    if (sizeSetting == 0) sizeSetting = 10;
    const uint64_t limit = static_cast<uint64_t>(sizeSetting) * kMiB;
    uint64_t size = 0;
    if (plat::GetFileSize64(log, &size) == 0 && size > limit) Rotate(log);

    const std::wstring message = plat::FormatV(format ? format : L"", args, kMaxMessageChars);
    int debugLevel = static_cast<int>(plat::GetPrivateProfileInt(L"DEBUG", L"DebugLevel", 3, ini));
    if (debugLevel < 0 || debugLevel > 5) debugLevel = 3;
    if (level > static_cast<DWORD>(debugLevel)) return;
    AppendLine(log, TimeText() + L"  " + TagOf(level) + L"  " + L"\t" + message + L"\r\n");
}

}  // namespace

extern "C" void WriteDebugMessages(DWORD level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The log never reports its own failures.
    plat::GuardVoid(plat::kSilentExports, [&] {
        if (g_IsLOG == 0) return;
        WriteLine(level, format, args);
    });
    va_end(args);
}

extern "C" void LogFile(const wchar_t*) {
    plat::GuardVoid(plat::kSilentExports, [] {});
}

int GetNPMLogPath(wchar_t* out) {
    if (!out) return 1;
    try {
        wchar_t home[MAX_PATH];
        if (!GetNoxHomePath(home)) return 0;
        std::wstring path = std::wstring(home) + L"Logs\\Updates.Log";
        if (path.size() > 259) path.resize(259);
        std::wmemcpy(out, path.c_str(), path.size() + 1);
        return 1;
    } catch (...) {
        return 0;
    }
}

namespace {

struct ErrorLock : SectionLock {
    ErrorLock() : SectionLock(g_ErrorHandleCrticalSection, g_errorFallback) {}
};

}  // namespace

void KroGetLastError(DWORD* code) {
    if (!code) return;
    ErrorLock lock;
    *code = g_dwApplicationLastError;
}

void KroSetLastError(DWORD code) {
    ErrorLock lock;
    g_dwApplicationLastError = code;
}

void SetLastCommandBaseError(DWORD code) {
    ErrorLock lock;
    try {
        g_vecCommandBaseError.push_back(code);
    } catch (...) {
    }
    g_dwCommandBaseLastError = code;
}

void GetFirstCommandBaseError(DWORD* code) {
    if (!code) return;
    ErrorLock lock;
    *code = g_vecCommandBaseError.empty() ? 0 : g_vecCommandBaseError.front();
}

void GetLastCommandBaseError(DWORD* code) {
    if (!code) return;
    ErrorLock lock;
    *code = g_vecCommandBaseError.empty() ? 0 : g_vecCommandBaseError.back();
}
