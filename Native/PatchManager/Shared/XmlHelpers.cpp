/*
 * Wraps a libxml2 tree in reference-counted node objects and offers free functions to load, query,
 * edit and save it. A document starts in NewDocument, and its nodes reach callers through Wrap,
 * which makes a new object per call, so two objects may stand for one node. These objects share
 * one XmlDocumentState, which keeps the tree alive until the last of them is released. Nodes that
 * are created, removed or replaced are recorded there as detached, and editing functions refuse to
 * join nodes of different documents. Texts go out by a two-call pattern: ask for the capacity
 * first, then pass a buffer of that size.
 */
#include "XmlHelpers.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "Coding.h"
#include "Files.h"
#include "Text.h"
#include "Xml.h"

// What the nodes of one document share: the document and the nodes that were
// ever outside its tree (created, removed or replaced). Those still outside
// it when the last reference goes are freed with it.
struct XmlDocumentState {
    xmlDoc* doc = nullptr;
    // Entries stay here after a node is linked into the tree again; its parent pointer, not its
    // presence in this list, tells whether it is outside.
    std::vector<xmlNode*> detached;
    std::string encoding = "UTF-8";

    ~XmlDocumentState() {
        // The roots are picked before anything is freed. A listed node may be a child of another
        // listed node, and reading its parent pointer after that other one was freed would touch
        // dead memory.
        std::vector<xmlNode*> free;
        for (xmlNode* n : detached)
            if (!n->parent) free.push_back(n);
        for (xmlNode* n : free) {
            if (n->type == XML_ATTRIBUTE_NODE)
                xmlFreeProp(reinterpret_cast<xmlAttr*>(n));
            else
                xmlFreeNode(n);
        }
        // The document goes last because libxml2 looks up a node's strings in the document's
        // dictionary while freeing the node.
        if (doc) xmlFreeDoc(doc);
    }
    // Records a node once, however often it is taken out and put back; a second entry would make
    // the destructor free it twice. The call may throw while the vector grows, so callers either
    // reserve room first or call it before they change the tree.
    void Detached(xmlNode* n) {
        for (xmlNode* d : detached)
            if (d == n) return;
        detached.push_back(n);
    }
};

namespace {

// The largest file the reader takes in.
constexpr uint64_t kMaxFileBytes = 64ull << 20;

using plat::xml::X;

// Makes an object of the class that fits the node's type; texts, comments and processing
// instructions get the plain base class. A null node gives null, which lets callers pass on a
// failed lookup unchecked.
IXMLDOMNode* Wrap(const std::shared_ptr<XmlDocumentState>& state, xmlNode* node) {
    if (!node) return nullptr;
    switch (node->type) {
        case XML_DOCUMENT_NODE:
            return new IXMLDOMDocument(state, node);
        case XML_ELEMENT_NODE:
            return new IXMLDOMElement(state, node);
        case XML_ATTRIBUTE_NODE:
            return new IXMLDOMAttribute(state, node);
        default:
            return new IXMLDOMNode(state, node);
    }
}

// The cast is unchecked: the caller must already know that the node's type leads Wrap to a T. Null
// stays null.
template <class T>
T* WrapAs(const std::shared_ptr<XmlDocumentState>& state, xmlNode* node) {
    return static_cast<T*>(Wrap(state, node));
}

xmlDoc* DocOf(IXMLDOMNode* node) { return node ? node->State()->doc : nullptr; }

// Null is treated as empty text, so a setter given null stores an empty value unless it tests for
// null itself.
std::string Utf8(const wchar_t* text) { return plat::xml::XmlUtf8(text ? std::wstring(text) : std::wstring()); }

// The 0 forbids surrounding blanks. A colon is allowed, so "p:Item" passes and becomes the whole
// name of the new node, with no namespace attached.
bool ValidName(const wchar_t* name) { return name && *name && xmlValidateName(X(Utf8(name)), 0) == 0; }

// A text node of the document holding text.
xmlNode* NewText(xmlDoc* doc, const wchar_t* text) { return xmlNewDocText(doc, X(Utf8(text))); }

// Links child as parent's last child without merging text nodes (a merge would
// free a node a caller may still hold).
void LinkLast(xmlNode* parent, xmlNode* child) {
    child->parent = parent;
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last)
        parent->last->next = child;
    else
        parent->children = child;
    parent->last = child;
}

