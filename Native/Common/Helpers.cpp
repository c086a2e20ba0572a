#include "Helpers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Coding.h"
#include "Guid.h"
#include "Text.h"
#include "Time.h"

namespace {

int CopyBounded(wchar_t* buffer, size_t capacity, const std::wstring& text) {
    if (!buffer || capacity == 0) return -1;
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

}  // namespace

int FormatStringW(wchar_t* buffer, size_t capacity, const wchar_t* format, ...) {
    if (!buffer || capacity == 0 || !format) return -1;
    va_list ap;
    va_start(ap, format);
    const std::wstring s = plat::FormatV(format, ap, capacity - 1);
    va_end(ap);
    return CopyBounded(buffer, capacity, s);
}

int FormatStringW(wchar_t (&buffer)[256], const wchar_t* format, ...) {
    if (!format) return -1;
    va_list ap;
    va_start(ap, format);
    const std::wstring s = plat::FormatV(format, ap, 255);
    va_end(ap);
    return CopyBounded(buffer, 256, s);
}

std::wstring FormatWString(const wchar_t* format, ...) {
    if (!format) return std::wstring();
    va_list ap;
    va_start(ap, format);
    std::wstring s = plat::FormatV(format, ap, 1023);
    va_end(ap);
    return s;
}

std::wstring LogTimeText(const SYSTEMTIME& st) {
    return plat::Format(L"%4d/%02d/%02d %02d:%02d:%02d:%03d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                        st.wSecond, st.wMilliseconds);
}

void GetLogTimeText(wchar_t* buffer, size_t capacity) {
    if (!buffer || capacity < 32) return;
    SYSTEMTIME st;
    GetLocalTime(&st);
    CopyBounded(buffer, capacity, LogTimeText(st));
}

void GetLogTimeText(char* buffer, size_t capacity) {
    if (!buffer || capacity < 32) return;
    SYSTEMTIME st;
    GetLocalTime(&st);
    const std::string s = plat::ToUtf8(LogTimeText(st));
    std::memcpy(buffer, s.c_str(), s.size() + 1);
}

namespace {
// Puts text with its terminator into buffer; a text that does not fit leaves
// the buffer all zeros.
template <class Char>
void PutTerminated(const std::basic_string<Char>& text, Char* buffer, size_t capacity) {
    if (text.size() + 1 > capacity) {
        std::fill_n(buffer, capacity, Char(0));
        return;
    }
    std::copy_n(text.c_str(), text.size() + 1, buffer);
}
}  // namespace

void WStrToMbcsBuf(const wchar_t* text, char* buffer, size_t capacityBytes) {
    if (!text || !*text || !buffer || capacityBytes == 0) return;
    PutTerminated(plat::ToUtf8(text), buffer, capacityBytes);
}

void MbcsToWStrBuf(const char* text, wchar_t* buffer, size_t capacityChars) {
    if (!text || !*text || !buffer || capacityChars == 0) return;
    PutTerminated(plat::FromUtf8(text), buffer, capacityChars);
}

DWORD MbcsToWStr(const char* text, std::wstring& out) {
    if (!text || !*text) return ERROR_INVALID_PARAMETER;
    out = plat::FromUtf8(text);
    return ERROR_SUCCESS;
}

DWORD WStrToMbcs(const wchar_t* text, std::string& out) {
    if (!text || !*text) return ERROR_INVALID_PARAMETER;
    out = plat::ToUtf8(text);
    return ERROR_SUCCESS;
}

int64_t WStrToInt64(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) neg = text[i++] == L'-';
    uint64_t v = 0;
    const uint64_t limit = neg ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        const uint64_t d = static_cast<uint64_t>(text[i++] - L'0');
        if (v > (limit - d) / 10) {
            v = limit;  // saturate
            while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
            break;
        }
        v = v * 10 + d;
    }
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

BOOL Int64ToWStr(int64_t value, std::wstring& out, int radix) {
    if (radix < 2 || radix > 36) return FALSE;
    static const wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    const bool neg = value < 0 && radix == 10;
    uint64_t v = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::wstring s;
    do {
        s.insert(s.begin(), kDigits[v % static_cast<uint64_t>(radix)]);
        v /= static_cast<uint64_t>(radix);
    } while (v);
    if (neg) s.insert(s.begin(), L'-');
    out = s;
    return TRUE;
}

void NewGuid(GUID& out) { out = plat::NewGuid(); }

BOOL GuidToWStr(const GUID& g, std::wstring& out) {
    out = plat::GuidToText(g);
    return TRUE;
}

std::wstring GuidToBracedUpper(const GUID& g) {
    return plat::GuidToText(g, plat::GuidCase::kUpper, plat::GuidBraces::kBraced);
}

GUID WStrToGuid(const std::wstring& text) {
    // The GUID inside the first opening and the last closing brace where the
    // text has them ("\\?\Volume{...}\"), else the whole text.
    std::wstring_view s = text;
    const size_t open = s.find(L'{');
    if (open != std::wstring_view::npos) s = s.substr(open + 1);
    const size_t close = s.rfind(L'}');
    if (close != std::wstring_view::npos) s = s.substr(0, close);
    GUID g{};
    return plat::ParseGuid(s, &g, plat::GuidBraces::kBare) ? g : GUID{};
}

BOOL CreateDirectoryIfMissing(const wchar_t* path, const void*) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD rc = plat::Fs().CreateDirectory(path);
    if (rc == ERROR_SUCCESS || (rc == ERROR_ALREADY_EXISTS && plat::IsDirectory(path))) return TRUE;
    SetLastError(rc);
    return FALSE;
}

