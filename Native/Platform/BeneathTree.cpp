/*
 * Copies, replaces and deletes folder trees by relative names below BeneathRoot objects, and
 * clears away temporaries that ended processes left behind. New content is first written under a
 * temporary name beside its target: a file is then renamed into place, while a folder is renamed
 * or, if the target exists, exchanged with it. Those names carry the process id and a number from
 * one shared counter, and the stale cleanup parses them back to tell whether their maker still
 * runs. Links are recreated or removed as entries and not descended into. Results are Win32 codes,
 * with 0 for success.
 */
#include "BeneathTree.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// An empty folder means the root itself, so the name comes back without a leading separator.
std::wstring Below(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    if (IsSep(folder.back())) return folder + name;
    return folder + L"\\" + name;
}

// The folder part of a name below a root ("" for an entry of the root).
std::wstring FolderOf(const std::wstring& relative) {
    // Trailing separators are dropped before the search, so "a\b\" gives "a" just as "a\b" does,
    // and "b" gives "".
    size_t end = relative.size();
    while (end > 0 && IsSep(relative[end - 1])) --end;
    const size_t sep = relative.find_last_of(L"\\/", end == 0 ? 0 : end - 1);
    return sep == std::wstring::npos || end == 0 ? std::wstring() : relative.substr(0, sep);
}

