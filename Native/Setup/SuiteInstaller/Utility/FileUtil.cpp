#include "Utility/FileUtil.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cwctype>

#include "Errors.h"
#include "Files.h"
#include "Process.h"
#include "Text.h"

namespace {

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

bool IsLink(const plat::FileInfo& info) { return (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

}  // namespace

BOOL CreateDirectoryRecursive(const wchar_t* path, bool isFile) {
    if (!path || !*path) return FALSE;
    const std::wstring p = path;
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == L'\\' || p[i] == L'/') (void)plat::Fs().CreateDirectory(p.substr(0, i));
    if (!isFile) {
        (void)plat::Fs().CreateDirectory(p);
        return plat::IsDirectory(p) ? TRUE : FALSE;
    }
    const size_t last = p.find_last_of(L"\\/");
    if (last == std::wstring::npos) return FALSE;
    return plat::IsDirectory(p.substr(0, last)) ? TRUE : FALSE;
}

int DeleteDirectoryTree(const wchar_t* folder) {
    if (!folder || !*folder) return 0;
    const std::wstring root = folder;
    std::vector<plat::DirEntry> entries;
    int result = 1;
    if (plat::Fs().List(root, &entries) == 0) {
        for (const plat::DirEntry& e : entries) {
            const std::wstring path = Join(root, e.name);
            if ((e.info.attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(e.info)) {
                if (!DeleteDirectoryTree(path.c_str())) result = 0;
            } else {
                // A file, or a link of either kind: the entry itself goes.
                if (!IsLink(e.info)) (void)plat::Fs().SetAttributes(path, FILE_ATTRIBUTE_NORMAL);
                (void)plat::Fs().Delete(path);
            }
        }
    }
    (void)plat::Fs().SetAttributes(root, FILE_ATTRIBUTE_NORMAL);
    if (plat::Fs().RemoveDirectory(root) != 0) return 0;
    return result;
}

DWORD CopyDirectoryTree(const wchar_t* source, const wchar_t* target) {
    if (!source || !target) return ERROR_INVALID_PARAMETER;
    std::vector<plat::DirEntry> entries;
    if (DWORD rc = plat::Fs().List(source, &entries)) return rc;
    CreateDirectoryRecursive(target, false);
    DWORD result = 0;
    for (const plat::DirEntry& e : entries) {
        if (!e.name.empty() && e.name[0] == L'.') continue;
        const std::wstring from = Join(source, e.name), to = Join(target, e.name);
        if (from.size() >= MAX_PATH || to.size() >= MAX_PATH) {
            result = ERROR_FILENAME_EXCED_RANGE;
            continue;
        }
        if (IsLink(e.info)) {
            // Copied as the link itself, never followed.
            std::string hostFrom, hostTo;
            if (plat::MapPath(from, &hostFrom) != 0 || plat::MapPath(to, &hostTo) != 0) {
                result = ERROR_PATH_NOT_FOUND;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::readlink(hostFrom.c_str(), buf, sizeof buf - 1);
            if (n <= 0) {
                result = Win32FromErrno(errno);
                continue;
            }
            ::unlink(hostTo.c_str());
            if (::symlink(std::string(buf, static_cast<size_t>(n)).c_str(), hostTo.c_str()) != 0)
                result = Win32FromErrno(errno);
        } else if (e.info.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (DWORD rc = CopyDirectoryTree(from.c_str(), to.c_str())) result = rc;
        } else if (DWORD rc = plat::CopyFileAtomic(from, to)) {
            result = rc;
        }
    }
    return result;
}

bool FileExists(const wchar_t* path) {
    if (!path || !*path) return false;
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == 0;
}

std::wstring GetFullPath(const wchar_t* path) {
    if (!path || !*path) return L"";
    plat::ParsedPath parsed;
    const std::wstring p = path;
    if (plat::ParseWinPath(p, &parsed) != 0) return p;
    if (parsed.kind != plat::ParsedPath::Kind::Relative) return p;
    // Relative to the current folder (a host folder, which the files layer takes).
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return p;
    std::wstring full = plat::FromUtf8(cwd) + L"/";
    for (size_t i = 0; i < parsed.parts.size(); ++i) full += (i ? L"/" : L"") + parsed.parts[i];
    if (full.size() >= MAX_PATH) return p;
    return full;
}

bool ParseDecimal(const std::wstring& text, int* value) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    if (i >= text.size() || !std::iswdigit(text[i])) return false;
    long long v = 0;
    while (i < text.size() && std::iswdigit(text[i])) {
        v = v * 10 + (text[i++] - L'0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *value = static_cast<int>(v);
    return true;
}

std::wstring TrimChars(const std::wstring& text, const wchar_t* set) {
    const size_t b = text.find_first_not_of(set);
    if (b == std::wstring::npos) return L"";
    return text.substr(b, text.find_last_not_of(set) - b + 1);
}

void ParseIntegerList(const std::wstring& text, std::vector<int>* list) {
    std::wstring rest = text;
    auto trim = [](std::wstring& s, const wchar_t* set) { s = TrimChars(s, set); };
    while (true) {
        trim(rest, L", ");
        if (rest.empty()) return;
        const size_t comma = rest.find(L',');
        int v = 0;
        if (comma != std::wstring::npos && comma >= 1) {
            std::wstring token = rest.substr(0, comma);
            trim(token, L" \t\r\n");
            if (ParseDecimal(token, &v)) list->push_back(v);
            rest = rest.substr(comma);
        } else {
            if (ParseDecimal(rest, &v)) list->push_back(v);
            return;
        }
    }
}

int IncrementNumberText(std::wstring* text) {
    int v = 0;
    if (!text || !ParseDecimal(*text, &v) || v == INT_MAX) return 0;
    *text = std::to_wstring(v + 1);
    return 1;
}
