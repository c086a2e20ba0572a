// Reading the update information files and choosing the updates to offer.
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "NoxCheckUpdateCommand.h"
#include "NoxProductManager.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "PluginBuild.h"
#include "PluginFiles.h"

namespace {

// Reading limits, in characters with the terminator: a value that does not
// fit counts as empty.
constexpr int kProductNameBuffer = 50;
// A version text of nine characters fits, one of ten reads as empty, and ParseXmlFile then leaves
// that attribute of the product unset.
constexpr int kReleaseAttributeBuffer = 10;
constexpr int kPackageAttributeBuffer = 250;
constexpr int kChecksumBuffer = 100;
constexpr int kLongTextBuffer = 2048;
constexpr int kElementTextBuffer = 260;
constexpr int kComponentAttributeBuffer = 260;
// Bounds the walk through an exported table in case its end is not met earlier.
constexpr int kMaxNames = 260;

// The names of an exported table, up to its empty end.
template <class F>
void ForEachName(const wchar_t* const* table, F f) {
    // The pointer is tested before its first character, so a table may end with a null pointer as
    // well as with an empty text.
    for (int i = 0; i < kMaxNames && table[i] && table[i][0]; ++i) f(table[i]);
}

// A value that fits a buffer of capacity characters, or empty.
std::wstring Fitting(std::wstring value, int capacity) {
    // The terminator counts: with capacity 50 a text of 49 characters stays and one of 50 is
    // cleared. Clearing instead of cutting keeps a shortened id or address from passing as a real
    // one.
    if (value.size() + 1 > static_cast<size_t>(capacity)) value.clear();
    return value;
}

// The element's first text child when it fits, else empty.
std::wstring ElementText(IXMLDOMNode* element, int capacity) {
    std::wstring text;
    // The largest size_t is passed as the limit, which leaves the capacity check to Fitting.
    if (!XmlGetElementString(element, &text, static_cast<size_t>(-1))) return std::wstring();
    return Fitting(std::move(text), capacity);
}

// True means that the attribute is present, even when its value was too long and is now empty.
// BuildPatchInfo relies on the difference: a missing attribute rejects the release, an overlong
// one does not.
bool Attribute(IXMLDOMNode* node, const wchar_t* name, int capacity, std::wstring* value) {
    if (!XmlGetAttributeString(node, name, value)) return false;
    *value = Fitting(std::move(*value), capacity);
    return true;
}

void LogNoMemory(const wchar_t* text) {
    WriteDebugMessages(1, text);
    WriteActivityLog(4, 520);
}

}  // namespace

namespace plugin {

// Walks the matching Release elements by position until one agrees in its three version texts. An
// unknown folder or a document that does not load gives 0, the same answer as a release that is
// not listed.
int IsReleaseListed(const CProduct& product) {
    std::wstring path;
    if (!ProductCodesPath(&path)) return 0;
    XmlRef<IXMLDOMDocument> codes(XmlLoadFromFile(path.c_str()));
    if (!codes) return 0;
    // The Name goes into the query as a quoted literal (a name with a quote
    // finds nothing); the versions are compared with the attributes' values.
    for (int at = 1;; ++at) {
        // The parentheses make the position count over the whole result and not within each
        // Product. With two Product elements of the same name and two releases each, position 3 is
        // the first release of the second one. The %s stays in the text for the select call to
        // fill.
        const std::wstring query = L"(/Products/Product[@Name='%s']/Release)[" + std::to_wstring(at) + L"]";
        XmlRef<IXMLDOMNode> release(XmlSelectSingleNodeWithValue(codes.get(), query.c_str(), product.Name));
        // The first position past the last match finds no node, and this is what ends the loop.
        if (!release) return 0;
        std::wstring major, minor, servicePack;
        // A missing attribute makes the release differ. The service pack goes through
        // SameServicePack because two different texts can name the same one.
        if (XmlGetAttributeString(release.get(), L"MajorVersion", &major) && major == product.MajorVersion &&
            XmlGetAttributeString(release.get(), L"MinorVersion", &minor) && minor == product.MinorVersion &&
            XmlGetAttributeString(release.get(), L"ServicePack", &servicePack) &&
            SameServicePack(servicePack, product.ServicePack))
            return 1;
    }
}

}  // namespace plugin

