/*
 * Collects the transfer numbers of one account in memory and merges them into a statistics file
 * that processes share. Init must run first, since it sets the file name, the account name used as
 * key and the switch that permits collecting. The transfer calls only change the collected record
 * under the object's lock; a change of the stored size also starts a merge, which reads the file,
 * adds the record, replaces the file and then clears the record. The named mutex covers the whole
 * merge and is taken before the object's lock. The static queries create a cloud object of their
 * own and need no CCloudStats object.
 */
#include "Stats/CloudStats.h"

#include <mutex>

#include "CloudObject/CloudObject.h"
#include "CloudObject/CloudProviderRecord.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "KernelObjects.h"
#include "Log/GLLog.h"
#include "RecordFiles/StdFile.h"
#include "ScopedNamedMutex.h"
#include "Serialize/Serialization.h"

namespace {

// The process's handle of "STATS_MUTEX": opened with the first statistics
// object and closed with the last (a static query borrows one meanwhile).
std::shared_ptr<plat::NamedMutex> StatsMutex() {
    static std::mutex guard;
    // A weak reference lets the cache find an open handle without keeping it open; the handle
    // closes when its last user lets go.
    static std::weak_ptr<plat::NamedMutex> shared;
    std::lock_guard<std::mutex> hold(guard);
    std::shared_ptr<plat::NamedMutex> mutex = shared.lock();
    if (!mutex) {
        std::unique_ptr<plat::NamedMutex> created;
        // A failed creation gives null and leaves the cache empty, so the next call tries again.
        if (plat::NamedMutex::Create(L"STATS_MUTEX", false, &created) != ERROR_SUCCESS) return nullptr;
        mutex = std::shared_ptr<plat::NamedMutex>(std::move(created));
        shared = mutex;
    }
    return mutex;
}

// Holds "STATS_MUTEX" for its scope, keeping the process's handle open.
class StatsMutexHold {
public:
    StatsMutexHold() : m_mutex(StatsMutex()), m_hold(m_mutex.get()) {}

private:
    // Declared before the hold on purpose: members are destroyed in reverse order, so the mutex is
    // released before this reference to its handle is dropped.
    std::shared_ptr<plat::NamedMutex> m_mutex;
    plat::NamedMutexHold m_hold;
};

// Keeps the process's handle open while any statistics object exists.
std::shared_ptr<plat::NamedMutex>& ObjectHandleHolder() {
    static std::shared_ptr<plat::NamedMutex> keep;
    return keep;
}
// Guards the count and the holder together, so that a first object being built and a last one
// being destroyed cannot interleave.
std::mutex g_objectCountLock;
int g_objectCount = 0;

}  // namespace

CCloudStats::CCloudStats() : m_collected(std::make_unique<StatsRecord>()) {
    std::lock_guard<std::mutex> hold(g_objectCountLock);
    // Only the step from 0 to 1 opens the handle; later objects merely raise the count.
    if (g_objectCount++ == 0) ObjectHandleHolder() = StatsMutex();
}

CCloudStats::~CCloudStats() {
    std::lock_guard<std::mutex> hold(g_objectCountLock);
    // Drops the holder's reference only. A StatsMutexHold still in scope keeps the handle open
    // until it ends.
    if (--g_objectCount == 0) ObjectHandleHolder().reset();
}

std::wstring CCloudStats::GetStatsFilePath(const std::wstring& providerToken) {
    return CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetStatsFolder(),
                                   TokenFileName(providerToken) + L".stat");
}

int CCloudStats::Init(IProxySettingsSource* proxySource, const std::wstring& providerToken,
                      const CCloudProviderRecord& record) {
    try {
        m_cloudObject = std::make_unique<CCloudObject>(proxySource);
        // The account name and the switch are set only after the cloud object has initialised. On
        // a failure or an exception m_disabled keeps its earlier value, which is 1 in a new
        // object.
        if (m_cloudObject->Init(record) == 0) {
            std::wstring name;
            if (m_cloudObject->GetPlugin())
                CCloudObject::MapPluginError(m_cloudObject->GetPlugin()->GetUniqueAccountName(&name));
            m_uniqueAccountName = name;
            m_disabled = static_cast<uint32_t>(GetConfigInt(L"VTQ_CONFIG", L"DisableStats", 1));
        }
    } catch (...) {
    }
    // Set whatever happened above, so the path and the log are known even when the plug-in could
    // not be bound.
    m_providerToken = providerToken;
    m_fileName = GetStatsFilePath(providerToken);
    m_log = CGLLog::Instance();
    return 0;
}

