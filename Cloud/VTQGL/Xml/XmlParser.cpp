/*
 * Holds one libxml2 document at a time and offers it through wide strings and result codes.
 * Loading or creating a document first discards the previous one together with its cursor and its
 * created elements. The XPath queries share one evaluation step, and matches are handed out as
 * copies that do not depend on the tree. Loading and writing report failures as negative codes
 * with a log line, whereas queries let exceptions reach the caller.
 */
#include "Xml/XmlParser.h"

#include <libxml/xpathInternals.h>

#include <stdexcept>

#include "Files.h"
#include "RollingLog.h"
#include "Text.h"

namespace {
// The documents read here are small settings files.
constexpr uint64_t kMaxDocumentBytes = 16u << 20;
}  // namespace

CXMLParser::CXMLParser(CRollingLog* log) : m_log(log) { plat::xml::InitParser(); }

CXMLParser::~CXMLParser() { Reset(); }

// The order matters: the cursor's list points at nodes of the document, and libxml2 consults a
// node's document while freeing it, so the document goes last.
void CXMLParser::Reset() {
    m_nodeList.reset();
    m_listIndex = 0;
    // Elements never inserted belong to nobody else. All are looked at before
    // any is freed: freeing one frees the children appended to it.
    std::vector<xmlNode*> unlinked;
    // Reads each recorded node, so an element made by this parser must not be freed elsewhere.
    // Those with a parent are freed along with the tree that holds them.
    for (xmlNode* node : m_created)
        if (!node->parent) unlinked.push_back(node);
    for (xmlNode* node : unlinked) xmlFreeNode(node);
    m_created.clear();
    m_document.reset();
}

void CXMLParser::LogAlways(const std::wstring& text) const {
    if (m_log) m_log->LogAlways(text);
}

// Expects Reset to have run. The document is stored only on success, so after a failure the parser
// holds none and queries throw.
int CXMLParser::Parse(const std::string& bytes) {
    plat::xml::SafeParser parser;
    plat::xml::DocPtr doc;
    plat::xml::ParseSettings settings;
    // Drops blank text nodes, so indentation between elements does not show up as nodes of its
    // own.
    settings.extraOptions = XML_PARSE_NOBLANKS;
    plat::xml::ParseResult result = parser.Parse(bytes, settings, &doc);
    if (result != plat::xml::ParseResult::kDocument) {
        std::wstring reason;
        // The parser's first recorded error is preferred; the fixed texts serve results that come
        // without one.
        if (const plat::xml::ParseError* error = parser.FirstError())
            reason = plat::FromUtf8(error->message);
        else if (result == plat::xml::ParseResult::kDocumentType)
            reason = L"document type declarations are not read";
        else if (result == plat::xml::ParseResult::kEmpty)
            reason = L"no content";
        else
            reason = L"not well-formed";
        while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r')) reason.pop_back();
        LogAlways(L"Failed to Init the XML DOM Library. HResult:0Reason: " + reason);
        return -2;
    }
    m_document = std::move(doc);
    return 0;
}

// The old document is gone even if the new text fails to parse. Running out of memory gives -1,
// bad content -2.
int CXMLParser::LoadXML(const std::wstring& text) {
    Reset();
    try {
        return Parse(plat::ToUtf8(text));
    } catch (const std::bad_alloc&) {
        LogAlways(L"Failed to Init the XML DOM Library. RetCode:-1");
        return -1;
    }
}

int CXMLParser::LoadFile(const std::wstring& path) {
    Reset();
    try {
        std::string bytes;
        // The limit passed is 16 * 1048576 = 16,777,216 bytes.
        DWORD rc = plat::xml::ReadBounded(path, kMaxDocumentBytes, &bytes);
        if (rc != ERROR_SUCCESS) {
            LogAlways(L"Failed to Init the XML DOM Library. HResult:0Reason: the file cannot be read (" +
                      std::to_wstring(rc) + L")");
            return -2;
        }
        return Parse(bytes);
    } catch (const std::bad_alloc&) {
        LogAlways(L"Failed to Init the XML DOM Library. RetCode:-1");
        return -1;
    }
}

int CXMLParser::CreateDocument() {
    Reset();
    // libxml2 writes the declaration itself when the document is saved with
    // its encoding; version 1.0 is the document's own.
    m_document.reset(xmlNewDoc(plat::xml::X("1.0")));
    if (!m_document) {
        LogAlways(L"Failed to Init the XML DOM Library. RetCode:-1");
        return -1;
    }
    return 0;
}

int CXMLParser::CreateElement(const std::wstring& name, xmlNode** element) {
    return CreateElementWithText(name, std::wstring(), element);
}

int CXMLParser::CreateElementWithText(const std::wstring& name, const std::wstring& text, xmlNode** element) {
    *element = nullptr;
    try {
        // Caught below, so a missing document is reported as -1 and a log line, with the output
        // pointer left null.
        if (!m_document) throw std::logic_error("no document");
        std::string utf8Name = plat::ToUtf8(name);
        xmlNode* node = plat::xml::Check(xmlNewDocNode(m_document.get(), nullptr, plat::xml::X(utf8Name), nullptr));
        // Recorded before the text is attached: if that step throws, Reset still finds the node
        // and frees it.
        m_created.push_back(node);
        if (!text.empty()) {
            std::string utf8 = plat::xml::XmlUtf8(text);
            // A text node takes the string literally, whereas the content argument of
            // xmlNewDocNode would read an ampersand as the start of an entity reference.
            plat::xml::Check(xmlAddChild(node, plat::xml::Check(xmlNewDocTextLen(m_document.get(), plat::xml::X(utf8),
                                                                                 static_cast<int>(utf8.size())))));
        }
        *element = node;
        return 0;
    } catch (const std::exception&) {
        LogAlways(L"CXMLParser::Unhandled Exception");
        return -1;
    }
}

