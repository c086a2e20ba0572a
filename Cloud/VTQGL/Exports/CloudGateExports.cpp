// The exported functions: each is a thin shell that makes the checks of its
// own, finds the library object (-777 without one), copies its arguments into
// the library's types, calls the library method and copies the results out.
// Each is one guard call: nothing thrown leaves a function, an exception
// gives -555.
#include "CloudGateExports.h"

#include <cstring>
#include <list>

#include "CloudObject/CloudProviderRecord.h"
#include "ExportGuard.h"
#include "Library/CloudLibrary.h"
#include "Log/GLLog.h"
#include "Providers/ProviderStore.h"
#include "Text.h"

namespace {

// An exception that escaped an export, in the library's log while the
// library is up.
void LogEscape(const plat::ExportEscape& escape) {
    if (!GetLibrary()) return;
    CGLLog::Instance()->Log(plat::FromUtf8(escape.exportName) + L": unexpected exception: " +
                            plat::FromUtf8(escape.What()));
}

// How the exports fail: an escape gives kCloudUnexpected.
constexpr plat::ExportShell kCloudGateExports{&LogEscape};

// Runs call(library) when the library object exists.
template <class Call>
int32_t WithLibrary(Call call) {
    std::shared_ptr<QorCloudLibrary> library = GetLibrary();
    if (!library) return kCloudNotInitialised;
    GateCall life(library->LifeGate());
    if (!life.Open()) return kCloudNotInitialised;
    return call(*library);
}

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

wchar_t* NewString(const std::wstring& text) {
    auto* copy = new wchar_t[text.size() + 1];
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A name list for the caller: an array of new strings.
int32_t HandOutList(const std::list<std::wstring>& names, wchar_t*** list, int32_t* count) {
    auto** array = new wchar_t*[names.size() ? names.size() : 1];
    size_t i = 0;
    try {
        for (const std::wstring& name : names) array[i++] = NewString(name);
    } catch (...) {
        while (i > 0) delete[] array[--i];
        delete[] array;
        throw;
    }
    *list = array;
    *count = static_cast<int32_t>(names.size());
    return 0;
}

}  // namespace

extern "C" {

int32_t InitVTQ(int32_t* libraryHandle, const wchar_t* folder) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected,
                             [&]() -> int32_t { return LibraryInit(libraryHandle, Text(folder), nullptr, false); });
}

int32_t InitVTQEx(int32_t* libraryHandle, const wchar_t* folder, const CloudInitParams* params) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected,
                             [&]() -> int32_t { return LibraryInit(libraryHandle, Text(folder), params, true); });
}

int32_t DeInitVTQ(int32_t /*libraryHandle*/) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t { return LibraryDeInit(); });
}

int32_t UpgradeVTQSettings() {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        return WithLibrary([&](QorCloudLibrary& library) { return library.UpgradeVTQSettings(); });
    });
}

void CloudGetErrorDetails(CloudErrorDetails* details) {
    plat::GuardVoid(kCloudGateExports, [&] {
        if (!details) return;
        (void)WithLibrary([&](QorCloudLibrary& library) {
            library.GetErrorDetails(details);
            return 0;
        });
    });
}

int32_t VTQReleaseStringList(wchar_t*** list, int32_t count) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!list || !*list) return 0;
        for (int32_t i = 0; i < count; ++i) delete[](*list)[i];
        delete[] * list;
        return 0;
    });
}

int32_t VTQReleaseStringMemory(wchar_t* text) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        delete[] text;
        return 0;
    });
}

int32_t CloudListItems(int32_t, void*, void*, void*) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected,
                             [&]() -> int32_t { return WithLibrary([&](QorCloudLibrary&) { return 408; }); });
}

// ---- Sessions ----

int32_t BeginCloudSession(int32_t, const wchar_t* providerToken, GUID* sessionId) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken || !sessionId) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            GUID id{};
            int32_t rc = library.BeginCloudSession(providerToken, &id);
            if (rc == 0) *sessionId = id;
            return rc;
        });
    });
}

