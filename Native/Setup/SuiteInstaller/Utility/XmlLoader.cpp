/*
 * Loads an XML file into a libxml2 tree, answers XPath queries on its nodes, edits them and writes
 * the tree back. The loader owns the document and caches its root; the node helpers keep no state
 * and work on raw pointers into that document. A load that creates a document, or whose parse
 * fails, still leaves an empty document that can be given a root and saved, yet it returns
 * non-zero and the constructor marks it as not loaded. Query paths are trimmed of slashes and
 * blanks first, so they are evaluated relative to the node passed in.
 */
#include "Utility/XmlLoader.h"

#include <libxml/xpath.h>

#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Utility/FileUtil.h"

namespace {

// 64 shifted left by 20 is 67,108,864 bytes, the most that Load lets the reader take in.
constexpr uint64_t kMaxXmlFile = 64ull << 20;
constexpr int kXPathFailed = -1;

// The nodes path selects relative to node; 0, or kXPathFailed when the
// expression does not compile or select nodes.
int Evaluate(xmlNode* node, const std::wstring& path, CXmlNodeList* out) {
    // Cleared first, so a failed expression leaves an empty list and not the nodes of an earlier
    // query.
    out->clear();
    plat::xml::XPathContextPtr ctx(xmlXPathNewContext(node->doc));
    if (!ctx) throw std::bad_alloc();
    // A new context has no current node; setting it makes a relative path start here.
    ctx->node = node;
    const std::string expr = plat::ToUtf8(path);
    plat::xml::XPathObjectPtr result(xmlXPathEvalExpression(plat::xml::X(expr), ctx.get()));
    // An expression that yields a number, text or boolean, such as count(a), is refused and not
    // converted.
    if (!result || result->type != XPATH_NODESET) return kXPathFailed;
    // libxml2 may give a null set when nothing matches; that is success with an empty list.
    if (result->nodesetval)
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) out->push_back(result->nodesetval->nodeTab[i]);
    return 0;
}

// Joins the text of all descendants, not just the node's own. libxml2 returns an allocated copy,
// which CharPtr frees.
std::wstring Content(const xmlNode* node) {
    plat::xml::CharPtr text(xmlNodeGetContent(node));
    return plat::xml::FromXml(text.get());
}

}  // namespace

void ClearReadOnlyAttribute(const std::wstring& path) {
    plat::FileInfo info;
    // A failure to change the attributes is not reported.
    if (plat::Fs().GetInfo(path, &info) == 0 && (info.attributes & FILE_ATTRIBUTE_READONLY))
        (void)plat::Fs().SetAttributes(path, info.attributes & ~FILE_ATTRIBUTE_READONLY);
}

bool IsYesText(const std::wstring& text) {
    return plat::EqualsNoCase(text, L"YES") || plat::EqualsNoCase(text, L"TRUE");
}

bool IsNoText(const std::wstring& text) {
    return plat::EqualsNoCase(text, L"NO") || plat::EqualsNoCase(text, L"FALSE");
}

// A text that reads as 0 and one without a number give the same result.
int StrToInt(const std::wstring& text) {
    int v = 0;
    return ParseDecimal(text, &v) ? v : 0;
}

// XPath 1.0 has no escape inside a literal, so a text with both kinds of quote is cut at each
// double quote. The text a"b'c gives the part "a", then '"', then "b'c", joined as
// concat("a",'"',"b'c").
std::wstring XPathLiteral(const std::wstring& text) {
    if (text.find(L'"') == std::wstring::npos) return L"\"" + text + L"\"";
    if (text.find(L'\'') == std::wstring::npos) return L"'" + text + L"'";
    std::wstring out = L"concat(";
    size_t start = 0;
    while (true) {
        const size_t quote = text.find(L'"', start);
        const std::wstring part = text.substr(start, quote == std::wstring::npos ? std::wstring::npos : quote - start);
        // Empty parts are left out. concat() still gets the two arguments it needs, because this
        // point is reached only when the text holds a double quote and a part with an apostrophe.
        if (!part.empty()) out += L"\"" + part + L"\",";
        if (quote == std::wstring::npos) break;
        out += L"'\"',";
        start = quote + 1;
    }
    // Each piece was added with a comma after it, so the last one has to go.
    out.pop_back();
    return out + L")";
}

