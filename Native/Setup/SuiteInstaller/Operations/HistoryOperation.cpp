#include "Operations/HistoryOperation.h"

#include "Operations/PatchHistory.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/Localization.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

DWORD CUpdateHistoryOperation::Read(xmlNode* element) {
    if (DWORD rc = ReadCommon(element, this)) return rc;
    auto read = [&](const wchar_t* child, const wchar_t* missing, std::wstring* out) {
        std::wstring text;
        if (CXmlUtil::GetNodeText(element, child, &text) != 0) {
            LogMessage(kSetupLogError, L"%s %s", L"CUpdateHistoryOperation::Read", missing);
            return false;
        }
        if (ExpandPathMacros(text, out) != 0) *out = text;
        return true;
    };
    if (!read(L"MspFile", L"XML format error! UpdateHistory Operation has no MspFile specified.", &patchPackage) ||
        !read(L"HistoryFile", L"XML format error! UpdateHistory Operation has no HistoryFile specified.", &historyFile))
        return SI_E_OPERATION_FORMAT;
    return 0;
}

namespace {

// The file held beneath the folders a patch may change, no link on the way;
// false (logged) otherwise.
bool Reachable(const std::wstring& path) {
    const DWORD rc = CheckBeneathRoots(path);
    if (rc == 0) return true;
    LogMessage(kSetupLogError,
               L"%s The file %s is outside the folders a patch may change, or a symbolic link leads "
               L"to it (error %d).",
               L"CUpdateHistoryOperation::Run", path.c_str(), static_cast<int>(rc));
    return false;
}

}  // namespace

int CUpdateHistoryOperation::Run() {
    wchar_t code[MAX_PATH] = {};
    if (!Reachable(patchPackage) || GetMspPatchCode(patchPackage, code, MAX_PATH) != 0) {
        LogMessage(kSetupLogError, L"%s %s", L"CUpdateHistoryOperation::Run", L"Fail to get patchcode from msp.");
        return static_cast<int>(SI_E_PATCH_CODE);
    }
    if (!Reachable(historyFile)) return 1;  // as a history file that did not load
    CPatchHistoryCreator creator(historyFile);
    creator.m_pCommonInfo = common_;
    creator.m_strPatchCode = code;
    if (creator.IsPatchRecorded()) return 0;
    return static_cast<int>(creator.AddPatchRecord());
}

std::wstring CUpdateHistoryOperation::GetSuccessText() const { return L"Applying MSP file success: " + patchPackage; }

std::wstring CUpdateHistoryOperation::GetFailureText() const { return L"Applying MSP file fail: " + patchPackage; }
