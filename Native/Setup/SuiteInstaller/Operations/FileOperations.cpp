#include "Operations/FileOperations.h"

#include "BeneathTree.h"
#include "Errors.h"
#include "Files.h"
#include "ShellPaths.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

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

void Place(const RootedPath& rooted, const std::wstring& shown, Where* out) {
    out->rooted = rooted;
    SplitForAccess(rooted, &out->rootPath, &out->name);
    out->shown = shown;
}

void LogOutside(const wchar_t* who, const std::wstring& path) {
    LogMessage(kSetupLogError, L"%s: The path %s is outside the folders a patch may change (error %d).", who,
               path.c_str(), static_cast<int>(ERROR_BAD_PATHNAME));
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

enum class Entry { Missing, File, Folder, Link, Refused };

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

}  // namespace

std::wstring CPathOperation::NamesText() const {
    std::wstring text;
    for (const std::wstring& n : names) text += n + L"; ";
    return text;
}

DWORD CPathOperation::Read(xmlNode* element) {
    if (DWORD rc = ReadCommon(element, this)) return rc;
    const bool folder = IsFolderFamily();
    const wchar_t* family = folder ? L"Folder" : L"File";
    std::wstring text;
    if (CXmlUtil::GetNodeText(element, L"Action", &text) != 0) {
        LogMessage(kSetupLogError, L"XML format error! %s Operation has no Action specified.", family);
        return SI_E_OPERATION_FORMAT;
    }
    action = TrimChars(text, L" \t\r\n");
    if (CXmlUtil::GetNodeText(element, L"AllowOverwrite", &text) == 0)
        allowOverwrite = plat::EqualsNoCase(text, L"TRUE");
    if (CXmlUtil::GetNodeText(element, L"SrcPath", &text) != 0) {
        LogMessage(kSetupLogError, L"XML format error! %s Operation has no Source Path specified.", family);
        return folder ? SI_E_FOLDER_PATH : SI_E_OPERATION_FORMAT;
    }
    sourcePath = TrimChars(text, L"\\ ");
    if (CXmlUtil::GetNodeText(element, L"DestPath", &text) == 0) {
        destinationPath = TrimChars(text, L"\\ ");
    } else if (action != L"Delete") {
        LogMessage(kSetupLogError, L"XML format error! %s Operation has no Destination Path specified.", family);
        return folder ? SI_E_FOLDER_PATH : SI_E_OPERATION_FORMAT;
    }
    LogMessage(kSetupLogInfo, L"%sOperation ReadString, SeqNum=%d SrcPath=%s, DesPath=%s", family, sequence,
               sourcePath.c_str(), destinationPath.c_str());
    for (std::wstring* path : {&sourcePath, &destinationPath}) {
        if (path->empty()) continue;
        std::wstring expanded;
        ExpandPathMacros(*path, &expanded);
        *path = GetFullPath(expanded.c_str());
    }
    if (!folder)
        LogMessage(kSetupLogInfo, L"FileOperation ParseString, SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
                   sourcePath.c_str(), destinationPath.c_str());
    DWORD rc = 0;
    const bool list = folder ? (plat::EqualsNoCase(action, L"MultiCopy") || plat::EqualsNoCase(action, L"MultiDelete"))
                             : !(plat::EqualsNoCase(action, L"Move") || plat::EqualsNoCase(action, L"Copy") ||
                                 plat::EqualsNoCase(action, L"Delete") || plat::EqualsNoCase(action, L"Rename"));
    if (list) {
        CXmlNodeList children;
        if (CXmlUtil::SelectNodes(element, folder ? L"Foldername" : L"Filename", &children) == 0) {
            if (children.empty()) {
                rc = SI_E_OPERATION_FORMAT;
            } else {
                names.clear();
                for (xmlNode* child : children) {
                    std::wstring name;
                    if (CXmlUtil::GetText(child, &name) != 0) continue;
                    bool seen = false;
                    for (const std::wstring& n : names) seen = seen || plat::EqualsNoCase(n, name);
                    if (!seen) names.push_back(name);
                }
            }
        }
    }
    if (rc) LogText(kSetupLogError, L"Cannot parse the file name list in xml file.");
    if (folder)
        LogMessage(kSetupLogInfo, L"FolderOperation ParseString, SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
                   sourcePath.c_str(), destinationPath.c_str());
    return rc;
}

