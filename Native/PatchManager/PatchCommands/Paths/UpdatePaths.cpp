// The current product's path on source, updates folders and status file.
#include <cwchar>
#include <mutex>
#include <optional>

#include "Files.h"
#include "Ini.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "PatchUtilities.h"
#include "Settings/UpdateKeys.h"
#include "StatusPaths.h"
#include "Text.h"
#include "XmlHelpers.h"

namespace patch {

namespace {

// Appends text to a path buffer holding a text already; false when it would not fit.
bool AppendPath(wchar_t* out, const std::wstring& text) {
    const size_t have = std::wcslen(out);
    if (have + text.size() > 259) return false;
    std::wmemcpy(out + have, text.c_str(), text.size() + 1);
    return true;
}

// The path on source of the current product, or false.
bool ReadPathOnSource(std::wstring* path) {
    wchar_t folder[MAX_PATH];
    if (!GetKROPath(folder)) return false;
    const std::wstring client = std::wstring(folder) + L"PMClient.xml";
    wchar_t protocol[10] = {};
    if (!GetProtocolSelected(protocol)) protocol[0] = L'\0';
    if (CFileManager::IsFileAlreadyExists(client) != FM_EXISTS) return false;
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(client.c_str()));
    if (!doc) return false;
    XmlRef<IXMLDOMNode> product(
        XmlSelectSingleNodeWithValue(doc.get(), L"/client/product[@Name='%s']", gszCurrentProduct));
    if (!product) return false;
    XmlRef<IXMLDOMElement> info(XmlGetChildElementByName(product.get(), L"downloadinfo"));
    if (!info) return false;
    const int count = XmlGetChildElementCount(info.get());
    if (count <= 0) {
        path->clear();
        return true;
    }
    // The element of the chosen protocol, or the last one.
    XmlRef<IXMLDOMElement> chosen;
    for (int i = 0; i < count; ++i) {
        XmlRef<IXMLDOMElement> e(XmlGetChildElementAt(info.get(), i));
        if (!e) return false;
        std::wstring name;
        const bool match = XmlGetAttributeString(e.get(), L"Name", &name) && plat::EqualsNoCase(name, protocol);
        chosen = std::move(e);
        if (match) break;
    }
    XmlRef<IXMLDOMElement> source(XmlGetChildElementByName(chosen.get(), L"pathonsource"));
    if (!source) return false;
    return XmlGetElementString(source.get(), path);
}

}  // namespace

bool ProductFolderFirstForm(const std::wstring& pathOnSource, std::wstring* folder) {
    folder->clear();
    std::wstring last;
    size_t start = 0;
    for (;;) {
        const size_t end = pathOnSource.find(L'/', start);
        const std::wstring part =
            pathOnSource.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!part.empty()) last = part.substr(0, 259);
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    if (last.empty()) {
        WriteDebugMessages(2, L"Get product folder name from path on source failed");
        return true;
    }
    if (!plat::IsSingleComponent(last)) {
        WriteDebugMessages(1, L"The product folder of the path on source is not one folder name: %s", last.c_str());
        return false;
    }
    *folder = last;
    WriteDebugMessages(3, L"Get product folder name from path on source: %s", folder->c_str());
    return true;
}

void GetProductFolderFromPathOnSource(const std::wstring& pathOnSource, std::wstring& folder) {
    ProductFolderFirstForm(pathOnSource, &folder);
}

int ParseVantorAppNameFromPMClient(wchar_t* out) {
    std::wstring source;
    if (!ReadPathOnSource(&source)) {
        WriteDebugMessages(0, L"Fail to call ParseVantorAppNameFromPMClient for GetPathOnSource");
        return 0;
    }
    if (!source.empty() && source.back() == L'/') source.pop_back();
    const size_t slash = source.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? std::wstring() : source.substr(slash + 1);
    if (slash == std::wstring::npos || slash == 0 || !plat::IsSingleComponent(name)) {
        WriteDebugMessages(0, L"Fail to call ParseVantorAppNameFromPMClient for error PathOnSource format");
        return 0;
    }
    CopyPath(out, name);
    return 1;
}

namespace {

std::mutex g_statusWordLock;
std::optional<std::wstring> g_statusWord;  // guarded by g_statusWordLock

std::optional<std::wstring> StatusWord() {
    std::lock_guard<std::mutex> hold(g_statusWordLock);
    return g_statusWord;
}

}  // namespace

StatusFolderScope::StatusFolderScope(const std::wstring& componentWord) {
    std::lock_guard<std::mutex> hold(g_statusWordLock);
    before_ = g_statusWord;
    if (componentWord.empty() || plat::IsSingleComponent(componentWord)) {
        g_statusWord = componentWord;
    } else {
        g_statusWord.reset();
    }
}

StatusFolderScope::~StatusFolderScope() {
    std::lock_guard<std::mutex> hold(g_statusWordLock);
    g_statusWord = before_;
}

int GetStatusXmlFilePath(wchar_t* out) {
    wchar_t folder[MAX_PATH];
    if (!GetKROPath(folder) || !AppendPath(out, folder)) {
        WriteDebugMessages(0, L"Fail to call GetStatusXmlFilePath for GetKROPath");
        return 0;
    }
    // The folder the running command's report writes the file into, which
    // the server's folder name need not equal.
    if (const std::optional<std::wstring> word = StatusWord())
        return AppendPath(out, (word->empty() ? L"" : *word + L"\\") + L"Status.xml") ? 1 : 0;
    wchar_t product[MAX_PATH] = {};
    if (!ParseVantorAppNameFromPMClient(product) || !AppendPath(out, std::wstring(product) + L"\\Status.xml")) {
        WriteDebugMessages(0, L"Fail to call GetStatusXmlFilePath for ParseVantorAppNameFromPMClient");
        return 0;
    }
    return 1;
}

}  // namespace patch

