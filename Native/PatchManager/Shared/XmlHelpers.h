// The update manager's XML document helpers: one small set over a document
// object model, compiled from this one source into PatchCommands,
// UpdateService and each product plug-in (hidden in each), so that every
// module reads, edits and writes its XML files and messages the same way.
//
// Documents, elements, attributes and other nodes are reference-counted
// objects, as the DOM's interface pointers are: every helper that answers one
// hands the caller a reference that it gives back with XmlRelease (or the
// object's Release), and a helper releases the references it takes for its
// own work before it returns. A node keeps its document alive; nodes created
// and never attached, or removed again, live until their document goes. The
// module that made an object destroys it (Release is virtual).
//
// The model stands on libxml2 through the platform's safe parser: nothing is
// fetched, a document type declaration is refused, entities are never
// expanded. Texts are wide strings; a document is written as UTF-8.
//
// Bounded text results fill a caller buffer whose capacity, in wide
// characters with the terminator, goes in through a pointer and comes back as
// the size the text needs (its length + 1), or 0 when there was no text.
//
// Not thread-safe: a document and its nodes are used on one thread at a time.
#pragma once

#include <memory>
#include <string>

struct _xmlNode;
struct XmlDocumentState;

// DOM node types the walks test.
constexpr int NODE_ELEMENT = 1;
constexpr int NODE_ATTRIBUTE = 2;
constexpr int NODE_TEXT = 3;

// One reference-counted node of a document (the document itself included).
class IXMLDOMNode {
public:
    IXMLDOMNode(std::shared_ptr<XmlDocumentState> state, _xmlNode* node);
    IXMLDOMNode(const IXMLDOMNode&) = delete;
    IXMLDOMNode& operator=(const IXMLDOMNode&) = delete;

    virtual unsigned long AddRef();
    // Gives one reference back; the object goes with its last one.
    virtual unsigned long Release();

    _xmlNode* Node() const { return node_; }
    const std::shared_ptr<XmlDocumentState>& State() const { return state_; }

protected:
    virtual ~IXMLDOMNode();

private:
    std::shared_ptr<XmlDocumentState> state_;
    _xmlNode* node_;
    unsigned long refs_ = 1;
};

class IXMLDOMDocument : public IXMLDOMNode {
    using IXMLDOMNode::IXMLDOMNode;
};
class IXMLDOMElement : public IXMLDOMNode {
    using IXMLDOMNode::IXMLDOMNode;
};
class IXMLDOMAttribute : public IXMLDOMNode {
    using IXMLDOMNode::IXMLDOMNode;
};

// XmlReadFileText's answers.
constexpr int XML_READ_OK = 0;
constexpr int XML_READ_NO_PATH = -2;
constexpr int XML_READ_NO_MEMORY = -3;
constexpr int XML_READ_BAD_TEXT = -9;
constexpr int XML_READ_BUFFER_TOO_SMALL = -10;
constexpr int XML_READ_CANNOT_READ = -11;
constexpr int XML_READ_CANNOT_COPY = -12;

// ---- Documents

// A new empty document.
IXMLDOMDocument* XmlCreateDocument();
// A document parsed from text; null for null text or text that does not parse.
IXMLDOMDocument* XmlLoadFromString(const wchar_t* text);
// The text of a file as wide characters, its encoding taken from its
// byte-order mark (UTF-16LE, UTF-16BE, UTF-8; without one UTF-8) and a leading
// XML declaration skipped. *size is in bytes of wide text: with a buffer of at
// least the needed size the text is copied, terminated, and 0 answered; else
// *size becomes the needed size and the answer is XML_READ_BUFFER_TOO_SMALL.
// The other answers are the XML_READ_* codes above.
int XmlReadFileText(const wchar_t* path, void* buffer, int* size);
// A document read from a file (XmlReadFileText, then parsed); null when the
// file is missing, empty, unreadable or does not parse.
IXMLDOMDocument* XmlLoadFromFile(const wchar_t* path);
// Writes the document to path whole: a temporary file beside it, flushed and
// renamed over the old one, so a reader finds the old file or the new one,
// never a torn one. 1 saved; 0 for a null document or any failure (the old
// file then stays as it was).
int XmlSave(IXMLDOMDocument* document, const wchar_t* path);
IXMLDOMElement* XmlGetDocumentElement(IXMLDOMDocument* document);
int XmlSetDocumentElement(IXMLDOMDocument* document, IXMLDOMNode* element);
// Appends a processing instruction. The target "xml" is the document's
// declaration: it sets the encoding it names (only UTF-8 is written) rather
// than adding a second declaration.
int XmlAddProcessingInstruction(IXMLDOMDocument* document, const wchar_t* target, const wchar_t* data);

