// The installer's XML: CXmlLoader holds one document read from a file through
// the platform's safe parser (no document type, no entities, nothing
// fetched); CXmlUtil works on its nodes with XPath 1.0 (libxml2). Saving
// writes the whole file anew through the files layer's atomic rewrite, so a
// reader sees the old file or the new one.
//
// Node and list results are owned by their document: a node stays valid while
// its loader lives, a node list (CXmlNodeList) owns only its array.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WinTypes.h"
#include "Xml.h"

using CXmlNode = xmlNode*;
using CXmlNodeList = std::vector<xmlNode*>;

class CXmlLoader {
public:
    CXmlLoader(const std::wstring& path, bool create);
    virtual ~CXmlLoader();
    CXmlLoader(const CXmlLoader&) = delete;
    CXmlLoader& operator=(const CXmlLoader&) = delete;

    DWORD Load(bool create);
    void PrepareQueries();
    void RecordParseError();
    // 0, or the files layer's error of the rewrite.
    DWORD Save();
    xmlNode* GetRootNode();
    xmlNode* GetRootElement();
    xmlDoc* Document() const { return m_doc.get(); }

    bool IsLoaded() const { return m_loaded; }
    int ErrorCode() const { return m_errorCode; }
    const std::wstring& ErrorText() const { return m_errorText; }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
    plat::xml::DocPtr m_doc;
    xmlNode* m_root = nullptr;
    bool m_loaded = false;
    bool m_haveParseError = false;
    int m_errorCode = 0;
    int m_errorLine = 0;
    std::wstring m_errorReason;
    std::wstring m_errorText;
};

class CXmlUtil {
public:
    virtual ~CXmlUtil() = default;
    // Results: 0, 1 when a selection or attribute finds nothing, 87 for a
    // missing argument, a negative code when the expression does not compile.
    static int GetNodeText(xmlNode* node, const std::wstring& path, std::wstring* out);
    static int GetText(xmlNode* node, std::wstring* out);
    static int SetText(xmlNode* node, const std::wstring& text);
    static int SelectNode(xmlNode* node, const std::wstring& path, xmlNode** out);
    static int SelectNodes(xmlNode* node, const std::wstring& path, CXmlNodeList* out);
    static int ForEachNode(const CXmlNodeList& list, const std::function<int(xmlNode*, void*)>& callback, void* user);
    static int GetNodeName(xmlNode* node, std::wstring* out);
    static int GetAttribute(xmlNode* node, const std::wstring& name, std::wstring* out);
    static int SetAttribute(xmlNode* node, const std::wstring& name, const std::wstring& value);
    static int GetXml(xmlNode* node, std::wstring* out);
    static int CreateElement(const std::wstring& name, xmlDoc* doc, const std::wstring& text, xmlNode** out);
    static int AppendChild(xmlNode* parent, xmlNode* child, xmlNode** out);
    static int AddChildElement(xmlNode* parent, const std::wstring& name, const std::wstring& text,
                               xmlNode** out = nullptr);
    static int AddXmlDeclaration(xmlDoc* doc);
    static int CreateUpdatesRoot(xmlDoc* doc);
};

// A text as an XPath string literal: in quotes it does not hold (concat() of
// parts when it holds both kinds), so no text ever changes the expression.
std::wstring XPathLiteral(const std::wstring& text);

// Makes a record file the installer is about to rewrite writable again:
// clears its read-only attribute through the files layer; nothing for a
// missing file or one that is not read-only.
void ClearReadOnlyAttribute(const std::wstring& path);

// The yes and no of the patch description's texts: "YES" or "TRUE" is yes,
// "NO" or "FALSE" is no (any case); any other text is neither.
bool IsYesText(const std::wstring& text);
bool IsNoText(const std::wstring& text);
// The decimal reading of StrToIntW (ParseDecimal): the leading number, 0 for none.
int StrToInt(const std::wstring& text);