bool IsLink(const FileInfo& info) { return (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

std::atomic<unsigned> g_counter{0};

// Unique among the threads of this process until the counter wraps; the process id in the
// temporary names keeps processes apart.
unsigned NextNumber() { return g_counter.fetch_add(1) + 1; }

// Signal 0 delivers nothing and just checks that the process exists; EPERM means it exists but
// belongs to someone else. Zero and values above 0x7FFFFFFF are turned away first, because kill
// takes zero or a negative pid_t as a group of processes.
bool ProcessAlive(unsigned pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Makes the entries of a folder tree durable, deepest first.
DWORD SyncTree(const BeneathRoot& root, const std::wstring& folder) {
    std::vector<DirEntry> entries;
    if (const DWORD rc = root.List(folder, &entries)) return rc;
    for (const DirEntry& e : entries)
        if (e.info.IsDirectory() && !IsLink(e.info))
            if (const DWORD rc = SyncTree(root, Below(folder, e.name))) return rc;
    // The folder itself comes last, after its subfolders. File contents are not synced here, since
    // CopyFileBeneath has synced each file it wrote.
    return root.SyncDirectory(folder);
}

// The mode a folder made at relative (below the copy's top) takes.
unsigned FolderMode(const TreeCopyOptions& options, const std::wstring& relative) {
    // With a modesRoot, the folder takes the bits of its counterpart there: modesRelative "app"
    // and relative "x\y" look at "app\x\y". A counterpart that is missing, a link or not a folder
    // falls back to the shared default.
    if (!options.modesRoot) return kSharedFolderPermissions;
    FileInfo info;
    const std::wstring counterpart = relative.empty() ? options.modesRelative : Below(options.modesRelative, relative);
    if (options.modesRoot->Describe(counterpart, &info) != ERROR_SUCCESS || !info.IsDirectory() || IsLink(info))
        return kSharedFolderPermissions;
    return info.permissions & 07777;
}

// The parameter below is the path from the top of the copy, empty at the top, and serves just to
// find the counterpart in FolderMode. A failing entry does not stop its siblings; the last failure
// is what the caller gets.
DWORD CopyTreeAt(const BeneathRoot& fromRoot, const std::wstring& from, const BeneathRoot& toRoot,
                 const std::wstring& to, const TreeCopyOptions& options, const std::wstring& below) {
    std::vector<DirEntry> entries;
    // Listing comes before the target folder is made, so a source that can't be listed leaves no
    // empty folder behind.
    if (const DWORD rc = fromRoot.List(from, &entries)) return rc;
    if (const DWORD rc = CreateFoldersBeneath(toRoot, to, FolderMode(options, below))) return rc;
    DWORD result = ERROR_SUCCESS;
    for (const DirEntry& e : entries) {
        if (options.skipDotNames && !e.name.empty() && e.name[0] == L'.') continue;
        const std::wstring source = Below(from, e.name), target = Below(to, e.name);
        DWORD rc = ERROR_SUCCESS;
        if (IsLink(e.info)) {
            FileInfo there;
            // CopyLink won't overwrite, so a link already at the target is removed first. An entry
            // of another kind stays, and CopyLink then reports ERROR_ALREADY_EXISTS.
            if (toRoot.Describe(target, &there) == ERROR_SUCCESS && IsLink(there)) (void)toRoot.RemoveLink(target);
            rc = fromRoot.CopyLink(source, toRoot, target);
        } else if (e.info.IsDirectory()) {
            rc = CopyTreeAt(fromRoot, source, toRoot, target, options, Below(below, e.name));
        } else {
            rc = CopyFileBeneath(fromRoot, source, toRoot, target);
        }
        if (rc) result = rc;
    }
    return result;
}

}  // namespace

// Makes the missing folders along the path, parents first. For "a\b\c" with "a" present it creates
// "a\b" and then "a\b\c"; folders that already exist keep their permissions.
DWORD CreateFoldersBeneath(const BeneathRoot& root, const std::wstring& relative, unsigned permissions) {
    FileInfo info;
    DWORD rc = root.Describe(relative, &info);
    if (rc == ERROR_SUCCESS) return IsLink(info) ? ERROR_ACCESS_DENIED : info.IsDirectory() ? 0 : ERROR_ALREADY_EXISTS;
    if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
    std::wstring sofar;
    // The <= lets an empty path through once; its empty part is skipped and the call succeeds.
    for (size_t start = 0; start <= relative.size();) {
        size_t end = start;
        while (end < relative.size() && !IsSep(relative[end])) ++end;
        const std::wstring part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == L".") continue;
        sofar = Below(sofar, part);
        rc = root.Describe(sofar, &info);
        if (rc == ERROR_SUCCESS) {
            if (IsLink(info)) return ERROR_ACCESS_DENIED;
            if (!info.IsDirectory()) return ERROR_ALREADY_EXISTS;
            continue;
        }
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
        rc = root.CreateDirectory(sofar, permissions);
        // GetInfo refuses a link where Describe would report it, so a link that took the name
        // meanwhile doesn't pass for a folder.
        if (rc == ERROR_ALREADY_EXISTS) {
            // Made meanwhile by someone else: a folder will do.
            if (root.GetInfo(sofar, &info) != ERROR_SUCCESS || !info.IsDirectory()) return ERROR_ALREADY_EXISTS;
            continue;
        }
        if (rc) return rc;
        // CreateDirectory's bits are subject to the umask; this sets them exactly.
        if ((rc = root.SetPermissions(sofar, permissions)) != 0) return rc;
    }
    return ERROR_SUCCESS;
}

// Deletes depth first and carries on past failures, so that as much as possible goes. A link at
// the top is removed itself, and a plain file gives ERROR_DIRECTORY.
DWORD DeleteTreeBeneath(const BeneathRoot& root, const std::wstring& relative) {
    FileInfo info;
    DWORD rc = root.Describe(relative, &info);
    if (rc) return rc;
    if (IsLink(info)) return root.RemoveLink(relative);
    if (!info.IsDirectory()) return ERROR_DIRECTORY;
    // A folder its owner may not change loses that protection first, as a
    // Windows delete clears the attributes.
    if ((info.permissions & 0700) != 0700) (void)root.SetPermissions(relative, info.permissions | 0700);
    DWORD result = ERROR_SUCCESS;
    std::vector<DirEntry> entries;
    // A failed listing is noted, but RemoveDirectory below is still tried.
    if ((rc = root.List(relative, &entries)) != 0) result = rc;
    for (const DirEntry& e : entries) {
        const std::wstring path = Below(relative, e.name);
        if (IsLink(e.info)) {
            rc = root.RemoveLink(path);
        } else if (e.info.IsDirectory()) {
            rc = DeleteTreeBeneath(root, path);
        } else {
            if (e.info.attributes & FILE_ATTRIBUTE_READONLY)
                (void)root.SetPermissions(path, (e.info.permissions & 07777) | 0200);
            rc = root.Delete(path);
        }
        if (rc && !result) result = rc;
    }
    rc = root.RemoveDirectory(relative);
    // The first failure wins over RemoveDirectory's, which would often be no more than the
    // consequence of an entry left inside.
    return result ? result : rc;
}

DWORD CopyTreeBeneath(const BeneathRoot& fromRoot, const std::wstring& from, const BeneathRoot& toRoot,
                      const std::wstring& to, const TreeCopyOptions& options) {
    return CopyTreeAt(fromRoot, from, toRoot, to, options, L"");
}

DWORD CopyFileBeneath(const BeneathRoot& fromRoot, const std::wstring& from, const BeneathRoot& toRoot,
                      const std::wstring& to) {
    std::unique_ptr<IFile> src;
    DWORD rc = fromRoot.Open(from, OpenMode::Read(), &src);
    if (rc) return rc;
    // The copy keeps the source's permission bits (a copied program stays
    // runnable), never its set-id bits.
    unsigned permissions = 0;
    struct stat st {};
    // A negative handle means the file has no host descriptor, so the bits are asked for by name
    // instead.
    if (src->NativeHandle() >= 0 && ::fstat(src->NativeHandle(), &st) == 0) {
        permissions = st.st_mode & 0777;
    } else {
        FileInfo info;
        if (fromRoot.GetInfo(from, &info) == ERROR_SUCCESS) permissions = info.permissions & 0777;
    }
    OpenMode mode = OpenMode::ReadWrite(Disposition::CreateNew);
    mode.permissions = permissions ? permissions : DefaultFilePermissions();
    std::wstring tmp;
    std::unique_ptr<IFile> dst;
    // Starting with ERROR_FILE_EXISTS gets the loop going. A taken name leads to a new number, up
    // to 16 tries; other errors end the loop at once.
    rc = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && rc == ERROR_FILE_EXISTS; ++attempt) {
        tmp = to + Format(L".~%u.%u.tmp", static_cast<unsigned>(::getpid()), NextNumber());
        rc = toRoot.Open(tmp, mode, &dst);
    }
    if (rc) return rc;
    // A buffer of the file's size up to 1 MiB (most files of a patch are small).
    uint64_t size = 0;
    if (src->GetSize(&size) != 0) size = 0;
    // A 100-byte file gets 4096 bytes, one of 300000 bytes gets exactly that, and one of 5 MiB
    // gets 1 MiB. The size affects just the buffer: the loop reads until nothing comes back, so a
    // wrong or unknown size doesn't cut the copy short.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 4096), 1u << 20));
    const std::unique_ptr<char[]> buf(new char[length]);
    for (uint64_t off = 0;;) {
        size_t got = 0;
        if ((rc = src->ReadAt(off, buf.get(), length, &got)) != 0 || got == 0) break;
        if ((rc = WriteAll(*dst, off, buf.get(), got)) != 0) break;
        off += got;
    }
    if (!rc) rc = dst->Sync();
    // Exactly the source's bits, whatever the umask took away.
    if (!rc && permissions && dst->NativeHandle() >= 0 && ::fchmod(dst->NativeHandle(), permissions) != 0)
        rc = LastHostError();
    // The file is synced and closed before the rename, so the final name doesn't come to stand for
    // data still unwritten. The temporary lies in the same folder as the target, which keeps the
    // rename within one folder.
    dst.reset();
    if (!rc) rc = toRoot.Rename(tmp, to, true);
    // An error from here on means the new file is already in place but its directory entry may not
    // be durable.
    if (!rc) return toRoot.SyncDirectory(FolderOf(to));
    (void)toRoot.Delete(tmp);
    return rc;
}

