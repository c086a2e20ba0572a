#include "BeneathRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Errors.h"
#include "FolderIndex.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The components of a name below the root; false for a ".." component.
bool SplitBelow(const std::wstring& relative, std::vector<std::wstring>* parts) {
    parts->clear();
    std::wstring cur;
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && !IsSep(relative[i])) {
            cur.push_back(relative[i]);
            continue;
        }
        if (cur == L"..") return false;
        if (!cur.empty() && cur != L".") parts->push_back(cur);
        cur.clear();
    }
    return true;
}

bool HostFsInUse() { return &Fs() == &HostFs(); }

bool IsLinkAt(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Why a component could not be opened as a folder.
DWORD FolderStepError(int folder, const std::string& name, int err) {
    if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
        if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
    return Win32FromErrno(err);
}

DWORD EntryError(int err) {
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return Win32FromErrno(err);
}

// ---- The host's file system: descriptors ------------------------------------------

// An open folder below the root and the host name of an entry of it (empty:
// the folder itself is meant).
struct Place {
    UniqueFd folder;
    std::string leaf;
    std::string hostFolder;  // the host path of folder, the key of its index of names
    // What the walk's probe of leaf found: Absent (no entry of that name
    // without case either), Link, Other (an entry, no link), or Unknown.
    enum class Leaf { Unknown, Absent, Link, Other } probed = Leaf::Unknown;
    // leaf is the name as written, not probed (see OnLeaf).
    bool asWritten = false;
};

// A change of the entry leaf of place's folder, told to the files layer's
// index of names of that folder as the layer's own changes are: the index
// stays trusted, and the next name missing with its exact case is found
// without a read of the whole folder.
class EntryChange {
public:
    explicit EntryChange(const Place& place) : place_(place), lock_(place.hostFolder) {
        folder_index::BeforeChange(place_.hostFolder, place_.folder.Get());
    }
    void Done(bool added) const {
        folder_index::AfterChange(place_.hostFolder, place_.leaf, added, std::nullopt, place_.folder.Get());
    }
    // A rename from gone's leaf to this one.
    void Done(const EntryChange& gone) const {
        if (gone.place_.hostFolder == place_.hostFolder) {
            folder_index::AfterChange(place_.hostFolder, place_.leaf, true, gone.place_.leaf, place_.folder.Get());
        } else {
            gone.Done(false);
            Done(true);
        }
    }

private:
    const Place& place_;
    const folder_index::ChangeLock lock_;
};

// The host names of the components, with their case as the files layer
// resolves it (the look-up only chooses names: the walk opens each one).
DWORD HostNames(const std::wstring& root, const std::vector<std::wstring>& parts, std::string* rootHost,
                std::vector<std::string>* names) {
    DWORD rc = MapPath(root, rootHost);
    if (rc) return rc;
    names->clear();
    if (parts.empty()) return ERROR_SUCCESS;
    std::wstring full = root;
    for (const std::wstring& part : parts) full += L"\\" + part;
    std::string fullHost;
    rc = MapPath(full, &fullHost);
    if (rc) return rc;
    std::string prefix = *rootHost;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (fullHost.compare(0, prefix.size(), prefix) != 0) return ERROR_PATH_NOT_FOUND;
    const std::string rest = fullHost.substr(prefix.size());
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        names->push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return names->size() == parts.size() ? ERROR_SUCCESS : ERROR_INVALID_NAME;
}

// Appends a name of a host folder's entry to the folder's host path.
void AppendHostName(std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += name;
}

// Set once the kernel (or a filter in front of it) has no openat2.
std::atomic<bool> g_noOpenBeneath{false};

// The folder below rootFd that relative names, opened in one call that
// refuses any link on the way and any way out of the root; -1 with errno
// when that cannot be (ENOSYS: no such call here).
int OpenFolderBeneath(int rootFd, const std::string& relative) {
#ifdef SYS_openat2
    if (!g_noOpenBeneath.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
        g_noOpenBeneath.store(true, std::memory_order_relaxed);
    }
#endif
    (void)rootFd;
    (void)relative;
    errno = ENOSYS;
    return -1;
}

// The last component in place's folder: probed as written, else looked up
// without case in the folder's index of names (looked at through the open
// folder). False when the probe fails for another reason than a missing name.
bool ProbeLeaf(std::string name, Place* place) {
    place->leaf = std::move(name);
    place->asWritten = false;
    place->probed = Place::Leaf::Unknown;
    struct stat st {};
    if (::fstatat(place->folder.Get(), place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        place->probed = S_ISLNK(st.st_mode) ? Place::Leaf::Link : Place::Leaf::Other;
        return true;
    }
    if (errno != ENOENT) return false;
    folder_index::NewLookup();
    std::string found;
    const auto answer = folder_index::FindNoCase(place->hostFolder, place->leaf, &found, place->folder.Get());
    if (answer == folder_index::Found::Yes)
        place->leaf = found;
    else if (answer == folder_index::Found::No)
        place->probed = Place::Leaf::Absent;
    return true;
}

// Whether place's leaf is a link, from the walk's probe when it told.
bool LeafIsLink(const Place& place) {
    if (place.probed == Place::Leaf::Unknown) return IsLinkAt(place.folder.Get(), place.leaf);
    return place.probed == Place::Leaf::Link;
}

// The walk when every name is there as written (the usual case): the root
// opened as written, the folders below it in one openat2, and the last
// component probed as written, else looked up without case in its folder's
// index of names. False when any of that does not hold: the full walk then
// decides, with its answers for links, missing folders and other case.
bool WalkAsWritten(const std::wstring& root, const std::vector<std::wstring>& parts, bool withLeaf, bool probeLeaf,
                   Place* place) {
    if (g_noOpenBeneath.load(std::memory_order_relaxed)) return false;
    std::string rootHost;
    if (MapPathLexical(root, &rootHost) != ERROR_SUCCESS) return false;
    UniqueFd fd(::open(rootHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    const size_t steps = withLeaf ? parts.size() - 1 : parts.size();
    std::string relative, hostFolder = rootHost;
    for (size_t i = 0; i < steps; ++i) {
        const std::string name = ToUtf8(parts[i]);
        if (!relative.empty()) relative += '/';
        relative += name;
        AppendHostName(hostFolder, name);
    }
    if (steps > 0) {
        UniqueFd folder(OpenFolderBeneath(fd.Get(), relative));
        if (!folder) return false;
        fd = std::move(folder);
    }
    place->folder = std::move(fd);
    place->hostFolder = std::move(hostFolder);
    place->leaf.clear();
    place->probed = Place::Leaf::Unknown;
    place->asWritten = false;
    if (!withLeaf) return true;
    if (probeLeaf) return ProbeLeaf(ToUtf8(parts.back()), place);
    place->leaf = ToUtf8(parts.back());
    place->asWritten = true;
    return true;
}

// Runs op on place's leaf. When the walk left the leaf as written and op
// finds nothing of that name, the leaf is looked up without case, and op
// runs once more if that found another name: a name there as written costs
// no look at it before the operation.
template <class Op>
DWORD OnLeaf(Place* place, const Op& op) {
    const DWORD rc = op();
    if (rc != ERROR_FILE_NOT_FOUND || !place->asWritten) return rc;
    const std::string written = place->leaf;
    if (!ProbeLeaf(written, place) || place->leaf == written) return rc;
    return op();
}

// Opens the root and each folder below it, never through a link, up to the
// folder that holds the last component (withLeaf) or the last one itself.
// probeLeaf false: the last component may be left as written (OnLeaf).
DWORD Walk(const std::wstring& root, const std::vector<std::wstring>& parts, bool withLeaf, Place* place,
           bool probeLeaf = true) {
    if (WalkAsWritten(root, parts, withLeaf, probeLeaf, place)) return ERROR_SUCCESS;
    std::string rootHost;
    std::vector<std::string> names;
    DWORD rc = HostNames(root, parts, &rootHost, &names);
    if (rc) return rc;
    UniqueFd fd(::open(rootHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : LastHostError();
    const size_t steps = withLeaf ? names.size() - 1 : names.size();
    std::string hostFolder = rootHost;
    for (size_t i = 0; i < steps; ++i) {
        UniqueFd next(::openat(fd.Get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return FolderStepError(fd.Get(), names[i], errno);
        fd = std::move(next);
        AppendHostName(hostFolder, names[i]);
    }
    place->folder = std::move(fd);
    place->hostFolder = std::move(hostFolder);
    place->leaf = withLeaf ? names.back() : std::string();
    place->probed = Place::Leaf::Unknown;
    place->asWritten = false;
    return ERROR_SUCCESS;
}

DWORD WalkTo(const std::wstring& root, const std::wstring& relative, bool withLeaf, Place* place,
             bool probeLeaf = true) {
    std::vector<std::wstring> parts;
    if (!SplitBelow(relative, &parts) || (withLeaf && parts.empty())) return ERROR_INVALID_NAME;
    return Walk(root, parts, withLeaf, place, probeLeaf);
}

// The walk to the entry relative names and its description as itself.
DWORD WalkToEntry(const std::wstring& root, const std::wstring& relative, Place* place, struct stat* st) {
    const DWORD rc = WalkTo(root, relative, true, place, false);
    if (rc) return rc;
    return OnLeaf(place, [&] {
        return ::fstatat(place->folder.Get(), place->leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? ERROR_SUCCESS
                                                                                                 : EntryError(errno);
    });
}

// ---- A file system a test installed: the same checks through it ---------------------

// The Windows path of the name, once every folder along it is known to be a
// folder and no link; with checkLeaf the last component must be no link either.
DWORD CheckedPath(const std::wstring& root, const std::wstring& relative, bool withLeaf, bool checkLeaf,
                  std::wstring* path) {
    std::vector<std::wstring> parts;
    if (!SplitBelow(relative, &parts) || (withLeaf && parts.empty())) return ERROR_INVALID_NAME;
    std::wstring cur = root;
    const size_t steps = withLeaf ? parts.size() - 1 : parts.size();
    for (size_t i = 0; i < steps; ++i) {
        cur += L"\\" + parts[i];
        FileInfo info;
        const DWORD rc = Fs().GetInfo(cur, &info);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
        if (rc) return rc;
        if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_ACCESS_DENIED;
        if (!info.IsDirectory()) return ERROR_PATH_NOT_FOUND;
    }
    if (withLeaf) cur += L"\\" + parts.back();
    if (checkLeaf && !parts.empty()) {
        FileInfo info;
        if (Fs().GetInfo(cur, &info) == ERROR_SUCCESS && (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return ERROR_ACCESS_DENIED;
    }
    *path = cur;
    return ERROR_SUCCESS;
}

// A link as List and Describe name it: the link attribute alone.
FileInfo LinkItself(const FileInfo& target) {
    FileInfo link;
    link.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    link.lastWriteTime = target.lastWriteTime;
    return link;
}

// How RenameBetween moves an entry.
enum class RenameHow { NoReplace, Replace, Exchange };

// A rename of from below rootA to to below rootB, each walked without links.
DWORD RenameBetween(const std::wstring& rootA, const std::wstring& from, const std::wstring& rootB,
                    const std::wstring& to, RenameHow how) {
    const bool replace = how == RenameHow::Replace;
    if (!HostFsInUse()) {
        std::wstring source, target;
        DWORD rc = CheckedPath(rootA, from, true, true, &source);
        if (!rc) rc = CheckedPath(rootB, to, true, true, &target);
        if (rc) return rc;
        if (how != RenameHow::Exchange) return Fs().Rename(source, target, replace);
        // The test's file system has no exchange: the host's, on the checked names.
        std::string hostA, hostB;
        if ((rc = MapPath(source, &hostA)) != 0 || (rc = MapPath(target, &hostB)) != 0) return rc;
        if (::renameat2(AT_FDCWD, hostA.c_str(), AT_FDCWD, hostB.c_str(), RENAME_EXCHANGE) != 0)
            return EntryError(errno);
        return ERROR_SUCCESS;
    }
    Place source, target;
    DWORD rc = WalkTo(rootA, from, true, &source);
    if (!rc) rc = WalkTo(rootB, to, true, &target);
    if (rc) return rc;
    if (LeafIsLink(source) || LeafIsLink(target)) return ERROR_ACCESS_DENIED;
    const int f = source.folder.Get(), t = target.folder.Get();
    const folder_index::ChangeLock both(source.hostFolder, target.hostFolder);
    const EntryChange gone(source), made(target);
    const unsigned flags = how == RenameHow::Exchange ? RENAME_EXCHANGE : replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(f, source.leaf.c_str(), t, target.leaf.c_str(), flags) == 0) {
        if (how != RenameHow::Exchange) made.Done(gone);  // an exchange keeps both names
        return ERROR_SUCCESS;
    }
    if (errno == EXDEV) return ERROR_NOT_SAME_DEVICE;
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    if (how != RenameHow::NoReplace || (errno != EINVAL && errno != ENOSYS)) return EntryError(errno);
    // No RENAME_NOREPLACE on this file system: link and unlink are as exclusive for files.
    if (::linkat(f, source.leaf.c_str(), t, target.leaf.c_str(), 0) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : EntryError(errno);
    ::unlinkat(f, source.leaf.c_str(), 0);
    made.Done(gone);
    return ERROR_SUCCESS;
}

}  // namespace

BeneathRoot::BeneathRoot(std::wstring root) : root_(std::move(root)) {
    if (root_.size() > 1 && IsSep(root_.back())) root_.pop_back();
}

std::wstring BeneathRoot::PathOf(const std::wstring& relative) const { return JoinPath(root_, relative); }

DWORD BeneathRoot::Open(const std::wstring& relative, const OpenMode& mode, std::unique_ptr<IFile>* file) const {
    OpenMode noLinks = mode;
    noLinks.followLinks = false;
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, true, true, &path);
        return rc ? rc : Fs().Open(path, noLinks, file);
    }
    const bool creates = mode.disposition == Disposition::CreateNew || mode.disposition == Disposition::CreateAlways ||
                         mode.disposition == Disposition::OpenAlways;
    Place place;
    DWORD rc = WalkTo(root_, relative, true, &place, creates);
    if (rc) return rc;
    std::optional<EntryChange> change;
    if (creates) change.emplace(place);
    const std::wstring path = PathOf(relative);
    rc = OnLeaf(&place, [&] {
        const DWORD opened = OpenHostFileAt(place.folder.Get(), place.leaf, path, noLinks, file);
        return opened == ERROR_CANT_ACCESS_FILE && IsLinkAt(place.folder.Get(), place.leaf) ? ERROR_ACCESS_DENIED
                                                                                            : opened;
    });
    if (rc == ERROR_SUCCESS && change) change->Done(true);
    return rc;
}

DWORD BeneathRoot::Describe(const std::wstring& relative, FileInfo* info) const {
    std::vector<std::wstring> parts;
    if (!SplitBelow(relative, &parts)) return ERROR_INVALID_NAME;
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, !parts.empty(), false, &path);
        if (rc) return rc;
        FileInfo found;
        if (const DWORD got = Fs().GetInfo(path, &found)) return got;
        if (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) found = LinkItself(found);
        if (info) *info = found;
        return ERROR_SUCCESS;
    }
    Place place;
    DWORD rc = Walk(root_, parts, !parts.empty(), &place, false);
    if (rc) return rc;
    FileInfo found;
    rc = OnLeaf(&place, [&] {
        return StatHostAt(place.folder.Get(), place.leaf.empty() ? std::string(".") : place.leaf, &found);
    });
    if (rc) return rc;
    if (info) *info = found;
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::GetInfo(const std::wstring& relative, FileInfo* info) const {
    FileInfo found;
    const DWORD rc = Describe(relative, &found);
    if (rc) return rc;
    if (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_ACCESS_DENIED;
    if (info) *info = found;
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::Delete(const std::wstring& relative) const {
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, true, true, &path);
        return rc ? rc : Fs().Delete(path);
    }
    Place place;
    struct stat st {};
    if (const DWORD rc = WalkToEntry(root_, relative, &place, &st)) return rc;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;  // the read-only attribute
    const EntryChange change(place);
    if (::unlinkat(place.folder.Get(), place.leaf.c_str(), 0) != 0) return EntryError(errno);
    change.Done(false);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::CreateDirectory(const std::wstring& relative, unsigned permissions) const {
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, true, false, &path);
        return rc ? rc : Fs().CreateDirectory(path, permissions);
    }
    Place place;
    const DWORD rc = WalkTo(root_, relative, true, &place);
    if (rc) return rc;
    const unsigned mode = permissions ? permissions : DefaultFolderPermissions();
    const EntryChange change(place);
    if (::mkdirat(place.folder.Get(), place.leaf.c_str(), mode) != 0) {
        if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
        if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
        return LastHostError();
    }
    change.Done(true);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::RemoveDirectory(const std::wstring& relative) const {
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, true, true, &path);
        return rc ? rc : Fs().RemoveDirectory(path);
    }
    Place place;
    const DWORD rc = WalkTo(root_, relative, true, &place);
    if (rc) return rc;
    // A link of that name is no folder: ENOTDIR, and the link stays.
    const EntryChange change(place);
    if (::unlinkat(place.folder.Get(), place.leaf.c_str(), AT_REMOVEDIR) != 0)
        return errno == ENOTDIR ? ERROR_DIRECTORY : EntryError(errno);
    change.Done(false);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::Rename(const std::wstring& from, const std::wstring& to, bool replace) const {
    if (!HostFsInUse()) {
        std::wstring source, target;
        DWORD rc = CheckedPath(root_, from, true, true, &source);
        if (!rc) rc = CheckedPath(root_, to, true, true, &target);
        return rc ? rc : Fs().Rename(source, target, replace);
    }
    Place source, target;
    DWORD rc = WalkTo(root_, from, true, &source);
    if (rc) return rc;
    std::vector<std::wstring> fromParts, toParts;
    if (!SplitBelow(from, &fromParts) || !SplitBelow(to, &toParts) || toParts.empty()) return ERROR_INVALID_NAME;
    if (fromParts.size() == toParts.size() && std::equal(fromParts.begin(), fromParts.end() - 1, toParts.begin())) {
        // Both in one folder (the usual rename of a new file into place): one walk.
        target.folder.Reset(::fcntl(source.folder.Get(), F_DUPFD_CLOEXEC, 0));
        if (!target.folder) return LastHostError();
        target.hostFolder = source.hostFolder;
        if (!ProbeLeaf(ToUtf8(toParts.back()), &target)) rc = WalkTo(root_, to, true, &target);
    } else {
        rc = WalkTo(root_, to, true, &target);
    }
    if (rc) return rc;
    if (LeafIsLink(source) || LeafIsLink(target)) return ERROR_ACCESS_DENIED;
    const int f = source.folder.Get(), t = target.folder.Get();
    const folder_index::ChangeLock both(source.hostFolder, target.hostFolder);
    const EntryChange gone(source), made(target);
    if (::renameat2(f, source.leaf.c_str(), t, target.leaf.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0) {
        made.Done(gone);
        return ERROR_SUCCESS;
    }
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    if (replace || (errno != EINVAL && errno != ENOSYS)) return EntryError(errno);
    // No RENAME_NOREPLACE on this file system: link and unlink are as exclusive for files.
    if (::linkat(f, source.leaf.c_str(), t, target.leaf.c_str(), 0) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : EntryError(errno);
    ::unlinkat(f, source.leaf.c_str(), 0);
    made.Done(gone);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::List(const std::wstring& relative, std::vector<DirEntry>* entries) const {
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, false, false, &path);
        return rc ? rc : Fs().List(path, entries);
    }
    Place place;
    const DWORD rc = WalkTo(root_, relative, false, &place);
    if (rc) return rc;
    const int folder = place.folder.Get();
    DIR* d = ::fdopendir(folder);
    if (!d) return LastHostError();  // the folder's descriptor is still place's
    (void)place.folder.Release();    // the stream owns it now
    entries->clear();
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntry entry;
        entry.name = FromUtf8(e->d_name);
        if (StatHostAt(folder, e->d_name, &entry.info) != ERROR_SUCCESS) continue;  // vanished
        entries->push_back(std::move(entry));
    }
    ::closedir(d);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::SyncDirectory(const std::wstring& relative) const {
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, false, false, &path);
        return rc ? rc : Fs().SyncDirectory(path);
    }
    Place place;
    const DWORD rc = WalkTo(root_, relative, false, &place);
    if (rc) return rc;
    return ::fsync(place.folder.Get()) == 0 ? ERROR_SUCCESS : LastHostError();
}

DWORD BeneathRoot::SetPermissions(const std::wstring& relative, unsigned permissions) const {
    if (!HostFsInUse()) {
        std::wstring path;
        const DWORD rc = CheckedPath(root_, relative, true, true, &path);
        return rc ? rc : Fs().SetPermissions(path, permissions);
    }
    Place place;
    DWORD rc = WalkTo(root_, relative, true, &place);
    if (rc) return rc;
    // The entry opened as itself (a link of that name is refused), then its
    // mode set through the descriptor: no link is followed on the way.
    UniqueFd entry;
    rc = OnLeaf(&place, [&] {
        entry.Reset(::openat(place.folder.Get(), place.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        return entry ? ERROR_SUCCESS : EntryError(errno);
    });
    if (rc) return rc;
    struct stat st {};
    if (::fstat(entry.Get(), &st) != 0) return LastHostError();
    if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    const std::string self = "/proc/self/fd/" + std::to_string(entry.Get());
    if (::chmod(self.c_str(), static_cast<mode_t>(permissions & 07777)) != 0) return LastHostError();
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::RemoveLink(const std::wstring& relative) const {
    if (!HostFsInUse()) {
        std::wstring path;
        DWORD rc = CheckedPath(root_, relative, true, false, &path);
        if (rc) return rc;
        FileInfo info;
        if ((rc = Fs().GetInfo(path, &info)) != 0 && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
            return rc;
        // A dangling link has no target to describe: the host tells what it is.
        std::string host;
        struct stat st {};
        if (MapPath(path, &host) != 0 || ::lstat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
        if (!S_ISLNK(st.st_mode)) return ERROR_INVALID_PARAMETER;
        return Fs().Delete(path);
    }
    Place place;
    struct stat st {};
    if (const DWORD rc = WalkToEntry(root_, relative, &place, &st)) return rc;
    if (!S_ISLNK(st.st_mode)) return ERROR_INVALID_PARAMETER;
    const EntryChange change(place);
    if (::unlinkat(place.folder.Get(), place.leaf.c_str(), 0) != 0) return EntryError(errno);
    change.Done(false);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::CopyLink(const std::wstring& from, const BeneathRoot& toRoot, const std::wstring& to) const {
    std::string text, target;
    std::vector<char> buf(PATH_MAX + 1);
    if (!HostFsInUse()) {
        std::wstring source, made;
        DWORD rc = CheckedPath(root_, from, true, false, &source);
        if (!rc) rc = CheckedPath(toRoot.root_, to, true, true, &made);
        if (rc) return rc;
        std::string hostFrom, hostTo;
        if ((rc = MapPath(source, &hostFrom)) != 0 || (rc = MapPath(made, &hostTo)) != 0) return rc;
        const ssize_t n = ::readlink(hostFrom.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return errno == EINVAL ? ERROR_INVALID_PARAMETER : EntryError(errno);
        if (::symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), hostTo.c_str()) != 0)
            return errno == EEXIST ? ERROR_ALREADY_EXISTS : EntryError(errno);
        return ERROR_SUCCESS;
    }
    Place source, made;
    DWORD rc = WalkTo(root_, from, true, &source);
    if (!rc) rc = WalkTo(toRoot.root_, to, true, &made);
    if (rc) return rc;
    const ssize_t n = ::readlinkat(source.folder.Get(), source.leaf.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return errno == EINVAL ? ERROR_INVALID_PARAMETER : EntryError(errno);
    const EntryChange change(made);
    if (::symlinkat(std::string(buf.data(), static_cast<size_t>(n)).c_str(), made.folder.Get(), made.leaf.c_str()) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : EntryError(errno);
    change.Done(true);
    return ERROR_SUCCESS;
}

DWORD BeneathRoot::RenameTo(const std::wstring& from, const BeneathRoot& toRoot, const std::wstring& to,
                            bool replace) const {
    return RenameBetween(root_, from, toRoot.root_, to, replace ? RenameHow::Replace : RenameHow::NoReplace);
}

DWORD BeneathRoot::Exchange(const std::wstring& a, const BeneathRoot& otherRoot, const std::wstring& b) const {
    return RenameBetween(root_, a, otherRoot.root_, b, RenameHow::Exchange);
}

}  // namespace plat
