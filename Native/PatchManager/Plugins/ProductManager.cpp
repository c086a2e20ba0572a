// The product manager's request road: the current product, the commands of
// a request, their run one after the other, and the lists of requested
// packages and releases.
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <string>

#include "FileAccess.h"
#include "KernelObjects.h"
#include "NoxCheckUpdateCommand.h"
#include "NoxProductManager.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "PatchUtilities.h"
#include "PluginBuild.h"
#include "PluginFiles.h"
#include "UiResponse.h"
#include "XmlHelpers.h"

namespace {

// These numbers serve twice: as the Command text of a user request and as the value GetCommand
// returns.
constexpr DWORD kCheckCommand = 101;
constexpr DWORD kDownloadCommand = 102;

bool IsType(const stRequest& request, const wchar_t* type) { return ::wcscasecmp(request.Type, type) == 0; }

// The request's command number, as the standard wide-text conversion reads it.
long CommandNumber(const stRequest& request) { return std::wcstol(request.Command, nullptr, 10); }

// Builds the same form of id that ParseXmlFile gives a product; here it is used in log lines.
std::wstring ReleaseKey(const stRequestedRelease& release) {
    return MakeProductID(plugin::ThisBuild().productId, release.MajorVersion, release.MinorVersion,
                         release.ServicePack);
}

// The listed product of a requested release ("" and "0" as service pack
// name the same release).
const CProduct* FindRequested(const CProductList& list, const stRequestedRelease& release) {
    // The search goes by the build's own product id, not by the product name in the request.
    return FindRelease(list, plugin::ThisBuild().productId, release.MajorVersion, release.MinorVersion,
                       release.ServicePack);
}

}  // namespace

CNoxProductManager::CNoxProductManager() = default;

// Frees what an unfinished run left behind. After Fail or HandOver both members are already empty.
CNoxProductManager::~CNoxProductManager() {
    delete m_pCurrentList;
    m_pCurrentList = nullptr;
    for (ICommandBase* command : m_vecCommands) delete command;
    m_vecCommands.clear();
}

// Must succeed before Execute, because CreateCommands reads the schedule settings through the path
// stored here. Exceptions end as 0 and do not leave the plug-in.
int CNoxProductManager::Initialise() {
    try {
        // Emptied first because the result of the path call is not looked at; the test for the
        // file decides instead.
        m_szSettingsPath[0] = L'\0';
        (void)GetKROSettingsINIPath(m_szSettingsPath);
        if (CFileManager::IsFileAlreadyExists(std::wstring(m_szSettingsPath)) == FM_EXISTS) return 1;
        WriteDebugMessages(0, L"Failed to locate file: %s", m_szSettingsPath);
        WriteActivityLog(5, 512, m_szSettingsPath);
        return 0;
    } catch (...) {
        return 0;
    }
}

void CNoxProductManager::CreateComponentManager() {}

CProductList* CNoxProductManager::GetProductList() { return nullptr; }

// Frees a list that Execute handed out, with the delete of the module that allocated it. Null is
// accepted.
int CNoxProductManager::FreeProductList(CProductList* list) {
    delete list;
    return 1;
}

int CNoxProductManager::ParseKROSettingsIniFile() { return 1; }

// Sets the process-wide current product from this build's entry in PMProductCodes.xml and ties its
// name to the display name id. Execute calls it before it makes commands.
int CNoxProductManager::SetCommandBaseProductContext() {
    try {
        std::wstring path;
        if (!plugin::ProductCodesPath(&path)) return 0;
        // Tested apart from FindBuildProduct so that a missing file gets its own log line, not the
        // one about missing elements.
        if (CFileManager::IsFileAlreadyExists(path) != FM_EXISTS) {
            WriteDebugMessages(4, L"Failed: ProductCodes xml not found");
            return 0;
        }
        // Declared in this order so that the product node is released before its document.
        XmlRef<IXMLDOMDocument> codes;
        XmlRef<IXMLDOMNode> product;
        std::wstring name;
        if (!plugin::FindBuildProduct(&codes, &product) || !XmlGetAttributeString(product.get(), L"Name", &name)) {
            WriteDebugMessages(4, L"ProductCodes Xml has some missing elements");
            return 0;
        }
        // A name that does not fit the current product is not read at all.
        if (name.size() > 49) name.clear();
        // The whole buffer is cleared, so nothing of a longer earlier name remains behind a
        // shorter one. The emplace below keeps an entry that already exists, so repeated requests
        // do not change the map.
        std::wmemset(gszCurrentProduct, 0, 50);
        CopyRecordText(gszCurrentProduct, name.c_str());
        (void)gvantorAppsMap.emplace(gszCurrentProduct, plugin::ThisBuild().displayNameId);
        return 1;
    } catch (...) {
        return 0;
    }
}

