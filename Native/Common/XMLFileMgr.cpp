/*
 * Loads, queries, edits and saves one XML document held as a libxml2 tree. Load drops the old
 * tree, takes its source from a file, a cached copy of a file or a text, and passes the bytes to
 * Parse; reading and saving need the m_loaded state that a successful Load sets. The core methods
 * return a code or throw CXmlComError, and the methods at the end of the file turn both into 0 or
 * -1. Parse keeps its failure in m_parseError, from which GatherErrorInformation copies it to
 * m_error. Element pointers handed out belong to the tree and become invalid with the next Load or
 * on destruction.
 */
#include "XMLFileMgr.h"

#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdarg>
#include <memory>
#include <new>

#include "Errors.h"
#include "Files.h"
#include "FreeWith.h"
#include "Text.h"
#include "Xml.h"

namespace {

using plat::xml::FromXml;
using plat::xml::X;
using plat::xml::XmlUtf8;

using BufferFree = plat::FreeWith<xmlBufferFree>;

// The pointer may lead into reason itself, so it can be used only while that string lives
// unchanged.
const wchar_t* OrNul(const std::wstring& reason) { return reason.empty() ? L"nul" : reason.c_str(); }

// Bytes of a file as text: UTF-16 by its byte-order mark, UTF-16LE without
// one when the second byte is 0 (ASCII markup in UTF-16), else UTF-8. The text
// ends at its first NUL.
std::wstring DecodeFileText(const std::string& bytes) {
    // The byte-order marks are tested before the guess by a zero second byte. The bytes 3C 00 3F
    // 00 have no mark but a zero in second place, so they are read as UTF-16LE, while 3C 3F goes
    // to UTF-8.
    std::wstring text;
    auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
        // The mask drops an odd last byte, which cannot form a UTF-16 unit: 7 bytes after the mark
        // become 6.
        text = plat::FromUtf16LeBytes(bytes.data() + 2, (bytes.size() - 2) & ~size_t(1));
    } else if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
        std::string swapped(bytes.begin() + 2, bytes.begin() + 2 + ((bytes.size() - 2) & ~size_t(1)));
        // Swapping each pair turns big-endian units into little-endian ones, so the same
        // conversion serves both.
        for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        text = plat::FromUtf16LeBytes(swapped.data(), swapped.size());
    } else if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        text = plat::FromUtf8(std::string_view(bytes).substr(3));
    } else if (bytes.size() >= 2 && b(0) != 0 && b(1) == 0) {
        text = plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t(1));
    } else {
        text = plat::FromUtf8(bytes);
    }
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return text;
}

// White space must follow "<?xml", so that an instruction such as "<?xml-stylesheet" is not taken
// for the declaration.
bool StartsWithDeclaration(const std::wstring& text) {
    return text.size() > 5 && text.compare(0, 5, L"<?xml") == 0 &&
           (text[5] == L' ' || text[5] == L'\t' || text[5] == L'\r' || text[5] == L'\n');
}

// The line-th line (1-based) of a text, without its line break.
std::wstring LineOf(const std::wstring& text, LONG line) {
    if (line < 1) return std::wstring();
    size_t start = 0;
    for (LONG i = 1; i < line; ++i) {
        start = text.find(L'\n', start);
        if (start == std::wstring::npos) return std::wstring();
        ++start;
    }
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring s = text.substr(start, end - start);
    if (!s.empty() && s.back() == L'\r') s.pop_back();
    return s;
}

// The character offset of a line and column (both 1-based) in a text.
LONG OffsetOf(const std::wstring& text, LONG line, LONG column) {
    if (line < 1) return 0;
    size_t start = 0;
    for (LONG i = 1; i < line; ++i) {
        start = text.find(L'\n', start);
        if (start == std::wstring::npos) return static_cast<LONG>(text.size());
        ++start;
    }
    const size_t pos = start + static_cast<size_t>(column > 0 ? column - 1 : 0);
    return static_cast<LONG>(pos < text.size() ? pos : text.size());
}

