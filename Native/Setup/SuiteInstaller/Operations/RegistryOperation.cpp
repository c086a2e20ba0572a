#include "Operations/RegistryOperation.h"

#include <vector>

#include "Coding.h"
#include "Operations/PatchCommonInfo.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/RegUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

// A multi-string block up to and including its closing empty string, never
// past its length; one empty string when it holds none.
std::string MultiStringBytes(const std::vector<BYTE>& block) {
    const size_t units = block.size() / 2;
    size_t end = block.size();
    bool atStart = true;
    for (size_t i = 0; i < units; ++i) {
        const bool nul = block[2 * i] == 0 && block[2 * i + 1] == 0;
        if (nul && atStart) {
            end = 2 * i + 2;
            break;
        }
        atStart = nul;
    }
    if (block.empty()) return std::string(2, '\0');
    return std::string(reinterpret_cast<const char*>(block.data()), end);
}

// The bytes a node's value is written with; false for a type not written.
bool ValueBytes(const CRegistryNode& node, std::string* bytes) {
    switch (node.valueType) {
        case REG_SZ:
            *bytes = plat::ToUtf16LeBytes(node.stringData);
            bytes->append(2, '\0');
            return true;
        case REG_EXPAND_SZ:
            *bytes = plat::ToUtf16LeBytes(node.stringData);
            return true;
        case REG_BINARY:
            bytes->assign(reinterpret_cast<const char*>(node.binaryData.data()), node.binaryData.size());
            return true;
        case REG_DWORD:
            bytes->assign(4, '\0');
            plat::StoreLe<uint32_t>(bytes->data(), static_cast<uint32_t>(node.numberData));
            return true;
        case REG_QWORD:
            bytes->assign(8, '\0');
            plat::StoreLe<uint64_t>(bytes->data(), node.numberData);
            return true;
        case REG_MULTI_SZ:
            *bytes = MultiStringBytes(node.binaryData);
            return true;
        default:
            return false;
    }
}

// The value's current type and data; false when it cannot be read.
bool QueryCurrent(HKEY key, const std::wstring& name, DWORD* type, std::string* bytes) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    if (rc && rc != ERROR_MORE_DATA) return false;
    bytes->assign(size, '\0');
    rc = RegQueryValueExW(key, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &size);
    if (rc) return false;
    bytes->resize(size);
    return true;
}

// A node carrying a value's current type and data, as the rollback file
// writes it.
CRegistryNode WithData(const CRegistryNode& node, DWORD type, const std::string& bytes) {
    CRegistryNode copy = node;
    copy.valueType = type;
    copy.hasString = false;
    copy.stringData.clear();
    copy.numberData = 0;
    copy.binaryData.clear();
    copy.hasBinary = false;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::wstring text = plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t{1});
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        copy.SetStringData(text.c_str());
    } else if (type == REG_DWORD) {
        if (bytes.size() >= 4) copy.numberData = plat::LoadLe<uint32_t>(bytes.data());
    } else if (type == REG_QWORD) {
        if (bytes.size() >= 8) copy.numberData = plat::LoadLe<uint64_t>(bytes.data());
    } else {
        copy.SetBinaryData(static_cast<DWORD>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data()));
    }
    return copy;
}

// The root key's name as a location begins with it.
std::wstring RootName(const CRegistryNode& node) {
    const std::wstring trimmed = TrimChars(node.location, L"\\ ");
    return trimmed.substr(0, trimmed.find(L'\\'));
}

CRegistryNode KeyNode(const CRegistryNode& like, const std::wstring& path) {
    CRegistryNode key = like;
    key.keyPath = path;
    key.valueName.clear();
    key.valueType = REG_NONE;
    key.SetStringData(nullptr);
    key.SetBinaryData(0, nullptr);
    key.numberData = 0;
    key.location = RootName(like) + L"\\" + path;
    return key;
}

// The names of a key's subkeys (values false) or values (values true).
std::vector<std::wstring> Names(HKEY key, bool values) {
    std::vector<std::wstring> names;
    std::vector<wchar_t> name(16384);
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(name.size());
        const LSTATUS rc = values ? RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr)
                                  : RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc != 0) break;
        names.emplace_back(name.data(), cch);
    }
    return names;
}

DWORD ReadNode(xmlNode* element, const wchar_t* child, std::unique_ptr<CRegistryNode>* node, bool* found) {
    xmlNode* first = nullptr;
    *found = CXmlUtil::SelectNode(element, plat::Format(L"%s/*", child), &first) == 0 && first;
    if (!*found) return 0;
    *node = std::make_unique<CRegistryNode>();
    if ((*node)->Read(first) != 0) {
        node->reset();
        return SI_E_OPERATION_FORMAT;
    }
    return 0;
}

