// The update manager's XML files (update information, status, settings
// descriptions) all come in through one reader: a file is decoded by its
// byte-order mark and parsed, its elements walked by name and position, its
// texts and attributes read, queried and written out again.
#include <functional>

#include "FuzzSupport.h"
#include "Text.h"
#include "XmlHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::wstring path = plat::FromUtf8(nox_fuzz::PlaceFile("QorApp/Status.xml", data, size));
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path.c_str()));
    if (!doc) return 0;
    size_t visited = 0;
    std::function<void(IXMLDOMNode*, int)> walk = [&](IXMLDOMNode* node, int depth) {
        const int count = XmlGetChildElementCount(node);
        for (int i = 0; i < count && visited < 10000 && depth < 64; ++i, ++visited) {
            XmlRef<IXMLDOMElement> child(XmlGetChildElementAt(node, i));
            if (!child) continue;
            std::wstring text;
            (void)XmlGetElementString(child.get(), &text);
            (void)XmlGetAttributeString(child.get(), L"Id", &text);
            walk(child.get(), depth + 1);
        }
    };
    walk(doc.get(), 0);
    XmlRef<IXMLDOMNode> package(XmlSelectSingleNodeWithValue(doc.get(), L"/Product/Release/Package[@Id='%s']", L"P1"));
    int length = 0;
    (void)XmlGetNodeXmlLength(doc.get(), &length);
    (void)XmlSave(doc.get(), plat::FromUtf8(nox_fuzz::WorkFolder() + "/QorApp/Status.out.xml").c_str());
    return 0;
}
