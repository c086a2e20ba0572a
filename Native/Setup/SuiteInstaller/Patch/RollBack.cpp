#include "Patch/RollBack.h"

#include <mutex>

#include "Files.h"
#include "Registry.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/RegistryNode.h"
#include "Utility/SetupLog.h"

namespace {

std::mutex g_lock;
CRollBackConfiger* g_instance = nullptr;
int g_users = 0;

std::wstring HexBytes(const std::vector<BYTE>& bytes) {
    std::wstring text;
    for (size_t i = 0; i < bytes.size(); ++i) text += plat::Format(i ? L",%02x" : L"%02x", bytes[i]);
    return text;
}

bool IsElement(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, plat::xml::X(name)) == 0;
}

bool IsRelative(const std::wstring& path) {
    plat::ParsedPath parsed;
    return plat::ParseWinPath(path, &parsed) != 0 || parsed.kind == plat::ParsedPath::Kind::Relative;
}

}  // namespace

int WriteRegistryNodeElement(xmlNode* parent, const CRegistryNode& node) {
    const bool isValue = !node.valueName.empty() || node.valueType != REG_NONE;
    xmlNode* element = nullptr;
    if (!isValue) {
        if (int rc = CXmlUtil::AddChildElement(parent, L"RegKey", L"", &element)) return rc;
    } else {
        const wchar_t* typeName = nullptr;
        std::wstring text;
        switch (node.valueType) {
            case REG_SZ:
                typeName = L"REG_SZ";
                text = node.stringData;
                break;
            case REG_EXPAND_SZ:
                typeName = L"REG_EXPAND_SZ";
                text = node.stringData;
                break;
            case REG_BINARY:
                typeName = L"REG_BINARY";
                text = HexBytes(node.binaryData);
                break;
            case REG_DWORD:
                typeName = L"REG_DWORD";
                text = plat::Format(L"%d", static_cast<int>(node.numberData));
                break;
            case REG_MULTI_SZ:
                typeName = L"REG_MULTI_SZ";
                text = HexBytes(node.binaryData);
                break;
            default:
                break;
        }
        if (int rc = CXmlUtil::AddChildElement(parent, L"RegKeyValue", text, &element)) return rc;
        if (typeName)
            if (int rc = CXmlUtil::SetAttribute(element, L"ValueType", typeName)) return rc;
    }
    if (int rc = CXmlUtil::SetAttribute(element, L"Location", node.location)) return rc;
    return CXmlUtil::SetAttribute(element, L"Native", node.native ? L"true" : L"false");
}

CRollBackConfiger::CRollBackConfiger(const std::wstring& path) : m_path(path) {
    if (!plat::PathExists(path)) {
        CreateDirectoryRecursive(path.c_str(), true);
        m_pLoader = std::make_unique<CXmlLoader>(path, true);
        CXmlUtil::CreateUpdatesRoot(m_pLoader->Document());
        if (m_pLoader->Save() == 0) m_pLoader->Load(false);
        m_pLoader->PrepareQueries();
    } else {
        ClearReadOnlyAttribute(path);
        m_pLoader = std::make_unique<CXmlLoader>(path, false);
    }
}

CRollBackConfiger::~CRollBackConfiger() = default;

xmlNode* CRollBackConfiger::FindUpdate(const std::wstring& version) {
    xmlNode* root = m_pLoader ? m_pLoader->GetRootElement() : nullptr;
    if (!IsElement(root, "Updates")) return nullptr;
    // Compared here, never written into a query: a version holding quotes or
    // brackets still finds its own element.
    for (xmlNode* child = root->children; child; child = child->next) {
        std::wstring text;
        if (IsElement(child, "Update") && CXmlUtil::GetAttribute(child, L"version", &text) == 0 && text == version)
            return child;
    }
    xmlNode* update = nullptr;
    if (CXmlUtil::AddChildElement(root, L"Update", L"", &update) != 0) return nullptr;
    if (CXmlUtil::SetAttribute(update, L"version", version) != 0 ||
        CXmlUtil::SetAttribute(update, L"Description", L"SP" + version) != 0)
        return nullptr;
    return update;
}

xmlNode* CRollBackConfiger::AppendOperation(xmlNode* update, int* sequence) {
    int count = 0;
    for (xmlNode* child = update->children; child; child = child->next)
        if (IsElement(child, "Operation")) ++count;
    *sequence = count;
    xmlNode* operation = nullptr;
    if (CXmlUtil::AddChildElement(update, L"Operation", L"", &operation) != 0) return nullptr;
    return operation;
}

