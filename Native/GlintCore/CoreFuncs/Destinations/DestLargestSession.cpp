// CQorGlintDev::GetLargestBackupSessPath: the folder of the newest session of
// a destination folder, as the session store lists its sessions.
#include <mutex>

#include "Destinations/DestChain.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/SessionIndexFile.h"
#include "Destinations/StoreSessionEnum.h"
#include "Errors.h"
#include "Files.h"
#include "IUIBlockStore.h"
#include "Runtime/PtrLoader.h"

namespace {

std::mutex g_entryLock;
IUIBlockStore* g_testEntry = nullptr;

// The session store's entry interface: the test's, or BlockStore's own.
IUIBlockStore* BlockStoreEntry() {
    {
        std::lock_guard<std::mutex> guard(g_entryLock);
        if (g_testEntry) return g_testEntry;
    }
    CPtrLoader loader;
    if (loader.Load() != ERROR_SUCCESS || !loader.IsLoaded()) return nullptr;
    void* entry = nullptr;
    if (loader.CreateInstance(IID_IUIBlockStore, &entry) != S_OK) return nullptr;
    return static_cast<IUIBlockStore*>(entry);  // lives as long as the library: never released
}

}  // namespace

IUIBlockStore* SessionStoreEntry() { return BlockStoreEntry(); }

IUIBlockStore* SetBlockStoreEntryForTesting(IUIBlockStore* entry) {
    std::lock_guard<std::mutex> guard(g_entryLock);
    IUIBlockStore* previous = g_testEntry;
    g_testEntry = entry;
    return previous;
}

DWORD CQorGlintDev::GetLargestBackupSessPath(const std::wstring& folder, std::wstring& path) {
    const wchar_t* fn = L"CQorGlintDev::GetLargestBackupSessPath";
    path.clear();
    if (folder.empty()) {
        Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input folder is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    StoreSessionEnum sessions(BlockStoreEntry(), folder);
    if (!sessions.HasDevice()) {
        Log().Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Backup Destination[%s] doesn't have backup sessions", fn,
                  folder.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    if (!sessions.Open()) {
        Log().Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot enumerate any sessions in backup destination[%s]", fn,
                  folder.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    DWORD count = 0;
    if (!sessions.Count(&count)) {
        Log().Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot get the number of sessions in backup destination[%s]",
                  fn, folder.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    bool any = false;
    DWORD largest = 0;
    for (DWORD i = 0; i < count; ++i) {
        DWORD number = 0, fetched = 0;
        if (!sessions.NextOne(&number, &fetched)) {
            Log().Log(kLogError, 0, L"%s: Next for [%d] time failed", fn, i);
            continue;
        }
        if (fetched != 1) {
            Log().Log(kLogError, 0, L"%s: Next for [%d] time return error code[%d]", fn, i, fetched);
            continue;
        }
        const std::wstring indexFile = SessionIndexFilePath(folder, number);
        if (!plat::PathExists(indexFile)) {
            Log().Log(kLogVerbose, 0, L"%s: File[%s] doesn't exist in folder[%s]", fn, indexFile.c_str(),
                      folder.c_str());
            continue;
        }
        Log().Log(kLogInfo, 0, L"%s: Get index file[%s] in folder[%s]", fn, indexFile.c_str(), folder.c_str());
        if (!any || number > largest) largest = number;
        any = true;
    }
    if (!any) {
        Log().Log(kLogError, ERROR_NOT_FOUND, L"%s: Backup Destination[%s] has no session index file", fn,
                  folder.c_str());
        return ERROR_NOT_FOUND;
    }
    Log().Log(kLogInfo, 0, L"%s: The maximum session number in folder[%s] is %d", fn, folder.c_str(), largest);
    std::wstring text;
    const std::wstring indexFile = SessionIndexFilePath(folder, largest);
    const DWORD rc = ReadSessionIndexText(indexFile, &text);
    if (rc) {
        Log().Log(kLogError, rc, L"%s: Cannot read index file[%s]", fn, indexFile.c_str());
        return rc;
    }
    std::wstring base = folder;
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    path = JoinSessionIndexText(base, text);
    return ERROR_SUCCESS;
}
