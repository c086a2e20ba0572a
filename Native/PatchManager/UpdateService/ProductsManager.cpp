#include "ProductsManager.h"

#include <algorithm>
#include <set>
#include <vector>

#include "AppMessages.h"
#include "CommunicationManager.h"
#include "CriticalSection.h"
#include "Files.h"
#include "KernelObjects.h"
#include "MessageDumps.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchPlugin.h"
#include "PatchSettings.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "Registry.h"
#include "RequestMessages.h"
#include "ResponseMessages.h"
#include "ServiceControl.h"
#include "ServiceState.h"
#include "Startup.h"
#include "StatusCallBack.h"
#include "SystemInfo.h"
#include "XmlHelpers.h"

namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";

std::mutex g_alertLock;
std::wstring g_alert;

std::wstring ProductCodesPath() {
    wchar_t kro[260] = {};
    GetKROPath(kro);
    return std::wstring(kro) + L"PMProductCodes.xml";
}

// Whether an application's key holds a readable Version value (520 bytes at most).
bool Installed(const wchar_t* application) {
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"\\" + application, KEY_READ) != 0) return false;
    BYTE data[520];
    DWORD size = sizeof data;
    return RegQueryValueExW(key.get(), L"Version", nullptr, nullptr, data, &size) == 0;
}

// Reads and deletes ScheduleJobMissed: true when it could be read.
bool TakeScheduleJobMissed() {
    const std::wstring path =
        std::wstring(kProductKey) + (IsManagedByVantor() ? L"\\NoxPatch\\Update Manager" : L"\\Update Manager");
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WRITE) != 0) return false;
    BYTE data[50];
    DWORD size = sizeof data;
    const bool missed = RegQueryValueExW(key.get(), L"ScheduleJobMissed", nullptr, nullptr, data, &size) == 0;
    RegDeleteValueW(key.get(), L"ScheduleJobMissed");
    return missed;
}

void Pause() { plat::WaitClock().Sleep(kResponsePacingMs); }

// Ends a request without any response: the app-manager thread goes idle
// (and, in the auto mode, the process ends as after a last response).
void PostRequestDone() {
    if (State().autoMode.load()) State().stop.store(1);
    PostThreadMessageW(State().appManagerThread.load(), THREAD_MESSAGE_REQUEST_DONE, 0, 0);
}

stResponseHeader InitialiseResponseHeader(const stRequest& request) {
    stResponseHeader header;
    CopyRecordText(header.Id, request.Id);
    CopyRecordText(header.Type, request.Type);
    CopyRecordText(header.Command, request.Command);
    header.Flags = request.Flags;
    CopyRecordText(header.Source, plat::GetComputerName().c_str());
    return header;
}

}  // namespace

std::wstring AlertText() {
    std::lock_guard<std::mutex> hold(g_alertLock);
    return g_alert;
}

void SendProcessStatusToUI() {
    WriteDebugMessages(4, L"Sending the process status to UI ...");
    JobInfo info{};
    InitializeJobInfo(&info);
    CopyRecordText(info.JobName, L"ServiceInternalError");
    info.JobId = 117;
    CopyRecordText(info.JobStatus, L"Failed");
    wchar_t text[260] = {};
    GetVantorMessageFromUpdateTexts(text, 7161);
    text[255] = L'\0';
    CopyRecordText(info.ErrorMessage, text);
    std::wstring xml;
    GetJobStatusXml(info, &xml);
    if (xml.size() > 4095) xml.resize(4095);
    {
        std::lock_guard<std::mutex> hold(g_alertLock);
        g_alert = xml;
    }
    DumpAlert(xml);
    PostTextMessage(State().appManagerThread.load(), THREAD_MESSAGE_JOB_STATUS, xml, State().jobConnection.load());
}

CProductsManager::~CProductsManager() {
    JoinRequestThread();
    for (auto& [id, manager] : schedulerManagers_) delete manager;
}

void CProductsManager::JoinRequestThread() {
    if (thread_.joinable()) thread_.join();
}

std::wstring CProductsManager::PluginIds() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::wstring ids;
    for (const auto& [id, module] : plugins_) ids += (ids.empty() ? L"" : L",") + id;
    return ids;
}

