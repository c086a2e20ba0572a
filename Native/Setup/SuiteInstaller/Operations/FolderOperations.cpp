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

// What a copy or a rename of a folder finds before it acts.
struct FolderPair {
    Where from, to;
    Entry target = Entry::Missing;
    bool same = false;  // both names are one folder: nothing to do
};

// The checks a copy or a rename of a folder makes before it acts (who names
// it in the lines, failure is its error): both names given and not too long,
// the same folder (nothing to do), both places resolved, the source a folder
// and neither a link. 0 to go on (or nothing to do); else the error to return.
DWORD CheckFolderPair(const wchar_t* who, const std::wstring& sourcePath, const std::wstring& destinationPath,
                      DWORD failure, FolderPair* pair) {
    if (sourcePath.empty() || destinationPath.empty()) {
        LogMessage(kSetupLogError, L"%s: The source folder or destination folder name is empty.", who);
        return SI_E_FOLDER_PATH;
    }
    if (TooLong(who, sourcePath) || TooLong(who, destinationPath)) return failure;
    if (SamePath(sourcePath, destinationPath)) {
        LogMessage(kSetupLogInfo, L"%s: The source file same as destination file. Do not need do more operation.", who);
        pair->same = true;
        return 0;
    }
    if (!Resolve(who, sourcePath, &pair->from) || !Resolve(who, destinationPath, &pair->to)) return failure;
    const Entry source = Probe(pair->from);
    if (source == Entry::Link || source == Entry::Refused) {
        LogLink(who, sourcePath);
        return failure;
    }
    if (source != Entry::Folder) {
        LogMessage(kSetupLogError, L"%s: The source folder do not existed.", who);
        return SI_E_FOLDER_SOURCE;
    }
    pair->target = Probe(pair->to);
    if (pair->target == Entry::Link || pair->target == Entry::Refused) {
        LogLink(who, destinationPath);
        return failure;
    }
    return 0;
}

// The start of a copy or a rename: its first line, then the checks. True to
// go on with *pair; false with the Run's answer in *result (0 when the names
// are one folder, else the checks' error).
bool StartFolderPair(const CPathOperation& op, const wchar_t* who, DWORD failure, FolderPair* pair, int* result) {
    op.LogRun(who);
    const DWORD rc = CheckFolderPair(who, op.sourcePath, op.destinationPath, failure, pair);
    *result = static_cast<int>(rc);
    return rc == 0 && !pair->same;
}

}  // namespace

int CFolderCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderCopyOperation::Run()";
    FolderPair pair;
    int result = 0;
    if (!StartFolderPair(*this, who, SI_E_FOLDER_COPY, &pair, &result)) return result;
    if (pair.target == Entry::Folder && !allowOverwrite) {
        LogText(kSetupLogInfo, L"FolderCopyOperation::Run(): The destination folder existed and not allow be deleted.");
        return 0;
    }
    if (DWORD rc = ReplaceFolder(who, pair.from, pair.to, true)) {
        LogMessage(kSetupLogError,
                   L"FolderCopyOperation::Run(): Copy folder failed (error %d); the destination is as it was.",
                   static_cast<int>(rc));
        return static_cast<int>(SI_E_FOLDER_COPY);
    }
    return 0;
}
std::wstring CFolderCopyOperation::GetSuccessText() const {
    return PathsText(L"Copy folder success: from \"%s\" to \"%s\" ");
}
std::wstring CFolderCopyOperation::GetFailureText() const {
    return PathsText(L"Copy folder fail: from \"%s\" to \"%s\" ");
}

int CFolderDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FolderDeleteOperation::Run()";
    LogRun(who);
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
std::wstring CFolderDeleteOperation::GetSuccessText() const { return PathsText(L"Delete folder success: \"%s\""); }
std::wstring CFolderDeleteOperation::GetFailureText() const { return PathsText(L"Delete folder fail: \"%s\" "); }

int CFolderRenameOperation::Run() {
    CWow64FsRedirectionGuard guard;
    FolderPair pair;
    int result = 0;
    if (!StartFolderPair(*this, L"FolderRenameOperation::Run()", SI_E_FOLDER_RENAME, &pair, &result)) return result;
    Where& from = pair.from;
    Where& to = pair.to;
    DWORD rc = 0;
    if (pair.target == Entry::Folder) {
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
    return PathsText(L"Rename folder success: from \"%s\" to \"%s\" ");
}
std::wstring CFolderRenameOperation::GetFailureText() const {
    return PathsText(L"Rename folder fail: from \"%s\" to \"%s\" ");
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
