// What the File and Folder families share: reading an operation and making
// it from its element.
#include "Operations/FileOperations.h"

#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

void CPathOperation::LogRun(const wchar_t* who) const {
    LogMessage(kSetupLogInfo, L"%s: SeqNum=%d SrcPath=%s, DesPath=%s", who, sequence, sourcePath.c_str(),
               destinationPath.c_str());
}

std::wstring CPathOperation::PathsText(const wchar_t* format) const {
    return plat::Format(format, sourcePath.c_str(), destinationPath.c_str());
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
