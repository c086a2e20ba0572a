// What the command cases share: the download server with its signed files,
// a test home under the stored admin account, the update texts loaded as the
// host loads them, the job-status records the host receives, and a check
// command completed as a product plug-in completes it (both information
// files parsed into lists; every available package not yet downloaded offered).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "Download/HttpDownloader.h"
#include "HostAccounts.h"
#include "Ini.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommand.h"
#include "PatchCommandsGlobals.h"
#include "PatchPaths.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "Registry.h"
#include "SignedImages.h"
#include "TestPacing.h"
#include "Token.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"
#include "WinTrust.h"
#include "XmlHelpers.h"

namespace patch_test {

// A product of the plug-in table: managed id, component word; its product
// folder on the server is the word.
struct Plugin {
    const char* id;
    const char* word;
};
// Cases pick products by position, such as kPlugins[2] together with the literal folder "DOV", so
// the order of the rows matters as much as their content.
inline constexpr Plugin kPlugins[] = {
    {"44444005", "Common"},    {"44444002", "PYX"},     {"44444001", "DOV"},
    {"44444004", "Reporting"}, {"44444003", "VSphere"},
};

// Reads an information file into a product list as a plug-in does.
inline CProductList* ParseInformationFile(const wchar_t* path, const std::wstring& managedId, int* ok) {
    *ok = 0;
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
    XmlRef<IXMLDOMElement> root(doc ? XmlGetDocumentElement(doc.get()) : nullptr);
    std::wstring name;
    // A file that does not load, or a root without Name, ends here with *ok still 0. That is how a
    // caller tells an unreadable file from one that merely lists no release.
    if (!root || !XmlGetAttributeString(root.get(), L"Name", &name)) return nullptr;
    auto list = std::make_unique<CProductList>();
    for (int r = 0; r < XmlGetChildElementCount(root.get()); ++r) {
        XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(root.get(), r));
        auto product = std::make_unique<CProduct>();
        std::wstring v[3];
        const wchar_t* keys[] = {L"MajorVersion", L"MinorVersion", L"ServicePack"};
        for (int k = 0; k < 3; ++k) {
            (void)XmlGetAttributeString(release.get(), keys[k], &v[k]);
            product->SetAttribute(keys[k], v[k].c_str());
        }
        product->SetAttribute(L"Name", name.c_str());
        // The id is built from the three version texts, so it has to follow the loop that fills v.
        // The packages below copy it as PatchProductID.
        product->SetAttribute(L"ProductID", MakeProductID(managedId, v[0], v[1], v[2]).c_str());
        for (int p = 0; p < XmlGetChildElementCount(release.get()); ++p) {
            XmlRef<IXMLDOMElement> element(XmlGetChildElementAt(release.get(), p));
            auto package = std::make_unique<CPatchInfo>();
            // Only these two values are XML attributes of the package element. The rest are child
            // elements, read by name further down.
            for (const wchar_t* attribute : {L"Id", L"PublishedDate"}) {
                std::wstring value;
                (void)XmlGetAttributeString(element.get(), attribute, &value);
                package->SetAttribute(attribute, value.c_str());
            }
            package->PatchProductID = product->ProductID;
            package->SetAttribute(L"PatchProductName", product->Name);
            package->SetAttribute(L"PatchMajorVersion", product->MajorVersion);
            package->SetAttribute(L"PatchMinorVersion", product->MinorVersion);
            package->SetAttribute(L"PatchServicePack", product->ServicePack);
            // The name table may end with a null pointer or an empty string, and both stop the
            // loop. A child that is absent sets nothing, so that field keeps the value a new
            // CPatchInfo has.
            for (size_t n = 0; gszPatchElements[n] && gszPatchElements[n][0]; ++n) {
                XmlRef<IXMLDOMElement> child(XmlGetChildElementByName(element.get(), gszPatchElements[n]));
                std::wstring text;
                if (child && XmlGetElementString(child.get(), &text, 2047))
                    package->SetAttribute(gszPatchElements[n], text.c_str());
            }
            product->AddPatchInfo(package.release());
        }
        list->AddProduct(product.release());
    }
    *ok = 1;
    // A well-formed file without releases gives null with *ok 1. The three outcomes are null with
    // 0 (unreadable), null with 1 (nothing listed) and a list with 1, which the caller then owns.
    return list->Count() ? list.release() : nullptr;
}

// The latest versions the checks read back when a package was downloaded already.
inline std::vector<std::wstring>& LatestVersionsRead() {
    // The vector lives as long as the process and SetUp does not empty it, so a case that compares
    // the whole content clears it just before the check it measures.
    static std::vector<std::wstring> versions;
    return versions;
}

