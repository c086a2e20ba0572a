// Paths beneath a root that a configuration or a peer names (the root of a
// file share, a destination): the folder itself is trusted as configured,
// whatever leads to it, but nothing below it is. Every name below the root
// is resolved from the root's open descriptor one component at a time, each
// opened without following a symbolic link, and the operation itself acts
// on an entry of the last folder reached (openat, unlinkat, renameat2 ...).
// Where the kernel has openat2, folders named as written are opened in one
// call that refuses every link and every way out of the root
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); anything else takes the walk.
// A link planted anywhere below the root (a folder link in place of a
// folder, a file link in place of an object, a link to "." or "..") thus
// never leads an operation out of the root, nor round in a circle:
//   - a link met at any component, the last one included, gives
//     ERROR_ACCESS_DENIED: nothing is opened, created, changed, renamed or
//     deleted through it, and it is not removed either;
//   - List names a link as itself (FILE_ATTRIBUTE_REPARSE_POINT alone, no
//     size), so that a walk can step over it.
// A ".." component is refused (ERROR_INVALID_NAME); "." and empty components
// are skipped; "\" and "/" both separate. A component missing with its exact
// case is looked up without case, as the files layer does.
//
// Under a file system that a test installed (plat::SetFs) the same checks are
// made through it, component by component (IFileSystem::GetInfo), so that a
// wrapping test double sees every operation; only the host's file system
// gives the descriptors' guarantee against a link swapped in between.
//
// Thread-safe: an object holds only the root's path; each call opens what it
// needs and closes it before it returns (an opened IFile excepted).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Files.h"

namespace plat {

class BeneathRoot {
public:
    // root: the Windows path of the root folder (a trailing separator is dropped).
    explicit BeneathRoot(std::wstring root);

    const std::wstring& Root() const { return root_; }
    // The Windows path of a name below the root, for messages.
    std::wstring PathOf(const std::wstring& relative) const;

    // The calls of IFileSystem of the same names, on a name below the root
    // (an empty name, where allowed, is the root itself: GetInfo, List,
    // SyncDirectory). Win32 codes, as there.
    [[nodiscard]] DWORD Open(const std::wstring& relative, const OpenMode& mode, std::unique_ptr<IFile>* file) const;
    [[nodiscard]] DWORD GetInfo(const std::wstring& relative, FileInfo* info) const;
    [[nodiscard]] DWORD Delete(const std::wstring& relative) const;
    [[nodiscard]] DWORD CreateDirectory(const std::wstring& relative, unsigned permissions = 0) const;
    [[nodiscard]] DWORD RemoveDirectory(const std::wstring& relative) const;
    // Both names below this root; a link at either end is refused.
    [[nodiscard]] DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) const;
    [[nodiscard]] DWORD List(const std::wstring& relative, std::vector<DirEntry>* entries) const;
    [[nodiscard]] DWORD SyncDirectory(const std::wstring& relative) const;

    // What the entry itself is: as GetInfo, except that a link in the last
    // component is described as itself (FILE_ATTRIBUTE_REPARSE_POINT alone)
    // rather than refused; a link before it is refused as everywhere.
    [[nodiscard]] DWORD Describe(const std::wstring& relative, FileInfo* info) const;
    // Sets the permission bits of a file or folder exactly (no umask); a
    // link in the last component is refused, never followed.
    [[nodiscard]] DWORD SetPermissions(const std::wstring& relative, unsigned permissions) const;
    // Removes a symbolic link itself, never what it names; ERROR_INVALID_PARAMETER
    // when the entry is no link.
    [[nodiscard]] DWORD RemoveLink(const std::wstring& relative) const;
    // Makes at to (below toRoot) a symbolic link with the text of the link
    // from, which is read and never followed. An existing entry of that name
    // gives ERROR_ALREADY_EXISTS.
    [[nodiscard]] DWORD CopyLink(const std::wstring& from, const BeneathRoot& toRoot, const std::wstring& to) const;
    // Rename to a name below another root (or this one); a link at either
    // end is refused. Across file systems: ERROR_NOT_SAME_DEVICE.
    [[nodiscard]] DWORD RenameTo(const std::wstring& from, const BeneathRoot& toRoot, const std::wstring& to,
                                 bool replace) const;
    // Swaps two existing entries in one step (a reader sees both old or both
    // new names); a link at either end is refused.
    [[nodiscard]] DWORD Exchange(const std::wstring& a, const BeneathRoot& otherRoot, const std::wstring& b) const;

private:
    std::wstring root_;
};

}  // namespace plat
