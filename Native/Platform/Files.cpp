#include "Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "DataRoot.h"
#include "FolderIndex.h"
#include "Text.h"
#include "UniqueFd.h"
#include "VolumePaths.h"

#pragma GCC visibility pop

namespace plat {

// ---- Path table ------------------------------------------------------------------

namespace {

struct PathTable {
    std::mutex lock;
    bool loaded = false;
    std::map<wchar_t, std::string> drives;
    std::map<std::wstring, PathMap::ShareEntry> shares;  // key: upper-cased "server\share"
};

PathTable& Table() {
    static PathTable* t = new PathTable;  // lives for the process: used from static destructors too
    return *t;
}

std::wstring ShareKey(const std::wstring& server, const std::wstring& share) { return ToUpper(server + L"\\" + share); }

// Reads <data root>/paths.conf. REQUIRES: t.lock held.
void LoadTable(PathTable& t) {
    if (t.loaded) return;
    t.loaded = true;
    std::ifstream in(DataRoot() + "/paths.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::string name, value;
        if (!SplitTableLine(line, &name, &value) || value.empty()) continue;
        const std::wstring key = FromUtf8(name);
        if (key.size() == 2 && key[1] == L':' && iswalpha(key[0])) {
            t.drives[UpperChar(key[0])] = value;
        } else if (key.size() > 2 && key[0] == L'\\' && key[1] == L'\\') {
            const std::wstring rest = key.substr(2);
            const size_t sep = rest.find(L'\\');
            if (sep != std::wstring::npos) {
                const std::wstring server = rest.substr(0, sep), share = rest.substr(sep + 1);
                t.shares[ShareKey(server, share)] = PathMap::ShareEntry{server, share, value};
            }
        }
    }
}

}  // namespace

void PathMap::SetDrive(wchar_t letter, const std::string& hostFolder) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    t.drives[UpperChar(letter)] = hostFolder;
}

void PathMap::SetShare(const std::wstring& server, const std::wstring& share, const std::string& hostFolder) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    t.shares[ShareKey(server, share)] = ShareEntry{server, share, hostFolder};
}

void PathMap::RemoveShare(const std::wstring& server, const std::wstring& share) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    t.shares.erase(ShareKey(server, share));
}

bool PathMap::GetShare(const std::wstring& server, const std::wstring& share, std::string* hostFolder) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    auto it = t.shares.find(ShareKey(server, share));
    if (it == t.shares.end()) return false;
    if (hostFolder) *hostFolder = it->second.hostFolder;
    return true;
}

std::vector<PathMap::ShareEntry> PathMap::ListShares() {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    std::vector<ShareEntry> list;
    for (const auto& [key, entry] : t.shares) list.push_back(entry);
    return list;
}

bool PathMap::HasDrive(wchar_t letter) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    return t.drives.count(UpperChar(letter)) != 0;
}

std::vector<wchar_t> PathMap::ListDrives() {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    std::vector<wchar_t> letters{L'C'};
    for (const auto& [letter, folder] : t.drives)
        if (letter != L'C') letters.push_back(letter);
    std::sort(letters.begin(), letters.end());
    return letters;
}

void PathMap::RemoveDrive(wchar_t letter) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    LoadTable(t);
    t.drives.erase(UpperChar(letter));
}

std::string PathMap::GetDrive(wchar_t letter) {
    letter = UpperChar(letter);
    auto& t = Table();
    {
        std::lock_guard<std::mutex> g(t.lock);
        LoadTable(t);
        auto it = t.drives.find(letter);
        if (it != t.drives.end()) return it->second;
    }
    const std::string folder = DataRootFolder("drives") + "/" + static_cast<char>(letter);
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

void PathMap::Reload() {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    t.drives.clear();
    t.shares.clear();
    t.loaded = false;
}

// ---- Path parsing -------------------------------------------------------------------

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

void SplitParts(std::wstring_view rest, bool allowLeadingDotDot, std::vector<std::wstring>* parts) {
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !IsSep(rest[i])) continue;
        const std::wstring_view cur = rest.substr(start, i - start);
        start = i + 1;
        if (cur.empty() || cur == L".") continue;
        if (cur == L"..") {
            if (!parts->empty() && parts->back() != L"..")
                parts->pop_back();
            else if (allowLeadingDotDot)
                parts->emplace_back(cur);
            continue;
        }
        parts->emplace_back(cur);
    }
}

}  // namespace

DWORD ParseWinPath(const std::wstring& input, ParsedPath* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = ParsedPath();
    if (input.empty()) return ERROR_INVALID_NAME;
    if (input.find(L'\0') != std::wstring::npos) return ERROR_INVALID_NAME;
    std::wstring path = input;
    // \\?\UNC\server\share, \\?\C:\..., \??\C:\...
    if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && path[2] == L'?' && IsSep(path[3])) {
        std::wstring rest = path.substr(4);
        if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 3), L"UNC") && IsSep(rest[3]))
            path = L"\\\\" + rest.substr(4);
        else if (rest.size() >= 7 && EqualsNoCase(rest.substr(0, 7), L"Volume{")) {
            const size_t sep = rest.find_first_of(L"\\/");
            out->kind = ParsedPath::Kind::Share;
            out->server = L"?";
            out->share = rest.substr(0, sep);
            if (sep != std::wstring::npos) SplitParts(rest.substr(sep), false, &out->parts);
            return ERROR_SUCCESS;
        } else
            path = rest;
    } else if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'?' && path[2] == L'?' && path[3] == L'\\') {
        path = path.substr(4);
    }

    if (path.size() >= 2 && iswalpha(path[0]) && path[1] == L':' && path[0] < 0x80) {
        out->kind = ParsedPath::Kind::Drive;
        out->drive = UpperChar(path[0]);
        SplitParts(std::wstring_view(path).substr(2), false, &out->parts);
        return ERROR_SUCCESS;
    }
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
        const std::wstring rest = path.substr(2);
        const size_t s1 = rest.find_first_of(L"\\/");
        if (s1 == 0 || s1 == std::wstring::npos) return ERROR_BAD_PATHNAME;
        size_t s2 = rest.find_first_of(L"\\/", s1 + 1);
        out->kind = ParsedPath::Kind::Share;
        out->server = rest.substr(0, s1);
        out->share = rest.substr(s1 + 1, s2 == std::wstring::npos ? std::wstring::npos : s2 - s1 - 1);
        if (out->share.empty()) return ERROR_BAD_PATHNAME;
        if (s2 != std::wstring::npos) SplitParts(rest.substr(s2), false, &out->parts);
        return ERROR_SUCCESS;
    }
    if (path[0] == L'/') {
        out->kind = ParsedPath::Kind::Posix;
        SplitParts(path, false, &out->parts);
        return ERROR_SUCCESS;
    }
    if (path[0] == L'\\') {
        // A rooted path without a drive: the root of the system drive.
        out->kind = ParsedPath::Kind::Drive;
        out->drive = L'C';
        SplitParts(path, false, &out->parts);
        return ERROR_SUCCESS;
    }
    out->kind = ParsedPath::Kind::Relative;
    SplitParts(path, true, &out->parts);
    return ERROR_SUCCESS;
}

