// The File family's copies and moves: a file copied, moved or renamed, and a
// list of files copied between two folders.
#include "Operations/FileOperations.h"

#include "BeneathTree.h"
#include "Operations/PathPlaces.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"

using namespace fileops;  // the places beneath the roots (PathPlaces.h)

int CFileCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FileCopyOperation::Run()";
    LogRun(who);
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
    return PathsText(L"Copy file success: from \"%s\" to \"%s\"");
}
std::wstring CFileCopyOperation::GetFailureText() const { return PathsText(L"Copy file fail: from \"%s\" to \"%s\""); }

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
    return PathsText(L"Move file success: from \"%s\" to \"%s\"");
}
std::wstring CFileMoveOperation::GetFailureText() const { return PathsText(L"Move file fail: from \"%s\" to \"%s\""); }

int CFileRenameOperation::Run() { return MoveOrRename(L"FileRenameOperation", false, SI_E_FILE_RENAME); }
std::wstring CFileRenameOperation::GetSuccessText() const {
    return PathsText(L"Rename file success: from \"%s\" to \"%s\"");
}
std::wstring CFileRenameOperation::GetFailureText() const {
    return PathsText(L"Rename file fail: from \"%s\" to \"%s\"");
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
