#include "Conditions/Compare.h"

#include <cwctype>

#include "BlockDevices.h"
#include "ShellPaths.h"
#include "Coding.h"
#include "Registry.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ProcessUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"
#include "WindowsInstaller.h"

namespace {

// _wcstoui64 in base 10: leading blanks, digits; 0 without digits.
uint64_t ToUnsigned64(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    if (i < text.size() && text[i] == L'+') ++i;
    uint64_t v = 0;
    for (; i < text.size() && std::iswdigit(text[i]); ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - L'0');
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::unique_ptr<CCompareObject> CCompareObject::Create(const std::wstring& name) {
    if (plat::EqualsNoCase(name, L"MsiVersion")) return std::make_unique<CMsiVersionObject>();
    if (plat::EqualsNoCase(name, L"RegKeyValue")) return std::make_unique<CRegKeyValueObject>();
    if (plat::EqualsNoCase(name, L"DispSpace")) return std::make_unique<CDispspaceObject>();
    if (plat::EqualsNoCase(name, L"Process")) return std::make_unique<CProcessObject>();
    if (plat::EqualsNoCase(name, L"IntegerObject")) return std::make_unique<CIntegerObject>();
    return nullptr;
}

DWORD CCompareOperator::Read(xmlNode* element) {
    if (!element) return ERROR_INVALID_PARAMETER;
    xmlNode* child = element->children;
    if (!child) return 1;
    std::wstring name;
    if (CXmlUtil::GetNodeName(child, &name) != 0) return SI_E_COMPARE_NAME;
    object = child->type == XML_ELEMENT_NODE ? CCompareObject::Create(name) : nullptr;
    if (!object) return SI_E_COMPARE_OBJECT;
    const DWORD status = object->Read(child);
    CXmlUtil::GetAttribute(element, L"Value", &value);
    CXmlUtil::GetAttribute(element, L"BoolWhenNonExistent", &boolWhenNonExistent);
    return status;
}

int CCompareOperator::Check() {
    if (!object) return 1;
    const int exists = object->Exists();
    if (!exists) {
        if (plat::EqualsNoCase(boolWhenNonExistent, L"true")) return 1;
        if (plat::EqualsNoCase(boolWhenNonExistent, L"false")) return 0;
    }
    switch (kind) {
        case kCompareGreaterThan:
            return object->GreaterThan(value);
        case kCompareEquals:
            return object->Equals(value);
        default:
            return exists;
    }
}

// ---- MsiVersion -------------------------------------------------------------------------------------

DWORD CMsiVersionObject::Read(xmlNode* element) {
    if (!element) return SI_E_VALUE_ELEMENT;
    return static_cast<DWORD>(CXmlUtil::GetAttribute(element, L"ProductCode", &productCode));
}

int CMsiVersionObject::Exists() { return MsiQueryProductStateW(productCode.c_str()) == INSTALLSTATE_DEFAULT ? 1 : 0; }

// ---- DispSpace --------------------------------------------------------------------------------------

DWORD CDispspaceObject::Read(xmlNode* element) {
    if (!element) return SI_E_VALUE_ELEMENT;
    CXmlNodeList directories;
    int status = CXmlUtil::SelectNodes(element, L"Directory", &directories);
    if (status != 0) return static_cast<DWORD>(status);
    status = directories.empty() ? 1 : 0;
    for (xmlNode* dir : directories) {
        std::wstring location, value;
        status = CXmlUtil::GetAttribute(dir, L"Location", &location);
        if (status != 0) continue;
        std::wstring expanded;
        ExpandPathMacros(TrimChars(location, L" \t\r\n"), &expanded);
        status = CXmlUtil::GetAttribute(dir, L"Value", &value);
        if (status != 0) continue;
        if (expanded.size() >= MAX_PATH) {
            LogMessage(kSetupLogWarning, L"The free space location is longer than %d characters and is skipped: %s",
                       static_cast<int>(MAX_PATH - 1), expanded.c_str());
            continue;
        }
        _tagFreeDiskSpaceItem item;
        std::copy(expanded.begin(), expanded.end(), item.root);
        if (!PathStripToRootW(item.root)) continue;
        item.required = ToUnsigned64(value);
        const std::wstring root = item.root;
        bool merged = false;
        for (_tagFreeDiskSpaceItem& existing : items) {
            const std::wstring have = existing.root;
            if (have.size() >= root.size() && plat::EqualsNoCase(have.substr(0, root.size()), root)) {
                existing.required += item.required;
                merged = true;
                break;
            }
        }
        if (!merged) items.push_back(item);
    }
    return static_cast<DWORD>(status);
}

int CDispspaceObject::GreaterThan(const std::wstring&) {
    for (const _tagFreeDiskSpaceItem& item : items) {
        uint64_t totalFree = 0;
        if (!GetDiskFreeSpaceExW(item.root, nullptr, nullptr, &totalFree)) continue;
        if ((totalFree >> 20) < item.required) return 0;
    }
    return 1;
}

// ---- Process ----------------------------------------------------------------------------------------

DWORD CProcessObject::Read(xmlNode* element) {
    if (!element) return SI_E_VALUE_ELEMENT;
    std::wstring binaryPath;
    CXmlUtil::GetAttribute(element, L"BinaryPath", &binaryPath);
    ExpandPathMacros(binaryPath, &folder);
    return static_cast<DWORD>(CXmlUtil::GetAttribute(element, L"BinaryName", &name));
}

int CProcessObject::Exists() { return IsProcessRunning(name.c_str(), folder.c_str()) > 0 ? 1 : 0; }

int CProcessObject::Equals(const std::wstring& value) {
    int v = 0;
    if (value.empty() || !ParseDecimal(value, &v)) return 0;
    return IsProcessRunning(name.c_str(), folder.c_str()) == v ? 1 : 0;
}

int CProcessObject::GreaterThan(const std::wstring& value) {
    int v = 0;
    if (value.empty() || !ParseDecimal(value, &v)) return 0;
    return static_cast<uint32_t>(IsProcessRunning(name.c_str(), folder.c_str())) > static_cast<uint32_t>(v) ? 1 : 0;
}

// ---- IntegerObject ------------------------------------------------------------------------------------

DWORD CIntegerObject::Read(xmlNode* element) {
    if (!element) return SI_E_VALUE_ELEMENT;
    std::wstring text;
    if (int rc = CXmlUtil::GetText(element, &text)) return static_cast<DWORD>(rc);
    present = !text.empty() && ParseDecimal(text, &value);
    if (!present) value = 0;
    return 0;
}

int CIntegerObject::Equals(const std::wstring& v) { return v.empty() ? 0 : (StrToInt(v) == value ? 1 : 0); }
int CIntegerObject::GreaterThan(const std::wstring& v) { return v.empty() ? 0 : (value > StrToInt(v) ? 1 : 0); }

// ---- RegKeyValue --------------------------------------------------------------------------------------

HKEY ParseRegistryRoot(const std::wstring& name) {
    if (plat::EqualsNoCase(name, L"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    if (plat::EqualsNoCase(name, L"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
    if (plat::EqualsNoCase(name, L"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
    if (plat::EqualsNoCase(name, L"HKEY_USERS")) return HKEY_USERS;
    // HKEY_CURRENT_CONFIG: a hive this store does not keep; the open fails.
    return nullptr;
}

DWORD CRegKeyValueObject::Read(xmlNode* element) {
    if (!element) return SI_E_VALUE_ELEMENT;
    if (int rc = CXmlUtil::GetAttribute(element, L"Location", &location)) return static_cast<DWORD>(rc);
    location = TrimChars(location, L" \t\r\n");
    const int nativeStatus = CXmlUtil::GetAttribute(element, L"Native", &native);
    std::wstring type;
    numberMode = CXmlUtil::GetAttribute(element, L"ValueType", &type) == 0 && plat::EqualsNoCase(type, L"REG_DWORD");
    return static_cast<DWORD>(nativeStatus);
}

bool CRegKeyValueObject::SplitLocation(HKEY* root, std::wstring* keyPath, std::wstring* valueName) const {
    const size_t first = location.find(L'\\'), last = location.rfind(L'\\');
    if (first == std::wstring::npos || first < 1 || last < 1 || first >= last) return false;
    const wchar_t* blanks = L" \t\r\n";
    *root = ParseRegistryRoot(TrimChars(location.substr(0, first), blanks));
    *keyPath = TrimChars(location.substr(first + 1, last - first - 1), blanks);
    *valueName = TrimChars(location.substr(last + 1), blanks);
    return true;
}

bool CRegKeyValueObject::QueryValue(std::wstring* text) const {
    HKEY root = nullptr;
    std::wstring keyPath, valueName;
    if (!SplitLocation(&root, &keyPath, &valueName) || !root) return false;
    DWORD access = KEY_READ;
    if (Is64BitWindows()) access |= plat::EqualsNoCase(native, L"false") ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    plat::RegKey key;
    if (key.Open(root, keyPath, access) != 0) return false;
    BYTE buffer[520] = {};
    DWORD size = sizeof buffer;
    const LSTATUS rc = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, buffer, &size);
    if (rc != 0) return false;
    // Read as a NUL-terminated wide string, never past the 520 bytes.
    text->clear();
    for (DWORD i = 0; i + 1 < sizeof buffer && i < size; i += 2) {
        const wchar_t c = static_cast<wchar_t>(plat::LoadLe<uint16_t>(&buffer[i]));
        if (c == L'\0') break;
        text->push_back(c);
    }
    return true;
}

int CRegKeyValueObject::Exists() {
    std::wstring data;
    return QueryValue(&data) ? 1 : 0;
}

int CRegKeyValueObject::Equals(const std::wstring& value) {
    std::wstring data;
    if (!QueryValue(&data)) return 1;
    if (numberMode) return StrToInt(value) == StrToInt(data) ? 1 : 0;
    return plat::EqualsNoCase(data, value) ? 1 : 0;
}

int CRegKeyValueObject::GreaterThan(const std::wstring& value) {
    std::wstring data;
    if (!QueryValue(&data)) return 0;
    if (numberMode) return StrToInt(data) > StrToInt(value) ? 1 : 0;
    return plat::CompareNoCase(data, value) > 0 ? 1 : 0;
}