// Strips surrounding double quotes from the path. With create set, Load returns non-zero by
// design, so IsLoaded() is false even though Document() is ready to be filled.
CXmlLoader::CXmlLoader(const std::wstring& path, bool create) {
    m_path = path;
    while (!m_path.empty() && m_path.front() == L'"') m_path.erase(m_path.begin());
    while (!m_path.empty() && m_path.back() == L'"') m_path.pop_back();
    if (Load(create) != 0) {
        m_loaded = false;
        RecordParseError();
    } else {
        m_loaded = true;
    }
}

CXmlLoader::~CXmlLoader() = default;

// Returns 0 for a parsed file, 1 when an empty document stands in, or an error code. The two
// argument checks come before the old document is released, so a call refused there leaves it in
// place.
DWORD CXmlLoader::Load(bool create) {
    plat::xml::InitParser();
    m_haveParseError = false;
    if (m_path.empty()) return ERROR_INVALID_PARAMETER;
    if (!create && !plat::PathExists(m_path)) return ERROR_INVALID_PARAMETER;
    m_doc.reset();
    // The root points into the document just freed, so it must be cleared together with it.
    m_root = nullptr;
    if (create) {
        // A document about to be written: it starts empty, and the file keeps
        // what it holds until Save replaces it whole.
        m_doc.reset(plat::xml::Check(xmlNewDoc(plat::xml::X("1.0"))));
        m_haveParseError = true;
        m_errorCode = XML_ERR_DOCUMENT_EMPTY;
        m_errorLine = 1;
        m_errorReason = L"Document is empty";
        PrepareQueries();
        return 1;
    }
    std::string bytes;
    // A file that cannot be read leaves no document at all, so Save refuses and cannot replace
    // that file with an empty one.
    if (DWORD rc = plat::xml::ReadBounded(m_path, kMaxXmlFile, &bytes)) return rc;
    plat::xml::SafeParser parser;
    plat::xml::ParseSettings settings;
    // Drops blank text nodes, so that indentation between elements does not show up as children.
    settings.extraOptions = XML_PARSE_NOBLANKS;
    plat::xml::DocPtr doc;
    const plat::xml::ParseResult result = parser.Parse(bytes, settings, &doc);
    if (result != plat::xml::ParseResult::kDocument) {
        // A document to write into, even though the file did not parse.
        m_doc.reset(plat::xml::Check(xmlNewDoc(plat::xml::X("1.0"))));
        m_haveParseError = true;
        // The parser may have no error to show, in which case code and line both fall back to 1.
        const plat::xml::ParseError* e = parser.FirstError();
        m_errorCode = e ? e->code : 1;
        m_errorLine = e ? e->line : 1;
        if (result == plat::xml::ParseResult::kDocumentType)
            m_errorReason = L"A document type is not allowed";
        else if (result == plat::xml::ParseResult::kEmpty)
            m_errorReason = L"Document is empty";
        else
            m_errorReason = e ? plat::FromUtf8(plat::TrimBlanks(e->message)) : L"The document is not well-formed";
        PrepareQueries();
        return 1;
    }
    m_doc = std::move(doc);
    PrepareQueries();
    return 0;
}

// Refreshes the cached root from the document; it is null while a new document has no root
// element.
void CXmlLoader::PrepareQueries() { m_root = m_doc ? xmlDocGetRootElement(m_doc.get()) : nullptr; }

void CXmlLoader::RecordParseError() {
    // Without a recorded parse error the code comes from the last system error; otherwise the code
    // stored by Load stays and only the text is built.
    if (!m_doc || !m_haveParseError) {
        m_errorText = L"XML Docment is empty.";
        m_errorCode = static_cast<int>(GetLastError());
        return;
    }
    m_errorText = plat::Format(L"Error: Line %d,  %s", m_errorLine, m_errorReason.c_str());
}