namespace {

DWORD HostRoot(const ParsedPath& p, std::string* root) {
    switch (p.kind) {
        case ParsedPath::Kind::Drive:
            *root = PathMap::GetDrive(p.drive);
            return ERROR_SUCCESS;
        case ParsedPath::Kind::Share:
            if (PathMap::GetShare(p.server, p.share, root)) return ERROR_SUCCESS;
            // \\?\Volume{GUID}\...: the folder the volume is mounted on.
            return p.server == L"?" ? HostFolderOfVolume(p.share, root) : ERROR_BAD_NET_NAME;
        case ParsedPath::Kind::Posix:
            root->clear();
            return ERROR_SUCCESS;
        case ParsedPath::Kind::Relative:
            *root = ".";
            return ERROR_SUCCESS;
    }
    return ERROR_BAD_PATHNAME;
}

std::string JoinHost(std::string_view root, std::string_view part) {
    std::string out;
    out.reserve(root.size() + part.size() + 1);
    out += root;
    if (root.empty() || root.back() != '/') out += '/';
    out += part;
    return out;
}

// Appends one component to a host path, as JoinHost joins them.
void AppendHost(std::string& host, const std::wstring& part) {
    if (host.empty() || host.back() != '/') host += '/';
    host += ToUtf8(part);
}

// The parsed path, its host root, and the host path of all its components
// taken as written. parentLength, when given: how much of *written is the
// folder of the last component (the root alone when there is one component).
// 0 or the error of the parse or of the root.
DWORD ParseToHost(const std::wstring& path, ParsedPath* p, std::string* root, std::string* written,
                  size_t* parentLength = nullptr) {
    DWORD rc = ParseWinPath(path, p);
    if (rc) return rc;
    rc = HostRoot(*p, root);
    if (rc) return rc;
    written->reserve(root->size() + path.size() + 8);
    *written = *root;
    for (size_t i = 0; i < p->parts.size(); ++i) {
        if (parentLength && i + 1 == p->parts.size()) *parentLength = written->size();
        AppendHost(*written, p->parts[i]);
    }
    return ERROR_SUCCESS;
}

}  // namespace

namespace {

// AppendPlainParts for any text: component by component, as ParseToHost joins them.
bool AppendPartsOneByOne(std::wstring_view rest, std::string* host, size_t* parentLength, size_t* lastStart) {
    *parentLength = *lastStart = 0;
    const wchar_t* const text = rest.data();
    const size_t size = rest.size();
    for (size_t start = 0, end = 0; start < size; start = end + 1) {
        for (end = start; end < size && !IsSep(text[end]); ++end)
            if (text[end] == L'\0') return false;
        const size_t length = end - start;
        if (length == 0 || (length == 1 && text[start] == L'.')) continue;
        if (length == 2 && text[start] == L'.' && text[start + 1] == L'.') return false;
        *parentLength = host->size();
        if (host->empty() || host->back() != '/') *host += '/';
        *lastStart = host->size();
        AppendUtf8(*host, std::wstring_view(text + start, length));
    }
    return true;
}

// Where the run of plain ASCII characters (no separator, no NUL) that starts
// at text[i] ends: at the first other character, or at size.
size_t PlainRunEnd(const wchar_t* text, size_t i, size_t size) {
#if defined(__SSE2__) && __WCHAR_MAX__ > 0xFFFF
    // Four characters at a time: plain is 1 <= c < 0x80 as a signed number
    // (a character above 0x7FFFFFFF is negative) and no separator.
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi32(0x80);
    const __m128i slash = _mm_set1_epi32(L'/'), backslash = _mm_set1_epi32(L'\\');
    for (; i + 4 <= size; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi32(v, zero), _mm_cmplt_epi32(v, top));
        const __m128i sep = _mm_or_si128(_mm_cmpeq_epi32(v, slash), _mm_cmpeq_epi32(v, backslash));
        const int stop = _mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(sep, ascii))) ^ 0xF;
        if (stop) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
    }
#endif
    for (; i < size; ++i)
        if (static_cast<uint32_t>(text[i]) - 1 >= 0x7F || IsSep(text[i])) break;
    return i;
}

// The host path of the components of rest appended to host, as ParseToHost
// joins them, when none of them is ".." (those take the full parse) nor holds
// a NUL: false then. *parentLength: host's length before the last component,
// *lastStart: where that component starts in host (both 0 without components).
bool AppendPlainParts(std::wstring_view rest, std::string* host, size_t* parentLength, size_t* lastStart) {
    *parentLength = *lastStart = 0;
    // Plain ASCII (nearly every path) is written byte for byte into room made
    // once: each component adds at most one separator to those of the text.
    const size_t at = host->size();
    host->resize(at + rest.size() + 1);
    char* const out = host->data();
    size_t length = at;
    const wchar_t* const text = rest.data();
    const size_t size = rest.size();
    for (size_t start = 0, end = 0; start < size; start = end + 1) {
        end = PlainRunEnd(text, start, size);
        if (end < size && !IsSep(text[end])) {  // NUL or beyond ASCII
            host->resize(at);
            if (text[end] == L'\0') return false;
            return AppendPartsOneByOne(rest, host, parentLength, lastStart);
        }
        const size_t count = end - start;
        if (count == 0 || (count == 1 && text[start] == L'.')) continue;
        if (count == 2 && text[start] == L'.' && text[start + 1] == L'.') {
            host->resize(at);
            return false;
        }
        *parentLength = length;
        if (length == 0 || out[length - 1] != '/') out[length++] = '/';
        *lastStart = length;
        size_t k = start;
#if defined(__SSE2__) && __WCHAR_MAX__ > 0xFFFF
        // Eight characters at a time, narrowed to their bytes (each is below
        // 0x80 here). The room made above holds them: no more is written than
        // the text read so far and one separator.
        for (; k + 8 <= end; k += 8, length += 8) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k + 4));
            const __m128i halves = _mm_packs_epi32(low, high);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + length), _mm_packus_epi16(halves, halves));
        }
