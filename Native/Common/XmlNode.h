// The engine's in-memory XML tree: elements with a name, one text value and a
// set of attributes, linked to their parent, siblings and first child. The
// writer turns a tree into indented XML text (CR LF line breaks, tab indents)
// and a UTF-8 file; the readers in XmlReader.h build trees from files and text.
//
// The tree holds elements only. An element is written either with its children
// or with its text value, never both.
//
// A tree is not guarded: one thread at a time works on one tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "WinTypes.h"

// The last name rejection of this library: -100 after an element name,
// -101 after an attribute name. Nothing clears it. Process-wide and unguarded;
// hidden so that each engine library that compiles this code in keeps its own.
constexpr int32_t XML_ERR_BAD_ELEMENT_NAME = -100;
constexpr int32_t XML_ERR_BAD_ATTRIBUTE_NAME = -101;
[[gnu::visibility("hidden")]] extern int32_t XmlLastError;

class CXXmlNode {
public:
    // Relations of GetNode and InsertNode.
    static constexpr int kFirstChild = 0;
    static constexpr int kLastChild = 1;
    static constexpr int kNextSibling = 2;
    static constexpr int kPrevSibling = 3;
    static constexpr int kRoot = 4;    // GetNode only
    static constexpr int kParent = 5;  // GetNode only

    // Takes any name, valid or not; Create checks it.
    explicit CXXmlNode(const std::wstring& name = std::wstring());
    // Deletes the whole subtree (children from the last to the first). Does not
    // unlink this node from its parent or siblings: delete only roots, or
    // subtrees the caller has already detached.
    virtual ~CXXmlNode();

    CXXmlNode(const CXXmlNode&) = delete;
    CXXmlNode& operator=(const CXXmlNode&) = delete;

    // A new unlinked node, or null (XmlLastError -100) when the name is not a
    // valid element name. The empty name is valid.
    static CXXmlNode* Create(const std::wstring& name);

    // Element names: empty, or an ASCII letter followed by letters, digits and
    // "-_:". Attribute names: not empty, an ASCII letter followed by letters,
    // digits and "-_:.".
    static bool IsValidElementName(const std::wstring& name);
    static bool IsValidAttributeName(const std::wstring& name);

    // 1 when the name is valid; else 0, the old name stays and XmlLastError is -100.
    int SetName(const std::wstring& name);
    std::wstring GetName() const { return m_name; }
    std::wstring GetValue() const { return m_value; }
    void SetValue(const std::wstring& value) { m_value = value; }

    // The value of the first attribute (in name order) whose name equals the
    // given one ignoring case; def when there is none or name is empty.
    std::wstring GetAttr(const std::wstring& name, const std::wstring& def) const;
    // The attribute read as a signed decimal number (leading white space and a
    // sign accepted, reading stops at the first other character, out-of-range
    // values saturate, no digits give 0); def when absent or empty.
    int64_t GetAttrInt64(const std::wstring& name, int64_t def) const;
    // GetAttrInt64 with an unsigned 32-bit default; the low 32 bits of the result.
    uint32_t GetAttrInt(const std::wstring& name, uint32_t def) const;

    // 0 (XmlLastError -101) when the name is not a valid attribute name. An
    // attribute whose name equals this one ignoring case gets the new value and
    // keeps its own spelling; else a new attribute is added. 1 on success.
    int SetAttr(const std::wstring& name, const std::wstring& value);
    // The value in decimal. Both return 1, also when SetAttr rejects the name.
    int SetAttrInt64(const std::wstring& name, int64_t value);
    int SetAttrInt(const std::wstring& name, uint32_t value);
    // All attributes, ordered by plain code-unit comparison of their names.
    const std::map<std::wstring, std::wstring>& GetAttrs() const { return m_attrs; }

    // kFirstChild, kLastChild, kNextSibling, kPrevSibling, kRoot (this node when
    // it has no parent) or kParent; null when there is no such node or the
    // relation is unknown.
    CXXmlNode* GetNode(int relation) const;
    // Links node, which must not be in any tree yet, as first or last child of
    // this node, or as its next or previous sibling (those two need this node
    // to have a parent and do nothing otherwise). A null node or another
    // relation does nothing. The tree owns the node afterwards.
    void InsertNode(CXXmlNode* node, int relation);

    // The first child whose name equals name ignoring case, or null.
    CXXmlNode* FindChild(const std::wstring& name) const;
    // Appends all children, in order, to list.
    void GetChildren(std::vector<CXXmlNode*>& list) const;

    // This node and its subtree as XML text, without declaration.
    std::wstring GetXml() const;
    // Writes the declaration and GetXml() to path as UTF-8 without byte-order
    // mark, replacing the file. 0 or a Win32 code (87 for an empty path,
    // 0xFFFFFFFF for a short write). The old file stays whole when writing fails.
    DWORD SaveFile(const std::wstring& path) const;

private:
    void AppendXml(std::wstring& out, int level) const;

    std::wstring m_value;
    std::wstring m_name;
    // Names are ASCII (IsValidAttributeName), so std::wstring's order is the
    // plain code-unit order: "B" sorts before "a".
    std::map<std::wstring, std::wstring> m_attrs;
    CXXmlNode* m_parent = nullptr;
    CXXmlNode* m_next = nullptr;
    CXXmlNode* m_prev = nullptr;
    CXXmlNode* m_firstChild = nullptr;
};

// The escaped form of an attribute value or text: the five markup characters
// become entities; characters XML 1.0 cannot carry at all (C0 controls other
// than TAB, LF and CR, U+FFFE, U+FFFF, surrogates) become U+FFFD. Line breaks
// and tabs stay as they are.
std::wstring XmlEscape(const std::wstring& text);