void CCloudStats::Release() {
    if (m_cloudObject) {
        m_cloudObject->ReleasePlugin();
        m_cloudObject.reset();
    }
    CScopedLock hold(m_lock);
    // Numbers not yet merged are dropped here, without a write to the file. The new empty record
    // keeps the pointer valid for later calls, and m_disabled makes the collecting calls return
    // early.
    m_collected = std::make_unique<StatsRecord>();
    m_disabled = 1;
}

StatsRecord CCloudStats::GetCollected() {
    CScopedLock hold(m_lock);
    // Returns a copy made under the lock, so the caller sees totals and averages that belong
    // together.
    return m_collected ? *m_collected : StatsRecord();
}

double CCloudStats::RateOf(int64_t bytes, double milliseconds) {
    // Bits times 1000, so that dividing by milliseconds gives bits per second; 1024 makes them
    // kilobits. 128000 bytes in 1000 ms give 1024000000 / 1024000 = 1000.
    const int64_t bits = bytes * 8 * 1000;
    if (milliseconds > 0) return static_cast<double>(bits) / (milliseconds * 1024.0);
    // A transfer with no measured time is rated as if it took 1 ms: 128 bytes give 1024000 / 1024
    // = 1000.
    return static_cast<double>(bits / 1024);
}

// An average of 0 means no sample yet, so the first rate is taken whole. Samples 100, 200 and 50
// give 100, then 150, then 100: the newest sample weighs as much as all before it.
void CCloudStats::Fold(double rate, double* average) { *average = *average > 0 ? (rate + *average) / 2 : rate; }

// The member pointers choose which total and which average of the record change, so the four
// public calls share one body.
int CCloudStats::AddTransfer(int64_t bytes, double milliseconds, int64_t StatsRecord::*total,
                             double StatsRecord::*average, bool asStored) {
    if (m_disabled != 0 || bytes == 0) return 0;
    CScopedLock hold(m_lock);
    int64_t counted = bytes;
    if (asStored) {
        uint64_t actual = 0;
        // Asks the plug-in's object what size the store counts for these bytes; both the total and
        // the rate then use that size instead of the transferred one.
        if (m_cloudObject) m_cloudObject->GetObjectActualSize(0, static_cast<uint64_t>(bytes), &actual);
        counted = static_cast<int64_t>(actual);
    }
    (*m_collected).*total += counted;
    Fold(RateOf(counted, milliseconds), &((*m_collected).*average));
    return 0;
}

int CCloudStats::AddUploaded(int64_t bytes, double milliseconds) {
    return AddTransfer(bytes, milliseconds, &StatsRecord::uploadedBytes, &StatsRecord::averageUploadRate, false);
}

int CCloudStats::AddDownloaded(int64_t bytes, double milliseconds) {
    return AddTransfer(bytes, milliseconds, &StatsRecord::downloadedBytes, &StatsRecord::averageDownloadRate, false);
}

int CCloudStats::AddActualUploaded(int64_t bytes, double milliseconds) {
    // Has a total of its own but folds into the same average as AddUploaded; the download pair is
    // built the same way.
    return AddTransfer(bytes, milliseconds, &StatsRecord::actualUploadedBytes, &StatsRecord::averageUploadRate, true);
}

int CCloudStats::AddActualDownloaded(int64_t bytes, double milliseconds) {
    return AddTransfer(bytes, milliseconds, &StatsRecord::actualDownloadedBytes, &StatsRecord::averageDownloadRate,
                       true);
}

