// The XML databases of a destination (backup and archive information,
// histories) all come in through the one XML loader: a file is loaded and
// every node and attribute of its tree visited.
#include <functional>

#include "FuzzSupport.h"
#include "Text.h"
#include "XmlNode.h"
#include "XmlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::wstring path = plat::FromUtf8(nox_fuzz::PlaceFile("dest/BackupInfoDB.xml", data, size));
    CXXmlNode* root = XmlLoadFile(path);
    if (!root) return 0;
    size_t visited = 0;
    std::function<void(CXXmlNode*)> walk = [&](CXXmlNode* node) {
        for (CXXmlNode* n = node; n && visited < 100000; n = n->GetNode(CXXmlNode::kNextSibling)) {
            ++visited;
            (void)n->GetName();
            (void)n->GetValue();
            (void)n->GetAttrInt64(L"SessionNumber", 0);
            walk(n->GetNode(CXXmlNode::kFirstChild));
        }
    };
    walk(root);
    delete root;
    return 0;
}
