#include "DownloadedInfoFile.h"

#include "XmlHelpers.h"

int SaveNewDownloadedInfoFile(const wchar_t* path) {
    XmlRef<IXMLDOMDocument> document(XmlCreateDocument());
    if (!document) return 0;
    XmlAddProcessingInstruction(document.get(), L"xml", L"version=\"1.0\" encoding=\"UTF-8\"");
    XmlRef<IXMLDOMElement> root(XmlCreateElement(document.get(), L"Product", nullptr));
    if (!root || !XmlSetDocumentElement(document.get(), root.get())) return 0;
    XmlSetAttribute(document.get(), root.get(), L"Name", kNewDownloadedInfoName);
    XmlSetAttribute(document.get(), root.get(), L"SchemaVersion", L"1.0");
    XmlSetAttribute(document.get(), root.get(), L"Server", L"");
    // Saved whole over a damaged file: a reader finds the old file or the new one.
    return XmlSave(document.get(), path);
}