CNoxCheckUpdateCommand::CNoxCheckUpdateCommand() = default;
CNoxCheckUpdateCommand::CNoxCheckUpdateCommand(const CNoxCheckUpdateCommand&) = default;
CNoxCheckUpdateCommand& CNoxCheckUpdateCommand::operator=(const CNoxCheckUpdateCommand&) = default;

// The command owns the two parsed lists. The list that GetAvailablePatchesList returns is a
// separate object and belongs to its caller.
CNoxCheckUpdateCommand::~CNoxCheckUpdateCommand() {
    delete m_pAvailableList;
    m_pAvailableList = nullptr;
    delete m_pDownloadedList;
    m_pDownloadedList = nullptr;
}

// Has to succeed before MarkDownloadedPackages does its work, which tests m_iEnvironmentOk. The
// downloader argument is not used, and the base class gets null in its place.
int CNoxCheckUpdateCommand::Initialise(IDownloader* downloader) {
    (void)downloader;
    // Emptied before the environment check, so that no path from an earlier call is left over.
    m_szPathOnSource[0] = m_szSettingsFilePath[0] = L'\0';
    m_szAvailableInfoFilePath[0] = m_szDownloadedInfoFilePath[0] = L'\0';
    if (IsEnvironmentOk() != 1) {
        m_iEnvironmentOk = 0;
        return 0;
    }
    // From here the result is 1 whatever the base class answers; only the environment check
    // decides.
    m_iEnvironmentOk = 1;
    (void)CCheckUpdates::Initialise(nullptr);
    return 1;
}

// Callers must test ok and not the pointer. A list with ok 1 holds at least one release; null with
// ok 1 means an empty path or a file without a usable release; null with ok 0 means a missing or
// unreadable file, a root without Name, or no memory. The caller owns the list.
CProductList* CNoxCheckUpdateCommand::ParseXmlFile(const wchar_t* path, int& ok) {
    // Set first, so that each early return below counts as a failure unless it says otherwise.
    ok = 0;
    WriteDebugMessages(3, L"Parsing xml file: %s", path ? path : L"");
    std::unique_ptr<CProductList> list(new (std::nothrow) CProductList());
    if (!list) {
        LogNoMemory(L"Memory allocation failed.");
        return nullptr;
    }
    // Having no path is an answer, not an error: there is nothing to read.
    if (!path || !*path) {
        ok = 1;
        return nullptr;
    }
    if (CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) {
        WriteDebugMessages(0, L"Failed to locate file: %s", path);
        WriteActivityLog(5, 512, path);
        return nullptr;
    }
    // The document is declared before its root, so the root is released first when the function
    // returns.
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(path));
    XmlRef<IXMLDOMElement> root(document ? XmlGetDocumentElement(document.get()) : nullptr);
    if (!root) {
        WriteDebugMessages(0, L"File %s is corrupted.", path);
        WriteActivityLog(5, 514, path);
        return nullptr;
    }
    std::wstring name;
    // A root without Name fails the whole file, while a Name of 50 characters or more is read as
    // empty and parsing goes on.
    if (!Attribute(root.get(), L"Name", kProductNameBuffer, &name)) return nullptr;
    try {
        const int releases = XmlGetChildElementCount(root.get());
        for (int i = 0; i < releases; ++i) {
            XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(root.get(), i));
            if (!release) continue;
            auto product = std::make_unique<CProduct>();
            ForEachName(gszReleaseAttributes, [&](const wchar_t* attribute) {
                std::wstring value;
                // An empty value is not passed on, so the product keeps the value it was
                // constructed with.
                if (Attribute(release.get(), attribute, kReleaseAttributeBuffer, &value) && !value.empty())
                    product->SetAttribute(attribute, value.c_str());
            });
            product->SetAttribute(L"Name", name.c_str());
            // The id is made from the three version texts, so this must follow the attribute loop.
            // It must also precede BuildPatchInfo, which copies the id into each patch.
            product->SetAttribute(L"ProductID", MakeProductID(plugin::ThisBuild().productId, product->MajorVersion,
                                                              product->MinorVersion, product->ServicePack)
                                                    .c_str());
            // A release that BuildPatchInfo rejects stays in the unique_ptr and is freed at the
            // end of this pass; the other releases are still read. An accepted one passes to the
            // list.
            if (BuildPatchInfo(release.get(), product.get()) == 1) (void)list->AddProduct(product.release());
        }
    } catch (const std::bad_alloc&) {
        // ok is still 0 here, so running out of memory is reported as a failure and the partial
        // list is freed.
        return nullptr;
    }
    ok = 1;
    // An empty list is turned into null, and ok tells it apart from a failure.
    return list->Count() > 0 ? list.release() : nullptr;
}

