#include "R2VDLog.h"

#include <algorithm>
#include <memory>

#include "Files.h"
#include "Process.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr const wchar_t* kDebugKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";

}  // namespace

CR2VDLog::CR2VDLog() { ReadDebugLevel(); }

CR2VDLog::CR2VDLog(const wchar_t* path) : CR2VDLog() { SetLogFile(path); }

CR2VDLog::~CR2VDLog() = default;

DWORD CR2VDLog::SetLogFile(const wchar_t* path) {
    std::lock_guard<std::mutex> g(lock_);
    if (path) {
        path_ = path;
        hasPath_ = true;
    }
    return hasPath_ ? 0 : 1;
}

DWORD CR2VDLog::ReadDebugLevel() {
    level_ = 9;
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, nullptr, 0,
                                 KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    DWORD type = 0, value = 0, size = sizeof value;
    rc = RegQueryValueExW(key, L"DebugLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (type != REG_DWORD || size != sizeof value) return ERROR_INVALID_DATA;
    level_ = value;
    return ERROR_SUCCESS;
}

bool CR2VDLog::Write(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const bool ok = WriteV(format, args);
    va_end(args);
    return ok;
}

bool CR2VDLog::WriteV(const wchar_t* format, va_list args) {
    std::lock_guard<std::mutex> g(lock_);
    if (!hasPath_ || !format) return false;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    const std::wstring head = plat::Format(
        L"%.4u-%.2u-%.2u %.2u:%.2u:%.2u:%.3u %.4u %.4u  ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
        t.wMilliseconds, static_cast<unsigned>(GetCurrentProcessId()), static_cast<unsigned>(GetCurrentThreadId()));
    // Text that does not fit the line is cut at the end of the buffer.
    const std::wstring text = plat::FormatV(format, args, kLineUnits);
    std::wstring out = head.substr(0, kLineUnits - 1);
    out.append(text, 0, std::min(text.size(), kLineUnits - 1 - out.size()));
    while (out.size() > 1 && (out.back() == L'\t' || out.back() == L'\n' || out.back() == L'\r' || out.back() == L' '))
        out.pop_back();
    out += L"\r\n";
    const std::string bytes = plat::ToUtf16LeBytes(out);
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.read = false;
    mode.followLinks = true;
    std::unique_ptr<plat::IFile> file;
    if (plat::HostFs().Open(path_, mode, &file) != ERROR_SUCCESS) return false;
    uint64_t end = 0;
    size_t done = 0;
    const size_t length = bytes.size();
    return file->GetSize(&end) == ERROR_SUCCESS && file->WriteAt(end, bytes.data(), length, &done) == ERROR_SUCCESS &&
           done == length;
}

CR2VDLog& ProbeLog() {
    // Lives until the process ends, so that nothing logged at exit is lost.
    static auto* log = new CR2VDLog();
    return *log;
}