int CNoxProductManager::DeleteCommandObjects() {
    for (ICommandBase* command : m_vecCommands) {
        WriteDebugMessages(4, L"Deleting Command objects...");
        delete command;
    }
    // Without this the destructor or the next run would delete the same commands again.
    m_vecCommands.clear();
    return 1;
}

// Fills m_vecCommands in running order, the check before the download, because each command
// receives the list its predecessor left. A request of another type or number makes no command and
// still gives 1; the run then ends with no list and no error.
int CNoxProductManager::CreateCommands() {
    WriteDebugMessages(4, L"Creating commands based on configurations");
    if (!m_pCurrentRequest) return 0;
    const stRequest& request = *m_pCurrentRequest;
    int made = 1;
    if (IsType(request, L"UICommand")) {
        // A text that does not start with a number reads as 0 and so makes no command.
        const long command = CommandNumber(request);
        if (command == kCheckCommand || command == kDownloadCommand) {
            auto* check = new (std::nothrow) CNoxCheckUpdateCommand();
            if (!check) {
                WriteDebugMessages(4, L"Failed: No Memory");
                return 0;
            }
            check->ComponentWord = plugin::ThisBuild().componentWord;
            m_vecCommands.push_back(check);
            WriteDebugMessages(4, L"Check update request added");
            // The check is already queued at this point. It is not freed here because Execute
            // answers a 0 with Fail, which deletes the queue.
            if (CFileManager::IsFileAlreadyExists(std::wstring(m_szSettingsPath)) != FM_EXISTS) return 0;
            // Command 102 gets the download without a look at the setting. Command 101 gets it
            // only when AutoDownload is not 0: with AutoDownload=1 the queue is check, download;
            // with 0 it is the check alone.
            if (command == kDownloadCommand || plugin::ScheduleSetting(m_szSettingsPath, L"AutoDownload", 0) != 0) {
                auto* download = new (std::nothrow) CDownload();
                if (!download) {
                    WriteDebugMessages(4, L"Failed: No Memory");
                    return 0;
                }
                m_vecCommands.push_back(download);
            }
        }
    } else if (IsType(request, L"SchedulerCommand")) {
        made = CreateCommandsIfAutoCheckupdateEnabled();
        if (!made) WriteDebugMessages(4, L"creating commands failed. returning false");
    }
    if (!made) return 0;
    WriteDebugMessages(4, L"creating commands success. returning true");
    return 1;
}

// The scheduler's counterpart to the user command branch. It gives 0 only when memory fails.
int CNoxProductManager::CreateCommandsIfAutoCheckupdateEnabled() {
    WriteDebugMessages(3, L"Service is running in scheduler context");
    // With the automatic check off, the run succeeds without commands and AutoDownload is not
    // read, so a scheduled download does not run without a check.
    if (plugin::ScheduleSetting(m_szSettingsPath, L"AutoCheckUpdate", 0) == 0) return 1;
    // A command made without memory ends the list: every command made goes.
    auto queue = [this](ICommandBase* command) {
        if (!command) {
            WriteDebugMessages(4, L"Failed: No Memory");
            DeleteCommandObjects();
            return false;
        }
        // From here the vector owns the command.
        m_vecCommands.push_back(command);
        return true;
    };
    if (!queue(new (std::nothrow) CNoxCheckUpdateCommand())) return 0;
    if (plugin::ScheduleSetting(m_szSettingsPath, L"AutoDownload", 0) != 0 && !queue(new (std::nothrow) CDownload()))
        return 0;
    return 1;
}

int CNoxProductManager::CreateCommandsFromKROSettingsIniFile() { return CreateCommandsIfAutoCheckupdateEnabled(); }

// Runs one command on the list. ok is written only on failure, so the caller must set it to 1
// first. On failure the given list comes back, which lets RunCommands see that there is no new
// list to free.
CProductList* CNoxProductManager::ExecuteCommand(ICommandBase* command, CProductList* list, int& ok) {
    if (command && command->Initialise(nullptr)) {
        int commandOk = 1;
        CProductList* result = command->Execute(list, commandOk);
        if (commandOk) return result;
    }
    ok = 0;
    return list;
}

// Sets the product context, makes the commands and runs them. ok is only ever set to 0 here, so
// the caller must pass it in as 1. Null with ok unchanged means that nothing was found. The caller
// owns the returned list and still owns the request.
CProductList* CNoxProductManager::Execute(stRequest* request, int& ok) {
    try {
        // Nothing has been made yet, so this returns directly and not through Fail.
        if (!SetCommandBaseProductContext()) {
            ok = 0;
            return nullptr;
        }
        m_pCurrentRequest = request;
        // A null request is refused before CreateCommands or RunCommands can use it.
        if (!request || !CreateCommands()) return Fail(ok);
        return RunCommands(ok);
    } catch (...) {
        return Fail(ok);
    }
}

