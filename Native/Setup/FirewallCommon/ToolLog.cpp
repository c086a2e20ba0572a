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

// The range every appending process locks before it reads the end: one byte
// far past any real log's end, so that the lock orders the appends and never
// touches the lines.
constexpr uint64_t kAppendLockOffset = uint64_t{1} << 62;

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

void AppendLine(const std::wstring& path, const std::string& bytes) {
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (plat::Fs().Open(path, mode, &file) != 0) {
        mode.disposition = plat::Disposition::CreateNew;
        const DWORD rc = plat::Fs().Open(path, mode, &file);
        if (rc == ERROR_FILE_EXISTS) {
            // Another process made it first (and writes its byte-order mark).
            mode.disposition = plat::Disposition::OpenExisting;
            if (plat::Fs().Open(path, mode, &file) != 0) return;
        } else if (rc != 0) {
            return;
        }
    }
    const bool locked = file->LockRange(kAppendLockOffset, 1, true, true) == 0;
    uint64_t end = 0;
    if (file->GetSize(&end) == 0) {
        size_t done = 0;
        // Whoever finds the file empty under the lock starts it with the mark.
        if (end == 0) {
            static const unsigned char kBom[2] = {0xFF, 0xFE};
            if (file->WriteAt(0, kBom, 2, &done) == 0) end = 2;
        }
        (void)file->WriteAt(end, bytes.data(), bytes.size(), &done);
    }
    if (locked) (void)file->UnlockRange(kAppendLockOffset, 1);
}

}  // namespace

std::wstring ToolTempFolder() {
    for (const wchar_t* name : {L"%TMP%", L"%TEMP%"}) {
        std::wstring v = plat::ExpandEnvironment(name, false);
        if (!v.empty() && v != name) return v;
    }
    return L"/tmp";
}

void SetToolLogPrefix(const std::wstring& prefix) { g_prefix = prefix; }

std::wstring ToolLogPath() {
    std::wstring folder = ToolTempFolder();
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
    AppendLine(path, plat::ToUtf16LeBytes(line));
}
