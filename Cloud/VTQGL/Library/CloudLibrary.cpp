// The library object's lifecycle: InitVTQ/InitVTQEx/DeInitVTQ under the init
// lock, the start-up and shut-down order, the settings upgrade and the error
// texts.
#include "Library/CloudLibrary.h"

#include <cstring>

#include "DeleteManager/DeleteManager.h"
#include "Drive/DriveManagement.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"
#include "JavaVm/JVMInitialization.h"
#include "Library/ErrorTexts.h"
#include "Log/GLLog.h"
#include "Providers/CloudProviderManager.h"
#include "Providers/ProxyConfig.h"
#include "Session/CloudSessionContext.h"
#include "Stats/CloudStats.h"
#include "Throttle/BandwidthThrottle.h"

namespace {

std::mutex g_initLock;        // serialises InitVTQ, InitVTQEx and DeInitVTQ
std::mutex g_libraryPointer;  // guards g_library itself
std::shared_ptr<QorCloudLibrary> g_library;
int32_t g_referenceCount = 0;  // under g_initLock

}  // namespace

CloudSessionEntry::CloudSessionEntry() = default;
CloudSessionEntry::~CloudSessionEntry() = default;
CloudAccountEntry::CloudAccountEntry() = default;
CloudAccountEntry::~CloudAccountEntry() = default;

QorCloudLibrary::QorCloudLibrary() = default;
QorCloudLibrary::~QorCloudLibrary() = default;

std::shared_ptr<QorCloudLibrary> GetLibrary() {
    std::lock_guard<std::mutex> hold(g_libraryPointer);
    return g_library;
}

void QorCloudLibrary::LogInfo(const std::wstring& text) {
    if (m_log) m_log->LogVerbose(text);
}

void QorCloudLibrary::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}

int QorCloudLibrary::Initialise(const std::wstring& folder, const CloudInitParams* params, bool extended) {
    SetHomeFolder(folder);
    CCloudGlobals* globals = CCloudGlobals::GetInstance();
    m_log = CGLLog::Instance(GetLogFolder());
    globals->CreateFolders(m_log);
    m_providerManager = std::make_unique<CCloudProviderManager>(m_log);
    try {
        LogInfo(L"CGL Library Initialized");
        // The process's Java VM for the Java-based plug-ins. Without one the
        // library works with the plug-ins that need no Java.
        CJVMInitialization* jvm = CJVMInitialization::Instance(false);
        if (jvm && jvm->Vm()) {
            globals->SetJavaVmLoader(jvm);
        } else {
            if (jvm) LogError(L"CJVMInitialization pointer not null but JavaVM is null");
            jvm = CJVMInitialization::Instance(true);
            if (jvm->InitVM(GetConfigFilePath()) == 0) {
                globals->SetJavaVmLoader(jvm);
                m_holdsJavaVm = true;
            }
        }
        // A VM the host runs itself means the host is in charge: no delete worker.
        const bool hostVm = jvm && jvm->Vm() && jvm->Adopted();
        bool withDeleteManager = true;
        if (extended && params && (params->validMask & 1) && params->disableDeleteManager) withDeleteManager = false;
        if (withDeleteManager) {
            m_deleteManager = std::make_unique<CDeleteManager>();
            m_deleteManager->Init(m_log, m_providerManager.get(), hostVm ? 0 : 1);
        }
        return 0;
    } catch (...) {
        LogError(L"Library Init failed");
        return kCloudInitFailed;
    }
}

int LibraryInit(int32_t* libraryHandle, const std::wstring& folder, const CloudInitParams* params, bool extended) {
    std::lock_guard<std::mutex> init(g_initLock);
    if (GetLibrary()) {
        ++g_referenceCount;
        return 0;
    }
    std::shared_ptr<QorCloudLibrary> library;
    try {
        library = std::make_shared<QorCloudLibrary>();
    } catch (const std::bad_alloc&) {
        return kCloudInitFailed;
    }
    {
        std::lock_guard<std::mutex> hold(g_libraryPointer);
        g_library = library;
    }
    int rc;
    try {
        rc = library->Initialise(folder, params, extended);
        if (rc == 0 && libraryHandle) *libraryHandle = 0;
    } catch (...) {
        rc = kCloudInitFailed;
    }
    // A library whose initialisation failed stays in place, counted, until
    // its DeInitVTQ.
    ++g_referenceCount;
    return rc;
}