// Builds the whole new tree beside the target, syncs it, and only then touches the target's name.
// If copying or syncing fails, the old folder stays as it was.
DWORD ReplaceFolderBeneath(const BeneathRoot& fromRoot, const std::wstring& from, const BeneathRoot& toRoot,
                           const std::wstring& to, bool skipDotNames, FolderReplacement* what) {
    FolderReplacement done;
    FileInfo old;
    const bool existing = toRoot.Describe(to, &old) == ERROR_SUCCESS;
    if (existing && IsLink(old)) return ERROR_ACCESS_DENIED;
    if (existing && !old.IsDirectory()) return ERROR_ALREADY_EXISTS;
    const std::wstring parent = FolderOf(to);
    if (!parent.empty())
        if (const DWORD rc = CreateFoldersBeneath(toRoot, parent)) return rc;
    const std::wstring fresh = to + Format(L".~new.%u.%u", static_cast<unsigned>(::getpid()), NextNumber());
    TreeCopyOptions options;
    options.skipDotNames = skipDotNames;
    // The new folders take over the modes of those they replace.
    if (existing) {
        options.modesRoot = &toRoot;
        options.modesRelative = to;
    }
    DWORD rc = CopyTreeBeneath(fromRoot, from, toRoot, fresh, options);
    if (!rc) rc = SyncTree(toRoot, fresh);
    if (!rc) {
        if (existing) {
            // The new tree and the old one change places at once; the old one,
            // now under the temporary name, goes.
            rc = toRoot.Exchange(fresh, toRoot, to);
            if (!rc) {
                done.replaced = true;
                rc = toRoot.SyncDirectory(parent);
            }
        } else {
            // Without replace, an entry that appeared under the name since the check is not
            // overwritten.
            rc = toRoot.RenameTo(fresh, toRoot, to, false);
            if (!rc) rc = toRoot.SyncDirectory(parent);
        }
    }
    FileInfo left;
    // What is left under the temporary name is the old tree after an exchange or a partial copy
    // after a failure; after a plain rename there is nothing. Failure to remove the old tree goes
    // into oldTreeRemoval and leaves rc alone, because the new tree is already in place.
    if (toRoot.Describe(fresh, &left) == ERROR_SUCCESS) {
        const DWORD removal = DeleteTreeBeneath(toRoot, fresh);
        if (done.replaced) done.oldTreeRemoval = removal;
    }
    if (what) *what = done;
    return rc;
}

