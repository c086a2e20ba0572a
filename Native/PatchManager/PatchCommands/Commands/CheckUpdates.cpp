// ICommandBase and the check-updates command: the signed update description
// library is fetched, verified and read as data; its AvailableUpdateInfo.xml
// and the server's stamp are kept; the plug-in chooses what to offer and the
// status file is written from that.
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "Commands/CommandSupport.h"
#include "Files.h"
#include "Ini.h"
#include "PatchActivity.h"
#include "PatchCommand.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "Paths/StatusPaths.h"
#include "PatchReports.h"
#include "PatchSettings.h"
#include "PatchUtilities.h"
#include "PeImage.h"
#include "Settings/UpdateKeys.h"
#include "Signature/SignCheck.h"
#include "Text.h"
#include "XmlHelpers.h"

namespace {

constexpr DWORD kActivityChecked = 540, kActivityNoServer = 545;

// Moves the archived copy back over the library (the library first deleted).
void RestoreArchived(const std::wstring& library, const std::wstring& archived) {
    (void)::DeleteFileW(library);
    if (CFileManager::IsFileAlreadyExists(archived) == FM_EXISTS) (void)::MoveFileExW(archived, library, 0);
}

// The list the status file is written from: the offered updates, and the
// downloaded packages that are still published and not yet installed. A
// check that offers a newer package thus keeps in the status file the
// packages of its release that wait for their install, and the installers
// go on installing each of them in order.
std::unique_ptr<CProductList> StatusList(const CProductList& offered, const CProductList* available,
                                         const CProductList* downloaded) {
    auto status = std::make_unique<CProductList>();
    for (const auto& [key, product] : offered.Products()) (void)status->AddProduct(new CProduct(*product));
    if (!available || !downloaded) return status;
    for (const auto& [key, record] : downloaded->Products()) {
        const CProduct* published = available->Find(key);
        if (!published) continue;
        for (const auto& [id, package] : record->Patches()) {
            const auto publishedPackage = published->Patches().find(id);
            if (publishedPackage == published->Patches().end() || package->DownloadStatus != 1) continue;
            const CProduct* listed = offered.Find(key);
            if (listed && listed->Patches().count(id)) continue;
            if (package->UpdateVersionNumber <= GetInstalledPatchVersion(id)) continue;
            if (!patch::InProductUpdatesFolder(package->Downloadedlocation) ||
                CFileManager::IsFileAlreadyExists(std::wstring(package->Downloadedlocation)) != FM_EXISTS)
                continue;
            CProduct* target = status->Find(key);
            if (!target) {
                auto product = std::make_unique<CProduct>();
                product->SetAttribute(L"Name", published->Name);
                product->SetAttribute(L"ProductID", published->ProductID.c_str());
                product->SetAttribute(L"MajorVersion", published->MajorVersion);
                product->SetAttribute(L"MinorVersion", published->MinorVersion);
                product->SetAttribute(L"ServicePack", published->ServicePack);
                target = product.get();
                (void)status->AddProduct(product.release());
            }
            auto pending = std::make_unique<CPatchInfo>(*publishedPackage->second);
            pending->SetAttribute(L"DownloadStatus", L"1");
            pending->SetAttribute(L"Downloadedlocation", package->Downloadedlocation);
            target->AddPatchInfo(pending.release());
        }
    }
    return status;
}

}  // namespace

// ---- ICommandBase ------------------------------------------------------------------------

ICommandBase::ICommandBase() = default;
ICommandBase::ICommandBase(const ICommandBase&) = default;
ICommandBase& ICommandBase::operator=(const ICommandBase&) = default;
ICommandBase::~ICommandBase() = default;

// ---- CCheckUpdates -----------------------------------------------------------------------

CCheckUpdates::CCheckUpdates() = default;

// A copy owns nothing of the original: the downloader, the lists and the
// signature checker stay with the object that made them.
CCheckUpdates::CCheckUpdates(const CCheckUpdates& other) : ICommandBase(other) { *this = other; }

CCheckUpdates& CCheckUpdates::operator=(const CCheckUpdates& other) {
    if (this == &other) return *this;
    ICommandBase::operator=(other);
    std::wmemcpy(m_szPathOnSource, other.m_szPathOnSource, MAX_PATH);
    std::wmemcpy(m_szSettingsFilePath, other.m_szSettingsFilePath, MAX_PATH);
    std::wmemcpy(m_szAvailableInfoFilePath, other.m_szAvailableInfoFilePath, MAX_PATH);
    std::wmemcpy(m_szDownloadedInfoFilePath, other.m_szDownloadedInfoFilePath, MAX_PATH);
    m_bReady = other.m_bReady;
    return *this;
}

