// The status file and the check-update report.
#include "Files.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchReports.h"
#include "PatchSettings.h"
#include "XmlHelpers.h"

namespace {

constexpr const wchar_t* kEmptyListName = L"ZQ Lumeno Vantor";

// A new document with the UTF-8 declaration and a root Product; false when
// it cannot be made.
bool NewReport(XmlRef<IXMLDOMDocument>* doc, XmlRef<IXMLDOMElement>* root) {
    doc->reset(XmlCreateDocument());
    if (!*doc || !XmlAddProcessingInstruction(doc->get(), L"xml", L"version=\"1.0\" encoding=\"UTF-8\"")) return false;
    root->reset(XmlCreateElement(doc->get(), L"Product", nullptr));
    return *root && XmlSetDocumentElement(doc->get(), root->get());
}

bool SetNameAndSchema(IXMLDOMDocument* doc, IXMLDOMElement* root, const wchar_t* name) {
    return XmlSetAttribute(doc, root, L"Name", name) && XmlSetAttribute(doc, root, L"SchemaVersion", L"1.0");
}

// The Release element of a product, appended to root.
XmlRef<IXMLDOMElement> AddRelease(IXMLDOMDocument* doc, IXMLDOMElement* root, const CProduct& product) {
    XmlRef<IXMLDOMElement> release(XmlCreateElement(doc, L"Release", nullptr));
    if (!release || !XmlSetAttribute(doc, release.get(), L"MajorVersion", product.MajorVersion) ||
        !XmlSetAttribute(doc, release.get(), L"MinorVersion", product.MinorVersion) ||
        (product.ServicePack[0] && !XmlSetAttribute(doc, release.get(), L"ServicePack", product.ServicePack)) ||
        !XmlAppendChild(root, release.get()))
        return nullptr;
    return release;
}

// A Package element with Id and PublishedDate, appended to release.
XmlRef<IXMLDOMElement> AddPackage(IXMLDOMDocument* doc, IXMLDOMElement* release, const CPatchInfo& patch) {
    XmlRef<IXMLDOMElement> package(XmlCreateElement(doc, L"Package", nullptr));
    if (!package || !XmlSetAttribute(doc, package.get(), L"Id", patch.Id.c_str()) ||
        !XmlSetAttribute(doc, package.get(), L"PublishedDate", patch.PublishedDate) ||
        !XmlAppendChild(release, package.get()))
        return nullptr;
    return package;
}

std::wstring Number(long v) { return std::to_wstring(v); }

}  // namespace

int CReportGenerator::CheckIfRebootRequiredBasedOnLastRebootUpdateVersion(int v) {
    if (v == -1) return 1;
    return GetInstalledPatchVersion() < v ? 1 : 0;
}

void CReportGenerator::GetStatusXmlBasePath(wchar_t* out) {
    if (out && !GetKROPath(out)) out[0] = L'\0';
}

void CReportGenerator::GetReportXmlBasePath(wchar_t* out) { GetStatusXmlBasePath(out); }