#endif
        for (; k < end; ++k) out[length++] = static_cast<char>(text[k]);
    }
    host->resize(length);
    return true;
}

// ParseToHost's written path of the most common paths, without the list of
// components: a host path ("/a/b"), a drive's ("C:\a"), or one rooted on the
// system drive ("\a"), with no ".." component. False for any other path (the
// full parse then decides, errors included).
bool PlainPathToHost(const std::wstring& path, std::string* written, size_t* parentLength, size_t* lastStart) {
    if (path.empty()) return false;
    std::wstring_view rest(path);
    wchar_t drive = 0;
    if (path[0] == L'/' && (path.size() == 1 || !IsSep(path[1]))) {
        written->clear();
    } else if (path.size() >= 2 && iswalpha(path[0]) && path[1] == L':' && path[0] < 0x80) {
        drive = UpperChar(path[0]);
        rest.remove_prefix(2);
    } else if (path[0] == L'\\' && (path.size() == 1 || (!IsSep(path[1]) && path[1] != L'?'))) {
        drive = L'C';
    } else {
        return false;
    }
    if (drive) *written = PathMap::GetDrive(drive);
    return AppendPlainParts(rest, written, parentLength, lastStart);
}

}  // namespace

DWORD MapPathLexical(const std::wstring& path, std::string* host) {
    std::string full;
    size_t parentLength = 0, lastStart = 0;
    if (PlainPathToHost(path, &full, &parentLength, &lastStart)) {
        *host = full.empty() ? "/" : std::move(full);
        return ERROR_SUCCESS;
    }
    ParsedPath p;
    std::string root;
    const DWORD rc = ParseToHost(path, &p, &root, &full);
    if (rc) return rc;
    *host = full.empty() ? "/" : full;
    return ERROR_SUCCESS;
}

namespace {

// The entry of a folder whose name equals name (UTF-8) without case; false
// when none. The folder's index of folded names answers, so that a folder of
// many thousand files is not read for each name.
folder_index::Found FindNoCase(const std::string& folder, std::string_view name, std::string* actual) {
    static const std::string kHostRoot = "/";
    return folder_index::FindNoCase(folder.empty() ? kHostRoot : folder, name, actual);
}

// Walks the components of p from root; where one is missing with its exact
// case, looks for it without case. The components after one found nowhere
// are kept as given.
std::string WalkWithoutCase(const ParsedPath& p, std::string cur) {
    struct stat st;
    size_t i = 0;
    for (; i < p.parts.size(); ++i) {
        const std::string exact = JoinHost(cur, ToUtf8(p.parts[i]));
        if (::lstat(exact.c_str(), &st) == 0) {
            cur = exact;
            continue;
        }
        if (errno != ENOENT) break;
        std::string found;
        if (FindNoCase(cur, ToUtf8(p.parts[i]), &found) != folder_index::Found::Yes) break;
        cur = JoinHost(cur, found);
    }
    for (; i < p.parts.size(); ++i) cur = JoinHost(cur, ToUtf8(p.parts[i]));
    return cur.empty() ? "/" : cur;
}

// MapPath; with likelyNew (a name about to be made) the folder's index is
// asked first, which also tells whether the name exists as written.
DWORD MapPathFor(const std::wstring& path, bool likelyNew, std::string* host) {
    folder_index::NewLookup();
    std::string full;
    size_t parentLength = 0, lastStart = 0;
    ParsedPath p;
    std::string root;
    const bool plain = PlainPathToHost(path, &full, &parentLength, &lastStart);
    if (!plain) {
        full.clear();
        const DWORD rc = ParseToHost(path, &p, &root, &full, &parentLength);
        if (rc) return rc;
        if (!p.parts.empty()) lastStart = full.size() - ToUtf8(p.parts.back()).size();
    }
    struct stat st;
    if (full.empty() || (!likelyNew && (::lstat(full.c_str(), &st) == 0 || errno != ENOENT))) {
        if (full.empty())
            *host = "/";
        else
            *host = std::move(full);
        return ERROR_SUCCESS;
    }
    // Most often only the last component is missing (a file about to be made):
    // look for it in its folder when that exists as written. The path is cut
    // to its folder for the look-up and made whole again after it.
    if (lastStart > 0) {
        const std::string name = full.substr(lastStart);
        const size_t separators = lastStart - parentLength;
        full.resize(parentLength);
        std::string found;
        const auto last = FindNoCase(full, name, &found);
        if (last != folder_index::Found::NoFolder) {
            if (full.empty() || full.back() != '/') full += '/';
            full += last == folder_index::Found::Yes ? found : name;
            *host = std::move(full);
            return ERROR_SUCCESS;
        }
        full.append(separators, '/');
        full += name;
    }
    if (plain) {
        full.clear();
        const DWORD rc = ParseToHost(path, &p, &root, &full);
        if (rc) return rc;
    }
    *host = WalkWithoutCase(p, std::move(root));
    return ERROR_SUCCESS;
}

}  // namespace

DWORD MapPath(const std::wstring& path, std::string* host) { return MapPathFor(path, false, host); }

namespace {

// Runs op on the host path as written, which most often names the entry:
// that spares a look at it before. When op finds nothing there, it runs once
// more on the path with its components found without case, if that differs.
template <class Op>
DWORD AsWrittenElseWithoutCase(const std::wstring& path, const Op& op) {
    folder_index::NewLookup();
    std::string host;
    const DWORD rc = MapPathLexical(path, &host);
    if (rc) return rc;
    const DWORD written = op(host);
    if (written != ERROR_FILE_NOT_FOUND && written != ERROR_PATH_NOT_FOUND) return written;
    std::string resolved;
    if (MapPath(path, &resolved) != ERROR_SUCCESS || resolved == host) return written;
    return op(resolved);
}

}  // namespace

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    if (IsSep(folder.back())) return folder + name;
    return folder + L"\\" + name;
}

std::wstring ParentPath(const std::wstring& path) {
    const size_t pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) return std::wstring();
    return path.substr(0, pos);
}

std::wstring FileNamePart(const std::wstring& path) {
    const size_t pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

bool IsSingleComponent(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L':' || c == 0) return false;
    return true;
}

bool IsContainedRelativePath(const std::wstring& rel) {
    if (rel.empty() || IsSep(rel[0])) return false;
    if (rel.find(L':') != std::wstring::npos || rel.find(L'\0') != std::wstring::npos) return false;
    std::wstring cur;
    for (size_t i = 0; i <= rel.size(); ++i) {
        if (i == rel.size() || IsSep(rel[i])) {
            if (cur == L"..") return false;
            cur.clear();
        } else {
            cur.push_back(rel[i]);
        }
    }
    return true;
}