CCheckUpdates::~CCheckUpdates() {
    delete m_pDownloader;
    delete m_pAvailableList;
    delete m_pDownloadedList;
    delete m_pCryptography;
}

DWORD CCheckUpdates::GetCommand() { return 101; }

int CCheckUpdates::Initialise(IDownloader* downloader) {
    try {
        wchar_t protocol[10] = {};
        if (!GetProtocolSelected(protocol)) return 0;
        delete m_pCryptography;
        m_pCryptography = new (std::nothrow) CCryptography;
        if (!m_pCryptography) {
            WriteDebugMessages(0, L"Memory allocation failed");
            return 0;
        }
        if (downloader) {
            delete m_pDownloader;
            m_pDownloader = downloader;
            return 1;
        }
        (void)CreateDownloader(patch::DownloaderType(protocol));
        return 1;
    } catch (...) {
        return 0;
    }
}

int CCheckUpdates::CreateDownloader(int type) {
    return patch::ReplaceDownloader(&m_pDownloader, type, L"Downloader Creation Failed");
}

int CCheckUpdates::IsEnvironmentOk() {
    try {
        wchar_t base[MAX_PATH];
        if (!patch::ReadCommandFolders(m_szPathOnSource, m_szSettingsFilePath, base)) return 0;
        if (!patch::CommandFilePaths(ComponentWord, m_szAvailableInfoFilePath, m_szDownloadedInfoFilePath, nullptr)) {
            WriteDebugMessages(0, L"Failed to locate file: %s", ComponentWord.c_str());
            return 0;
        }
        const std::wstring client = std::wstring(base) + L"PMClient.xml";
        return patch::RequireXmlFile(client.c_str()) &&
                       patch::RequireXmlFile(m_szDownloadedInfoFilePath, ComponentWord == L"Common")
                   ? 1
                   : 0;
    } catch (...) {
        return 0;
    }
}