// Copies text (with its terminator) into buffer when it fits; *capacity
// becomes its length + 1 in either case.
int CopyOut(const std::wstring& text, wchar_t* buffer, int* capacity) {
    // Without a capacity there is nowhere to report the needed length, so nothing is attempted.
    if (!capacity) return 0;
    const size_t needed = text.size() + 1;
    // A length that an int cannot hold is reported as 0, the same answer as for a missing text.
    if (needed > static_cast<size_t>(INT32_MAX)) {
        *capacity = 0;
        return 0;
    }
    // Example: "abc" needs 4. With *capacity 3 nothing is copied, *capacity becomes 4 and the
    // answer is 0; a second call with 4 copies the text and its terminator. A negative capacity
    // counts as 0.
    const bool fits = buffer && needed <= static_cast<size_t>(*capacity > 0 ? *capacity : 0);
    if (fits) std::wmemcpy(buffer, text.c_str(), needed);
    *capacity = static_cast<int>(needed);
    return fits ? 1 : 0;
}

// Looks at direct children and skips CDATA sections: for <a>x<b>y</b>z</a> it finds "x".
xmlNode* FirstTextChild(xmlNode* node) {
    for (xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE) return c;
    return nullptr;
}

std::wstring ContentOf(xmlNode* node) {
    plat::xml::CharPtr content(xmlNodeGetContent(node));
    return plat::xml::FromXml(content.get());
}

// Gives an attribute the value: its one text node changed in place (a caller
// may hold it), or its children replaced by one text node.
void SetAttributeText(xmlDoc* doc, xmlAttr* attribute, const wchar_t* value) {
    xmlNode* only = attribute->children;
    if (only && !only->next && only->type == XML_TEXT_NODE) {
        // Emptied first, because xmlNodeAddContent appends. It takes raw text, so "a&b" is stored
        // as those three characters and escaped when the document is written.
        xmlNodeSetContent(only, nullptr);
        xmlNodeAddContent(only, X(Utf8(value)));
        return;
    }
    // The new text is made before the old children are freed, so a failure here leaves the
    // attribute as it was.
    xmlNode* text = plat::xml::Check(NewText(doc, value));
    if (attribute->children) xmlFreeNodeList(attribute->children);
    attribute->children = attribute->last = text;
    text->parent = reinterpret_cast<xmlNode*>(attribute);
}

// Walks up from node to the top of its tree. XmlAppendChild uses it to keep a node from being
// placed under itself or its own descendant, which would close a loop in the tree.
bool IsAncestorOrSelf(const xmlNode* candidate, const xmlNode* node) {
    for (const xmlNode* n = node; n; n = n->parent)
        if (n == candidate) return true;
    return false;
}

IXMLDOMDocument* NewDocument(plat::xml::DocPtr doc) {
    auto state = std::make_shared<XmlDocumentState>();
    // Written as UTF-8, so that text and attributes keep their characters.
    if (!doc->encoding) doc->encoding = plat::xml::Check(xmlStrdup(X("UTF-8")));
    // From here the state owns the tree, so it is freed even when making the wrapper throws.
    state->doc = doc.release();
    return WrapAs<IXMLDOMDocument>(state, reinterpret_cast<xmlNode*>(state->doc));
}

std::string Serialise(xmlDoc* doc) {
    xmlChar* bytes = nullptr;
    int size = 0;
    // The final 1 asks for indented output. The loader drops blank text nodes, which leaves
    // libxml2 free to lay out the lines anew.
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
    plat::xml::CharPtr owner(plat::xml::Check(bytes));
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
}

}  // namespace

IXMLDOMNode::IXMLDOMNode(std::shared_ptr<XmlDocumentState> state, _xmlNode* node)
    : state_(std::move(state)), node_(node) {}

IXMLDOMNode::~IXMLDOMNode() = default;

unsigned long IXMLDOMNode::AddRef() { return ++refs_; }