// Given to libxml2 so that it does not print a bad expression to the error stream. Select still
// sees the failure as a null result.
void IgnoreXPathError(void*, xmlError*) {}

// strtoll-style: out-of-range values saturate.
int64_t ParseSigned(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t' || text[i] == L'\r' || text[i] == L'\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    std::wstring digits;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) digits.push_back(text[i]);
    // The negative range reaches one further: INT64_MIN has the magnitude 9223372036854775808,
    // which int64_t cannot hold as a positive number. That is why the last line returns it
    // directly instead of negating a cast. Reading stops at the first non-digit, so " -12x" gives
    // -12.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    const uint64_t magnitude = plat::xml::ParseUnsignedValue(digits, limit);
    if (!negative) return static_cast<int64_t>(magnitude);
    return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// xmlValidateName returns 0 for a valid name, and its second argument 0 forbids blanks around it.
// A colon is accepted, so "p:name" passes.
bool IsValidName(const std::string& name) { return !name.empty() && xmlValidateName(X(name), 0) == 0; }

// The element's attribute whose qualified name ("p:name" or "name") equals
// name, or null.
xmlAttr* FindAttribute(xmlNode* element, const std::string& name) {
    for (xmlAttr* a = element->properties; a; a = a->next) {
        std::string qname;
        // The prefix as written is compared, not the namespace it stands for: two prefixes bound
        // to one namespace are different names here.
        if (a->ns && a->ns->prefix) qname = std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":";
        qname += reinterpret_cast<const char*>(a->name);
        if (qname == name) return a;
    }
    return nullptr;
}

// A namespace declaration read as an attribute ("xmlns" or "xmlns:p").
bool FindNamespaceDeclaration(xmlNode* element, const std::string& name, std::wstring* value) {
    // libxml2 keeps namespace declarations in nsDef, outside the attribute list, so FindAttribute
    // cannot see them. Declarations inherited from a parent element are not searched.
    for (xmlNs* ns = element->nsDef; ns; ns = ns->next) {
        const std::string qname =
            ns->prefix ? "xmlns:" + std::string(reinterpret_cast<const char*>(ns->prefix)) : std::string("xmlns");
        if (qname == name) {
            *value = FromXml(ns->href);
            return true;
        }
    }
    return false;
}

}  // namespace

CXMLFileMgr::CXMLFileMgr() { plat::xml::InitParser(); }

// A failed Open is not reported from here: m_loaded stays false and later reads return
// kXmlNotLoaded. Without a source only the flags are stored.
CXMLFileMgr::CXMLFileMgr(const wchar_t* source, DWORD flags) : m_flags(flags) {
    plat::xml::InitParser();
    if (source && *source) Open(source, flags);
}

// Destroying a loaded document also saves it when its flags hold both XMLFILE_SAVE and
// XMLFILE_FROM_FILE. Exceptions are stopped here because one that left a destructor would end the
// program.
CXMLFileMgr::~CXMLFileMgr() {
    try {
        if (m_loaded) SaveXML(m_filePath.c_str());
    } catch (const CXmlComError& e) {
        LogMessage(kLogError, static_cast<DWORD>(e.Error()),
                   L"[CXMLFileMgr::~CXMLFileMgr] Failed to save XML file. (%s)", m_filePath.c_str());
    } catch (...) {
    }
    ReleaseDocument();
}

void CXMLFileMgr::LogMessage(DWORD, DWORD, const wchar_t*, ...) {}

// Freeing the tree invalidates the node pointers given out from it. The path and the cached text
// stay, since Load compares the next source with them.
void CXMLFileMgr::ReleaseDocument() {
    if (m_doc) xmlFreeDoc(m_doc);
    m_doc = nullptr;
    m_haveDocument = false;
    m_loaded = false;
}

// libxml2 lays out a document so that it can be used as a node. The result serves as the context
// of a query or as the parent of the root element, and is null without a document.
XmlNodePtr CXMLFileMgr::DocumentNode() const { return reinterpret_cast<xmlNode*>(m_doc); }