DWORD CXmlLoader::Save() {
    if (!m_doc || m_path.empty()) return ERROR_INVALID_PARAMETER;
    // A run killed while saving left its temporary beside the file.
    const std::wstring folder = plat::ParentPath(m_path);
    if (!folder.empty()) RemoveStaleTemporariesOnce(folder, L"");
    // The file keeps its mode (a product's history is read by its own
    // programs); a new one is readable by every account.
    plat::FileInfo info;
    // Only the permission bits are kept: 0640 stays 0640. A missing file, or one reporting no
    // permissions, gets 0644.
    const unsigned mode = plat::Fs().GetInfo(m_path, &info) == 0 && info.permissions ? info.permissions & 0777 : 0644;
    return plat::WriteFileAtomic(m_path, plat::xml::DumpDocument(m_doc.get()), mode);
}

xmlNode* CXmlLoader::GetRootNode() {
    // A created document gets its root later, so the lookup is repeated while none is cached.
    // After replacing an existing root, call PrepareQueries, since a cached one is not looked up
    // again.
    if (!m_root) PrepareQueries();
    return m_root;
}
xmlNode* CXmlLoader::GetRootElement() { return GetRootNode(); }

// An empty path means the node itself. The output is left alone when nothing matches.
int CXmlUtil::GetNodeText(xmlNode* node, const std::wstring& path, std::wstring* out) {
    if (!node || !out) return ERROR_INVALID_PARAMETER;
    const std::wstring p = TrimChars(path, L"/ ");
    if (p.empty()) return GetText(node, out);
    xmlNode* found = nullptr;
    const int rc = SelectNode(node, p, &found);
    if (rc != 0) return rc;
    *out = Content(found);
    return 0;
}

int CXmlUtil::GetText(xmlNode* node, std::wstring* out) {
    if (!node || !out) return ERROR_INVALID_PARAMETER;
    *out = Content(node);
    return 0;
}

int CXmlUtil::SetText(xmlNode* node, const std::wstring& text) {
    if (!node) return ERROR_INVALID_PARAMETER;
    const std::string utf8 = plat::xml::XmlUtf8(text);
    // xmlNodeSetContent reads entity references in its input, so a raw ampersand must be escaped
    // first. Setting the content replaces all children of the node.
    plat::xml::CharPtr escaped(plat::xml::Check(xmlEncodeSpecialChars(node->doc, plat::xml::X(utf8))));
    xmlNodeSetContent(node, escaped.get());
    return 0;
}

int CXmlUtil::SelectNode(xmlNode* node, const std::wstring& path, xmlNode** out) {
    if (!node || !out) return ERROR_INVALID_PARAMETER;
    const std::wstring p = TrimChars(path, L"/ ");
    if (p.empty()) {
        *out = node;
        return 0;
    }
    CXmlNodeList list;
    if (Evaluate(node, p, &list) != 0) return kXPathFailed;
    // The output is not written in this case. When several nodes match, the first in the list is
    // taken.
    if (list.empty()) return 1;
    *out = list.front();
    return 0;
}

int CXmlUtil::SelectNodes(xmlNode* node, const std::wstring& path, CXmlNodeList* out) {
    if (!node || !out) return ERROR_INVALID_PARAMETER;
    const std::wstring p = TrimChars(path, L"/ ");
    // Unlike SelectNode, an empty path is an error here, and a query that matches nothing gives 0
    // with an empty list.
    if (p.empty()) return ERROR_INVALID_PARAMETER;
    return Evaluate(node, p, out) == 0 ? 0 : kXPathFailed;
}

// A failure does not stop the walk; the last non-zero result wins. Results of 0, 5, 0, 7, 0 return
// 7.
int CXmlUtil::ForEachNode(const CXmlNodeList& list, const std::function<int(xmlNode*, void*)>& callback, void* user) {
    int last = 0;
    for (xmlNode* n : list) {
        const int rc = callback(n, user);
        if (rc != 0) last = rc;
    }
    return last;
}

int CXmlUtil::GetNodeName(xmlNode* node, std::wstring* out) {
    if (!node || !out) return ERROR_INVALID_PARAMETER;
    *out = plat::xml::QualifiedName(node->ns, node->name);
    return 0;
}

