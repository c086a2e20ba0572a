#include "Operations/FileOperations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

bool IsFolder(const std::wstring& path) { return !path.empty() && plat::IsDirectory(path); }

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

void ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        (void)SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
}

// Moves a file over its destination: a rename that replaces it, or across
// file systems a copy that replaces it whole and then the source's delete.
DWORD MoveFileReplacing(const std::wstring& from, const std::wstring& to) {
    DWORD rc = plat::Fs().Rename(from, to, true);
    if (rc == ERROR_NOT_SAME_DEVICE) {
        rc = plat::CopyFileAtomic(from, to);
        if (!rc) rc = plat::Fs().Delete(from);
    }
    return rc;
}

std::wstring Sibling(const std::wstring& path, const wchar_t* kind) {
    static std::atomic<unsigned> counter{0};
    return path + plat::Format(L".~%s.%u.%u", kind, static_cast<unsigned>(::getpid()), counter.fetch_add(1) + 1);
}

// Flushes every folder of a tree, so that its entries are durable before the
// tree is put in place.
DWORD SyncTree(const std::wstring& folder) {
    std::vector<plat::DirEntry> entries;
    if (DWORD rc = plat::Fs().List(folder, &entries)) return rc;
    for (const plat::DirEntry& e : entries)
        if ((e.info.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            if (DWORD rc = SyncTree(folder + L"\\" + e.name)) return rc;
    return plat::Fs().SyncDirectory(folder);
}

// Swaps two folders in one step (both exist); the host's atomic exchange.
DWORD ExchangeFolders(const std::wstring& a, const std::wstring& b) {
    std::string ha, hb;
    if (DWORD rc = plat::MapPath(a, &ha)) return rc;
    if (DWORD rc = plat::MapPath(b, &hb)) return rc;
    if (::syscall(SYS_renameat2, AT_FDCWD, ha.c_str(), AT_FDCWD, hb.c_str(), RENAME_EXCHANGE) != 0)
        return Win32FromErrno(errno);
    return 0;
}

}  // namespace

DWORD ReplaceFolderTree(const std::wstring& source, const std::wstring& destination) {
    const std::wstring fresh = Sibling(destination, L"new");
    DWORD rc = CopyDirectoryTree(source.c_str(), fresh.c_str());
    if (!rc) rc = SyncTree(fresh);
    const std::wstring parent = plat::ParentPath(destination);
    if (!rc) {
        if (IsFolder(destination)) {
            // The new tree and the old one change places at once; the old one,
            // now under the temporary name, goes.
            rc = ExchangeFolders(fresh, destination);
            if (!rc) rc = plat::Fs().SyncDirectory(parent.empty() ? L"." : parent);
        } else {
            rc = plat::Fs().Rename(fresh, destination, false);
            if (!rc) rc = plat::Fs().SyncDirectory(parent.empty() ? L"." : parent);
        }
    }
    DeleteDirectoryTree(fresh.c_str());
    return rc;
}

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
    LogMessage(kSetupLogInfo, L"FileCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (TooLong(L"FileCopyOperation::Run()", sourcePath) || TooLong(L"FileCopyOperation::Run()", destinationPath))
        return static_cast<int>(SI_E_FILE_COPY);
    if (!FileExists(sourcePath.c_str())) return static_cast<int>(SI_E_FILE_SOURCE);
    if (plat::EqualsNoCase(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FileCopyOperation::Run(): The source file same as destination file. Do not need do more "
                L"operation.");
        return 0;
    }
    CreateDirectoryRecursive(destinationPath.c_str(), true);
    if (FileExists(destinationPath.c_str())) {
        if (!allowOverwrite) {
            LogText(kSetupLogError,
                    L"FileCopyOperation::Run(): The destination file existed and not allow be overwriten.");
            return 0;
        }
        ClearReadOnly(destinationPath);
    }
    if (plat::CopyFileAtomic(sourcePath, destinationPath) != 0) {
        LogText(kSetupLogError, L"FileCopyOperation::Run(): Copy file failed.");
        return static_cast<int>(SI_E_FILE_COPY);
    }
    return FileExists(destinationPath.c_str()) ? 0 : static_cast<int>(SI_E_FILE_COPY);
}
std::wstring CFileCopyOperation::GetSuccessText() const {
    return plat::Format(L"Copy file success: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}
std::wstring CFileCopyOperation::GetFailureText() const {
    return plat::Format(L"Copy file fail: from \"%s\" to \"%s\"", sourcePath.c_str(), destinationPath.c_str());
}

int CFileDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    LogMessage(kSetupLogInfo, L"FileDeleteOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (TooLong(L"FileDeleteOperation::Run()", sourcePath)) return static_cast<int>(SI_E_FILE_DELETE);
    if (!FileExists(sourcePath.c_str())) return static_cast<int>(SI_E_FILE_SOURCE);
    ClearReadOnly(sourcePath);
    if (!DeleteFileW(sourcePath)) {
        LogText(kSetupLogError, L"FileDeleteOperation::Run(): Cannot delete the source file.");
        return static_cast<int>(SI_E_FILE_DELETE);
    }
    return FileExists(sourcePath.c_str()) ? static_cast<int>(SI_E_FILE_DELETE) : 0;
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
    if (!FileExists(sourcePath.c_str())) return static_cast<int>(SI_E_FILE_SOURCE);
    if (plat::EqualsNoCase(sourcePath, destinationPath)) {
        LogMessage(kSetupLogInfo,
                   L"%s::Run(): The source file same as destination file. Do not need do more operation.", who);
        return 0;
    }
    if (FileExists(destinationPath.c_str())) {
        if (!allowOverwrite) {
            LogMessage(kSetupLogError, L"%s::Run(): The destination file existed and not allow be overwriten.", who);
            return 0;
        }
        ClearReadOnly(destinationPath);
    }
    if (createFolders) CreateDirectoryRecursive(destinationPath.c_str(), true);
    if (MoveFileReplacing(sourcePath, destinationPath) != 0) {
        LogMessage(kSetupLogError, L"%s::Run(): %s file operation failed.", who, createFolders ? L"Move" : L"Rename");
        return static_cast<int>(failure);
    }
    return FileExists(sourcePath.c_str()) ? static_cast<int>(failure) : 0;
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
    if (names.empty()) return static_cast<int>(SI_E_FILES_COPY);
    CreateDirectoryRecursive(destinationPath.c_str(), false);
    int result = 0;
    for (const std::wstring& name : names) {
        std::wstring from, to;
        if (!Join(L"MultiFileCopyOperation::Run()", sourcePath, name, &from) ||
            !Join(L"MultiFileCopyOperation::Run()", destinationPath, name, &to)) {
            result = static_cast<int>(SI_E_FILES_COPY);
            break;
        }
        if (plat::EqualsNoCase(from, to)) {
            LogText(kSetupLogInfo,
                    L"MultiFileCopyOperation::Run(): The source file same as destination file. Do not need "
                    L"do more operation.");
            continue;
        }
        LogMessage(kSetupLogInfo, L"MultiFileCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
                   from.c_str(), to.c_str());
        if (!FileExists(from.c_str())) {
            LogMessage(kSetupLogWarning, L"MultiFileCopyOperation::Run(): Source file not existed. SrcPath=%s",
                       from.c_str());
            continue;
        }
        if (FileExists(to.c_str())) {
            if (!allowOverwrite) {
                LogText(kSetupLogInfo,
                        L"MultiFileCopyOperation::Run(): The destination file already existed but not "
                        L"allow be overwriten. Continue next file...");
                continue;
            }
            ClearReadOnly(to);
        }
        if (plat::CopyFileAtomic(from, to) != 0) {
            LogText(kSetupLogError, L"MultiFileCopyOperation::Run(): Copy file failed.");
            result = static_cast<int>(SI_E_FILES_COPY);
            break;
        }
        if (!FileExists(to.c_str())) {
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
    if (names.empty()) return static_cast<int>(SI_E_FILES_DELETE);
    int code = 0;
    for (const std::wstring& name : names) {
        std::wstring path;
        if (!Join(L"MultiFileDeleteOperation::Run()", sourcePath, name, &path)) {
            code = static_cast<int>(SI_E_FILES_DELETE);
            continue;
        }
        LogMessage(kSetupLogInfo, L"MultiFileDeleteOperation::Run(): SeqNum=%d SrcPath=%s", sequence, path.c_str());
        if (!FileExists(path.c_str())) {
            LogMessage(kSetupLogWarning, L"MultiFileDeleteOperation::Run(): Source file not existed. SrcPath=%s",
                       path.c_str());
            continue;
        }
        ClearReadOnly(path);
        if (!DeleteFileW(path)) {
            LogMessage(kSetupLogWarning, L"MultiFileDeleteOperation::Run(): Delete file failed. SrcPath=%s",
                       path.c_str());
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

int CFolderCopyOperation::Run() {
    CWow64FsRedirectionGuard guard;
    LogMessage(kSetupLogInfo, L"FolderCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty() || destinationPath.empty()) {
        LogText(kSetupLogError, L"FolderCopyOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (TooLong(L"FolderCopyOperation::Run()", sourcePath) || TooLong(L"FolderCopyOperation::Run()", destinationPath))
        return static_cast<int>(SI_E_FOLDER_COPY);
    if (SamePath(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FolderCopyOperation::Run(): The source file same as destination file. Do not need do more "
                L"operation.");
        return 0;
    }
    if (!IsFolder(sourcePath)) {
        LogText(kSetupLogError, L"FolderCopyOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    if (IsFolder(destinationPath) && !allowOverwrite) {
        LogText(kSetupLogInfo, L"FolderCopyOperation::Run(): The destination folder existed and not allow be deleted.");
        return 0;
    }
    CreateDirectoryRecursive(destinationPath.c_str(), true);
    if (DWORD rc = ReplaceFolderTree(sourcePath, destinationPath)) {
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
    LogMessage(kSetupLogInfo, L"FolderDeleteOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty()) {
        LogText(kSetupLogError,
                L"FolderDeleteOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (TooLong(L"FolderDeleteOperation::Run()", sourcePath)) return static_cast<int>(SI_E_FOLDER_DELETE);
    if (!IsFolder(sourcePath)) {
        LogText(kSetupLogError, L"FolderDeleteOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    if (!DeleteDirectoryTree(sourcePath.c_str())) {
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
    LogMessage(kSetupLogInfo, L"FolderRenameOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty() || destinationPath.empty()) {
        LogText(kSetupLogError,
                L"FolderRenameOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (TooLong(L"FolderRenameOperation::Run()", sourcePath) ||
        TooLong(L"FolderRenameOperation::Run()", destinationPath))
        return static_cast<int>(SI_E_FOLDER_RENAME);
    if (SamePath(sourcePath, destinationPath)) {
        LogText(kSetupLogInfo,
                L"FolderRenameOperation::Run(): The source file same as destination file. Do not need do "
                L"more operation.");
        return 0;
    }
    if (!IsFolder(sourcePath)) {
        LogText(kSetupLogError, L"FolderRenameOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    const std::wstring parent = plat::ParentPath(destinationPath);
    DWORD rc = 0;
    if (IsFolder(destinationPath)) {
        if (!allowOverwrite) {
            LogText(kSetupLogInfo,
                    L"FolderRenameOperation::Run(): The destination folder existed and not allow be deleted.");
            return 0;
        }
        // The source takes the destination's place at once; the old tree,
        // now under the source's name, goes.
        rc = ExchangeFolders(sourcePath, destinationPath);
        if (!rc) {
            (void)plat::Fs().SyncDirectory(parent.empty() ? L"." : parent);
            if (!DeleteDirectoryTree(sourcePath.c_str()))
                LogText(kSetupLogWarning,
                        L"FolderRenameOperation::Run(): The replaced destination folder cannot be deleted.");
        }
    } else {
        rc = plat::Fs().Rename(sourcePath, destinationPath, false);
        if (!rc) (void)plat::Fs().SyncDirectory(parent.empty() ? L"." : parent);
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
    int result = 0;
    for (const std::wstring& name : names) {
        std::wstring from, to;
        if (!Join(L"FolderMultiCopyOperation::Run()", sourcePath, name, &from) ||
            !Join(L"FolderMultiCopyOperation::Run()", destinationPath, name, &to)) {
            result = static_cast<int>(SI_E_FOLDER_COPY);
            continue;
        }
        if (!IsFolder(from)) {
            LogMessage(kSetupLogWarning, L"FolderMultiCopyOperation::Run(): Source folder %s not existed!",
                       from.c_str());
            continue;
        }
        if (IsFolder(to) && !allowOverwrite) {
            LogText(kSetupLogInfo,
                    L"FolderMultiCopyOperation::Run(): The destination folder existed and not allow be deleted.");
            continue;
        }
        LogMessage(kSetupLogInfo, L"FolderMultiCopyOperation::Run(): SeqNum=%d SrcPath=%s, DesPath=%s", sequence,
                   from.c_str(), to.c_str());
        CreateDirectoryRecursive(to.c_str(), true);
        if (ReplaceFolderTree(from, to) != 0) {
            result = static_cast<int>(SI_E_FOLDER_COPY);
            LogMessage(kSetupLogError,
                       L"FolderMultiCopyOperation::Run(): Copy folder failed. Source folder:%s Destination folder:%s",
                       from.c_str(), to.c_str());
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
    LogMessage(kSetupLogInfo, L"FolderMultiDeleteOperation::Run(): SeqNum=%d RootSrcPath=%s, RootDesPath=%s", sequence,
               sourcePath.c_str(), destinationPath.c_str());
    if (sourcePath.empty()) {
        LogText(kSetupLogError,
                L"FolderMultiDeleteOperation::Run(): The source folder or destination folder name is empty.");
        return static_cast<int>(SI_E_FOLDER_PATH);
    }
    if (!IsFolder(sourcePath)) {
        LogText(kSetupLogError, L"FolderMultiDeleteOperation::Run(): The source folder do not existed.");
        return static_cast<int>(SI_E_FOLDER_SOURCE);
    }
    int result = 0;
    for (const std::wstring& name : names) {
        const std::wstring path = sourcePath + L"\\" + name;
        LogMessage(kSetupLogInfo, L"FolderMultiDeleteOperation::Run(): Source folder is:%s", path.c_str());
        if (TooLong(L"FolderMultiDeleteOperation::Run()", path)) {
            result = static_cast<int>(SI_E_FOLDER_DELETE);
            continue;
        }
        if (!IsFolder(path)) {
            LogMessage(kSetupLogError, L"FolderMultiDeleteOperation::Run(): Source folder %s not existed!",
                       path.c_str());
            continue;
        }
        if (!DeleteDirectoryTree(path.c_str())) {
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