// Sets m_doc only on success and overwrites it without freeing, so the caller must have released
// the old tree. With a null encoding libxml2 finds the encoding itself. source is the same
// document as decoded text; it serves only to work out the offset and the quoted line of an error.
DWORD CXMLFileMgr::Parse(const std::string& bytes, const char* encoding, const std::wstring& url,
                         const std::wstring& source) {
    m_parseError = ErrorRecord();
    m_parseError.url = url;
    auto fail = [&](DWORD code, LONG line, LONG column, const std::wstring& reason) {
        m_parseError.errorCode = static_cast<LONG>(code);
        m_parseError.line = line;
        m_parseError.linePos = column;
        m_parseError.filePos = OffsetOf(source, line, column);
        m_parseError.reason = reason;
        m_parseError.srcText = LineOf(source, line);
        return code;
    };
    plat::xml::ParseSettings settings;
    // When the caller names the encoding, it has converted the text itself. A declaration that
    // still says "UTF-8" no longer describes these bytes and has to be ignored.
    settings.extraOptions = encoding ? XML_PARSE_IGNORE_ENC : 0;
    settings.encoding = encoding;
    settings.keepBlankText = true;  // white space is content
    plat::xml::SafeParser parser;
    plat::xml::DocPtr parsed;
    const plat::xml::ParseResult result = parser.Parse(bytes, settings, &parsed);
    switch (result) {
        case plat::xml::ParseResult::kEmpty:
            return fail(kXmlParseErrorBase + XML_ERR_DOCUMENT_EMPTY, 0, 0, L"Document is empty.");
        case plat::xml::ParseResult::kTooLarge:
            return fail(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), 0, 0, GetErrorText(ERROR_FILE_TOO_LARGE));
        case plat::xml::ParseResult::kNoMemory:
        case plat::xml::ParseResult::kBadEncoding:
            throw std::bad_alloc();
        default:
            break;
    }
    const xmlParserInput* in = parser.Context()->input;
    // Tested before the general failure below, so that the caller gets kXmlDtdProhibited and not a
    // parser code.
    if (result == plat::xml::ParseResult::kDocumentType)
        return fail(kXmlDtdProhibited, in ? in->line : 0, in ? in->col : 0, L"DTD is prohibited.");
    if (result != plat::xml::ParseResult::kDocument || !xmlDocGetRootElement(parsed.get())) {
        plat::xml::ParseError error;
        // The first error is preferred, since later ones are often its consequences. Without it
        // the parser's last error is used, and failing that XML_ERR_DOCUMENT_END, so a failure
        // does not end up with the bare base code.
        if (const plat::xml::ParseError* first = parser.FirstError()) {
            error = *first;
        } else {
            const xmlError* err = xmlCtxtGetLastError(parser.Context());
            error.code = err && err->code ? err->code : XML_ERR_DOCUMENT_END;
            error.line = err ? err->line : 0;
            error.column = err ? err->int2 : 0;
            error.message = err && err->message ? err->message : "The document is not well-formed.";
        }
        // Messages from libxml2 end with a line break, which is removed so that the reason fits
        // into a single log line.
        std::wstring reason = plat::FromUtf8(error.message);
        while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r')) reason.pop_back();
        return fail(kXmlParseErrorBase + static_cast<DWORD>(error.code), error.line, error.column, reason);
    }
    // Ownership passes from the smart pointer to m_doc; from here ReleaseDocument has to free the
    // tree.
    m_doc = parsed.release();
    return 0;
}

