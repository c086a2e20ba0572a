#include "Utility/FileUtil.h"

#include <unistd.h>

#include <climits>
#include <cwctype>
#include <mutex>
#include <set>

#include "BeneathTree.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/SetupLog.h"

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The components of a path as written, empty ones left out; a drive ("C:")
// or a leading separator ("/") is the first.
std::vector<std::wstring> Components(const std::wstring& path) {
    std::vector<std::wstring> parts;
    if (!path.empty() && IsSep(path[0])) parts.emplace_back(L"/");
    std::wstring cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSep(path[i])) {
            cur.push_back(path[i]);
            continue;
        }
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
    }
    return parts;
}

// The macros whose values are folders a patch may change or read from.
constexpr const wchar_t* kRootMacros[] = {
    L"<installdir>",     L"<workingdir>",        L"<windows>",           L"<system>",    L"<system32>",
    L"<system32wow>",    L"<wintemp>",           L"<usertemp>",          L"<logfolder>", L"<programfiles32>",
    L"<programfiles64>", L"<sharedcomponent32>", L"<sharedcomponent64>",
};

// The number of components of path that root's components match (0: none).
size_t Matches(const std::vector<std::wstring>& path, const std::vector<std::wstring>& root) {
    if (root.empty() || root.size() > path.size()) return 0;
    for (size_t i = 0; i < root.size(); ++i)
        if (!plat::EqualsNoCase(path[i], root[i])) return 0;
    return root.size();
}

// The root's components without "." steps; none for a root with "..".
std::vector<std::wstring> RootComponents(const std::wstring& root) {
    std::vector<std::wstring> out;
    for (std::wstring& part : Components(root)) {
        if (part == L"..") return {};
        if (part != L".") out.push_back(std::move(part));
    }
    return out;
}

// Appends the components to base, "." skipped and ".." taking one back;
// false when a ".." would climb above base's start.
bool Descend(std::vector<std::wstring>* base, const std::vector<std::wstring>& parts, size_t from) {
    for (size_t i = from; i < parts.size(); ++i) {
        if (parts[i] == L"." || parts[i] == L"/") continue;
        if (parts[i] == L"..") {
            if (base->empty()) return false;
            base->pop_back();
            continue;
        }
        base->push_back(parts[i]);
    }
    return true;
}

std::wstring JoinComponents(const std::vector<std::wstring>& parts) {
    std::wstring out;
    for (const std::wstring& p : parts) out += (out.empty() ? L"" : L"\\") + p;
    return out;
}

// The name of a whole tree's top below its parent.
struct Split {
    std::wstring root, relative;
};

Split SplitTree(const std::wstring& folder) {
    std::wstring f = folder;
    while (f.size() > 1 && IsSep(f.back())) f.pop_back();
    return {plat::ParentPath(f), plat::FileNamePart(f)};
}

}  // namespace

DWORD ResolveBeneathRoots(const std::wstring& path, RootedPath* out) {
    (void)InitPathMacros();
    const std::vector<std::wstring> parts = Components(path);
    size_t best = 0;
    std::wstring bestRoot;
    for (const auto& [name, value] : GetPathMacroMap()) {
        bool isRoot = false;
        for (const wchar_t* macro : kRootMacros) isRoot = isRoot || name == macro;
        if (!isRoot || value.empty()) continue;
        std::vector<std::vector<std::wstring>> forms{RootComponents(value)};
        std::string host;
        if (plat::MapPathLexical(value, &host) == 0) forms.push_back(RootComponents(plat::FromUtf8(host)));
        for (const auto& form : forms) {
            const size_t n = Matches(parts, form);
            if (n > best) {
                best = n;
                bestRoot = value;
            }
        }
    }
    if (best == 0) return ERROR_BAD_PATHNAME;
    std::vector<std::wstring> below;
    if (!Descend(&below, parts, best)) return ERROR_BAD_PATHNAME;
    out->root = bestRoot;
    out->relative = JoinComponents(below);
    return 0;
}

