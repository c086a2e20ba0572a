// CXMLFileMgr: one XML document opened from a file, from a file read into
// memory, or from text; nodes are read by XPath, attributes read and written,
// the content returned as text and the document saved back to its file. A
// subclass gives it a log (LogMessage) and reads its own format.
//
// The document is a libxml2 tree. Parsing never touches the network, loads
// no DTD and expands no entity: a document type declaration is refused ("DTD
// is prohibited."), as the engine's document object always refused it.
//
// Nodes handed out (XmlNodePtr) belong to the document: they stay valid until
// the next Load or the manager's destruction, and are never freed by callers.
// The document itself serves as a context node (DocumentNode()).
//
// Results: 0; kXmlNotLoaded, kXmlArgMissing, kXmlAttrNotFound; or the parse
// error code of the last failing load (kXmlParseErrorBase plus libxml2's
// error number, or HRESULT_FROM_WIN32 of a file error). A step that the
// document itself cannot carry out (an invalid element or attribute name, an
// XPath that does not parse or does not select nodes, a second root element,
// a failed save, no memory) throws CXmlComError.
//
// CoreApi's form of the same manager (the constructor with a source and
// flags, Open, Save, CreateElement, SetText, SetAttribute, GetXmlString,
// GetXmlBuffer, RecordParseError, CreateXmlDeclaration) answers 0 or -1 and
// throws nothing of the document's own: a step the document cannot carry out
// records the parse error and gives -1. It adds no behaviour of its own: each
// operation is the matching one above.
//
// REQUIRES: one thread at a time per manager.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "LogLevels.h"
#include "WinTypes.h"

struct _xmlNode;
struct _xmlDoc;
using XmlNodePtr = _xmlNode*;

constexpr DWORD kXmlNotLoaded = 0xA100000Fu;
constexpr DWORD kXmlArgMissing = 0xA1000057u;
constexpr DWORD kXmlAttrNotFound = 0xA1000001u;
// Parse errors: this base plus the parser's error number (an MSXML-style
// failure HRESULT, never 0 and never a Win32 code).
constexpr DWORD kXmlParseErrorBase = 0xC00CE000u;
// A document type declaration in the input.
constexpr DWORD kXmlDtdProhibited = 0xC00CE569u;
// Inputs above this size are not read (ERROR_FILE_TOO_LARGE as the load's error).
constexpr uint64_t kMaxXmlDocumentSize = 64ull << 20;

// Open flags, combinable.
constexpr DWORD XMLFILE_LOAD = 0x1;           // load existing content when opening
constexpr DWORD XMLFILE_SAVE = 0x10;          // may be saved; a new document gets the declaration
constexpr DWORD XMLFILE_HEADER = 0x100;       // a new document gets the declaration
constexpr DWORD XMLFILE_FROM_FILE = 0x1000;   // the source names a file
constexpr DWORD XMLFILE_FROM_TEXT = 0x10000;  // the source is XML text
constexpr DWORD XMLFILE_CACHE = 0x100000;     // with FROM_FILE: read the file into memory, load it as text

// A failure of the document object, raised to the caller.
class CXmlComError : public std::exception {
public:
    explicit CXmlComError(HRESULT hr, const char* what = "XML document error") : hr_(hr), what_(what) {}
    HRESULT Error() const { return hr_; }
    const char* what() const noexcept override { return what_; }

private:
    HRESULT hr_;
    const char* what_;
};

class CXMLFileMgr {
public:
    // Closed (not loaded), flags 0x10010, error record cleared.
    CXMLFileMgr();
    // Stores flags and, for a non-empty source, opens it (Open).
    CXMLFileMgr(const wchar_t* source, DWORD flags);
    // Saves the document to its file when the flags allow it (SaveXML), then
    // releases it. A failing save is logged, never thrown out of here.
    virtual ~CXMLFileMgr();
    CXMLFileMgr(const CXMLFileMgr&) = delete;
    CXMLFileMgr& operator=(const CXMLFileMgr&) = delete;

    // Does nothing here; subclasses write the lines to their module log.
    virtual void LogMessage(DWORD level, DWORD code, const wchar_t* format, ...);

    // 0; kXmlArgMissing for a missing element or name; kXmlNotLoaded.
    virtual DWORD WriteNodeAttribute(XmlNodePtr element, const wchar_t* name, uint64_t value);
    virtual DWORD WriteNodeAttribute(XmlNodePtr element, const wchar_t* name, uint32_t value);
    // A null text stores an empty value.
    virtual DWORD WriteNodeAttribute(XmlNodePtr element, const wchar_t* name, const wchar_t* value);

    // Appends every node the XPath selects below the context node, in document
    // order, to list (not emptied first). 0, kXmlArgMissing or kXmlNotLoaded.
    virtual DWORD ReadNode(XmlNodePtr context, const wchar_t* xpath, std::vector<XmlNodePtr>& list);
    // The first node the XPath selects, or null. With no match the result is the
    // error record's code after a refresh: 0 for a well-formed document, so
    // callers test the node.
    virtual DWORD ReadNode(XmlNodePtr context, const wchar_t* xpath, XmlNodePtr& node);