// Chooses the source, sets the declaration flag and then parses if XMLFILE_LOAD is given; without
// that flag the result is a new, empty document. An empty source keeps the path or text of the
// previous call, so the same object can be loaded again. After a failure m_loaded stays false.
DWORD CXMLFileMgr::Load(const wchar_t* source, DWORD flags) {
    ReleaseDocument();
    m_flags = flags;
    const std::wstring src = source ? source : L"";
    if (!src.empty()) {
        if (flags & XMLFILE_FROM_FILE) {
            // Paths are compared without regard to case. For the same path with XMLFILE_CACHE the
            // text held in m_xmlText is used and the file is not read again.
            if (!plat::EqualsNoCase(src, m_filePath)) {
                if (flags & XMLFILE_CACHE) {
                    std::wstring text;
                    // Read into a local first: path and text are taken over together, and only
                    // when the file could be read.
                    const DWORD rc = CacheXMLContent(src.c_str(), text);
                    if (rc) {
                        // Never load another file's content under this path.
                        m_xmlText.clear();
                        return rc;
                    }
                    m_xmlText = text;
                }
                m_filePath = src;
            }
        } else if (flags & XMLFILE_FROM_TEXT) {
            if (src != m_xmlText) m_xmlText = src;
        }
    }

    // From here on GatherErrorInformation has a record to copy; before, it returns kXmlNotLoaded.
    m_haveDocument = true;
    LogMessage(kLogVerbose, 0, L"Succeed to create MSXNL 6 instance.");
    // The flags give a first value, but a successful parse below replaces it with what the source
    // has. A text loaded without a declaration is therefore also written without one, even with
    // XMLFILE_HEADER.
    m_hasDeclaration = false;
    if (flags & (XMLFILE_SAVE | XMLFILE_HEADER)) WriteXMLHeader();

    if (flags & XMLFILE_LOAD) {
        // A cached file is parsed from m_xmlText in the same way as a text given by the caller.
        const bool fromText = (flags & XMLFILE_FROM_TEXT) || ((flags & XMLFILE_FROM_FILE) && (flags & XMLFILE_CACHE));
        DWORD rc = 0;
        if (fromText || (flags & XMLFILE_FROM_FILE)) {
            if (fromText) {
                std::wstring text = m_xmlText;
                // The byte-order mark has to go first, because StartsWithDeclaration compares from
                // the first character and error offsets are counted from there.
                if (text.size() >= 2 && text[0] == 0xFEFF) text.erase(0, 1);
                rc = Parse(plat::ToUtf16LeBytes(text), "UTF-16LE", std::wstring(), text);
                if (!rc) m_hasDeclaration = StartsWithDeclaration(text);
            } else {
                std::string bytes;
                const DWORD readRc = plat::xml::ReadBounded(m_filePath, kMaxXmlDocumentSize, &bytes);
                if (readRc) {
                    // A failed read does not reach Parse, so the error record is filled in here.
                    m_parseError = ErrorRecord();
                    m_parseError.errorCode = HRESULT_FROM_WIN32(readRc);
                    m_parseError.url = m_filePath;
                    m_parseError.reason = GetErrorText(readRc);
                    rc = static_cast<DWORD>(m_parseError.errorCode);
                } else {
                    // Used for error positions and the declaration test only. The parser gets the
                    // raw bytes, so it can follow the encoding that the file declares.
                    const std::wstring text = DecodeFileText(bytes);
                    rc = Parse(bytes, nullptr, m_filePath, text);
                    if (!rc) m_hasDeclaration = StartsWithDeclaration(text);
                }
            }
            if (rc) {
                // The document object stays, empty, as after a failed load.
                m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
                if (!m_doc) throw std::bad_alloc();
                // Copies the reason into m_error, which the log messages below and the caller
                // read.
                GatherErrorInformation();
                if (fromText)
                    LogMessage(kLogError, rc, L"Failed to load XML content. (%s)", OrNul(m_error.reason));
                else
                    LogMessage(kLogError, rc, L"Failed to load XML file. (%s|%s)", OrNul(m_error.reason),
                               m_filePath.c_str());
                return rc;
            }
        }
    }
    // Nothing was parsed in this case; WriteNode can add the root element to the new document.
    if (!m_doc) {
        m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        if (!m_doc) throw std::bad_alloc();
    }
    m_loaded = true;
    ClearError();
    m_parseError = ErrorRecord();
    return 0;
}

// Only a flag is set, because libxml2 writes the declaration itself when Serialize runs.
DWORD CXMLFileMgr::WriteXMLHeader() {
    m_hasDeclaration = true;
    return 0;
}

