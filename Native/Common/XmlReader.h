// Readers that build a CXXmlNode tree from an XML file or from text. Two
// readers with slightly different tree-building rules exist, a pull reader and
// a document reader; XmlLoadFile and XmlLoadString pick one by the operating
// system's version, as the engine always has.
//
// Shared rules: elements become nodes with their qualified names, attributes
// (namespace declarations included, as "xmlns" or "xmlns:p") become node
// attributes, text and CDATA become the node's value, everything else
// (comments, processing instructions, entity references, the document type) is
// left out. Attributes with names the tree does not accept are dropped. White
// space alone is kept as a value only under xml:space="preserve".
// Where they differ:
//   - text after a child element's end: the pull reader drops it; the document
//     reader keeps it (the last text of an element wins);
//   - text right after a self-closing child goes to that child in the pull
//     reader, to the parent in the document reader;
//   - an element whose name the tree does not accept: the pull reader leaves it
//     out with its subtree; the document reader keeps it with an empty name;
//   - xml:space: the pull reader looks at the element's own attribute; the
//     document reader also honours it on ancestors.
//
// Both readers return null for any input that is not well-formed XML,
// truncated input included; no partial tree is ever returned. Neither reader
// touches the network, loads a DTD, expands an entity defined in a DTD or reads
// an external entity. The caller owns the returned tree.
#pragma once

#include <string>

#include "WinTypes.h"
#include "XmlNode.h"

typedef struct _xmlTextReader* xmlTextReaderPtr;

namespace _XXNODE {

class _XmlReader {
public:
    virtual ~_XmlReader() = default;
    // The root of the tree read from the file, or null.
    virtual CXXmlNode* LoadFile(const std::wstring& path);
    // The root of the tree read from the text, or null (also for an empty text).
    virtual CXXmlNode* LoadString(const std::wstring& text);

protected:
    // The tree of one input in the given encoding (null: detect it), or null.
    virtual CXXmlNode* Load(const char* bytes, size_t size, const char* encoding, int extraOptions) = 0;
};

// The pull reader: builds the tree from a stream of reader items.
// REQUIRES: one call at a time.
class _XmlLiteReader final : public _XmlReader {
public:
    _XmlLiteReader() = default;
    ~_XmlLiteReader() override;
    _XmlLiteReader(const _XmlLiteReader&) = delete;
    _XmlLiteReader& operator=(const _XmlLiteReader&) = delete;

protected:
    CXXmlNode* Load(const char* bytes, size_t size, const char* encoding, int extraOptions) override;

private:
    // failed: set by the reader's error handler while the input is read.
    CXXmlNode* BuildTree(const bool& failed);

    xmlTextReaderPtr m_reader = nullptr;  // the reader of the input being read; null between loads
};

// The document reader: parses the whole document, then walks it.
// REQUIRES: one call at a time.
class _XmlMSReader final : public _XmlReader {
public:
    _XmlMSReader() = default;
    ~_XmlMSReader() override = default;
    _XmlMSReader(const _XmlMSReader&) = delete;
    _XmlMSReader& operator=(const _XmlMSReader&) = delete;

protected:
    // Each document gets a fresh parser context, freed before the call returns.
    CXXmlNode* Load(const char* bytes, size_t size, const char* encoding, int extraOptions) override;
};

// The encoding a text declares in a leading "<?...?>" with a double-quoted
// encoding value, trimmed and in upper case; empty when there is none.
// Single-quoted values are not recognised.
std::wstring DeclaredEncoding(const std::wstring& text);

// How LoadString hands a text to the parser: as UTF-8 bytes when the text
// declares "UTF-8" (any case, see DeclaredEncoding), else as UTF-16LE bytes.
struct StringInput {
    std::string bytes;
    const char* encoding;  // "UTF-8" or "UTF-16LE"
};
StringInput PrepareStringInput(const std::wstring& text);

// The reader for an operating system of the given major version: the pull
// reader from 6 on, else (0: unknown) the document reader. The caller deletes it.
_XmlReader* CreateReaderForOs(DWORD majorVersion);

}  // namespace _XXNODE

// Read a file or a text with the reader chosen by the running system's version.
// The root of the tree, owned by the caller, or null.
CXXmlNode* XmlLoadFile(const std::wstring& path);
CXXmlNode* XmlLoadString(const std::wstring& text);
