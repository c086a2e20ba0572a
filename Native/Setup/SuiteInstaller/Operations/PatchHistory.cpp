#include "Operations/PatchHistory.h"

#include "Files.h"
#include "Operations/PatchCommonInfo.h"
#include "Utility/FileUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"

CPatchHistoryCreator::CPatchHistoryCreator(const std::wstring& historyFile) {
    ClearReadOnlyAttribute(historyFile);
    m_pLoader = std::make_unique<CXmlLoader>(historyFile, false);
}

CPatchHistoryCreator::~CPatchHistoryCreator() = default;

BOOL CPatchHistoryCreator::IsPatchRecorded() {
    if (m_strPatchCode.empty() || !m_pLoader->IsLoaded()) return FALSE;
    // The codes are compared here, never written into a query.
    CXmlNodeList records;
    if (CXmlUtil::SelectNodes(reinterpret_cast<xmlNode*>(m_pLoader->Document()), L"Component/Updates/Msp", &records) !=
        0)
        return FALSE;
    for (xmlNode* record : records) {
        std::wstring code;
        if (CXmlUtil::GetAttribute(record, L"patchcode", &code) == 0 && code == m_strPatchCode) return TRUE;
    }
    return FALSE;
}

DWORD CPatchHistoryCreator::AddPatchRecord() {
    if (!m_pLoader->IsLoaded() || !m_pCommonInfo || m_strPatchCode.empty()) return 1;
    xmlNode* updates = nullptr;
    std::wstring current;
    int rc = CXmlUtil::SelectNode(reinterpret_cast<xmlNode*>(m_pLoader->Document()), L"Component//Updates", &updates);
    if (rc == 0) rc = CXmlUtil::GetAttribute(updates, L"current", &current);
    if (rc != 0) {
        LogMessage(kSetupLogError, L"Old history file format error. Error Code = %d", rc);
        return SI_E_HISTORY_FILE;
    }
    // A number whose successor does not fit is refused like one that is no
    // number: the next record never repeats or wraps an index.
    if (!IncrementNumberText(&current)) {
        LogText(kSetupLogError, L"Fail to increase current update index.");
        return SI_E_HISTORY_FILE;
    }
    xmlNode* record = nullptr;
    rc = CXmlUtil::SetAttribute(updates, L"current", current);
    if (rc == 0) rc = CXmlUtil::AddChildElement(updates, L"Msp", L"\r\n", &record);
    if (rc == 0) rc = CXmlUtil::SetAttribute(record, L"index", current);
    if (rc == 0) rc = CXmlUtil::SetAttribute(record, L"patchcode", m_strPatchCode);
    const std::wstring texts[][2] = {{L"Name", m_pCommonInfo->GetName()},
                                     {L"Date", m_pCommonInfo->GetDate()},
                                     {L"Version", m_pCommonInfo->GetVersion()},
                                     {L"Description", m_pCommonInfo->GetDescription()}};
    for (const auto& t : texts)
        if (rc == 0) rc = CXmlUtil::AddChildElement(record, t[0], t[1]);
    if (rc == 0) rc = static_cast<int>(m_pLoader->Save());
    if (rc != 0) {
        LogMessage(kSetupLogError, L"Save history to xml file. Error Code = %d", rc);
        return SI_E_HISTORY_FILE;
    }
    return 0;
}
