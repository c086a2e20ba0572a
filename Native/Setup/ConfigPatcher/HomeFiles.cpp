/*
 * Reads and replaces files named below the home, going through plat::BeneathRoot for each open,
 * rename and delete. New content is written to a temporary name and takes the target's name only
 * in the rename, so a failure before that leaves the target's old content in place. Both functions
 * return 0 or the code of the first step that failed.
 */
#include "HomeFiles.h"

#include <memory>

#include "FileOwnership.h"
#include "Files.h"
#include "Process.h"
#include "Text.h"

namespace config_patcher {

namespace {

// The folder part of a name below the home ("" for a name directly in it).
std::wstring FolderOf(const std::wstring& relative) {
    const size_t sep = relative.find_last_of(L"\\/");
    return sep == std::wstring::npos ? std::wstring() : relative.substr(0, sep);
}

}  // namespace

DWORD ReadBeneath(const plat::BeneathRoot& home, const std::wstring& relative, uint64_t maxSize, std::string* bytes) {
    std::unique_ptr<plat::IFile> file;
    if (DWORD rc = home.Open(relative, plat::OpenMode::Read(), &file)) return rc;
    uint64_t size = 0;
    if (DWORD rc = file->GetSize(&size)) return rc;
    if (size > maxSize) return ERROR_FILE_TOO_LARGE;
    bytes->assign(static_cast<size_t>(size), '\0');
    return plat::ReadExact(*file, 0, bytes->data(), bytes->size());
}

DWORD ReplaceBeneath(const plat::BeneathRoot& home, const std::wstring& relative, const std::string& bytes) {
    plat::FileInfo info;
    DWORD rc = home.GetInfo(relative, &info);
    if (rc) return rc;
    if (info.attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
    // Read once the walk found no link on the way (the last component is not
    // followed either).
    plat::FileOwnership ownership;
    rc = plat::GetFileOwnership(home.PathOf(relative), &ownership);
    if (rc) return rc;
    // With process id 4321, conf\server.xml is written as conf\server.xml.~4321.tmp. Two patchers
    // running at once get different names, and CreateNew refuses a name that already exists.
    const std::wstring temporary = relative + plat::Format(L".~%u.tmp", static_cast<unsigned>(GetCurrentProcessId()));
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    mode.permissions = 0600;
    std::unique_ptr<plat::IFile> file;
    rc = home.Open(temporary, mode, &file);
    if (rc) return rc;
    rc = plat::WriteAll(*file, 0, bytes.data(), bytes.size());
    if (!rc) rc = plat::ApplyFileOwnership(*file, ownership);
    if (!rc) rc = file->Sync();
    file.reset();
    if (!rc) rc = home.Rename(temporary, relative, true);
    if (rc) {
        (void)home.Delete(temporary);
        return rc;
    }
    // The rename is done by now, so an error from here means the new content is in place although
    // the call reports failure.
    return home.SyncDirectory(FolderOf(relative));
}

}  // namespace config_patcher
