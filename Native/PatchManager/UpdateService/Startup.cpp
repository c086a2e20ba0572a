#include "Startup.h"

#include <algorithm>
#include <vector>

#include "DownloadedInfoFile.h"
#include "Files.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Text.h"
#include "WinTrust.h"
#include "XmlHelpers.h"

namespace {

// The installation's own CA file, beside the settings file.
constexpr const wchar_t* kTrustAnchorsName = L"TrustAnchors.pem";

std::wstring KroFile(const wchar_t* name) {
    wchar_t kro[260] = {};
    if (!GetKROPath(kro)) return L"";
    return std::wstring(kro) + name;
}

// A file of the folder that must exist and, for XML, load.
bool Present(const std::wstring& path, bool xml) {
    // The activity texts name the file (their insert %1).
    if (!plat::PathExists(path)) {
        WriteDebugMessages(0, L"Failed to locate file: %s", path.c_str());
        WriteActivityLog(5, 512, path.c_str());
        return false;
    }
    if (xml) {
        XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(path.c_str()));
        if (!document) {
            WriteDebugMessages(0, L"File %s is corrupted.", path.c_str());
            WriteActivityLog(5, 514, path.c_str());
            return false;
        }
    }
    return true;
}

void SetChildText(IXMLDOMNode* package, const wchar_t* name, const wchar_t* text) {
    XmlRef<IXMLDOMElement> child(XmlGetChildElementByName(package, name));
    if (child) XmlSetElementText(child.get(), text);
}

// The package check trusts only the trust-anchor file the machine's setting
// names. The installation places its own CA file beside the settings; when
// the setting names no file, this start names that one in it. A setting that
// names a file is left as it is. Without either, the log says at every start
// that every package will be refused.
void SetUpTrustAnchors() {
    std::wstring named;
    const DWORD rc = plat::TrustAnchorsFile(&named);
    if (rc == ERROR_SUCCESS) {
        WriteDebugMessages(4, L"Trust anchors: %s", named.c_str());
        return;
    }
    const std::wstring own = KroFile(kTrustAnchorsName);
    std::string host;
    if (rc == ERROR_NOT_FOUND && !own.empty() && plat::PathExists(own) && plat::MapPath(own, &host) == 0) {
        const DWORD set = plat::SetTrustAnchorsFile(plat::FromUtf8(host));
        if (set == 0) {
            WriteDebugMessages(3, L"Trust anchors set to the installation's CA file %s", own.c_str());
            return;
        }
        WriteDebugMessages(1, L"FAILED: the trust-anchor setting cannot be written (error %u)",
                           static_cast<unsigned>(set));
    }
    WriteDebugMessages(1, L"FAILED: %s (the installation's CA file is %s). Every update package will be refused.",
                       plat::TrustAnchorsProblem().c_str(), own.c_str());
}

}  // namespace

int CreateDownloadedUpdateInfoFile(const std::wstring& path) {
    if (plat::PathExists(path)) WriteDebugMessages(3, L"Deleting corrupted downloaded xml file");
    WriteDebugMessages(3, L"Creating new downloaded xml file");
    return SaveNewDownloadedInfoFile(path.c_str());
}

void LoadLanguageTexts() {
    LoadUpdateTextsDll(gszUpdateTextsdll);
    if (ghMessageTextsdll) return;
    wchar_t messageTexts[260] = {};
    LoadMessageTextsDll(messageTexts);
    void* texts = nullptr;
    if (plat::LoadLibraryForProcess(messageTexts, &texts) == 0) ghMessageTextsdll = texts;
}

int CheckEnvironment() {
    WriteDebugMessages(3, L"Checking environment for auto update to work ...");
    wchar_t kro[260] = {};
    if (!GetKROPath(kro)) {
        WriteDebugMessages(2, L"FAILED: Failed to get KRO Path");
        return 0;
    }
    if (!Present(KroFile(L"PMProductCodes.xml"), true)) return 0;
    wchar_t settings[260] = {};
    if (!GetKROSettingsINIPath(settings)) {
        WriteDebugMessages(2, L"Failed to locate file: %s", settings);
        WriteActivityLog(5, 512, KroFile(L"PMSettings.INI").c_str());
        return 0;
    }
    SetUpTrustAnchors();
    const std::wstring client = KroFile(L"PMClient.xml");
    WriteDebugMessages(4, L"%s", client.c_str());
    if (!Present(client, true)) return 0;
    const std::wstring downloaded = KroFile(L"AlreadyDownloadedUpdateInfo.xml");
    WriteDebugMessages(4, L"%s", downloaded.c_str());
    if (!plat::PathExists(downloaded)) {
        WriteDebugMessages(3, L"Failed to locate file: %s", downloaded.c_str());
        if (!CreateDownloadedUpdateInfoFile(downloaded)) return 0;
    }
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(downloaded.c_str()));
    if (!document) {
        WriteDebugMessages(3, L"File %s is corrupted.", downloaded.c_str());
        if (!CreateDownloadedUpdateInfoFile(downloaded)) return 0;
    }
    return 1;
}