// ---- Host file system -----------------------------------------------------------------

namespace {

DWORD NotFoundError(const std::string& host) {
    // ERROR_PATH_NOT_FOUND when the folder is missing, ERROR_FILE_NOT_FOUND when only the file is.
    const size_t pos = host.find_last_of('/');
    if (pos == std::string::npos || pos == 0) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    if (::stat(host.substr(0, pos).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD PathError(int err, const std::string& host) {
    if (err == ENOENT) return NotFoundError(host);
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return Win32FromErrno(err);
}

FILETIME StatxTime(const struct statx_timestamp& t) {
    struct timespec ts {
        static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)
    };
    return TimespecToFileTime(ts);
}

// folderFd: host is a name in that open folder (AT_FDCWD: a path).
// linkItself: a link is described as itself, without its size.
DWORD StatHost(const std::string& host, FileInfo* info, const std::string& displayName, int folderFd = AT_FDCWD,
               bool linkItself = false) {
    struct statx sx;
    if (::statx(folderFd, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return PathError(errno, host);
    const bool link = S_ISLNK(sx.stx_mode);
    // A link is described by what it names (callers that must not pass through
    // links see FILE_ATTRIBUTE_REPARSE_POINT).
    if (link && !linkItself && ::statx(folderFd, host.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return PathError(errno, host);
    FileInfo fi;
    if (link && linkItself) {
        // Neither a folder nor a file: only the link attribute below.
    } else if (S_ISDIR(sx.stx_mode)) {
        fi.attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        fi.attributes = S_ISREG(sx.stx_mode) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_DEVICE;
        fi.size = sx.stx_size;
    }
    if (link) fi.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!(sx.stx_mode & S_IWUSR)) fi.attributes |= FILE_ATTRIBUTE_READONLY;
    if (!displayName.empty() && displayName[0] == '.') fi.attributes |= FILE_ATTRIBUTE_HIDDEN;
    fi.allocated = static_cast<uint64_t>(sx.stx_blocks) * 512;
    fi.lastAccessTime = StatxTime(sx.stx_atime);
    fi.lastWriteTime = StatxTime(sx.stx_mtime);
    fi.creationTime = (sx.stx_mask & STATX_BTIME) ? StatxTime(sx.stx_btime) : StatxTime(sx.stx_ctime);
    fi.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    fi.inode = sx.stx_ino;
    fi.permissions = sx.stx_mode & 07777;
    if (info) *info = fi;
    return ERROR_SUCCESS;
}

class HostFile final : public IFile {
public:
    HostFile(UniqueFd fd, std::wstring path, bool unbuffered)
        : owned_(std::move(fd)), fd_(owned_.Get()), path_(std::move(path)), unbuffered_(unbuffered) {}

    DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
        size_t total = 0;
        auto* p = static_cast<char*>(buffer);
        while (total < len) {
            ssize_t n = ::pread(fd_, p + total, len - total, static_cast<off_t>(offset + total));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (done) *done = total;
                return Win32FromErrno(errno);
            }
            if (n == 0) break;
            total += static_cast<size_t>(n);
        }
        if (done) *done = total;
        return ERROR_SUCCESS;
    }

    DWORD WriteAt(uint64_t offset, const void* buffer, size_t len, size_t* done) override {
        size_t total = 0;
        const auto* p = static_cast<const char*>(buffer);
        while (total < len) {
            ssize_t n = ::pwrite(fd_, p + total, len - total, static_cast<off_t>(offset + total));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (done) *done = total;
                return Win32FromErrno(errno);
            }
            if (n == 0) {
                if (done) *done = total;
                return ERROR_DISK_FULL;
            }
            total += static_cast<size_t>(n);
        }
        if (done) *done = total;
        return ERROR_SUCCESS;
    }

    DWORD GetSize(uint64_t* size) override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return LastHostError();
        *size = static_cast<uint64_t>(st.st_size);
        return ERROR_SUCCESS;
    }

    DWORD SetSize(uint64_t size) override {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return LastHostError();
        return ERROR_SUCCESS;
    }

    DWORD Allocate(uint64_t offset, uint64_t len) override {
        if (len == 0) return ERROR_SUCCESS;
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len)) == 0)
            return ERROR_SUCCESS;
        return errno == EOPNOTSUPP ? ERROR_NOT_SUPPORTED : LastHostError();
    }

    DWORD Sync() override {
        if (::fsync(fd_) != 0) return LastHostError();
        return ERROR_SUCCESS;
    }

    DWORD LockRange(uint64_t offset, uint64_t len, bool exclusive, bool wait) override {
        struct flock fl {};
        fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = static_cast<off_t>(len);
        while (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EACCES) return ERROR_LOCK_VIOLATION;
            return LastHostError();
        }
        return ERROR_SUCCESS;
    }

    DWORD UnlockRange(uint64_t offset, uint64_t len) override {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = static_cast<off_t>(len);
        if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return LastHostError();
        return ERROR_SUCCESS;
    }

    DWORD WriteGatherAt(uint64_t offset, const Piece* pieces, size_t count, size_t* done) override {
        // A direct file takes the pieces in one call too, when each of them
        // is aligned as WriteAt's buffer would have to be.
        constexpr size_t kMaxVec = 64;
        struct iovec vec[kMaxVec];
        size_t total = 0;
        size_t first = 0;    // the first piece not written whole
        size_t skipped = 0;  // bytes of that piece already written
        while (first < count) {
            size_t n = 0;
            for (size_t i = first; i < count && n < kMaxVec; ++i, ++n) {
                const size_t skip = i == first ? skipped : 0;
                vec[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data)) + skip;
                vec[n].iov_len = pieces[i].length - skip;
            }
            ssize_t w = ::pwritev(fd_, vec, static_cast<int>(n), static_cast<off_t>(offset + total));
            if (w < 0) {
                if (errno == EINTR) continue;
                if (done) *done = total;
                return Win32FromErrno(errno);
            }
            if (w == 0) {
                if (done) *done = total;
                return ERROR_DISK_FULL;
            }
            total += static_cast<size_t>(w);
            size_t left = static_cast<size_t>(w);
            while (first < count && left >= pieces[first].length - skipped) {
                left -= pieces[first].length - skipped;
                skipped = 0;
                ++first;
            }
            skipped += left;
        }
        if (done) *done = total;
        return ERROR_SUCCESS;
    }

    void StartWriteBack(uint64_t offset, uint64_t len) override {
        if (len != 0)
            ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
    }

    bool IsUnbuffered() const override { return unbuffered_; }
    const std::wstring& Path() const override { return path_; }
    int NativeHandle() const override { return fd_; }