// On success the child has a parent, so Reset leaves it to the tree it now belongs to.
int CXMLParser::AppendChild(xmlNode* parent, xmlNode* child) {
    if (!parent || !child || !xmlAddChild(parent, child)) {
        LogAlways(L"CXMLParser::Unhandled Exception");
        return -1;
    }
    return 0;
}

std::string CXMLParser::DocumentBytes() const {
    if (!m_document) return std::string();
    return plat::xml::DumpDocument(m_document.get());
}

int CXMLParser::SaveToFile(const std::wstring& path, xmlNode* root, unsigned permissions) {
    try {
        if (!m_document || !root) throw std::logic_error("no document");
        // Linking comes before the dump so that the bytes include root. On a second save with the
        // same root it already has a parent, the document, and stays in place.
        if (!root->parent) xmlDocSetRootElement(m_document.get(), root);
        std::string bytes = DocumentBytes();
        DWORD rc = plat::WriteFileAtomic(path, bytes, permissions);
        if (rc != ERROR_SUCCESS) {
            LogAlways(L"Code = " + std::to_wstring(rc));
            return -1;
        }
        return 0;
    } catch (const std::exception&) {
        LogAlways(L"CXMLParser::Unhandled Exception");
        return -1;
    }
}

CXMLParser::XPathPtr CXMLParser::Evaluate(const std::wstring& xpath) const {
    if (!m_document) throw std::logic_error("no document");
    // No namespace prefixes are registered here, so an expression using a prefix declared only in
    // the document does not resolve.
    plat::xml::XPathContextPtr context(xmlXPathNewContext(m_document.get()));
    if (!context) throw std::bad_alloc();
    std::string expression = plat::ToUtf8(xpath);
    XPathPtr result(xmlXPathEvalExpression(plat::xml::X(expression), context.get()));
    // An expression such as count(//a) yields a number, not nodes; it ends up null, just like one
    // that cannot be evaluated.
    if (result && result->type != XPATH_NODESET) result.reset();
    return result;
}

std::unique_ptr<CXMLNodeData> CXMLParser::NodeData(xmlNode* node) {
    auto data = std::make_unique<CXMLNodeData>();
    data->name = plat::xml::FromXml(node->name);
    // Joins the text of all descendants: an element holding x and a child element holding y gives
    // xy.
    plat::xml::CharPtr content(xmlNodeGetContent(node));
    data->text = plat::xml::FromXml(content.get());
    std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer) throw std::bad_alloc();
    // Level 0 and format 0 write the node without added indentation. If the dump fails, xml stays
    // empty while name and text are still returned.
    if (xmlNodeDump(buffer.get(), node->doc, node, 0, 0) >= 0)
        data->xml = plat::xml::FromXml(xmlBufferContent(buffer.get()));
    return data;
}

int CXMLParser::GetNodeCount(const std::wstring& xpath) {
    XPathPtr result = Evaluate(xpath);
    if (!result) return -1;
    // libxml2 may represent an empty selection by a null node set, which counts as 0; -1 is kept
    // for expressions that give no node list.
    return result->nodesetval ? result->nodesetval->nodeNr : 0;
}

std::unique_ptr<CXMLNodeData> CXMLParser::SelectNodes(const std::wstring& xpath) {
    // Replaces any earlier cursor, even when nothing matches. The list holds pointers into the
    // document, so it is usable only while those nodes exist.
    m_nodeList = Evaluate(xpath);
    m_listIndex = 0;
    if (!m_nodeList || !m_nodeList->nodesetval || m_nodeList->nodesetval->nodeNr == 0) return nullptr;
    return NodeData(m_nodeList->nodesetval->nodeTab[0]);
}

std::unique_ptr<CXMLNodeData> CXMLParser::NextNode() {
    if (!m_nodeList || !m_nodeList->nodesetval) return nullptr;
    // m_listIndex is the node returned last. With three nodes, two calls return indexes 1 and 2;
    // the next sets it to 3 and returns null, as do later calls.
    if (m_listIndex + 1 >= m_nodeList->nodesetval->nodeNr) {
        m_listIndex = m_nodeList->nodesetval->nodeNr;
        return nullptr;
    }
    return NodeData(m_nodeList->nodesetval->nodeTab[++m_listIndex]);
}

// Uses a local result and leaves the cursor alone, so it can be called between NextNode calls.
std::unique_ptr<CXMLNodeData> CXMLParser::SelectSingleNode(const std::wstring& xpath) {
    XPathPtr result = Evaluate(xpath);
    if (!result || !result->nodesetval || result->nodesetval->nodeNr == 0) return nullptr;
    return NodeData(result->nodesetval->nodeTab[0]);
}