int32_t EndCloudSession(int32_t, const GUID* sessionId) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary([&](QorCloudLibrary& library) { return library.EndCloudSession(GUID(*sessionId)); });
    });
}

int32_t CloudSetVTQParams(int32_t, const GUID* sessionId, const CloudSessionParams* params) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!params) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) { return library.SetVTQParams(GUID(*sessionId), params); });
    });
}

int32_t CloudSetThrottleSpeed(int32_t, const GUID* sessionId, const CloudThrottleSpeed* speed) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary([&](QorCloudLibrary& library) { return library.SetThrottleSpeed(GUID(*sessionId), speed); });
    });
}

// ---- Files ----

int32_t CloudCreateFile(int32_t, const GUID* sessionId, const wchar_t* path, CloudFileParams* params,
                        int32_t* fileHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!params || !fileHandle) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.CreateFile(GUID(*sessionId), Text(path), params, fileHandle);
        });
    });
}

int32_t CloudOpenFile(int32_t, const GUID* sessionId, const wchar_t* path, CloudFileParams* params,
                      int32_t* fileHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!params || !fileHandle) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.OpenFile(GUID(*sessionId), Text(path), params, fileHandle);
        });
    });
}

int32_t CloudReadFile(int32_t handle, const GUID* sessionId, int32_t fileHandle, void* buffer, uint64_t bytesToRead,
                      uint64_t* bytesRead) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!bytesRead || (!buffer && bytesToRead)) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.ReadFile(GUID(*sessionId), fileHandle, buffer, bytesToRead, bytesRead, nullptr);
        });
    });
}

int32_t CloudReadFileEx(int32_t, const GUID* sessionId, int32_t fileHandle, void* buffer, uint64_t bytesToRead,
                        uint64_t* bytesRead, int32_t* readStatus) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!bytesRead || !readStatus || (!buffer && bytesToRead)) return kCloudInternal;
        *readStatus = 0;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.ReadFile(GUID(*sessionId), fileHandle, buffer, bytesToRead, bytesRead, readStatus);
        });
    });
}

int32_t CloudWriteFile(int32_t, const GUID* sessionId, int32_t fileHandle, const void* buffer, uint64_t bytesToWrite,
                       void*, uint64_t* bytesWritten) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!bytesWritten || (!buffer && bytesToWrite)) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.WriteFile(GUID(*sessionId), fileHandle, buffer, bytesToWrite, bytesWritten, nullptr);
        });
    });
}

int32_t CloudWriteFileEx(int32_t, const GUID* sessionId, int32_t fileHandle, const void* buffer, uint64_t bytesToWrite,
                         void*, uint64_t* bytesWritten, int32_t* writeStatus) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!bytesWritten || !writeStatus || (!buffer && bytesToWrite)) return kCloudInternal;
        writeStatus[0] = writeStatus[1] = 0;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.WriteFile(GUID(*sessionId), fileHandle, buffer, bytesToWrite, bytesWritten, writeStatus);
        });
    });
}

int32_t CloudSetFilePointer(int32_t, const GUID* sessionId, int32_t fileHandle, const CloudFileParams* params) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!params) return kCloudInternal;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.SetFilePointer(GUID(*sessionId), fileHandle, params); });
    });
}

int32_t CloudFlushFile(int32_t, const GUID* sessionId, int32_t fileHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary([&](QorCloudLibrary& library) { return library.FlushFile(GUID(*sessionId), fileHandle); });
    });
}

int32_t CloudStageAndFlush(int32_t, const GUID* sessionId, int32_t stage, int32_t* staging) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        int32_t none = 0;
        if (!staging) staging = &none;
        *staging = 0;
        if (!sessionId) return kCloudBadSession;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.StageAndFlush(GUID(*sessionId), stage, staging); });
    });
}

int32_t CloudCloseFile(int32_t, const GUID* sessionId, int32_t fileHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary([&](QorCloudLibrary& library) { return library.CloseFile(GUID(*sessionId), fileHandle); });
    });
}

