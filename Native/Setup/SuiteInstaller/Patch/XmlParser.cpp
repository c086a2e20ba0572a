#include "Patch/XmlParser.h"

#include "Operations/Operation.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/RegUtil.h"
#include "Utility/RegistryNode.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

void LogRoutine(int level, const wchar_t* routine, const std::wstring& text) {
    LogMessage(level, L"%s %s", routine, text.c_str());
}


void ReadTestInfo(xmlNode* element, CTestInfo* info) {
    std::wstring text;
    if (CXmlUtil::GetNodeText(element, L"IgnorePreCheck", &text) == 0 && IsNoText(text)) info->ignorePreCheck = false;
    if (CXmlUtil::GetNodeText(element, L"IgnoreDetailCondition", &text) == 0 && IsNoText(text))
        info->ignoreDetailCondition = false;
    CXmlNodeList numbers;
    if (CXmlUtil::SelectNodes(element, L"OperationsToTest/SequenceNumber", &numbers) != 0) return;
    for (xmlNode* n : numbers) {
        if (CXmlUtil::GetText(n, &text) != 0) continue;
        const int value = StrToInt(text);
        if (value > 0) info->sequences.push_back(value);
    }
}

// The install folder named by a registry value, or empty.
std::wstring ReadInstallDir(xmlNode* element) {
    CRegistryNode node;
    if (node.Read(element) != 0 || node.valueName.empty()) return L"";
    DWORD access = KEY_READ;
    if (Is64BitWindows()) access |= node.native ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    BYTE data[2 * MAX_PATH] = {};
    DWORD size = sizeof data;
    if (CRegUtil::QueryValue(access, node.keyPath + L"\\" + node.valueName, node.rootKey, data, &size) != 0) return L"";
    // At most 260 characters, to the first terminator, never past the data.
    std::wstring text = plat::FromUtf16LeBytes(data, std::min<DWORD>(size, sizeof data) & ~DWORD{1});
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return text;
}

}  // namespace

CXmlParser::CXmlParser(CXmlLoader* loader) : m_loader(loader) {
    if (!m_loader || !m_loader->Document())
        LogRoutine(kSetupLogError, L"CXmlParser::CXmlParser", L"Xml file is not loaded.");
}

DWORD CXmlParser::Doit(std::unique_ptr<CPatch>* out) {
    if (!m_loader || !m_loader->Document() || !m_loader->IsLoaded()) {
        LogRoutine(kSetupLogError, L"CXmlParser::Doit", L"Xml file is not valid.");
        return ERROR_INVALID_PARAMETER;
    }
    if (!out) {
        LogRoutine(kSetupLogError, L"CXmlParser::Doit", L"Invalid pointer.");
        return ERROR_INVALID_PARAMETER;
    }
    xmlNode* update = nullptr;
    const int found = CXmlUtil::SelectNode(reinterpret_cast<xmlNode*>(m_loader->Document()), L"Update", &update);
    if (found != 0) {
        LogMessage(kSetupLogError, L"No Update Node found in xml. return %d", found);
        return static_cast<DWORD>(found);
    }
    auto patch = std::make_unique<CPatch>();
    if (DWORD rc = ParsePatchNode(update, patch.get())) {
        LogMessage(kSetupLogError, L"Please check if setup image is correct. Exit Code = %d", static_cast<int>(rc));
        return rc;
    }
    *out = std::move(patch);
    return 0;
}

DWORD CXmlParser::ParsePatchNode(xmlNode* update, CPatch* patch) {
    std::wstring name;
    if (!update || !patch || CXmlUtil::GetNodeName(update, &name) != 0 || name != L"Update") {
        LogRoutine(kSetupLogError, L"CXmlParser::ParsePatchNode",
                   plat::Format(L"Xml wrong format. The Node name of %s should be %s", name.c_str(), L"Update"));
        return ERROR_INVALID_PARAMETER;
    }
    if (DWORD rc = ParseCommonValue(update, patch)) return rc;
    if (DWORD rc = ParseInformation(update, patch)) return rc;
    if (DWORD rc = ParsePreCheckCondition(update, patch)) return rc;
    return ParseOperations(update, patch);
}

