// The update tools' small DOM helpers over libxml2 documents. Node results
// are owned by their document; a node list owns only its array.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

namespace updt {

using XmlNodeList = std::vector<xmlNode*>;

// A new element holding one text child (not yet placed in the tree).
xmlNode* CreateTextElement(xmlDoc* doc, const std::wstring& name, const std::wstring& text);
// A new attribute of node with a text value.
xmlAttr* CreateAttribute(xmlNode* node, const std::wstring& name, const std::wstring& value);
// Replaces the value of the node's first text child, or appends one.
bool SetNodeText(xmlNode* node, const std::wstring& text);
// XPath 1.0 from node (or the document's root when node is the document);
// nothing when the expression does not compile or finds nothing.
xmlNode* SelectNode(xmlNode* node, const std::wstring& xpath);
XmlNodeList SelectNodes(xmlNode* node, const std::wstring& xpath);
xmlNode* NodeListItem(const XmlNodeList& list, size_t n);
// The first child element whose name equals name exactly.
xmlNode* FindChildElement(xmlNode* parent, const std::wstring& name);
// The value of the named attribute when it fits 10240 characters (with its
// terminator); false otherwise.
bool GetAttributeText(xmlNode* node, const std::wstring& name, std::wstring* value);
// The first text child when it fits maxChars (with its terminator); false and
// the size needed in *needed otherwise (nothing for a node without text).
bool GetFirstText(xmlNode* node, size_t maxChars, std::wstring* text, size_t* needed);
// Appends a processing instruction to the document (before its root when it has one).
bool AppendProcessingInstruction(xmlDoc* doc, const std::wstring& target, const std::wstring& data);

}  // namespace updt