int32_t CloudFileInfo(int32_t, const GUID* sessionId, const wchar_t* path, CloudFileParams* params) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!params) return kCloudInternal;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.FileInfo(GUID(*sessionId), Text(path), params); });
    });
}

int32_t CloudDeleteFile(int32_t, const GUID* sessionId, const wchar_t* path) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.DeleteFile(GUID(*sessionId), Text(path), false, 0); });
    });
}

int32_t CloudDeleteFileEx(int32_t, const GUID* sessionId, const wchar_t* path, int32_t queue) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.DeleteFile(GUID(*sessionId), Text(path), true, queue); });
    });
}

// ---- Directories and finds ----

int32_t CloudCreateDirectory(int32_t, const GUID* sessionId, const wchar_t* path) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.CreateDirectory(GUID(*sessionId), Text(path)); });
    });
}

int32_t CloudRemoveDirectory(int32_t, const GUID* sessionId, const wchar_t* path, int32_t recursive) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.RemoveDirectory(GUID(*sessionId), Text(path), recursive); });
    });
}

int32_t CloudSetCurrentDirectory(int32_t, const GUID* sessionId, const wchar_t* path) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.SetCurrentDirectory(GUID(*sessionId), Text(path)); });
    });
}

int32_t CloudGetCurrentDirectory(int32_t, const GUID* sessionId, wchar_t** path) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!path) return 0;
        *path = nullptr;
        if (!sessionId) return kCloudBadSession;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::wstring current;
            int32_t rc = library.GetCurrentDirectory(GUID(*sessionId), &current);
            if (rc == 0) *path = NewString(current);
            return rc;
        });
    });
}

int32_t CloudFindFirstFile(int32_t, const GUID* sessionId, const wchar_t* pattern, GUID* findHandle,
                           CloudFindEntry* entry) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!findHandle || !entry) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.FindFirstFile(GUID(*sessionId), Text(pattern), findHandle, entry);
        });
    });
}

int32_t CloudFindNextFile(int32_t, const GUID* sessionId, const GUID* findHandle, CloudFindEntry* entry) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!findHandle || !entry) return kCloudInternal;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.FindNextFile(GUID(*sessionId), GUID(*findHandle), entry); });
    });
}

int32_t CloudFindCloseFile(int32_t, const GUID* sessionId, const GUID* findHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!findHandle) return kCloudInternal;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.FindCloseFile(GUID(*sessionId), GUID(*findHandle)); });
    });
}

int32_t CloudDirectoryStatistics(int32_t, const GUID* sessionId, const wchar_t* path, int32_t recursive,
                                 CloudDirStatistics* statistics) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!statistics) return kCloudInternal;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.DirectoryStatistics(GUID(*sessionId), Text(path), recursive, statistics);
        });
    });
}

// ---- Providers and accounts ----

int32_t AddCloudProvider(int32_t, const GUID*, const CloudProviderInfo* info, BOOL verify, const wchar_t* requesterId,
                         const wchar_t* providerToken) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken || !info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.AddCloudProvider(*info, verify, Text(requesterId), providerToken);
        });
    });
}

int32_t UpdateCloudProvider(int32_t, const wchar_t* providerToken, const CloudProviderInfo* info, BOOL verify) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken || !info) return kCloudBadToken;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.UpdateCloudProvider(providerToken, *info, verify); });
    });
}

int32_t RemoveCloudProvider(int32_t, const wchar_t* providerToken) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) { return library.RemoveCloudProvider(providerToken); });
    });
}

int32_t CloudEnumProviderFirst(int32_t, const GUID*, CloudProviderInfo* info, wchar_t** providerToken,
                               GUID* enumHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken) return 0;
        *providerToken = nullptr;
        if (!info || !enumHandle) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::wstring token;
            GUID handle{};
            int32_t rc = library.EnumProviderFirst(info, &token, &handle);
            if (rc == 0) {
                *providerToken = NewString(token);
                *enumHandle = handle;
            }
            return rc;
        });
    });
}

