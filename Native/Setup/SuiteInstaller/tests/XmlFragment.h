// One XML fragment read as the installer reads its description (blank text
// between elements not kept).
#pragma once

#include <libxml/parser.h>

#include <string>

#include "Xml.h"

struct XmlFragment {
    explicit XmlFragment(const std::string& xml) {
        doc.reset(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS));
    }
    xmlNode* root() const { return doc ? xmlDocGetRootElement(doc.get()) : nullptr; }
    plat::xml::DocPtr doc;
};