int CCloudStats::AddStoredBytes(int64_t change) {
    if (m_disabled != 0) return 0;
    {
        // The inner scope frees the object's lock before the merge. UpdateInLocalFile takes the
        // named mutex first and this lock second, so holding it here would reverse the lock order
        // and could deadlock.
        CScopedLock hold(m_lock);
        m_collected->storedSizeChange += change;
    }
    UpdateInLocalFile();
    return 0;
}

int CCloudStats::ReadStatsFile(CFileStream* stream, StatsMap* map) {
    uint32_t count = 0;
    if (ReadUINT32(stream, &count) != 0) return -554;
    // The stored count only limits the loop and reserves no memory, so a count that is too large
    // ends at the first failing read. If a key occurs twice, the later entry replaces the earlier
    // one.
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring key;
        StatsRecord r;
        try {
            // The order of these reads is the file format and must match WriteStatsFile field by
            // field, since the file has no tags to tell fields apart.
            if (ReadString(stream, &key) != 0 || ReadINT64(stream, &r.uploadedBytes) != 0 ||
                ReadINT64(stream, &r.actualUploadedBytes) != 0 || ReadDOUBLE(stream, &r.averageUploadRate) != 0 ||
                ReadINT64(stream, &r.downloadedBytes) != 0 || ReadINT64(stream, &r.actualDownloadedBytes) != 0 ||
                ReadDOUBLE(stream, &r.averageDownloadRate) != 0 || ReadINT64(stream, &r.storedSizeChange) != 0)
                return -554;
        } catch (...) {
            // An exception during an entry becomes the same result as a failed read; that entry is
            // not added to the map.
            return -554;
        }
        (*map)[key] = r;
    }
    return 0;
}

int CCloudStats::WriteStatsFile(CFileStream* stream, const StatsMap& map) {
    if (WriteUINT32(stream, static_cast<uint32_t>(map.size())) != 0) return -554;
    // The map iterates in key order, which gives the file its ascending entries.
    for (const auto& [key, r] : map) {
        if (WriteString(stream, key) != 0 || WriteINT64(stream, r.uploadedBytes) != 0 ||
            WriteINT64(stream, r.actualUploadedBytes) != 0 || WriteDOUBLE(stream, r.averageUploadRate) != 0 ||
            WriteINT64(stream, r.downloadedBytes) != 0 || WriteINT64(stream, r.actualDownloadedBytes) != 0 ||
            WriteDOUBLE(stream, r.averageDownloadRate) != 0 || WriteINT64(stream, r.storedSizeChange) != 0)
            return -554;
    }
    return 0;
}

void CCloudStats::UpdateInLocalFile() {
    // Held from the read to the rename. Otherwise two processes could read the same old file, and
    // the later rename would discard the numbers of the earlier one.
    StatsMutexHold mutex;
    try {
        StatsMap map;
        if (plat::PathExists(m_fileName)) {
            bool damaged = false;
            try {
                CStdFile file(m_fileName, "rb");
                if (ReadStatsFile(file.Stream(), &map) != 0) damaged = true;
            } catch (const file_error&) {
                map.clear();
            }
            if (damaged) {
                if (m_log) m_log->Log(L"Exception: Problem in Deserializing Stats file.");
                // ReadStatsFile leaves the entries before the failure in the map; they are cleared
                // so that the merge does not build on part of a file.
                map.clear();
            }
        }
        // Kept until the record is cleared, so a sample arriving during the write waits and is
        // counted in the next merge instead of being wiped by Clear.
        CScopedLock hold(m_lock);
        auto found = map.find(m_uniqueAccountName);
        if (found != map.end()) {
            StatsRecord& f = found->second;
            const StatsRecord& c = *m_collected;
            if (c.uploadedBytes > 0) f.uploadedBytes += c.uploadedBytes;
            if (c.actualUploadedBytes > 0) f.actualUploadedBytes += c.actualUploadedBytes;
            if (c.downloadedBytes > 0) f.downloadedBytes += c.downloadedBytes;
            if (c.actualDownloadedBytes > 0) f.actualDownloadedBytes += c.actualDownloadedBytes;
            // The collected average enters as one sample, however many transfers it covers: 100 in
            // the file and 200 collected give 150.
            if (c.averageUploadRate > 0) Fold(c.averageUploadRate, &f.averageUploadRate);
            if (c.averageDownloadRate > 0) Fold(c.averageDownloadRate, &f.averageDownloadRate);
            f.storedSizeChange += c.storedSizeChange;
            // The sum may not fall below zero: 500 in the file with a change of -800 is stored as
            // 0, not -300.
            if (f.storedSizeChange < 0) f.storedSizeChange = 0;
        } else {
            // The account's first entry takes the collected record whole, as there is nothing to
            // add to.
            map[m_uniqueAccountName] = *m_collected;
        }
        // The new file is written beside the old one and renamed over it:
        // a crash leaves the old file or the new one, never a cut one.
        const std::wstring temporary = m_fileName + L".tmp";
        bool written = false;
        try {
            CStdFile file(temporary, "wb");
            // Synced before the rename, so the new name does not point to data that has not
            // reached the disk. The file object also goes out of scope, and so ends its use of the
            // temporary file, before the rename starts.
            written = WriteStatsFile(file.Stream(), map) == 0 && file.Sync() == ERROR_SUCCESS;
        } catch (const file_error&) {
            written = false;
        }
        if (written && plat::ReplaceFileByRename(temporary, m_fileName) == ERROR_SUCCESS) {
            // Cleared only once the new file is in place. After a failed write or rename the
            // numbers stay collected and go into the next merge.
            m_collected->Clear();
        } else {
            plat::Fs().Delete(temporary);
        }
    } catch (...) {
        if (m_log) m_log->Log(L"Exception:UpdateInLocalFile");
    }
}