std::wstring CProductsManager::SupportedId(const std::wstring& name) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = supported_.find(name);
    return found == supported_.end() ? std::wstring() : found->second;
}

int CProductsManager::FillSupportedProductsMap() {
    std::lock_guard<std::mutex> hold(lock_);
    // A retry after a failed load starts again from the file.
    supported_.clear();
    supported_[L"ZQ Lumeno NoxPM"] = L"22222";
    const std::wstring path = ProductCodesPath();
    if (!plat::PathExists(path)) {
        WriteDebugMessages(0, L"Failed to locate file: %s", path.c_str());
        WriteActivityLog(5, 512, path.c_str());
        KroSetLastError(static_cast<DWORD>(-1));
        return 0;
    }
    auto corrupted = [&path] {
        WriteDebugMessages(0, L"File %s is corrupted.", path.c_str());
        WriteActivityLog(5, 514, path.c_str());
        KroSetLastError(static_cast<DWORD>(-1));
        return 0;
    };
    XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(path.c_str()));
    XmlRef<IXMLDOMElement> root(document ? XmlGetDocumentElement(document.get()) : nullptr);
    if (!root) return corrupted();
    const int count = XmlGetChildElementCount(root.get());
    for (int i = 0; i < count; ++i) {
        XmlRef<IXMLDOMElement> product(XmlGetChildElementAt(root.get(), i));
        std::wstring name;
        std::wstring id;
        if (!product || !XmlGetAttributeString(product.get(), L"Name", &name) || name.size() > 99) {
            corrupted();
            WriteDebugMessages(2, L"FAILED: Failed to fill SupportedProductsMap");
            return 0;
        }
        if (!XmlGetAttributeString(product.get(), L"ID", &id) || id.size() > 99 || supported_.count(name))
            return corrupted();
        supported_[name] = id;
    }
    WriteDebugMessages(4, L"SUCCESS: Successfully Filled SupportedProductsMap");
    return 1;
}

int CProductsManager::LoadPlugins() {
    wchar_t kro[260] = {};
    std::vector<plat::DirEntry> entries;
    if (GetKROPath(kro)) (void)plat::Fs().List(kro, &entries);
    std::vector<std::wstring> names;
    for (const auto& e : entries)
        if (e.name.size() > 3 && e.name.compare(e.name.size() - 3, 3, L".so") == 0) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        KroSetLastError(static_cast<DWORD>(-1));
        WriteDebugMessages(2, L"No Plugin Found.");
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::wstring& name : names) {
        plat::Library library;
        if (library.Load(std::wstring(kro) + name) != 0) continue;
        void* module = library.Handle();
        library.Detach();  // loaded libraries stay to the end of the process
        auto idOf = reinterpret_cast<const wchar_t* (*)()>(plat::GetLibraryProc(module, "GetManagedProductID"));
        if (!idOf) continue;
        const wchar_t* raw = idOf();
        const std::wstring id = raw ? raw : L"";
        if (plugins_.count(id)) {
            KroSetLastError(static_cast<DWORD>(-1));
            break;
        }
        plugins_[id] = module;
        auto make = reinterpret_cast<MakeManager>(plat::GetLibraryProc(module, "GetProductManager"));
        if (make && !schedulerManagers_.count(id))
            if (IProductManagerInterface* manager = make()) schedulerManagers_[id] = manager;
    }
    if (plugins_.empty()) {
        WriteDebugMessages(1, L"FAILURE: No Plugin Found ");
        KroSetLastError(static_cast<DWORD>(-1));
        return 0;
    }
    return 1;
}

int CProductsManager::InitialisePlugins() {
    // The start-up and the app-manager thread (a request that came first) may both ask.
    std::lock_guard<std::mutex> hold(initLock_);
    if (!initialised_ && FillSupportedProductsMap() && LoadPlugins()) {
        initialised_ = 1;
        LoadLanguageTexts();
        SetPatchManagerServiceCallBack(PatchManagerStatusCallBack);
    }
    if (!initialised_) {
        KroSetLastError(8);
        WriteDebugMessages(3, L"FAILED : Plugins Initialisation Failed");
    }
    return initialised_;
}

