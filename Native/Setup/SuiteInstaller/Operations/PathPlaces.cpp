#include "Operations/PathPlaces.h"

#include "BeneathTree.h"
#include "Errors.h"
#include "Files.h"
#include "ShellPaths.h"
#include "Text.h"
#include "Utility/SetupLog.h"

namespace fileops {

namespace {

void Place(const RootedPath& rooted, const std::wstring& shown, Where* out) {
    out->rooted = rooted;
    SplitForAccess(rooted, &out->rootPath, &out->name);
    out->shown = shown;
}

void LogOutside(const wchar_t* who, const std::wstring& path) {
    LogMessage(kSetupLogError, L"%s: The path %s is outside the folders a patch may change (error %d).", who,
               path.c_str(), static_cast<int>(ERROR_BAD_PATHNAME));
}

}  // namespace

bool SamePath(const std::wstring& a, const std::wstring& b) {
    wchar_t ca[MAX_PATH], cb[MAX_PATH];
    if (!PathCanonicalizeW(ca, a.c_str()) || !PathCanonicalizeW(cb, b.c_str())) return plat::EqualsNoCase(a, b);
    return plat::EqualsNoCase(ca, cb);
}

// A path the installer cannot name (260 characters with the terminator):
// refused with 206 in the log.
bool TooLong(const wchar_t* who, const std::wstring& path) {
    if (path.size() < MAX_PATH) return false;
    LogMessage(kSetupLogError, L"%s: the path is longer than %d characters (error %d): %s", who,
               static_cast<int>(MAX_PATH - 1), static_cast<int>(ERROR_FILENAME_EXCED_RANGE), path.c_str());
    return true;
}

// Two paths joined as the shell joins them; false (logged) when the result
// does not fit.
bool Join(const wchar_t* who, const std::wstring& folder, const std::wstring& name, std::wstring* out) {
    wchar_t joined[MAX_PATH];
    if (folder.size() + name.size() + 1 >= MAX_PATH || !PathCombineW(joined, folder.c_str(), name.c_str())) {
        TooLong(who, folder + L"\\" + name);
        return false;
    }
    *out = joined;
    return true;
}

// The path held beneath the root it begins with; false (logged) when it
// leaves every root.
bool Resolve(const wchar_t* who, const std::wstring& path, Where* out) {
    RootedPath rooted;
    if (ResolveBeneathRoots(path, &rooted) != 0) {
        LogOutside(who, path);
        return false;
    }
    Place(rooted, path, out);
    return true;
}

// A name of a list below a resolved folder; false (logged) when it climbs out.
bool Below(const wchar_t* who, const Where& folder, const std::wstring& name, const std::wstring& shown, Where* out) {
    RootedPath rooted;
    if (JoinBeneath(folder.rooted, name, &rooted) != 0) {
        LogOutside(who, shown);
        return false;
    }
    Place(rooted, shown, out);
    return true;
}

// What is at the place: a link there is seen as itself; a link before it,
// or an entry that is neither file nor folder, is refused.
Entry Probe(const Where& w) {
    plat::FileInfo info;
    const DWORD rc = w.Root().Describe(w.name, &info);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return Entry::Missing;
    if (rc) return Entry::Refused;
    if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Entry::Link;
    if (info.IsDirectory()) return Entry::Folder;
    if (info.attributes & FILE_ATTRIBUTE_DEVICE) return Entry::Refused;
    return Entry::File;
}

void LogLink(const wchar_t* who, const std::wstring& path) {
    LogMessage(kSetupLogError,
               L"%s: The path %s is a symbolic link or is reached through one; nothing is done through it.", who,
               path.c_str());
}

// Takes the read-only attribute off a file (its owner may write it again).
void ClearReadOnly(const Where& w) {
    plat::FileInfo info;
    if (w.Root().GetInfo(w.name, &info) == 0 && (info.attributes & FILE_ATTRIBUTE_READONLY))
        (void)w.Root().SetPermissions(w.name, (info.permissions & 07777) | 0200);
}

// Copies a file over its destination, wholly old or wholly new at any moment.
DWORD CopyOver(const wchar_t* who, const Where& from, const Where& to) {
    const Where folder = to.Folder();
    RemoveStaleTemporariesOnce(folder.rootPath, folder.name);
    return plat::CopyFileBeneath(from.Root(), from.name, to.Root(), to.name);
}

// Moves a file over its destination: a rename that replaces it, or across
// file systems a copy that replaces it whole and then the source's delete.
DWORD MoveFileReplacing(const wchar_t* who, const Where& from, const Where& to) {
    DWORD rc = from.Root().RenameTo(from.name, to.Root(), to.name, true);
    if (rc == ERROR_NOT_SAME_DEVICE) {
        rc = CopyOver(who, from, to);
        if (!rc) rc = from.Root().Delete(from.name);
    } else if (!rc) {
        rc = to.Root().SyncDirectory(to.Folder().name);
    }
    return rc;
}

// Creates the folders along a destination's path (0755 each).
void MakeParents(const Where& to) {
    const Where folder = to.Folder();
    (void)plat::CreateFoldersBeneath(folder.Root(), folder.name);
}

}  // namespace fileops
