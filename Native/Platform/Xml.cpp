/*
 * Wraps libxml2 for reading outside documents under restrictive settings and for building and
 * writing new ones. SafeParser::Parse builds a whole tree and uses callbacks, tied to the parser
 * object through the context's _private pointer, to refuse document type declarations and keep the
 * first error. NewSafeReader applies the same base options to a streaming reader and reports fatal
 * errors through a caller's flag. The node helpers tolerate null nodes, so lookups can be chained,
 * and the writing helpers pass free text through XmlUtf8 first.
 */
#include "Xml.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <mutex>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat::xml {

namespace {

// libxml2 changed the constness of the error in its structured error
// handlers; the thunk fits whichever the installed headers declare.
template <typename Fn>
struct ErrorThunk;
// E is deduced as xmlError or const xmlError from the library's own handler type, and either
// pointer converts to the const one that Handler takes.
template <typename E>
struct ErrorThunk<void (*)(void*, E*)> {
    template <void (*Handler)(void*, const xmlError*)>
    static void Call(void* ctx, E* error) {
        Handler(ctx, error);
    }
};

// The flag is only ever raised, so its owner must set it to false beforehand. Warnings and
// recoverable errors leave it alone.
void NoteFatal(void* ctx, const xmlError* error) {
    if (error && error->level == XML_ERR_FATAL) *static_cast<bool*>(ctx) = true;
}

}  // namespace

void InitParser() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// ---- Text -----------------------------------------------------------------------------------------

std::wstring FromXml(const xmlChar* text) {
    // Null becomes empty text, so callers of GetAttribute cannot tell an absent attribute from an
    // empty one.
    return text ? plat::FromUtf8(reinterpret_cast<const char*>(text)) : std::wstring();
}

std::string XmlUtf8(const std::wstring& text) {
    std::wstring clean(text);
    for (wchar_t& c : clean) {
        const auto v = static_cast<uint32_t>(c);  // NOLINT(bugprone-signed-char-misuse): a code point
        // These are the characters XML 1.0 allows. Others, such as 0x01, a surrogate or 0xFFFE,
        // become U+FFFD, because escaping cannot make them legal and they would leave the written
        // document not well-formed.
        const bool ok = (v >= 0x20 && v < 0xD800) || v == 0x9 || v == 0xA || v == 0xD || (v >= 0xE000 && v <= 0xFFFD) ||
                        (v >= 0x10000 && v <= 0x10FFFF);
        if (!ok) c = static_cast<wchar_t>(0xFFFD);
    }
    return plat::ToUtf8(clean);
}

bool IsXmlSpaceOnly(const xmlChar* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
    return true;
}

std::wstring QualifiedName(const xmlNs* ns, const xmlChar* local) {
    // A default namespace has no prefix, so its elements get the local name alone.
    if (ns && ns->prefix) return FromXml(ns->prefix) + L":" + FromXml(local);
    return FromXml(local);
}

// Reads leading blanks, an optional sign and decimal digits, and ignores whatever follows; no
// digits give 0. Because max also serves as a bit mask, it must have the form 2^n - 1, and at
// least 15 so that max - digit cannot wrap.
uint64_t ParseUnsignedValue(const std::wstring& text, uint64_t max) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t' || text[i] == L'\r' || text[i] == L'\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
        // Tests before multiplying, so value never exceeds max. With max 255, "256" reaches value
        // 25 and digit 6; (255 - 6) / 10 is 24, less than 25, so it overflows and the result is
        // 255.
        if (value > (max - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow) return max;
    // A minus sign wraps within the mask: "-1" with max 255 gives 255, and "-2" gives 254.
    return negative ? (~value + 1) & max : value;
}

// ---- Reading --------------------------------------------------------------------------------------

DWORD ReadBounded(const std::wstring& path, uint64_t maxSize, std::string* bytes) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc) return rc;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > maxSize) return ERROR_FILE_TOO_LARGE;
    bytes->assign(static_cast<size_t>(size), '\0');
    size_t done = 0;
    rc = file->ReadAt(0, bytes->data(), bytes->size(), &done);
    if (rc) return rc;
    // Fewer bytes may arrive than GetSize announced; trimming keeps the zero filling out of the
    // result.
    bytes->resize(done);
    return ERROR_SUCCESS;
}

// The name match is case-sensitive and ignores any namespace.
bool IsElement(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name && xmlStrcmp(node->name, X(name)) == 0;
}

const xmlNode* FirstChildElement(const xmlNode* parent, const char* name) {
    for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (IsElement(c, name)) return c;
    return nullptr;
}

std::wstring GetAttribute(const xmlNode* node, const char* name) {
    if (!node) return std::wstring();
    // libxml2 returns an allocated copy of the value, which CharPtr owns until it has been
    // converted.
    CharPtr value(xmlGetNoNsProp(node, X(name)));
    return FromXml(value.get());
}

// ---- Parsing --------------------------------------------------------------------------------------

void SafeParser::OnDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    // Called when the parser meets a document type declaration, before its internal subset is
    // read, so stopping here keeps its entities from being declared. The flag lets Parse tell this
    // refusal from malformed text.
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (ctxt->_private) static_cast<SafeParser*>(ctxt->_private)->m_refused = true;
    xmlStopParser(ctxt);
}

