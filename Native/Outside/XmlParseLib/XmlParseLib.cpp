// XmlParseLib on libxml2 (see XmlParseLib.h for the file form and its limits).

#include "XmlParseLib.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

void InitParserOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// ---- Reading ------------------------------------------------------------------------------

// The whole file, refused when larger than the bound. The size comes from the
// open file and the read never goes past it, so a file that grows meanwhile
// cannot push more than the bound into memory.
DWORD ReadBounded(const std::wstring& path, std::string* bytes) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc) return rc;
    if (size > kMaxXmlParseFileSize) return ERROR_FILE_TOO_LARGE;
    bytes->assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    rc = file->ReadAt(0, bytes->data(), bytes->size(), &done);
    if (rc) return rc;
    bytes->resize(done);
    return ERROR_SUCCESS;
}

// Our files never carry a document type declaration, and it is the only way
// to declare entities or name an external subset: the parse stops there.
void RefuseDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (ctxt->_private) *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

// The document, or null when the bytes are not well-formed XML or declare a
// document type. No network, no DTD loading, no entity substitution, and the
// parser's own limits (depth, text size) stay in force (no XML_PARSE_HUGE).
DocPtr ParseSafe(const std::string& bytes, int extraOptions) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    InitParserOnce();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!ctxt) throw std::bad_alloc();
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    bool refused = false;
    ctxt->_private = &refused;
    ctxt->sax->internalSubset = RefuseDocumentType;
    xmlParseDocument(ctxt.get());
    DocPtr doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    if (!doc || !ctxt->wellFormed || refused) return nullptr;
    return doc;
}

std::wstring FromXml(const xmlChar* text) {
    return text ? plat::FromUtf8(reinterpret_cast<const char*>(text)) : std::wstring();
}

std::wstring QualifiedName(const xmlNs* ns, const xmlChar* local) {
    if (ns && ns->prefix) return FromXml(ns->prefix) + L":" + FromXml(local);
    return FromXml(local);
}

bool IsXmlSpaceOnly(const xmlChar* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
    return true;
}

void BuildTree(const xmlNode* n, XmlParserNode& out) {
    out.Name = QualifiedName(n->ns, n->name);
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        XmlCharPtr value(xmlNodeListGetString(n->doc, a->children, 1));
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
            if (c->content && !(hasElements && IsXmlSpaceOnly(c->content)))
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
struct BadTree {};

// UTF-8 of a text, every character XML 1.0 cannot carry replaced by U+FFFD.
std::string XmlUtf8(const std::wstring& text) {
    std::wstring clean(text);
    for (wchar_t& c : clean) {
        const auto v = static_cast<uint32_t>(c);
        const bool ok = (v >= 0x20 && v < 0xD800) || v == 0x9 || v == 0xA || v == 0xD ||
                        (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
        if (!ok) c = static_cast<wchar_t>(0xFFFD);
    }
    return plat::ToUtf8(clean);
}

bool IsSpaceOnly(const std::wstring& text) {
    for (wchar_t c : text)
        if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n') return false;
    return true;
}

// A name the file form can carry: an XML name without a namespace prefix.
std::string CheckedName(const std::wstring& name) {
    if (name.empty()) throw BadTree();
    std::string utf8 = plat::ToUtf8(name);
    if (utf8.find('\0') != std::string::npos || xmlValidateNCName(X(utf8.c_str()), 0) != 0) throw BadTree();
    return utf8;
}

template <class T>
T* Check(T* p) {
    if (!p) throw std::bad_alloc();
    return p;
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
        Check(xmlNewProp(node, X(an.c_str()), X(XmlUtf8(attrValue).c_str())));
    }
    if (!n.Value.empty()) {
        const std::string text = XmlUtf8(n.Value);
        // White space alone beside child elements would read back as layout.
        xmlNode* t = (!n.Children.empty() && IsSpaceOnly(n.Value))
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
    InitParserOnce();
    DocPtr doc(Check(xmlNewDoc(X("1.0"))));
    xmlDocSetRootElement(doc.get(), BuildNode(doc.get(), root, 1));
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &size, "UTF-8", 1);
    XmlCharPtr owner(mem);
    if (!mem || size <= 0) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
}

// ---- The parser -------------------------------------------------------------------------------

template <class F>
DWORD Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const BadTree&) {
        return ERROR_INVALID_DATA;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

class CXmlParser final : public IXmlParser {
public:
    DWORD Open(const std::wstring& path) override {
        return Guarded([&]() -> DWORD {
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
        return Guarded([&]() -> DWORD {
            m_root = root;
            m_hasRoot = true;
            return ERROR_SUCCESS;
        });
    }

    DWORD Parse(const std::wstring& rootName, XmlParserNode& root) override {
        return Guarded([&]() -> DWORD {
            if (!m_open) return ERROR_INVALID_HANDLE;
            std::string bytes;
            const DWORD rc = ReadBounded(m_path, &bytes);
            if (rc) return rc;
            return ParseBytes(bytes, 0, rootName, root);
        });
    }

    DWORD ParseText(const std::wstring& text, const std::wstring& rootName, XmlParserNode& root) override {
        return Guarded([&]() -> DWORD {
            const std::string bytes = plat::ToUtf8(text);
            if (bytes.size() > kMaxXmlParseFileSize) return ERROR_FILE_TOO_LARGE;
            // The text is already decoded: an encoding it declares no longer applies.
            return ParseBytes(bytes, XML_PARSE_IGNORE_ENC, rootName, root);
        });
    }

    DWORD GetXmlText(std::wstring& text) override {
        return Guarded([&]() -> DWORD {
            if (!m_hasRoot) return ERROR_INVALID_PARAMETER;
            text = plat::FromUtf8(Serialize(m_root));
            return ERROR_SUCCESS;
        });
    }

    DWORD Save() override {
        return Guarded([&]() -> DWORD {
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
    if (!parser) return ERROR_INVALID_PARAMETER;
    *parser = new (std::nothrow) CXmlParser();
    return *parser ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}
