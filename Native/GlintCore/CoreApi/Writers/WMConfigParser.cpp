/*
 * Translates between the writer metadata cache and its XML form. Write builds the elements from a
 * configuration, while ReadWMConfig does the reading for both parser classes, so they understand a
 * file alike. Element and attribute names have to agree between the two directions.
 */
#include "WMConfigParser.h"

#include "Xml.h"

namespace nsWriterMetadataManager {

namespace {

// The text below node (its text children); empty for none.
std::wstring TextOf(XmlNodePtr node) {
    // libxml2 allocates the content text for its caller, so it is held by an owning pointer while
    // it is converted.
    if (!node) return {};
    plat::xml::CharPtr text(xmlNodeGetContent(node));
    return plat::xml::FromXml(text.get());
}

}  // namespace

int CWMConfigParser::Write(const WriterMetadataConfig& config) {
    // Without items no element is made, so the time stamp isn't written either.
    if (config.items.empty()) return 0;
    XmlNodePtr root = nullptr, stamp = nullptr, list = nullptr;
    if (CreateElement(nullptr, L"WriterMetadataConfig", &root) != 0) return -1;
    if (CreateElement(root, L"wsUpdateTimeStamp", &stamp) != 0) return -1;
    SetText(stamp, config.wsUpdateTimeStamp.c_str());
    if (CreateElement(root, L"WriterMetadataItemList", &list) != 0) return -1;
    for (const WriterMetadataItem& item : config.items) {
        XmlNodePtr element = nullptr, content = nullptr;
        if (CreateElement(list, L"WriterMetadataItem", &element) != 0) return -1;
        // This spelling is part of the file format and is read back under the same name; changing
        // it would lose the names in existing files.
        SetAttribute(element, L"wsWrtierName", item.wsWrtierName.c_str());
        SetAttribute(element, L"wsWriterID", item.wsWriterID.c_str());
        SetAttribute(element, L"wsInstanceName", item.wsInstanceName.c_str());
        if (CreateElement(element, L"wsMetadataContent", &content) != 0) return -1;
        SetText(content, item.wsMetadataContent.c_str());
    }
    return 0;
}

int CWMConfigParser::Read(WriterMetadataConfig& config) {
    ReadWMConfig(*this, config);
    return 0;
}

void ReadWMConfig(::CXMLFileMgr& file, WriterMetadataConfig& config) {
    // A file that didn't load leaves config as it was, and both Read methods still return 0.
    if (!file.IsLoaded()) return;
    XmlNodePtr stamp = nullptr;
    file.ReadNode(file.DocumentNode(), L"WriterMetadataConfig/wsUpdateTimeStamp", stamp);
    if (stamp) {
        const std::wstring text = TextOf(stamp);
        // An absent or empty stamp keeps the value config already has.
        if (!text.empty()) config.wsUpdateTimeStamp = text;
    }
    std::vector<XmlNodePtr> nodes;
    file.ReadNode(file.DocumentNode(), L"//WriterMetadataItemList/WriterMetadataItem", nodes);
    for (XmlNodePtr node : nodes) {
        // Each item starts empty: a value an item lacks reads as empty.
        WriterMetadataItem item;
        file.ReadNodeAttribute(node, L"wsWriterID", item.wsWriterID);
        file.ReadNodeAttribute(node, L"wsWrtierName", item.wsWrtierName);
        file.ReadNodeAttribute(node, L"wsInstanceName", item.wsInstanceName);
        // Starts as null, which TextOf turns into an empty text.
        XmlNodePtr content = nullptr;
        file.ReadNode(node, L"wsMetadataContent", content);
        item.wsMetadataContent = TextOf(content);
        config.items.push_back(std::move(item));
    }
}

}  // namespace nsWriterMetadataManager
