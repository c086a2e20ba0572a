#include "CloudObject.h"

#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Secret.h"

CCloudObject::CCloudObject(IProxySettingsSource* proxySource) : m_proxySource(proxySource) {}

// The library's log is looked up at each line: an object may outlive one log
// instance (the library reopens its log when it is initialised again).
void CCloudObject::LogAlways(const std::wstring& text) {
    if (CGLLog* log = CGLLog::Instance()) log->LogAlways(text);
}

void CCloudObject::LogDetail(const std::wstring& text) {
    if (CGLLog* log = CGLLog::Instance()) log->LogLevel3(text);
}

const wchar_t* CCloudObject::PluginFileForVendor(int vendorType) {
    switch (vendorType) {
        case kVendorAmazonS3:
        case kVendorWalrusS3:
            return L"\\libS3Connector.so";
        case kVendorAzure:
        case kVendorOwnService:
        case kVendorAzureVariant:
            return L"\\libAzureConnector.so";
        case kVendorIronMountain:
            return L"\\libIrmConnector.so";
        case kVendorFileSystem:
            return L"\\libShareConnector.so";
        default:
            return nullptr;
    }
}

ICloudPluginInterface* CCloudObject::LoadPluginForVendor(int vendorType) {
    const wchar_t* file = PluginFileForVendor(vendorType);
    if (!file) return nullptr;
    return LoadPlugin(plat::ParentPath(CCloudGlobals::GetInstance()->GetVTQFolder()) + file);
}

ICloudPluginInterface* CCloudObject::LoadPlugin(const std::wstring& path) {
    try {
        DWORD rc = plat::PathExists(path) ? m_module.Load(path) : ERROR_FILE_NOT_FOUND;
        if (rc != ERROR_SUCCESS) {
            LogAlways(L"Failed to load library" + path + L" LastError:" + std::to_wstring(rc));
            return nullptr;
        }
        auto create = reinterpret_cast<CreateInstanceFn>(m_module.GetProc(kCreateInstanceExport));
        if (!create) {
            m_module.Unload();
            return nullptr;
        }
        CJVMInitialization* cell = CCloudGlobals::GetInstance()->GetJavaVmLoader();
        std::wstring home = CCloudGlobals::GetInstance()->GetVTQFolder();
        ICloudPluginInterface* plugin = create(home, &cell);
        if (!plugin) m_module.Unload();
        return plugin;
    } catch (...) {
        m_module.Unload();
        return nullptr;
    }
}

int CCloudObject::InitWithDocument(int vendorType, const std::wstring& document) {
    m_plugin = LoadPluginForVendor(vendorType);
    if (!m_plugin) {
        LogAlways(L"Plugin Library not available");
        return kCloudPluginMissing;
    }
    try {
        int code = MapPluginError(m_plugin->Init(document));
        if (code != 0) LogAlways(L"CCloudObject::Init:" + std::to_wstring(code));
        m_initialised = true;
        return code;
    } catch (...) {
        LogAlways(L"Init:Exception");
        return kCloudInitException;
    }
}

int CCloudObject::OpenPlugin(int vendorType) {
    m_plugin = LoadPluginForVendor(vendorType);
    if (!m_plugin) {
        LogAlways(L"Plugin Library not available. VendorType:" + std::to_wstring(vendorType));
        return kCloudPluginMissing;
    }
    return 0;
}

int CCloudObject::ReleasePlugin() {
    if (m_plugin) {
        try {
            if (m_initialised) m_plugin->DeInit();
            m_plugin->Release();
        } catch (...) {
            LogAlways(L"ReleasePlugin:Exception");
        }
        m_plugin = nullptr;
        m_initialised = false;
    }
    m_module.Unload();
    return 0;
}

int CCloudObject::MapPluginError(int pluginCode) {
    switch (pluginCode) {
        case 0:
            return 0;
        case 3:
        case 7:
            return 416;
        case 15:
            return 406;
        case 16:
            return 409;
        case 18:
            return 404;
        case 25:
        case 28:
        case 30:
            return 407;
        case 26:
            return 405;
        case 27:
            return 408;
        case 32:
            return 426;
        case 34:
            return 419;
        case 35:
            return 26;
        case 37:
            return 412;
        case 38:
            return 415;
        case 39:
            return 417;
        case 42:
            return 420;
        case 43:
            return 421;
        case 44:
            return 427;
        case 45:
            return 428;
        case 46:
            return 429;
        case 601:
        case 602:
        case 603:
        case 604:
        case 605:
        case 606:
            return pluginCode;
        default:
            return kCloudUnmappedPluginCode;
    }
}

int CCloudObject::GetUniqueAccountName(std::wstring* name) {
    std::lock_guard<std::mutex> hold(m_accountNameLock);
    int code = 0;
    if (m_accountName.empty()) {
        if (!m_plugin) return kCloudPluginMissing;
        try {
            code = MapPluginError(m_plugin->GetUniqueAccountName(&m_accountName));
        } catch (...) {
            code = kCloudInternalFailure;
        }
        if (code != 0) m_accountName.clear();
    }
    *name = m_accountName;
    return code;
}

int CCloudObject::DeleteObject(const std::wstring& name) {
    if (!m_plugin) return 0;
    try {
        m_plugin->DeleteObjectByHandle(std::wstring(name));
    } catch (...) {
        LogAlways(L"DeleteObject:Exception");
    }
    return 0;
}

int CCloudObject::IsSameAccount(const CCloudProviderRecord& a, const CCloudProviderRecord& b, int* same) {
    *same = 0;
    if (!m_plugin) return kCloudPluginMissing;
    std::wstring first, second;
    BuildCloudVendorInitXML(a, &first);
    BuildCloudVendorInitXML(b, &second);
    int rc = MapPluginError(m_plugin->IsSameAccount(first, second, same));
    plat::WipeSecret(first);
    plat::WipeSecret(second);
    return rc;
}

int CCloudObject::CheckProviderConnectivity(IProxySettingsSource* proxySource, const CCloudProviderRecord& record) {
    auto object = std::make_unique<CCloudObject>(proxySource);
    int rc = object->Init(record);
    if (rc == 0) {
        try {
            rc = MapPluginError(object->GetPlugin()->CheckConnectivity());
        } catch (...) {
            rc = kCloudInternalFailure;
        }
    }
    object->ReleasePlugin();
    return rc;
}