// The count is kept in a local because the object may be gone by the return. Deleting a wrapper
// drops its share of the document state, not the node: a caller may release the document object
// and go on using an element.
unsigned long IXMLDOMNode::Release() {
    const unsigned long left = --refs_;
    if (left == 0) delete this;
    return left;
}

IXMLDOMDocument* XmlCreateDocument() {
    try {
        plat::xml::InitParser();
        return NewDocument(plat::xml::DocPtr(plat::xml::Check(xmlNewDoc(X("1.0")))));
    } catch (...) {
        return nullptr;
    }
}

IXMLDOMDocument* XmlLoadFromString(const wchar_t* text) {
    if (!text) return nullptr;
    try {
        const std::string bytes = plat::ToUtf8(text);
        plat::xml::ParseSettings settings;
        // Blank text nodes are dropped, so indentation in the source does not show up as children.
        // A declaration such as encoding="UTF-16" is ignored, since the bytes handed over are
        // UTF-8 by now.
        settings.extraOptions = XML_PARSE_NOBLANKS | XML_PARSE_IGNORE_ENC;
        // The text is wide already: a declared encoding plays no part.
        settings.encoding = "UTF-8";
        plat::xml::SafeParser parser;
        plat::xml::DocPtr doc;
        if (parser.Parse(bytes, settings, &doc) != plat::xml::ParseResult::kDocument) return nullptr;
        return NewDocument(std::move(doc));
    } catch (...) {
        return nullptr;
    }
}

// Reads a text file into a caller's buffer, with *size counted in bytes, not characters. A call
// with a null buffer sets *size to the need and answers XML_READ_BUFFER_TOO_SMALL; the other
// failures leave *size alone.
int XmlReadFileText(const wchar_t* path, void* buffer, int* size) {
    if (!path || !*path || !size) return XML_READ_NO_PATH;
    try {
        std::string bytes;
        if (plat::xml::ReadBounded(path, kMaxFileBytes, &bytes) != 0 || bytes.empty()) return XML_READ_CANNOT_READ;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        std::wstring text;
        if (bytes.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
            const bool big = b[0] == 0xFE;
            std::u16string units;
            // Starts behind the two mark bytes. An odd last byte is left out, and a zero unit ends
            // the text.
            for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
                const char16_t u = big ? plat::LoadBe<char16_t>(b + i) : plat::LoadLe<char16_t>(b + i);
                if (u == 0) break;
                units += u;
            }
            text = plat::FromU16(units);
        } else {
            // UTF-8, with its mark or without one (the host's code page is UTF-8).
            size_t start = bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
            std::string_view utf8(bytes.data() + start, bytes.size() - start);
            // Cut at the first zero byte, as the UTF-16 branch does; without one, find answers
            // npos and the whole view stays.
            utf8 = utf8.substr(0, utf8.find('\0'));
            if (!plat::FromUtf8Strict(utf8, &text)) return XML_READ_BAD_TEXT;
        }
        // A leading declaration is not handed on: the mark decided the encoding.
        size_t skip = 0;
        if (text.compare(0, 5, L"<?xml") == 0) {
            const size_t close = text.find(L'>', 5);
            if (close != std::wstring::npos) {
                skip = close + 1;
                while (skip < text.size() && std::wcschr(L" \t\r\n", text[skip]) && text[skip]) ++skip;
            }
        }
        const size_t chars = text.size() - skip;
        // The sum is done in 64 bits and includes the terminator: 3 characters need 16 bytes where
        // wchar_t has 4.
        const uint64_t needed = (static_cast<uint64_t>(chars) + 1) * sizeof(wchar_t);
        if (needed > static_cast<uint64_t>(INT32_MAX)) return XML_READ_NO_MEMORY;
        if (!buffer || *size < 0 || static_cast<uint64_t>(*size) < needed) {
            *size = static_cast<int>(needed);
            return XML_READ_BUFFER_TOO_SMALL;
        }
        // Clearing the whole buffer also supplies the terminator, since the copy below moves just
        // the characters.
        std::memset(buffer, 0, static_cast<size_t>(*size));
        std::wmemcpy(static_cast<wchar_t*>(buffer), text.data() + skip, chars);
        return XML_READ_OK;
    } catch (const std::bad_alloc&) {
        return XML_READ_NO_MEMORY;
    } catch (...) {
        return XML_READ_CANNOT_READ;
    }
}

