#include "Operations/Operation.h"

#include "Errors.h"
#include "Operations/CommandOperation.h"
#include "Operations/FileOperations.h"
#include "Operations/HistoryOperation.h"
#include "Operations/RegistryOperation.h"
#include "Operations/ServiceOperations.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

DWORD COperation::ReadFormatError(const wchar_t* who, const wchar_t* text) {
    LogMessage(kSetupLogError, L"%s %s", who, text);
    return SI_E_OPERATION_FORMAT;
}

DWORD COperation::ReadCommon(xmlNode* element, COperation* operation) {
    constexpr const wchar_t* kWho = L"COperation::ReadCommon";
    std::wstring text;
    if (CXmlUtil::GetAttribute(element, L"sequence", &text) != 0)
        return ReadFormatError(kWho, L"Fatal Error: Reading a operation Without sequence attribute!");
    const int sequence = StrToInt(text);
    if (sequence <= 0) return ReadFormatError(kWho, L"Reading a operation with invalid sequence attribute!");
    operation->sequence = sequence;
    if (CXmlUtil::GetAttribute(element, L"description", &text) == 0 && StrToInt(text) > 0)
        operation->reasonNumber = StrToInt(text);
    CXmlNodeList conditions;
    if (CXmlUtil::SelectNodes(element, L"Condition", &conditions) == 0) {
        for (xmlNode* c : conditions) CCondition::Create(c, &operation->conditions);
    } else {
        LogMessage(kSetupLogError, L"%s %s", kWho, L" Fail to get condition Node.");
    }
    const wchar_t* blanks = L" \t\r\n";
    if (CXmlUtil::GetAttribute(element, L"errorcontinue", &text) == 0) operation->errorContinue = IsYesText(text);
    if (CXmlUtil::GetAttribute(element, L"reboot", &text) == 0) operation->rebootMode = text;
    if (CXmlUtil::GetAttribute(element, L"timeout", &text) == 0) operation->timeout = StrToInt(TrimChars(text, blanks));
    if (CXmlUtil::GetAttribute(element, L"blockmode", &text) == 0 && IsNoText(TrimChars(text, blanks)))
        operation->blockMode = false;
    if (CXmlUtil::GetAttribute(element, L"rebootskip", &text) == 0 && IsYesText(TrimChars(text, blanks)))
        operation->rebootSkip = true;
    return 0;
}

DWORD COperationFactory::CreateOperation(xmlNode* element, const CPatchCommonInfo* common, bool havePatch,
                                         OperationPtr* out) {
    if (!element || !out) {
        LogMessage(kSetupLogError, L"%s %s", L"COperationFactory::CreateOperation", L"Wrong paramerter.");
        return ERROR_INVALID_PARAMETER;
    }
    out->reset();
    std::wstring family;
    CXmlUtil::GetAttribute(element, L"family", &family);
    if (plat::EqualsNoCase(family, L"Command")) {
        *out = std::make_unique<CmdLineOperation>(common);
    } else if (plat::EqualsNoCase(family, L"BuildUpgradeCommand")) {
        *out = std::make_unique<CBuildUpgradeOperation>(common);
    } else if (plat::EqualsNoCase(family, L"Folder")) {
        *out = CreateFolderOperation(element);
    } else if (plat::EqualsNoCase(family, L"File")) {
        *out = CreateFileOperation(element);
    } else if (plat::EqualsNoCase(family, L"Registry")) {
        *out = std::make_unique<CRegOperation>(common);
    } else if (plat::EqualsNoCase(family, L"Service")) {
        *out = std::make_unique<CServiceOperation>();
    } else if (plat::EqualsNoCase(family, L"Process")) {
        *out = std::make_unique<CProcessOperation>();
    } else if (plat::EqualsNoCase(family, L"UpdateHistory")) {
        if (!havePatch) {
            LogMessage(kSetupLogError, L"%s %s", L"COperationFactory::CreateOperation",
                       L"Fatal Error: CommonInformation can not be found");
            return SI_E_NO_COMMON_INFO;
        }
        *out = std::make_unique<CUpdateHistoryOperation>(common);
    } else {
        LogMessage(kSetupLogWarning, L"%s %s", L"COperationFactory::CreateOperation",
                   plat::Format(L"Undefined Operation %s, so bypass this operation.", family.c_str()).c_str());
        return SI_E_OPERATION_FAMILY;
    }
    return 0;
}

DWORD InsertOperationBySequence(OperationPtr* operation, OperationList* list) {
    const auto seq = static_cast<uint32_t>((*operation)->sequence);
    for (auto it = list->begin(); it != list->end(); ++it) {
        const auto have = static_cast<uint32_t>((*it)->sequence);
        if (have == seq) return ERROR_INVALID_PARAMETER;
        if (have > seq) {
            list->insert(it, std::move(*operation));
            return 0;
        }
    }
    list->push_back(std::move(*operation));
    return 0;
}
