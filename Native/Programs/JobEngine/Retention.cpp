// Retention of a job's recovery points (see Retention.h).
#include "Retention.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "BlockStoreMergeCallback.h"
#include "CoreFuncsRecords.h"
#include "Errors.h"
#include "Files.h"
#include "Process.h"
#include "Text.h"
#include "Time.h"

namespace jobengine {

namespace {

// The merge method of the purge: newer sessions merged into the older one.
constexpr DWORD kPurgeMerge = 1;
constexpr DWORD kPurgeDelete = 4;

bool SessionIndexed(const std::wstring& destination, DWORD session) {
    return plat::PathExists(
        plat::JoinPath(plat::JoinPath(destination, L"Index"), plat::Format(L"S%010u.idx", session)));
}

// An unfinished purge took the session out of the index (its index file
// waits in ToPurge): its data is still there, and its map is still needed by
// the sessions that depend on it until the purge has folded it into them.
bool SessionPending(const std::wstring& destination, DWORD session) {
    const std::wstring folder = plat::JoinPath(destination, L"ToPurge");
    return plat::PathExists(plat::JoinPath(folder, plat::Format(L"S%010u.idx_step1", session))) ||
           plat::PathExists(plat::JoinPath(folder, plat::Format(L"S%010u.idx_step2", session)));
}

// The merge asks for room before it moves any data: what the disk chains say
// they will write on a folder must fit in that folder's free space.
//
// Tests: with NOX_JOBENGINE_HOLD_FILE naming a file, the merge's stop checks
// (at each step boundary of the purge and within its data merge) are
// counted. With NOX_JOBENGINE_HOLD_AT a number k above 0, the merge holds at
// its k-th check: the program writes its process id into the file and waits
// while the file is there (the test kills it meanwhile). Without it, the
// number of checks is written into the file once the merge has returned.
class CRoomCheck final : public IMergeCallback {
public:
    CRoomCheck() {
        if (const char* file = std::getenv("NOX_JOBENGINE_HOLD_FILE")) m_holdFile = plat::FromUtf8(file);
        if (const char* at = std::getenv("NOX_JOBENGINE_HOLD_AT")) m_holdAt = std::strtoull(at, nullptr, 10);
    }
    BOOL IsStopped() override {
        if (m_holdFile.empty() || ++m_checks != m_holdAt) return FALSE;
        if (plat::WriteFileAtomic(m_holdFile, std::to_string(GetCurrentProcessId()) + "\n") != 0) return FALSE;
        while (plat::PathExists(m_holdFile)) ::Sleep(10);
        return FALSE;
    }
    void MergeReturned() {
        if (!m_holdFile.empty() && m_holdAt == 0)
            (void)plat::WriteFileAtomic(m_holdFile, std::to_string(m_checks) + "\n");  // a test reads it
    }
    void OnSpaceNeeded(MergeSpaceRecord* space) override {
        if (!space) return;
        const std::wstring folder = plat::FromU16Field(space->wszFolder, 260);
        for (auto& [f, bytes] : m_needed)
            if (f == folder) {
                bytes += space->ullBytes;
                return;
            }
        m_needed.emplace_back(folder, space->ullBytes);
    }
    DWORD CheckFreeSpace() override {
        for (const auto& [folder, bytes] : m_needed) {
            uint64_t free = 0, total = 0;
            if (plat::Fs().GetDiskSpace(folder, &free, &total) != 0 || bytes <= free) continue;
            shortBy = bytes - free;
            return ERROR_DISK_FULL;
        }
        return 0;
    }
    uint64_t shortBy = 0;

private:
    std::vector<std::pair<std::wstring, uint64_t>> m_needed;
    std::wstring m_holdFile;
    uint64_t m_holdAt = 0, m_checks = 0;
};

}  // namespace

DWORD ReconcileJobState(const JobOptions& o, std::vector<DWORD>* indexed, std::vector<DWORD>* pending) {
    std::vector<DWORD> gone, present;
    if (indexed) indexed->clear();
    if (pending) pending->clear();
    for (DWORD s : CompletedSessions(o.destination, o.source)) {
        if (SessionIndexed(o.destination, s)) {
            if (indexed) indexed->push_back(s);
        } else if (SessionPending(o.destination, s)) {
            if (pending) pending->push_back(s);
        } else {
            gone.push_back(s);
            continue;
        }
        present.push_back(s);
    }
    if (gone.empty()) return ERROR_SUCCESS;
    const auto isGone = [&](DWORD s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); };
    // A merge folds its sessions into the newest one, which then depends on
    // what the oldest of them depended on: the maps that name a gone session
    // as parent take that session's parent, before any map goes.
    for (DWORD s : present) {
        const std::wstring path = DigestMapPath(o.destination, o.source, s);
        DigestMap map;
        if (LoadDigestMap(path, &map) != 0 || !isGone(map.parentSession)) continue;
        DWORD parent = map.parentSession;
        while (parent != 0 && isGone(parent)) {
            DigestMap above;
            if (const DWORD rc = LoadDigestMap(DigestMapPath(o.destination, o.source, parent), &above)) return rc;
            if (above.parentSession >= parent) return ERROR_FILE_CORRUPT;
            parent = above.parentSession;
        }
        map.parentSession = parent;
        if (const DWORD rc = SaveDigestMap(path, map)) return rc;
    }
    // A session that is gone leaves the backup information database (whose
    // list the recovery points are read from) before its map goes: the map is
    // what tells the next run that the session still has to be forgotten.
    // The database keeps its own log of a failure; the job state goes on.
    for (DWORD s : gone) (void)QxDelItemInBackupInfoDB(o.destination.c_str(), s, nullptr);
    for (DWORD s : gone) {
        const DWORD rc = plat::Fs().Delete(DigestMapPath(o.destination, o.source, s));
        if (rc && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD ApplyRetention(const CBlockStoreBinding& store, const JobOptions& o, DWORD keep, std::string* warning,
                     RetentionReport* reportOut) {
    const auto start = std::chrono::steady_clock::now();
    RetentionReport local;
    RetentionReport& report = reportOut ? *reportOut : local;
    report = RetentionReport{};
    if (keep == 0) return ERROR_SUCCESS;
    // The job state first follows what earlier purges did (one cut off after
    // the purge left its maps as they were).
    std::vector<DWORD> sessions, pending;
    if (const DWORD rc = ReconcileJobState(o, &sessions, &pending)) {
        *warning = plat::FormatA("updating the job state after earlier merges failed (code 0x%08lX)", rc);
        return rc;
    }
    report.kept = static_cast<DWORD>(sessions.size());
    if (sessions.size() <= keep && pending.empty()) return ERROR_SUCCESS;
    // The range starts at the oldest session of the job still on the
    // destination, an unfinished purge's too: the storage library finishes
    // that purge first.
    if (sessions.empty()) return ERROR_SUCCESS;  // nothing kept to merge into
    const DWORD first = pending.empty() ? sessions.front() : std::min(pending.front(), sessions.front());
    const DWORD survivor = sessions.size() > keep ? sessions[sessions.size() - keep] : first;
    std::vector<DWORD> own = sessions;
    own.insert(own.end(), pending.begin(), pending.end());
    std::sort(own.begin(), own.end());
    // Sessions of other jobs (another source's chain) may lie in the range:
    // the merge folds only the sessions the survivor builds on and leaves
    // them where they are. Only this job's sessions are locked.
    CJobLock lock;
    if (o.keeper) {
        SessionLockRequest r;
        r.Destination = o.destination;
        r.Description = plat::Format(L"JobEngine retention of %s", o.source.c_str());
        for (DWORD s : own)
            if (s <= survivor) r.SessionNumbers.push_back(s);
        std::string error;
        if (const DWORD rc = lock.Take(*o.keeper, kSessLockMerge, r, &error)) {
            *warning = "the retention's merge was refused: " + error;
            return rc;
        }
    }
    IBlockStoreDev* dev = nullptr;
    if (!store.CreateDevObject || store.CreateDevObject(o.destination.c_str(), &dev) != 0 || !dev) {
        *warning = "the storage library's device object could not be made; the recovery points are kept";
        return ERROR_GEN_FAILURE;
    }
    CRoomCheck room;
    const BOOL purged = dev->PurgeSessionEx(kPurgeMerge, first, survivor, &room, nullptr);
    room.MergeReturned();
    const DWORD code = purged ? 0 : ErrorOf(dev);
    dev->Release();
    if (!purged && room.shortBy) {
        *warning = plat::FormatA(
            "merging sessions %u to %u needs %llu more bytes than the destination has free; "
            "%zu recovery points are kept",
            first, survivor, static_cast<unsigned long long>(room.shortBy), sessions.size());
        return code ? code : ERROR_DISK_FULL;
    }
    if (!purged) {
        *warning = plat::FormatA("merging sessions %u to %u failed (code 0x%08lX); the next backup resumes it", first,
                                 survivor, code);
        return code ? code : ERROR_GEN_FAILURE;
    }
    // The kept session now holds the whole chain below it: it is full.
    std::vector<DWORD> left;
    if (const DWORD rc = ReconcileJobState(o, &left, nullptr)) {
        *warning = plat::FormatA("updating the job state of session %u failed (code 0x%08lX)", survivor, rc);
        return rc;
    }
    // Older sessions of the job that the survivor does not build on (a chain
    // that a full backup ended) were not merged: they go one by one, once
    // the survivor is known to be full.
    DWORD full = 0;
    if (std::any_of(left.begin(), left.end(), [&](DWORD s) { return s < survivor; }) &&
        ChainFullSession(o.destination, o.source, survivor, &full) == 0 && full == survivor) {
        for (DWORD s : left) {
            if (s >= survivor) break;
            if (store.CreateDevObject(o.destination.c_str(), &dev) != 0 || !dev) break;
            const BOOL deleted = dev->PurgeSessionEx(kPurgeDelete, s, s, nullptr, nullptr);
            const DWORD why = deleted ? 0 : ErrorOf(dev);
            dev->Release();
            if (!deleted) {
                *warning = plat::FormatA("deleting session %u of an older chain failed (code 0x%08lX)", s, why);
                return why ? why : ERROR_GEN_FAILURE;
            }
        }
        if (const DWORD rc = ReconcileJobState(o, nullptr, nullptr)) {
            *warning = plat::FormatA("updating the job state after deleting older sessions failed (code 0x%08lX)", rc);
            return rc;
        }
    }
    report.first = first;
    report.survivor = survivor;
    report.kept = static_cast<DWORD>(CompletedSessions(o.destination, o.source).size());
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ERROR_SUCCESS;
}

}  // namespace jobengine
