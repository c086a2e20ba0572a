// Catalog sync: ThreadsForCatalogSync workers (the setting, 1 to 10, default
// 8; the caller's thread is one of them) share a stack of tasks: listing one
// cloud folder, or downloading one metadata file missing locally. A listing
// makes the mirrored local folder of each subfolder before it hands that
// folder on, so a folder is there before any file in it is fetched; every
// download goes through a temporary file renamed on success, so no partial
// file counts as complete. Folders are listed side by side: each listing
// waits on the service, and a catalog holds a folder per archived file.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ArchiveStoreInterfaces.h"
#include "CloudGateExports.h"
#include "Files.h"
#include "Log/ArchiveLog.h"
#include "Log/InstallPath.h"
#include "Paths/ArchivePaths.h"
#include "Registry.h"
#include "Session/CloudSession.h"
#include "Store/CloudFiles.h"
#include "Text.h"

using namespace archive;

namespace {

std::atomic<DWORD> g_threads{8};

struct WorkItem {
    std::wstring localPath;
    std::wstring cloudPath;
    BOOL isFolder;
    BOOL refresh;
    CatalogSyncMgr* manager;
};

// Whether a file entry of the cloud has anything for a work item to do: a
// metadata file (".NoxF", ".NoxM") missing locally, or a master to refresh.
// The walk hands the others to no work item, so that the data files and a
// catalog already in place cost no thread each.
bool WantsDownload(const std::wstring& localPath, const std::wstring& cloudPath, bool refresh) {
    const size_t dot = cloudPath.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    const std::wstring ext = cloudPath.substr(dot);
    const bool master = plat::EqualsNoCase(ext, L".NoxM");
    if (!master && !plat::EqualsNoCase(ext, L".NoxF")) return false;
    return (refresh && master) || !plat::PathExists(localPath);
}

// The sync's shared state and its walk. It lives in this file alone (the
// manager keeps it behind its State), so none of it is exported.
struct CatalogWalk {
    std::mutex lock;  // guards firstError, state and the walk's tasks
    std::condition_variable wake;
    uint32_t firstError = 0;
    uint32_t state = 1;  // 1 running, 3 failed
    // The walk: folders to list (item empty) and files to fetch, and how many
    // workers are running a task. The walk ends when both are 0.
    struct Task {
        std::wstring folder;
        std::unique_ptr<WorkItem> item;
    };
    std::vector<Task> tasks;
    int busy = 0;
    bool stopped = false;
    // What the walk reads of its manager, set before each walk.
    CatalogSyncMgr* manager = nullptr;
    CCloudSession* session = nullptr;
    std::wstring cloudRoot;
    std::wstring localRoot;

    void ListFolder(const std::wstring& folder, int recursive, int refresh);
    void Hand(Task task);
    void Work(int recursive, int refresh);
};

}  // namespace

struct CatalogSyncMgr::State : CatalogWalk {};

CatalogSyncMgr::CatalogSyncMgr() : m_state(std::make_unique<State>()) {}

CatalogSyncMgr::CatalogSyncMgr(const CatalogSyncMgr& other)
    : ICatalogSyncMgr(other),
      m_state(std::make_unique<State>()),
      m_session(other.m_session),
      m_cloudRoot(other.m_cloudRoot),
      m_localRoot(other.m_localRoot) {}

CatalogSyncMgr& CatalogSyncMgr::operator=(const CatalogSyncMgr& other) {
    if (this != &other) {
        m_session = other.m_session;
        m_cloudRoot = other.m_cloudRoot;
        m_localRoot = other.m_localRoot;
    }
    return *this;
}

CatalogSyncMgr::~CatalogSyncMgr() = default;

BOOL CatalogSyncMgr::InitCatalogSyncMgr(std::wstring& cloudRoot, std::wstring& localRoot) {
    m_session = GetSession();
    if (!m_session) return FALSE;
    m_cloudRoot = cloudRoot;
    m_localRoot = localRoot;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD value = 0;
        if (plat::RegGetDword(key, L"ThreadsForCatalogSync", &value) == ERROR_SUCCESS && value >= 1 && value <= 10)
            g_threads = value;
        RegCloseKey(key);
    }
    return TRUE;
}

