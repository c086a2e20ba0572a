#include "Utility/RegistryNode.h"

#include <cwctype>

#include "Coding.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The decimal text of a REG_DWORD (bits 32) or REG_QWORD (bits 64): blanks,
// an optional sign, then the digits up to the first other character. Every
// number of the type's unsigned range stands as it is; a negative one, down
// to the type's signed minimum, as its two's complement (the form the
// rollback file writes). False for text that is no number or does not fit.
bool ParseNumber(const std::wstring& text, unsigned bits, uint64_t* value) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    if (i >= text.size() || !std::iswdigit(text[i])) return false;
    const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    const uint64_t limit = negative ? uint64_t{1} << (bits - 1) : max;
    uint64_t v = 0;
    for (; i < text.size() && std::iswdigit(text[i]); ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - L'0');
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = negative ? (~v + 1) & max : v;
    return true;
}

}  // namespace

void CRegistryNode::SetStringData(const wchar_t* text) {
    hasString = text != nullptr;
    stringData = text ? text : L"";
}

void CRegistryNode::SetBinaryData(DWORD length, const BYTE* bytes) {
    if (!bytes) {
        hasBinary = false;
        binaryData.clear();
        return;
    }
    hasBinary = true;
    binaryData.assign(bytes, bytes + length);
}

DWORD CRegistryNode::Read(xmlNode* element) {
    std::wstring name, loc;
    if (CXmlUtil::GetNodeName(element, &name) != 0 || CXmlUtil::GetAttribute(element, L"Location", &loc) != 0)
        return SI_E_REGISTRY_NODE;
    location = loc;
    const std::wstring trimmed = TrimChars(loc, L"\\ ");
    const size_t slash = trimmed.find(L'\\');
    std::wstring rootName, rest;
    if (slash != std::wstring::npos) {
        rootName = trimmed.substr(0, slash);
        rest = TrimChars(trimmed.substr(slash), L"\\ ");
    }
    if (plat::EqualsNoCase(rootName, L"HKEY_LOCAL_MACHINE"))
        rootKey = HKEY_LOCAL_MACHINE;
    else if (plat::EqualsNoCase(rootName, L"HKEY_CURRENT_USER"))
        rootKey = HKEY_CURRENT_USER;
    else if (plat::EqualsNoCase(rootName, L"HKEY_CLASSES_ROOT"))
        rootKey = HKEY_CLASSES_ROOT;
    else if (plat::EqualsNoCase(rootName, L"HKEY_USERS"))
        rootKey = HKEY_USERS;
    else
        return SI_E_REGISTRY_NODE;

    const bool isValue = name == L"RegKeyValue";
    if (isValue) {
        const size_t last = rest.rfind(L'\\');
        if (last != std::wstring::npos) {
            keyPath = TrimChars(rest.substr(0, last), L"\\ ");
            valueName = TrimChars(rest.substr(last + 1), L"\\ ");
        }
    } else if (name == L"RegKey") {
        keyPath = rest;
        valueName.clear();
        valueType = REG_NONE;
        SetStringData(nullptr);
        numberData = 0;
    } else {
        return SI_E_REGISTRY_NODE;
    }

    std::wstring attr;
    if (CXmlUtil::GetAttribute(element, L"Native", &attr) == 0) {
        attr = TrimChars(attr, L" \t");
        if (plat::EqualsNoCase(attr, L"FALSE") || plat::EqualsNoCase(attr, L"NO")) native = false;
    }
    if (CXmlUtil::GetAttribute(element, L"ValueType", &attr) == 0) {
        if (attr == L"REG_SZ")
            valueType = REG_SZ;
        else if (attr == L"REG_DWORD")
            valueType = REG_DWORD;
        else if (attr == L"REG_QWORD")
            valueType = REG_QWORD;
        else if (attr == L"REG_BINARY")
            valueType = REG_BINARY;
        else if (attr == L"REG_MULTI_SZ")
            valueType = REG_MULTI_SZ;
        else if (attr == L"REG_EXPAND_SZ")
            valueType = REG_EXPAND_SZ;
    }

    std::wstring text;
    if (!isValue || CXmlUtil::GetText(element, &text) != 0 || text.empty()) return 0;
    switch (valueType) {
        case REG_DWORD:
        case REG_QWORD: {
            // Text that is no number of the type gives 0, as the type's own
            // conversion would; the log says so.
            if (!ParseNumber(text, valueType == REG_DWORD ? 32 : 64, &numberData)) {
                numberData = 0;
                LogMessage(kSetupLogWarning, L"The data %s of %s is no number of its type: 0 is used.", text.c_str(),
                           location.c_str());
            }
            break;
        }
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::wstring expanded;
            if (ExpandPathMacros(text, &expanded) != 0) expanded = text;
            SetStringData(expanded.c_str());
            break;
        }
        case REG_BINARY:
        case REG_MULTI_SZ: {
            const std::wstring hex = TrimChars(text, L", ");
            const size_t n = hex.size() / 3 + 1;
            std::vector<BYTE> block(n, 0);
            for (size_t i = 0; i < n; ++i) {
                // A pair that does not read, or lies past the text's end, gives 0.
                const size_t at = 3 * i;
                if (at >= hex.size()) continue;
                const int hi = HexDigit(hex[at]);
                if (hi < 0) continue;
                const int lo = at + 1 < hex.size() ? HexDigit(hex[at + 1]) : -1;
                block[i] = static_cast<BYTE>(lo < 0 ? hi : hi * 16 + lo);
            }
            SetBinaryData(static_cast<DWORD>(n), block.data());
            if (valueType == REG_MULTI_SZ) {
                // Logged as the text the block holds, never past its length.
                std::wstring asText;
                for (size_t i = 0; i + 1 < block.size(); i += 2) {
                    const wchar_t c = static_cast<wchar_t>(plat::LoadLe<uint16_t>(&block[i]));
                    if (c == L'\0') break;
                    asText.push_back(c);
                }
                LogText(kSetupLogInfo, asText.c_str());
            }
            break;
        }
        default:
            break;
    }
    return 0;
}