// 0 when a move of source to target keeps what it copies; else a code, and
// the move must not start: ERROR_INVALID_PARAMETER when the target value is
// the source value itself, or a source key's target is that key or lies (or
// would be made) below it, since the delete that ends the move would then
// take the copy with it. Keys are compared as the registry stores them, so
// that another spelling, view or root of the same key is recognised.
DWORD CheckMoveTarget(const CRegistryNode& source, DWORD sourceAccess, const CRegistryNode& target,
                      DWORD targetAccess) {
    plat::RegKey from;
    if (from.Open(source.rootKey, source.keyPath, sourceAccess) != 0) return 0;  // nothing to move
    // The target's key, or the nearest level of it that exists.
    std::wstring path = target.keyPath;
    bool exact = true;
    for (;;) {
        plat::RegKey probe;
        if (probe.Open(target.rootKey, path, targetAccess) == 0) break;
        if (path.empty()) return 0;
        const size_t slash = path.rfind(L'\\');
        path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
        exact = false;
    }
    plat::RegKey to;
    if (LSTATUS rc = to.Open(target.rootKey, path, targetAccess)) return static_cast<DWORD>(rc);
    bool inside = false;
    if (LSTATUS rc = plat::RegKeyIsWithin(from.get(), to.get(), &inside)) return static_cast<DWORD>(rc);
    if (!inside) return 0;
    if (source.valueName.empty()) return ERROR_INVALID_PARAMETER;
    // A value moves onto itself only within the same key, under the same name.
    if (!exact) return 0;
    bool same = false;
    if (LSTATUS rc = plat::RegKeyIsWithin(to.get(), from.get(), &same)) return static_cast<DWORD>(rc);
    const std::wstring& name = target.valueName.empty() ? source.valueName : target.valueName;
    return same && plat::EqualsNoCase(name, source.valueName) ? ERROR_INVALID_PARAMETER : 0;
}

}  // namespace