// text changes only after a successful read. On failure m_error holds the system code alone,
// without a reason.
DWORD CXMLFileMgr::CacheXMLContent(const wchar_t* path, std::wstring& text) {
    if (!path) {
        ClearError();
        return kXmlArgMissing;
    }
    std::string bytes;
    const DWORD rc = plat::xml::ReadBounded(path, kMaxXmlDocumentSize, &bytes);
    if (rc) {
        LogMessage(kLogError, rc, L"[CXMLFileMgr::CacheXMLContent] Failed to read XML content from file. (%s|%s)",
                   GetErrorText(rc).c_str(), path);
        ClearError();
        m_error.errorCode = static_cast<LONG>(rc);
        return rc;
    }
    text = DecodeFileText(bytes);
    ClearError();
    return 0;
}

// After a successful Load the parse record is blank, so the code copied to m_error is then 0.
DWORD CXMLFileMgr::GatherErrorInformation() {
    if (!m_haveDocument) return kXmlNotLoaded;
    ClearError();
    m_error = m_parseError;
    return 0;
}

// A null parent, or the document node itself, makes the new element the root. Until it is linked
// into the tree the element belongs to this method, so each error path frees it before throwing.
// The output pointer is set only on success.
DWORD CXMLFileMgr::WriteNode(XmlNodePtr parent, const wchar_t* name, XmlNodePtr& element) {
    if (!name) return kXmlArgMissing;
    if (!m_doc) return kXmlNotLoaded;
    const std::string n = plat::ToUtf8(name);
    if (!IsValidName(n)) throw CXmlComError(E_INVALIDARG, "invalid element name");
    xmlNode* el = xmlNewDocNode(m_doc, nullptr, X(n), nullptr);
    if (!el) throw std::bad_alloc();
    const bool toDocument = !parent || parent == DocumentNode();
    if (toDocument) {
        // xmlDocSetRootElement would replace an existing root without complaint, so a second one
        // is refused first.
        if (xmlDocGetRootElement(m_doc)) {
            xmlFreeNode(el);
            throw CXmlComError(E_FAIL, "only one top level element is allowed");
        }
        xmlDocSetRootElement(m_doc, el);
    } else {
        if (parent->type != XML_ELEMENT_NODE) {
            xmlFreeNode(el);
            throw CXmlComError(E_INVALIDARG, "parent is not an element");
        }
        xmlAddChild(parent, el);
    }
    element = el;
    ClearError();
    return 0;
}

DWORD CXMLFileMgr::WriteNodeAttribute(XmlNodePtr element, const wchar_t* name, uint64_t value) {
    const std::wstring text = std::to_wstring(value);
    return WriteNodeAttribute(element, name, text.c_str());
}

DWORD CXMLFileMgr::WriteNodeAttribute(XmlNodePtr element, const wchar_t* name, uint32_t value) {
    const std::wstring text = std::to_wstring(value);
    return WriteNodeAttribute(element, name, text.c_str());
}

// Sets a new attribute or replaces an existing one; a null value is written as an empty string.
// Null arguments give a code, while an invalid name or a node that is not an element throws.
DWORD CXMLFileMgr::WriteNodeAttribute(XmlNodePtr element, const wchar_t* name, const wchar_t* value) {
    if (!element || !name) return kXmlArgMissing;
    if (!m_loaded) return kXmlNotLoaded;
    if (element->type != XML_ELEMENT_NODE) throw CXmlComError(E_INVALIDARG, "not an element");
    const std::string n = plat::ToUtf8(name);
    if (!IsValidName(n)) throw CXmlComError(E_INVALIDARG, "invalid attribute name");
    const std::string v = XmlUtf8(value ? std::wstring(value) : std::wstring());
    if (xmlAttr* existing = FindAttribute(element, n)) {
        // Replace the value in place, keeping the attribute's position.
        xmlNode* text = xmlNewDocText(m_doc, X(v));
        if (!text) throw std::bad_alloc();
        // The new text was allocated before the old one is freed, so running out of memory leaves
        // the attribute as it was. Both ends of the child list and the parent link must then point
        // to the new node, or the tree would be inconsistent.
        xmlFreeNodeList(existing->children);
        existing->children = text;
        existing->last = text;
        text->parent = reinterpret_cast<xmlNode*>(existing);
    } else if (!xmlNewProp(element, X(n), X(v))) {
        throw std::bad_alloc();
    }
    ClearError();
    return 0;
}

