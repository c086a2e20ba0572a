// CXMLParser: the small XML document holder that reads the vendor catalogue
// and reads and writes the proxy settings file: load text or a file, select
// nodes by XPath with a simple cursor, create elements and save the document
// with its UTF-8 declaration.
//
// Parsing goes through the platform's safe parser: nothing is fetched from
// the network, no DTD is loaded and no entity is expanded; a document type
// declaration is refused.
//
// Results: 0 success, -1 no document could be made or a writing step failed,
// -2 the text or file did not parse. Selections on a parser without a
// document throw std::logic_error.
//
// THREAD SAFETY: one parser belongs to one thread.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <vector>

#include "Xml.h"

class CRollingLog;

// One selected node: its XML text, its text content and its name.
struct CXMLNodeData {
    std::wstring xml;
    std::wstring text;
    std::wstring name;
};

class CXMLParser {
public:
    // log: not owned, may be null.
    explicit CXMLParser(CRollingLog* log);
    virtual ~CXMLParser();
    CXMLParser(const CXMLParser&) = delete;
    CXMLParser& operator=(const CXMLParser&) = delete;

    int LoadXML(const std::wstring& text);
    int LoadFile(const std::wstring& path);
    // An empty document whose output starts with the UTF-8 declaration.
    int CreateDocument();

    // An element of the document, not yet inserted anywhere; the parser frees
    // the ones never inserted when it is destroyed.
    int CreateElement(const std::wstring& name, xmlNode** element);
    int CreateElementWithText(const std::wstring& name, const std::wstring& text, xmlNode** element);
    int AppendChild(xmlNode* parent, xmlNode* child);
    // Makes root the document's root and writes the document as a whole:
    // a temporary file beside the target, flushed and renamed over it, so a
    // reader sees the old or the new file. permissions 0: the default.
    int SaveToFile(const std::wstring& path, xmlNode* root, unsigned permissions = 0);

    // The number of nodes the expression selects; -1 when it selects no list.
    int GetNodeCount(const std::wstring& xpath);
    // The first selected node (kept as the cursor), or null.
    std::unique_ptr<CXMLNodeData> SelectNodes(const std::wstring& xpath);
    // The next node of the cursor, or null at its end or without a cursor.
    std::unique_ptr<CXMLNodeData> NextNode();
    std::unique_ptr<CXMLNodeData> SelectSingleNode(const std::wstring& xpath);

    // The bytes the document would be saved as.
    std::string DocumentBytes() const;

private:
    using XPathPtr = plat::xml::XPathObjectPtr;

    void Reset();
    int Parse(const std::string& bytes);
    XPathPtr Evaluate(const std::wstring& xpath) const;
    static std::unique_ptr<CXMLNodeData> NodeData(xmlNode* node);
    void LogAlways(const std::wstring& text) const;

    CRollingLog* m_log;
    plat::xml::DocPtr m_document;
    XPathPtr m_nodeList;
    int m_listIndex = 0;
    std::vector<xmlNode*> m_created;
};