DWORD CRegOperation::NodeAccess(const CRegistryNode& node) {
    if (!Is64BitWindows()) return KEY_ALL_ACCESS;
    return KEY_ALL_ACCESS | (node.native ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
}

bool CRegOperation::RegistryNodeExists(const CRegistryNode& node) {
    plat::RegKey key;
    if (key.Open(node.rootKey, node.keyPath, NodeAccess(node)) != 0) return false;
    if (node.valueName.empty()) return true;
    DWORD type = 0, size = 0;
    const LSTATUS rc = RegQueryValueExW(key.get(), node.valueName.c_str(), nullptr, &type, nullptr, &size);
    return rc == 0 || rc == ERROR_MORE_DATA;
}

DWORD CRegOperation::Read(xmlNode* element) {
    if (DWORD rc = ReadCommon(element, this)) return rc;
    auto error = [](const wchar_t* text) { return ReadFormatError(L"CRegOperation::Read", text); };
    if (CXmlUtil::GetNodeText(element, L"Action", &action) != 0)
        return error(L"XML format error! Registry Operation has no Action specified.");
    std::wstring text;
    if (CXmlUtil::GetNodeText(element, L"RollBack", &text) == 0) {
        if (IsYesText(text))
            rollback = true;
        else if (IsNoText(text))
            rollback = false;
    }
    if (CXmlUtil::GetNodeText(element, L"AllowOverwrite", &text) == 0 && IsNoText(text)) allowOverwrite = false;
    bool found = false;
    source.reset();
    if (ReadNode(element, L"From", &source, &found) != 0)
        return error(L"XML format error! Registry Operation path error.");
    if (!found) return error(L"XML format error! Registry Operation has no registry specified.");
    target.reset();
    if (ReadNode(element, L"To", &target, &found) != 0) {
        LogText(kSetupLogInfo, L"XML format error! Registry Operation path2 error.");
        return SI_E_OPERATION_FORMAT;
    }
    return 0;
}

void CRegOperation::Record(IRollBackRecorder* recorder, const wchar_t* what, const CRegistryNode& from,
                           const CRegistryNode* to) {
    recorder->RecordRegistry(what, &from, to, common_ ? common_->GetVersion() : std::wstring(), sequence);
}

void CRegOperation::RecordCreate(IRollBackRecorder* recorder) {
    const CRegistryNode& node = *source;
    const DWORD access = NodeAccess(node);
    plat::RegKey key;
    if (key.Open(node.rootKey, node.keyPath, access) != 0) {
        // The missing levels, innermost first, up to the first that exists.
        std::vector<std::wstring> missing;
        std::wstring path = node.keyPath;
        while (!path.empty()) {
            plat::RegKey level;
            if (level.Open(node.rootKey, path, access) == 0) {
                LogMessage(kSetupLogInfo, L"Registry key %s already exist.", path.c_str());
                break;
            }
            missing.push_back(path);
            const size_t slash = path.rfind(L'\\');
            path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            Record(recorder, L"add", KeyNode(node, *it), nullptr);
    }
    if (node.valueName.empty()) return;
    std::string wanted;
    // The rollback file holds the five types of a node's text; a REG_QWORD
    // has no form there.
    if (node.valueType == REG_QWORD || !ValueBytes(node, &wanted)) {
        LogText(kSetupLogInfo, L"Unknown registry value type found.");
        return;
    }
    DWORD type = 0;
    std::string current;
    if (!key.get() || !QueryCurrent(key.get(), node.valueName, &type, &current)) {
        Record(recorder, L"add", node, nullptr);
    } else if (type == node.valueType && current == wanted) {
        LogMessage(kSetupLogInfo, L"Same registry value already exist. %s", node.location.c_str());
    } else {
        Record(recorder, L"change", WithData(node, type, current), &node);
    }
}

void CRegOperation::RecordDelete(IRollBackRecorder* recorder) {
    const CRegistryNode& node = *source;
    const DWORD access = NodeAccess(node);
    plat::RegKey key;
    const bool opened = key.Open(node.rootKey, node.keyPath, access) == 0;
    if (!node.valueName.empty()) {
        DWORD type = 0;
        std::string current;
        if (!opened || !QueryCurrent(key.get(), node.valueName, &type, &current)) {
            LogMessage(kSetupLogInfo, L"Registry value %s does not exist.", node.location.c_str());
            return;
        }
        Record(recorder, L"delete", WithData(node, type, current), nullptr);
        return;
    }
    if (!opened) {
        LogMessage(kSetupLogInfo, L"Registry key %s does not exist.", node.location.c_str());
        return;
    }
    // Deepest first: each subkey's tree, then the key's values, then the key.
    struct Walk {
        CRegOperation* self;
        IRollBackRecorder* recorder;
        DWORD access;
        void Key(const CRegistryNode& like, HKEY root, const std::wstring& path) {
            plat::RegKey k;
            if (k.Open(root, path, access) != 0) return;
            for (const std::wstring& sub : Names(k.get(), false)) Key(like, root, path + L"\\" + sub);
            const CRegistryNode keyNode = KeyNode(like, path);
            for (const std::wstring& name : Names(k.get(), true)) {
                DWORD type = 0;
                std::string bytes;
                if (!QueryCurrent(k.get(), name, &type, &bytes)) continue;
                CRegistryNode value = keyNode;
                value.valueName = name;
                value.location = keyNode.location + L"\\" + name;
                self->Record(recorder, L"delete", WithData(value, type, bytes), nullptr);
            }
            self->Record(recorder, L"delete", keyNode, nullptr);
        }
    } walk{this, recorder, access};
    if (!node.keyPath.empty()) walk.Key(node, node.rootKey, node.keyPath);
}

DWORD CRegOperation::CreateRegistryNode() {
    if (!source) return ERROR_INVALID_PARAMETER;
    const CRegistryNode& node = *source;
    const DWORD access = NodeAccess(node);
    plat::RegKey key;
    if (key.Open(node.rootKey, node.keyPath, access) != 0) {
        if (LSTATUS rc = CRegUtil::CreateKey(node.rootKey, node.keyPath, access)) return static_cast<DWORD>(rc);
        if (LSTATUS rc = key.Open(node.rootKey, node.keyPath, access)) return static_cast<DWORD>(rc);
    }
    if (node.valueName.empty()) return 0;
    std::string bytes;
    if (!ValueBytes(node, &bytes)) {
        LogMessage(kSetupLogWarning, L"Unsupported regvalue type %d  is found, do nothing.",
                   static_cast<int>(node.valueType));
        return 0;
    }
    return static_cast<DWORD>(RegSetValueExW(key.get(), node.valueName.c_str(), 0, node.valueType,
                                             reinterpret_cast<const BYTE*>(bytes.data()),
                                             static_cast<DWORD>(bytes.size())));
}

DWORD CRegOperation::CopyRegistryNode() {
    if (!source || !target) return ERROR_INVALID_PARAMETER;
    const DWORD sourceAccess = NodeAccess(*source), targetAccess = NodeAccess(*target);
    plat::RegKey from;
    if (from.Open(source->rootKey, source->keyPath, sourceAccess) != 0) return 0;
    plat::RegKey to;
    if (to.Open(target->rootKey, target->keyPath, targetAccess) != 0) {
        if (LSTATUS rc = CRegUtil::CreateKey(target->rootKey, target->keyPath, targetAccess))
            return static_cast<DWORD>(rc);
        if (LSTATUS rc = to.Open(target->rootKey, target->keyPath, targetAccess)) return static_cast<DWORD>(rc);
    }
    if (!source->valueName.empty())
        return static_cast<DWORD>(
            CRegUtil::CopyValue(from.get(), to.get(), source->valueName.c_str(), target->valueName.c_str()));
    return static_cast<DWORD>(CRegUtil::CopyKey(from.get(), sourceAccess, to.get(), targetAccess));
}

DWORD CRegOperation::DeleteRegistryNode() {
    if (!source) return ERROR_INVALID_PARAMETER;
    const CRegistryNode& node = *source;
    if (!RegistryNodeExists(node)) {
        LogMessage(kSetupLogInfo, L"Registry key %s does not exist.", node.location.c_str());
        return 0;
    }
    if (!node.valueName.empty()) {
        plat::RegKey key;
        if (LSTATUS rc = key.Open(node.rootKey, node.keyPath, NodeAccess(node))) return static_cast<DWORD>(rc);
        return static_cast<DWORD>(RegDeleteValueW(key.get(), node.valueName.c_str()));
    }
    if (node.keyPath.empty()) return 0;
    return static_cast<DWORD>(CRegUtil::DeleteKeyTree(node.rootKey, node.keyPath, node.native));
}

DWORD CRegOperation::MoveRegistryNode() {
    // The source goes only after a complete copy.
    if (DWORD rc = CopyRegistryNode()) return rc;
    return DeleteRegistryNode();
}

int CRegOperation::Run() {
    struct Entry {
        const wchar_t* word;
        DWORD code;
        const wchar_t* failure;
    };
    static const Entry kActions[] = {
        {L"Create", SI_E_REGISTRY_CREATE, L"Registry creation fail: error code =%d"},
        {L"Backcup", SI_E_REGISTRY_BACKUP, L"Registry backup fail: error code =%d"},
        {L"Delete", SI_E_REGISTRY_DELETE, L"Registry delete fail: error code =%d"},
        {L"Rename", SI_E_REGISTRY_RENAME, L"Registry rename fail: error code =%d"},
        {L"Copy", SI_E_REGISTRY_COPY, L"Registry copy fail: error code =%d"},
        {L"Move", SI_E_REGISTRY_MOVE, L"Registry move fail: error code =%d"},
        {L"Store", SI_E_REGISTRY_STORE, L"Registry restore fail: error code =%d"},
    };
    const Entry* entry = nullptr;
    for (const Entry& e : kActions)
        if (action == e.word) entry = &e;
    if (!entry) return static_cast<int>(SI_E_OPERATION_FAMILY);
    IRollBackRecorder* recorder = rollback ? rollback_.Acquire() : nullptr;
    DWORD rc = 0;
    if (action == L"Create") {
        if (source && !allowOverwrite && RegistryNodeExists(*source)) {
            LogMessage(kSetupLogError, L"Registry %s Already exist. No need to create it.", source->location.c_str());
            return 0;
        }
        if (recorder && source) RecordCreate(recorder);
        rc = CreateRegistryNode();
    } else if (action == L"Delete") {
        if (recorder && source) RecordDelete(recorder);
        rc = DeleteRegistryNode();
    } else if (action == L"Rename" || action == L"Move") {
        rc = source && target ? CheckMoveTarget(*source, NodeAccess(*source), *target, NodeAccess(*target)) : 0;
        if (rc == ERROR_INVALID_PARAMETER)
            LogMessage(kSetupLogError, L"Registry %s cannot be moved onto itself or into itself: %s.",
                       source->location.c_str(), target->location.c_str());
        if (rc == 0) rc = MoveRegistryNode();
    } else {
        rc = CopyRegistryNode();
    }
    if (rc == 0) return 0;
    LogMessage(kSetupLogError, entry->failure, static_cast<int>(rc));
    return static_cast<int>(entry->code);
}

namespace {

// The operation's outcome line: its action, the outcome ("success" or
// "fail") and the places it names.
std::wstring OutcomeText(const CRegOperation& op, const wchar_t* outcome) {
    if (op.source && op.target)
        return plat::Format(L"%s registry %s, from %s to %s", op.action.c_str(), outcome, op.source->location.c_str(),
                            op.target->location.c_str());
    if (op.source) return plat::Format(L"%s registry %s, %s", op.action.c_str(), outcome, op.source->location.c_str());
    return plat::Format(L"%s registry %s", op.action.c_str(), outcome);
}

}  // namespace

std::wstring CRegOperation::GetSuccessText() const { return OutcomeText(*this, L"success"); }

std::wstring CRegOperation::GetFailureText() const { return OutcomeText(*this, L"fail"); }