std::vector<XmlNodePtr> CXMLFileMgr::Select(XmlNodePtr context, const wchar_t* xpath) {
    plat::xml::XPathContextPtr xc(xmlXPathNewContext(m_doc));
    if (!xc) throw std::bad_alloc();
    // Relative expressions start at this node; one that begins with "/" starts at the document.
    xc->node = context;
    xc->error = IgnoreXPathError;
    const std::string expr = plat::ToUtf8(xpath);
    plat::xml::XPathObjectPtr result(xmlXPathEvalExpression(X(expr), xc.get()));
    if (!result) throw CXmlComError(E_FAIL, "XPath expression does not parse");
    // An expression such as "count(//a)" is valid but gives a number, so it is refused here.
    if (result->type != XPATH_NODESET) throw CXmlComError(E_FAIL, "XPath expression does not select nodes");
    std::vector<XmlNodePtr> nodes;
    if (xmlNodeSet* set = result->nodesetval) {
        // libxml2 does not promise an order for the set. Sorting puts it into document order,
        // which lets ReadNode take the front entry as the first match.
        xmlXPathNodeSetSort(set);
        for (int i = 0; i < set->nodeNr; ++i) nodes.push_back(set->nodeTab[i]);
    }
    return nodes;
}

// Matches are appended and earlier entries of list stay. Finding nothing is a success that adds
// nothing.
DWORD CXMLFileMgr::ReadNode(XmlNodePtr context, const wchar_t* xpath, std::vector<XmlNodePtr>& list) {
    if (!context || !xpath) return kXmlArgMissing;
    if (!m_loaded) return kXmlNotLoaded;
    const std::vector<XmlNodePtr> nodes = Select(context, xpath);
    list.insert(list.end(), nodes.begin(), nodes.end());
    ClearError();
    return 0;
}

DWORD CXMLFileMgr::ReadNode(XmlNodePtr context, const wchar_t* xpath, XmlNodePtr& node) {
    if (!context || !xpath) return kXmlArgMissing;
    if (!m_loaded) return kXmlNotLoaded;
    node = nullptr;
    const std::vector<XmlNodePtr> nodes = Select(context, xpath);
    if (nodes.empty()) {
        // No match leaves node null and returns the code of the last parse, which is 0 after a
        // successful Load. A caller must therefore test node as well as the result.
        GatherErrorInformation();
        LogMessage(kLogError, static_cast<DWORD>(m_error.errorCode),
                   L"[CXMLFileMgr::ReadNode] Failed to select single node. (%s|%s)", OrNul(m_error.reason), xpath);
        return static_cast<DWORD>(m_error.errorCode);
    }
    node = nodes.front();
    ClearError();
    return 0;
}

// Ordinary attributes are searched first, then the element's own namespace declarations, so
// "xmlns" and "xmlns:p" can be read too. value is assigned only when something was found.
DWORD CXMLFileMgr::ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, std::wstring& value) {
    if (!node || !name) return kXmlArgMissing;
    if (!m_loaded) return kXmlNotLoaded;
    if (node->type != XML_ELEMENT_NODE) {
        GatherErrorInformation();
        LogMessage(kLogError, static_cast<DWORD>(m_error.errorCode),
                   L"[CXMLFileMgr::ReadNodeAttribute] Failed to get attribute. (%s|%s)", OrNul(m_error.reason), name);
        return static_cast<DWORD>(m_error.errorCode);
    }
    const std::string n = plat::ToUtf8(name);
    std::wstring found;
    if (xmlAttr* a = FindAttribute(node, n)) {
        // The last argument 1 makes libxml2 put the text of entity references in their place. The
        // string it returns is a new allocation, which CharPtr frees.
        plat::xml::CharPtr text(xmlNodeListGetString(m_doc, a->children, 1));
        found = FromXml(text.get());
    } else if (!FindNamespaceDeclaration(node, n, &found)) {
        // A code of its own lets callers tell a missing attribute from an empty one.
        m_error.errorCode = static_cast<LONG>(kXmlAttrNotFound);
        LogMessage(kLogError, kXmlAttrNotFound, L"[CXMLFileMgr::ReadNodeAttribute] Not found attribute. (%s|%s)",
                   OrNul(m_error.reason), name);
        return kXmlAttrNotFound;
    }
    value = found;
    ClearError();
    return 0;
}

