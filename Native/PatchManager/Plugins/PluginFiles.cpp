#include "PluginFiles.h"

#include "Ini.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "PluginBuild.h"

namespace plugin {

int ScheduleSetting(const wchar_t* settingsPath, const wchar_t* key, int defaultValue) {
    return static_cast<int>(plat::GetPrivateProfileInt(L"Schedule", key, defaultValue, settingsPath));
}

bool ProductCodesPath(std::wstring* path) {
    wchar_t folder[260] = {};
    if (!GetKROPath(folder)) {
        WriteDebugMessages(4, L"Failed: GetKROPath Failed");
        return false;
    }
    *path = std::wstring(folder) + L"PMProductCodes.xml";
    return true;
}

bool FindBuildProduct(XmlRef<IXMLDOMDocument>* codes, XmlRef<IXMLDOMNode>* product) {
    std::wstring path;
    if (!ProductCodesPath(&path)) return false;
    codes->reset(XmlLoadFromFile(path.c_str()));
    if (!*codes) return false;
    product->reset(XmlSelectSingleNodeWithValue(codes->get(), L"/Products/Product[@ID='%s']", ThisBuild().productId));
    return static_cast<bool>(*product);
}

}  // namespace plugin