int32_t CloudEnumProviderNext(int32_t, const GUID*, const GUID* enumHandle, CloudProviderInfo* info,
                              wchar_t** providerToken) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken) return 0;
        *providerToken = nullptr;
        if (!info || !enumHandle) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::wstring token;
            int32_t rc = library.EnumProviderNext(GUID(*enumHandle), info, &token);
            if (rc == 0) *providerToken = NewString(token);
            return rc;
        });
    });
}

int32_t CloudEnumProviderClose(int32_t, const GUID*, const GUID* enumHandle) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!enumHandle) return 3;
        return WithLibrary([&](QorCloudLibrary& library) { return library.EnumProviderClose(GUID(*enumHandle)); });
    });
}

int32_t CloudCheckConnectivity(int32_t, const wchar_t* providerToken) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) { return library.CheckConnectivity(providerToken); });
    });
}

int32_t CloudCheckAccessRights(int32_t, const GUID* sessionId, int32_t* accessRights) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!sessionId) return kCloudBadSession;
        if (!accessRights) return kCloudInternal;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.CheckAccessRights(GUID(*sessionId), accessRights); });
    });
}

int32_t CloudGetUniqueAccountName(int32_t, const wchar_t* providerToken, wchar_t** name) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken || !name) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::wstring account;
            int32_t rc = library.GetUniqueAccountName(providerToken, &account);
            *name = NewString(account);
            return rc;
        });
    });
}

int32_t CloudGetProviderStat(int32_t, const wchar_t* providerToken, int32_t statKind, CloudProviderStat* stat) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken || !stat) return kCloudBadToken;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.GetProviderStat(providerToken, statKind, stat); });
    });
}

int32_t CloudGetDefaultChunkSizeByVendorType(int32_t, int32_t vendorType, uint64_t* defaultSize) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!defaultSize) return kCloudBadToken;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.GetDefaultChunkSizeByVendorType(vendorType, defaultSize); });
    });
}

int32_t CloudGetDefaultChunkSizeByProviderToken(int32_t, const wchar_t* providerToken, uint64_t* defaultSize) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!providerToken || !defaultSize) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            return library.GetDefaultChunkSizeByProviderToken(providerToken, defaultSize);
        });
    });
}

int32_t CloudGetSupportedProviderList(int32_t, const GUID*, CloudSupportedProvider** list, int32_t* count) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!list || !count) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) { return library.GetSupportedProviderList(list, count); });
    });
}

int32_t CloudReleaseSupportedProviderList(CloudSupportedProvider* list, int32_t) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        return WithLibrary([&](QorCloudLibrary&) {
            delete[] list;
            return 0;
        });
    });
}

int32_t CloudGetProviderInformation(int32_t, const GUID*, int32_t vendorType, char16_t* baseUrl) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!baseUrl) return kCloudBadToken;
        return WithLibrary(
            [&](QorCloudLibrary& library) { return library.GetProviderInformation(vendorType, baseUrl); });
    });
}

int32_t VTQGetProxyDetails(int32_t, void*, CloudProxyInfo* info) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudUnexpected;
        return WithLibrary([&](QorCloudLibrary& library) { return library.GetProxyDetails(info); });
    });
}

int32_t VTQSetProxyDetails(int32_t, void*, const CloudProxyInfo* info) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudUnexpected;
        return WithLibrary([&](QorCloudLibrary& library) { return library.SetProxyDetails(info); });
    });
}

// ---- Containers and regions ----

int32_t CloudListContainers(int32_t, const GUID*, const CloudProviderInfo* info, wchar_t*** names, int32_t* count) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info || !names || !count) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::list<std::wstring> list;
            int32_t rc = library.ListContainers(*info, &list);
            if (rc == 0) HandOutList(list, names, count);
            return rc;
        });
    });
}

int32_t CloudIsValidContainer(int32_t, const GUID*, const CloudProviderInfo* info, int32_t* isValid) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info || !isValid) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) { return library.IsValidContainer(*info, isValid); });
    });
}

