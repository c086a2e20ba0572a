// XmlParseLib on libxml2 (see XmlParseLib.h for the file form and its limits).

#include "XmlParseLib.h"

#include <exception>
#include <memory>
#include <new>
#include <set>

#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace {

using plat::xml::Check;
using plat::xml::DocPtr;
using plat::xml::FromXml;
using plat::xml::QualifiedName;
using plat::xml::X;

// ---- Reading ------------------------------------------------------------------------------

// The document, or null when the bytes are not well-formed XML or declare a
// document type (our files never carry one, and it is the only way to declare
// entities or name an external subset). Parsed by plat::xml's rules.
DocPtr ParseSafe(const std::string& bytes, int extraOptions) {
    plat::xml::ParseSettings settings;
    settings.extraOptions = extraOptions;
    plat::xml::SafeParser parser;
    DocPtr doc;
    const plat::xml::ParseResult result = parser.Parse(bytes, settings, &doc);
    if (result == plat::xml::ParseResult::kNoMemory) throw std::bad_alloc();
    return doc;
}

void BuildTree(const xmlNode* n, XmlParserNode& out) {
    out.Name = QualifiedName(n->ns, n->name);
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        plat::xml::CharPtr value(xmlNodeListGetString(n->doc, a->children, 1));
        out.Attributes.emplace_back(QualifiedName(a->ns, a->name), FromXml(value.get()));
    }
    bool hasElements = false;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) hasElements = true;
    std::string text;
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            out.Children.emplace_back();
            BuildTree(c, out.Children.back());
        } else if (c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) text += reinterpret_cast<const char*>(c->content);
        } else if (c->type == XML_TEXT_NODE) {
            // Between child elements, white space is the writer's layout.
            if (c->content && !(hasElements && plat::xml::IsXmlSpaceOnly(c->content)))
                text += reinterpret_cast<const char*>(c->content);
        }
    }
    out.Value = plat::FromUtf8(text);
}

DWORD ParseBytes(const std::string& bytes, int extraOptions, const std::wstring& rootName, XmlParserNode& root) {
    DocPtr doc = ParseSafe(bytes, extraOptions);
    if (!doc) return ERROR_INVALID_DATA;
    const xmlNode* top = xmlDocGetRootElement(doc.get());
    if (!top) return ERROR_INVALID_DATA;
    XmlParserNode tree;
    BuildTree(top, tree);
    if (!rootName.empty() && !plat::EqualsNoCase(tree.Name, rootName)) return ERROR_INVALID_DATA;
    root = std::move(tree);
    return ERROR_SUCCESS;
}

// ---- Writing ------------------------------------------------------------------------------

// Refused trees end the build; the caller answers ERROR_INVALID_DATA.
struct BadTree : std::exception {
    const char* what() const noexcept override { return "the tree cannot be written"; }
};

// A name the file form can carry: an XML name without a namespace prefix.
std::string CheckedName(const std::wstring& name) {
    if (name.empty()) throw BadTree();
    std::string utf8 = plat::ToUtf8(name);
    if (utf8.find('\0') != std::string::npos || xmlValidateNCName(X(utf8.c_str()), 0) != 0) throw BadTree();
    return utf8;
}

xmlNode* BuildNode(xmlDoc* doc, const XmlParserNode& n, size_t depth) {
    if (depth > kMaxXmlParseDepth) throw BadTree();
    const std::string name = CheckedName(n.Name);
    xmlNode* node = Check(xmlNewDocNode(doc, nullptr, X(name.c_str()), nullptr));
    // Owned by the caller only once linked; until then free it on every way out.
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> guard(node, xmlFreeNode);
    std::set<std::string> seen;
    for (const auto& [attrName, attrValue] : n.Attributes) {
        const std::string an = CheckedName(attrName);
        if (!seen.insert(an).second) throw BadTree();
        plat::xml::AddAttribute(node, an.c_str(), attrValue);
    }
    if (!n.Value.empty()) {
        const std::string text = plat::xml::XmlUtf8(n.Value);
        // White space alone beside child elements would read back as layout.
        xmlNode* t = (!n.Children.empty() && plat::xml::IsXmlSpaceOnly(X(text.c_str())))
                         ? Check(xmlNewCDataBlock(doc, X(text.c_str()), static_cast<int>(text.size())))
                         : Check(xmlNewDocText(doc, X(text.c_str())));
        if (!xmlAddChild(node, t)) {
            xmlFreeNode(t);
            throw std::bad_alloc();
        }
    }
    for (const XmlParserNode& c : n.Children) {
        xmlNode* child = BuildNode(doc, c, depth + 1);
        if (!xmlAddChild(node, child)) {
            xmlFreeNode(child);
            throw std::bad_alloc();
        }
    }
    return guard.release();
}