// The common way out of a failed run: frees the working list and the commands and forgets the
// request, so the next Execute starts empty.
CProductList* CNoxProductManager::Fail(int& ok) {
    delete m_pCurrentList;
    m_pCurrentList = nullptr;
    DeleteCommandObjects();
    m_pCurrentRequest = nullptr;
    ok = 0;
    return nullptr;
}

// The way out of a run that did not fail. The member is set to null before the return, because the
// list now belongs to the caller and the destructor must not free it.
CProductList* CNoxProductManager::HandOver() {
    DeleteCommandObjects();
    m_pCurrentRequest = nullptr;
    CProductList* list = m_pCurrentList;
    m_pCurrentList = nullptr;
    return list;
}

// Passes m_pCurrentList from command to command: each result becomes the input of the next one,
// and the last is handed over.
CProductList* CNoxProductManager::RunCommands(int& ok) {
    try {
        stRequest& request = *m_pCurrentRequest;
        // The commands' environment check needs the component's information
        // file of downloaded updates; nothing before this has made it.
        if (!m_vecCommands.empty()) plugin::EnsureDownloadedInfoFile();
        for (ICommandBase* command : m_vecCommands) {
            command->ComponentWord = plugin::ThisBuild().componentWord;
            const DWORD id = command->GetCommand();
            // For command 102 the list comes from the request before the first command runs. The
            // test for a missing list skips this for later commands, unless an earlier one left
            // null; then the request is read again.
            if (IsType(request, L"UICommand") && CommandNumber(request) == kDownloadCommand && !m_pCurrentList) {
                // ReadRequestedPackages takes the first product without a test, so an empty
                // request has to stop here.
                if (request.products.empty()) return Fail(ok);
                m_pCurrentList = ReadRequestedPackages(request);
                if (!m_pCurrentList) return Fail(ok);
            }
            // Postponed by the user: the list as it stands, without the download.
            if (id == kDownloadCommand && m_iNotifyBeforeDownload && m_pCurrentList && !NotifyBeforeDownload())
                return HandOver();
            // Set anew for each command, since ExecuteCommand writes it only on failure.
            int commandOk = 1;
            CProductList* result = ExecuteCommand(command, m_pCurrentList, commandOk);
            if (!commandOk) {
                WriteDebugMessages(4, L"FAILED: %d Command failed", static_cast<int>(id));
                // When result is the working list, Fail frees it; deleting it here too would free
                // it twice.
                if (result != m_pCurrentList) delete result;
                return Fail(ok);
            }
            // Only a new list from the check is filtered. If the check hands back the list it was
            // given, that list stays as it is.
            if (id == kCheckCommand && result && result != m_pCurrentList) {
                // The filter returns copies of the products, so the unfiltered list can go right
                // after it.
                CProductList* filtered = FilterProductListAsPerTheRelease(result, &request);
                delete result;
                result = nullptr;
                if (filtered && filtered->Count() > 0) {
                    WriteDebugMessages(4, L"SUCCESS: Filtered (as per release) productList is not Empty");
                    result = filtered;
                } else {
                    WriteDebugMessages(2, L"FAILED: Filtered (as per release) productList is Empty");
                    // result stays null: an update for releases nobody asked about counts as no
                    // update, not as a failed run.
                    delete filtered;
                }
            }
            // A command may return the list it was given; only a list that was really replaced is
            // freed, and that before the member is overwritten.
            if (result != m_pCurrentList) delete m_pCurrentList;
            m_pCurrentList = result;
        }
        return HandOver();
    } catch (...) {
        return Fail(ok);
    }
}

// Turns the packages named in the request into a product list with the details of the
// available-updates file. The request must name at least one product. Null means failure; a
// request that matches nothing gives an empty list.
CProductList* CNoxProductManager::ReadRequestedPackages(stRequest& request) {
    // Only the current product's information file is given out; the check
    // writes it in the subfolder of the build's component word.
    wchar_t given[260] = {};
    // Only the yes or no counts; the path written to given is not used afterwards.
    if (!GetAvailablePatchesInfoXmlFilePath(given, request.products.front().Name)) {
        WriteDebugMessages(4, L"Failed: Failed to get Available xml file path");
        return nullptr;
    }
    wchar_t folder[260] = {};
    if (!GetKROPath(folder)) {
        WriteDebugMessages(4, L"Failed: Failed to get Available xml file path");
        return nullptr;
    }
    const std::wstring path =
        std::wstring(folder) + plugin::ThisBuild().componentWord + L"\\" + L"AvailableUpdateInfo.xml";
    // ParseXmlFile works without Initialise, so the command serves as a plain reader until the
    // marking below. A failed allocation throws and is caught in RunCommands.
    std::unique_ptr<CNoxCheckUpdateCommand> reader(new CNoxCheckUpdateCommand());
    int parsed = 1;
    // Null with parsed still 1 means a file without releases; the next step makes an empty list of
    // it.
    std::unique_ptr<CProductList> available(reader->ParseXmlFile(path.c_str(), parsed));
    if (!parsed) {
        WriteDebugMessages(4, L"Failed: Parsing available xml failed");
        return nullptr;
    }
    int prepared = 1;
    CProductList* list = PrepareProductListFromstRequest(available.get(), &request, prepared);
    if (!prepared) {
        delete list;
        return nullptr;
    }
    // A requested package that is downloaded and intact is not fetched again.
    reader->ComponentWord = plugin::ThisBuild().componentWord;
    // Marking is optional: if the reader cannot be initialised, the list is returned with its
    // packages unmarked.
    if (reader->Initialise(nullptr)) (void)reader->MarkDownloadedPackages(list);
    return list;
}

