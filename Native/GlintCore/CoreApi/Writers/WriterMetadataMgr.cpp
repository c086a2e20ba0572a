#include "WriterMetadataMgr.h"

#include <cwchar>

#include "CoreApiMain.h"
#include "CoreApiWriters.h"
#include "Files.h"
#include "Frame/InstallPath.h"
#include "LogLevels.h"
#include "Support/BrowseSupport.h"
#include "Text.h"
#include "Writers/ExcludedItems.h"

namespace nsWriterMetadataManager {

namespace {

using namespace plat::vss;

CModuleLog& Log() { return coreapi::ApiLog(); }

DWORD Failed(const wchar_t* call, HRESULT hr) {
    Log().Log(kLogError, static_cast<DWORD>(hr), L"%s return 0x%08x", call, static_cast<unsigned>(hr));
    return static_cast<DWORD>(hr);
}

VSS_ID IdOf(const wchar_t* text) {
    std::wstring copy = text;
    return GuidFromText(copy);
}

}  // namespace

// ---- Mutex guard ----------------------------------------------------------------------------------

CMutexGuard::CMutexGuard(const wchar_t* name) {
    constexpr const wchar_t* kFn = L"nsWriterMetadataManager::CMutexGuard::CMutexGuard";
    bool existed = false;
    const DWORD rc = mutex_.Open(name, &existed);
    if (rc) {
        Log().Log(kLogError, rc, L"[%s] Failed to create mutex %s.", kFn, name);
    } else if (existed) {
        Log().Log(kLogVerbose, 0, L"[%s] Open exist mutex %s, lasterr=%u", kFn, name, 183u);
    } else {
        Log().Log(kLogVerbose, 0, L"[%s] Create mutex %s, lasterr=%u", kFn, name, 0u);
    }
}

CMutexGuard::~CMutexGuard() {
    if (acquired) Release();
}

DWORD CMutexGuard::Acquire() {
    constexpr const wchar_t* kFn = L"nsWriterMetadataManager::CMutexGuard::Acquire";
    Log().Log(kLogVerbose, 0, L"[%s] Acquire mutex begin.", kFn);
    const DWORD rc = mutex_.Wait();
    if (rc == WAIT_ABANDONED) {
        // The previous owner died holding it: the cache may be half written,
        // but the mutex is ours now and is released like any other.
        acquired = true;
        Log().Log(kLogWarning, rc, L"[%s] Acquired an abandoned mutex.", kFn);
    } else if (rc != 0) {
        Log().Log(kLogError, rc, L"[%s] Failed to acquire mutex.", kFn);
    } else {
        acquired = true;
    }
    Log().Log(kLogVerbose, 0, L"[%s] Acquire mutex end, RC=%u.", kFn, rc);
    return rc == WAIT_ABANDONED ? 0 : rc;
}

DWORD CMutexGuard::Release() {
    constexpr const wchar_t* kFn = L"nsWriterMetadataManager::CMutexGuard::Release";
    Log().Log(kLogVerbose, 0, L"[%s] Release mutex begin.", kFn);
    if (!mutex_.Release()) {
        const DWORD error = ::GetLastError();
        Log().Log(kLogError, error, L"[%s] Failed to release mutex.", kFn);
        return error;
    }
    acquired = false;
    return 0;
}

// ---- Manager --------------------------------------------------------------------------------------

CWriterMetadataMgr::CWriterMetadataMgr() {
    DWORD flags = 0;
    if (ReadSaveBrowseInfo(&flags) == 0) browseFlags = flags;
    std::wstring install;
    const DWORD rc = coreapi::ReadInstallFolder(&install, 260);
    if (rc) {
        Log().Log(kLogError, rc, L"[%s] Failed to get Nox installation path.",
                  L"nsWriterMetadataManager::CWriterMetadataMgr::CWriterMetadataMgr");
        configPath = L".\\WMConfig.xml";
    } else {
        configPath = install + L"\\Configuration\\WMConfig.xml";
    }
    (void)ReadMetadataFile();
}

DWORD CWriterMetadataMgr::ReadMetadataFile() {
    if (!plat::PathExists(configPath)) return 0;
    CMutexGuard guard(kGatherMutex);
    const DWORD wait = guard.HasHandle() ? guard.Acquire() : static_cast<DWORD>(E_INVALIDARG);
    if (!guard.acquired)
        Log().Log(kLogWarning, wait, L"[%s] Failed to get mutex: %s",
                  L"nsWriterMetadataManager::CWriterMetadataMgr::ReadMetadataFile", kGatherMutex);
    CWMConfigParser parser(configPath.c_str(), XMLFILE_LOAD | XMLFILE_FROM_FILE);
    parser.Read(config);
    return 0;
}

HRESULT CWriterMetadataMgr::EnableSpecifiedWriters(VssBackupComponents* backup) {
    if (!backup) return E_INVALIDARG;
    const VSS_ID ids[] = {IdOf(kSqlServerWriterId), IdOf(kExchangeWriterClassId)};
    return backup->EnableWriterClasses(ids, 2);
}

DWORD CWriterMetadataMgr::GenerateMetadataFile(bool force) {
    CMutexGuard guard(kGatherMutex);
    if (guard.HasHandle()) guard.Acquire();
    if (guard.acquired && !force && plat::PathExists(configPath)) return 0;

    Log().Log(kLogVerbose, 0, L"Call GatherWriterMetadata to generate writer metadata file for browse");
    config.items.clear();
    const bool xp = IsWindowsXp();
    const DWORD start = GetTickCount();

    std::unique_ptr<VssBackupComponents> backup;
    HRESULT hr = CreateVssBackupComponents(&backup);
    if (FAILED(hr)) return Failed(L"CreateVssBackupComponents(&pVssBackupComponent)", hr);
    if (FAILED(hr = backup->InitializeForBackup())) return Failed(L"pVssBackupComponent->InitializeForBackup()", hr);
    if (FAILED(hr = backup->SetBackupState(true, true, VSS_BT_FULL, false)))
        return Failed(L"pVssBackupComponent->SetBackupState(true, true, VSS_BT_FULL, false)", hr);
    if (!xp) {
        Log().Log(kLogVerbose, 0, L"Enable some specified writer for event.");
        (void)EnableSpecifiedWriters(backup.get());
        Log().Log(kLogVerbose, 0, L"Enable some specified writer for event end.");
    }
    std::unique_ptr<VssAsync> async;
    if (FAILED(hr = backup->GatherWriterMetadata(&async)))
        return Failed(L"pVssBackupComponent->GatherWriterMetadata(&pAsync)", hr);
    if (FAILED(hr = async->Wait())) return Failed(L"pAsync->Wait()", hr);
    HRESULT status = S_OK;
    if (FAILED(hr = async->QueryStatus(&status, nullptr))) return Failed(L"pAsync->QueryStatus(&hrReturned, 0)", hr);
    if (FAILED(status)) {
        const auto s = static_cast<uint32_t>(status);
        if (s == 0x80042306u || s == 0x8004230Fu || s == 0x80042313u || s == 0x80042314u)
            Log().Log(kLogWarning, s, L"Gather writer metadata status: 0x%08x, retry after 10 min", s);
        else
            Log().Log(kLogError, s, L"Failed to gather writer metadata. (EC=[0x%08x]).", s);
        return s;
    }
    async.reset();
    Log().Log(kLogVerbose, 0, L"Gather writer metadata cost %u ms.", GetTickCount() - start);

    uint32_t count = 0;
    if (FAILED(hr = backup->GetWriterMetadataCount(&count)))
        return Failed(L"pVssBackupComponent->GetWriterMetadataCount(&ulWMCount)", hr);
    for (uint32_t i = 0; i < count; ++i) {
        VSS_ID instance{}, writer{};
        std::unique_ptr<VssExamineWriterMetadata> examine;
        if (FAILED(hr = backup->GetWriterMetadata(i, &instance, &examine)))
            return Failed(L"pVssBackupComponent->GetWriterMetadata(uiIndex, &idInstance, &pMetadata)", hr);
        std::wstring name, instanceName;
        VSS_USAGE_TYPE usage{};
        VSS_SOURCE_TYPE source{};
        if (xp) {
            if (FAILED(hr = examine->GetIdentity(&instance, &writer, &name, &usage, &source)))
                return Failed(L"pMetadata->GetIdentity( &idInstance, &idWriter, &bstrWriterName, &usage, &source )",
                              hr);
        } else if (FAILED(hr = examine->GetIdentityEx(&instance, &writer, &name, &instanceName, &usage, &source))) {
            return Failed(
                L"pMetadataEx->GetIdentityEx( &idInstance, &idWriter, &bstrWriterName, &bstrInstanceName, "
                L"&usage, &source )",
                hr);
        }
        const std::wstring id = WriterIdText(writer);
        if (onlyApplicationWriters && !plat::EqualsNoCase(id, kSqlServerWriterId) &&
            !plat::EqualsNoCase(id, kExchangeWriterClassId))
            continue;
        WriterMetadataItem item{id, name, instanceName, {}};
        if (FAILED(examine->SaveAsXML(&item.wsMetadataContent))) item.wsMetadataContent.clear();
        config.items.push_back(std::move(item));
    }
    MakeUpdateTimeStamp(config.wsUpdateTimeStamp);
    WriteMetadataFile();
    Log().Log(kLogVerbose, 0, L"Generate WM file cost %u ms", GetTickCount() - start);
    return 0;
}

DWORD CWriterMetadataMgr::WriteMetadataFile() {
    CWMConfigParser parser(configPath.c_str(), XMLFILE_SAVE | XMLFILE_FROM_FILE);
    parser.Write(config);
    return 0;
}

DWORD CWriterMetadataMgr::GatherExcludedItems(const wchar_t* metadataXml, std::vector<std::wstring>& volumes,
                                              WriterExcludedInfo& out) {
    return nsWriterMetadataManager::GatherExcludedItems(metadataXml, volumes, out, (browseFlags & 0x4) != 0);
}

DWORD CWriterMetadataMgr::GatherExcludedItemsOfAllWriters(std::vector<std::wstring>& volumes,
                                                          std::vector<WriterExcludedInfo>& out) {
    if (!plat::PathExists(configPath)) (void)GenerateMetadataFile(false);
    for (const WriterMetadataItem& item : config.items) {
        if (item.wsMetadataContent.empty()) continue;
        WriterExcludedInfo info;
        if (GatherExcludedItems(item.wsMetadataContent.c_str(), volumes, info) == 0) out.push_back(std::move(info));
    }
    return 0;
}

DWORD CWriterMetadataMgr::MakeUpdateTimeStamp(std::wstring& stamp) {
    SYSTEMTIME t{};
    GetCurrentLocalTime(t);
    stamp = plat::Format(L"%4d/%02d/%02d %02d:%02d:%02d:%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                         t.wMilliseconds);
    return 0;
}

DWORD CWriterMetadataMgr::GetCurrentLocalTime(SYSTEMTIME& time) {
    time = SYSTEMTIME{};
    GetLocalTime(&time);
    return 0;
}

}  // namespace nsWriterMetadataManager

// ---- Exports --------------------------------------------------------------------------------------

using nsWriterMetadataManager::CWriterMetadataMgr;

DWORD GatherWriterMetadataForWriter() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CWriterMetadataMgr manager;
        return manager.GenerateMetadataFile(true);
    });
}

DWORD GatherExcludedFileListInWriter(std::vector<std::wstring>* volumes, std::vector<WriterExcludedInfo>* out) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!volumes || !out) return static_cast<DWORD>(E_INVALIDARG);
        CWriterMetadataMgr manager;
        return manager.GatherExcludedItemsOfAllWriters(*volumes, *out);
    });
}

DWORD QxCheckSQLAlternateLocation(const wchar_t* base, const wchar_t* name, const void* reserved, std::wstring* out) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!name || !reserved || !out) return static_cast<DWORD>(E_INVALIDARG);
        if (!base || std::wcslen(base) > 108) return 108;
        std::wstring path = base;
        if (!path.empty() && path.back() == L'\\') path.pop_back();
        path += L"\\" + std::wstring(name) + L"\\";
        // Four hexadecimal digits: at most 65,536 names; when every one exists the
        // last is given.
        std::wstring suffix;
        for (uint32_t n = 0; n <= 0xFFFF; ++n) {
            suffix = plat::Format(L"%04X", n);
            if (!plat::PathExists(path + suffix)) break;
        }
        *out = path + suffix;
        return 0;
    });
}