private:
    UniqueFd owned_;
    int fd_;
    std::wstring path_;
    bool unbuffered_;
};

std::atomic<bool> g_groupReadable{false};

unsigned EffectiveFileMode(unsigned permissions) { return permissions ? permissions : DefaultFilePermissions(); }
unsigned EffectiveFolderMode(unsigned permissions) { return permissions ? permissions : DefaultFolderPermissions(); }

// Why an opened descriptor is no file the caller may use; 0 when it is one.
DWORD RefuseKind(const struct stat& st, const OpenMode& mode) {
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode)) return ERROR_SUCCESS;
    if ((S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && mode.allowDevices) return ERROR_SUCCESS;
    return ERROR_CANT_ACCESS_FILE;  // FIFO, socket, device node
}

// A change of one folder entry made by the files layer, told to the folder's
// index of names: Begin before the change, Done once it was made. It keeps
// views of the host path it is given, which outlives it.
class EntryChange {
public:
    explicit EntryChange(const std::string& host) : EntryChange(Split(host)) {}
    explicit EntryChange(std::string&&) = delete;
    // The entry name of folder, whose change lock the caller holds (a rename
    // holds both of its folders').
    EntryChange(std::string_view folder, std::string_view name) : folder_(folder), name_(name) {
        folder_index::BeforeChange(folder_);
    }
    void Done(bool added) const { folder_index::AfterChange(folder_, name_, added); }
    // A rename from gone's name to this one.
    void Done(bool added, const EntryChange& gone) const {
        if (gone.folder_ == folder_) {
            folder_index::AfterChange(folder_, name_, added, gone.name_);
        } else {
            gone.Done(false);
            Done(added);
        }
    }

private:
    struct Parts {
        std::string_view folder, name;
    };
    static Parts Split(const std::string& host) {
        Parts parts;
        folder_index::SplitHostPath(host, &parts.folder, &parts.name);
        return parts;
    }
    explicit EntryChange(const Parts& parts) : folder_(parts.folder), name_(parts.name), lock_(std::in_place, folder_) {
        folder_index::BeforeChange(folder_);
    }

    std::string_view folder_, name_;
    std::optional<folder_index::ChangeLock> lock_;
};


class HostFileSystem final : public IFileSystem {
public:
    DWORD Open(const std::wstring& path, const OpenMode& mode, std::unique_ptr<IFile>* file) override {
        if (!file) return ERROR_INVALID_PARAMETER;
        if (mode.disposition == Disposition::OpenExisting || mode.disposition == Disposition::TruncateExisting)
            return AsWrittenElseWithoutCase(
                path, [&](const std::string& host) { return OpenAt(AT_FDCWD, host, path, mode, file); });
        std::string host;
        DWORD rc = MapPathFor(path, mode.disposition == Disposition::CreateNew, &host);
        if (rc) return rc;
        return OpenAt(AT_FDCWD, host, path, mode, file);
    }

