#include "Conditions/Conditions.h"

#include <cwctype>

#include "Conditions/CommandBlocker.h"
#include "Conditions/Compare.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

// The children of an And or Or, each a blocker; the last failure's status.
DWORD ReadChildren(xmlNode* element, std::vector<BlockerPtr>* children) {
    DWORD status = 0;
    for (xmlNode* child = element->children; child; child = child->next) {
        BlockerPtr blocker;
        const DWORD rc = CBlockerFactory::CreateBlocker(child, &blocker);
        if (rc) status = rc;
        if (blocker) children->push_back(std::move(blocker));
    }
    return status;
}

// An errcode attribute: trimmed and lower-cased; "0x" and hexadecimal digits,
// else decimal digits, read up to the first character that does not fit.
bool ParseErrorCode(const std::wstring& text, DWORD* code) {
    std::wstring t = plat::ToLower(TrimChars(text, L" \t\r\n"));
    int base = 10;
    if (t.rfind(L"0x", 0) == 0) {
        t = t.substr(2);
        base = 16;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (wchar_t c : t) {
        int d = -1;
        if (c >= L'0' && c <= L'9')
            d = c - L'0';
        else if (base == 16 && c >= L'a' && c <= L'f')
            d = c - L'a' + 10;
        if (d < 0) break;
        value = (value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d)) & 0xFFFFFFFFull;
        ++digits;
    }
    if (digits == 0) return false;
    *code = static_cast<DWORD>(value);
    return true;
}

}  // namespace

xmlNode* FirstChildNode(xmlNode* element) { return element ? element->children : nullptr; }

DWORD CAndBlocker::Read(xmlNode* element) { return ReadChildren(element, &children); }
int CAndBlocker::Check() {
    for (const BlockerPtr& c : children)
        if (c->Check() == 0) return 0;
    return 1;
}

DWORD COrBlocker::Read(xmlNode* element) { return ReadChildren(element, &children); }
int COrBlocker::Check() {
    if (children.empty()) return 1;
    for (const BlockerPtr& c : children)
        if (c->Check() != 0) return 1;
    return 0;
}

DWORD CNotBlocker::Read(xmlNode* element) {
    xmlNode* first = FirstChildNode(element);
    if (!first) return 0;
    return CBlockerFactory::CreateBlocker(first, &child);
}
int CNotBlocker::Check() { return !child ? 1 : (child->Check() == 0 ? 1 : 0); }

DWORD CFileExistBlocker::Read(xmlNode* element) {
    std::wstring text;
    const int rc = CXmlUtil::GetNodeText(element, L"Path", &text);
    if (rc == 1) {
        LogText(kSetupLogError, L"Fail to get file blocker path parameter in xml file.");
        return SI_E_FILE_PATH_MISSING;
    }
    if (rc != 0) return static_cast<DWORD>(rc);
    const std::wstring trimmed = TrimChars(text, L" \t\r\n");
    ExpandPathMacros(trimmed, &path);
    if (path.empty()) {
        LogMessage(kSetupLogError, L"Fail to Get file blocker path parameter. %s", trimmed.c_str());
        return SI_E_FILE_PATH_EMPTY;
    }
    return 0;
}
int CFileExistBlocker::Check() { return FileExists(path.c_str()) ? 1 : 0; }

DWORD CTargetPlatformBlocker::Read(xmlNode* element) {
    std::wstring text;
    if (CXmlUtil::GetText(element, &text) == 0) ParseStringList(text);
    return 0;
}

void CTargetPlatformBlocker::ParseStringList(const std::wstring& text) {
    platforms.clear();
    std::wstring rest = text;
    while (true) {
        rest = TrimChars(rest, L", ");
        if (rest.empty()) return;
        std::wstring token;
        const size_t comma = rest.find(L',');
        if (comma != std::wstring::npos) {
            token = rest.substr(0, comma);
            rest = rest.substr(comma);
        } else {
            token = rest;
            rest.clear();
        }
        token = TrimChars(token, L" \t\r\n");
        if (token.empty()) continue;
        bool known = false;
        for (const wchar_t* name : {L"x86", L"x64", L"amd64", L"ia64"})
            known = known || plat::EqualsNoCase(token, name);
        if (!known)
            LogMessage(kSetupLogWarning, L"%s %s", L"CTargetPlatformBlocker::ParseStringList",
                       L"Unknown platform value is found.");
        platforms.push_back(token);
    }
}

