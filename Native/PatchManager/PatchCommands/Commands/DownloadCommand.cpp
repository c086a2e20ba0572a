// The download command: each offered package not yet downloaded is fetched
// into the product's updates folder, verified (digest, signature, signer) and
// recorded in AlreadyDownloadedUpdateInfo.xml and Status.xml.
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "BlockDevices.h"
#include "Commands/CommandSupport.h"
#include "DownloadedInfoFile.h"
#include "Files.h"
#include "PatchActivity.h"
#include "PatchCommand.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "Paths/StatusPaths.h"
#include "PatchSettings.h"
#include "PatchUtilities.h"
#include "Settings/UpdateKeys.h"
#include "Signature/SignCheck.h"
#include "Text.h"
#include "XmlHelpers.h"

namespace {

constexpr DWORD kActivityEnvironment = 516, kActivityNoSpace = 517;
// Where a transfer goes until the file passed its tests: the recorded name
// then only ever holds a verified file.
constexpr wchar_t kPartSuffix[] = L".part";

using Digest = std::unique_ptr<wchar_t, decltype(&std::free)>;

std::wstring Decimal(int value) { return std::to_wstring(value); }

// Sets the text of the element's first child of that name, or appends one.
bool SetChildText(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* name, const std::wstring& text,
                  std::wstring* old = nullptr) {
    XmlRef<IXMLDOMElement> child(XmlGetChildElementByName(parent, name));
    if (child) {
        if (old) (void)XmlGetElementString(child.get(), old, 259);
        return XmlSetElementText(child.get(), text.c_str()) != 0;
    }
    return XmlAppendTextElement(document, parent, name, text.c_str()) != 0;
}

// The most bytes a package may have: its Size counts kilobytes; a negative
// one declares that nothing may arrive.
uint64_t DeclaredBytes(const CPatchInfo* package) {
    const uint64_t kb = package->Size < 0 ? 0 : static_cast<uint64_t>(package->Size);
    return kb > (UINT64_MAX - 1) / 1024u ? UINT64_MAX - 1 : kb * 1024u;
}

// The release's Package element of the package's Id (without case), or null.
IXMLDOMElement* PackageElementOf(IXMLDOMElement* release, const std::wstring& id) {
    const int count = XmlGetChildElementCount(release);
    for (int i = 0; i < count; ++i) {
        XmlRef<IXMLDOMElement> child(XmlGetChildElementAt(release, i));
        std::wstring value;
        if (child && XmlGetAttributeString(child.get(), L"Id", &value) && value.size() <= 99 &&
            plat::EqualsNoCase(value, id))
            return child.release();
    }
    return nullptr;
}

// Calls f(release, package) for each Package element of the document.
template <class F>
void ForEachPackage(IXMLDOMDocument* document, F f) {
    XmlRef<IXMLDOMElement> root(document ? XmlGetDocumentElement(document) : nullptr);
    const int releases = root ? XmlGetChildElementCount(root.get()) : 0;
    for (int r = 0; r < releases; ++r) {
        XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(root.get(), r));
        const int packages = release ? XmlGetChildElementCount(release.get()) : 0;
        for (int i = 0; i < packages; ++i) {
            XmlRef<IXMLDOMElement> package(XmlGetChildElementAt(release.get(), i));
            if (package) f(release.get(), package.get());
        }
    }
}

// True when the package element records the file (its Downloadedlocation, without case).
bool Records(IXMLDOMElement* package, const std::wstring& file) {
    XmlRef<IXMLDOMElement> location(XmlGetChildElementByName(package, L"Downloadedlocation"));
    std::wstring named;
    return location && XmlGetElementString(location.get(), &named, 259) && plat::EqualsNoCase(named, file);
}

// True when a Package element of the document for which skip answers false
// records the file.
template <class Skip>
bool FileRecorded(IXMLDOMDocument* document, const std::wstring& file, Skip skip) {
    bool found = false;
    ForEachPackage(document, [&](IXMLDOMElement*, IXMLDOMElement* package) {
        if (!found && !skip(package) && Records(package, file)) found = true;
    });
    return found;
}