DWORD CXMLFileMgr::ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, uint32_t& value) {
    std::wstring text;
    const DWORD rc = ReadNodeAttribute(node, name, text);
    if (rc) return rc;
    // The limit is the largest uint32_t, so the cast cannot cut off high bits. value stays
    // unchanged when the attribute cannot be read.
    value = static_cast<uint32_t>(plat::xml::ParseUnsignedValue(text, 0xFFFFFFFFull));
    return 0;
}

DWORD CXMLFileMgr::ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, uint64_t& value) {
    std::wstring text;
    const DWORD rc = ReadNodeAttribute(node, name, text);
    if (rc) return rc;
    value = plat::xml::ParseUnsignedValue(text, UINT64_MAX);
    return 0;
}

DWORD CXMLFileMgr::ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, int64_t& value) {
    std::wstring text;
    const DWORD rc = ReadNodeAttribute(node, name, text);
    if (rc) return rc;
    value = ParseSigned(text);
    return 0;
}

// The attribute is read as a number, and anything but 0 is true: "1" and "2" both give true.
DWORD CXMLFileMgr::ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, bool& value) {
    uint32_t number = 0;
    const DWORD rc = ReadNodeAttribute(node, name, number);
    if (rc) return rc;
    value = number != 0;
    return 0;
}

// The output is UTF-8, whatever encoding the source had.
std::string CXMLFileMgr::Serialize() const {
    std::unique_ptr<xmlBuffer, BufferFree> buffer(xmlBufferCreate());
    if (!buffer) throw std::bad_alloc();
    const int options = XML_SAVE_AS_XML | (m_hasDeclaration ? 0 : XML_SAVE_NO_DECL);
    xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", options);
    if (!save) throw std::bad_alloc();
    const long written = xmlSaveDoc(save, m_doc);
    // Closing flushes what libxml2 still holds into the buffer, so it must come before the buffer
    // is read. It also comes before the throw, which would otherwise leak the save context.
    xmlSaveClose(save);
    if (written < 0) throw CXmlComError(E_FAIL, "the document cannot be written");
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<size_t>(xmlBufferLength(buffer.get())));
}

DWORD CXMLFileMgr::GetXMLContent(std::wstring& text) {
    if (!m_loaded) return kXmlNotLoaded;
    // A declaration in this text still names UTF-8 although the characters are wide; Load with
    // XMLFILE_FROM_TEXT ignores that name.
    text = plat::FromUtf8(Serialize());
    ClearError();
    return 0;
}

// The caller owns the buffer and must free it with delete[]. length leaves out the terminating
// zero: a text of 3 characters allocates 4 and reports 3.
DWORD CXMLFileMgr::GetXMLContent(wchar_t*& buffer, DWORD& length) {
    if (!m_loaded) return kXmlNotLoaded;
    const std::wstring text = plat::FromUtf8(Serialize());
    auto* out = new wchar_t[text.size() + 1];
    text.copy(out, text.size());
    out[text.size()] = L'\0';
    buffer = out;
    length = static_cast<DWORD>(text.size());
    ClearError();
    return 0;
}

// Writes only when the flags hold both XMLFILE_SAVE and XMLFILE_FROM_FILE; otherwise it returns 0
// and leaves the disk alone. The document is serialized completely first, so a failure there does
// not touch the file.
DWORD CXMLFileMgr::SaveXML(const wchar_t* path) {
    if (!m_loaded) return kXmlNotLoaded;
    if (m_doc && (m_flags & XMLFILE_SAVE) && (m_flags & XMLFILE_FROM_FILE)) {
        if (!path || !*path) throw CXmlComError(E_INVALIDARG, "no file to save to");
        const std::string bytes = Serialize();
        const DWORD rc = plat::WriteFileAtomic(path, bytes);
        if (rc) throw CXmlComError(HRESULT_FROM_WIN32(rc), "the document cannot be saved");
    }
    ClearError();
    return 0;
}