// The product must already have its id, name and versions. One package without a required
// attribute rejects the release: if the second of three lacks one, the first is already in the
// product, but 0 makes ParseXmlFile drop the product with it. A release without packages gives 1
// and a product with no patches.
int CNoxCheckUpdateCommand::BuildPatchInfo(IXMLDOMNode* release, CProduct* product) {
    // Room for three letters and the terminator. If it stays empty, only the plain Desc element is
    // used.
    wchar_t code[4] = {};
    GetProductLangFromID(GetProductLangID(), code);
    const int packages = XmlGetChildElementCount(release);
    for (int i = 0; i < packages; ++i) {
        XmlRef<IXMLDOMElement> element(XmlGetChildElementAt(release, i));
        if (!element) continue;
        auto patch = std::make_unique<CPatchInfo>();
        bool complete = true;
        ForEachName(gszPackageAttributes, [&](const wchar_t* attribute) {
            std::wstring value;
            // ForEachName cannot be left early, so after a missing attribute the remaining names
            // are passed over here.
            if (!complete) return;
            if (!Attribute(element.get(), attribute, kPackageAttributeBuffer, &value)) {
                complete = false;
                return;
            }
            // Unlike the release attributes, an empty value is passed on.
            patch->SetAttribute(attribute, value.c_str());
        });
        if (!complete) return 0;
        patch->SetAttribute(L"PatchProductID", product->ProductID.c_str());
        patch->SetAttribute(L"PatchProductName", product->Name);
        patch->SetAttribute(L"PatchMajorVersion", product->MajorVersion);
        patch->SetAttribute(L"PatchMinorVersion", product->MinorVersion);
        patch->SetAttribute(L"PatchServicePack", product->ServicePack);
        // Elements are taken in the order of gszPatchElements, not of the file, and a later
        // description overwrites an earlier one. The plain Desc therefore has to stand before the
        // language ones in that table. With the code ABC, an element named DescABC is used and
        // DescXYZ is ignored.
        ForEachName(gszPatchElements, [&](const wchar_t* name) {
            XmlRef<IXMLDOMElement> child(XmlGetChildElementByName(element.get(), name));
            if (!child) return;
            const std::wstring n = name;
            if (n == L"Components") {
                (void)BuildComponentInfo(child.get(), patch.get());
            } else if (n == L"Checksum") {
                patch->SetAttribute(L"Checksum", ElementText(child.get(), kChecksumBuffer).c_str());
            } else if (n == L"UpdateURL") {
                patch->SetAttribute(L"UpdateURL", ElementText(child.get(), kLongTextBuffer).c_str());
            } else if (n.find(L"Desc") == std::wstring::npos) {
                patch->SetAttribute(name, ElementText(child.get(), kElementTextBuffer).c_str());
            } else if (n == L"Desc" || (code[0] && n.find(code) != std::wstring::npos)) {
                // The description in the product language replaces the plain one.
                patch->SetAttribute(L"Desc", ElementText(child.get(), kLongTextBuffer).c_str());
            }
        });
        product->AddPatchInfo(patch.release());
    }
    return 1;
}