    // The attribute's text; kXmlAttrNotFound (output unchanged) when the
    // element has no such attribute. The number forms read it as a decimal
    // number (reading stops at the first other character: "12abc" is 12); the
    // boolean is true for any non-zero unsigned 32-bit value.
    virtual DWORD ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, bool& value);
    virtual DWORD ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, int64_t& value);
    virtual DWORD ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, uint64_t& value);
    virtual DWORD ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, uint32_t& value);
    virtual DWORD ReadNodeAttribute(XmlNodePtr node, const wchar_t* name, std::wstring& value);

    // The whole document as text. The buffer form allocates length + 1
    // characters (NUL-terminated), freed by the caller with delete[].
    virtual DWORD GetXMLContent(std::wstring& text);
    virtual DWORD GetXMLContent(wchar_t*& buffer, DWORD& length);

    // Opens a document from source (a file path or XML text, by the flags).
    // 0; the parse error code (the manager stays not loaded); the error of
    // reading the file into memory.
    DWORD Load(const wchar_t* source, DWORD flags);
    // A new element named name, appended to parent or, without one, to the
    // document as its root. kXmlArgMissing for a missing name; kXmlNotLoaded
    // when no document exists.
    DWORD WriteNode(XmlNodePtr parent, const wchar_t* name, XmlNodePtr& element);
    // Gives a new document the declaration version 1.0, encoding UTF-8.
    DWORD WriteXMLHeader();
    // With flags 0x10 and 0x1000: writes the document to path (whole, through
    // a temporary file). Otherwise writes nothing. 0 or kXmlNotLoaded.
    DWORD SaveXML(const wchar_t* path);
    // Fills the error record from the document's last parse error; 0, or
    // kXmlNotLoaded when no document was ever opened.
    DWORD GatherErrorInformation();
    // Reads a whole file as text (UTF-16 with or without byte-order mark, else
    // UTF-8), up to its first NUL. 0, kXmlArgMissing, or the file's error.
    DWORD CacheXMLContent(const wchar_t* path, std::wstring& text);

    // ---- CoreApi's form: 0, or -1 ----
    // (Re)creates the document and loads as the flags say (Load).
    int Open(const wchar_t* source, DWORD flags);
    // SaveXML; -1 when the document cannot be written.
    int Save(const wchar_t* path);
    // WriteNode; *element receives the new element.
    int CreateElement(XmlNodePtr parent, const wchar_t* name, XmlNodePtr* element);
    // Appends a text node to node.
    int SetText(XmlNodePtr node, const wchar_t* text);
    // WriteNodeAttribute; a null text stores an empty value.
    int SetAttribute(XmlNodePtr element, const wchar_t* name, const wchar_t* value);
    int SetAttribute(XmlNodePtr element, const wchar_t* name, uint32_t value);
    int SetAttribute(XmlNodePtr element, const wchar_t* name, uint64_t value);
    // GetXMLContent.
    virtual int GetXmlString(std::wstring& text);
    virtual int GetXmlBuffer(wchar_t** buffer, uint32_t* length);
    // GatherErrorInformation.
    int RecordParseError();
    // WriteXMLHeader.
    int CreateXmlDeclaration();

    // The document as a context node for ReadNode; null while there is none.
    XmlNodePtr DocumentNode() const;
    bool IsLoaded() const { return m_loaded; }

    // The error record of the last failing step.
    struct ErrorRecord {
        LONG errorCode = 0;
        LONG line = 0;
        LONG linePos = 0;
        LONG filePos = 0;
        std::wstring url;
        std::wstring reason;
        std::wstring srcText;
    };
    const ErrorRecord& LastError() const { return m_error; }
    const std::wstring& FilePath() const { return m_filePath; }
    const std::wstring& XmlText() const { return m_xmlText; }
    DWORD Flags() const { return m_flags; }

private:
    void ReleaseDocument();
    void ClearError() { m_error = ErrorRecord(); }
    // Parses bytes into m_doc; fills m_parseError on failure. 0 or the code.
    DWORD Parse(const std::string& bytes, const char* encoding, const std::wstring& url, const std::wstring& source);
    std::vector<XmlNodePtr> Select(XmlNodePtr context, const wchar_t* xpath);
    std::string Serialize() const;

    _xmlDoc* m_doc = nullptr;
    std::wstring m_filePath;
    std::wstring m_xmlText;
    bool m_haveDocument = false;  // a document object exists (loaded or not)
    bool m_loaded = false;
    bool m_hasDeclaration = false;
    DWORD m_flags = 0x10010;
    ErrorRecord m_error;
    ErrorRecord m_parseError;  // the document's own last parse error
};
