#include "ShellPaths.h"

#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#pragma GCC visibility pop

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the path's root: "C:\" 3, "C:" 2, "\\server\share" up to the
// share's end, "\" 1, 0 for a relative path.
size_t RootLength(const std::wstring& p) {
    if (p.size() >= 2 && p[1] == L':' && std::iswalpha(p[0])) return p.size() >= 3 && IsSep(p[2]) ? 3 : 2;
    if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
        size_t i = 2;
        while (i < p.size() && !IsSep(p[i])) ++i;  // server
        if (i < p.size()) ++i;
        while (i < p.size() && !IsSep(p[i])) ++i;  // share
        return i;
    }
    if (!p.empty() && IsSep(p[0])) return 1;
    return 0;
}

bool Store(wchar_t* out, const std::wstring& text) {
    if (text.size() >= MAX_PATH) return false;
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

void PathRemoveArgsW(wchar_t* path) {
    if (!path) return;
    bool quoted = false;
    size_t i = 0;
    for (; path[i]; ++i) {
        if (path[i] == L'"')
            quoted = !quoted;
        else if (path[i] == L' ' && !quoted)
            break;
    }
    if (!path[i]) return;
    path[i] = L'\0';
    while (i > 0 && path[i - 1] == L' ') path[--i] = L'\0';
}

void PathUnquoteSpacesW(wchar_t* path) {
    if (!path) return;
    const size_t n = std::wcslen(path);
    if (n >= 2 && path[0] == L'"' && path[n - 1] == L'"') {
        std::wmemmove(path, path + 1, n - 2);
        path[n - 2] = L'\0';
    }
}

BOOL PathRemoveFileSpecW(wchar_t* path) {
    if (!path || !*path) return FALSE;
    const std::wstring p = path;
    const size_t root = RootLength(p);
    size_t last = p.find_last_of(L"\\/");
    if (last == std::wstring::npos || last + 1 <= root) {
        // Only the root (or a bare name) is left.
        if (p.size() > root) {
            path[root] = L'\0';
            return TRUE;
        }
        return FALSE;
    }
    path[last] = L'\0';
    return TRUE;
}

BOOL PathStripToRootW(wchar_t* path) {
    if (!path) return FALSE;
    const size_t root = RootLength(path);
    if (root == 0) return FALSE;
    path[root] = L'\0';
    return TRUE;
}

BOOL PathCanonicalizeW(wchar_t* destination, const wchar_t* source) {
    if (!destination || !source) return FALSE;
    const std::wstring p = source;
    const size_t root = RootLength(p);
    std::wstring out = p.substr(0, root);
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (size_t i = root; i <= p.size(); ++i) {
        if (i == p.size() || IsSep(p[i])) {
            if (cur == L"..") {
                if (!parts.empty()) parts.pop_back();
            } else if (cur != L"." && !cur.empty()) {
                parts.push_back(cur);
            }
            cur.clear();
        } else {
            cur.push_back(p[i]);
        }
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || (!out.empty() && !IsSep(out.back()))) out += L'\\';
        out += parts[i];
    }
    if (!p.empty() && IsSep(p.back()) && !parts.empty()) out += L'\\';
    return Store(destination, out) ? TRUE : FALSE;
}

wchar_t* PathCombineW(wchar_t* destination, const wchar_t* folder, const wchar_t* file) {
    if (!destination) return nullptr;
    const std::wstring f = folder ? folder : L"", n = file ? file : L"";
    std::wstring joined;
    if (RootLength(n) > 0 && !(n.size() >= 1 && IsSep(n[0]) && RootLength(n) == 1)) {
        joined = n;
    } else if (f.empty()) {
        joined = n;
    } else {
        joined = f;
        std::wstring rest = n;
        while (!rest.empty() && IsSep(rest.front())) rest.erase(rest.begin());
        if (!rest.empty()) {
            if (!IsSep(joined.back())) joined += L'\\';
            joined += rest;
        }
    }
    wchar_t canonical[MAX_PATH];
    if (!PathCanonicalizeW(canonical, joined.c_str())) return nullptr;
    std::wmemcpy(destination, canonical, std::wcslen(canonical) + 1);
    return destination;
}