DWORD CRollBackConfiger::RecordRegistry(const std::wstring& action, const CRegistryNode* source,
                                        const CRegistryNode* target, const std::wstring& version, int oldSequence) {
    if (action.empty() || !source || version.empty()) return 1;
    xmlNode* update = FindUpdate(version);
    int sequence = 0;
    xmlNode* operation = update ? AppendOperation(update, &sequence) : nullptr;
    bool write = operation && CXmlUtil::SetAttribute(operation, L"type", L"Registry") == 0 &&
                 CXmlUtil::SetAttribute(operation, L"action", action) == 0 &&
                 CXmlUtil::SetAttribute(operation, L"oldSequenceNum", std::to_wstring(oldSequence)) == 0 &&
                 CXmlUtil::SetAttribute(operation, L"sequence", std::to_wstring(sequence)) == 0;
    if (write) {
        xmlNode* from = nullptr;
        write = CXmlUtil::AddChildElement(operation, L"From", L"", &from) == 0 &&
                WriteRegistryNodeElement(from, *source) == 0;
        if (write && target) {
            xmlNode* to = nullptr;
            write = CXmlUtil::AddChildElement(operation, L"To", L"", &to) == 0 &&
                    WriteRegistryNodeElement(to, *target) == 0;
        }
        if (write) m_pLoader->Save();
    }
    LogMessage(kSetupLogInfo, L"saving %s operation to history for %s.", action.c_str(), source->location.c_str());
    return 0;
}

DWORD CRollBackConfiger::RecordCommand(const std::wstring& version, const std::wstring& commandLine,
                                       const std::wstring& workDir, bool consoleMode, int oldSequence) {
    if (commandLine.empty() || version.empty()) return 1;
    xmlNode* update = FindUpdate(version);
    int sequence = 0;
    xmlNode* operation = update ? AppendOperation(update, &sequence) : nullptr;
    if (!operation) return 0;
    const bool write = CXmlUtil::SetAttribute(operation, L"oldSequenceNum", std::to_wstring(oldSequence)) == 0 &&
                       CXmlUtil::SetAttribute(operation, L"sequence", std::to_wstring(sequence)) == 0 &&
                       CXmlUtil::SetAttribute(operation, L"type", L"Command") == 0 &&
                       CXmlUtil::AddChildElement(operation, L"CommandLine", commandLine) == 0 &&
                       (workDir.empty() || CXmlUtil::AddChildElement(operation, L"WorkDir", workDir) == 0) &&
                       CXmlUtil::AddChildElement(operation, L"ConsoleMode", consoleMode ? L"TRUE" : L"FALSE") == 0;
    if (write) m_pLoader->Save();
    return 0;
}

CRollBackConfiger* AcquireRollBackConfiger() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_instance) {
        ++g_users;
        return g_instance;
    }
    std::wstring installDir;
    GetPathMacro(L"<installdir>", &installDir);
    const std::wstring path = plat::JoinPath(installDir, L"updates\\rollback.xml");
    if (installDir.empty() || IsRelative(path)) return nullptr;
    // A link planted for "updates" or the file would take the records elsewhere.
    if (const DWORD rc = CheckBeneathRoots(path)) {
        LogMessage(kSetupLogError,
                   L"The rollback file %s is reached through a symbolic link; nothing is recorded (error %d).",
                   path.c_str(), static_cast<int>(rc));
        return nullptr;
    }
    g_instance = new CRollBackConfiger(path);
    g_users = 1;
    return g_instance;
}

void ReleaseRollBackConfiger() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_users == 0) return;
    if (--g_users == 0) {
        delete g_instance;
        g_instance = nullptr;
    }
}

DWORD RecordRegistryOperation(CRollBackConfiger* configer, const std::wstring& action, const CRegistryNode* source,
                              const CRegistryNode* target, const std::wstring& version, int oldSequence) {
    return configer ? configer->RecordRegistry(action, source, target, version, oldSequence) : 1;
}

DWORD RecordCommandOperation(CRollBackConfiger* configer, const std::wstring& version, const std::wstring& commandLine,
                             const std::wstring& workDir, bool consoleMode, int oldSequence) {
    return configer ? configer->RecordCommand(version, commandLine, workDir, consoleMode, oldSequence) : 1;
}

void UseRollBackFile() {
    RollBackSource source;
    source.acquire = []() -> IRollBackRecorder* { return AcquireRollBackConfiger(); };
    source.release = &ReleaseRollBackConfiger;
    SetRollBackSource(source);
}