int CProductsManager::SetRequest(const std::wstring& text, intptr_t connection) {
    wchar_t type[30] = {};
    if (!GetMessageType(text.c_str(), type)) return 0;
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    if (!document) return 0;
    int capacity = 0;
    XmlGetNodeXml(document.get(), nullptr, &capacity);
    if (capacity <= 0) return 0;
    std::wstring xml(static_cast<size_t>(capacity), L'\0');
    if (!XmlGetNodeXml(document.get(), xml.data(), &capacity)) return 0;
    xml.resize(std::wcslen(xml.c_str()));
    request_ = std::move(xml);
    connection_ = connection;
    return 1;
}

int CProductsManager::StartRequestThread() {
    JoinRequestThread();
    WriteDebugMessages(4, L"Creating ProductsManagerThreadProc");
    try {
        thread_ = std::thread([this, text = request_, connection = connection_] { RunRequest(text, connection); });
    } catch (...) {
        WriteDebugMessages(4, L"FAILED : ProductsManager Thread Creation Failed");
        return 0;
    }
    return 1;
}

void CProductsManager::RunRequest(const std::wstring& text, intptr_t connection) {
    std::unique_ptr<plat::NamedMutex> requestMutex;
    bool existed = false;
    if (plat::NamedMutex::Create(State().requestMutexName, true, &requestMutex, &existed) != 0 || existed) {
        WriteDebugMessages(4, L"Fail to create mutex %s", State().requestMutexName.c_str());
        PostRequestDone();  // no request runs: the process is idle again
        return;
    }
    // The job statuses of this request are its connection's.
    State().jobConnection.store(connection);
    auto end = [&requestMutex] {
        State().jobConnection.store(0);
        requestMutex->Release();
        requestMutex.reset();
    };
    State().lastResponse.store(0);
    // Only a job status of this request holds its success mail back: one
    // left by an earlier request that ended without a response does not.
    EnterCriticalSection(&g_CallBackCriticalSection);
    ClearJobStatusPosted();
    LeaveCriticalSection(&g_CallBackCriticalSection);
    WriteDebugMessages(4, L"FUNCTION: ProductsManagerThreadProc");
    CResponseGenerator generator;
    XmlRef<IXMLDOMDocument> responseDocument;
    WriteDebugMessages(4, L"...in FillRequestInfo()");
    stRequest request;
    if (!ReadRequest(text.c_str(), &request)) {
        PostRequestDone();
        return end();
    }
    bool listReturned = false;
    for (const stRequestedProduct& requested : request.products) {
        const std::wstring name = requested.Name;
        auto notSupported = [&name] {
            WriteDebugMessages(2, L"The %s product is not supported by Updates.", name.c_str());
        };
        void* module = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto id = supported_.find(name);
            if (id == supported_.end()) {
                notSupported();
                continue;
            }
            auto plugin = plugins_.find(id->second);
            if (plugin == plugins_.end()) {
                id->second.resize(id->second.size() > 3 ? id->second.size() - 3 : 0);
                plugin = plugins_.find(id->second);
            }
            if (plugin != plugins_.end()) module = plugin->second;
        }
        auto make = module ? reinterpret_cast<MakeManager>(plat::GetLibraryProc(module, "GetProductManager")) : nullptr;
        IProductManagerInterface* manager = make ? make() : nullptr;
        if (!manager) {
            notSupported();
            continue;
        }
        stRequest one;
        CopyRecordText(one.Id, request.Id);
        CopyRecordText(one.Source, request.Source);
        CopyRecordText(one.Type, request.Type);
        CopyRecordText(one.Command, request.Command);
        one.Flags = request.Flags;
        one.SequenceNumber = request.SequenceNumber;
        one.Length = request.Length;
        one.products.resize(1);
        CopyRequestedProduct(requested, &one.products[0]);
        const wchar_t* failure = nullptr;
        CProductList* list = nullptr;
        int ok = 1;
        SetCurrentProduct(name);
        if (!manager->Initialise()) {
            failure = L"FAILED: Initialisation of %s product is failed";
        } else {
            list = manager->Execute(&one, ok);
            if (!ok) failure = L"FAILED: Execution of the request for %s product is failed";
        }
        if (failure) {
            delete list;
            KroSetLastError(static_cast<DWORD>(-1));
            WriteDebugMessages(2, failure, name.c_str());
            delete manager;
            SendProcessStatusToUI();
            // The app-manager thread goes idle on the done message: the
            // context has one writer, and no job starts before this one ended.
            PostRequestDone();
            return end();
        }
        WriteDebugMessages(4, L"Execution of the commands completed.");
        const bool missed = TakeScheduleJobMissed();
        const std::wstring type = request.Type;
        bool respond = true;
        if (type == L"SchedulerCommand" && !missed) {
            WriteDebugMessages(4, L"Updating the Last success schedule time in registry for [%s]...", name.c_str());
            manager->StoreCurrentSuccessScheduleTime(nullptr);
        } else if (type == L"ServiceImportCommand") {
            respond = list != nullptr;
        } else if (type != L"UICommand" && type != L"SchedulerCommand") {
            delete list;
            list = nullptr;
        }
        if (respond) {
            WriteDebugMessages(4, L"Initializing the response");
            generator.ConvertResponseToXMLStream(requested.Name, InitialiseResponseHeader(request), list,
                                                 &responseDocument);
            if (list) listReturned = true;
            if (!generator.Unfit().empty()) {
                // Never sent cut: the request fails as a failed product does.
                WriteDebugMessages(2, L"FAILED: The package %s of %s does not fit in one message.",
                                   generator.Unfit().c_str(), name.c_str());
                delete list;
                delete manager;
                KroSetLastError(static_cast<DWORD>(-1));
                SendProcessStatusToUI();
                PostRequestDone();
                return end();
            }
        }
        delete list;
        delete manager;
    }
    const std::vector<std::wstring> texts = generator.Outgoing(request.Id);
    if (texts.empty()) {
        PostRequestDone();
        return end();
    }
    // One mail decision per request, before its first response: a request
    // answered in several messages is still one piece of news.
    EnterCriticalSection(&g_CallBackCriticalSection);
    if (!JobStatusPosted()) {
        NoxCommunicationMngr* mailer = State().mailer.load();
        if (listReturned) {
            if (mailer) mailer->SendSuccessMail();
        } else {
            WriteDebugMessages(4, L"Not sending any email notification as no new updates found");
        }
    }
    ClearJobStatusPosted();
    LeaveCriticalSection(&g_CallBackCriticalSection);
    size_t remaining = texts.size();
    for (const std::wstring& response : texts) {
        if (--remaining == 0) {
            State().lastResponse.store(1);
            if (State().autoMode.load()) State().stop.store(1);
        }
        PostTextMessage(State().appManagerThread.load(), THREAD_MESSAGE_RESPONSE, response, connection);
        Pause();
    }
    end();
}