BOOL CatalogSyncMgr::DeInitCatalogSyncMgr() {
    m_cloudRoot.clear();
    m_localRoot.clear();
    m_session = nullptr;
    return TRUE;
}

void CatalogSyncMgr::Fail(int32_t code) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (m_state->firstError == 0) m_state->firstError = static_cast<uint32_t>(code);
    if (m_state->state == 1) m_state->state = 3;
}

// Lists one cloud folder: each subfolder is made locally and, when the walk
// is recursive, handed on to be listed; each metadata file missing locally
// (or a master to refresh) is handed on to be fetched.
void CatalogWalk::ListFolder(const std::wstring& folder, int recursive, int refresh) {
    GUID find{};
    CloudFindEntry entry;
    std::memset(static_cast<void*>(&entry), 0, sizeof entry);
    std::wstring pattern = folder + L"\\*";
    if (CloudFindFirstFile(session->libraryId, &session->sessionId, pattern.c_str(), &find, &entry) != 0) return;
    for (;;) {
        std::wstring name = plat::FromU16Field(entry.FileName, 1024);
        ArchLog(kLogDetail, L"item found : %s attrib <%d> <%I64d>\n", name.c_str(), entry.kind,
                static_cast<int64_t>(entry.FileSize));
        if (!IsSafeComponent(name)) {
            // A listed name must be one component: it becomes a local path.
            ArchLog(kLogError, L"skipping the entry <%s>: not a single name\n", name.c_str());
        } else if (plat::EqualsNoCase(name, L"NoxGUID")) {
            ArchLog(kLogDetail, L"skipping the NoxGUID folder\n");
        } else if (entry.kind == 0) {
            const std::wstring cloudPath = folder + L"\\" + name;
            manager->ProcessCatalogEntry(localRoot + cloudPath.substr(cloudRoot.size()), cloudPath, TRUE, FALSE);
            if (recursive) Hand(Task{cloudPath, nullptr});
        } else if (const std::wstring cloudPath = folder + L"\\" + name,
                   localPath = localRoot + cloudPath.substr(cloudRoot.size());
                   !WantsDownload(localPath, cloudPath, refresh != 0)) {
            ArchLog(kLogDetail, L"nothing to download for <%s> skip processing this item\n", localPath.c_str());
        } else {
            ArchLog(kLogDetail, L"spanning the thread to download the catalog file[%s]\n", localPath.c_str());
            Hand(Task{std::wstring(), std::make_unique<WorkItem>(
                                          WorkItem{localPath, cloudPath, FALSE, refresh ? TRUE : FALSE, manager})});
        }
        if (CloudFindNextFile(session->libraryId, &session->sessionId, &find, &entry) != 0) break;
        std::lock_guard<std::mutex> guard(lock);
        if (state == 3) {
            if (!stopped) {
                ArchLog(kLogError, L"catalog resync job is failed, return code [%d], exiting \n",
                        static_cast<int>(firstError));
                LogCloudError(static_cast<int32_t>(firstError));
            }
            stopped = true;
            tasks.clear();
            wake.notify_all();
            break;
        }
    }
    (void)CloudFindCloseFile(session->libraryId, &session->sessionId, &find);
}

void CatalogWalk::Hand(Task task) {
    std::lock_guard<std::mutex> guard(lock);
    if (stopped) return;
    tasks.push_back(std::move(task));
    wake.notify_one();
}

// One worker of the walk: takes tasks until none is left and no other worker
// can hand on more, or until the sync has failed.
void CatalogWalk::Work(int recursive, int refresh) {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [&] { return stopped || !tasks.empty() || busy == 0; });
            if (stopped || tasks.empty()) {
                wake.notify_all();
                return;
            }
            task = std::move(tasks.back());
            tasks.pop_back();
            ++busy;
        }
        if (task.item) {
            CatalogSyncMgr::ProcessCatalogEntryHelper(task.item.release());
        } else {
            try {
                ListFolder(task.folder, recursive, refresh);
            } catch (...) {
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        if (--busy == 0 && tasks.empty()) wake.notify_all();
    }
}