    // host: a name in the open folder folderFd, or a path (AT_FDCWD).
    static DWORD OpenAt(int folderFd, const std::string& host, const std::wstring& path, const OpenMode& mode,
                        std::unique_ptr<IFile>* file) {
        int flags = O_CLOEXEC;
        if (mode.read && mode.write)
            flags |= O_RDWR;
        else if (mode.write)
            flags |= O_WRONLY;
        else
            flags |= O_RDONLY;
        bool truncate = false;
        switch (mode.disposition) {
            case Disposition::CreateNew:
                flags |= O_CREAT | O_EXCL;
                break;
            case Disposition::CreateAlways:
                flags |= O_CREAT;
                truncate = true;
                break;
            case Disposition::OpenExisting:
                break;
            case Disposition::OpenAlways:
                flags |= O_CREAT;
                break;
            case Disposition::TruncateExisting:
                truncate = true;
                break;
        }
        if (truncate && !mode.write) return ERROR_INVALID_PARAMETER;
        if (mode.writeThrough) flags |= O_DSYNC;
        // A link in the last component is refused unless the caller opens a
        // host path; a creating or truncating open never follows one, so that
        // no file elsewhere is made or emptied through a planted link.
        if (!mode.followLinks || (flags & O_CREAT) || truncate) flags |= O_NOFOLLOW;
        // The open itself must not wait: a FIFO blocks an open until a peer
        // opens its other end. The descriptor is made blocking again below.
        // A file made here by O_EXCL is a new regular file: no wait to fear.
        const bool fresh = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
        if (!fresh) flags |= O_NONBLOCK;
        const unsigned permissions = EffectiveFileMode(mode.permissions);
        bool unbuffered = mode.unbuffered;
        UniqueFd fd;
        // A name in an open folder is the caller's change to tell (the walk
        // beneath a root does, under that folder's lock): host is no path then.
        std::optional<EntryChange> change;
        if ((flags & O_CREAT) && folderFd == AT_FDCWD) change.emplace(host);
        // An exclusive open may win its lock on a file that its holder has
        // just deleted (and another opener may meanwhile hold the file now at
        // that path): the open is made again until the lock is on the file
        // the path names, as Windows never lets a deleted file be opened.
        for (int attempt = 0;; ++attempt) {
            fd.Reset(::openat(folderFd, host.c_str(), flags | (unbuffered ? O_DIRECT : 0), permissions));
            if (!fd && unbuffered && errno == EINVAL) {
                unbuffered = false;  // the file system has no direct I/O: buffered it is
                fd.Reset(::openat(folderFd, host.c_str(), flags, permissions));
            }
            if (!fd) {
                const int err = errno;
                if (err == EEXIST) return ERROR_FILE_EXISTS;
                if (err == ELOOP && (flags & O_NOFOLLOW)) {
                    struct stat ls;
                    if (::fstatat(folderFd, host.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ls.st_mode))
                        return ERROR_CANT_ACCESS_FILE;
                }
                // ENXIO: a FIFO without a reader opened for writing, or a socket.
                if (err == ENXIO) return ERROR_CANT_ACCESS_FILE;
                return PathError(err, host);
            }
            struct stat st {};
            // A file O_EXCL made is a regular file; it is described only for an exclusive open.
            if (!fresh || mode.share == 0) {
                if (::fstat(fd.Get(), &st) != 0) return LastHostError();
                if (const DWORD refused = RefuseKind(st, mode)) return refused;
            }
            // Windows share modes: an exclusive open excludes every other open of the file.
            if (::flock(fd.Get(), (mode.share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                return ERROR_SHARING_VIOLATION;
            struct stat named;
            if (mode.share != 0 || (::fstatat(folderFd, host.c_str(), &named, 0) == 0 && named.st_dev == st.st_dev &&
                                    named.st_ino == st.st_ino))
                break;
            if (attempt == 8) return ERROR_ACCESS_DENIED;
        }
        if (!fresh) {
            const int fl = ::fcntl(fd.Get(), F_GETFL);
            if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return LastHostError();
        }
        if (truncate && ::ftruncate(fd.Get(), 0) != 0) return LastHostError();
        if (mode.sequential) ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        if (change) change->Done(true);
        *file = std::make_unique<HostFile>(std::move(fd), path, unbuffered);
        return ERROR_SUCCESS;
    }

    DWORD GetInfo(const std::wstring& path, FileInfo* info) override {
        const std::string name = ToUtf8(FileNamePart(path));
        return AsWrittenElseWithoutCase(path, [&](const std::string& host) { return StatHost(host, info, name); });
    }

    DWORD Delete(const std::wstring& path) override {
        return AsWrittenElseWithoutCase(path, [](const std::string& host) { return DeleteHost(host); });
    }

    static DWORD DeleteHost(const std::string& host) {
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) return PathError(errno, host);
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;  // read-only attribute
        const EntryChange change(host);
        if (::unlink(host.c_str()) != 0) return PathError(errno, host);
        change.Done(false);
        return ERROR_SUCCESS;
    }

    DWORD CreateDirectory(const std::wstring& path, unsigned permissions) override {
        std::string host;
        DWORD rc = MapPathFor(path, true, &host);
        if (rc) return rc;
        const EntryChange change(host);
        if (::mkdir(host.c_str(), EffectiveFolderMode(permissions)) != 0) {
            if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
            if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
            return Win32FromErrno(errno);
        }
        change.Done(true);
        return ERROR_SUCCESS;
    }

    DWORD RemoveDirectory(const std::wstring& path) override {
        std::string host;
        DWORD rc = MapPath(path, &host);
        if (rc) return rc;
        const EntryChange change(host);
        if (::rmdir(host.c_str()) != 0) {
            if (errno == ENOTDIR) return ERROR_DIRECTORY;
            return PathError(errno, host);
        }
        change.Done(false);
        return ERROR_SUCCESS;
    }

    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        // The source as written first; the target looked up before (a new
        // name must not make a second entry beside one in another case).
        std::string hf, ht;
        DWORD rc = MapPathLexical(from, &hf);
        if (rc) return rc;
        rc = MapPathFor(to, !replace, &ht);
        if (rc) return rc;
        bool sourceMissing = false;
        rc = RenameHost(hf, ht, replace, &sourceMissing);
        if (!sourceMissing) return rc;
        std::string resolved;
        if (MapPath(from, &resolved) != ERROR_SUCCESS || resolved == hf) return rc;
        return RenameHost(resolved, ht, replace, &sourceMissing);
    }

    // *sourceMissing: the rename found no entry at hf (or no folder on the way).
    static DWORD RenameHost(const std::string& hf, const std::string& ht, bool replace, bool* sourceMissing) {
        std::string_view fromFolder, fromName, toFolder, toName;
        folder_index::SplitHostPath(hf, &fromFolder, &fromName);
        folder_index::SplitHostPath(ht, &toFolder, &toName);
        const folder_index::ChangeLock both(fromFolder, toFolder);
        const EntryChange gone(fromFolder, fromName), made(toFolder, toName);
        const auto moved = [&] {
            made.Done(true, gone);
            return ERROR_SUCCESS;
        };
        const auto failed = [&](int err) {
            *sourceMissing = err == ENOENT || err == ENOTDIR;
            return PathError(err, hf);
        };
        if (replace) {
            if (::rename(hf.c_str(), ht.c_str()) != 0) return failed(errno);
            return moved();
        }
        if (::renameat2(AT_FDCWD, hf.c_str(), AT_FDCWD, ht.c_str(), RENAME_NOREPLACE) == 0) return moved();
        if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
        if (errno != EINVAL && errno != ENOSYS) return failed(errno);
        // The file system has no RENAME_NOREPLACE: link + unlink is just as exclusive for files.
        if (::link(hf.c_str(), ht.c_str()) == 0) {
            ::unlink(hf.c_str());
            return moved();
        }
        if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
        return failed(errno);
    }

    DWORD List(const std::wstring& folder, std::vector<DirEntry>* entries) override {
        std::string host;
        DWORD rc = MapPath(folder, &host);
        if (rc) return rc;
        DIR* d = ::opendir(host.c_str());
        if (!d) {
            if (errno == ENOTDIR) return ERROR_DIRECTORY;
            return PathError(errno, host);
        }
        entries->clear();
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            DirEntry de;
            de.name = FromUtf8(e->d_name);
            if (StatHost(JoinHost(host, e->d_name), &de.info, e->d_name) != ERROR_SUCCESS) continue;  // vanished
            entries->push_back(std::move(de));
        }
        ::closedir(d);
        return ERROR_SUCCESS;
    }

    DWORD SyncDirectory(const std::wstring& folder) override {
        std::string host;
        DWORD rc = MapPath(folder, &host);
        if (rc) return rc;
        const UniqueFd fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return PathError(errno, host);
        if (::fsync(fd.Get()) != 0) return LastHostError();
        return ERROR_SUCCESS;
    }