// True when a Package element of the document other than skip records the file.
bool NamedByAnotherRecord(IXMLDOMDocument* document, IXMLDOMNode* skip, const std::wstring& file) {
    return FileRecorded(document, file, [skip](IXMLDOMElement* p) { return skip && p->Node() == skip->Node(); });
}

// True when the downloaded-information file records the file for a package
// of another Id that is not installed yet: a download of this one must not
// replace it. The file of an installed package makes room.
bool FileOfAnotherPackage(const wchar_t* infoPath, const std::wstring& id, const std::wstring& file) {
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(infoPath));
    return FileRecorded(doc.get(), file, [&id](IXMLDOMElement* p) {
        std::wstring value, version;
        if (!XmlGetAttributeString(p, L"Id", &value) || plat::EqualsNoCase(value, id)) return true;
        XmlRef<IXMLDOMElement> number(XmlGetChildElementByName(p, L"UpdateVersionNumber"));
        if (!number || !XmlGetElementString(number.get(), &version, 63)) return false;
        return std::wcstol(version.c_str(), nullptr, 10) <= GetInstalledPatchVersion(value);
    });
}

// Removes the records of other packages that name the file: an installed
// package whose file a new one took (FileOfAnotherPackage let it) keeps no
// record of a file that is no longer its own.
void DropRecordsOfFile(IXMLDOMDocument* document, const std::wstring& id, const std::wstring& file) {
    std::vector<std::pair<XmlRef<IXMLDOMElement>, XmlRef<IXMLDOMElement>>> dropped;
    ForEachPackage(document, [&](IXMLDOMElement* release, IXMLDOMElement* package) {
        std::wstring value;
        if (!XmlGetAttributeString(package, L"Id", &value) || plat::EqualsNoCase(value, id) || !Records(package, file))
            return;
        release->AddRef();
        package->AddRef();
        dropped.emplace_back(XmlRef<IXMLDOMElement>(release), XmlRef<IXMLDOMElement>(package));
    });
    for (auto& [release, package] : dropped) (void)XmlRemoveChild(release.get(), package.get());
}