DWORD JoinBeneath(const RootedPath& folder, const std::wstring& name, RootedPath* out) {
    std::vector<std::wstring> below = Components(folder.relative);
    const std::vector<std::wstring> more = Components(name);
    // A name with a drive or a leading separator is no name below the folder.
    if (!more.empty() && (more[0] == L"/" || more[0].find(L':') != std::wstring::npos)) return ERROR_BAD_PATHNAME;
    if (!Descend(&below, more, 0)) return ERROR_BAD_PATHNAME;
    out->root = folder.root;
    out->relative = JoinComponents(below);
    return 0;
}

void SplitForAccess(const RootedPath& path, std::wstring* root, std::wstring* relative) {
    if (!path.relative.empty()) {
        *root = path.root;
        *relative = path.relative;
        return;
    }
    const Split s = SplitTree(path.root);
    *root = s.root;
    *relative = s.relative;
}

DWORD CheckBeneathRoots(const std::wstring& path) {
    RootedPath rooted;
    if (const DWORD rc = ResolveBeneathRoots(path, &rooted)) return rc;
    std::wstring root, relative;
    SplitForAccess(rooted, &root, &relative);
    plat::FileInfo info;
    const DWORD rc = plat::BeneathRoot(root).Describe(relative, &info);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 0;
    if (rc) return rc;
    return (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_ACCESS_DENIED : 0;
}

void RemoveStaleTemporariesOnce(const std::wstring& root, const std::wstring& relative) {
    static std::mutex lock;
    static std::set<std::wstring> swept;
    const std::wstring folder = relative.empty() ? root : plat::JoinPath(root, relative);
    {
        std::lock_guard<std::mutex> g(lock);
        if (!swept.insert(plat::ToLower(folder)).second) return;
    }
    unsigned removed = 0;
    if (plat::RemoveStaleTemporaries(plat::BeneathRoot(root), relative, &removed) == 0 && removed > 0)
        LogMessage(kSetupLogInfo, L"Removed %u temporary files and folders that ended runs left in %s.", removed,
                   folder.c_str());
}

BOOL CreateDirectoryRecursive(const wchar_t* path, bool isFile) {
    if (!path || !*path) return FALSE;
    const std::wstring p = path;
    for (size_t i = 1; i < p.size(); ++i)
        if (IsSep(p[i])) (void)plat::Fs().CreateDirectory(p.substr(0, i), plat::kSharedFolderPermissions);
    if (!isFile) {
        (void)plat::Fs().CreateDirectory(p, plat::kSharedFolderPermissions);
        return plat::IsDirectory(p) ? TRUE : FALSE;
    }
    const size_t last = p.find_last_of(L"\\/");
    if (last == std::wstring::npos) return FALSE;
    return plat::IsDirectory(p.substr(0, last)) ? TRUE : FALSE;
}

int DeleteDirectoryTree(const wchar_t* folder) {
    if (!folder || !*folder) return 0;
    // The folder named is the tree's top: a link there goes as the link.
    const Split s = SplitTree(folder);
    if (s.relative.empty()) return 0;
    return plat::DeleteTreeBeneath(plat::BeneathRoot(s.root), s.relative) == 0 ? 1 : 0;
}

DWORD CopyDirectoryTree(const wchar_t* source, const wchar_t* target) {
    if (!source || !target) return ERROR_INVALID_PARAMETER;
    const Split from = SplitTree(source), to = SplitTree(target);
    if (from.relative.empty() || to.relative.empty()) return ERROR_INVALID_PARAMETER;
    CreateDirectoryRecursive(target, true);  // the folders that lead to the target
    plat::TreeCopyOptions options;
    options.skipDotNames = true;
    return plat::CopyTreeBeneath(plat::BeneathRoot(from.root), from.relative, plat::BeneathRoot(to.root), to.relative,
                                 options);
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
