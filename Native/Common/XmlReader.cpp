#include "XmlReader.h"

#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "SysFacts.h"
#include "Text.h"
#include "Xml.h"

// The engine once ran these readers over the operating system's own XML
// libraries and had to load them, start COM and repair a missing registration
// first; the parser here is linked in and needs none of that.

namespace _XXNODE {

namespace {

// Parsing follows plat::xml's rules (no network, no DTD loading, no entity
// expansion, the parser's own limits in force, nothing printed); the readers
// only ever answer null. A document type is left out, not refused.
using plat::xml::FromXml;

bool PreservesSpace(const CXXmlNode* node) {
    return plat::EqualsNoCase(node->GetAttr(L"xml:space", std::wstring()), L"preserve");
}

// Reads a file through the files layer (so Windows paths map as everywhere in
// the engine); false when it cannot be read or is too large for the parser.
bool ReadInput(const std::wstring& path, std::string* bytes) {
    return plat::xml::ReadBounded(path, static_cast<uint64_t>(INT_MAX), bytes) == ERROR_SUCCESS;
}

}  // namespace

// ---- LoadString's hand-over ----------------------------------------------------------

std::wstring DeclaredEncoding(const std::wstring& text) {
    const wchar_t* const kSpaces = L" \t\r\n";
    const size_t first = text.find_first_not_of(kSpaces);
    if (first == std::wstring::npos) return std::wstring();
    const size_t last = text.find_last_not_of(kSpaces);
    const std::wstring trimmed = text.substr(first, last - first + 1);
    if (trimmed.compare(0, 2, L"<?") != 0) return std::wstring();
    const size_t close = trimmed.find(L"?>", 1);
    if (close == std::wstring::npos) return std::wstring();
    const std::wstring decl = plat::ToUpper(trimmed.substr(0, close + 2));
    const size_t key = decl.find(L"ENCODING");
    if (key == std::wstring::npos || key >= close) return std::wstring();
    const size_t open = decl.find(L'"', key);
    if (open == std::wstring::npos || open >= close) return std::wstring();
    const size_t end = decl.find(L'"', open + 1);
    if (end == std::wstring::npos || end >= close) return std::wstring();
    std::wstring value = decl.substr(open + 1, end - open - 1);
    const wchar_t* const kStrip = L"\" ";
    const size_t vFirst = value.find_first_not_of(kStrip);
    if (vFirst == std::wstring::npos) return std::wstring();
    value = value.substr(vFirst, value.find_last_not_of(kStrip) - vFirst + 1);
    return value;
}

StringInput PrepareStringInput(const std::wstring& text) {
    if (DeclaredEncoding(text) == L"UTF-8") return StringInput{plat::ToUtf8(text), "UTF-8"};
    return StringInput{plat::ToUtf16LeBytes(text), "UTF-16LE"};
}

// ---- Pull reader ----------------------------------------------------------------------

_XmlLiteReader::~_XmlLiteReader() {
    if (m_reader) xmlFreeTextReader(m_reader);
}

CXXmlNode* _XmlReader::LoadFile(const std::wstring& path) {
    try {
        std::string bytes;
        if (!ReadInput(path, &bytes)) return nullptr;
        return Load(bytes.data(), bytes.size(), nullptr, 0);
    } catch (const std::exception&) {
        return nullptr;
    }
}

CXXmlNode* _XmlReader::LoadString(const std::wstring& text) {
    if (text.empty()) return nullptr;
    try {
        const StringInput input = PrepareStringInput(text);
        // The text is already decoded: whatever its declaration names, these
        // bytes are in the encoding given here.
        return Load(input.bytes.data(), input.bytes.size(), input.encoding, XML_PARSE_IGNORE_ENC);
    } catch (const std::exception&) {
        return nullptr;
    }
}

CXXmlNode* _XmlLiteReader::Load(const char* bytes, size_t size, const char* encoding, int extraOptions) {
    // One parser per input; the reader object lives only while it is read.
    // Any fatal parser error marks the input as unusable. Namespace errors (an
    // undeclared prefix) are not fatal: such names are read as written.
    bool failed = false;
    m_reader = plat::xml::NewSafeReader(std::string_view(bytes, size), encoding, extraOptions, &failed);
    if (!m_reader) return nullptr;
    CXXmlNode* root = nullptr;
    try {
        root = BuildTree(failed);
    } catch (const std::exception&) {
        root = nullptr;  // BuildTree's own tree is freed as the exception leaves it
    }
    xmlFreeTextReader(m_reader);
    m_reader = nullptr;
    return root;
}

CXXmlNode* _XmlLiteReader::BuildTree(const bool& failed) {
    std::unique_ptr<CXXmlNode> root;
    // The open elements by depth; null marks an element left out (with everything in it).
    std::vector<CXXmlNode*> open;
    CXXmlNode* current = nullptr;
    bool done = false;
    for (;;) {
        const int rc = xmlTextReaderRead(m_reader);
        if (rc < 0 || failed) return nullptr;
        if (rc == 0) break;
        // After the root's end only the rest of the input is checked.
        if (done) continue;
        switch (xmlTextReaderNodeType(m_reader)) {
            case XML_READER_TYPE_ELEMENT: {
                const int depth = xmlTextReaderDepth(m_reader);
                const xmlChar* name = xmlTextReaderConstName(m_reader);
                if (!name || depth < 0 || static_cast<size_t>(depth) > open.size()) return nullptr;
                if (depth == 0 && root) return nullptr;  // a second root
                CXXmlNode* parent = depth > 0 ? open[depth - 1] : nullptr;
                CXXmlNode* node = nullptr;
                if (depth == 0 || parent) {
                    const std::wstring qname = FromXml(name);
                    node = CXXmlNode::Create(qname);
                    if (!node && CXXmlNode::IsValidElementName(qname)) return nullptr;  // out of memory
                    if (node && parent)
                        parent->InsertNode(node, CXXmlNode::kLastChild);
                    else if (node)
                        root.reset(node);
                }
                if (static_cast<size_t>(depth) == open.size())
                    open.push_back(node);
                else
                    open[depth] = node;
                current = node;
                if (node && xmlTextReaderMoveToFirstAttribute(m_reader) == 1) {
                    do {
                        if (xmlTextReaderIsDefault(m_reader) == 1) continue;
                        node->SetAttr(FromXml(xmlTextReaderConstName(m_reader)),
                                      FromXml(xmlTextReaderConstValue(m_reader)));
                    } while (xmlTextReaderMoveToNextAttribute(m_reader) == 1);
                    xmlTextReaderMoveToElement(m_reader);
                }
                break;
            }
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
                if (current) current->SetValue(FromXml(xmlTextReaderConstValue(m_reader)));
                break;
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                if (current && PreservesSpace(current)) current->SetValue(FromXml(xmlTextReaderConstValue(m_reader)));
                break;
            case XML_READER_TYPE_END_ELEMENT:
                if (xmlTextReaderDepth(m_reader) == 0) done = true;
                current = nullptr;
                break;
            default:
                break;  // comments, processing instructions, document type, entity references
        }
    }
    if (failed || xmlTextReaderReadState(m_reader) == XML_TEXTREADER_MODE_ERROR) return nullptr;
    return root.release();
}

// ---- Document reader -----------------------------------------------------------------

namespace {

// True when white space alone is kept as the value of node: the nearest
// xml:space on the node or its ancestors says "preserve".
bool PreservesSpaceInScope(const CXXmlNode* node) {
    for (; node; node = node->GetNode(CXXmlNode::kParent)) {
        const std::wstring space = node->GetAttr(L"xml:space", std::wstring());
        if (!space.empty()) return plat::EqualsNoCase(space, L"preserve");
    }
    return false;
}

// Fills node from el and builds el's child elements below it.
void FillElement(xmlDoc* doc, xmlNode* el, CXXmlNode* node) {
    // A name the tree does not accept leaves the node in place with an empty name.
    node->SetName(plat::xml::QualifiedName(el->ns, el->name));

    for (xmlNs* ns = el->nsDef; ns; ns = ns->next) {
        const std::wstring name = ns->prefix ? L"xmlns:" + FromXml(ns->prefix) : std::wstring(L"xmlns");
        node->SetAttr(name, std::wstring());
        node->SetAttr(name, FromXml(ns->href));
    }
    for (xmlAttr* attr = el->properties; attr; attr = attr->next) {
        const std::wstring name = plat::xml::QualifiedName(attr->ns, attr->name);
        node->SetAttr(name, std::wstring());
        if (xmlChar* value = xmlNodeListGetString(doc, attr->children, 1)) {
            plat::xml::CharPtr owner(value);
            node->SetAttr(name, FromXml(value));
        }
    }

    for (xmlNode* child = el->children; child; child = child->next) {
        switch (child->type) {
            case XML_TEXT_NODE:
                // Text between markup that is white space alone is not kept
                // unless xml:space asks for it.
                if (plat::xml::IsXmlSpaceOnly(child->content) && !PreservesSpaceInScope(node)) break;
                node->SetValue(FromXml(child->content));
                break;
            case XML_CDATA_SECTION_NODE:
                node->SetValue(FromXml(child->content));
                break;
            case XML_ELEMENT_NODE: {
                if (!child->name) break;
                auto* sub = new CXXmlNode();
                node->InsertNode(sub, CXXmlNode::kLastChild);  // owned by the tree from here on
                FillElement(doc, child, sub);
                break;
            }
            default:
                break;  // comments, processing instructions, entity references
        }
    }
}

}  // namespace

CXXmlNode* _XmlMSReader::Load(const char* bytes, size_t size, const char* encoding, int extraOptions) {
    plat::xml::ParseSettings settings;
    settings.extraOptions = extraOptions;
    settings.encoding = encoding;
    settings.keepBlankText = true;
    settings.refuseDocumentType = false;
    plat::xml::SafeParser parser;
    plat::xml::DocPtr doc;
    if (parser.Parse(std::string_view(bytes, size), settings, &doc) != plat::xml::ParseResult::kDocument)
        return nullptr;

    xmlNode* rootEl = doc->children;
    while (rootEl && rootEl->type != XML_ELEMENT_NODE) rootEl = rootEl->next;
    if (!rootEl || !rootEl->name) return nullptr;
    auto root = std::make_unique<CXXmlNode>();
    FillElement(doc.get(), rootEl, root.get());  // the callers catch; the tree and document free themselves
    return root.release();
}

// ---- Choice of reader ---------------------------------------------------------------------

_XmlReader* CreateReaderForOs(DWORD majorVersion) {
    if (majorVersion >= 6) return new (std::nothrow) _XmlLiteReader();
    return new (std::nothrow) _XmlMSReader();
}

namespace {

// The running system's major version; 0 when it cannot be read.
DWORD RunningOsMajorVersion() {
    const CWinVer version;
    const int major = version.GetMajorVersion();
    return major > 0 ? static_cast<DWORD>(major) : 0;
}

}  // namespace

}  // namespace _XXNODE

CXXmlNode* XmlLoadFile(const std::wstring& path) {
    std::unique_ptr<_XXNODE::_XmlReader> reader(_XXNODE::CreateReaderForOs(_XXNODE::RunningOsMajorVersion()));
    return reader ? reader->LoadFile(path) : nullptr;
}

CXXmlNode* XmlLoadString(const std::wstring& text) {
    std::unique_ptr<_XXNODE::_XmlReader> reader(_XXNODE::CreateReaderForOs(_XXNODE::RunningOsMajorVersion()));
    return reader ? reader->LoadString(text) : nullptr;
}