bool CTargetPlatformBlocker::Contains(const std::wstring& name) const {
    for (const std::wstring& p : platforms)
        if (plat::EqualsNoCase(p, name)) return true;
    return false;
}

int CTargetPlatformBlocker::Check() {
    std::wstring platform;
    GetPathMacro(L"<platform>", &platform);
    if (platform == L"x64" || platform == L"ia64") return Contains(L"amd64") || Contains(L"x64") ? 1 : 0;
    return Contains(platform) ? 1 : 0;
}

DWORD CBlockerFactory::CreateBlocker(xmlNode* element, BlockerPtr* out) {
    if (!element || !out) return ERROR_INVALID_PARAMETER;
    out->reset();
    std::wstring name;
    if (CXmlUtil::GetNodeName(element, &name) != 0) return SI_E_BLOCKER_UNKNOWN;
    BlockerPtr blocker;
    const bool isElement = element->type == XML_ELEMENT_NODE;
    auto is = [&](const wchar_t* n) { return isElement && plat::EqualsNoCase(name, n); };
    if (is(L"File")) {
        std::wstring type;
        if (CXmlUtil::GetAttribute(element, L"type", &type) != 0 || type != L"Exist") return SI_E_BLOCKER_UNKNOWN;
        blocker = std::make_unique<CFileExistBlocker>();
    } else if (is(L"And")) {
        blocker = std::make_unique<CAndBlocker>();
    } else if (is(L"Or")) {
        blocker = std::make_unique<COrBlocker>();
    } else if (is(L"Not")) {
        blocker = std::make_unique<CNotBlocker>();
    } else if (is(L"TargetPlatform")) {
        blocker = std::make_unique<CTargetPlatformBlocker>();
    } else if (is(L"CommandCondition")) {
        blocker = std::make_unique<CCommandBlocker>();
    } else if (is(L"GreaterThan")) {
        blocker = std::make_unique<CCompareOperator>(kCompareGreaterThan);
    } else if (is(L"Equals")) {
        blocker = std::make_unique<CCompareOperator>(kCompareEquals);
    } else if (is(L"Exists")) {
        blocker = std::make_unique<CCompareOperator>(kCompareExists);
    } else {
        return SI_E_BLOCKER_UNKNOWN;
    }
    if (DWORD rc = blocker->Read(element)) return rc;
    *out = std::move(blocker);
    return 0;
}

DWORD CCondition::Create(xmlNode* element, ConditionList* list) {
    if (!element || !list) {
        LogMessage(kSetupLogError, L"%s %s", L"CCondition::Create", L"Wrong paramerter.");
        return 1;
    }
    auto condition = std::make_unique<CCondition>();
    if (DWORD rc = Read(element, condition.get())) {
        LogMessage(kSetupLogWarning, L"Fail to create blocker. Errorcode =%d", static_cast<int>(rc));
        return rc;
    }
    if (!condition->root) {
        LogText(kSetupLogWarning, L"Empty condition is found.");
        return 0;
    }
    list->push_back(std::move(condition));
    return 0;
}

DWORD CCondition::Read(xmlNode* element, CCondition* condition) {
    if (!element || !condition) {
        LogMessage(kSetupLogError, L"%s %s", L"CCondition::Read", L"Wrong paramerter.");
        return 1;
    }
    xmlNode* first = FirstChildNode(element);
    if (!first) return 0;
    std::wstring text;
    if (CXmlUtil::GetAttribute(element, L"reason", &text) == 0) {
        int reason = 0;
        if (ParseDecimal(text, &reason) && reason > 0) condition->reason = reason;
    }
    if (CXmlUtil::GetAttribute(element, L"errcode", &text) == 0) ParseErrorCode(text, &condition->errorCode);
    return CBlockerFactory::CreateBlocker(first, &condition->root);
}

int CCondition::Check() const { return !root || root->Check() != 0 ? 1 : 0; }