CProductList* CCheckUpdates::Execute(CProductList* /*list*/, int& ok) {
    ok = 1;
    try {
        WriteDebugMessages(3, L"");
        WriteDebugMessages(3, L"***** CheckUpdate command starts *****");
        const patch::StatusFolderScope statusFolder(ComponentWord);
        WriteDebugMessages(3, L"Checking updates for product: %s", gszCurrentProduct);
        JobInfo job{};
        InitializeJobInfo(&job);
        CopyRecordText(job.JobName, L"Check Update");
        job.JobId = 101;
        CopyRecordText(job.JobStatus, L"Active");
        CopyRecordText(job.ProductName, gszCurrentProduct);

        const std::wstring remote = patch::RemoteFolder(patch::StagingServer(m_szSettingsFilePath), m_szPathOnSource) +
                                    patch::kDescriptionLibrary;
        DownloadRequestStatus status;
        DWORD r = m_pDownloader ? m_pDownloader->Initialise(&status, remote) : 0;
        CProductList* result = nullptr;
        if (r != 1) {
            CopyRecordText(job.JobStatus, L"Failed");
            if (r == 5 || r == 7 || r == 20) {
                patch::JobText(job.ErrorMessage, 6008);
            } else if (r == 25) {
                patch::JobText(job.ErrorMessage, 6060);
            } else {
                patch::JobText(job.ErrorMessage, 101, patch::kUpdateLogArgument);
                WriteActivityLog(2, kActivityNoServer);
                WriteDebugMessages(1, L"None of the configured servers are available.");
            }
            // The downloader's logon ends with its attempt.
            if (m_pDownloader) (void)m_pDownloader->CloseAdminAccountToken();
            patch::ReportJob(job);
        } else {
            WriteDebugMessages(4, L"SUCCESS: Initialising the Downloader is successful");
            wchar_t folder[MAX_PATH] = {};
            if (!GetEncryptedLocalAvailableXMLFilePath(folder)) {
                ok = 0;
                return nullptr;
            }
            WriteDebugMessages(4, L"Local signed AvailableUpdateInfo Dll file Path is: %s", folder);
            const std::wstring library = std::wstring(folder) + patch::kDescriptionLibrary;
            const std::wstring archived = library + L"_Archived";
            if (CFileManager::IsFileAlreadyExists(library) == FM_EXISTS) {
                if (CFileManager::IsFileAlreadyExists(archived) == FM_EXISTS) (void)::DeleteFileW(archived);
                if (!::MoveFileExW(library, archived, 0))
                    WriteDebugMessages(2, L"Failed to Archive the Available Update Info xml/dll file. Error: [%d]",
                                       GetLastError());
            }
            m_pDownloader->SetDownloadTarget(library, m_szAvailableInfoFilePath, UINT64_MAX);
            r = m_pDownloader->DownloadFile(remote, &status);
            if (r == 404 || r == 5005) {
                WriteDebugMessages(4, L"SUCCESS: File downloaded : %s", remote.c_str());
                WriteDebugMessages(4, L"Checking Signature");
                std::wstring copy = library;
                if (!IsSignValid(copy.data())) {
                    WriteDebugMessages(4, L"FAILED: Signature validation failed");
                    r = 30;
                } else {
                    WriteDebugMessages(4, L"SUCCESS: Signature Validation success");
                }
            }
            (void)m_pDownloader->CloseAdminAccountToken();
            delete m_pDownloader;
            m_pDownloader = nullptr;

            wchar_t product[50];
            CopyRecordText(product, gszCurrentProduct);
            if (r == 30) {
                RestoreArchived(library, archived);
                WriteDebugMessages(2, L"Failed to download: %s", remote.c_str());
                CopyRecordText(job.JobStatus, L"Failed");
                patch::JobText(job.ErrorMessage, 6059);
                patch::ReportJob(job);
            } else if (r == 31) {
                const int made = CreateAvailableAndDownloadedProductsList();
                if (CFileManager::IsFileAlreadyExists(archived) == FM_EXISTS) RestoreArchived(library, archived);
                if (!made) {
                    ok = 0;
                    return nullptr;
                }
                int done = 0;
                result = GetAvailablePatchesList(product, done);
                if (!result && !done) {
                    ok = 0;
                    return nullptr;
                }
            } else if (r == 404 || r == 5005) {
                WriteDebugMessages(3, L"Download completed for file: %s", remote.c_str());
                // Read as data: nothing of the downloaded library runs.
                if (!GetXMLResource(library)) {
                    ok = 0;
                    return nullptr;
                }
                if (!CreateAvailableAndDownloadedProductsList()) {
                    ok = 0;
                    RestoreArchived(library, archived);
                    return nullptr;
                }
                if (patch::StagingServer(m_szSettingsFilePath)) {
                    status.lastModifiedDate = L"0";
                    status.lastModifiedTime = L"0";
                } else {
                    WriteDebugMessages(4, L"Updating Last Modified Date and Time in %s file", L"PMSettings.INI");
                }
                (void)UpdateLastModifiedDateAndTimeInKROSettingINI(status);
                if (CFileManager::IsFileAlreadyExists(archived) == FM_EXISTS) (void)::DeleteFileW(archived);
                int done = 0;
                result = GetAvailablePatchesList(product, done);
                if (!result && !done) {
                    ok = 0;
                    return nullptr;
                }
            } else {
                RestoreArchived(library, archived);
                WriteDebugMessages(1, L"Failed to download: %s", remote.c_str());
                CopyRecordText(job.JobStatus, status.result.c_str());
                CopyRecordText(job.ErrorMessage, status.message.c_str());
                if (status.code == 404) job.IsEmailOnFailure = 0;
                patch::ReportJob(job);
            }
        }
        WriteDebugMessages(3, L"");
        WriteDebugMessages(3, L"***** CheckUpdate command ends *****");
        if (result) {
            WriteActivityLog(3, kActivityChecked);
            CReportGenerator report;
            report.ComponentWord = ComponentWord;
            std::unique_ptr<CProductList> statusList = StatusList(*result, m_pAvailableList, m_pDownloadedList);
            (void)report.GenerateStatusXml(statusList.get());
            WriteDebugMessages(4, L"SUCCESS: Generated Status.xml file ");
            WriteDebugMessages(4, L"Initialising communication with Webservice to send the Email");
        }
        ok = 1;
        return result;
    } catch (...) {
        ok = 0;
        return nullptr;
    }
}