int32_t CatalogSyncMgr::DoCatalogSync(int recursive, int refresh) {
    if (!m_session) return 0;
    State& st = *m_state;
    const DWORD threads = g_threads.load();
    ArchLog(kLogProgress, L"No of threads used to download the catalog files is [%d] \n", static_cast<int>(threads));
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.tasks.clear();
        st.busy = 0;
        st.stopped = false;
        st.manager = this;
        st.session = m_session;
        st.cloudRoot = m_cloudRoot;
        st.localRoot = m_localRoot;
        // A manager that failed once stops after the first entry it lists.
        st.tasks.push_back(State::Task{m_cloudRoot, nullptr});
    }
    std::vector<std::thread> workers;
    for (DWORD i = 1; i < threads; ++i) {
        try {
            workers.emplace_back([this, recursive, refresh] { m_state->Work(recursive, refresh); });
        } catch (...) {
            break;  // fewer workers: the caller's thread still walks
        }
    }
    st.Work(recursive, refresh);
    ArchLog(kLogProgress, L" going to wait until all catalogs are downloaded \n");
    for (std::thread& w : workers) w.join();
    ArchLog(kLogProgress, L" catalog resyncing is completed \n");
    std::lock_guard<std::mutex> guard(st.lock);
    st.tasks.clear();
    return static_cast<int32_t>(st.firstError);
}

DWORD CatalogSyncMgr::ProcessCatalogEntryHelper(void* p) {
    std::unique_ptr<WorkItem> item(static_cast<WorkItem*>(p));
    CatalogSyncMgr* manager = item->manager;
    try {
        manager->ProcessCatalogEntry(item->localPath, item->cloudPath, item->isFolder, item->refresh);
    } catch (...) {
    }
    return 0;
}

DWORD CatalogSyncMgr::ProcessCatalogEntry(const std::wstring& localPath, const std::wstring& cloudPath, BOOL isFolder,
                                          BOOL refresh) {
    std::wstring ext;
    if (!isFolder) {
        size_t dot = cloudPath.rfind(L'.');
        if (dot == std::wstring::npos) return 1;
        ext = cloudPath.substr(dot);
        if (!plat::EqualsNoCase(ext, L".NoxF") && !plat::EqualsNoCase(ext, L".NoxM")) return 1;
    }
    const bool present = plat::PathExists(localPath);
    if (isFolder) {
        if (!present) return plat::Fs().CreateDirectory(localPath) == ERROR_SUCCESS ? 1 : 0;
        ArchLog(kLogDetail, L"Directory already exists <%s> skip processing this item\n", localPath.c_str());
        return 1;
    }
    if (present && !(refresh && plat::EqualsNoCase(ext, L".NoxM"))) {
        ArchLog(kLogDetail, L"item already exists <%s> skip processing this item\n", localPath.c_str());
        return 1;
    }
    ArchLog(kLogDetail, L"item doesn't exist or required to download <%s>\n", localPath.c_str());
    return DownloadMetadataFileFromCloud(localPath, cloudPath);
}

BOOL CatalogSyncMgr::DownloadMetadataFileFromCloud(const std::wstring& localPath, const std::wstring& cloudPath) {
    ArchLog(kLogDetail, L"Need to download file from cloud <%s>\n", cloudPath.c_str());
    int32_t openError = 0;
    if (CloudDownload(localPath, cloudPath, &openError)) return TRUE;
    if (openError == 202 || openError == 410 || openError == 416 || openError == -554) {
        ArchLog(kLogError, L"Cloud Open file failed with error code <%d>, and continue the job\n", openError);
        ArchLog(kLogError, L"ERROR: Failed to open cloud file : retcode <%d>\n", openError);
    } else if (openError != 0) {
        Fail(openError);
        ArchLog(kLogError, L"ERROR: Failed to open cloud file : retcode <%d>\n", openError);
    }
    return FALSE;
}