// ---- Nodes and elements

// The first node of an XPath query from node, in document order; null for
// no match, a null argument or a bad query.
IXMLDOMNode* XmlSelectSingleNode(IXMLDOMNode* node, const wchar_t* xpath);
// The same for a query with one value in it: pattern holds "%s" once, inside
// single quotes ("/client/product[@Name='%s']"). The value goes in as that
// quoted literal; a value holding a quote selects nothing, so no value can
// change what the query asks.
IXMLDOMNode* XmlSelectSingleNodeWithValue(IXMLDOMNode* node, const wchar_t* pattern, const std::wstring& value);
IXMLDOMElement* XmlCreateElement(IXMLDOMDocument* document, const wchar_t* name, const wchar_t* text);
int XmlAppendChild(IXMLDOMNode* parent, IXMLDOMNode* child);
int XmlRemoveChild(IXMLDOMNode* parent, IXMLDOMNode* child);
IXMLDOMElement* XmlGetChildElementByName(IXMLDOMNode* node, const wchar_t* name);
IXMLDOMElement* XmlGetChildElementAt(IXMLDOMNode* node, int index);
int XmlGetChildElementCount(IXMLDOMNode* node);
int XmlGetElementText(IXMLDOMNode* node, wchar_t* buffer, int* capacity);
int XmlSetElementText(IXMLDOMNode* node, const wchar_t* text);
int XmlGetNodeValue(IXMLDOMNode* node, wchar_t* buffer, int* capacity);
int XmlSetNodeValue(IXMLDOMNode* node, const wchar_t* text);
int XmlGetNodeXml(IXMLDOMNode* node, wchar_t* buffer, int* capacity);
int XmlGetNodeXmlLength(IXMLDOMNode* node, int* length);

// ---- Attributes

IXMLDOMAttribute* XmlCreateAttribute(IXMLDOMDocument* document, const wchar_t* name, const wchar_t* value);
int XmlSetAttributeNode(IXMLDOMNode* element, IXMLDOMNode* attribute);
IXMLDOMAttribute* XmlGetAttributeNode(IXMLDOMNode* node, const wchar_t* name);

// ---- Release

// 0 for null; else one Release and 1.
int XmlRelease(IXMLDOMNode* object);

// ---- Conveniences of the callers (built on the helpers above)

// The node's first text (XmlGetElementText) as a string, cut at maxChars;
// false when there is none.
bool XmlGetElementString(IXMLDOMNode* node, std::wstring* text, size_t maxChars = 259);
// The value of the attribute of that name; false when there is none.
bool XmlGetAttributeString(IXMLDOMNode* node, const wchar_t* name, std::wstring* value);
// Sets the attribute of that name on the element; 1 or 0.
int XmlSetAttribute(IXMLDOMDocument* document, IXMLDOMNode* element, const wchar_t* name, const wchar_t* value);
// Creates the element with its text and appends it to parent; 1 or 0.
int XmlAppendTextElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* name, const wchar_t* text);

// A reference the scope gives back.
struct XmlReleaser {
    void operator()(IXMLDOMNode* object) const { XmlRelease(object); }
};
template <class T>
using XmlRef = std::unique_ptr<T, XmlReleaser>;