void SafeParser::OnError(void* ctx, const xmlError* error) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (!ctxt || !ctxt->_private || !error || error->level < XML_ERR_ERROR) return;
    auto* self = static_cast<SafeParser*>(ctxt->_private);
    // Only the first error is kept, since later ones are often consequences of it. The message is
    // copied because libxml2 owns the original.
    if (self->m_haveError) return;
    self->m_haveError = true;
    self->m_error.code = error->code;
    self->m_error.line = error->line;
    self->m_error.column = error->int2;
    self->m_error.message = error->message ? error->message : "";
}

// *doc is set only for kDocument and is empty after any other result. m_refused and m_haveError
// are not cleared here, so use a fresh SafeParser for each document.
ParseResult SafeParser::Parse(std::string_view bytes, const ParseSettings& settings, DocPtr* doc) {
    doc->reset();
    if (bytes.empty()) return ParseResult::kEmpty;
    // libxml2 takes the length as an int, so a larger size would be cut by the cast.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return ParseResult::kTooLarge;
    InitParser();
    m_ctxt.reset(xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!m_ctxt) return ParseResult::kNoMemory;
    xmlParserCtxt* ctxt = m_ctxt.get();
    xmlCtxtUseOptions(ctxt, kSafeParseOptions | settings.extraOptions);
    // Options only ever switch these on; another user of the parser in this
    // process may have changed the defaults they start from.
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    // Must follow xmlCtxtUseOptions, whose blank-dropping option changes both of these; here
    // whitespace between elements is kept as text nodes.
    if (settings.keepBlankText) {
        ctxt->keepBlanks = 1;
        ctxt->sax->ignorableWhitespace = xmlSAX2Characters;
    }
    // The callbacks receive only the context and find this object through the pointer, so it must
    // be set before parsing starts.
    ctxt->_private = this;
    if (settings.refuseDocumentType) ctxt->sax->internalSubset = OnDocumentType;
    ctxt->sax->serror = &ErrorThunk<xmlStructuredErrorFunc>::Call<OnError>;
    if (settings.encoding) {
        xmlCharEncodingHandler* handler = xmlFindCharEncodingHandler(settings.encoding);
        if (!handler || xmlSwitchToEncoding(ctxt, handler) != 0) return ParseResult::kBadEncoding;
    }
    xmlParseDocument(ctxt);
    // Freeing a parser context does not free its tree. Taking the tree over at once releases it on
    // the failing returns below, and clearing myDoc leaves a single owner.
    DocPtr parsed(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    // Tested first so that a refusal is reported as such, whatever state the stopped parse left
    // behind.
    if (m_refused) return ParseResult::kDocumentType;
    if (!parsed || !ctxt->wellFormed) return ParseResult::kNotWellFormed;
    *doc = std::move(parsed);
    return ParseResult::kDocument;
}

// The caller owns the reader and must free it; null means the input was too large or the reader
// could not be created. *failed is written during later reads, so it must outlive the reader.
// Unlike SafeParser, this installs no handler that refuses a document type declaration.
xmlTextReaderPtr NewSafeReader(std::string_view bytes, const char* encoding, int extraOptions, bool* failed) {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    InitParser();
    xmlTextReaderPtr reader = xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding,
                                                 kSafeParseOptions | extraOptions);
    if (!reader) return nullptr;
    // As for the parser context: options only ever switch these on.
    xmlTextReaderSetParserProp(reader, XML_PARSER_SUBST_ENTITIES, 0);
    xmlTextReaderSetParserProp(reader, XML_PARSER_LOADDTD, 0);
    xmlTextReaderSetParserProp(reader, XML_PARSER_DEFAULTATTRS, 0);
    xmlTextReaderSetParserProp(reader, XML_PARSER_VALIDATE, 0);
    xmlTextReaderSetStructuredErrorHandler(reader, &ErrorThunk<xmlStructuredErrorFunc>::Call<NoteFatal>, failed);
    return reader;
}

// ---- Writing --------------------------------------------------------------------------------------

xmlNode* AddElement(xmlNode* parent, const char* name) { return Check(xmlNewChild(parent, nullptr, X(name), nullptr)); }

void AddTextElement(xmlNode* parent, const char* name, const std::wstring& text) {
    // xmlNewTextChild escapes the text itself.
    Check(xmlNewTextChild(parent, nullptr, X(name), X(XmlUtf8(text))));
}

// xmlNewProp adds without looking for an existing attribute of that name, so add each name once
// per node.
void AddAttribute(xmlNode* node, const char* name, const std::wstring& value) {
    Check(xmlNewProp(node, X(name), X(XmlUtf8(value))));
}

void AddNumberAttribute(xmlNode* node, const char* name, uint64_t value) {
    Check(xmlNewProp(node, X(name), X(std::to_string(value))));
}

std::string DumpDocument(xmlDoc* doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    // Ownership is taken before the check and the copy, so the buffer is freed even if either
    // throws.
    CharPtr owner(mem);
    if (!mem || size <= 0) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
}

}  // namespace plat::xml