BOOL CreateFullDirectory(const wchar_t* path, const void* security) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD rc = plat::Fs().CreateDirectory(path);
    if (rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS) return TRUE;
    const std::wstring p(path);
    const size_t cut = p.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut == 0) {
        SetLastError(rc);
        return FALSE;
    }
    if (!CreateFullDirectory(p.substr(0, cut).c_str(), security)) return FALSE;
    const DWORD again = plat::Fs().CreateDirectory(path);
    if (again == ERROR_SUCCESS || again == ERROR_ALREADY_EXISTS) return TRUE;
    SetLastError(again);
    return FALSE;
}

bool IsFolderExisting(const std::wstring& path) {
    std::wstring p = path;
    if (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    return !p.empty() && plat::IsDirectory(p + L"\\");
}

void RemoveTrailingSlash(wchar_t* path) {
    if (!path || !*path) return;
    const size_t n = std::wcslen(path);
    if (path[n - 1] == L'\\' || path[n - 1] == L'/') path[n - 1] = 0;
}

void TrimTrailingSlash(std::wstring& path) {
    if (path.size() < 2) return;
    size_t pos = path.rfind(L'\\');
    if (pos == std::wstring::npos) pos = path.rfind(L'/');
    if (pos != std::wstring::npos && pos == path.size() - 1) path.pop_back();
}

BOOL DeleteFolderTree(const wchar_t* path, BOOL withSubFolders) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(path, &entries);
    if (rc) {
        SetLastError(rc);
        return FALSE;
    }
    for (const auto& e : entries) {
        const std::wstring full = std::wstring(path) + L"\\" + e.name;
        if (e.info.IsDirectory()) {
            if (withSubFolders) DeleteFolderTree(full.c_str(), TRUE);
        } else {
            (void)plat::Fs().SetAttributes(full, FILE_ATTRIBUTE_NORMAL);  // the delete below reports what matters
            (void)plat::Fs().Delete(full);  // best effort: the folder removal afterwards fails if a file stays
        }
    }
    rc = plat::Fs().RemoveDirectory(path);
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

DWORD SetFolderCompression(const wchar_t* path, BOOL) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    plat::FileInfo fi;
    const DWORD rc = plat::Fs().GetInfo(path, &fi);
    if (rc) return rc;
    return ERROR_SUCCESS;
}

uint64_t GetFileSizeByPath(const wchar_t* path) {
    if (!path) return 0;
    std::unique_ptr<plat::IFile> f;
    if (plat::Fs().Open(path, plat::OpenMode::Read(), &f) != ERROR_SUCCESS) return 0;
    uint64_t size = 0;
    return f->GetSize(&size) == ERROR_SUCCESS ? size : 0;
}

void SplitAccountName(const std::wstring& account, std::wstring* domain, std::wstring* user) {
    const size_t slash = account.find(L'\\');
    if (slash != std::wstring::npos) {
        *domain = account.substr(0, slash);
        *user = account.substr(slash + 1);
    } else if (account.find(L'@') != std::wstring::npos) {
        domain->clear();
        *user = account;
    } else {
        *domain = L".";
        *user = account;
    }
}
