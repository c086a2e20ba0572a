#include "XmlDom.h"

#include <libxml/xpath.h>

#include <memory>

#include "Xml.h"

namespace updt {
namespace {

constexpr size_t kAttributeChars = 10240;

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

xmlNode* FirstTextChild(xmlNode* node) {
    for (xmlNode* c = node ? node->children : nullptr; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) return c;
    return nullptr;
}

}  // namespace

xmlNode* CreateTextElement(xmlDoc* doc, const std::wstring& name, const std::wstring& text) {
    if (!doc || name.empty()) return nullptr;
    xmlNode* element = xmlNewDocNode(doc, nullptr, X(plat::xml::XmlUtf8(name)), nullptr);
    if (!element) return nullptr;
    xmlNode* child = xmlNewDocText(doc, X(plat::xml::XmlUtf8(text)));
    if (!child || !xmlAddChild(element, child)) {
        if (child) xmlFreeNode(child);
        xmlFreeNode(element);
        return nullptr;
    }
    return element;
}

xmlAttr* CreateAttribute(xmlNode* node, const std::wstring& name, const std::wstring& value) {
    if (!node || name.empty()) return nullptr;
    return xmlSetProp(node, X(plat::xml::XmlUtf8(name)), X(plat::xml::XmlUtf8(value)));
}

bool SetNodeText(xmlNode* node, const std::wstring& text) {
    if (!node) return false;
    const std::string utf8 = plat::xml::XmlUtf8(text);
    if (xmlNode* existing = FirstTextChild(node)) {
        xmlNodeSetContent(existing, nullptr);
        xmlNodeAddContent(existing, X(utf8));
        return true;
    }
    xmlNode* child = xmlNewDocText(node->doc, X(utf8));
    if (!child) return false;
    if (!xmlAddChild(node, child)) {
        xmlFreeNode(child);
        return false;
    }
    return true;
}

XmlNodeList SelectNodes(xmlNode* node, const std::wstring& xpath) {
    XmlNodeList list;
    if (!node || !node->doc) return list;
    plat::xml::XPathContextPtr ctx(xmlXPathNewContext(node->doc));
    if (!ctx) return list;
    ctx->node = node;
    // An expression that does not compile is answered by nothing; never printed.
    ctx->error = [](void*, xmlError*) {};
    plat::xml::XPathObjectPtr result(xmlXPathEvalExpression(X(plat::xml::XmlUtf8(xpath)), ctx.get()));
    if (!result || result->type != XPATH_NODESET || !result->nodesetval) return list;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) list.push_back(result->nodesetval->nodeTab[i]);
    return list;
}

xmlNode* SelectNode(xmlNode* node, const std::wstring& xpath) {
    const XmlNodeList list = SelectNodes(node, xpath);
    return list.empty() ? nullptr : list.front();
}

xmlNode* NodeListItem(const XmlNodeList& list, size_t n) { return n < list.size() ? list[n] : nullptr; }

xmlNode* FindChildElement(xmlNode* parent, const std::wstring& name) {
    if (!parent) return nullptr;
    const std::string utf8 = plat::xml::XmlUtf8(name);
    for (xmlNode* c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X(utf8)) == 0) return c;
    return nullptr;
}

bool GetAttributeText(xmlNode* node, const std::wstring& name, std::wstring* value) {
    value->clear();
    if (!node) return false;
    plat::xml::CharPtr raw(xmlGetProp(node, X(plat::xml::XmlUtf8(name))));
    if (!raw) return false;
    std::wstring text = plat::xml::FromXml(raw.get());
    if (text.size() + 1 > kAttributeChars) return false;
    *value = std::move(text);
    return true;
}

bool GetFirstText(xmlNode* node, size_t maxChars, std::wstring* text, size_t* needed) {
    text->clear();
    if (needed) *needed = 0;
    xmlNode* child = FirstTextChild(node);
    if (!child) return false;
    std::wstring value = plat::xml::FromXml(child->content);
    if (value.size() + 1 > maxChars) {
        if (needed) *needed = value.size() + 1;
        return false;
    }
    *text = std::move(value);
    return true;
}

bool AppendProcessingInstruction(xmlDoc* doc, const std::wstring& target, const std::wstring& data) {
    if (!doc || target.empty()) return false;
    xmlNode* pi = xmlNewDocPI(doc, X(plat::xml::XmlUtf8(target)), X(plat::xml::XmlUtf8(data)));
    if (!pi) return false;
    xmlNode* root = xmlDocGetRootElement(doc);
    xmlNode* placed = root ? xmlAddPrevSibling(root, pi) : xmlAddChild(reinterpret_cast<xmlNode*>(doc), pi);
    if (!placed) {
        xmlFreeNode(pi);
        return false;
    }
    return true;
}

}  // namespace updt