// Supplies the product-specific steps that CCheckUpdates leaves to a plug-in: building the two
// lists and choosing what to offer. Initialise must succeed before Run. The using declarations
// open base members to the cases.
class TestCheck : public CCheckUpdates {
public:
    explicit TestCheck(std::wstring managedId) : managedId_(std::move(managedId)) {}
    int Initialise(IDownloader* downloader) override {
        // The four path buffers are emptied before the environment check, so nothing after this
        // point starts from leftover text.
        m_szPathOnSource[0] = m_szSettingsFilePath[0] = m_szAvailableInfoFilePath[0] = m_szDownloadedInfoFilePath[0] =
            L'\0';
        if (!IsEnvironmentOk()) return 0;
        return CCheckUpdates::Initialise(downloader);
    }
    // The call goes through the interface and so by virtual dispatch. A check takes no input list,
    // hence the null.
    CProductList* Run(int& ok) { return static_cast<ICommandBase*>(this)->Execute(nullptr, ok); }
    using CCheckUpdates::FillProductInfo;
    using CCheckUpdates::IsPatchAlreadyDownloaded;
    using CCheckUpdates::m_pDownloadedList;
    // The vtable offsets of the operations, as pointers to members carry them
    // (Itanium ABI: 1 + the byte offset of the slot).
    static std::vector<ptrdiff_t> SlotOffsets() {
        std::vector<ptrdiff_t> out;
        // A pointer to member is two words here, which the assertion confirms: the first describes
        // the function, the second adjusts the object pointer. For a virtual member the first word
        // is the slot offset plus one, so 25 becomes 24, the fourth 8-byte slot. A non-virtual
        // member would give a code address instead, so only virtual ones belong in the calls
        // below.
        auto offset = [&](auto member) {
            ptrdiff_t raw[2] = {};
            static_assert(sizeof member == sizeof raw);
            std::memcpy(raw, &member, sizeof raw);
            out.push_back(raw[0] - 1);
        };
        // The slot-order case compares the result element by element, so these calls must stay in
        // the order of its expected offsets.
        offset(&TestCheck::Initialise);
        offset(&TestCheck::Execute);
        offset(&TestCheck::GetCommand);
        offset(&TestCheck::CreateAvailableAndDownloadedProductsList);
        offset(&TestCheck::CreateDownloader);
        offset(&TestCheck::GetAvailablePatchesList);
        return out;
    }
    int listsMade = 0;

protected:
    int CreateAvailableAndDownloadedProductsList() override {
        ++listsMade;
        int ok = 0;
        // The old list is freed and the pointer overwritten at once, so a repeated call neither
        // leaks nor leaves a dangling pointer.
        delete m_pAvailableList;
        m_pAvailableList = ParseInformationFile(m_szAvailableInfoFilePath, managedId_, &ok);
        // Only an unreadable file stops here, and the earlier downloaded list then stays in place.
        // An available file without releases gives a null list but goes on.
        if (!ok) return 0;
        delete m_pDownloadedList;
        m_pDownloadedList = ParseInformationFile(m_szDownloadedInfoFilePath, managedId_, &ok);
        return ok;
    }
    CProductList* GetAvailablePatchesList(wchar_t* /*productName*/, int& done) override {
        // Returns without touching done, so the caller keeps whatever value it passed in.
        if (!m_pAvailableList) return nullptr;
        auto result = std::make_unique<CProductList>();
        for (const auto& [id, available] : m_pAvailableList->Products()) {
            auto product = std::make_unique<CProduct>();
            FillProductInfo(available, product.get());
            for (const auto& [packageId, package] : available->Patches()) {
                CPatchInfo* downloaded = nullptr;
                if (IsPatchAlreadyDownloaded(available->ProductID, packageId, package->UpdateVersionNumber,
                                             &downloaded)) {
                    // As the product plug-ins do: the latest version from the status file.
                    wchar_t latest[260] = {};
                    (void)GetLatestPatchVerNumFromStatusXml(latest);
                    // The lookup's result is ignored, so an entry is added for each package found
                    // as downloaded, even when no version could be read.
                    LatestVersionsRead().push_back(latest);
                    WriteActivityLog(3, 546, latest, L"");
                    WriteDebugMessages(4, L"Latest available update was already downloaded");
                    // The record handed back through the out parameter belongs to this method,
                    // which frees it before passing over the package.
                    delete downloaded;
                    continue;
                }
                // The offer gets its own copy, because m_pAvailableList keeps and later frees the
                // original.
                product->AddPatchInfo(new CPatchInfo(*package));
            }
            // A release whose packages are all downloaded already is dropped. If that holds for
            // each release, the method returns null with done 1, meaning success with nothing to
            // offer.
            if (product->PatchCount()) result->AddProduct(product.release());
        }
        done = 1;
        return result->Count() ? result.release() : nullptr;
    }

private:
    std::wstring managedId_;
};