    DWORD GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) override {
        std::string host;
        DWORD rc = MapPath(path, &host);
        if (rc) return rc;
        struct statvfs sv;
        if (::statvfs(host.c_str(), &sv) != 0) return PathError(errno, host);
        if (freeBytes) *freeBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
        if (totalBytes) *totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
        return ERROR_SUCCESS;
    }

    DWORD SetAttributes(const std::wstring& path, DWORD attributes) override {
        std::string host;
        DWORD rc = MapPath(path, &host);
        if (rc) return rc;
        struct stat st;
        if (::stat(host.c_str(), &st) != 0) return PathError(errno, host);
        mode_t m = st.st_mode & 07777;
        if (attributes & FILE_ATTRIBUTE_READONLY)
            m &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else
            m |= S_IWUSR;
        if (::chmod(host.c_str(), m) != 0) return PathError(errno, host);
        return ERROR_SUCCESS;
    }

    DWORD SetTimes(const std::wstring& path, const FILETIME* lastAccess, const FILETIME* lastWrite) override {
        std::string host;
        DWORD rc = MapPath(path, &host);
        if (rc) return rc;
        struct timespec ts[2];
        ts[0] = lastAccess ? FileTimeToTimespec(*lastAccess) : timespec{0, UTIME_OMIT};
        ts[1] = lastWrite ? FileTimeToTimespec(*lastWrite) : timespec{0, UTIME_OMIT};
        if (::utimensat(AT_FDCWD, host.c_str(), ts, 0) != 0) return PathError(errno, host);
        return ERROR_SUCCESS;
    }

    DWORD SetPermissions(const std::wstring& path, unsigned permissions) override {
        std::string host;
        DWORD rc = MapPath(path, &host);
        if (rc) return rc;
        if (::chmod(host.c_str(), permissions) != 0) return PathError(errno, host);
        return ERROR_SUCCESS;
    }
};

std::atomic<IFileSystem*> g_fs{nullptr};

}  // namespace

DWORD OpenHostFileAt(int folderFd, const std::string& name, const std::wstring& path, const OpenMode& mode,
                     std::unique_ptr<IFile>* file) {
    if (!file) return ERROR_INVALID_PARAMETER;
    OpenMode noLinks = mode;
    noLinks.followLinks = false;
    return HostFileSystem::OpenAt(folderFd, name, path, noLinks, file);
}

DWORD StatHostAt(int folderFd, const std::string& name, FileInfo* info) {
    return StatHost(name, info, name, folderFd, true);
}

IFileSystem& HostFs() {
    static HostFileSystem* host = new HostFileSystem;
    return *host;
}

void SetNewFilesGroupReadable(bool on) { g_groupReadable.store(on, std::memory_order_relaxed); }
unsigned DefaultFilePermissions() { return g_groupReadable.load(std::memory_order_relaxed) ? 0640 : 0600; }
unsigned DefaultFolderPermissions() { return g_groupReadable.load(std::memory_order_relaxed) ? 0750 : 0700; }

IFileSystem& Fs() {
    IFileSystem* fs = g_fs.load(std::memory_order_acquire);
    return fs ? *fs : HostFs();
}

IFileSystem* SetFs(IFileSystem* fs) {
    IFileSystem* prev = g_fs.exchange(fs, std::memory_order_acq_rel);
    return prev ? prev : &HostFs();
}

// ---- Helpers ---------------------------------------------------------------------------

DWORD ReadWholeFile(const std::wstring& path, std::string* bytes) {
    std::unique_ptr<IFile> f;
    DWORD rc = Fs().Open(path, OpenMode::Read(), &f);
    if (rc) return rc;
    uint64_t size = 0;
    rc = f->GetSize(&size);
    if (rc) return rc;
    if (size > (1ull << 31)) return ERROR_NOT_ENOUGH_MEMORY;
    bytes->assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    rc = f->ReadAt(0, bytes->data(), bytes->size(), &done);
    if (rc) return rc;
    bytes->resize(done);
    return ERROR_SUCCESS;
}

DWORD IFile::WriteGatherAt(uint64_t offset, const Piece* pieces, size_t count, size_t* done) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t wrote = 0;
        const DWORD rc = WriteAt(offset + total, pieces[i].data, pieces[i].length, &wrote);
        total += std::min(wrote, pieces[i].length);
        if (rc != ERROR_SUCCESS) {
            if (done) *done = total;
            return rc;
        }
    }
    if (done) *done = total;
    return ERROR_SUCCESS;
}

DWORD WriteAll(IFile& file, uint64_t offset, const void* buffer, size_t len) {
    size_t done = 0;
    return file.WriteAt(offset, buffer, len, &done);
}

DWORD AppendLocked(const std::wstring& path, const std::string& record, const std::string& startWhenEmpty) {
    // The byte every appender locks before it reads the end: far past any
    // real file's end, so the lock orders the appends and covers no data.
    constexpr uint64_t kAppendLockOffset = uint64_t{1} << 62;
    std::unique_ptr<IFile> file;
    DWORD rc = Fs().Open(path, OpenMode::ReadWrite(Disposition::OpenAlways), &file);
    if (rc) return rc;
    const bool locked = file->LockRange(kAppendLockOffset, 1, true, true) == ERROR_SUCCESS;
    uint64_t end = 0;
    rc = file->GetSize(&end);
    if (rc == ERROR_SUCCESS && end == 0 && !startWhenEmpty.empty()) {
        rc = WriteAll(*file, 0, startWhenEmpty.data(), startWhenEmpty.size());
        end = startWhenEmpty.size();
    }
    if (rc == ERROR_SUCCESS) rc = WriteAll(*file, end, record.data(), record.size());
    if (locked) (void)file->UnlockRange(kAppendLockOffset, 1);
    return rc;
}

