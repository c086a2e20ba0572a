// Folder trees and whole-file copies below roots (BeneathRoot.h): the one home
// of the walks that installers and other writers of a configured folder need.
//   - A walk never descends through a symbolic link: a link in a tree is
//     deleted, or copied, as the link itself; what it names is never touched.
//   - A file copy is wholly old or wholly new at any moment: a temporary file
//     beside the target ("<name>.~<pid>.<n>.tmp"), flushed, renamed over it,
//     the folder flushed. It keeps the source's permission bits (no set-id
//     bits), as a copy on Windows keeps the source's attributes.
//   - A folder replacement is a copy into a temporary folder beside the
//     target ("<name>.~new.<pid>.<n>"), flushed, then swapped with the old
//     folder in one step; the old tree, now under the temporary name, goes.
//   - Folders made here get the mode the caller names exactly (no umask).
// A process killed in between leaves its temporaries under those names;
// RemoveStaleTemporaries takes away those of processes no longer alive.
//
// Every call returns a Win32 code; a link met before the last component of a
// name gives ERROR_ACCESS_DENIED, a ".." ERROR_INVALID_NAME, as BeneathRoot.
// Thread-safe as BeneathRoot.
#pragma once

#include <string>

#include "BeneathRoot.h"

namespace plat {

// The mode of a folder made where none is replaced: readable by every account
// (a product folder serves programs running under other accounts).
constexpr unsigned kSharedFolderPermissions = 0755;

// Creates the folder and its missing parents, each new one with permissions.
// ERROR_ALREADY_EXISTS when some component is a file; ERROR_ACCESS_DENIED
// when it is a link.
[[nodiscard]] DWORD CreateFoldersBeneath(const BeneathRoot& root, const std::wstring& relative,
                                         unsigned permissions = kSharedFolderPermissions);

// Deletes a folder and everything in it; read-only files too. When relative
// names a link, the link goes. ERROR_SUCCESS when the folder is gone, else the
// first error met (the walk deletes all it can).
[[nodiscard]] DWORD DeleteTreeBeneath(const BeneathRoot& root, const std::wstring& relative);

struct TreeCopyOptions {
    // Entries whose names begin with "." are left out.
    bool skipDotNames = false;
    // Each folder made takes the mode of the folder at the same place below
    // this tree (the tree it replaces), else kSharedFolderPermissions.
    const BeneathRoot* modesRoot = nullptr;
    std::wstring modesRelative;
};

// Copies the tree from into to (made when missing; existing files replaced).
// Files by CopyFileBeneath, links as links, folders recursively. Walks the
// whole tree and returns the last error met (ERROR_SUCCESS when all copied).
[[nodiscard]] DWORD CopyTreeBeneath(const BeneathRoot& fromRoot, const std::wstring& from, const BeneathRoot& toRoot,
                                    const std::wstring& to, const TreeCopyOptions& options = {});

// Copies one file over another or to a new name, as the file comment says.
// The source must be a file (a link is refused); a link in the target's place
// is refused too. A failure leaves the target as it was.
[[nodiscard]] DWORD CopyFileBeneath(const BeneathRoot& fromRoot, const std::wstring& from, const BeneathRoot& toRoot,
                                    const std::wstring& to);

// What ReplaceFolderBeneath found and did.
struct FolderReplacement {
    bool replaced = false;     // a folder was in to's place and was swapped out
    DWORD oldTreeRemoval = 0;  // the deletion of that old tree (ERROR_SUCCESS: gone)
};

// Puts a copy of the tree from in to's place so that to is wholly the old
// tree or wholly the new one at any moment (see the file comment). The new
// top folder has the old one's mode (else kSharedFolderPermissions), each
// folder below it the mode of its counterpart in the old tree. A failure
// before the swap leaves the old tree; a failure of the old tree's deletion
// after it is reported in what, not as the result.
[[nodiscard]] DWORD ReplaceFolderBeneath(const BeneathRoot& fromRoot, const std::wstring& from,
                                         const BeneathRoot& toRoot, const std::wstring& to, bool skipDotNames,
                                         FolderReplacement* what);

// Removes from a folder the temporaries of copies and replacements whose
// process (the pid in the name) is no longer alive; those of live processes
// stay. *removed, when given, counts what went. ERROR_SUCCESS, or the error of
// listing the folder.
[[nodiscard]] DWORD RemoveStaleTemporaries(const BeneathRoot& root, const std::wstring& folder,
                                           unsigned* removed = nullptr);

// The pid a temporary's name carries; false for any other name.
[[nodiscard]] bool TemporaryNamePid(const std::wstring& name, unsigned* pid, bool* folder);

}  // namespace plat
