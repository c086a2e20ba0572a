// What the File and Folder families share: the paths of an operation held
// beneath the installer's root folders (Utility/FileUtil.h), what stands at
// such a place, and the copies and moves that replace a file whole.
#pragma once

#include <string>

#include "BeneathRoot.h"
#include "Utility/FileUtil.h"

namespace fileops {

// The two paths name the same file (compared canonical, without case).
bool SamePath(const std::wstring& a, const std::wstring& b);

// A path the installer cannot name (260 characters with the terminator):
// refused with 206 in the log.
bool TooLong(const wchar_t* who, const std::wstring& path);

// Two paths joined as the shell joins them; false (logged) when the result
// does not fit.
bool Join(const wchar_t* who, const std::wstring& folder, const std::wstring& name, std::wstring* out);

// A path of an operation held beneath its root (Utility/FileUtil.h): every
// access goes through the root's descriptor with no link followed.
struct Where {
    RootedPath rooted;
    std::wstring rootPath, name;  // as the files layer takes them
    std::wstring shown;           // the path as the operation stores it
    plat::BeneathRoot Root() const { return plat::BeneathRoot(rootPath); }
    // The folder that holds the entry, as a place of its own.
    Where Folder() const {
        Where w = *this;
        const size_t sep = name.find_last_of(L"\\/");
        w.name = sep == std::wstring::npos ? std::wstring() : name.substr(0, sep);
        return w;
    }
};

// The path held beneath the root it begins with; false (logged) when it
// leaves every root.
bool Resolve(const wchar_t* who, const std::wstring& path, Where* out);

// A name of a list below a resolved folder; false (logged) when it climbs out.
bool Below(const wchar_t* who, const Where& folder, const std::wstring& name, const std::wstring& shown, Where* out);

enum class Entry { Missing, File, Folder, Link, Refused };

// What is at the place: a link there is seen as itself; a link before it,
// or an entry that is neither file nor folder, is refused.
Entry Probe(const Where& w);

// Logs that nothing is done through the link at (or before) the path.
void LogLink(const wchar_t* who, const std::wstring& path);

// Takes the read-only attribute off a file (its owner may write it again).
void ClearReadOnly(const Where& w);

// Copies a file over its destination, wholly old or wholly new at any moment.
DWORD CopyOver(const wchar_t* who, const Where& from, const Where& to);

// Moves a file over its destination: a rename that replaces it, or across
// file systems a copy that replaces it whole and then the source's delete.
DWORD MoveFileReplacing(const wchar_t* who, const Where& from, const Where& to);

// Creates the folders along a destination's path (0755 each).
void MakeParents(const Where& to);

}  // namespace fileops