namespace {

// One status file reconciled with the installed versions.
void ReconcileStatusFile(const std::wstring& path) {
    if (path.empty() || !plat::PathExists(path)) return;
    int kept = 0;
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(path.c_str()));
    XmlRef<IXMLDOMElement> root(document ? XmlGetDocumentElement(document.get()) : nullptr);
    if (!root) {
        WriteDebugMessages(4, L"FAILED: Failed to load status.xml");
    } else {
        std::vector<XmlRef<IXMLDOMElement>> emptied;
        const int releases = XmlGetChildElementCount(root.get());
        for (int r = 0; r < releases; ++r) {
            XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(root.get(), r));
            if (!release) continue;
            std::vector<XmlRef<IXMLDOMElement>> removed;
            const int packages = XmlGetChildElementCount(release.get());
            for (int p = 0; p < packages; ++p) {
                XmlRef<IXMLDOMElement> package(XmlGetChildElementAt(release.get(), p));
                if (!package) continue;
                std::wstring versionText;
                XmlRef<IXMLDOMElement> number(XmlGetChildElementByName(package.get(), L"UpdateVersionNumber"));
                if (number) XmlGetElementString(number.get(), &versionText, 63);
                WriteDebugMessages(4, L"UpdateVersionNumber from status.xml: %s", versionText.c_str());
                const long version = versionText.empty() ? 0 : std::wcstol(versionText.c_str(), nullptr, 10);
                std::wstring id;
                XmlGetAttributeString(package.get(), L"Id", &id);
                if (id.size() >= 520) id.clear();
                const long installed = GetInstalledPatchVersion(id);
                XmlRef<IXMLDOMElement> status(XmlGetChildElementByName(package.get(), L"InstallStatus"));
                if (installed == version) {
                    if (status) {
                        XmlSetElementText(status.get(), L"1");
                        WriteActivityLog(3, 538, static_cast<int>(installed));
                    }
                    ++kept;
                } else if (installed > version) {
                    WriteActivityLog(3, 538, static_cast<int>(installed));
                    SetChildText(package.get(), L"InstallStatus", L"-1");
                    removed.push_back(std::move(package));
                } else {
                    SetChildText(package.get(), L"InstallStatus", L"-1");
                    ++kept;
                }
            }
            // The marked packages of this release, found by their node (not by
            // an id put into a query).
            for (auto& package : removed) {
                WriteDebugMessages(4, L"Calling DeleteUpdateInfoFromDownloadXMLFile");
                XmlRemoveChild(release.get(), package.get());
            }
            if (packages > 0 && static_cast<int>(removed.size()) == packages) emptied.push_back(std::move(release));
        }
        for (auto& release : emptied) XmlRemoveChild(root.get(), release.get());
        if (kept > 0) XmlSave(document.get(), path.c_str());
    }
    if (kept == 0) {
        WriteDebugMessages(
            3, L"Deleting existing status.xml since it does not have manually installed update information");
        (void)plat::Fs().Delete(path);
    }
}

}  // namespace

// The folder's own status file, then that of every product folder (the
// commands write one per component word), in name order. A linked folder is
// not followed.
void CheckAndSetUpdateInstallStatus() {
    WriteDebugMessages(4, L"CheckAndSetUpdateInstallStatus");
    const std::wstring folder = KroFile(L"");
    if (folder.empty()) return;
    ReconcileStatusFile(folder + L"Status.xml");
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != 0) return;
    std::sort(entries.begin(), entries.end(),
              [](const plat::DirEntry& a, const plat::DirEntry& b) { return a.name < b.name; });
    for (const plat::DirEntry& entry : entries) {
        if (!entry.info.IsDirectory() || (entry.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        ReconcileStatusFile(folder + entry.name + L"\\Status.xml");
    }
}
