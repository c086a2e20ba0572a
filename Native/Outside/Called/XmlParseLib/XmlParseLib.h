// XmlParseLib: the small XML library through which CoreFuncs reads and writes
// its own record files (VM information, data-sync caches). Callers load it by
// absolute path, find CreateIXmlParser and work through IXmlParser on a tree of
// XmlParserNode values.
//
// File form: UTF-8 with an XML declaration, indented with two spaces where an
// element holds only elements. A tree written by Save is read back by Parse as
// the same tree, with these limits:
//   - names are XML names without a namespace prefix (no ':'); Save refuses
//     other names and duplicate attribute names of one element;
//   - characters XML 1.0 cannot carry (C0 controls other than TAB, LF and CR,
//     U+FFFE, U+FFFF, lone surrogates) are written as U+FFFD.
// An element's text is the text and CDATA directly inside it; in an element
// that has child elements, text that is white space alone is layout and is
// left out (Save writes such a text as CDATA so that it survives).
//
// Reading is bounded and closed to the outside: files larger than
// kMaxXmlParseFileSize are refused, a document type declaration (where
// entities and external subsets come from) is refused, nothing is fetched
// from the network, no entity is expanded and the parser's own depth and size
// limits stay in force.
//
// All file access goes through the engine's files layer (Windows paths are
// mapped as everywhere). Save replaces the file atomically: a reader or a
// crash sees the old or the new file, never a torn one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "WinTypes.h"

// Larger files are refused by Parse (ERROR_FILE_TOO_LARGE).
constexpr uint64_t kMaxXmlParseFileSize = 64ull << 20;
// Deeper trees are refused by Save (ERROR_INVALID_DATA); the parser's own
// limit on reading is the same order.
constexpr size_t kMaxXmlParseDepth = 256;

// One element with its whole subtree, held by value.
struct XmlParserNode {
    std::wstring Name;
    std::wstring Value;
    std::vector<std::pair<std::wstring, std::wstring>> Attributes;  // in document order
    std::vector<XmlParserNode> Children;                            // in document order

    bool operator==(const XmlParserNode&) const = default;
};

// One parser: names a file, then reads it into a tree or writes a tree to it.
// Results are Win32 codes, 0 for success.
// REQUIRES: one thread at a time per parser.
class IXmlParser {
public:
    // Names the file the next Parse or Save works on. 87 for an empty path.
    virtual DWORD Open(const std::wstring& path) = 0;
    // Ends the work on the file: forgets the path and the root given to SetRoot.
    virtual DWORD Close() = 0;
    // Destroys the parser; it must not be used afterwards.
    virtual void Release() = 0;
    // The tree that Save writes (copied).
    virtual DWORD SetRoot(const XmlParserNode& root) = 0;
    // Reads the opened file into root. The root element's name must equal
    // rootName without regard to case (an empty rootName accepts any root):
    // else ERROR_INVALID_DATA. Errors: 6 when no file is open, the files
    // layer's error (2 for a missing file), ERROR_FILE_TOO_LARGE,
    // ERROR_INVALID_DATA for text that is not well-formed XML or that declares
    // a document type, 8. root is changed only on success.
    virtual DWORD Parse(const std::wstring& rootName, XmlParserNode& root) = 0;
    // Parse on a text instead of the opened file (the same rules).
    virtual DWORD ParseText(const std::wstring& text, const std::wstring& rootName, XmlParserNode& root) = 0;
    // The text Save would write for the root given to SetRoot. 87 without a root.
    virtual DWORD GetXmlText(std::wstring& text) = 0;
    // Writes the root given to SetRoot as the opened file, atomically.
    // Errors: 6 when no file is open, 87 without a root, ERROR_INVALID_DATA
    // for a tree the file form cannot carry (see the top), 8, or the files
    // layer's error.
    virtual DWORD Save() = 0;

protected:
    ~IXmlParser() = default;
};

extern "C" {
// Makes a new parser: 0 and *parser set, 87 for a null pointer, 8.
DWORD CreateIXmlParser(IXmlParser** parser);
}

using PFN_CreateIXmlParser = decltype(&CreateIXmlParser);