DWORD ReadExact(IFile& file, uint64_t offset, void* buffer, size_t len) {
    size_t done = 0;
    DWORD rc = file.ReadAt(offset, buffer, len, &done);
    if (rc) return rc;
    return done == len ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

namespace {

// Flushes the folder entry of path (the current folder for a bare name).
DWORD SyncParentFolder(const std::wstring& path) {
    const std::wstring parent = ParentPath(path);
    return Fs().SyncDirectory(parent.empty() ? std::wstring(L".") : parent);
}

// The end of a whole-file write through a temporary file: after success
// (rc 0) the temporary renamed over path and the folder flushed, since the new
// content is durable only once its folder is; after a failure, or when the
// rename fails, the temporary deleted (best effort: rc is what is reported).
DWORD PutTemporaryInPlace(DWORD rc, const std::wstring& tmp, const std::wstring& path) {
    if (!rc) {
        rc = Fs().Rename(tmp, path, true);
        if (!rc) return SyncParentFolder(path);
    }
    (void)Fs().Delete(tmp);
    return rc;
}

}  // namespace

DWORD WriteFileAtomicBytes(const std::wstring& path, const void* data, size_t len, unsigned permissions,
                           const std::function<DWORD()>& beforeRename, bool* created) {
    static std::atomic<unsigned> counter{0};
    if (created) *created = false;
    std::wstring tmp;
    std::unique_ptr<IFile> f;
    OpenMode mode = OpenMode::ReadWrite(Disposition::CreateNew);
    mode.permissions = permissions;
    DWORD rc = ERROR_FILE_EXISTS;
    // A name left by a process that ended before its rename is passed over.
    for (int attempt = 0; attempt < 16 && rc == ERROR_FILE_EXISTS; ++attempt) {
        tmp = path + Format(L".~%u.%u.tmp", static_cast<unsigned>(::getpid()), counter.fetch_add(1) + 1);
        rc = Fs().Open(tmp, mode, &f);
    }
    if (rc) return rc;
    if (created) *created = true;
    size_t done = 0;
    rc = f->WriteAt(0, data, len, &done);
    // A short write that reports no error must not pass for the content.
    if (rc == ERROR_SUCCESS && done != len) rc = 0xFFFFFFFFu;
    if (!rc && beforeRename) {
        std::future<DWORD> other;
        try {
            other = std::async(std::launch::async, beforeRename);
        } catch (...) {
            // No helper thread: one after the other.
        }
        rc = f->Sync();
        const DWORD otherRc = other.valid() ? other.get() : beforeRename();
        if (!rc) rc = otherRc;
    } else {
        // Flushed even after a failed write; a failing flush is what is reported.
        const DWORD syncRc = f->Sync();
        if (syncRc) rc = syncRc;
    }
    f.reset();
    return PutTemporaryInPlace(rc, tmp, path);
}

DWORD ReplaceFileByRename(const std::wstring& temporary, const std::wstring& path) {
    DWORD rc = Fs().Rename(temporary, path, true);
    return rc ? rc : SyncParentFolder(path);
}

bool PathExists(const std::wstring& path) { return Fs().GetInfo(path, nullptr) == ERROR_SUCCESS; }

bool IsDirectory(const std::wstring& path) {
    FileInfo fi;
    return Fs().GetInfo(path, &fi) == ERROR_SUCCESS && fi.IsDirectory();
}

DWORD GetFileSize64(const std::wstring& path, uint64_t* size) {
    FileInfo fi;
    DWORD rc = Fs().GetInfo(path, &fi);
    if (rc) return rc;
    if (fi.IsDirectory()) return ERROR_ACCESS_DENIED;
    *size = fi.size;
    return ERROR_SUCCESS;
}

DWORD CreateDirectoryTree(const std::wstring& path, unsigned permissions) {
    DWORD rc = Fs().CreateDirectory(path, permissions);
    if (rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS)
        return IsDirectory(path) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    if (rc != ERROR_PATH_NOT_FOUND) return rc;
    std::wstring parent = ParentPath(path);
    while (!parent.empty() && IsSep(parent.back())) parent.pop_back();
    if (parent.empty() || parent == path) return rc;
    rc = CreateDirectoryTree(parent, permissions);
    if (rc) return rc;
    rc = Fs().CreateDirectory(path, permissions);
    return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
}

namespace {

// Copies every byte of src into dst from offset 0.
DWORD CopyContent(IFile& src, IFile& dst) {
    std::vector<char> buf(1 << 20);
    uint64_t off = 0;
    for (;;) {
        size_t got = 0;
        DWORD rc = src.ReadAt(off, buf.data(), buf.size(), &got);
        if (rc) return rc;
        if (got == 0) return ERROR_SUCCESS;
        rc = WriteAll(dst, off, buf.data(), got);
        if (rc) return rc;
        off += got;
    }
}

}  // namespace

DWORD CopyWholeFile(const std::wstring& from, const std::wstring& to, bool failIfExists) {
    std::unique_ptr<IFile> src, dst;
    DWORD rc = Fs().Open(from, OpenMode::Read(), &src);
    if (rc) return rc;
    rc = Fs().Open(to, OpenMode::ReadWrite(failIfExists ? Disposition::CreateNew : Disposition::CreateAlways), &dst);
    if (rc) return rc == ERROR_FILE_EXISTS ? ERROR_FILE_EXISTS : rc;
    rc = CopyContent(*src, *dst);
    if (rc) return rc;
    return dst->Sync();
}

DWORD CopyFileAtomic(const std::wstring& from, const std::wstring& to) {
    static std::atomic<unsigned> counter{0};
    std::unique_ptr<IFile> src;
    DWORD rc = Fs().Open(from, OpenMode::Read(), &src);
    if (rc) return rc;
    const std::wstring tmp = to + Format(L".~%u.%u.tmp", static_cast<unsigned>(::getpid()), counter.fetch_add(1) + 1);
    // The copy keeps the source's permission bits (a copied program stays
    // runnable), never its set-id bits.
    OpenMode mode = OpenMode::ReadWrite(Disposition::CreateNew);
    struct stat st {};
    if (src->NativeHandle() >= 0 && ::fstat(src->NativeHandle(), &st) == 0) mode.permissions = st.st_mode & 0777;
    std::unique_ptr<IFile> dst;
    rc = Fs().Open(tmp, mode, &dst);
    if (rc) return rc;
    rc = CopyContent(*src, *dst);
    if (!rc) rc = dst->Sync();
    dst.reset();
    return PutTemporaryInPlace(rc, tmp, to);
}

}  // namespace plat

// ---- Windows-named calls ----------------------------------------------------------------

namespace {
BOOL Report(DWORD rc) {
    SetLastError(rc);
    return rc == ERROR_SUCCESS ? TRUE : FALSE;
}
}  // namespace

DWORD GetFileAttributesW(const std::wstring& path) {
    plat::FileInfo fi;
    DWORD rc = plat::Fs().GetInfo(path, &fi);
    SetLastError(rc);
    return rc ? INVALID_FILE_ATTRIBUTES : fi.attributes;
}

BOOL SetFileAttributesW(const std::wstring& path, DWORD attributes) {
    return Report(plat::Fs().SetAttributes(path, attributes));
}
BOOL CreateDirectoryW(const std::wstring& path) { return Report(plat::Fs().CreateDirectory(path)); }
BOOL RemoveDirectoryW(const std::wstring& path) { return Report(plat::Fs().RemoveDirectory(path)); }
BOOL DeleteFileW(const std::wstring& path) { return Report(plat::Fs().Delete(path)); }

BOOL MoveFileExW(const std::wstring& from, const std::wstring& to, DWORD flags) {
    DWORD rc = plat::Fs().Rename(from, to, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
    if (rc == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED)) {
        rc = plat::CopyWholeFile(from, to, (flags & MOVEFILE_REPLACE_EXISTING) == 0);
        if (rc == ERROR_SUCCESS) rc = plat::Fs().Delete(from);
    }
    return Report(rc);
}

BOOL CopyFileW(const std::wstring& from, const std::wstring& to, BOOL failIfExists) {
    return Report(plat::CopyWholeFile(from, to, failIfExists != FALSE));
}
