// CCloudObject: one provider account bound to the provider plug-in of its
// vendor type, and the whole-object transfers over it.
//
// The plug-in library is loaded by absolute path from the cloud home folder
// (the parent of the VTQ folder in CCloudGlobals): libS3Connector.so for
// vendor types 0 and 5, libAzureConnector.so for 1, 6 and 7,
// libIrmConnector.so for 2 (normally absent), libShareConnector.so for 4;
// other types have none. Its CreateInstance receives the VTQ folder and a
// cell holding the Java VM loader.
//
// Lifecycle: construct, Init (or OpenPlugin for the slots that need no
// account), use, ReleasePlugin, delete. Deleting does not release the plug-in.
// Slot 2 DeInit is sent at release exactly when slot 0 Init was called and
// returned.
//
// Every plug-in result passed on goes through MapPluginError.
//
// THREAD SAFETY: Init and ReleasePlugin run while no other thread uses the
// object; in between, several threads may call the plug-in through it at once
// (the plug-ins accept concurrent calls). Only the kept account name has a
// lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CloudPluginInterface.h"
#include "Module.h"

class CCloudErrorManagement;
class IProxySettingsSource;
struct CloudProxySettings;
struct CCloudProviderRecord;

// A proxy URL from a server text and a port text: "http://" put in front
// when the server names no scheme; the port added (before a path) only when
// the server names none; empty for an empty server.
std::wstring BuildProxyServerURL(const std::wstring& server, const std::wstring& port);
// The WPAD script URLs tried for the computer's DNS name (host.a.b.c:
// wpad.a.b.c, wpad.b.c; a name without a dot: wpad) and for one DHCP domain
// suffix (a.b.c: wpad.a.b.c, wpad.b.c). A single-label domain is never
// tried.
std::vector<std::wstring> WpadUrlsOfComputer(const std::wstring& fqdn);
std::vector<std::wstring> WpadUrlsOfSuffix(const std::wstring& suffix);
// The DhcpDomain of every network card's TCP/IP interface, in key order.
std::vector<std::wstring> GetDhcpDomainSuffixes();
// Settings of VTQConfig.ini that the initialisation document carries.
int GetNTFSCreationFlags();
int GetUseOldDecode();
int GetMaxPathForWalrus();
int GetDoNotverifyObjectForWalrus();
// The limits of a proxy auto-configuration script (seconds, MiB; section
// VTQ_CONFIG, keys ProxyScriptTimeLimit and ProxyScriptMemoryLimit): a script
// past either gives no proxy. Values below 1 give the default.
constexpr int kDefaultProxyScriptTimeLimit = 5;
constexpr int kDefaultProxyScriptMemoryLimit = 256;
int GetProxyScriptTimeLimit();
int GetProxyScriptMemoryLimit();

// Library codes the host produces itself.
constexpr int kCloudPluginMissing = 16;        // "Plugin library does not exist."
constexpr int kCloudObjectNotAvailable = 416;  // "Object not available."
constexpr int kCloudInternalFailure = 410;
constexpr int kCloudUnmappedPluginCode = 15;
constexpr int kCloudInitException = -555;

class CCloudObject {
public:
    // proxySource: where Init reads the proxy settings (the provider manager;
    // not owned; may be null until the account store exists).
    explicit CCloudObject(IProxySettingsSource* proxySource = nullptr);
    ~CCloudObject() = default;
    CCloudObject(const CCloudObject&) = delete;
    CCloudObject& operator=(const CCloudObject&) = delete;

    // Loads the plug-in of the vendor type and calls its Init with the
    // initialisation document: 0 when the object can be used; 16 when no
    // plug-in could be loaded; the mapped slot-0 code; -555 when slot 0 threw.
    int InitWithDocument(int vendorType, const std::wstring& document);
    // Builds the initialisation document of the account and binds the object
    // with it (InitWithDocument): the same codes.
    int Init(const CCloudProviderRecord& record);
    // The plug-in initialisation document of an account, with the proxies of
    // the settings when they are given (and the account uses a proxy): 0, or
    // 410.
    int BuildCloudVendorInitXML(const CCloudProviderRecord& record, const CloudProxySettings* proxy,
                                std::wstring* document);
    int BuildCloudVendorInitXML(const CCloudProviderRecord& record, std::wstring* document) {
        return BuildCloudVendorInitXML(record, nullptr, document);
    }
    // Adds <ProxyDetails> with the usable proxies of the settings as the last
    // child of <VendorName>; the document stays as it was when that fails. 0.
    int AddProxyDetails(const CloudProxySettings& proxy, const std::wstring& targetUrl, std::wstring* document);
    // Proxy discovery for a target URL: 0 and the proxy server when one was
    // found, else 1 or 2 (Cloud/VTQGL/CloudObject/ProxyDetection.cpp).
    int AutoDetectProxy(const std::wstring& targetUrl, std::wstring* proxyServer);
    int GetProxyFromScript(const std::wstring& targetUrl, const std::wstring& scriptUrl, std::wstring* proxyServer);
    // Loads the plug-in without initialising it: 0 or 16.
    int OpenPlugin(int vendorType);
    // The library file of a vendor type ("\libShareConnector.so", ...); null for none.
    static const wchar_t* PluginFileForVendor(int vendorType);
    ICloudPluginInterface* LoadPluginForVendor(int vendorType);
    // Loads the library at an absolute path and creates its plug-in object;
    // null when the library, its export or the object is missing.
    ICloudPluginInterface* LoadPlugin(const std::wstring& path);
    // The bound plug-in (not owned by the caller); null before loading.
    ICloudPluginInterface* GetPlugin() const { return m_plugin; }
    // DeInit when Init was called, then Release, then the library is unloaded. 0.
    int ReleasePlugin();