// Keeps the requested releases and, within them, only the requested packages. A null list or
// request gives an empty list with ok unchanged; only a memory failure sets ok to 0.
CProductList* CNoxProductManager::PrepareProductListFromstRequest(CProductList* list, stRequest* request, int& ok) {
    auto* result = new (std::nothrow) CProductList();
    if (!result) {
        WriteDebugMessages(4, L"Failed: No Memory");
        ok = 0;
        return nullptr;
    }
    if (!list || !request) return result;
    try {
        for (const stRequestedProduct& wanted : request->products) {
            for (const stRequestedRelease& release : wanted.releases) {
                const CProduct* found = FindRequested(*list, release);
                // A release that the file does not list is passed over without failing the others.
                if (!found) continue;
                auto* product = new CProduct();
                // Only the identity is carried over. Copying the whole product would bring its
                // patches along, including those the request did not name.
                product->SetAttribute(L"ProductID", found->ProductID.c_str());
                product->SetAttribute(L"Name", found->Name);
                product->SetAttribute(L"MajorVersion", found->MajorVersion);
                product->SetAttribute(L"MinorVersion", found->MinorVersion);
                product->SetAttribute(L"ServicePack", found->ServicePack);
                std::unique_ptr<CProduct> owned(product);
                // Package ids are compared without regard to case: with patches A, B and C, a
                // request for a and c takes copies of A and C. A release without a match is added
                // with no patches.
                for (const auto& [id, patch] : found->Patches())
                    for (const stRequestedPackage& package : release.packages)
                        if (::wcscasecmp(package.Id, patch->Id.c_str()) == 0)
                            product->AddPatchInfo(new CPatchInfo(*patch));
                (void)result->AddProduct(owned.release());
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        delete result;
        WriteDebugMessages(4, L"Failed: No Memory");
        ok = 0;
        return nullptr;
    }
}

// Keeps the requested releases whole, with their patches, where PrepareProductListFromstRequest
// also chooses by package. Releases the check found but the request does not name drop out. The
// given list is not changed and stays with the caller.
CProductList* CNoxProductManager::FilterProductListAsPerTheRelease(CProductList* list, stRequest* request) {
    WriteDebugMessages(4, L"Filtering the productList as per the release");
    auto* result = new (std::nothrow) CProductList();
    if (!result) {
        // RunCommands treats a null result like an empty list, so this error number and the log
        // line are what tells a memory failure from no update.
        KroSetLastError(1);
        WriteDebugMessages(0, L"Memory Allocation Failed");
        return nullptr;
    }
    if (!list || !request) return result;
    try {
        for (const stRequestedProduct& wanted : request->products) {
            WriteDebugMessages(4, L"Filtering the productList for Product: %s", wanted.Name);
            for (const stRequestedRelease& release : wanted.releases) {
                const std::wstring key = ReleaseKey(release);
                WriteDebugMessages(4, L"Filtering the productList for Release: %s", key.c_str());
                const CProduct* found = FindRequested(*list, release);
                if (!found) {
                    WriteDebugMessages(4, L"Product not found in Available Update Info file: %s", key.c_str());
                    continue;
                }
                // A copy is needed because the source list keeps its products and RunCommands
                // deletes it after the filter.
                auto* copy = new CProduct(*found);
                WriteDebugMessages(4, L"Adding product: %s", key.c_str());
                (void)result->AddProduct(copy);
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        KroSetLastError(1);
        delete result;
        WriteDebugMessages(3, L"Memory Allocation Failed");
        return nullptr;
    }
}

// Gives 0 for a null product. GetAvailablePatchesList asks this for each release of the
// information file before it looks at the updates.
int CNoxProductManager::IsProductSupported(CProduct* product) {
    return product && plugin::IsReleaseListed(*product) ? 1 : 0;
}