// Gives 0 only when memory fails. BuildPatchInfo does not look at the result, so the patch then
// keeps the components added so far.
int CNoxCheckUpdateCommand::BuildComponentInfo(IXMLDOMNode* components, CPatchInfo* patch) {
    const int count = XmlGetChildElementCount(components);
    for (int i = 0; i < count; ++i) {
        XmlRef<IXMLDOMElement> element(XmlGetChildElementAt(components, i));
        if (!element) continue;
        auto* component = new (std::nothrow) CComponentInfo();
        if (!component) return 0;
        ForEachName(gszComponentAttributes, [&](const wchar_t* attribute) {
            std::wstring value;
            // A missing or overlong value leaves its field as constructed; the component is added
            // all the same.
            if (!XmlGetAttributeString(element.get(), attribute, &value) ||
                value.size() + 1 > static_cast<size_t>(kComponentAttributeBuffer))
                return;
            if (std::wcscmp(attribute, L"ShortName") == 0) component->ShortName = value;
            if (std::wcscmp(attribute, L"Name") == 0) CopyRecordText(component->Name, value.c_str());
        });
        patch->AddComponent(component);
    }
    return 1;
}

int CNoxCheckUpdateCommand::IsPatchAlreadyInstalled(CPatchInfo* patch) {
    // An equal version counts as installed: with 5 installed, updates 4 and 5 give 1 and update 6
    // gives 0. A null patch gives 0.
    return patch && GetInstalledPatchVersion(patch->Id) >= patch->UpdateVersionNumber ? 1 : 0;
}

// Marks the patches of the given list and removes none, unlike GetAvailablePatchesList, which
// leaves downloaded ones out. Needs a successful Initialise and replaces the command's own list of
// downloaded updates.
int CNoxCheckUpdateCommand::MarkDownloadedPackages(CProductList* list) {
    if (!list || !m_iEnvironmentOk) return 0;
    int ok = 1;
    delete m_pDownloadedList;
    m_pDownloadedList = ParseXmlFile(m_szDownloadedInfoFilePath, ok);
    if (!ok) return 0;
    for (const auto& [key, product] : list->Products()) {
        for (const auto& [id, patch] : product->Patches()) {
            CPatchInfo* out = nullptr;
            // The id is cut to 49 characters, as in GetAvailablePatchesList, so both ask with the
            // same text. A shorter id stays whole.
            if (IsPatchAlreadyDownloaded(product->ProductID, patch->Id.substr(0, 49), patch->UpdateVersionNumber, &out))
                patch->SetAttribute(L"AlreadyDownloaded", L"1");
            // Only the yes or no is wanted here, so a patch handed back is freed in both cases;
            // deleting null does nothing.
            delete out;
        }
    }
    return 1;
}

// Fills the two lists that the command owns and must run before GetAvailablePatchesList. A null
// list with ok 1 is accepted, since a file may describe no release.
int CNoxCheckUpdateCommand::CreateAvailableAndDownloadedProductsList() {
    WriteDebugMessages(4, L"Creating available and downloaded ProductsList");
    int ok = 1;
    delete m_pAvailableList;
    m_pAvailableList = ParseXmlFile(m_szAvailableInfoFilePath, ok);
    if (!ok) {
        WriteDebugMessages(2, L"Failed: Parsing Available xml Failed");
        return 0;
    }
    delete m_pDownloadedList;
    m_pDownloadedList = ParseXmlFile(m_szDownloadedInfoFilePath, ok);
    if (!ok) {
        WriteDebugMessages(2, L"Failed: Parsing AlreadyDownloaded xml Failed");
        return 0;
    }
    return 1;
}