int32_t CloudListRegions(int32_t, const GUID*, const CloudProviderInfo* info, wchar_t*** names, int32_t* count) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info || !names || !count) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::list<std::wstring> list;
            int32_t rc = library.ListRegions(*info, &list);
            if (rc == 0) HandOutList(list, names, count);
            return rc;
        });
    });
}

int32_t CloudGetRegionForBucket(int32_t, const CloudProviderInfo* info, wchar_t** region) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info || !region) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::wstring text;
            int32_t rc = library.GetRegionForBucket(*info, &text);
            // Handed out whatever the result: empty when the call failed.
            *region = NewString(text);
            return rc;
        });
    });
}

int32_t CloudGetContainerName(int32_t, const GUID*, CloudProviderInfo* info, char16_t* containerName) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            CCloudProviderRecord record;
            std::wstring name;
            int32_t rc = library.GetContainerName(*info, &record, &name);
            if (containerName) plat::ToU16Field(rc == 0 ? name : std::wstring(), containerName, 2048);
            ToProviderInfo(record, info);
            return rc;
        });
    });
}

int32_t CloudListMachineName(int32_t, const GUID*, const CloudProviderInfo* info, wchar_t*** names, int32_t* count) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::list<std::wstring> list;
            int32_t rc = library.ListMachineNames(*info, &list);
            if (rc == 0 && names && count) HandOutList(list, names, count);
            return rc;
        });
    });
}

int32_t CloudGetVAZizozStorageKey(int32_t, const GUID*, CloudProviderInfo* info, const wchar_t* keyParam1,
                                  const wchar_t* keyParam2) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            CCloudProviderRecord record;
            int32_t rc = library.GetStorageKey(*info, &record, Text(keyParam1), Text(keyParam2));
            ToProviderInfo(record, info);
            return rc;
        });
    });
}

int32_t CloudGetVAZizozArchiveSet(int32_t, const GUID*, const CloudProviderInfo* info, wchar_t*** names,
                                  int32_t* count) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::list<std::wstring> list;
            int32_t rc = library.GetArchiveSet(*info, &list);
            if (rc == 0 && names && count) HandOutList(list, names, count);
            return rc;
        });
    });
}

int32_t CloudGetUserInfoFromVAZizoz(int32_t, const GUID*, const CloudProviderInfo* info, CloudUserInfo* userInfo) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            CloudAccountInfo account;
            bool filled = false;
            int32_t rc = library.GetUserInfo(*info, &account, &filled);
            if (filled && userInfo) {
                plat::ToU16Field(account.accountIndentity.substr(0, 255), userInfo->accountIndentity, 256);
                plat::ToU16Field(account.accountType.substr(0, 255), userInfo->accountType, 256);
                plat::ToU16Field(account.displayName.substr(0, 255), userInfo->displayName, 256);
                plat::ToU16Field(account.emailAddress.substr(0, 255), userInfo->emailAddress, 256);
                userInfo->usedSizeInByteTotal = static_cast<uint64_t>(account.usedSizeInByteTotal);
                userInfo->remainedSizeInByteTotal = static_cast<uint64_t>(account.remainedSizeInByteTotal);
            }
            return rc;
        });
    });
}

int32_t CloudDeleteContainerFromVAZizoz(int32_t, const GUID*, const CloudProviderInfo* info) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) { return library.DeleteServiceContainer(*info); });
    });
}

int32_t CloudAddJobInfo(int32_t, const GUID*, const CloudProviderInfo* info, const CloudJobInfo* jobInfo) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info || !jobInfo) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) { return library.AddJobInfo(*info, *jobInfo); });
    });
}

int32_t CloudUpdateStorageKey(int32_t, const GUID*, const CloudProviderInfo* info, wchar_t** key) {
    return plat::GuardExport(kCloudGateExports, kCloudUnexpected, [&]() -> int32_t {
        if (!info) return kCloudBadToken;
        return WithLibrary([&](QorCloudLibrary& library) {
            std::wstring text;
            int32_t rc = library.UpdateStorageKey(*info, &text);
            if (key) *key = NewString(rc == 0 ? text : std::wstring());
            return rc;
        });
    });
}

}  // extern "C"
