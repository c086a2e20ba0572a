// Helpers shared by the XML tree and reader tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Text.h"
#include "XmlNode.h"

namespace xml_test {

inline std::string Describe(const CXXmlNode* node) {
    std::string path;
    for (const CXXmlNode* n = node; n; n = n->GetNode(CXXmlNode::kParent))
        path = "/" + plat::ToUtf8(n->GetName()) + path;
    return path;
}

// Same names, values, attributes and children, recursively.
inline testing::AssertionResult SameTree(const CXXmlNode* a, const CXXmlNode* b) {
    if (!a || !b) {
        if (a == b) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "one tree is null";
    }
    if (a->GetName() != b->GetName())
        return testing::AssertionFailure()
               << "name " << plat::ToUtf8(a->GetName()) << " != " << plat::ToUtf8(b->GetName());
    if (a->GetValue() != b->GetValue())
        return testing::AssertionFailure() << Describe(a) << ": value \"" << plat::ToUtf8(a->GetValue()) << "\" != \""
                                           << plat::ToUtf8(b->GetValue()) << "\"";
    if (a->GetAttrs() != b->GetAttrs()) {
        std::string da, db;
        for (const auto& [k, v] : a->GetAttrs()) da += " " + plat::ToUtf8(k) + "=" + plat::ToUtf8(v);
        for (const auto& [k, v] : b->GetAttrs()) db += " " + plat::ToUtf8(k) + "=" + plat::ToUtf8(v);
        return testing::AssertionFailure() << Describe(a) << ": attributes" << da << " !=" << db;
    }
    const CXXmlNode* ca = a->GetNode(CXXmlNode::kFirstChild);
    const CXXmlNode* cb = b->GetNode(CXXmlNode::kFirstChild);
    for (; ca && cb; ca = ca->GetNode(CXXmlNode::kNextSibling), cb = cb->GetNode(CXXmlNode::kNextSibling)) {
        testing::AssertionResult r = SameTree(ca, cb);
        if (!r) return r;
    }
    if (ca || cb) return testing::AssertionFailure() << Describe(a) << ": different numbers of children";
    return testing::AssertionSuccess();
}

}  // namespace xml_test