int CProductsManager::CanCreateSchedulerRequest(time_t startTime, std::wstring* text) {
    WriteDebugMessages(4,
                       L"Products Manager is trying to find whether scheduler request can be created for each "
                       L"product or not.");
    std::set<std::wstring> ids;
    if (Installed(L"DOV")) {
        WriteDebugMessages(4,
                           L"DOV installed, download all vantor products besides installed product so that being as "
                           L"a staging server.");
        ids = {L"44444001", L"44444002", L"44444003", L"44444004", L"44444005"};
    } else {
        WriteDebugMessages(4, L"DOV doesn't installed, download only installed product.");
        const std::pair<const wchar_t*, const wchar_t*> applications[] = {
            {L"PYX", L"44444002"}, {L"VSphere", L"44444003"}, {L"Report", L"44444004"}, {L"WebServer", L"44444005"}};
        for (const auto& [key, id] : applications)
            if (Installed(key)) ids.insert(id);
    }
    CProductList list;
    bool due = false;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [id, manager] : schedulerManagers_) {
        if (!ids.count(id)) continue;
        if (manager->Initialise() != 1) {
            WriteDebugMessages(
                2, L"FAILED: Product Manager initialisation failed. Cannot continue with scheduler request.");
            return 0;
        }
        time_t start = startTime;
        if (manager->CanRequestBeCreatedFromScheduler(start, &list)) due = true;
    }
    if (due) {
        WriteDebugMessages(4, L"Converting the Scheduler request to XML Stream.");
        CreateCheckUpdateRequest(list, text);
    }
    return due ? 1 : 0;
}