    static int MapPluginError(int pluginCode);

    // The provider's unique account name, asked once and kept (under its own
    // lock: the calls of a session's threads ask it at once).
    int GetUniqueAccountName(std::wstring* name);
    // Whether two records name the same cloud account (slot 39 on a plug-in
    // loaded with OpenPlugin): the mapped code, *same nonzero when they do.
    int IsSameAccount(const CCloudProviderRecord& a, const CCloudProviderRecord& b, int* same);
    // A temporary binding initialised with the record, then slot 32: Init's
    // code, or the mapped connectivity code.
    static int CheckProviderConnectivity(IProxySettingsSource* proxySource, const CCloudProviderRecord& record);
    // Deletes one object (slot 20); always 0.
    int DeleteObject(const std::wstring& name);

    // ---- Whole-object transfers ----

    // Stores the bytes as one whole object, replacing an object of that name;
    // 0 means that the whole object is stored under the name.
    int UploadCloudFile(const std::wstring& name, const void* data, uint32_t length);
    // Reads the whole object into a new buffer (the holder's; freed again on
    // failure) and its length into *size (when given): the bytes really read,
    // which a cut object shows as fewer than its stored size.
    int DownloadCloudFile(const std::wstring& name, std::unique_ptr<uint8_t[]>& holder, uint8_t* fromLocalCopy,
                          uint64_t* size);
    // The same with the account's error cache (may be null): when it keeps a
    // local copy of the object, the newer of the two is read; a local copy
    // that was used is dropped from the cache with its file (*fromLocalCopy 1).
    int DownloadCloudFile(const std::wstring& name, std::unique_ptr<uint8_t[]>& holder,
                          CCloudErrorManagement* errorCache, uint8_t* fromLocalCopy, uint64_t* size);
    // The download when the error cache keeps a local copy of the object
    // (written at localCopyTime): the cloud's object when it is newer, else
    // the local copy. *fromLocalCopy = 1 when the local copy was used; the
    // caller then drops the error-cache entry and its file.
    int DownloadPreferringLocalCopy(const std::wstring& name, std::unique_ptr<uint8_t[]>& holder, int64_t localCopyTime,
                                    const std::wstring& localCopyPath, uint8_t* fromLocalCopy, uint64_t* size);
    // A whole local file into a new buffer: 0; -1 no such file; -2 not opened; -5 failure.
    int ReadFromDisk(const std::wstring& path, std::unique_ptr<uint8_t[]>& holder, uint64_t* size = nullptr);
    int IsCloudObjectExist(const std::wstring& name, int* exists);
    // The bytes an object of that length takes in the store.
    int GetObjectActualSize(uint64_t flags, uint64_t length, uint64_t* actual);

    static constexpr const wchar_t* kSizeProperty = L"Size";
    static constexpr const wchar_t* kCreationTimeProperty = L"CreationTime";

private:
    void LogAlways(const std::wstring& text);
    void LogDetail(const std::wstring& text);
    // Slots 12 and 10 on an open handle: the "Size" property, then the whole object.
    int ReadOpenObject(const std::wstring& name, const std::wstring& handle, std::unique_ptr<uint8_t[]>& holder,
                       bool zeroSizeIsMissing, uint64_t* size);
    int UseLocalCopy(const std::wstring& path, std::unique_ptr<uint8_t[]>& holder, uint8_t* fromLocalCopy,
                     uint64_t* size);

    plat::Library m_module;
    ICloudPluginInterface* m_plugin = nullptr;
    bool m_initialised = false;
    std::mutex m_accountNameLock;
    std::wstring m_accountName;
    IProxySettingsSource* m_proxySource = nullptr;
};
