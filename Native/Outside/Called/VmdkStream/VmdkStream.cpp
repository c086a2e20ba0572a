// The exports of the VMDK writer library. Every export is a thin shell: it
// catches everything and turns it into a result code.
//
// Connections and open disks live in two process-wide tables; the values the
// callers hold are keys into them, so an unknown or stale value is refused
// (kVmdkInvalidArg), never followed.
#include "VmdkStream.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DataRoot.h"
#include "ExportGuard.h"
#include "Ini.h"
#include "NbdDisk.h"
#include "Text.h"
#include "VmdkDisk.h"

#define VMDK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const wchar_t* kDefaultServer = L"/usr/bin/qemu-nbd";

struct Connection {
    std::wstring host;
    bool direct = false;  // a snapshot id was given: write the files directly
};

struct OpenDisk {
    std::unique_ptr<vmdk::Disk> disk;
    bool nbd = false;
};

std::mutex g_lock;
VmdkStreamLogSink g_sink = nullptr;
bool g_initialized = false;
uintptr_t g_nextKey = 0x1000;
std::map<uintptr_t, std::shared_ptr<Connection>> g_connections;
std::map<uint64_t, std::shared_ptr<OpenDisk>> g_disks;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    VmdkStreamLogSink sink;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        sink = g_sink;
    }
    if (!sink) return;
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
}

std::wstring SettingsFile() { return plat::FromUtf8(plat::DataRoot()) + L"/VmdkStream.ini"; }

bool HostKnown(const std::wstring& host) {
    for (const std::wstring& section : plat::GetPrivateProfileSectionNames(SettingsFile()))
        if (plat::EqualsNoCase(section, host) && !plat::EqualsNoCase(section, L"VmdkStream")) return true;
    return false;
}

std::string ServerProgram() {
    return plat::ToUtf8(plat::GetPrivateProfileString(L"VmdkStream", L"QemuNbd", kDefaultServer, SettingsFile()));
}

// "[datastore] folder/disk.vmdk" of a host to a host path; kVmdkInvalidArg
// for a malformed URL or a path that would leave the datastore.
uint32_t ResolveUrl(const std::wstring& host, const std::string& url, std::string* path, std::string* folder) {
    if (url.size() < 4 || url[0] != '[') return kVmdkInvalidArg;
    const size_t close = url.find(']');
    if (close == std::string::npos || close == 1) return kVmdkInvalidArg;
    const std::string datastore = url.substr(1, close - 1);
    size_t rel = close + 1;
    while (rel < url.size() && url[rel] == ' ') ++rel;
    const std::string relative = url.substr(rel);
    if (relative.empty()) return kVmdkInvalidArg;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t end = relative.find('/', pos);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(pos, end - pos);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return kVmdkInvalidArg;
        pos = end + 1;
    }
    const std::wstring root = plat::GetPrivateProfileString(host, plat::FromUtf8(datastore), L"", SettingsFile());
    if (root.empty() || root[0] != L'/') return kVmdkNotFound;
    std::string base = plat::ToUtf8(root);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    *path = base + "/" + relative;
    *folder = path->substr(0, path->find_last_of('/'));
    return kVmdkOk;
}

std::shared_ptr<Connection> FindConnection(void* connection) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_connections.find(reinterpret_cast<uintptr_t>(connection));
    return it == g_connections.end() ? nullptr : it->second;
}

std::shared_ptr<OpenDisk> FindDisk(uint64_t handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_disks.find(handle);
    return it == g_disks.end() ? nullptr : it->second;
}

bool Initialized() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_initialized;
}

wchar_t* NewText(const std::wstring& text) {
    auto* out = new (std::nothrow) wchar_t[text.size() + 1];
    if (out) std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

const wchar_t* ErrorText(uint32_t code) {
    switch (code) {
        case kVmdkOk:
            return L"The operation was successful";
        case kVmdkFail:
            return L"Unknown error";
        case kVmdkNoMemory:
            return L"Memory allocation failed. Out of memory";
        case kVmdkInvalidArg:
            return L"One of the parameters was invalid";
        case kVmdkNotFound:
            return L"The host, datastore or disk could not be found";
        case kVmdkNotInitialized:
            return L"The library was not initialized";
        case kVmdkNotSupported:
            return L"The operation is not supported for this kind of disk";
        case kVmdkOutOfRange:
            return L"The sectors lie beyond the end of the disk";
        case kVmdkAlreadyExists:
            return L"The disk already exists";
        case kVmdkCorrupt:
            return L"The disk's metadata is damaged";
        case kVmdkFileAccess:
            return L"The disk could not be opened for writing";
        default:
            return nullptr;
    }
}

}  // namespace

VMDK_EXPORT uint64_t RAVEVeLib_Init(VmdkStreamLogSink sink) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t {
                                 std::lock_guard<std::mutex> hold(g_lock);
                                 g_sink = sink;
                                 g_initialized = true;
                                 return kVmdkOk;
                             });
}

VMDK_EXPORT uint64_t RAVEVeLib_Exit(uint32_t) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t {
                                 std::lock_guard<std::mutex> hold(g_lock);
                                 g_initialized = false;
                                 return kVmdkOk;
                             });
}

