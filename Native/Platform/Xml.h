// XML on libxml2, closed to the outside. Every reader and writer of XML in the
// system parses through SafeParser (or NewSafeReader for the pull reader), so
// that the rules below hold everywhere:
//   - nothing is fetched from the network, no DTD is loaded, no entity is
//     expanded, no document is validated, and the parser's own limits on depth,
//     text size and entity amplification stay in force (never XML_PARSE_HUGE);
//   - errors are never printed; the callers answer with their own codes;
//   - a document type declaration (where entities and external subsets come
//     from) ends the parse as refused, unless a caller leaves it out instead;
//   - input is read whole through the files layer, up to the caller's bound.
// Text crosses to and from std::wstring as UTF-8; text written into a document
// has every character XML 1.0 cannot carry replaced, so the output stays
// well-formed.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "FreeWith.h"
#include "WinTypes.h"

namespace plat::xml {

// The options of every parse: no network access, errors and warnings not
// printed. Callers add only options that narrow what is read
// (XML_PARSE_NOBLANKS, XML_PARSE_IGNORE_ENC).
constexpr int kSafeParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Initialises libxml2, once per process; safe from any thread.
void InitParser();

// ---- Owners ---------------------------------------------------------------------------------------

// xmlFree is a pointer the library sets, not a function: its owner calls it.
struct CharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using DocPtr = std::unique_ptr<xmlDoc, FreeWith<xmlFreeDoc>>;
using CtxtPtr = std::unique_ptr<xmlParserCtxt, FreeWith<xmlFreeParserCtxt>>;
using CharPtr = std::unique_ptr<xmlChar, CharFree>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, FreeWith<xmlXPathFreeContext>>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, FreeWith<xmlXPathFreeObject>>;

// libxml2 reports allocation failures by null results: each becomes
// std::bad_alloc, so that a builder has one failure path.
template <class T>
T* Check(T* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

// ---- Text -----------------------------------------------------------------------------------------

inline const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
inline const xmlChar* X(const std::string& s) { return X(s.c_str()); }

// The text of libxml2 (UTF-8) as a wide string; empty for null.
std::wstring FromXml(const xmlChar* text);
// UTF-8 of a text, every character XML 1.0 cannot carry (C0 controls other
// than TAB, LF and CR, U+FFFE, U+FFFF, surrogates, values beyond U+10FFFF)
// replaced by U+FFFD.
std::string XmlUtf8(const std::wstring& text);
// True for null and for text of XML white space (space, TAB, CR, LF) alone.
bool IsXmlSpaceOnly(const xmlChar* text);
// The name as written in the document: prefix ":" local name, or the local
// name when there is no namespace or it has no prefix.
std::wstring QualifiedName(const xmlNs* ns, const xmlChar* local);
// Decimal text read the way the C library's wcstoul reads it: leading white
// space, an optional sign (a minus negates the value in two's complement,
// masked with max), digits up to the first other character; a magnitude
// beyond max gives max.
uint64_t ParseUnsignedValue(const std::wstring& text, uint64_t max);

// ---- Reading --------------------------------------------------------------------------------------

// The whole file at path (a Windows path, mapped by the files layer), refused
// with ERROR_FILE_TOO_LARGE when larger than maxSize. The size comes from the
// open file and the read never goes past it, so a file that grows meanwhile
// cannot push more than the bound into memory. 0 or the files layer's error.
DWORD ReadBounded(const std::wstring& path, uint64_t maxSize, std::string* bytes);

// The element named name: true for an element node of that (local) name.
bool IsElement(const xmlNode* node, const char* name);
// The first child element of parent named name; null when parent is null or
// has none.
const xmlNode* FirstChildElement(const xmlNode* parent, const char* name);
// The value of an attribute without namespace; empty when node is null or has
// no such attribute.
std::wstring GetAttribute(const xmlNode* node, const char* name);

// ---- Parsing --------------------------------------------------------------------------------------

// How one parse is set up.
struct ParseSettings {
    int extraOptions = 0;            // added to kSafeParseOptions
    const char* encoding = nullptr;  // the bytes' encoding; null: the parser detects it
    bool keepBlankText = false;      // white space between markup is kept as text
    bool refuseDocumentType = true;  // false: a document type is read past and left out
};

enum class ParseResult {
    kDocument,       // a well-formed document
    kEmpty,          // no bytes at all
    kTooLarge,       // more bytes than the parser takes (INT_MAX)
    kNoMemory,       // no parser context could be made
    kBadEncoding,    // the encoding of the settings is unknown or cannot be switched to
    kDocumentType,   // a document type declaration, refused
    kNotWellFormed,  // any other failure of the parse
};

// The first error of level XML_ERR_ERROR or above that a parse met (the parser
// goes on after some errors and reports follow-ups).
struct ParseError {
    int code = 0;
    int line = 0;
    int column = 0;
    std::string message;
};

// One parse of outside bytes into a document, by the rules at the top.
// REQUIRES: one Parse per object.
class SafeParser {
public:
    SafeParser() = default;
    SafeParser(const SafeParser&) = delete;
    SafeParser& operator=(const SafeParser&) = delete;

    // kDocument with *doc set (owned by the caller), or why there is none
    // (*doc left empty).
    ParseResult Parse(std::string_view bytes, const ParseSettings& settings, DocPtr* doc);
    // The first error of the parse, or null when it met none.
    const ParseError* FirstError() const { return m_haveError ? &m_error : nullptr; }
    // The parser context after Parse, null when none was made: where the parse
    // stopped (input->line, input->col) and its last error.
    xmlParserCtxt* Context() const { return m_ctxt.get(); }

private:
    static void OnDocumentType(void* ctx, const xmlChar* name, const xmlChar* publicId, const xmlChar* systemId);
    static void OnError(void* ctx, const xmlError* error);

    CtxtPtr m_ctxt;
    bool m_refused = false;
    bool m_haveError = false;
    ParseError m_error;
};

// A pull reader over bytes (which must outlive it) with kSafeParseOptions |
// extraOptions in the given encoding (null: detect it), the reader's defaults
// of entity substitution, DTD loading, default attributes and validation
// switched off, and every fatal error of the reading noted in *failed (nothing
// printed). Null when the bytes are more than the parser takes or no memory;
// the caller frees it with xmlFreeTextReader.
xmlTextReaderPtr NewSafeReader(std::string_view bytes, const char* encoding, int extraOptions, bool* failed);

// ---- Writing --------------------------------------------------------------------------------------
// Each throws std::bad_alloc when libxml2 cannot allocate.

// A new child element of parent, after its other children.
xmlNode* AddElement(xmlNode* parent, const char* name);
// A new child element holding text (escaped as the document needs).
void AddTextElement(xmlNode* parent, const char* name, const std::wstring& text);
// A new attribute of node; the value is written with XmlUtf8.
void AddAttribute(xmlNode* node, const char* name, const std::wstring& value);
// A new attribute of node holding the number in decimal.
void AddNumberAttribute(xmlNode* node, const char* name, uint64_t value);
// The document's bytes: UTF-8 with the XML declaration, indented.
std::string DumpDocument(xmlDoc* doc);

}  // namespace plat::xml
