// Catalog sync: the caller's thread walks a cloud folder tree and hands each
// entry with something to download to a work item; at most ThreadsForCatalogSync work items run at once
// (the setting, 1 to 10, default 8). Work items create the mirrored local
// folders and download the metadata files missing locally, each through a
// temporary file renamed on success, so no partial file counts as complete.
#include <atomic>
#include <chrono>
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

}  // namespace

struct CatalogSyncMgr::State {
    std::atomic<int32_t> running{0};
    std::mutex lock;  // guards firstError, state and the wake flag
    std::condition_variable wake;
    bool woken = false;
    uint32_t firstError = 0;
    uint32_t state = 1;  // 1 running, 3 failed
};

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

int32_t CatalogSyncMgr::DoCatalogSync(int recursive, int refresh) {
    if (!m_session) return 0;
    State& st = *m_state;
    std::vector<std::wstring> stack{m_cloudRoot};
    const DWORD threads = g_threads.load();
    ArchLog(kLogProgress, L"No of threads used to download the catalog files is [%d] \n", static_cast<int>(threads));
    while (!stack.empty()) {
        std::wstring folder = stack.back();
        stack.pop_back();
        GUID find{};
        CloudFindEntry entry;
        std::memset(static_cast<void*>(&entry), 0, sizeof entry);
        std::wstring pattern = folder + L"\\*";
        if (CloudFindFirstFile(m_session->libraryId, &m_session->sessionId, pattern.c_str(), &find, &entry) != 0)
            continue;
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
                // A folder is made on the walking thread, before work items
                // for the files in it can run.
                const std::wstring cloudPath = folder + L"\\" + name;
                ProcessCatalogEntry(m_localRoot + cloudPath.substr(m_cloudRoot.size()), cloudPath, TRUE, FALSE);
                if (recursive) stack.push_back(cloudPath);
            } else if (const std::wstring cloudPath = folder + L"\\" + name,
                       localPath = m_localRoot + cloudPath.substr(m_cloudRoot.size());
                       !WantsDownload(localPath, cloudPath, refresh != 0)) {
                ArchLog(kLogDetail, L"nothing to download for <%s> skip processing this item\n", localPath.c_str());
            } else {
                const BOOL isFolder = FALSE;
                auto item =
                    std::make_unique<WorkItem>(WorkItem{localPath, cloudPath, isFolder, refresh ? TRUE : FALSE, this});
                ArchLog(kLogDetail, L"going to check whether free slot exists or not \n");
                {
                    std::unique_lock<std::mutex> hold(st.lock);
                    while (st.running.load() >= static_cast<int32_t>(threads)) {
                        st.wake.wait_for(hold, std::chrono::milliseconds(5000), [&] { return st.woken; });
                        st.woken = false;
                    }
                }
                ArchLog(kLogDetail, L"spanning the thread to download the catalog file[%s]\n", localPath.c_str());
                ++st.running;
                // The helper owns the item once it runs.
                try {
                    std::thread(ProcessCatalogEntryHelper, item.get()).detach();
                    item.release();  // NOLINT(bugprone-unused-return-value): the helper owns it
                } catch (...) {
                    --st.running;
                    ProcessCatalogEntryHelper(item.release());
                    ++st.running;  // the helper gave one back
                }
            }
            if (CloudFindNextFile(m_session->libraryId, &m_session->sessionId, &find, &entry) != 0) break;
            std::lock_guard<std::mutex> guard(st.lock);
            if (st.state == 3) {
                ArchLog(kLogError, L"catalog resync job is failed, return code [%d], exiting \n",
                        static_cast<int>(st.firstError));
                LogCloudError(static_cast<int32_t>(st.firstError));
                stack.clear();
                break;
            }
        }
        (void)CloudFindCloseFile(m_session->libraryId, &m_session->sessionId, &find);
    }
    ArchLog(kLogProgress, L" going to wait until all catalogs are downloaded \n");
    {
        std::unique_lock<std::mutex> hold(st.lock);
        while (st.running.load() > 0) st.wake.wait_for(hold, std::chrono::milliseconds(2000));
    }
    ArchLog(kLogProgress, L" catalog resyncing is completed \n");
    std::lock_guard<std::mutex> guard(st.lock);
    return static_cast<int32_t>(st.firstError);
}

DWORD CatalogSyncMgr::ProcessCatalogEntryHelper(void* p) {
    std::unique_ptr<WorkItem> item(static_cast<WorkItem*>(p));
    CatalogSyncMgr* manager = item->manager;
    try {
        manager->ProcessCatalogEntry(item->localPath, item->cloudPath, item->isFolder, item->refresh);
    } catch (...) {
    }
    item.reset();
    State& st = *manager->m_state;
    std::lock_guard<std::mutex> guard(st.lock);
    --st.running;
    st.woken = true;
    st.wake.notify_all();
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