int CXmlUtil::GetAttribute(xmlNode* node, const std::wstring& name, std::wstring* out) {
    if (!node || !out || name.empty()) return ERROR_INVALID_PARAMETER;
    const std::string n = plat::ToUtf8(name);
    // Tells a missing attribute (1) from one that is present but empty (0 with an empty text).
    if (!xmlHasProp(node, plat::xml::X(n))) return 1;
    plat::xml::CharPtr value(xmlGetProp(node, plat::xml::X(n)));
    *out = plat::xml::FromXml(value.get());
    return 0;
}

int CXmlUtil::SetAttribute(xmlNode* node, const std::wstring& name, const std::wstring& value) {
    if (!node || name.empty()) return ERROR_INVALID_PARAMETER;
    // Adds the attribute or replaces its value. The converted strings are temporaries that live
    // until the end of this statement, so the calls must stay nested.
    plat::xml::Check(xmlSetProp(node, plat::xml::X(plat::ToUtf8(name)), plat::xml::X(plat::xml::XmlUtf8(value))));
    return 0;
}

int CXmlUtil::GetXml(xmlNode* node, std::wstring* out) {
    if (!node || !out) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buf(plat::xml::Check(xmlBufferCreate()), xmlBufferFree);
    // Level 0 and format 0 write the node without added indentation.
    if (xmlNodeDump(buf.get(), node->doc, node, 0, 0) < 0) return kXPathFailed;
    *out = plat::xml::FromXml(xmlBufferContent(buf.get()));
    return 0;
}

// The new element has no parent yet: the caller must attach it or free it with xmlFreeNode.
int CXmlUtil::CreateElement(const std::wstring& name, xmlDoc* doc, const std::wstring& text, xmlNode** out) {
    if (!doc || !out || name.empty()) return ERROR_INVALID_PARAMETER;
    xmlNode* e = plat::xml::Check(xmlNewDocNode(doc, nullptr, plat::xml::X(plat::ToUtf8(name)), nullptr));
    // The text goes through SetText for its escaping, which is why none is given when the node is
    // created.
    if (!text.empty()) SetText(e, text);
    *out = e;
    return 0;
}

// The parent's document takes over the child. libxml2 may merge a text node into its neighbour and
// free it, so go on with the returned node and not with the one passed in.
int CXmlUtil::AppendChild(xmlNode* parent, xmlNode* child, xmlNode** out) {
    if (!parent || !child || !out) return ERROR_INVALID_PARAMETER;
    *out = plat::xml::Check(xmlAddChild(parent, child));
    return 0;
}

int CXmlUtil::AddChildElement(xmlNode* parent, const std::wstring& name, const std::wstring& text, xmlNode** out) {
    if (!parent || name.empty()) return ERROR_INVALID_PARAMETER;
    xmlNode* e = nullptr;
    if (int rc = CreateElement(name, parent->doc, text, &e)) return rc;
    xmlNode* added = nullptr;
    if (int rc = AppendChild(parent, e, &added)) {
        // The element was not attached, so nothing else would free it.
        xmlFreeNode(e);
        return rc;
    }
    if (out) *out = added;
    return 0;
}

int CXmlUtil::AddXmlDeclaration(xmlDoc* doc) {
    if (!doc) return ERROR_INVALID_PARAMETER;
    // The serializer writes the declaration: version 1.0, encoding utf-8.
    xmlFree(const_cast<xmlChar*>(doc->encoding));
    // The document frees this string itself, so it must be an allocated copy and not a literal.
    doc->encoding = plat::xml::Check(xmlStrdup(plat::xml::X("utf-8")));
    return 0;
}

int CXmlUtil::CreateUpdatesRoot(xmlDoc* doc) {
    if (int rc = AddXmlDeclaration(doc)) return rc;
    xmlNode* root = plat::xml::Check(xmlNewDocNode(doc, nullptr, plat::xml::X("Updates"), nullptr));
    xmlNode* old = xmlDocSetRootElement(doc, root);
    // libxml2 unlinks the old root and hands it back to the caller. Freeing it invalidates every
    // pointer into that subtree.
    if (old) xmlFreeNode(old);
    return 0;
}