// ---- CoreApi's form ----------------------------------------------------------------

namespace {

// Runs one step of the document: 0 when it gives 0, else -1; the document's
// own failures record the parse error first.
template <class F>
int AsResult(CXMLFileMgr& mgr, F&& step) {
    // Only CXmlComError is turned into -1. std::bad_alloc is not caught here and reaches the
    // caller. A step that returns a code gives -1 with m_error as the step left it.
    try {
        return step() == 0 ? 0 : -1;
    } catch (const CXmlComError&) {
        mgr.GatherErrorInformation();
        return -1;
    }
}

}  // namespace

int CXMLFileMgr::Open(const wchar_t* source, DWORD flags) {
    return AsResult(*this, [&] { return Load(source, flags); });
}

int CXMLFileMgr::Save(const wchar_t* path) {
    return AsResult(*this, [&] { return SaveXML(path); });
}

// A null parent is allowed and creates the root element, so it is not tested here.
int CXMLFileMgr::CreateElement(XmlNodePtr parent, const wchar_t* name, XmlNodePtr* element) {
    if (!name || !element) return -1;
    return AsResult(*this, [&] { return WriteNode(parent, name, *element); });
}

// Adds text behind the element's present children and replaces nothing: "ab" followed by "cd"
// gives "abcd".
int CXMLFileMgr::SetText(XmlNodePtr node, const wchar_t* text) {
    if (!node || !text) return -1;
    return AsResult(*this, [&]() -> DWORD {
        if (!m_loaded) return kXmlNotLoaded;
        if (node->type != XML_ELEMENT_NODE) throw CXmlComError(E_INVALIDARG, "not an element");
        xmlNode* t = xmlNewDocText(m_doc, X(XmlUtf8(text)));
        if (!t) throw std::bad_alloc();
        // xmlAddChild may merge the new text into a neighbouring text node and free t, so t must
        // not be used after success. On failure it still belongs to this method.
        if (!xmlAddChild(node, t)) {
            xmlFreeNode(t);
            throw std::bad_alloc();
        }
        ClearError();
        return 0;
    });
}

// A null element is caught by WriteNodeAttribute, whose kXmlArgMissing becomes -1.
int CXMLFileMgr::SetAttribute(XmlNodePtr element, const wchar_t* name, const wchar_t* value) {
    if (!name) return -1;
    return AsResult(*this, [&] { return WriteNodeAttribute(element, name, value); });
}

int CXMLFileMgr::SetAttribute(XmlNodePtr element, const wchar_t* name, uint32_t value) {
    if (!name) return -1;
    return AsResult(*this, [&] { return WriteNodeAttribute(element, name, value); });
}

int CXMLFileMgr::SetAttribute(XmlNodePtr element, const wchar_t* name, uint64_t value) {
    if (!name) return -1;
    return AsResult(*this, [&] { return WriteNodeAttribute(element, name, value); });
}

int CXMLFileMgr::GetXmlString(std::wstring& text) {
    return AsResult(*this, [&] { return GetXMLContent(text); });
}

// length is set only on success, and the buffer is then the caller's to free with delete[].
int CXMLFileMgr::GetXmlBuffer(wchar_t** buffer, uint32_t* length) {
    if (!buffer || !length) return -1;
    return AsResult(*this, [&] {
        DWORD chars = 0;
        const DWORD rc = GetXMLContent(*buffer, chars);
        if (rc == 0) *length = chars;
        return rc;
    });
}

// Gives -1 only while no document has been set up; whether the last parse failed does not matter.
int CXMLFileMgr::RecordParseError() { return GatherErrorInformation() == 0 ? 0 : -1; }

// Has to follow Open, because Load resets the declaration flag.
int CXMLFileMgr::CreateXmlDeclaration() { return WriteXMLHeader() == 0 ? 0 : -1; }
