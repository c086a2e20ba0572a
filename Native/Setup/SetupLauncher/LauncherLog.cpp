#include "LauncherLog.h"

#include <cstdarg>
#include <cstdio>

#include "Files.h"
#include "Text.h"
#include "Time.h"

namespace {
constexpr size_t kMaxMessage = 5200;
}

void CLauncherLog::Log(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::wstring text;
    try {
        text = plat::FormatV(format, ap, kMaxMessage);
    } catch (...) {
        text = format;
    }
    va_end(ap);
    (void)std::fputs(plat::ToUtf8(text + L"\n").c_str(), stdout);
    (void)std::fflush(stdout);
    if (m_path.empty()) return;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::string line = plat::ToUtf8(
        plat::Format(L"%d-%d-%d %d:%d:%d\t", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond) +
        text + L"\r\n");
    // Several launchers (and the installer's other tools) may append at once:
    // the files layer's locked append keeps every line whole.
    (void)plat::AppendLocked(m_path, line);
}