// ---- Files ------------------------------------------------------------------------------------------

int CFileCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FileCopyOperation::Run()";
    LogMessage(kSetupLogInfo, L"FileCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (TooLong(who, sourcePath) || TooLong(who, destinationPath)) return static_cast<int>(SI_E_FILE_COPY);
    if (sourcePath.empty()) return static_cast<int>(SI_E_FILE_SOURCE);
    Where from, to;
    if (!Resolve(who, sourcePath, &from) || !Resolve(who, destinationPath, &to))
        return static_cast<int>(SI_E_FILE_COPY);
    const Entry source = Probe(from);
    if (source == Entry::Link || source == Entry::Refused) {
        LogLink(who, sourcePath);
        return static_cast<int>(SI_E_FILE_COPY);
    }
    if (source != Entry::File) return static_cast<int>(SI_E_FILE_SOURCE);
    if (plat::EqualsNoCase(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FileCopyOperation::Run(): The source file same as destination file. Do not need do more "
                L"operation.");
        return 0;
    }
    MakeParents(to);
    const Entry target = Probe(to);
    if (target == Entry::Link || target == Entry::Refused) {
        LogLink(who, destinationPath);
        return static_cast<int>(SI_E_FILE_COPY);
    }
    if (target == Entry::File && !allowOverwrite) {
        LogText(kSetupLogError, L"FileCopyOperation::Run(): The destination file existed and not allow be overwriten.");
        return 0;
    }
    if (CopyOver(who, from, to) != 0) {
        LogText(kSetupLogError, L"FileCopyOperation::Run(): Copy file failed.");
        return static_cast<int>(SI_E_FILE_COPY);
    }
    return Probe(to) == Entry::File ? 0 : static_cast<int>(SI_E_FILE_COPY);
}
std::wstring CFileCopyOperation::GetSuccessText() const {
    return plat::Format(L"Copy file success: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}
std::wstring CFileCopyOperation::GetFailureText() const {
    return plat::Format(L"Copy file fail: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}

int CFileDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FileDeleteOperation::Run()";
    LogMessage(kSetupLogInfo, L"FileDeleteOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (TooLong(who, sourcePath)) return static_cast<int>(SI_E_FILE_DELETE);
    if (sourcePath.empty()) return static_cast<int>(SI_E_FILE_SOURCE);
    Where file;
    if (!Resolve(who, sourcePath, &file)) return static_cast<int>(SI_E_FILE_DELETE);
    switch (Probe(file)) {
        case Entry::Missing:
            return static_cast<int>(SI_E_FILE_SOURCE);
        case Entry::Link:
            // The link goes; what it names stays.
            if (file.Root().RemoveLink(file.name) == 0) return 0;
            break;
        case Entry::Refused:
            LogLink(who, sourcePath);
            return static_cast<int>(SI_E_FILE_DELETE);
        case Entry::File:
            ClearReadOnly(file);
            if (file.Root().Delete(file.name) == 0)
                return Probe(file) == Entry::Missing ? 0 : static_cast<int>(SI_E_FILE_DELETE);
            break;
        case Entry::Folder:
            break;
    }
    LogText(kSetupLogError, L"FileDeleteOperation::Run(): Cannot delete the source file.");
    return static_cast<int>(SI_E_FILE_DELETE);
}
std::wstring CFileDeleteOperation::GetSuccessText() const {
    return plat::Format(L"Delete file success: \"%s\"", sourcePath.c_str());
}
std::wstring CFileDeleteOperation::GetFailureText() const {
    return plat::Format(L"Delete file fail: \"%s\"", sourcePath.c_str());
}

int CFileMoveOperation::MoveOrRename(const wchar_t* who, bool createFolders, DWORD failure) {
    CWow64FsRedirectionGuard guard;
    LogMessage(kSetupLogInfo, L"%s::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", who, sequence, sourcePath.c_str(),
               destinationPath.c_str());
    if (TooLong(who, sourcePath) || TooLong(who, destinationPath)) return static_cast<int>(failure);
    if (sourcePath.empty()) return static_cast<int>(SI_E_FILE_SOURCE);
    const std::wstring run = std::wstring(who) + L"::Run()";
    Where from, to;
    if (!Resolve(run.c_str(), sourcePath, &from) || !Resolve(run.c_str(), destinationPath, &to))
        return static_cast<int>(failure);
    const Entry source = Probe(from);
    if (source == Entry::Link || source == Entry::Refused) {
        LogLink(run.c_str(), sourcePath);
        return static_cast<int>(failure);
    }
    if (source != Entry::File) return static_cast<int>(SI_E_FILE_SOURCE);
    if (plat::EqualsNoCase(sourcePath, destinationPath)) {
        LogMessage(kSetupLogInfo,
                   L"%s::Run(): The source file same as destination file. Do not need do more operation.", who);
        return 0;
    }
    const Entry target = Probe(to);
    if (target == Entry::Link || target == Entry::Refused) {
        LogLink(run.c_str(), destinationPath);
        return static_cast<int>(failure);
    }
    if (target == Entry::File && !allowOverwrite) {
        LogMessage(kSetupLogError, L"%s::Run(): The destination file existed and not allow be overwriten.", who);
        return 0;
    }
    if (createFolders) MakeParents(to);
    if (MoveFileReplacing(run.c_str(), from, to) != 0) {
        LogMessage(kSetupLogError, L"%s::Run(): %s file operation failed.", who, createFolders ? L"Move" : L"Rename");
        return static_cast<int>(failure);
    }
    return Probe(from) == Entry::Missing ? 0 : static_cast<int>(failure);
}

int CFileMoveOperation::Run() { return MoveOrRename(L"FileMoveOperation", true, SI_E_FILE_MOVE); }
std::wstring CFileMoveOperation::GetSuccessText() const {
    return plat::Format(L"Move file success: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}
std::wstring CFileMoveOperation::GetFailureText() const {
    return plat::Format(L"Move file fail: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}

int CFileRenameOperation::Run() { return MoveOrRename(L"FileRenameOperation", false, SI_E_FILE_RENAME); }
std::wstring CFileRenameOperation::GetSuccessText() const {
    return plat::Format(L"Rename file success: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}
std::wstring CFileRenameOperation::GetFailureText() const {
    return plat::Format(L"Rename file fail: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}

int CMultiFileCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"MultiFileCopyOperation::Run()";
    if (names.empty()) return static_cast<int>(SI_E_FILES_COPY);
    Where fromFolder, toFolder;
    if (!Resolve(who, sourcePath, &fromFolder) || !Resolve(who, destinationPath, &toFolder))
        return static_cast<int>(SI_E_FILES_COPY);
    (void)plat::CreateFoldersBeneath(toFolder.Root(), toFolder.name);
    int result = 0;
    for (const std::wstring& name : names) {
        std::wstring fromText, toText;
        if (!Join(who, sourcePath, name, &fromText) || !Join(who, destinationPath, name, &toText)) {
            result = static_cast<int>(SI_E_FILES_COPY);
            break;
        }
        if (plat::EqualsNoCase(fromText, toText)) {
            LogText(kSetupLogInfo,
                    L"MultiFileCopyOperation::Run(): The source file same as destination file. Do not need "
                    L"do more operation.");
            continue;
        }
        LogMessage(kSetupLogInfo, L"MultiFileCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
                   fromText.c_str(), toText.c_str());
        Where from, to;
        if (!Below(who, fromFolder, name, fromText, &from) || !Below(who, toFolder, name, toText, &to)) {
            result = static_cast<int>(SI_E_FILES_COPY);
            break;
        }
        const Entry source = Probe(from), target = Probe(to);
        if (source == Entry::Link || source == Entry::Refused || target == Entry::Link || target == Entry::Refused) {
            LogLink(who, source == Entry::Link || source == Entry::Refused ? fromText : toText);
            result = static_cast<int>(SI_E_FILES_COPY);
            break;
        }
        if (source != Entry::File) {
            LogMessage(kSetupLogWarning, L"MultiFileCopyOperation::Run(): Source file not existed. SrcPath=%s",
                       fromText.c_str());
            continue;
        }
        if (target == Entry::File && !allowOverwrite) {
            LogText(kSetupLogInfo,
                    L"MultiFileCopyOperation::Run(): The destination file already existed but not "
                    L"allow be overwriten. Continue next file...");
            continue;
        }
        if (name.find_first_of(L"\\/") != std::wstring::npos) MakeParents(to);
        if (CopyOver(who, from, to) != 0) {
            LogText(kSetupLogError, L"MultiFileCopyOperation::Run(): Copy file failed.");
            result = static_cast<int>(SI_E_FILES_COPY);
            break;
        }
        if (Probe(to) != Entry::File) {
            result = static_cast<int>(SI_E_FILES_COPY);
            LogText(kSetupLogError, L"MultiFileCopyOperation::Run(): destination file not existed. Copy file failed.");
        }
    }
    return result;
}
std::wstring CMultiFileCopyOperation::GetSuccessText() const {
    return L"Copy file set success: the files includes: " + NamesText();
}
std::wstring CMultiFileCopyOperation::GetFailureText() const {
    return L"Copy file set fail: the files includes: " + NamesText();
}

int CMultiFileDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"MultiFileDeleteOperation::Run()";
    if (names.empty()) return static_cast<int>(SI_E_FILES_DELETE);
    Where folder;
    if (!Resolve(who, sourcePath, &folder)) {
        result = static_cast<int>(SI_E_FILES_DELETE);
        return result;
    }
    int code = 0;
    for (const std::wstring& name : names) {
        std::wstring text;
        Where file;
        if (!Join(who, sourcePath, name, &text) || !Below(who, folder, name, text, &file)) {
            code = static_cast<int>(SI_E_FILES_DELETE);
            continue;
        }
        LogMessage(kSetupLogInfo, L"MultiFileDeleteOperation::Run(): SeqNum=%d SrcPath=%s", sequence, text.c_str());
        const Entry entry = Probe(file);
        if (entry == Entry::Missing) {
            LogMessage(kSetupLogWarning, L"MultiFileDeleteOperation::Run(): Source file not existed. SrcPath=%s",
                       text.c_str());
            continue;
        }
        DWORD rc = ERROR_ACCESS_DENIED;
        if (entry == Entry::Link) {
            rc = file.Root().RemoveLink(file.name);
        } else if (entry == Entry::File) {
            ClearReadOnly(file);
            rc = file.Root().Delete(file.name);
        } else if (entry == Entry::Refused) {
            LogLink(who, text);
        }
        if (rc != 0) {
            LogMessage(kSetupLogWarning, L"MultiFileDeleteOperation::Run(): Delete file failed. SrcPath=%s",
                       text.c_str());
            code = static_cast<int>(SI_E_FILES_DELETE);
            result = code;
        }
    }
    return code;
}
std::wstring CMultiFileDeleteOperation::GetSuccessText() const {
    return L"Delete file set success: the files includes: " + NamesText();
}
std::wstring CMultiFileDeleteOperation::GetFailureText() const {
    return L"Delete file set fail: the files includes: " + NamesText();
}

// ---- Folders ----------------------------------------------------------------------------------------

namespace {

// Replaces the destination folder by a copy of the source, logging what
// became of an existing one (the list copy tells only a failure, as its own
// texts go); 0 or the copy's error. The old tree goes after the new one is in
// place: a tree that cannot be deleted leaves the copy done.
DWORD ReplaceFolder(const wchar_t* who, const Where& from, const Where& to, bool tellDeleted) {
    const Where folder = to.Folder();
    RemoveStaleTemporariesOnce(folder.rootPath, folder.name);
    plat::FolderReplacement what;
    const DWORD rc = plat::ReplaceFolderBeneath(from.Root(), from.name, to.Root(), to.name, true, &what);
    if (what.replaced && what.oldTreeRemoval == 0 && tellDeleted)
        LogMessage(kSetupLogInfo, L"%s: The destination folder existed and was deleted successfully.", who);
    if (what.replaced && what.oldTreeRemoval != 0)
        LogMessage(kSetupLogWarning,
                   L"FolderCopyOperation::Run(): The destination folder existed and cannot be deleted. (error %d)",
                   static_cast<int>(what.oldTreeRemoval));
    return rc;
}

}  // namespace

int CFolderCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderCopyOperation::Run()";
    LogMessage(kSetupLogInfo, L"FolderCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty() || destinationPath.empty()) {
        LogText(kSetupLogError, L"FolderCopyOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (TooLong(who, sourcePath) || TooLong(who, destinationPath)) return static_cast<int>(SI_E_FOLDER_COPY);
    if (SamePath(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FolderCopyOperation::Run(): The source file same as destination file. Do not need do more "
                L"operation.");
        return 0;
    }
    Where from, to;
    if (!Resolve(who, sourcePath, &from) || !Resolve(who, destinationPath, &to))
        return static_cast<int>(SI_E_FOLDER_COPY);
    const Entry source = Probe(from);
    if (source == Entry::Link || source == Entry::Refused) {
        LogLink(who, sourcePath);
        return static_cast<int>(SI_E_FOLDER_COPY);
    }
    if (source != Entry::Folder) {
        LogText(kSetupLogError, L"FolderCopyOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    const Entry target = Probe(to);
    if (target == Entry::Link || target == Entry::Refused) {
        LogLink(who, destinationPath);
        return static_cast<int>(SI_E_FOLDER_COPY);
    }
    if (target == Entry::Folder && !allowOverwrite) {
        LogText(kSetupLogInfo, L"FolderCopyOperation::Run(): The destination folder existed and not allow be deleted.");
        return 0;
    }
    if (DWORD rc = ReplaceFolder(who, from, to, true)) {
        LogMessage(kSetupLogError,
                   L"FolderCopyOperation::Run(): Copy folder failed (error %d); the destination is as it was.",
                   static_cast<int>(rc));
        return static_cast<int>(SI_E_FOLDER_COPY);
    }
    return 0;
}
std::wstring CFolderCopyOperation::GetSuccessText() const {
    return plat::Format(L"Copy folder success: from \"%s\" to \"%s\" ", sourcePath.c_str(), destinationPath.c_str());
}
std::wstring CFolderCopyOperation::GetFailureText() const {
    return plat::Format(L"Copy folder fail: from \"%s\" to \"%s\" ", sourcePath.c_str(), destinationPath.c_str());
}

int CFolderDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderDeleteOperation::Run()";
    LogMessage(kSetupLogInfo, L"FolderDeleteOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty()) {
        LogText(kSetupLogError,
                L"FolderDeleteOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (TooLong(who, sourcePath)) return static_cast<int>(SI_E_FOLDER_DELETE);
    Where folder;
    if (!Resolve(who, sourcePath, &folder)) return static_cast<int>(SI_E_FOLDER_DELETE);
    const Entry entry = Probe(folder);
    if (entry == Entry::Refused) {
        LogLink(who, sourcePath);
        return static_cast<int>(SI_E_FOLDER_DELETE);
    }
    if (entry != Entry::Folder && entry != Entry::Link) {
        LogText(kSetupLogError, L"FolderDeleteOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    // A link goes as the link; a folder with everything in it.
    if (plat::DeleteTreeBeneath(folder.Root(), folder.name) != 0) {
        LogText(kSetupLogError, L"FolderDeleteOperation::Run(): Delete folder failed!.");
        return static_cast<int>(SI_E_FOLDER_DELETE);
    }
    return 0;
}
std::wstring CFolderDeleteOperation::GetSuccessText() const {
    return plat::Format(L"Delete folder success: \"%s\"", sourcePath.c_str());
}
std::wstring CFolderDeleteOperation::GetFailureText() const {
    return plat::Format(L"Delete folder fail: \"%s\" ", sourcePath.c_str());
}

int CFolderRenameOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderRenameOperation::Run()";
    LogMessage(kSetupLogInfo, L"FolderRenameOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty() || destinationPath.empty()) {
        LogText(kSetupLogError,
                L"FolderRenameOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (TooLong(who, sourcePath) || TooLong(who, destinationPath)) return static_cast<int>(SI_E_FOLDER_RENAME);
    if (SamePath(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FolderRenameOperation::Run(): The source file same as destination file. Do not need do "
                L"more operation.");
        return 0;
    }
    Where from, to;
    if (!Resolve(who, sourcePath, &from) || !Resolve(who, destinationPath, &to))
        return static_cast<int>(SI_E_FOLDER_RENAME);
    const Entry source = Probe(from);
    if (source == Entry::Link || source == Entry::Refused) {
        LogLink(who, sourcePath);
        return static_cast<int>(SI_E_FOLDER_RENAME);
    }
    if (source != Entry::Folder) {
        LogText(kSetupLogError, L"FolderRenameOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    const Entry target = Probe(to);
    if (target == Entry::Link || target == Entry::Refused) {
        LogLink(who, destinationPath);
        return static_cast<int>(SI_E_FOLDER_RENAME);
    }
    DWORD rc = 0;
    if (target == Entry::Folder) {
        if (!allowOverwrite) {
            LogText(kSetupLogInfo,
                    L"FolderRenameOperation::Run(): The destination folder existed and not allow be deleted.");
            return 0;
        }
        // The source takes the destination's place at once; the old tree,
        // now under the source's name, goes.
        rc = from.Root().Exchange(from.name, to.Root(), to.name);
        if (!rc) {
            (void)to.Root().SyncDirectory(to.Folder().name);
            (void)from.Root().SyncDirectory(from.Folder().name);
            if (const DWORD removal = plat::DeleteTreeBeneath(from.Root(), from.name))
                LogMessage(kSetupLogWarning,
                           L"FolderRenameOperation::Run(): The destination folder existed and cannot be deleted. "
                           L"(error %d)",
                           static_cast<int>(removal));
            else
                LogText(kSetupLogInfo,
                        L"FolderRenameOperation::Run(): The destination folder existed and was deleted successfully.");
        }
    } else {
        rc = from.Root().RenameTo(from.name, to.Root(), to.name, false);
        if (!rc) {
            (void)to.Root().SyncDirectory(to.Folder().name);
            (void)from.Root().SyncDirectory(from.Folder().name);
        }
    }
    if (rc) {
        LogMessage(kSetupLogError, L"FolderRenameOperation::Run(): The MoveFileEx failed. Return code is:%d.",
                   static_cast<int>(rc));
        return static_cast<int>(SI_E_FOLDER_RENAME);
    }
    return 0;
}
std::wstring CFolderRenameOperation::GetSuccessText() const {
    return plat::Format(L"Rename folder success: from \"%s\" to \"%s\" ", sourcePath.c_str(), destinationPath.c_str());
}
std::wstring CFolderRenameOperation::GetFailureText() const {
    return plat::Format(L"Rename folder fail: from \"%s\" to \"%s\" ", sourcePath.c_str(), destinationPath.c_str());
}

int CFolderMultiCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderMultiCopyOperation::Run()";
    LogMessage(kSetupLogInfo, L"FolderMultiCopyOperation::Run(): SeqNum=%d RootSrcPath=%s, RootDesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty() || destinationPath.empty()) {
        LogText(kSetupLogError, L"FolderCopyOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (SamePath(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FolderMultiCopyOperation::Run(): The source file same as destination file. Do not need do "
                L"more operation.");
        return 0;
    }
    Where fromRoot, toRoot;
    if (!Resolve(who, sourcePath, &fromRoot) || !Resolve(who, destinationPath, &toRoot))
        return static_cast<int>(SI_E_FOLDER_COPY);
    int result = 0;
    for (const std::wstring& name : names) {
        std::wstring fromText, toText;
        Where from, to;
        if (!Join(who, sourcePath, name, &fromText) || !Join(who, destinationPath, name, &toText) ||
            !Below(who, fromRoot, name, fromText, &from) || !Below(who, toRoot, name, toText, &to)) {
            result = static_cast<int>(SI_E_FOLDER_COPY);
            continue;
        }
        const Entry source = Probe(from), target = Probe(to);
        if (source == Entry::Link || source == Entry::Refused || target == Entry::Link || target == Entry::Refused) {
            LogLink(who, source == Entry::Link || source == Entry::Refused ? fromText : toText);
            result = static_cast<int>(SI_E_FOLDER_COPY);
            continue;
        }
        if (source != Entry::Folder) {
            LogMessage(kSetupLogWarning, L"FolderMultiCopyOperation::Run(): Source folder %s not existed!",
                       fromText.c_str());
            continue;
        }
        if (target == Entry::Folder && !allowOverwrite) {
            LogText(kSetupLogInfo,
                    L"FolderMultiCopyOperation::Run(): The destination folder existed and not allow be deleted.");
            continue;
        }
        LogMessage(kSetupLogInfo, L"FolderMultiCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
                   fromText.c_str(), toText.c_str());
        if (ReplaceFolder(who, from, to, false) != 0) {
            result = static_cast<int>(SI_E_FOLDER_COPY);
            LogMessage(kSetupLogError,
                       L"FolderMultiCopyOperation::Run(): Copy folder failed. Source folder:%s Destination folder:%s",
                       fromText.c_str(), toText.c_str());
        }
    }
    return result;
}
std::wstring CFolderMultiCopyOperation::GetSuccessText() const {
    return L"Copy folders set success: the folders includes: " + NamesText();
}
std::wstring CFolderMultiCopyOperation::GetFailureText() const {
    return L"Copy folders set fail: the folders includes: " + NamesText();
}

int CFolderMultiDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderMultiDeleteOperation::Run()";
    LogMessage(kSetupLogInfo, L"FolderMultiDeleteOperation::Run(): SeqNum=%d RootSrcPath=%s, RootDesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty()) {
        LogText(kSetupLogError,
                L"FolderMultiDeleteOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    Where root;
    if (!Resolve(who, sourcePath, &root)) return static_cast<int>(SI_E_FOLDER_DELETE);
    const Entry top = Probe(root);
    if (top == Entry::Link || top == Entry::Refused) {
        LogLink(who, sourcePath);
        return static_cast<int>(SI_E_FOLDER_DELETE);
    }
    if (top != Entry::Folder) {
        LogText(kSetupLogError, L"FolderMultiDeleteOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    int result = 0;
    for (const std::wstring& name : names) {
        const std::wstring path = sourcePath + L"\\" + name;
        LogMessage(kSetupLogInfo, L"FolderMultiDeleteOperation::Run(): Source folder is:%s", path.c_str());
        Where folder;
        if (TooLong(who, path) || !Below(who, root, name, path, &folder)) {
            result = static_cast<int>(SI_E_FOLDER_DELETE);
            continue;
        }
        const Entry entry = Probe(folder);
        if (entry == Entry::Missing || entry == Entry::File) {
            LogMessage(kSetupLogError, L"FolderMultiDeleteOperation::Run(): Source folder %s not existed!",
                       path.c_str());
            continue;
        }
        if (entry == Entry::Refused) LogLink(who, path);
        if (entry == Entry::Refused || plat::DeleteTreeBeneath(folder.Root(), folder.name) != 0) {
            LogMessage(kSetupLogError, L"FolderMultiDeleteOperation::Run(): Delete folder %s failed!", path.c_str());
            result = static_cast<int>(SI_E_FOLDER_DELETE);
        }
    }
    return result;
}
std::wstring CFolderMultiDeleteOperation::GetSuccessText() const {
    return L"Delete folder set success: the folders includes: " + NamesText();
}
std::wstring CFolderMultiDeleteOperation::GetFailureText() const {
    return L"Delete folder set fail: the folders includes: " + NamesText();
}

// ---- Factories --------------------------------------------------------------------------------------

namespace {

// The family and Action of an element, with the family's refusals logged;
// false when no operation is to be made.
bool FamilyAction(xmlNode* element, const wchar_t* family, const wchar_t* lower, std::wstring* action) {
    std::wstring name;
    if (CXmlUtil::GetAttribute(element, L"family", &name) != 0 || name.empty()) {
        LogMessage(kSetupLogError, L"XML format error! Cannot get the family name for %s operation.", lower);
        return false;
    }
    if (!plat::EqualsNoCase(name, family)) {
        LogMessage(kSetupLogError, L"XML format error! Current node is not a %s operation.", lower);
        return false;
    }
    if (CXmlUtil::GetNodeText(element, L"Action", action) != 0 || action->empty()) {
        LogMessage(kSetupLogError, L"XML format error! %s Operation has no Action specified.", family);
        return false;
    }
    *action = TrimChars(*action, L" \t\r\n");
    return true;
}

}  // namespace

OperationPtr CreateFileOperation(xmlNode* element) {
    std::wstring action;
    if (!FamilyAction(element, L"File", L"file", &action)) return nullptr;
    if (plat::EqualsNoCase(action, L"MultiCopy")) return std::make_unique<CMultiFileCopyOperation>();
    if (plat::EqualsNoCase(action, L"MultiDelete")) return std::make_unique<CMultiFileDeleteOperation>();
    if (plat::EqualsNoCase(action, L"Move")) return std::make_unique<CFileMoveOperation>();
    if (plat::EqualsNoCase(action, L"Copy")) return std::make_unique<CFileCopyOperation>();
    if (plat::EqualsNoCase(action, L"Rename")) return std::make_unique<CFileRenameOperation>();
    if (plat::EqualsNoCase(action, L"Delete")) return std::make_unique<CFileDeleteOperation>();
    return nullptr;
}

OperationPtr CreateFolderOperation(xmlNode* element) {
    std::wstring action;
    if (!FamilyAction(element, L"Folder", L"folder", &action)) return nullptr;
    if (plat::EqualsNoCase(action, L"Copy")) return std::make_unique<CFolderCopyOperation>();
    if (plat::EqualsNoCase(action, L"Rename")) return std::make_unique<CFolderRenameOperation>();
    if (plat::EqualsNoCase(action, L"Delete")) return std::make_unique<CFolderDeleteOperation>();
    if (plat::EqualsNoCase(action, L"MultiCopy")) return std::make_unique<CFolderMultiCopyOperation>();
    if (plat::EqualsNoCase(action, L"MultiDelete")) return std::make_unique<CFolderMultiDeleteOperation>();
    return nullptr;
}