DWORD CXmlParser::ParseCommonValue(xmlNode* update, CPatch* patch) {
    if (!patch) return ERROR_INVALID_PARAMETER;
    xmlNode* test = nullptr;
    if (CXmlUtil::SelectNode(update, L"CommonValue/TestInfo", &test) == 0) {
        if (!patch->testInfo) patch->testInfo = std::make_unique<CTestInfo>();
        ReadTestInfo(test, patch->testInfo.get());
        m_testMode = true;
        LogRoutine(kSetupLogInfo, L"CXmlParser::ParseCommonValue",
                   L"Running in test mode, only selected operations will be executed.....");
    }
    xmlNode* installDir = nullptr;
    if (CXmlUtil::SelectNode(update, L"CommonValue/INSTALLDIR/RegKeyValue", &installDir) == 0) {
        const std::wstring folder = ReadInstallDir(installDir);
        if (!folder.empty()) SetPathMacro(L"<installdir>", folder);
    }
    return 0;
}

DWORD CXmlParser::ParseInformation(xmlNode* update, CPatch* patch) {
    // Without an Information element the patch has no texts to record: an
    // update-history operation then fails rather than write an empty record.
    xmlNode* information = nullptr;
    if (CXmlUtil::SelectNode(update, L"Information", &information) != 0) return 0;
    patch->commonInfo = std::make_unique<CPatchCommonInfo>();
    CPatchCommonInfo& info = *patch->commonInfo;
    const struct {
        const wchar_t* name;
        std::wstring* field;
    } fields[] = {{L"Name", &info.name},
                  {L"Date", &info.date},
                  {L"ProductMajorVersion", &info.productMajorVersion},
                  {L"ProductMinorVersion", &info.productMinorVersion},
                  {L"ProductBuildNumber", &info.productBuildNumber},
                  {L"Version", &info.version},
                  {L"BuildNumber", &info.buildNumber},
                  {L"Description", &info.description}};
    for (const auto& f : fields) {
        std::wstring text;
        if (CXmlUtil::GetNodeText(update, std::wstring(L"Information/") + f.name, &text) == 0) *f.field = text;
    }
    return 0;
}

DWORD CXmlParser::ParsePreCheckCondition(xmlNode* update, CPatch* patch) {
    LogText(kSetupLogInfo, L"Reading PreCheck Conditions... ");
    CXmlNodeList conditions;
    const int rc = CXmlUtil::SelectNodes(update, L"PreCheck/Condition", &conditions);
    if (rc == 1) return 0;
    if (rc != 0) {
        LogRoutine(kSetupLogError, L"CXmlParser::ParsePreCheckCondition", L"Fail to get PreCheck Node.");
        return static_cast<DWORD>(rc);
    }
    DWORD status = 0;
    for (xmlNode* c : conditions)
        if (DWORD r = CCondition::Create(c, &patch->preChecks)) status = r;
    return status;
}

DWORD CXmlParser::ParseOperations(xmlNode* update, CPatch* patch) {
    LogText(kSetupLogInfo, L"Reading Operations... ");
    patch->operations.clear();
    CXmlNodeList elements;
    if (CXmlUtil::SelectNodes(update, L"Operations/Operation", &elements) != 0) return 0;
    DWORD status = 0;
    for (xmlNode* e : elements)
        if (DWORD r = ParseOperation(e, patch)) status = r;
    return status;
}

DWORD CXmlParser::ParseOperation(xmlNode* element, CPatch* patch) {
    OperationPtr operation;
    COperationFactory::CreateOperation(element, patch->commonInfo.get(), true, &operation);
    if (!operation) return 0;
    DWORD rc = operation->Read(element);
    if (rc == 0) rc = InsertOperationBySequence(&operation, &patch->operations);
    if (rc != 0)
        LogRoutine(kSetupLogError, L"CXmlParser::ParseOperation",
                   plat::Format(L"Fail to read operation %d, exit code = %d", operation ? operation->sequence : 0,
                                static_cast<int>(rc)));
    return rc;
}
