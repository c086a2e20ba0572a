// The File family's deletes: a file, and a list of files of one folder.
#include "Operations/FileOperations.h"

#include "Operations/PathPlaces.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"

using namespace fileops;  // the places beneath the roots (PathPlaces.h)

int CFileDeleteOperation::Run() {
    CWow64FsRedirectionGuard guard;
    const wchar_t* who = L"FileDeleteOperation::Run()";
    LogRun(who);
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
std::wstring CFileDeleteOperation::GetSuccessText() const { return PathsText(L"Delete file success: \"%s\""); }
std::wstring CFileDeleteOperation::GetFailureText() const { return PathsText(L"Delete file fail: \"%s\""); }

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
