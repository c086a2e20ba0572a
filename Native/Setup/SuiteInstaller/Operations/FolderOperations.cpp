// The Folder family: a folder tree copied, renamed or deleted, and a list of
// folders copied or deleted between two folders.
#include "Operations/FileOperations.h"

#include "BeneathTree.h"
#include "Operations/PathPlaces.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"

using namespace fileops;  // the places beneath the roots (PathPlaces.h)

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
