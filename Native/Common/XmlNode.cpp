#include "XmlNode.h"

#include <climits>
#include <memory>
#include <new>

#include "Errors.h"
#include "Files.h"
#include "Process.h"
#include "Text.h"

[[gnu::visibility("hidden")]] int32_t XmlLastError = 0;

namespace {

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

bool IsNameChar(wchar_t c, bool allowDot) {
    return IsAsciiLetter(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' || c == L':' ||
           (allowDot && c == L'.');
}

bool IsValidName(const std::wstring& name, bool allowDot) {
    if (!IsAsciiLetter(name[0])) return false;
    for (wchar_t c : name)
        if (!IsNameChar(c, allowDot)) return false;
    return true;
}

// XML 1.0 Char production.
bool IsXmlChar(wchar_t wc) {
    const auto c = static_cast<uint32_t>(wc);  // NOLINT(bugprone-signed-char-misuse): a code point, not a byte
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsXmlWhiteSpaceOnly(const std::wstring& text) {
    for (wchar_t c : text)
        if (c != L' ' && c != L'\r' && c != L'\n' && c != L'\t') return false;
    return true;
}

// _wtoi64: white space, a sign, decimal digits up to the first other character;
// out-of-range values saturate.
int64_t ParseInt64(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    // Accumulate as a negative number so INT64_MIN is reachable.
    int64_t acc = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const int digit = text[i] - L'0';
        if (overflow) continue;
        if (acc < (INT64_MIN + digit) / 10) {
            overflow = true;
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (overflow) return negative ? INT64_MIN : INT64_MAX;
    if (negative) return acc;
    return acc == INT64_MIN ? INT64_MAX : -acc;
}

const wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

}  // namespace

std::wstring XmlEscape(const std::wstring& text) {
    // The characters markup gives a meaning to, and what stands for each.
    struct Entity {
        wchar_t c;
        const wchar_t* text;
    };
    static constexpr Entity kEntities[] = {
        {L'&', L"&amp;"}, {L'<', L"&lt;"}, {L'>', L"&gt;"}, {L'\'', L"&apos;"}, {L'"', L"&quot;"},
    };
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const Entity* entity = nullptr;
        for (const Entity& e : kEntities)
            if (e.c == c) entity = &e;
        if (entity)
            out += entity->text;
        else
            // XML 1.0 has no way at all to carry these (not even as character
            // references); written raw they would make the whole file unreadable.
            out.push_back(IsXmlChar(c) ? c : static_cast<wchar_t>(0xFFFD));
    }
    return out;
}

// ---- Tree ------------------------------------------------------------------------

CXXmlNode::CXXmlNode(const std::wstring& name) : m_name(name) {}

CXXmlNode::~CXXmlNode() {
    CXXmlNode* child = GetNode(kLastChild);
    while (child) {
        CXXmlNode* prev = child->m_prev;
        delete child;
        child = prev;
    }
}

bool CXXmlNode::IsValidElementName(const std::wstring& name) { return name.empty() || IsValidName(name, false); }

bool CXXmlNode::IsValidAttributeName(const std::wstring& name) { return !name.empty() && IsValidName(name, true); }

CXXmlNode* CXXmlNode::Create(const std::wstring& name) {
    if (!IsValidElementName(name)) {
        XmlLastError = XML_ERR_BAD_ELEMENT_NAME;
        return nullptr;
    }
    return new (std::nothrow) CXXmlNode(name);
}

int CXXmlNode::SetName(const std::wstring& name) {
    if (!IsValidElementName(name)) {
        XmlLastError = XML_ERR_BAD_ELEMENT_NAME;
        return 0;
    }
    m_name = name;
    return 1;
}

std::wstring CXXmlNode::GetAttr(const std::wstring& name, const std::wstring& def) const {
    if (name.empty()) return def;
    for (const auto& [key, value] : m_attrs)
        if (plat::EqualsNoCase(key, name)) return value;
    return def;
}

int64_t CXXmlNode::GetAttrInt64(const std::wstring& name, int64_t def) const {
    const std::wstring text = GetAttr(name, std::wstring());
    return text.empty() ? def : ParseInt64(text);
}

uint32_t CXXmlNode::GetAttrInt(const std::wstring& name, uint32_t def) const {
    return static_cast<uint32_t>(GetAttrInt64(name, static_cast<int64_t>(def)));
}

int CXXmlNode::SetAttr(const std::wstring& name, const std::wstring& value) {
    if (!IsValidAttributeName(name)) {
        XmlLastError = XML_ERR_BAD_ATTRIBUTE_NAME;
        return 0;
    }
    for (auto& [key, old] : m_attrs) {
        if (plat::EqualsNoCase(key, name)) {
            old = value;
            return 1;
        }
    }
    m_attrs.emplace(name, value);
    return 1;
}

int CXXmlNode::SetAttrInt64(const std::wstring& name, int64_t value) {
    SetAttr(name, std::to_wstring(value));
    return 1;
}

int CXXmlNode::SetAttrInt(const std::wstring& name, uint32_t value) {
    return SetAttrInt64(name, static_cast<int64_t>(value));
}

CXXmlNode* CXXmlNode::GetNode(int relation) const {
    switch (relation) {
        case kFirstChild:
            return m_firstChild;
        case kLastChild: {
            CXXmlNode* last = m_firstChild;
            while (last && last->m_next) last = last->m_next;
            return last;
        }
        case kNextSibling:
            return m_next;
        case kPrevSibling:
            return m_prev;
        case kRoot: {
            const CXXmlNode* top = this;
            while (top->m_parent) top = top->m_parent;
            return const_cast<CXXmlNode*>(top);
        }
        case kParent:
            return m_parent;
        default:
            return nullptr;
    }
}

void CXXmlNode::InsertNode(CXXmlNode* node, int relation) {
    if (!node) return;
    // Where the node goes: under parent, between prev and next (null at an end).
    CXXmlNode* parent = nullptr;
    CXXmlNode* prev = nullptr;
    CXXmlNode* next = nullptr;
    switch (relation) {
        case kFirstChild:
            parent = this;
            next = m_firstChild;
            break;
        case kLastChild:
            parent = this;
            prev = GetNode(kLastChild);
            break;
        case kNextSibling:
            parent = m_parent;
            prev = this;
            next = m_next;
            break;
        case kPrevSibling:
            parent = m_parent;
            prev = m_prev;
            next = this;
            break;
        default:
            return;
    }
    if (!parent) return;  // the top node has no siblings
    node->m_parent = parent;
    node->m_prev = prev;
    node->m_next = next;
    if (prev)
        prev->m_next = node;
    else
        parent->m_firstChild = node;
    if (next) next->m_prev = node;
}

CXXmlNode* CXXmlNode::FindChild(const std::wstring& name) const {
    for (CXXmlNode* child = m_firstChild; child; child = child->m_next)
        if (plat::EqualsNoCase(child->m_name, name)) return child;
    return nullptr;
}

void CXXmlNode::GetChildren(std::vector<CXXmlNode*>& list) const {
    for (CXXmlNode* child = m_firstChild; child; child = child->m_next) list.push_back(child);
}

// ---- Writer ----------------------------------------------------------------------

std::wstring CXXmlNode::GetXml() const {
    std::wstring out;
    AppendXml(out, 0);
    return out;
}

void CXXmlNode::AppendXml(std::wstring& out, int level) const {
    const std::wstring indent(static_cast<size_t>(level), L'\t');
    out += indent;
    out += L'<';
    out += m_name;
    // Readers drop white space between markup unless told to keep it. A node
    // that already carries its own xml:space (a tree read from such a file)
    // must not get a second one: a repeated attribute makes the file unreadable.
    if (!m_value.empty() && IsXmlWhiteSpaceOnly(m_value) && m_attrs.find(L"xml:space") == m_attrs.end())
        out += L" xml:space=\"preserve\"";
    for (const auto& [key, value] : m_attrs) {
        out += L' ';
        out += key;
        out += L"=\"";
        out += XmlEscape(value);
        out += L'"';
    }
    if (m_firstChild) {
        out += L'>';
        for (const CXXmlNode* child = m_firstChild; child; child = child->m_next) {
            out += L"\r\n";
            child->AppendXml(out, level + 1);
        }
        out += L"\r\n";
        out += indent;
        out += L"</";
        out += m_name;
        out += L'>';
    } else if (!m_value.empty()) {
        out += L'>';
        out += XmlEscape(m_value);
        out += L"</";
        out += m_name;
        out += L'>';
    } else {
        out += L"/>";
    }
}

DWORD CXXmlNode::SaveFile(const std::wstring& path) const {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    try {
        bytes = plat::ToUtf8(kDeclaration + GetXml());
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    // Creating over a read-only file or a folder is refused, as a direct create would be.
    plat::FileInfo info;
    if (plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS &&
        (info.IsDirectory() || (info.attributes & FILE_ATTRIBUTE_READONLY)))
        return ERROR_ACCESS_DENIED;

    // The new content replaces the file only once it is complete and flushed:
    // these files are marks and transaction records, and a crash or a full
    // disk must not leave a torn one behind.
    return plat::WriteFileAtomic(path, bytes);
}