// done is written only when there is an answer, so the caller must pass it in as 0 to notice a
// memory failure. Null with done 1 means no new update. The caller owns the returned list.
CProductList* CNoxCheckUpdateCommand::GetAvailablePatchesList(wchar_t* productName, int& done) {
    (void)productName;
    WriteDebugMessages(3, L"Getting the available update ...");
    // The description was read whole before this call: one that names no
    // release (no list, or a list of no product) offers nothing, which is an
    // answer ("no new update"), not a failed check that leaves its asker
    // without one.
    if (!m_pAvailableList || m_pAvailableList->Count() == 0) {
        WriteDebugMessages(3, L"No Available products found.");
        done = 1;
        return nullptr;
    }
    std::unique_ptr<CProductList> result(new (std::nothrow) CProductList());
    if (!result) {
        LogNoMemory(L"FAILED : Memory Allocation failed.");
        return nullptr;
    }
    int counted = 0;
    try {
        for (const auto& [key, available] : m_pAvailableList->Products()) {
            // A release that PMProductCodes.xml does not list is not offered, whatever the
            // information file says.
            if (!CNoxProductManager::IsProductSupported(available)) continue;
            std::unique_ptr<CProduct> offered(new (std::nothrow) CProduct());
            if (!offered) {
                LogNoMemory(L"Memory Allocation failed.");
                return nullptr;
            }
            WriteDebugMessages(4, L"Checking updates for product: %s", available->Name);
            FillProductInfo(available, offered.get());
            if (available->PatchCount() == 0) {
                WriteDebugMessages(4, L"No update available.");
                continue;
            }
            for (const auto& [id, patch] : available->Patches()) {
                const int installed = IsPatchAlreadyInstalled(patch);
                if (installed) {
                    wchar_t appName[260] = {};
                    wchar_t text[260] = {};
                    (void)GetVantorAppNameFromMap(appName);
                    if (GetVantorMessageFromUpdateTexts(text, 7170, appName)) WriteActivityLogMSG(3, text);
                    WriteDebugMessages(4, L"Update %s is already installed", patch->Id.c_str());
                }
                CPatchInfo* out = nullptr;
                const std::wstring shortId = patch->Id.substr(0, 49);
                if (IsPatchAlreadyDownloaded(available->ProductID, shortId, patch->UpdateVersionNumber, &out)) {
                    // For an update that is both installed and downloaded, only the installed
                    // message is written.
                    if (!installed) {
                        wchar_t latest[260] = {};
                        wchar_t appName[260] = {};
                        (void)GetLatestPatchVerNumFromStatusXml(latest);
                        (void)GetVantorAppNameFromMap(appName);
                        WriteActivityLog(3, 546, latest, appName);
                        WriteDebugMessages(4, L"Latest available update was already downloaded");
                    }
                    delete out;
                    continue;
                }
                // A patch handed back in out goes into the offer and is therefore not deleted on
                // this path. Otherwise a copy is offered, because the original stays with
                // m_pAvailableList.
                CPatchInfo* offer = out ? out : new (std::nothrow) CPatchInfo(*patch);
                if (!offer) {
                    LogNoMemory(L"Memory Allocation failed.");
                    return nullptr;
                }
                WriteDebugMessages(4, L"Adding Update to available list: %s", offer->Id.c_str());
                offered->AddPatchInfo(offer);
            }
            // A product whose updates were all downloaded already has nothing to offer and is
            // freed with its unique_ptr.
            if (offered->PatchCount() > 0) {
                (void)result->AddProduct(offered.release());
                // Counts products, not updates: one release with two new updates adds 1.
                ++counted;
            }
        }
    } catch (const std::bad_alloc&) {
        LogNoMemory(L"Memory Allocation failed.");
        return nullptr;
    }
    // Gives the case of nothing left to offer the same form as the case of no products above: null
    // with done 1.
    if (counted == 0) {
        WriteDebugMessages(3, L"No new Update found.");
        result.reset();
    }
    done = 1;
    WriteDebugMessages(3, L"Getting available update ..... Done");
    return result.release();
}