int CReportGenerator::GenerateStatusXml(CProductList* list) {
    try {
        WriteDebugMessages(4, L"CReportGenerator::GenerateStatusXml");
        wchar_t folder[MAX_PATH] = {};
        GetStatusXmlBasePath(folder);
        if (!ComponentWord.empty() && !plat::IsSingleComponent(ComponentWord)) {
            WriteDebugMessages(0, L"Failed to generate status.xml file.");
            WriteActivityLog(5, 524);
            return 0;
        }
        std::wstring path = folder;
        if (!ComponentWord.empty()) path += ComponentWord + L"\\";
        path += L"\\Status.xml";
        WriteDebugMessages(3, L"szStatusXmlBasePath = %s", path.c_str());
        g_bIsDeleteStatusXml = 0;
        if (CFileManager::IsFileAlreadyExists(path) == FM_EXISTS) {
            WriteDebugMessages(3, L"Deleting existing status.xml as to fill this with new available update");
            (void)plat::Fs().Delete(path);
        }
        XmlRef<IXMLDOMDocument> doc;
        XmlRef<IXMLDOMElement> root;
        bool built = NewReport(&doc, &root);
        if (built && (!list || list->Products().empty()))
            built = SetNameAndSchema(doc.get(), root.get(), kEmptyListName);
        if (built && list) {
            for (const auto& [id, product] : list->Products()) {
                if (!SetNameAndSchema(doc.get(), root.get(), product->Name)) built = false;
                XmlRef<IXMLDOMElement> release = built ? AddRelease(doc.get(), root.get(), *product) : nullptr;
                if (!release) built = false;
                for (const auto& [patchId, patch] : product->Patches()) {
                    if (!built) break;
                    XmlRef<IXMLDOMElement> package = AddPackage(doc.get(), release.get(), *patch);
                    const int reboot =
                        patch->RebootRequired == 1
                            ? CheckIfRebootRequiredBasedOnLastRebootUpdateVersion(patch->LastRebootableUpdateVersion)
                            : patch->RebootRequired;
                    const long installed = GetInstalledPatchVersion(patch->Id);
                    const long version = patch->UpdateVersionNumber;
                    if (version <= installed) g_bIsDeleteStatusXml = 1;
                    built = package && XmlAppendTextElement(doc.get(), package.get(), L"Desc", patch->Desc) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"Downloadedlocation",
                                                 patch->Downloadedlocation) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"UpdateURL", patch->UpdateURL) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"RebootRequired", Number(reboot).c_str()) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"Size", Number(patch->Size).c_str()) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"UpdateVersionNumber",
                                                 Number(version).c_str()) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"AvailableStatus",
                                                 Number(patch->AvailableStatus).c_str()) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"DownloadStatus",
                                                 Number(patch->DownloadStatus).c_str()) &&
                            XmlAppendTextElement(doc.get(), package.get(), L"InstallStatus",
                                                 version == installed ? L"1" : L"-1");
                }
                if (!built) break;
            }
        }
        // A document that could not be made whole, or not saved, is no status file.
        if (!built || !XmlSave(doc.get(), path.c_str())) {
            WriteDebugMessages(0, L"Failed to generate status.xml file.");
            WriteActivityLog(5, 524);
            g_bIsDeleteStatusXml = 0;
            return 0;
        }
        if (g_bIsDeleteStatusXml) {
            (void)plat::Fs().Delete(path);
            g_bIsDeleteStatusXml = 0;
        }
        return 1;
    } catch (...) {
        g_bIsDeleteStatusXml = 0;
        return 0;
    }
}

int CReportGenerator::GenerateReport(CProductList* list, REPORT_TYPE type) {
    switch (type) {
        case CHECK_UPDATE_REPORT:
            GenerateCheckUpdateReport(list);
            break;
        case DOWNLOADED_REPORT:
            GenerateDownloadedReport(list);
            break;
        case INSTALLED_REPORT:
            GenerateInstalledReport(list);
            break;
        default:
            break;
    }
    return 1;
}

int CReportGenerator::GenerateCheckUpdateReport(CProductList* list) {
    try {
        wchar_t folder[MAX_PATH] = {};
        GetReportXmlBasePath(folder);
        const std::wstring path = std::wstring(folder) + L"\\CheckUpdateReport.xml";
        if (CFileManager::IsFileAlreadyExists(path) == FM_EXISTS) (void)plat::Fs().Delete(path);
        XmlRef<IXMLDOMDocument> doc;
        XmlRef<IXMLDOMElement> root;
        if (!NewReport(&doc, &root) || !SetNameAndSchema(doc.get(), root.get(), kEmptyListName)) return 0;
        if (list) {
            const std::wstring filter = gszProductRelease;
            for (const auto& [id, product] : list->Products()) {
                if (filter != L"All" && filter != product->ProductID) continue;
                XmlRef<IXMLDOMElement> release = AddRelease(doc.get(), root.get(), *product);
                if (!release) return 0;
                for (const auto& [patchId, patch] : product->Patches()) {
                    XmlRef<IXMLDOMElement> package = AddPackage(doc.get(), release.get(), *patch);
                    if (!package || !XmlAppendTextElement(doc.get(), package.get(), L"Desc", patch->Desc)) return 0;
                }
            }
        }
        return XmlSave(doc.get(), path.c_str());
    } catch (...) {
        return 0;
    }
}

int CReportGenerator::GenerateDownloadedReport(CProductList*) { return 1; }

int CReportGenerator::GenerateInstalledReport(CProductList*) { return 1; }
