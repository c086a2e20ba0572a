// The update manager's files as the plug-in reads them: the "Schedule"
// settings of PMSettings.INI and the plug-in's entry in PMProductCodes.xml;
// and the information file of downloaded updates of its component.
#pragma once

#include <string>

#include "XmlHelpers.h"

namespace plugin {

// Key of section "Schedule" of the settings file as a signed number, or the default.
int ScheduleSetting(const wchar_t* settingsPath, const wchar_t* key, int defaultValue);

// The update manager folder's PMProductCodes.xml; false, with its debug
// line, when the folder is unknown.
bool ProductCodesPath(std::wstring* path);

// The loaded PMProductCodes.xml and its Product element whose ID is this
// build's product id; false when the file, the document or the entry is missing.
bool FindBuildProduct(XmlRef<IXMLDOMDocument>* codes, XmlRef<IXMLDOMNode>* product);

// The information file of downloaded updates in the build's component
// subfolder, which its commands need: made, with the folder, when it is
// missing or does not load, as the update manager makes its own at start-up.
void EnsureDownloadedInfoFile();

}  // namespace plugin

class CProduct;

namespace plugin {

// 1 when PMProductCodes.xml lists the product's release: a Product of its
// Name with a Release of its three version texts, each compared exactly.
int IsReleaseListed(const CProduct& product);

}  // namespace plugin