VMDK_EXPORT uint64_t RAVEVe_Connect(const char* vmMoref, const char* host, const char* user, const char* password,
                                    int32_t port, const char* snapshotId, uint32_t flags, void** connection) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t {
                                 if (connection) *connection = nullptr;
                                 if (!Initialized()) return kVmdkNotInitialized;
                                 if (!host || !*host || !connection) return kVmdkInvalidArg;
                                 auto c = std::make_shared<Connection>();
                                 c->host = plat::FromUtf8(host);
                                 c->direct = snapshotId && *snapshotId;
                                 if (!HostKnown(c->host)) {
                                     Log("VmdkStream: host %s is not known\n", host);
                                     return kVmdkNotFound;
                                 }
                                 std::lock_guard<std::mutex> hold(g_lock);
                                 const uintptr_t key = g_nextKey++;
                                 g_connections[key] = c;
                                 *connection = reinterpret_cast<void*>(key);
                                 return kVmdkOk;
                             });
}

VMDK_EXPORT uint64_t RAVEVe_DisConnect(void* connection) {
    return plat::GuardExport(
        plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail}, [&]() -> uint64_t {
            std::lock_guard<std::mutex> hold(g_lock);
            return g_connections.erase(reinterpret_cast<uintptr_t>(connection)) ? kVmdkOk : kVmdkInvalidArg;
        });
}

VMDK_EXPORT uint64_t RAVEVe_Cleanup(const char*, const char* host, const char*, const char*, int32_t) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t { return host && *host ? kVmdkOk : kVmdkInvalidArg; });
}

VMDK_EXPORT uint64_t RAVEVe_CreateVMDKFileA(void* connection, const char* diskUrl, uint64_t capacitySectors,
                                            uint32_t kind) {
    return plat::GuardExport(
        plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail}, [&]() -> uint64_t {
            auto c = FindConnection(connection);
            if (!c || !diskUrl || (kind != kVmdkThin && kind != kVmdkThick)) return kVmdkInvalidArg;
            std::string path, folder;
            if (uint32_t rc = ResolveUrl(c->host, diskUrl, &path, &folder)) return rc;
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            const uint32_t rc = vmdk::CreateDisk(path, capacitySectors, kind == kVmdkThick);
            Log("VmdkStream: create %s (%llu sectors, %s): %u\n", diskUrl,
                static_cast<unsigned long long>(capacitySectors), kind == kVmdkThick ? "thick" : "thin", rc);
            return rc;
        });
}

VMDK_EXPORT uint64_t OpenVMDKFileA(void* connection, const char* diskUrl, uint64_t* handle) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t {
                                 if (handle) *handle = kVmdkNoHandle;
                                 auto c = FindConnection(connection);
                                 if (!c || !diskUrl || !handle) return kVmdkInvalidArg;
                                 std::string path, folder;
                                 if (uint32_t rc = ResolveUrl(c->host, diskUrl, &path, &folder)) return rc;
                                 auto open = std::make_shared<OpenDisk>();
                                 // The disk is checked here in either transport, so both refuse the same disks.
                                 if (uint32_t rc = vmdk::OpenDisk(path, &open->disk)) {
                                     Log("VmdkStream: cannot open %s: %u\n", diskUrl, rc);
                                     return rc;
                                 }
                                 if (!c->direct) {
                                     open->disk.reset();
                                     open->nbd = true;
                                     if (uint32_t rc = vmdk::OpenNbdDisk(ServerProgram(), path, &open->disk)) {
                                         Log("VmdkStream: cannot serve %s over NBD: %u\n", diskUrl, rc);
                                         return rc;
                                     }
                                 }
                                 std::lock_guard<std::mutex> hold(g_lock);
                                 const uint64_t key = g_nextKey++;
                                 g_disks[key] = open;
                                 *handle = key;
                                 return kVmdkOk;
                             });
}

VMDK_EXPORT uint64_t RAVEVe_GetTransportUsedforDisk(uint64_t handle, wchar_t** transport) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t {
                                 if (transport) *transport = nullptr;
                                 auto d = FindDisk(handle);
                                 if (!d || !transport) return kVmdkInvalidArg;
                                 *transport = NewText(d->nbd ? L"nbd" : L"hotadd");
                                 return *transport ? kVmdkOk : kVmdkNoMemory;
                             });
}

VMDK_EXPORT uint64_t WriteVMDKSectors(uint64_t handle, uint64_t startSector, uint64_t count, const void* data) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<uint64_t>{kVmdkNoMemory, kVmdkFail},
                             [&]() -> uint64_t {
                                 auto d = FindDisk(handle);
                                 if (!d || (!data && count)) return kVmdkInvalidArg;
                                 const uint64_t capacity = d->disk->CapacitySectors();
                                 if (startSector > capacity || count > capacity - startSector) return kVmdkOutOfRange;
                                 if (count == 0) return kVmdkOk;
                                 return d->disk->Write(startSector, count, data);
                             });
}

VMDK_EXPORT uint64_t CloseVMDKFile(uint64_t handle) {
    return plat::GuardExport(plat::kSilentExports, kVmdkFail, [&]() -> uint64_t {
        std::shared_ptr<OpenDisk> d;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            auto it = g_disks.find(handle);
            if (it == g_disks.end()) return kVmdkInvalidArg;
            d = std::move(it->second);
            g_disks.erase(it);
        }
        const uint32_t rc = d->disk->Flush();
        d.reset();
        return rc;
    });
}

VMDK_EXPORT wchar_t* RAVEVe_GetErrorStringW(uint64_t error) {
    return plat::GuardExport(plat::kSilentExports, nullptr, [&]() -> wchar_t* {
        const uint32_t code = static_cast<uint32_t>(error & 0xFFFF);
        const wchar_t* text = ErrorText(code);
        return NewText(text ? std::wstring(text) : plat::Format(L"Unknown error %u", code));
    });
}

VMDK_EXPORT void RAVEVe_FreeErrorStringW(wchar_t* text) {
    plat::GuardVoid(plat::kSilentExports, [&] { delete[] text; });
}