int GetPathOnSource(wchar_t* out) {
    if (!out) return 0;
    try {
        std::wstring source;
        if (!patch::ReadPathOnSource(&source)) return 0;
        patch::CopyPath(out, source);
        return 1;
    } catch (...) {
        return 0;
    }
}

int GetPatchesRootPath(wchar_t* out) {
    if (!out) return 0;
    try {
        wchar_t ini[MAX_PATH];
        if (!GetKROSettingsINIPath(ini)) return 0;
        std::wstring path = plat::GetPrivateProfileString(patch::kUpdatesFolderName, L"path", L"", ini);
        if (path.size() > 258) path.resize(258);
        WriteDebugMessages(4, L"%s=%s", patch::kUpdatesFolderName, path.c_str());
        if (path.empty()) {
            WriteDebugMessages(4, L"Setting updates path to HOME_PATH\\%s", patch::kUpdatesFolderName);
            wchar_t home[MAX_PATH];
            GetNoxHomePath(home);
            path = std::wstring(home) + L"\\" + patch::kUpdatesFolderName;
        }
        const size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos) {
            WriteDebugMessages(1, L"Invalid path %s for updates.", path.c_str());
            WriteActivityLog(4, 518, path.c_str());
            return 0;
        }
        const std::wstring root = plat::EqualsNoCase(path.substr(slash + 1), patch::kUpdatesFolderName)
                                      ? path.substr(0, slash + 1)
                                      : path + L"\\";
        if (root.size() > 259) return 0;
        patch::CopyPath(out, root);
        return 1;
    } catch (...) {
        return 0;
    }
}

int GetEncryptedLocalAvailableXMLFilePath(wchar_t* out) {
    if (!out) return 0;
    try {
        wchar_t root[MAX_PATH];
        if (!GetPatchesRootPath(root)) return 0;
        WriteDebugMessages(4, L"%s Path: %s", patch::kUpdatesFolderName, root);
        std::wstring folder = std::wstring(root) + patch::kUpdatesFolderName + L"\\";
        wchar_t source[MAX_PATH];
        if (!GetPathOnSource(source)) {
            WriteDebugMessages(1, L"Get path on source failed.");
            return 0;
        }
        WriteDebugMessages(4, L"Path on source: %s", source);
        std::wstring product;
        // A last part that is not one folder name is refused, never joined.
        if (!patch::ProductFolderFirstForm(source, &product)) return 0;
        if (!product.empty()) folder += product + L"\\";
        if (folder.size() > 259) return 0;
        patch::CopyPath(out, folder);
        return 1;
    } catch (...) {
        return 0;
    }
}

namespace {

int AppendInformationFile(wchar_t* out, const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    if (!GetKROPath(folder)) return 0;
    return patch::AppendPath(out, std::wstring(folder) + name) ? 1 : 0;
}

}  // namespace

int GetAvailablePatchesInfoXmlFilePath(wchar_t* out, wchar_t* product) {
    if (!out || !product) return 0;
    try {
        if (!plat::EqualsNoCase(product, gszCurrentProduct)) return 0;
        return AppendInformationFile(out, L"AvailableUpdateInfo.xml");
    } catch (...) {
        return 0;
    }
}

int GetDownloadedPatchesInfoXmlFilePath(wchar_t* out, wchar_t* product) {
    if (!out || !product) return 0;
    try {
        const size_t a = std::wcslen(product);
        const size_t b = std::wcslen(gszCurrentProduct);
        if (a < 1 || a > 49 || b < 1 || b > 49 || !plat::EqualsNoCase(product, gszCurrentProduct)) return 0;
        return AppendInformationFile(out, L"AlreadyDownloadedUpdateInfo.xml");
    } catch (...) {
        return 0;
    }
}

int GetLatestPatchVerNumFromStatusXml(wchar_t* out) {
    if (!out) return 0;
    try {
        wchar_t path[MAX_PATH] = {};
        if (!patch::GetStatusXmlFilePath(path)) {
            WriteDebugMessages(0, L"Fail to call GetLatestBuildNumFromAvailableUpdateInfo for GetStatusXmlFilePath");
            return 0;
        }
        if (CFileManager::IsFileAlreadyExists(path) != FM_EXISTS) {
            WriteDebugMessages(0, L"Failed to locate file: %s", path);
            return 0;
        }
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
        if (!doc) {
            WriteDebugMessages(0, L"File %s is corrupted.", path);
            WriteActivityLog(5, 514, path);
            return 0;
        }
        XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(doc.get(), L"/Product/Release/Package/UpdateVersionNumber"));
        if (!node) return 0;
        std::wstring version;
        if (!XmlGetElementString(node.get(), &version)) {
            WriteDebugMessages(2, L"Failed to read the Message UpdateVersionNumber value.");
            KroSetLastError(3003);
            return 0;
        }
        patch::CopyPath(out, version);
        return 1;
    } catch (...) {
        return 0;
    }
}