// Recognises the two forms made above: "data.bin.~412.7.tmp" gives pid 412 and a file,
// "app.~new.412.8" gives pid 412 and a folder. The outputs are written on success only.
bool TemporaryNamePid(const std::wstring& name, unsigned* pid, bool* folder) {
    // The last mark counts, since the original name may contain one itself; a mark at the very
    // start has no name before it and is refused.
    const size_t mark = name.rfind(L".~");
    if (mark == std::wstring::npos || mark == 0) return false;
    std::wstring rest = name.substr(mark + 2);
    bool isFolder = false;
    if (rest.compare(0, 4, L"new.") == 0) {
        isFolder = true;
        rest = rest.substr(4);
    } else if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, L".tmp") == 0) {
        rest.resize(rest.size() - 4);
    } else {
        return false;
    }
    // <pid>.<number>, both decimal.
    const size_t dot = rest.find(L'.');
    if (dot == std::wstring::npos || dot == 0 || dot + 1 >= rest.size()) return false;
    unsigned long long value = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Just the first dot is skipped, so a second one, as in "412.7.1", fails the digit test.
        if (i == dot) continue;
        if (rest[i] < L'0' || rest[i] > L'9') return false;
        if (i < dot) {
            value = value * 10 + static_cast<unsigned>(rest[i] - L'0');
            // Checked after each digit, so a long run of digits can't overflow value.
            if (value > 0x7FFFFFFFull) return false;
        }
    }
    if (pid) *pid = static_cast<unsigned>(value);
    if (folder) *folder = isFolder;
    return true;
}

// Looks at the entries of this one folder, not deeper. An entry that can't be removed is left
// uncounted and the call still succeeds.
DWORD RemoveStaleTemporaries(const BeneathRoot& root, const std::wstring& folder, unsigned* removed) {
    if (removed) *removed = 0;
    std::vector<DirEntry> entries;
    if (const DWORD rc = root.List(folder, &entries)) return rc;
    const unsigned self = static_cast<unsigned>(::getpid());
    for (const DirEntry& e : entries) {
        unsigned pid = 0;
        bool isFolder = false;
        // This process's own temporaries may be in use by another thread. A pid since reused by a
        // living process also keeps its entry, until a later call finds it gone.
        if (!TemporaryNamePid(e.name, &pid, &isFolder) || pid == self || ProcessAlive(pid)) continue;
        const std::wstring path = Below(folder, e.name);
        DWORD rc = ERROR_SUCCESS;
        if (IsLink(e.info)) {
            rc = root.RemoveLink(path);
        } else if (e.info.IsDirectory()) {
            // The kind must match the name: a folder with a file's temporary name, or the reverse,
            // was not made here and stays.
            if (!isFolder) continue;
            rc = DeleteTreeBeneath(root, path);
        } else {
            if (isFolder) continue;
            if (e.info.attributes & FILE_ATTRIBUTE_READONLY)
                (void)root.SetPermissions(path, (e.info.permissions & 07777) | 0200);
            rc = root.Delete(path);
        }
        if (!rc && removed) ++*removed;
    }
    return ERROR_SUCCESS;
}

}  // namespace plat