IXMLDOMDocument* XmlLoadFromFile(const wchar_t* path) {
    if (!path) return nullptr;
    int size = 0;
    // The sizing call is expected to answer "too small"; a different answer means that the file
    // could not be read.
    if (XmlReadFileText(path, nullptr, &size) != XML_READ_BUFFER_TOO_SMALL) return nullptr;
    try {
        std::vector<wchar_t> text(static_cast<size_t>(size) / sizeof(wchar_t) + 1, L'\0');
        // The file is read a second time here. If it has grown in between, the buffer no longer
        // suffices and the load answers null.
        if (XmlReadFileText(path, text.data(), &size) != XML_READ_OK) return nullptr;
        return XmlLoadFromString(text.data());
    } catch (...) {
        return nullptr;
    }
}

int XmlSave(IXMLDOMDocument* document, const wchar_t* path) {
    if (!document || !path || !*path) return 0;
    try {
        return plat::WriteFileAtomic(path, Serialise(DocOf(document))) == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

IXMLDOMElement* XmlGetDocumentElement(IXMLDOMDocument* document) {
    if (!document) return nullptr;
    try {
        return WrapAs<IXMLDOMElement>(document->State(), xmlDocGetRootElement(DocOf(document)));
    } catch (...) {
        return nullptr;
    }
}

// Makes the element the root, moving it from wherever it stood in this document. The old root
// stays usable through its wrappers and can be appended again.
int XmlSetDocumentElement(IXMLDOMDocument* document, IXMLDOMNode* element) {
    if (!document || !element || element->State() != document->State()) return 0;
    xmlNode* node = element->Node();
    if (node->type != XML_ELEMENT_NODE) return 0;
    try {
        // Room is reserved before the tree changes, so recording the old root cannot throw once it
        // has been unlinked; otherwise it would belong to nobody.
        document->State()->detached.reserve(document->State()->detached.size() + 1);
        if (xmlNode* old = xmlDocSetRootElement(DocOf(document), node)) document->State()->Detached(old);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Adds the instruction behind what the document already holds, so one meant to precede the root
// must be added before the root is. The target "xml" is checked but adds no node.
int XmlAddProcessingInstruction(IXMLDOMDocument* document, const wchar_t* target, const wchar_t* data) {
    if (!document || !ValidName(target)) return 0;
    try {
        if (plat::EqualsNoCase(target, L"xml")) {
            // The declaration: UTF-8 is what every document is written in.
            const std::wstring d = data ? data : L"";
            const size_t at = d.find(L"encoding=");
            if (at != std::wstring::npos) {
                // Skips the 9 characters of encoding= and the opening quote. From encoding="utf-8"
                // the rest is utf-8", cut at the quote to utf-8, which is accepted; "UTF-16" is
                // refused.
                const std::wstring rest = d.substr(at + 10);
                const std::wstring name = rest.substr(0, rest.find_first_of(L"\"'"));
                if (!plat::EqualsNoCase(name, L"UTF-8")) return 0;
            }
            return 1;
        }
        xmlNode* pi = plat::xml::Check(xmlNewDocPI(DocOf(document), X(Utf8(target)), X(Utf8(data))));
        LinkLast(reinterpret_cast<xmlNode*>(DocOf(document)), pi);
        pi->doc = DocOf(document);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Answers the first match in document order, or null for no match, a bad query or a result that is
// not a node set, such as count(). No namespace prefixes are registered, so plain names match
// elements without a namespace.
IXMLDOMNode* XmlSelectSingleNode(IXMLDOMNode* node, const wchar_t* xpath) {
    if (!node || !xpath || !*xpath) return nullptr;
    try {
        plat::xml::XPathContextPtr ctx(xmlXPathNewContext(DocOf(node)));
        if (!ctx) return nullptr;
        // Relative paths start at the given node; a path starting with "/" still begins at the
        // document.
        ctx->node = node->Node();
        // A bad query answers no node; nothing is printed.
        ctx->error = [](void*, auto*) {};
        plat::xml::XPathObjectPtr result(xmlXPathEvalExpression(X(plat::ToUtf8(xpath)), ctx.get()));
        xmlNode* found = nullptr;
        if (result && result->type == XPATH_NODESET && result->nodesetval && result->nodesetval->nodeNr > 0) {
            // The set's order is not guaranteed after evaluation, so it is sorted before the first
            // entry is taken.
            xmlXPathNodeSetSort(result->nodesetval);
            found = result->nodesetval->nodeTab[0];
            // A namespace entry is an xmlNs with another layout than xmlNode, so it must not be
            // wrapped.
            if (found->type == XML_NAMESPACE_DECL) found = nullptr;
        }
        return Wrap(node->State(), found);
    } catch (...) {
        return nullptr;
    }
}

// Puts a value into a query and runs it: //Item[@Id='%s'] with the value 7 becomes
// //Item[@Id='7'].
IXMLDOMNode* XmlSelectSingleNodeWithValue(IXMLDOMNode* node, const wchar_t* pattern, const std::wstring& value) {
    if (!pattern) return nullptr;
    const std::wstring p = pattern;
    const size_t at = p.find(L"%s");
    // The pattern must hold exactly one %s; the second search starts behind the first hit.
    if (at == std::wstring::npos || p.find(L"%s", at + 2) != std::wstring::npos) return nullptr;
    // The mark must stand directly between single quotes, so the value can become nothing but a
    // string literal. The tests for position 0 and for the end come before the neighbours are
    // read.
    if (at == 0 || p[at - 1] != L'\'' || at + 2 >= p.size() || p[at + 2] != L'\'') return nullptr;
    // XPath 1.0 literals have no escape for quotes, so a value holding one is refused. A zero
    // character would cut the query short at c_str().
    if (value.find_first_of(L"'\"") != std::wstring::npos || value.find(L'\0') != std::wstring::npos) return nullptr;
    try {
        return XmlSelectSingleNode(node, (p.substr(0, at) + value + p.substr(at + 2)).c_str());
    } catch (...) {
        return nullptr;
    }
}

IXMLDOMElement* XmlCreateElement(IXMLDOMDocument* document, const wchar_t* name, const wchar_t* text) {
    if (!document || !ValidName(name)) return nullptr;
    try {
        xmlDoc* doc = DocOf(document);
        auto& state = document->State();
        state->detached.reserve(state->detached.size() + 1);
        xmlNode* element = plat::xml::Check(xmlNewDocNode(doc, nullptr, X(Utf8(name)), nullptr));
        // Recorded at once, so the element is freed with the document if a later step fails or the
        // caller never appends it.
        state->Detached(element);
        // Null makes an element without a text node, while "" gives it an empty one.
        // XmlGetElementText tells them apart: capacity 0 for the first, 1 for the second.
        if (text) {
            xmlNode* t = NewText(doc, text);
            if (!t) return nullptr;
            LinkLast(element, t);
        }
        return WrapAs<IXMLDOMElement>(state, element);
    } catch (...) {
        return nullptr;
    }
}

// Moves a node within its document: a child that already has a parent is unlinked from it first.
// Attributes are refused, as they go through XmlSetAttributeNode.
int XmlAppendChild(IXMLDOMNode* parent, IXMLDOMNode* child) {
    if (!parent || !child || parent->State() != child->State()) return 0;
    xmlNode* p = parent->Node();
    xmlNode* c = child->Node();
    if (c->type == XML_ATTRIBUTE_NODE || c->type == XML_DOCUMENT_NODE || IsAncestorOrSelf(c, p)) return 0;
    if (p->type != XML_ELEMENT_NODE && p->type != XML_DOCUMENT_NODE) return 0;
    try {
        auto& state = parent->State();
        state->detached.reserve(state->detached.size() + 1);
        if (p->type == XML_DOCUMENT_NODE) {
            // A document holds one element and no text.
            if (c->type == XML_TEXT_NODE) return 0;
            if (c->type == XML_ELEMENT_NODE) {
                // A second root is refused rather than swapped in; XmlSetDocumentElement is the
                // call that replaces one. Comments and processing instructions go on to the
                // general path below.
                if (xmlDocGetRootElement(DocOf(parent))) return 0;
                xmlDocSetRootElement(DocOf(parent), c);
                return 1;
            }
        }
        if (c->parent) xmlUnlinkNode(c);
        LinkLast(p, c);
        return 1;
    } catch (...) {
        return 0;
    }
}

int XmlRemoveChild(IXMLDOMNode* parent, IXMLDOMNode* child) {
    if (!parent || !child || child->Node()->parent != parent->Node()) return 0;
    // An attribute's parent pointer names its element too, so the parent test above does not keep
    // attributes out.
    if (child->Node()->type == XML_ATTRIBUTE_NODE) return 0;
    try {
        // Recorded before it is unlinked: if the list cannot grow, the tree is still unchanged.
        parent->State()->Detached(child->Node());
        xmlUnlinkNode(child->Node());
        return 1;
    } catch (...) {
        return 0;
    }
}

// Finds the first direct child element with that name. For <p:Item> the name "p:Item" matches and
// "Item" does not.
IXMLDOMElement* XmlGetChildElementByName(IXMLDOMNode* node, const wchar_t* name) {
    if (!node || !name) return nullptr;
    try {
        const std::string n = plat::ToUtf8(name);
        for (xmlNode* c = node->Node()->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            // The name as written, prefix included.
            std::string qualified = c->ns && c->ns->prefix
                                        ? std::string(reinterpret_cast<const char*>(c->ns->prefix)) + ":"
                                        : std::string();
            qualified += reinterpret_cast<const char*>(c->name);
            if (qualified == n) return WrapAs<IXMLDOMElement>(node->State(), c);
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

// The index counts elements alone, from 0. With the children text, A, text, B, index 1 gives B.
IXMLDOMElement* XmlGetChildElementAt(IXMLDOMNode* node, int index) {
    if (!node || index < 0) return nullptr;
    int total = 0;
    for (xmlNode* c = node->Node()->children; c; c = c->next) ++total;
    // A quick bound over children of all kinds. In the example above index 3 passes it (total 4),
    // and the loop then runs out and null is answered.
    if (index >= total) return nullptr;
    int at = 0;
    try {
        for (xmlNode* c = node->Node()->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (at++ == index) return WrapAs<IXMLDOMElement>(node->State(), c);
        }
    } catch (...) {
    }
    return nullptr;
}

// Answers -1 for a null node, so 0 keeps its meaning of no child elements.
int XmlGetChildElementCount(IXMLDOMNode* node) {
    if (!node) return -1;
    int count = 0;
    for (xmlNode* c = node->Node()->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) ++count;
    return count;
}

// Reads the first text child alone. On an answer of 0 the capacity tells why: 0 means no text or a
// failure, a larger number is the size to come back with.
int XmlGetElementText(IXMLDOMNode* node, wchar_t* buffer, int* capacity) {
    if (!capacity) return 0;
    xmlNode* text = node ? FirstTextChild(node->Node()) : nullptr;
    if (!text) {
        *capacity = 0;
        return 0;
    }
    try {
        return CopyOut(ContentOf(text), buffer, capacity);
    } catch (...) {
        *capacity = 0;
        return 0;
    }
}

// Changes the first text child and leaves child elements and further texts alone. Null removes
// that text node, and "" keeps it with empty content.
int XmlSetElementText(IXMLDOMNode* node, const wchar_t* text) {
    if (!node) return 0;
    xmlNode* n = node->Node();
    if (n->type != XML_ELEMENT_NODE) return 0;
    try {
        xmlNode* child = FirstTextChild(n);
        if (child && text) {
            xmlNodeSetContent(child, nullptr);
            xmlNodeAddContent(child, X(Utf8(text)));
            return 1;
        }
        if (child) {
            // The node is recorded, not freed, because a caller may still hold a wrapper of it.
            node->State()->Detached(child);
            xmlUnlinkNode(child);
            return 1;
        }
        if (!text) return 1;
        xmlNode* t = NewText(n->doc, text);
        if (!t) return 0;
        LinkLast(n, t);
        return 1;
    } catch (...) {
        return 0;
    }
}

// The counterpart of XmlGetElementText for attributes, texts, comments and the like; elements and
// documents have no value of their own and are refused.
int XmlGetNodeValue(IXMLDOMNode* node, wchar_t* buffer, int* capacity) {
    if (!capacity) return 0;
    if (!node || node->Node()->type == XML_ELEMENT_NODE || node->Node()->type == XML_DOCUMENT_NODE) {
        *capacity = 0;
        return 0;
    }
    try {
        return CopyOut(ContentOf(node->Node()), buffer, capacity);
    } catch (...) {
        *capacity = 0;
        return 0;
    }
}

int XmlSetNodeValue(IXMLDOMNode* node, const wchar_t* text) {
    if (!node) return 0;
    xmlNode* n = node->Node();
    try {
        switch (n->type) {
            case XML_ATTRIBUTE_NODE:
                SetAttributeText(n->doc, reinterpret_cast<xmlAttr*>(n), text);
                return 1;
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                xmlNodeSetContent(n, nullptr);
                xmlNodeAddContent(n, X(Utf8(text)));
                return 1;
            default:
                return 0;
        }
    } catch (...) {
        return 0;
    }
}

namespace {

// The node's serialised text, or false.
bool NodeXml(IXMLDOMNode* node, std::wstring* xml) {
    if (!node) return false;
    try {
        xmlNode* n = node->Node();
        if (n->type == XML_DOCUMENT_NODE) {
            *xml = plat::FromUtf8(Serialise(DocOf(node)));
            return true;
        }
        // Characters as they are, not as references: the text is wide.
        xmlOutputBuffer* out = xmlAllocOutputBuffer(nullptr);
        if (!out) return false;
        // Nodes below the document are written without added indentation and without a
        // declaration, unlike the document branch above.
        xmlNodeDumpOutput(out, n->doc, n, 0, 0, "UTF-8");
        xmlOutputBufferFlush(out);
        const bool ok = out->error == 0;
        if (ok) {
            // The content belongs to the output buffer, so it is converted before the buffer is
            // closed.
            const xmlChar* content = xmlOutputBufferGetContent(out);
            *xml =
                plat::FromUtf8(std::string_view(reinterpret_cast<const char*>(content), xmlOutputBufferGetSize(out)));
        }
        xmlOutputBufferClose(out);
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace

int XmlGetNodeXml(IXMLDOMNode* node, wchar_t* buffer, int* capacity) {
    if (!capacity) return 0;
    std::wstring xml;
    if (!NodeXml(node, &xml)) {
        *capacity = 0;
        return 0;
    }
    return CopyOut(xml, buffer, capacity);
}

// The length includes the terminator and fits the capacity of XmlGetNodeXml. Both calls serialise
// the node afresh, so a change between them can make the length stale.
int XmlGetNodeXmlLength(IXMLDOMNode* node, int* length) {
    if (!length) return 0;
    std::wstring xml;
    if (!NodeXml(node, &xml) || xml.size() >= static_cast<size_t>(INT32_MAX)) {
        *length = 0;
        return 0;
    }
    *length = static_cast<int>(xml.size() + 1);
    return 1;
}

IXMLDOMAttribute* XmlCreateAttribute(IXMLDOMDocument* document, const wchar_t* name, const wchar_t* value) {
    if (!document || !ValidName(name)) return nullptr;
    try {
        auto& state = document->State();
        state->detached.reserve(state->detached.size() + 1);
        xmlAttr* attribute = plat::xml::Check(xmlNewDocProp(DocOf(document), X(Utf8(name)), nullptr));
        state->Detached(reinterpret_cast<xmlNode*>(attribute));
        SetAttributeText(DocOf(document), attribute, value);
        return WrapAs<IXMLDOMAttribute>(state, reinterpret_cast<xmlNode*>(attribute));
    } catch (...) {
        return nullptr;
    }
}

int XmlSetAttributeNode(IXMLDOMNode* element, IXMLDOMNode* attribute) {
    if (!element || !attribute || element->State() != attribute->State()) return 0;
    xmlNode* e = element->Node();
    auto* a = reinterpret_cast<xmlAttr*>(attribute->Node());
    // An attribute that still sits on an element is refused. One that was replaced has no parent
    // and may be set again.
    if (e->type != XML_ELEMENT_NODE || a->type != XML_ATTRIBUTE_NODE || a->parent) return 0;
    try {
        auto& state = element->State();
        state->detached.reserve(state->detached.size() + 1);
        // The attribute of the same name it replaces leaves the element.
        for (xmlAttr* old = e->properties; old; old = old->next) {
            // Namespaced attributes never count as the same name, whatever their local name is.
            if (old->ns || xmlStrEqual(old->name, a->name) == 0) continue;
            state->Detached(reinterpret_cast<xmlNode*>(old));
            xmlUnlinkNode(reinterpret_cast<xmlNode*>(old));
            // Unlinking clears old->next, so the loop must not go on from here.
            break;
        }
        a->parent = e;
        a->next = nullptr;
        a->prev = nullptr;
        if (!e->properties) {
            e->properties = a;
        } else {
            // The new attribute goes to the end, even when it replaces one: setting b on a, b, c
            // gives the order a, c, b.
            xmlAttr* last = e->properties;
            while (last->next) last = last->next;
            last->next = a;
            a->prev = last;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

IXMLDOMAttribute* XmlGetAttributeNode(IXMLDOMNode* node, const wchar_t* name) {
    if (!node || !name || node->Node()->type != XML_ELEMENT_NODE) return nullptr;
    try {
        xmlAttr* a = xmlHasNsProp(node->Node(), X(plat::ToUtf8(name)), nullptr);
        // With a DTD, libxml2 may answer the declaration of a default value instead of an
        // attribute of the element; that is a different structure and counts as not found.
        if (!a || a->type != XML_ATTRIBUTE_NODE) return nullptr;
        return WrapAs<IXMLDOMAttribute>(node->State(), reinterpret_cast<xmlNode*>(a));
    } catch (...) {
        return nullptr;
    }
}

// Gives back one reference. The answer 1 says that an object was passed, not that it was
// destroyed.
int XmlRelease(IXMLDOMNode* object) {
    if (!object) return 0;
    object->Release();
    return 1;
}

// Runs the two calls of XmlGetElementText. False means no text child and leaves *text alone; an
// empty text node gives true and "". Longer texts are cut: "abcdef" with maxChars 4 becomes
// "abcd".
bool XmlGetElementString(IXMLDOMNode* node, std::wstring* text, size_t maxChars) {
    int capacity = 0;
    XmlGetElementText(node, nullptr, &capacity);
    if (capacity <= 0) return false;
    std::vector<wchar_t> buffer(static_cast<size_t>(capacity));
    if (!XmlGetElementText(node, buffer.data(), &capacity)) return false;
    text->assign(buffer.data());
    if (text->size() > maxChars) text->resize(maxChars);
    return true;
}

// An attribute with an empty value gives true and "", so false is left to mean that the attribute
// is missing or the lookup failed.
bool XmlGetAttributeString(IXMLDOMNode* node, const wchar_t* name, std::wstring* value) {
    XmlRef<IXMLDOMAttribute> attribute(XmlGetAttributeNode(node, name));
    if (!attribute) return false;
    *value = ContentOf(attribute->Node());
    return true;
}

// Creates the attribute and puts it on the element, replacing one of that name. If the element
// belongs to another document the answer is 0, and the new attribute waits in the detached list
// until its document goes.
int XmlSetAttribute(IXMLDOMDocument* document, IXMLDOMNode* element, const wchar_t* name, const wchar_t* value) {
    XmlRef<IXMLDOMAttribute> attribute(XmlCreateAttribute(document, name, value));
    return attribute ? XmlSetAttributeNode(element, attribute.get()) : 0;
}

// The new element becomes the parent's last child. If the parent refuses it, for example a
// document that already has a root, the element stays detached and the answer is 0.
int XmlAppendTextElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* name, const wchar_t* text) {
    XmlRef<IXMLDOMElement> element(XmlCreateElement(document, name, text));
    return element ? XmlAppendChild(parent, element.get()) : 0;
}