int LibraryDeInit() {
    std::lock_guard<std::mutex> init(g_initLock);
    if (g_referenceCount == 0) return 0;
    if (--g_referenceCount > 0) return 0;
    std::shared_ptr<QorCloudLibrary> library = GetLibrary();
    if (!library) return kCloudNotInitialised;
    int rc = library->Shutdown();
    {
        std::lock_guard<std::mutex> hold(g_libraryPointer);
        g_library.reset();
    }
    return rc;
}

int QorCloudLibrary::Shutdown() {
    int result = 0;
    try {
        LogInfo(L"CGL Library DeInitialized");
        if (m_deleteManager) {
            LogInfo(L"DeInitializing DeleteMgr");
            m_deleteManager->DeInit();
        }
        // Every session is ended as EndCloudSession ends it; one that an
        // EndCloudSession already took is finished by that call, which the
        // library gate below waits for.
        for (;;) {
            GUID id{};
            CloudSessionEntry* entry = nullptr;
            {
                std::lock_guard<std::recursive_mutex> hold(m_tableLock);
                for (auto& [key, session] : m_sessions) {
                    if (!session->ending) {
                        session->ending = true;
                        id = key;
                        entry = session.get();
                        break;
                    }
                }
            }
            if (!entry) break;
            FinishSession(id, entry);
        }
    } catch (...) {
        LogError(L"Exception in DeInit function");
        result = kCloudInternal;
    }
    LogInfo(L"DeInit::Waiting for the operation to complete");
    if (!m_gate.CloseAndWait(m_operationWaitMs)) {
        LogError(L"DeInit: calls are still running after the wait; waiting for them to end");
        m_gate.WaitIdle();
    }
    // Calls that use no library gate (catalogue, proxy, chunk sizes) end too;
    // from here every call answers as without a library.
    if (!m_lifeGate.CloseAndWait(m_operationWaitMs)) {
        LogError(L"DeInit: calls are still running after the wait; waiting for them to end");
        m_lifeGate.WaitIdle();
    }
    // The delete manager's worker has stopped; nothing runs any more.
    m_deleteManager.reset();
    LogInfo(L"Releasing memory");
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        m_sessions.clear();
        m_accounts.clear();
        for (auto& [instances, entry] : m_retiredAccounts) EndAccount(*entry);
        m_retiredAccounts.clear();
    }
    m_providerManager.reset();
    if (m_holdsJavaVm) {
        LogInfo(L"Releasing JVM");
        CJVMInitialization::Instance(false)->Release();
        m_holdsJavaVm = false;
    }
    m_log = nullptr;
    CGLLog::Release();
    CCloudGlobals::DestroyInstance();
    return result;
}

int QorCloudLibrary::UpgradeVTQSettings() {
    LogInfo(L"CGL UpgradeVTQSettings Function called...");
    try {
        if (plat::PathExists(GetProxyConfigPath())) return 0;
        CCloudProviderRecord record;
        std::wstring token;
        GUID handle{};
        if (m_providerManager->CloudEnumProviderFirst(&record, &token, &handle) != 0) return 0;
        CloudProxySettings settings;
        bool found = false;
        int rc = 0;
        do {
            if (record.VendorType != kVendorFileSystem) {
                found = true;
                break;
            }
        } while ((rc = m_providerManager->CloudEnumProviderNext(handle, &record, &token)) == 0);
        m_providerManager->CloudEnumProviderClose(handle);
        if (found) {
            settings.ManualProxy.Enabled = true;
            settings.ManualProxy.PreferenceOrder = 3;
            settings.ManualProxy.ProxyServerURL = record.ProxyServerURL;
            settings.ManualProxy.ProxyServerPort = record.ProxyServerPort;
            settings.ManualProxy.ProxyDomain = record.ProxyDomain;
            settings.ManualProxy.ProxyUserName = record.ProxyUserName;
            settings.ManualProxy.ProxyUserPassword = record.ProxyPassword;
        } else {
            settings.AutoProxy.Enabled = true;
            settings.AutoProxy.PreferenceOrder = 1;
        }
        return m_providerManager->WriteProxyConfig(settings);
    } catch (...) {
        LogError(L"Exception in UpgradeVTQSettings");
        return kCloudInternal;
    }
}

void QorCloudLibrary::GetErrorDetails(CloudErrorDetails* details) {
    GateCall call(m_gate);
    if (!call.Open()) return;
    const CloudErrorText* entry = FindCloudErrorText(details->ErrorCode);
    if (!entry) {
        details->ErrorText[0] = 0;
        return;
    }
    std::memset(details->ErrorText, 0, sizeof details->ErrorText);
    std::char_traits<char16_t>::copy(details->ErrorText, entry->text,
                                     std::min<size_t>(std::char_traits<char16_t>::length(entry->text), 1023));
    details->Severity = entry->severity;
}