int CCloudStats::GetAccountStats(const std::wstring& providerToken, IProxySettingsSource* proxySource,
                                 const CCloudProviderRecord& record, std::wstring* uniqueAccountName,
                                 StatsRecord* out) {
    CGLLog* log = CGLLog::Instance();
    log->LogDebug(L"GetAccountStats Start");
    try {
        CCloudObject object(proxySource);
        int rc = object.Init(record);
        // A failed Init is logged but does not end the call: the file is still searched, with
        // whatever name the caller's string holds.
        if (rc != 0) {
            log->Log(L"Exception!!! GetAccountStats:" + std::to_wstring(rc));
        } else if (object.GetPlugin()) {
            object.GetPlugin()->GetUniqueAccountName(uniqueAccountName);
        }
        object.ReleasePlugin();
    } catch (...) {
        log->Log(L"Exception!!! GetAccountStats: 410");
    }
    log->LogDebug(L"GetAccountStats Middle");
    int result = 0;
    {
        // Taken only after the plug-in work is done, so other processes do not wait for the
        // provider while this call looks up the name.
        StatsMutexHold mutex;
        const std::wstring path = GetStatsFilePath(providerToken);
        try {
            if (plat::PathExists(path)) {
                CStdFile file(path, "rb");
                StatsMap map;
                ReadStatsFile(file.Stream(), &map);
                auto found = map.find(*uniqueAccountName);
                if (found != map.end()) *out = found->second;
            }
        } catch (...) {
            log->Log(L"Exception:GetVendorStats: " + path);
            result = 410;
        }
    }
    log->LogDebug(L"GetAccountStats End");
    return result;
}

int CCloudStats::QueryAccountSize(IProxySettingsSource* proxySource, const CCloudProviderRecord& record,
                                  std::wstring* uniqueAccountName, uint64_t* size) {
    // Created outside the try block so that ReleasePlugin below runs after success, failure and
    // exception alike.
    CCloudObject object(proxySource);
    int rc = 0;
    try {
        rc = object.Init(record);
        if (rc == 0 && object.GetPlugin()) {
            object.GetPlugin()->GetUniqueAccountName(uniqueAccountName);
            // Reached only after a successful Init, so rc holds either the Init failure or the
            // mapped result of the size query.
            rc = CCloudObject::MapPluginError(object.GetPlugin()->GetAllObjectsSize(size));
        }
    } catch (...) {
        rc = 410;
    }
    object.ReleasePlugin();
    return rc;
}

void CCloudStats::DeleteStatsFile(const std::wstring& providerToken) {
    plat::Fs().Delete(GetStatsFilePath(providerToken));
}