// The job-status records the host received.
inline std::vector<JobInfo>& Jobs() {
    static std::vector<JobInfo> jobs;
    return jobs;
}
// Registered by address with no object attached, so it reaches the records through the static
// vector behind Jobs().
inline int RecordJob(JobInfo* job) {
    Jobs().push_back(*job);
    return 1;
}

// Base of the command cases. A case calls Home first, then Package and Publish to fill the server,
// then Check and Download. Each of those two builds a new command object, so what one run passes
// to the next lies in the files, the registry and the globals.
class CommandCase : public UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        std::string why;
        server_ = UpdateServer::Get(&why);
        // A skip leaves SetUp at this point, yet TearDown still runs, so the clean-up there must
        // cope with a setup that is only partly done.
        if (!server_) GTEST_SKIP() << why;
        why = nox_test::AccountTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << "account tests skipped: " << why;
        ASSERT_NO_FATAL_FAILURE(StoreHostAdmin(&account_, "cu", "Cu-p4ss!w0rd"));
        // Signatures are checked against the test server's own anchor, which is what lets packages
        // signed by Signer::Maker pass.
        ASSERT_EQ(0u, plat::SetTrustAnchorsFile(Wide(server_->TrustAnchor())));
        updates_ = SharedUpdatesFolder();
        LoadTexts();
        Jobs().clear();
        SetPatchManagerServiceCallBack(&RecordJob);
        patch_test::SetDownloadPacing(100);
        server_->ClearRequests();
    }
    void TearDown() override {
        // Comes first because a command leaves its impersonation on the thread, and a case that
        // stops at a failed assertion may not have ended it. The files below are then removed
        // under the test's own identity.
        RevertToSelf();
        patch_test::SetDownloadPacing(0);
        SetPatchManagerServiceCallBack(nullptr);
        // These globals outlive the case, so they are reset to keep one case's server and texts
        // out of the next.
        gszUpdateTextsdll[0] = L'\0';
        g_DownloadBufSize = 0;
        gszDownloadServerName[0] = L'\0';
        std::vector<std::string> words;
        for (const Plugin& p : kPlugins) words.push_back(p.word);
        words.push_back("");
        RemoveHomeFiles(words);
        UpdateCore::TearDown();
    }
    void LoadTexts() {
        wchar_t path[MAX_PATH];
        LoadUpdateTextsDll(path);
        const std::string folder = HomeHost(L"Update Manager\\QorApp");
        ASSERT_EQ(0u, plat::CreateDirectoryTree(Wide(folder)));
        const std::string link = folder + "/libUpdateTexts.ENU.so";
        // The link may remain from an earlier case, and symlink would fail on an existing name.
        if (::access(link.c_str(), F_OK) != 0) {
            ASSERT_EQ(0, ::symlink((nox_test::ProgramFolder() + "/libUpdateTexts.ENU.so").c_str(), link.c_str()));
        }
        // The library is loaded once and shared through the static member, while the path after it
        // is copied for each case because TearDown empties it.
        if (!texts_) {
            texts_ = std::make_unique<plat::Library>();
            ASSERT_EQ(0u, texts_->Load(path));
        }
        std::wcsncpy(gszUpdateTextsdll, path, MAX_PATH - 1);
    }
    static std::wstring Text(DWORD id, const wchar_t* argument = nullptr) {
        wchar_t out[MAX_PATH] = {};
        if (argument)
            (void)GetVantorMessageFromUpdateTexts(out, id, argument);
        else
            (void)GetVantorMessageFromUpdateTexts(out, id);
        return out;
    }
    // A home for one product: client, product codes, settings, the empty
    // downloaded file the update manager makes at its start. The product's
    // name is ProductName's unless one is given (as an installation names it).
    void Home(const Plugin& plugin, int serverType, const std::string& protocol = "HTTP",
              const std::string& name = "") {
        // The version 1.0.0 and the name are the ones Description publishes, so the installed
        // product and the published release match.
        product_ = HomeProduct{name.empty() ? ProductName(plugin) : name, plugin.word, "1", "0", "0", plugin.id};
        WriteClientXml({product_});
        WriteProductCodes({product_});
        WriteServerSettings(serverType, protocol, server_->Port(), updates_ + "\\QorAppUpdates");
        WriteEmptyDownloadedInfo(plugin.word);
        std::wcsncpy(gszCurrentProduct, Wide(product_.name).c_str(), 49);
        // Folder, PackageHost, Publish, Check and Download all read plugin_, so Home has to run
        // before them.
        plugin_ = plugin;
    }
    static std::string ProductName(const Plugin& plugin) { return std::string("ZQ Lumeno Nox ") + plugin.word; }
    std::string Folder() const { return KroHost() + plugin_.word + "/"; }
    std::string PackageHost(const std::string& update) const {
        return updates_ + "/QorAppUpdates/" + plugin_.word + "/" + update;
    }
    std::string LibraryHost() const { return PackageHost("AvailableUpdateInfoDll_x64.dll"); }
    std::string Setting(const char* key) const {
        return plat::ToUtf8(
            plat::GetPrivateProfileString(Wide(product_.name), Wide(key), L"<none>", Wide(SettingsHost())));
    }
    // Publishes packages and the description that lists them (one release 1.0.0).
    void Publish(const std::vector<PackageSpec>& packages, time_t modified = 1767225600,
                 Signer signer = Signer::Maker) {
        std::string why;
        // A check against the maker's server skips the fetch when the time is unchanged.
        // Publishing new content therefore needs another time, for example 1767225601 after
        // 1767225600.
        ASSERT_TRUE(server_->PublishDescription(plugin_.word, Description(packages), signer, modified, &why)) << why;
    }
    std::string Description(const std::vector<PackageSpec>& packages) const {
        return DescriptionXml(product_.name, {{"1", "0", "0", packages}});
    }
    PublishedPackage Package(const std::string& update, const std::string& payload, Signer signer = Signer::Maker) {
        PublishedPackage p;
        std::string why;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one.
        EXPECT_TRUE(server_->PublishPackage(plugin_.word, update, payload, signer, &p, &why)) << why;
        return p;
    }
    // One check as the product manager runs it.
    CProductList* Check(int* ok, int* listsMade = nullptr) {
        TestCheck check(Wide(plugin_.id));
        check.ComponentWord = Wide(plugin_.word);
        *ok = -1;
        // *ok tells the stages apart: -2 means Initialise refused, -1 that Execute never set it,
        // and other values come from the command.
        if (!check.Initialise(nullptr)) {
            *ok = -2;
            return nullptr;
        }
        CProductList* list = check.Run(*ok);
        if (listsMade) *listsMade = check.listsMade;
        // Ends the impersonation the command left, so the case reads and changes files as itself.
        // The returned list belongs to the caller.
        RevertToSelf();
        return list;
    }
    // One download of the list as the product manager runs it.
    int Download(CProductList* list) {
        CDownload download;
        download.ComponentWord = Wide(plugin_.word);
        int ok = -1;
        if (!download.Initialise(nullptr)) return -2;
        CProductList* same = static_cast<ICommandBase&>(download).Execute(list, ok);
        RevertToSelf();
        // Execute returns the very list it was given, so ownership stays with the caller and
        // nothing new has to be freed.
        EXPECT_EQ(list, same);
        return ok;
    }
    // The text of a child element of a package in an information file, or "<none>".
    static std::string PackageValue(const std::string& file, const std::string& id, const std::string& element) {
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(Wide(file).c_str()));
        if (!doc) return "<no file>";
        // The id fills the %s placeholder, while the element name is joined into the path and must
        // be a plain name.
        XmlRef<IXMLDOMNode> node(XmlSelectSingleNodeWithValue(
            doc.get(), (L"/Product/Release/Package[@Id='%s']/" + Wide(element)).c_str(), Wide(id)));
        std::wstring text;
        if (!node) return "<none>";
        (void)XmlGetElementString(node.get(), &text, 2047);
        return plat::ToUtf8(text);
    }
    static size_t PackageCount(const std::string& file) {
        const std::string text = nox_test::ReadHostFile(file);
        size_t n = 0;
        // The trailing space keeps closing tags and longer element names from being counted.
        for (size_t at = text.find("<Package "); at != std::string::npos; at = text.find("<Package ", at + 1)) ++n;
        return n;
    }

    // Borrowed from UpdateServer::Get and not freed here.
    UpdateServer* server_ = nullptr;
    std::unique_ptr<nox_test::HostAccount> account_;
    static inline std::unique_ptr<plat::Library> texts_;
    std::string updates_;
    HomeProduct product_;
    Plugin plugin_{};
};

// The canonical form of an XML file (xmllint --c14n); empty when it cannot run.
inline std::string Canonical(const std::string& hostPath) {
    std::string out;
    // Two failed runs both give an empty text and would compare equal, so a case makes sure
    // xmllint is installed before comparing.
    if (nox_test::RunProgram({"xmllint", "--c14n", hostPath}, &out) != 0) return {};
    return out;
}

}  // namespace patch_test
