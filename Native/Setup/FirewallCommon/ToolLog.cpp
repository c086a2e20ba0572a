#include "ToolLog.h"

#include <cstdarg>
#include <ctime>
#include <memory>

#include "Environment.h"
#include "Files.h"
#include "Text.h"

namespace {

std::wstring g_prefix = L"FirewallSetup";

// The buffers of the original routine: the text and the line are cut to
// 2047 characters, the path to 259.
constexpr size_t kTextChars = 2048;
constexpr size_t kPathChars = 260;

const wchar_t* LevelWord(int level) {
    switch (level) {
        case kToolLogWarning:
            return L"WARNING";
        case kToolLogError:
            return L"ERROR  ";
        default:
            return L"INFO   ";
    }
}

}  // namespace

void SetToolLogPrefix(const std::wstring& prefix) { g_prefix = prefix; }

std::wstring ToolLogPath() {
    std::wstring folder = plat::UserTempFolder();
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return plat::Format(L"%s%s_%4d%02d%s", folder.c_str(), g_prefix.c_str(), t.tm_year + 1900, t.tm_mon + 1, L".log");
}

void WriteToolLog(int level, const wchar_t* filePath, const wchar_t* format, ...) {
    if (!format) return;
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const std::wstring stamp = plat::Format(L"%4d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                            t.tm_hour, t.tm_min, t.tm_sec);
    const std::wstring path = filePath && *filePath ? std::wstring(filePath) : ToolLogPath();
    // A path that does not fit the original buffer is not cut short into
    // another file's name: the line is lost.
    if (path.size() > kPathChars - 1) return;

    va_list args;
    va_start(args, format);
    std::wstring text = plat::FormatV(format, args, kTextChars);
    va_end(args);
    if (text.size() + 1 > kTextChars / 2) {
        text = plat::Format(L"The input log string is too long. Ignore it(%s).", format);
        level = kToolLogWarning;
    }
    if (text.size() > kTextChars - 1) text.resize(kTextChars - 1);
    std::wstring line = plat::Format(L"%s - |%s| %s\r\n", stamp.c_str(), LevelWord(level), text.c_str());
    if (line.size() > kTextChars - 1) line.resize(kTextChars - 1);
    // Appends of several processes are ordered by the files layer's lock;
    // whoever finds the file empty starts it with the byte-order mark.
    (void)plat::AppendLocked(path, plat::ToUtf16LeBytes(line), std::string("\xFF\xFE", 2));
}