int CCheckUpdates::GetXMLResource(const std::wstring& library) {
    try {
        std::unique_ptr<plat::IFile> file;
        std::unique_ptr<plat::PeImage> image;
        if (const DWORD rc = plat::OpenPeImage(library, &file, &image)) {
            WriteDebugMessages(3, L"FAILED: Loading available dll failed: %d", rc);
            return 0;
        }
        std::vector<uint8_t> bytes;
        if (image->ReadResource(plat::PeResourceKey::Name(L"XML"), plat::PeResourceKey::Id(101), &bytes) ||
            bytes.empty()) {
            WriteDebugMessages(3, L"FAILED: getting xml resource failed");
            return 0;
        }
        bytes.resize(bytes.size() + 16, 0);
        std::unique_ptr<wchar_t[]> text(TCHAR2WCHAR(reinterpret_cast<const char*>(bytes.data()), 0));
        XmlRef<IXMLDOMDocument> doc(text ? XmlLoadFromString(text.get()) : nullptr);
        if (!doc) {
            WriteDebugMessages(3, L"FAILED: getting xml resource failed");
            return 0;
        }
        wchar_t target[MAX_PATH];
        if (!patch::CommandFilePath(ComponentWord, L"AvailableUpdateInfo.xml", target)) return 0;
        if (!ComponentWord.empty()) {
            wchar_t base[MAX_PATH];
            if (GetKROPath(base)) (void)plat::CreateDirectoryTree(std::wstring(base) + ComponentWord);
        }
        // Saved whole over the previous file: a reader finds one or the other.
        if (!XmlSave(doc.get(), target)) {
            WriteDebugMessages(3, L"FAILED: getting xml resource failed");
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int CCheckUpdates::IsSignValid(wchar_t* path) {
    try {
        return m_pCryptography ? IsSignValidWith(*m_pCryptography, path) : 0;
    } catch (...) {
        return 0;
    }
}

wchar_t* CCheckUpdates::CalculateExistingFileCheckSum(wchar_t* path) {
    try {
        return patch::DigestOfFile(m_pCryptography, path);
    } catch (...) {
        return nullptr;
    }
}

int CCheckUpdates::UpdateLastModifiedDateAndTimeInKROSettingINI(DownloadRequestStatus& status) {
    try {
        if (plat::WritePrivateProfileString(gszCurrentProduct, L"Date", status.lastModifiedDate, m_szSettingsFilePath))
            return 0;
        return plat::WritePrivateProfileString(gszCurrentProduct, L"Time", status.lastModifiedTime,
                                               m_szSettingsFilePath)
                   ? 0
                   : 1;
    } catch (...) {
        return 0;
    }
}

int CCheckUpdates::IsPatchAlreadyDownloaded(std::wstring productKey, std::wstring packageId, int availableVersion,
                                            CPatchInfo** out) {
    try {
        if (!m_pDownloadedList) return 0;
        CProduct* product = m_pDownloadedList->Find(productKey);
        if (!product) return 0;
        // A package with a record of its own is judged by that record; the
        // rule of the first record stands for packages older than it that
        // were never recorded (a file written with one record per release).
        auto found = product->Patches().find(packageId);
        if (found == product->Patches().end() && product->PatchCount() > 0) {
            const CPatchInfo* first = product->Patches().begin()->second;
            if (availableVersion < first->UpdateVersionNumber) {
                WriteDebugMessages(4, L"Available update verion number is less than the downloaded");
                return patch::InProductUpdatesFolder(first->Downloadedlocation) &&
                               CFileManager::IsFileAlreadyExists(std::wstring(first->Downloadedlocation)) == FM_EXISTS
                           ? 1
                           : 0;
            }
        }
        if (found == product->Patches().end()) return 0;
        CPatchInfo* package = found->second;
        // A recorded file elsewhere than the product's updates folder is
        // neither used nor touched.
        if (package->DownloadStatus != 1 || !patch::InProductUpdatesFolder(package->Downloadedlocation) ||
            CFileManager::IsFileAlreadyExists(std::wstring(package->Downloadedlocation)) != FM_EXISTS)
            return 0;
        std::unique_ptr<wchar_t, decltype(&std::free)> digest(
            CalculateExistingFileCheckSum(package->Downloadedlocation), &std::free);
        if (!digest) {
            package->SetAttribute(L"DownloadStatus", L"0");
            WriteDebugMessages(3, L"Failed to calculate checksum for the update: %s", package->Downloadedlocation);
            return 0;
        }
        WriteDebugMessages(4, L"Existing file checksum : %s", digest.get());
        WriteDebugMessages(4, L"Checksum from Already downloaded file: %s", package->Checksum);
        if (std::wcscmp(digest.get(), package->Checksum) != 0) {
            package->SetAttribute(L"DownloadStatus", L"0");
            (void)::DeleteFileW(std::wstring(package->Downloadedlocation));
            WriteDebugMessages(3, L"Checksum mismatch occured. considering this update as not downloaded.");
            return 0;
        }
        if (out) *out = new (std::nothrow) CPatchInfo(*package);
        return 1;
    } catch (...) {
        return 0;
    }
}

int CCheckUpdates::IsPatchAlreadyInstalled(CPatchInfo* /*package*/) { return 0; }

void CCheckUpdates::FillProductInfo(CProduct* source, CProduct* target) {
    if (!source || !target) return;
    try {
        WriteDebugMessages(4, L"FillProductInfo for Product: %s", source->ProductID.c_str());
        target->SetAttribute(L"Name", source->Name);
        target->SetAttribute(L"ProductID", source->ProductID.substr(0, 49).c_str());
        target->SetAttribute(L"MajorVersion", source->MajorVersion);
        target->SetAttribute(L"MinorVersion", source->MinorVersion);
        target->SetAttribute(L"ServicePack", source->ServicePack);
    } catch (...) {
        // Nothing escapes the exported class: what was copied stays.
        WriteDebugMessages(1, L"FAILED: FillProductInfo for Product: %s", source->ProductID.c_str());
    }
}

int CCheckUpdates::DeleteEntryFromDownloadXMLFile(CPatchInfo* package) {
    try {
        if (!package) return 0;
        WriteDebugMessages(4, L"Deleting EntryFrom Already DownloadXMLFile...");
        const wchar_t* path = m_szDownloadedInfoFilePath;
        if (CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) {
            WriteDebugMessages(3, L"AlreadyDownloadedUpdateInfo XML File Not Found");
            return 0;
        }
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
        if (!doc) {
            WriteDebugMessages(1, L"File %s is corrupted.", path);
            return 0;
        }
        XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(doc.get()));
        if (!root) {
            WriteDebugMessages(3, L"Failed to Find Root Element in %s", path);
            return 0;
        }
        std::wstring name;
        if (!XmlGetAttributeString(root.get(), L"Name", &name)) {
            WriteDebugMessages(3, L"Failed to Find Product Element in %s", path);
            return 0;
        }
        if (name.size() > 99) return 0;
        if (name != package->PatchProductName) {
            WriteDebugMessages(3, L"Required product not found in %s", path);
            return 0;
        }
        const int count = XmlGetChildElementCount(root.get());
        if (count <= 0) {
            WriteDebugMessages(3, L"Failed to Find Release Element in %s", path);
            return 0;
        }
        int answer = 0;
        for (int i = 0; i < count; ++i) {
            XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(root.get(), i));
            std::wstring major, minor, pack;
            if (!release || !XmlGetAttributeString(release.get(), L"MajorVersion", &major) ||
                !XmlGetAttributeString(release.get(), L"MinorVersion", &minor) ||
                !XmlGetAttributeString(release.get(), L"ServicePack", &pack) || major.size() > 9 || minor.size() > 9 ||
                pack.size() > 9)
                continue;
            if (major != package->PatchMajorVersion || minor != package->PatchMinorVersion ||
                !SameServicePack(pack, package->PatchServicePack))
                continue;
            if (DeletePatchInfoFromDownloadXMLFile(doc.get(), release.get(), package) && XmlSave(doc.get(), path))
                answer = 1;
        }
        return answer;
    } catch (...) {
        return 0;
    }
}

int CCheckUpdates::DeletePatchInfoFromDownloadXMLFile(IXMLDOMDocument* document, IXMLDOMElement* release,
                                                      CPatchInfo* package) {
    try {
        WriteDebugMessages(4, L"Calling DeleteUpdateInfoFromDownloadXMLFile");
        if (!document || !release || !package) return 0;
        // The Id goes in as a quoted literal: an Id with a quote selects nothing.
        XmlRef<IXMLDOMNode> node(
            XmlSelectSingleNodeWithValue(document, L"/Product/Release/Package[@Id='%s']", package->Id));
        if (!node || !XmlRemoveChild(release, node.get())) return 0;
        return XmlSave(document, m_szDownloadedInfoFilePath) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
