#include "Utility/RegUtil.h"

#include <memory>
#include <vector>

#include "Errors.h"
#include "Guid.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"

namespace {

// A key's tree as read at one moment.
struct KeyTree {
    struct Value {
        std::wstring name;
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    std::vector<Value> values;
    std::vector<std::pair<std::wstring, std::unique_ptr<KeyTree>>> children;
};

// Reads the tree below key; the subkey holding the marker value (the copy's
// target) is left out. The first failure goes to *first; the read goes on.
void ReadTree(HKEY key, DWORD access, const std::wstring& marker, KeyTree* tree, LSTATUS* first) {
    DWORD subKeys = 0, values = 0;
    if (LSTATUS rc = RegQueryInfoKeyW(key, &subKeys, nullptr, &values, nullptr, nullptr)) {
        if (!*first) *first = rc;
        return;
    }
    for (DWORD i = 0; i < values; ++i) {
        wchar_t name[MAX_PATH + 1];
        DWORD cch = MAX_PATH + 1;
        DWORD type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != 0) continue;
        KeyTree::Value v;
        v.name.assign(name, cch);
        if (!marker.empty() && v.name == marker) continue;
        v.data.resize(size);
        cch = MAX_PATH + 1;
        DWORD got = size;
        if (LSTATUS rc = RegEnumValueW(key, i, name, &cch, nullptr, &v.type, v.data.data(), &got)) {
            if (!*first) *first = rc;
            continue;
        }
        v.data.resize(got);
        tree->values.push_back(std::move(v));
    }
    for (DWORD i = 0; i < subKeys; ++i) {
        wchar_t name[MAX_PATH + 1];
        DWORD cch = MAX_PATH + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) continue;
        const std::wstring childName(name, cch);
        plat::RegKey child;
        if (LSTATUS rc = child.Open(key, childName, access | KEY_READ)) {
            if (!*first) *first = rc;
            continue;
        }
        DWORD type = 0, size = 0;
        const bool isTarget =
            !marker.empty() && RegQueryValueExW(child.get(), marker.c_str(), nullptr, &type, nullptr, &size) == 0;
        if (!isTarget) {
            auto sub = std::make_unique<KeyTree>();
            ReadTree(child.get(), access, marker, sub.get(), first);
            tree->children.emplace_back(childName, std::move(sub));
        }
    }
}

void WriteTree(HKEY target, DWORD access, const KeyTree& tree, LSTATUS* first) {
    for (const auto& [name, sub] : tree.children) {
        plat::RegKey child;
        if (LSTATUS rc = child.Create(target, name, access | KEY_WRITE)) {
            if (!*first) *first = rc;
            continue;
        }
        WriteTree(child.get(), access, *sub, first);
    }
    for (const KeyTree::Value& v : tree.values)
        if (LSTATUS rc =
                RegSetValueExW(target, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())))
            if (!*first) *first = rc;
}

}  // namespace

DWORD InstallerView(DWORD access) {
    if (access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) return access;
    return Is64BitWindows() ? access | KEY_WOW64_32KEY : access;
}

LSTATUS CRegUtil::CreateKey(HKEY root, const std::wstring& path, DWORD access) {
    if (!root || path.empty()) return ERROR_INVALID_PARAMETER;
    // Looked for in the view the key is to be made in: one that exists only
    // in the other view is still created.
    const DWORD view = access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (plat::RegKey existing; existing.Open(root, path, InstallerView(view | KEY_READ | KEY_WRITE)) == 0) return 0;
    const size_t slash = path.find(L'\\');
    if (slash != std::wstring::npos) {
        const std::wstring first = path.substr(0, slash);
        const std::wstring rest = TrimChars(path.substr(slash), L"\\");
        plat::RegKey created;
        if (LSTATUS rc = created.Create(root, first, InstallerView(access))) return rc;
        return rest.empty() ? 0 : CreateKey(created.get(), rest, access);
    }
    plat::RegKey created;
    return created.Create(root, path, InstallerView(access));
}

LSTATUS CRegUtil::DeleteKeyTree(HKEY root, const std::wstring& path, bool view64) {
    if (!root || path.empty()) return ERROR_INVALID_PARAMETER;
    const bool wow = Is64BitWindows();
    const DWORD access = KEY_ALL_ACCESS | (wow ? (view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY) : 0);
    {
        plat::RegKey key;
        if (LSTATUS rc = key.Open(root, path, access)) return rc;
        for (;;) {
            wchar_t name[1024];
            DWORD cch = 1024;
            if (RegEnumKeyExW(key.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
            if (LSTATUS rc = DeleteKeyTree(key.get(), std::wstring(name, cch), view64)) return rc;
        }
    }
    return wow ? DeleteKeyInView(root, path, access) : RegDeleteKeyW(root, path.c_str());
}

LSTATUS CRegUtil::DeleteKeyInView(HKEY root, const std::wstring& path, DWORD access) {
    return RegDeleteKeyExW(root, path.c_str(), access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), 0);
}

LSTATUS CRegUtil::CopyKey(HKEY source, DWORD sourceAccess, HKEY target, DWORD targetAccess) {
    if (!source || !target) return ERROR_INVALID_PARAMETER;
    // The target is marked for the moment of the read, so that a target lying
    // inside the source is recognised and not copied into itself.
    const std::wstring marker = L"~copy-target-" + plat::GuidToText(plat::NewGuid());
    const DWORD one = 1;
    const bool marked =
        RegSetValueExW(target, marker.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) == 0;
    LSTATUS first = 0;
    KeyTree tree;
    ReadTree(source, sourceAccess, marked ? marker : std::wstring(), &tree, &first);
    if (marked) RegDeleteValueW(target, marker.c_str());
    WriteTree(target, targetAccess, tree, &first);
    return first;
}

LSTATUS CRegUtil::CopyValue(HKEY source, HKEY target, const wchar_t* name, const wchar_t* newName) {
    if (!source || !target || !name || !*name) return ERROR_INVALID_PARAMETER;
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(source, name, nullptr, &type, nullptr, &size);
    if (rc && rc != ERROR_MORE_DATA) return rc;
    std::vector<BYTE> data(size);
    rc = RegQueryValueExW(source, name, nullptr, &type, data.data(), &size);
    if (rc) return rc;
    return RegSetValueExW(target, newName && *newName ? newName : name, 0, type, data.data(), size);
}

LSTATUS CRegUtil::QueryValue(DWORD access, const std::wstring& text, HKEY root, BYTE* data, DWORD* size) {
    if (text.empty()) return ERROR_INVALID_PARAMETER;
    const std::wstring t = TrimChars(text, L"\\ ");
    const size_t slash = t.rfind(L'\\');
    if (slash == std::wstring::npos) return RegQueryValueExW(root, t.c_str(), nullptr, nullptr, data, size);
    const std::wstring valueName = TrimChars(t.substr(slash + 1), L"\\ ");
    const std::wstring keyPath = t.substr(0, slash);
    plat::RegKey key;
    if (LSTATUS rc = key.Open(root, keyPath, InstallerView(access | KEY_READ))) return rc;
    return RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, data, size);
}