// A release keeps one Package element per package: the one of the package's
// Id is rewritten, another package of the release gets an element of its own.
// The package's previous file makes room for the new one: it goes into
// *replaced, for the caller to delete once the record that no longer names it
// is saved, or is deleted at once when there is no list.
int RewritePackageRecord(CDownload& command, IXMLDOMDocument* document, IXMLDOMElement* release, CPatchInfo* package,
                         std::vector<std::wstring>* replaced) {
    try {
        if (!document || !release || !package) return 0;
        WriteDebugMessages(3, L"Updating updates info to download xml for update: %s", package->Update);
        XmlRef<IXMLDOMElement> node(PackageElementOf(release, package->Id));
        if (!node) return command.InsertPatchInfoToDownloadXMLFile(document, release, package);
        (void)XmlSetAttribute(document, node.get(), L"Id", package->Id.c_str());
        (void)XmlSetAttribute(document, node.get(), L"PublishedDate", package->PublishedDate);
        IXMLDOMNode* p = node.get();
        (void)SetChildText(document, p, L"Desc", package->Desc);
        (void)SetChildText(document, p, L"UpdateURL", package->UpdateURL);
        (void)SetChildText(document, p, L"UpdateBuild", package->UpdateBuild);
        (void)SetChildText(document, p, L"UpdateVersionNumber", Decimal(package->UpdateVersionNumber));
        (void)SetChildText(document, p, L"LastRebootableUpdateVersion", Decimal(package->LastRebootableUpdateVersion));
        (void)SetChildText(document, p, L"Size", Decimal(package->Size));
        (void)SetChildText(document, p, L"Path", package->Path);
        std::wstring oldUpdate;
        if (SetChildText(document, p, L"Update", package->Update, &oldUpdate) && !oldUpdate.empty())
            WriteDebugMessages(4, L"Update = %s", oldUpdate.c_str());
        (void)SetChildText(document, p, L"DownloadStatus", Decimal(package->DownloadStatus));
        (void)SetChildText(document, p, L"Checksum", package->Checksum);
        // The package's previous file makes room for the new one, when it lies
        // in the product's updates folder and no other record names it; a
        // file elsewhere stays.
        std::wstring oldLocation;
        XmlRef<IXMLDOMElement> location(XmlGetChildElementByName(p, L"Downloadedlocation"));
        if (location && XmlGetElementString(location.get(), &oldLocation, 259) &&
            !plat::EqualsNoCase(oldLocation, package->Downloadedlocation) &&
            patch::InProductUpdatesFolder(oldLocation) && !NamedByAnotherRecord(document, p, oldLocation)) {
            if (replaced)
                replaced->push_back(oldLocation);
            else
                (void)::DeleteFileW(oldLocation);
        }
        (void)SetChildText(document, p, L"Downloadedlocation", package->Downloadedlocation);
        (void)SetChildText(document, p, L"UpdateDownloadedDateTime", package->UpdateDownloadedDateTime);
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace

CDownload::CDownload() = default;

// A copy owns nothing of the original: the downloader and the signature
// checker stay with the object that made them.
CDownload::CDownload(const CDownload& other) : ICommandBase(other) { *this = other; }

CDownload& CDownload::operator=(const CDownload& other) {
    if (this == &other) return *this;
    ICommandBase::operator=(other);
    std::wmemcpy(m_szPathOnSource, other.m_szPathOnSource, MAX_PATH);
    std::wmemcpy(m_szDownloadedInfoFilePath, other.m_szDownloadedInfoFilePath, MAX_PATH);
    std::wmemcpy(m_szStatusFilePath, other.m_szStatusFilePath, MAX_PATH);
    std::wmemcpy(m_szSettingsFilePath, other.m_szSettingsFilePath, MAX_PATH);
    std::wmemcpy(m_szAvailableInfoFilePath, other.m_szAvailableInfoFilePath, MAX_PATH);
    m_bReady = other.m_bReady;
    return *this;
}

CDownload::~CDownload() {
    WriteDebugMessages(4, L"Deleting Download Command..");
    delete m_pCryptography;
    delete m_pDownloader;
}

DWORD CDownload::GetCommand() { return 102; }

int CDownload::Initialise(IDownloader* downloader) {
    try {
        for (wchar_t* path : {m_szPathOnSource, m_szDownloadedInfoFilePath, m_szStatusFilePath, m_szSettingsFilePath,
                              m_szAvailableInfoFilePath})
            path[0] = L'\0';
        wchar_t protocol[10] = {};
        if (!GetProtocolSelected(protocol)) return 0;
        if (!IsEnvironmentOk()) {
            WriteDebugMessages(0, L"Environment Check failed");
            WriteActivityLog(5, kActivityEnvironment);
            m_bReady = 0;
            return 0;
        }
        if (downloader) {
            delete m_pDownloader;
            m_pDownloader = downloader;
        } else {
            (void)CreateDownloader(patch::DownloaderType(protocol));
        }
        delete m_pCryptography;
        m_pCryptography = new (std::nothrow) CCryptography;
        if (!m_pCryptography) {
            WriteDebugMessages(0, L"Memory allocation failed");
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int CDownload::CreateDownloader(int type) {
    return patch::ReplaceDownloader(&m_pDownloader, type, L"Downloader creation failed");
}

int CDownload::IsEnvironmentOk() {
    try {
        wchar_t base[MAX_PATH];
        if (!patch::ReadCommandFolders(m_szPathOnSource, m_szSettingsFilePath, base)) return 0;
        if (!patch::CommandFilePaths(ComponentWord, m_szAvailableInfoFilePath, m_szDownloadedInfoFilePath,
                                     m_szStatusFilePath))
            return 0;
        const std::wstring client = std::wstring(base) + L"PMClient.xml";
        if (!patch::RequireXmlFile(client.c_str()) || !patch::RequireXmlFile(m_szDownloadedInfoFilePath)) return 0;
        wchar_t root[MAX_PATH];
        return GetPatchesRootPath(root) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CProductList* CDownload::Execute(CProductList* list, int& ok) {
    ok = 1;
    try {
        WriteDebugMessages(4, L"Download command triggered");
        const patch::StatusFolderScope statusFolder(ComponentWord);
        if (!list) {
            WriteDebugMessages(4, L"No update to download. returning.");
            return nullptr;
        }
        WriteDebugMessages(3, L"");
        WriteDebugMessages(3, L"***** Download command starts *****");
        WriteDebugMessages(3, L"");
        (void)DownloadPatches(list);
        WriteDebugMessages(3, L"");
        WriteDebugMessages(3, L"***** Download command ends *****");
    } catch (...) {
    }
    ok = 1;
    return list;
}

int CDownload::DownloadPatches(CProductList* list) {
    try {
        WriteDebugMessages(4, L"Downloading update ...");
        if (!list || list->Count() == 0) {
            WriteDebugMessages(4, L"No products found to download.");
            return 1;
        }
        const std::wstring remoteFolder =
            patch::RemoteFolder(patch::StagingServer(m_szSettingsFilePath), m_szPathOnSource);
        for (const auto& [productId, product] : list->Products()) {
            WriteDebugMessages(3, L"Downloading update for product: %s", gszCurrentProduct);
            if (product->PatchCount() == 0) {
                WriteDebugMessages(3, L"No update available");
                continue;
            }
            for (const auto& [id, package] : product->Patches()) {
                if (package->AlreadyDownloaded == 1) {
                    WriteDebugMessages(3, L"%s update is already downloaded.", package->Update);
                    continue;
                }
                WriteDebugMessages(3, L"Downloading update: %s", package->Update);
                const std::wstring remote = remoteFolder + package->Update;
                wchar_t local[MAX_PATH] = {};
                const bool named =
                    plat::IsSingleComponent(package->Update) && std::wcspbrk(package->Update, L"\\/") == nullptr;
                const bool haveLocal = named && GetPatchFilePath(package, local);
                const std::wstring part = std::wstring(local) + kPartSuffix;
                // Every transfer starts from nothing; the file under the recorded
                // name is replaced only by one that passed its tests.
                if (haveLocal) (void)::DeleteFileW(part);
                JobInfo job{};
                InitializeJobInfo(&job);
                CopyRecordText(job.JobName, L"Download");
                job.JobId = 102;
                CopyRecordText(job.JobStatus, L"Active");
                CopyRecordText(job.ProductName, package->PatchProductName);
                CopyRecordText(job.MajorVersion, package->PatchMajorVersion);
                CopyRecordText(job.MinorVersion, package->PatchMinorVersion);
                CopyRecordText(job.ServicePack, package->PatchServicePack);
                CopyRecordText(job.PatchId, package->Id.c_str());
                int outcome = 0;
                DownloadRequestStatus status;
                if (!named || (haveLocal && FileOfAnotherPackage(m_szDownloadedInfoFilePath, package->Id, local))) {
                    // A name that is not one file name never reaches the file
                    // system; a file another package's record names stays.
                    WriteDebugMessages(2, L"Failed to download: %s", package->Update);
                    CopyRecordText(job.JobStatus, L"Failed");
                    patch::JobText(job.ErrorMessage, 101, patch::kUpdateLogArgument);
                } else if (!haveLocal) {
                    // Without its place under the updates folder (a path too long)
                    // the package is not fetched at all.
                    WriteDebugMessages(2, L"Failed to download: %s", package->Update);
                    CopyRecordText(job.JobStatus, L"Failed");
                    patch::JobText(job.ErrorMessage, 101, patch::kUpdateLogArgument);
                } else if (!m_pDownloader) {
                    CopyRecordText(job.JobStatus, L"Failed");
                    patch::JobText(job.ErrorMessage, 104, patch::kUpdateLogArgument);
                } else if (!CheckDiskSpaceBeforeDownload(package)) {
                    CopyRecordText(job.JobStatus, L"Failed");
                    patch::JobText(job.ErrorMessage, 103);
                    WriteDebugMessages(1, L"Required space is not available");
                    WriteActivityLog(4, kActivityNoSpace);
                } else {
                    const DWORD r = m_pDownloader->Initialise(&status, remote);
                    if (r == 1) {
                        WriteDebugMessages(4, L"SUCCESS: Initialising the Downloader is successful");
                        m_pDownloader->SetDownloadTarget(part, m_szAvailableInfoFilePath, DeclaredBytes(package));
                        const DWORD r2 = m_pDownloader->DownloadFile(remote, &status);
                        (void)m_pDownloader->CloseAdminAccountToken();
                        if (r2 == 404 || r2 == 5005) {
                            CopyRecordText(job.JobStatus, L"Completed");
                            patch::JobText(job.ErrorMessage, 102);
                            outcome = 1;
                        } else {
                            WriteDebugMessages(2, L"Failed to download: %s", status.result.c_str());
                            CopyRecordText(job.JobStatus, status.result.c_str());
                            CopyRecordText(job.ErrorMessage, status.message.c_str());
                            if (status.code == 404) job.IsEmailOnFailure = 0;
                        }
                    } else {
                        WriteDebugMessages(3, L"Failed to Initialise the Downloader");
                        (void)m_pDownloader->CloseAdminAccountToken();
                        CopyRecordText(job.JobStatus, L"Failed");
                        if (r == 7 || r == 20 || r == 2250)
                            patch::JobText(job.ErrorMessage, 6008);
                        else if (r == 25)
                            patch::JobText(job.ErrorMessage, 6060);
                        else
                            patch::JobText(job.ErrorMessage, 101, patch::kUpdateLogArgument);
                    }
                }
                Digest digest(nullptr, &std::free);
                if (outcome == 1) {
                    std::wstring received = part;
                    digest.reset(CalculateExistingFileCheckSum(received.data()));
                    WriteDebugMessages(4, L"Downloaded update checksum: %s", digest ? digest.get() : L"");
                    WriteDebugMessages(4, L"Checksum from Available xml: %s", package->Checksum);
                    if (!digest) {
                        WriteDebugMessages(4, L"Downloaded file checksum is NULL");
                        (void)::DeleteFileW(part);
                        continue;
                    }
                    if (std::wcscmp(digest.get(), package->Checksum) != 0) {
                        WriteDebugMessages(2, L"Invalid checksum found");
                        (void)::DeleteFileW(part);
                        outcome = 0;
                        patch::JobText(job.ErrorMessage, 105);
                    } else if (!IsSignValid(received.data())) {
                        WriteDebugMessages(2, L"Digital signature validation failed: %s", package->Update);
                        (void)::DeleteFileW(part);
                        outcome = 0;
                        patch::JobText(job.ErrorMessage, 106);
                    } else {
                        WriteDebugMessages(4, L"Digital Signature Validation successful");
                        if (!::MoveFileExW(part, local, MOVEFILE_REPLACE_EXISTING)) {
                            WriteDebugMessages(2, L"Failed to download: %s", package->Update);
                            (void)::DeleteFileW(part);
                            outcome = 0;
                            patch::JobText(job.ErrorMessage, 101, patch::kUpdateLogArgument);
                        }
                    }
                }
                std::unique_ptr<wchar_t, decltype(&std::free)> modified(
                    outcome == 1 ? CFileManager::GetFileProperty(PROPERTY_MODIFIED_TIME, local) : nullptr, &std::free);
                if (modified && modified.get()[0]) {
                    package->SetAttribute(L"UpdateDownloadedDateTime", modified.get());
                } else {
                    wchar_t now[80] = {};
                    GetPMLocaleSpecificCurrentDateTime(now);
                    package->SetAttribute(L"UpdateDownloadedDateTime", now);
                }
                if (outcome == 1) {
                    WriteDebugMessages(3, L"Update download was successful: %s", package->Update);
                    wchar_t app[MAX_PATH] = {};
                    (void)GetVantorAppNameFromMap(app);
                    wchar_t text[MAX_PATH] = {};
                    if (GetVantorMessageFromUpdateTexts(text, 118, app, package->Update)) WriteActivityLogMSG(3, text);
                    package->SetAttribute(L"DownloadStatus", L"1");
                    wchar_t again[MAX_PATH] = {};
                    if (GetPatchFilePath(package, again)) {
                        package->SetAttribute(L"Downloadedlocation", again);
                        package->SetAttribute(L"ErrorMessage", L"");
                    } else {
                        CopyRecordText(job.JobStatus, L"Failed");
                        WriteDebugMessages(3, L"Update download failed: %s", package->Update);
                        package->SetAttribute(L"DownloadStatus", L"0");
                        package->SetAttribute(L"ErrorMessage", L"Updates root Path not found");
                        CopyRecordText(job.ErrorMessage, L"Updates root Path not found");
                        package->SetAttribute(L"Downloadedlocation", L"N/A");
                    }
                } else {
                    CopyRecordText(job.JobStatus, L"Failed");
                    WriteDebugMessages(3, L"Update download failed: %s", package->Update);
                    package->SetAttribute(L"DownloadStatus", L"0");
                    package->SetAttribute(L"ErrorMessage", job.ErrorMessage);
                    package->SetAttribute(L"Downloadedlocation", L"N/A");
                }
                // The status file first: a package the downloaded-information
                // file records is never offered again, so a run that ends
                // between the two writes must leave the package recorded
                // where the installers read it, not only there. Ended the other
                // way round, the next check offers it again and both are
                // written anew.
                const int statusSaved = UpdateStatusXMLFile(package);
                if (!UpdateDownloadXMLFile(package))
                    WriteDebugMessages(2, L"Failed to update Download reports. May result in inconsistent state.");
                if (!statusSaved)
                    WriteDebugMessages(2, L"Failed to update status xml file. May result in inconsistent state.");
                if (outcome == 0) patch::ReportJob(job);
            }
        }
        return 1;
    } catch (...) {
        // Nothing escapes the exported class: a failure the caller sees.
        return 0;
    }
}

int CDownload::CheckDiskSpaceBeforeDownload(CPatchInfo* package) {
    try {
        if (!package) return 0;
        wchar_t root[MAX_PATH] = {};
        if (!GetPatchesRootPath(root)) {
            WriteDebugMessages(4, L"Unable to get %s value", patch::kUpdatesFolderName);
            return 0;
        }
        // The host file system that holds the updates folder (no drive letters here).
        std::wstring folder = std::wstring(root) + patch::kUpdatesFolderName;
        if (CFileManager::IsFileAlreadyExists(folder) != FM_EXISTS) folder = root;
        uint64_t freeBytes = 0;
        if (!GetDiskFreeSpaceExW(folder.c_str(), nullptr, nullptr, &freeBytes)) {
            WriteDebugMessages(4, L"Not able to get the free space on this disk");
            return 0;
        }
        const int64_t size = package->Size < 0 ? 0 : package->Size;
        return freeBytes >= static_cast<uint64_t>(size) * 1024u ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CDownload::GetPatchFilePath(CPatchInfo* package, wchar_t* out) {
    try {
        if (!out) return 0;
        out[0] = L'\0';
        if (!package) return 0;
        wchar_t root[MAX_PATH] = {};
        if (!GetPatchesRootPath(root)) return 0;
        if (!plat::IsSingleComponent(package->Update) || std::wcspbrk(package->Update, L"\\/")) return 0;
        std::wstring path = std::wstring(root) + patch::kUpdatesFolderName + L"\\";
        const std::wstring folder = patch::ProductFolder(m_szPathOnSource);
        if (!folder.empty()) path += folder + L"\\";
        path += package->Update;
        if (path.size() > 259) return 0;
        patch::CopyPath(out, path);
        return 1;
    } catch (...) {
        return 0;
    }
}

wchar_t* CDownload::CalculateExistingFileCheckSum(wchar_t* path) {
    try {
        WriteDebugMessages(4, L"Calculating Checksum for: %s", path ? path : L"");
        return patch::DigestOfFile(m_pCryptography, path);
    } catch (...) {
        return nullptr;
    }
}

int CDownload::IsSignValid(wchar_t* path) {
    try {
        return m_pCryptography ? IsSignValidWith(*m_pCryptography, path) : 0;
    } catch (...) {
        return 0;
    }
}

int CDownload::UpdateDownloadXMLFile(CPatchInfo* package) {
    try {
        if (!package) return 0;
        WriteDebugMessages(4, L"Updating download report for update: %s", package->Update);
        const wchar_t* path = m_szDownloadedInfoFilePath;
        if (!patch::RequireXmlFile(path)) return 0;
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
        if (!doc) return 0;
        XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(doc.get()));
        if (!root) {
            WriteDebugMessages(2, L"Downloaded report root element not Found.");
            return 0;
        }
        std::wstring name;
        if (!XmlGetAttributeString(root.get(), L"Name", &name)) return 0;
        if (name.size() > 99) {
            WriteDebugMessages(3, L"Failed to get Product name from xml");
            return 0;
        }
        // The file the update manager made for the product's folder carries
        // the suite's name, which no application's name holds: it is that
        // product's report all the same.
        if (std::wstring(package->PatchProductName).find(name) == std::wstring::npos &&
            name != kNewDownloadedInfoName) {
            WriteDebugMessages(2, L"Requested product name not found in downloaded report.");
            return 0;
        }
        // The files of packages this download replaces: deleted once the
        // record that no longer names them is saved.
        std::vector<std::wstring> replaced;
        auto save = [&]() {
            if (package->DownloadStatus == 1) DropRecordsOfFile(doc.get(), package->Id, package->Downloadedlocation);
            if (XmlSave(doc.get(), path)) {
                WriteDebugMessages(4, L"Downloaded report updated successfully.");
                for (const std::wstring& file : replaced) (void)::DeleteFileW(file);
                replaced.clear();
                return 1;
            }
            WriteDebugMessages(2, L"Failed to save the downloaded report");
            return 0;
        };
        bool matched = false;
        int answer = 0;
        const int count = XmlGetChildElementCount(root.get());
        for (int i = 0; i < count; ++i) {
            XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(root.get(), i));
            std::wstring major, minor, pack;
            if (!release || !XmlGetAttributeString(release.get(), L"MajorVersion", &major) ||
                !XmlGetAttributeString(release.get(), L"MinorVersion", &minor) ||
                !XmlGetAttributeString(release.get(), L"ServicePack", &pack))
                continue;
            if (major.substr(0, 19) != package->PatchMajorVersion ||
                minor.substr(0, 19) != package->PatchMinorVersion ||
                !SameServicePack(pack.substr(0, 19), package->PatchServicePack))
                continue;
            matched = true;
            (void)RewritePackageRecord(*this, doc.get(), release.get(), package, &replaced);
            answer = save();
        }
        if (matched) return answer;
        XmlRef<IXMLDOMElement> release(XmlCreateElement(doc.get(), L"Release", nullptr));
        if (!release || !XmlAppendChild(root.get(), release.get())) return 0;
        (void)XmlSetAttribute(doc.get(), release.get(), L"MajorVersion", package->PatchMajorVersion);
        (void)XmlSetAttribute(doc.get(), release.get(), L"MinorVersion", package->PatchMinorVersion);
        (void)XmlSetAttribute(doc.get(), release.get(), L"ServicePack", package->PatchServicePack);
        (void)InsertPatchInfoToDownloadXMLFile(doc.get(), release.get(), package);
        return save();
    } catch (...) {
        return 0;
    }
}

int CDownload::UpdatePatchInfoToDownloadXMLFile(IXMLDOMDocument* document, IXMLDOMElement* release,
                                                CPatchInfo* package) {
    return RewritePackageRecord(*this, document, release, package, nullptr);
}

int CDownload::InsertPatchInfoToDownloadXMLFile(IXMLDOMDocument* document, IXMLDOMElement* release,
                                                CPatchInfo* package) {
    try {
        if (!document || !release || !package) return 0;
        WriteDebugMessages(4, L"Inserting Update Info to download xml file: %s", package->Id.c_str());
        bool matched = false;
        const int count = XmlGetChildElementCount(release);
        for (int i = 0; i < count; ++i) {
            XmlRef<IXMLDOMElement> child(XmlGetChildElementAt(release, i));
            std::wstring id;
            if (!child || !XmlGetAttributeString(child.get(), L"Id", &id) || id.size() > 99 ||
                !plat::EqualsNoCase(id, package->Id))
                continue;
            matched = true;
            (void)SetChildText(document, child.get(), L"DownloadStatus", Decimal(package->DownloadStatus));
            (void)SetChildText(document, child.get(), L"Checksum", package->Checksum);
            (void)SetChildText(document, child.get(), L"Downloadedlocation", package->Downloadedlocation);
            (void)SetChildText(document, child.get(), L"UpdateDownloadedDateTime", package->UpdateDownloadedDateTime);
        }
        if (matched) return 1;
        XmlRef<IXMLDOMElement> node(XmlCreateElement(document, L"Package", nullptr));
        if (!node) return 1;
        if (!XmlAppendChild(release, node.get())) return 0;
        (void)XmlSetAttribute(document, node.get(), L"Id", package->Id.c_str());
        (void)XmlSetAttribute(document, node.get(), L"PublishedDate", package->PublishedDate);
        const std::pair<const wchar_t*, std::wstring> children[] = {
            {L"Desc", package->Desc},
            {L"Downloadedlocation", package->Downloadedlocation},
            {L"Path", package->Path},
            {L"Update", package->Update},
            {L"UpdateURL", package->UpdateURL},
            {L"UpdateBuild", package->UpdateBuild},
            {L"UpdateVersionNumber", Decimal(package->UpdateVersionNumber)},
            {L"LastRebootableUpdateVersion", Decimal(package->LastRebootableUpdateVersion)},
            {L"Size", Decimal(package->Size)},
            {L"Checksum", package->Checksum},
            {L"DownloadStatus", Decimal(package->DownloadStatus)},
            {L"UpdateDownloadedDateTime", package->UpdateDownloadedDateTime},
        };
        for (const auto& [name, text] : children) (void)XmlAppendTextElement(document, node.get(), name, text.c_str());
        return 1;
    } catch (...) {
        return 0;
    }
}

int CDownload::UpdateStatusXMLFile(CPatchInfo* package) {
    try {
        if (!package) return 0;
        const wchar_t* path = m_szStatusFilePath;
        constexpr const wchar_t* kPackage = L"/Product/Release/Package[@Id='%s']";
        if (package->UpdateVersionNumber < GetInstalledPatchVersion(package->Id)) {
            if (CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) return 1;
            XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
            XmlRef<IXMLDOMElement> root(doc ? XmlGetDocumentElement(doc.get()) : nullptr);
            if (!root) return 1;
            const int count = XmlGetChildElementCount(root.get());
            for (int i = 0; i < count; ++i) {
                XmlRef<IXMLDOMElement> child(XmlGetChildElementAt(root.get(), i));
                XmlRef<IXMLDOMNode> node(XmlSelectSingleNodeWithValue(doc.get(), kPackage, package->Id));
                if (child && node) (void)XmlRemoveChild(child.get(), node.get());
            }
            if (XmlSave(doc.get(), path))
                WriteDebugMessages(4, L"status xml updated successfully.");
            else
                WriteDebugMessages(2, L"Failed to save the status xml");
            return 1;
        }
        WriteDebugMessages(3, L"Updating status for update: %s", package->Update);
        if (CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) {
            WriteDebugMessages(0, L"Failed to locate file: %s", path);
            return 0;
        }
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
        if (doc) {
            auto set = [&](const wchar_t* pattern, const std::wstring& text) {
                XmlRef<IXMLDOMNode> node(XmlSelectSingleNodeWithValue(doc.get(), pattern, package->Id));
                if (node) (void)XmlSetElementText(node.get(), text.c_str());
            };
            set(L"/Product/Release/Package[@Id='%s']/DownloadStatus", Decimal(package->DownloadStatus));
            set(L"/Product/Release/Package[@Id='%s']/Downloadedlocation", package->Downloadedlocation);
            WriteDebugMessages(3, L"Updating Error Message in status.xml: %s", package->ErrorMessage);
            set(L"/Product/Release/Package[@Id='%s']/ErrorMessage", package->ErrorMessage);
        }
        if (doc && XmlSave(doc.get(), path)) {
            WriteDebugMessages(4, L"status xml updated successfully.");
            return 1;
        }
        WriteDebugMessages(2, L"Failed to save the status xml");
        return 0;
    } catch (...) {
        return 0;
    }
}
