/*
 * Locates and loads the files that the commands depend on. The product list and the
 * downloaded-updates file are found through GetKROPath, while the settings path comes from the
 * caller. The folder text is joined to names without a separator, so it must end in one.
 * EnsureDownloadedInfoFile has to run before a command checks its environment.
 */
#include "PluginFiles.h"

#include "DownloadedInfoFile.h"
#include "Files.h"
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
        // The caller's path is left untouched.
        return false;
    }
    *path = std::wstring(folder) + L"PMProductCodes.xml";
    return true;
}

// Both references go to the caller, so the document stays loaded while its Product element is in
// use. On failure codes may already be filled.
bool FindBuildProduct(XmlRef<IXMLDOMDocument>* codes, XmlRef<IXMLDOMNode>* product) {
    std::wstring path;
    if (!ProductCodesPath(&path)) return false;
    codes->reset(XmlLoadFromFile(path.c_str()));
    if (!*codes) return false;
    product->reset(XmlSelectSingleNodeWithValue(codes->get(), L"/Products/Product[@ID='%s']", ThisBuild().productId));
    return static_cast<bool>(*product);
}

void EnsureDownloadedInfoFile() {
    wchar_t kro[260] = {};
    if (!GetKROPath(kro)) return;
    const std::wstring folder = std::wstring(kro) + ThisBuild().componentWord;
    const std::wstring path = folder + L"\\AlreadyDownloadedUpdateInfo.xml";
    if (plat::PathExists(path)) {
        XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(path.c_str()));
        // A file that loads is kept as it is, so its records of earlier downloads survive.
        if (document) return;
        WriteDebugMessages(3, L"File %s is corrupted.", path.c_str());
        WriteDebugMessages(3, L"Deleting corrupted downloaded xml file");
    } else {
        WriteDebugMessages(3, L"Failed to locate file: %s", path.c_str());
    }
    WriteDebugMessages(3, L"Creating new downloaded xml file");
    (void)plat::CreateDirectoryTree(folder);
    // A failed save is only logged; the caller is not told.
    if (!SaveNewDownloadedInfoFile(path.c_str())) WriteDebugMessages(2, L"Failed to save the downloaded report");
}

}  // namespace plugin