// The file's bytes for a tree; throws BadTree or std::bad_alloc.
std::string Serialize(const XmlParserNode& root) {
    plat::xml::InitParser();
    DocPtr doc(Check(xmlNewDoc(X("1.0"))));
    xmlDocSetRootElement(doc.get(), BuildNode(doc.get(), root, 1));
    return plat::xml::DumpDocument(doc.get());
}

// ---- The parser -------------------------------------------------------------------------------

// A failure of the parser's calls: ERROR_INVALID_DATA for a tree that cannot
// be written, ERROR_NOT_ENOUGH_MEMORY for a failed allocation, else
// ERROR_GEN_FAILURE.
DWORD Failed(const plat::ExportEscape& escape) noexcept {
    if (dynamic_cast<const BadTree*>(escape.exception)) return ERROR_INVALID_DATA;
    return escape.noMemory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
}

class CXmlParser final : public IXmlParser {
public:
    DWORD Open(const std::wstring& path) override {
        return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> DWORD {
            if (path.empty()) return ERROR_INVALID_PARAMETER;
            m_path = path;
            m_open = true;
            return ERROR_SUCCESS;
        });
    }

    DWORD Close() override {
        m_open = false;
        m_path.clear();
        m_hasRoot = false;
        m_root = XmlParserNode();
        return ERROR_SUCCESS;
    }

    void Release() override { delete this; }

    DWORD SetRoot(const XmlParserNode& root) override {
        return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> DWORD {
            m_root = root;
            m_hasRoot = true;
            return ERROR_SUCCESS;
        });
    }

    DWORD Parse(const std::wstring& rootName, XmlParserNode& root) override {
        return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> DWORD {
            if (!m_open) return ERROR_INVALID_HANDLE;
            std::string bytes;
            const DWORD rc = plat::xml::ReadBounded(m_path, kMaxXmlParseFileSize, &bytes);
            if (rc) return rc;
            return ParseBytes(bytes, 0, rootName, root);
        });
    }

    DWORD ParseText(const std::wstring& text, const std::wstring& rootName, XmlParserNode& root) override {
        return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> DWORD {
            const std::string bytes = plat::ToUtf8(text);
            if (bytes.size() > kMaxXmlParseFileSize) return ERROR_FILE_TOO_LARGE;
            // The text is already decoded: an encoding it declares no longer applies.
            return ParseBytes(bytes, XML_PARSE_IGNORE_ENC, rootName, root);
        });
    }

    DWORD GetXmlText(std::wstring& text) override {
        return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> DWORD {
            if (!m_hasRoot) return ERROR_INVALID_PARAMETER;
            text = plat::FromUtf8(Serialize(m_root));
            return ERROR_SUCCESS;
        });
    }

    DWORD Save() override {
        return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> DWORD {
            if (!m_open) return ERROR_INVALID_HANDLE;
            if (!m_hasRoot) return ERROR_INVALID_PARAMETER;
            return plat::WriteFileAtomic(m_path, Serialize(m_root));
        });
    }

private:
    ~CXmlParser() = default;

    bool m_open = false;
    std::wstring m_path;
    bool m_hasRoot = false;
    XmlParserNode m_root;
};

}  // namespace

extern "C" DWORD CreateIXmlParser(IXmlParser** parser) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!parser) return ERROR_INVALID_PARAMETER;
        *parser = new (std::nothrow) CXmlParser();
        return *parser ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
    });
}
