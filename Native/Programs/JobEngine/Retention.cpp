// Retention of a job's recovery points (see Retention.h).
#include "Retention.h"

#include <algorithm>
#include <chrono>
#include <cwchar>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

namespace jobengine {

namespace {

// The merge method of the purge: newer sessions merged into the older one.
constexpr DWORD kPurgeMerge = 1;

bool SessionIndexed(const std::wstring& destination, DWORD session) {
    return plat::PathExists(
        plat::JoinPath(plat::JoinPath(destination, L"Index"), plat::Format(L"S%010u.idx", session)));
}

}  // namespace

DWORD ApplyRetention(const CBlockStoreBinding& store, const JobOptions& o, DWORD keep, std::string* warning,
                     RetentionReport* reportOut) {
    const auto start = std::chrono::steady_clock::now();
    RetentionReport local;
    RetentionReport& report = reportOut ? *reportOut : local;
    report = RetentionReport{};
    if (keep == 0) return ERROR_SUCCESS;
    // Maps of sessions that are gone (a purge cut after removing them) first.
    std::vector<DWORD> sessions;
    for (DWORD s : CompletedSessions(o.destination, o.source)) {
        if (SessionIndexed(o.destination, s))
            sessions.push_back(s);
        else
            (void)plat::Fs().Delete(DigestMapPath(o.destination, o.source, s));  // one left is dropped next time
    }
    report.kept = static_cast<DWORD>(sessions.size());
    if (sessions.size() <= keep) return ERROR_SUCCESS;
    const DWORD first = sessions.front();
    const DWORD survivor = sessions[sessions.size() - keep];
    // The purge removes every session of the destination in the range: one of
    // another source's chain there would be lost with it.
    std::vector<plat::DirEntry> entries;
    if (const DWORD listed = plat::Fs().List(plat::JoinPath(o.destination, L"Index"), &entries)) {
        *warning = plat::FormatA("the index folder cannot be listed (%u); %zu recovery points are kept",
                                 static_cast<unsigned>(listed), sessions.size());
        return listed;
    }
    for (const auto& e : entries) {
        unsigned n = 0;
        if (swscanf(plat::ToUpper(e.name).c_str(), L"S%010u.IDX", &n) != 1 || n < first || n > survivor) continue;
        if (std::find(sessions.begin(), sessions.end(), n) == sessions.end()) {
            *warning = plat::FormatA("session %u of another job lies between sessions %u and %u; %zu recovery points "
                                     "are kept",
                                     n, first, survivor, sessions.size());
            return ERROR_NOT_SUPPORTED;
        }
    }

    CJobLock lock;
    if (o.keeper) {
        SessionLockRequest r;
        r.Destination = o.destination;
        r.Description = plat::Format(L"JobEngine retention of %s", o.source.c_str());
        for (DWORD s : sessions)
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
    const BOOL purged = dev->PurgeSessionEx(kPurgeMerge, first, survivor, nullptr, nullptr);
    const DWORD code = purged ? 0 : ErrorOf(dev);
    dev->Release();
    if (!purged) {
        *warning = plat::FormatA("merging sessions %u to %u failed (code 0x%08lX); the next backup resumes it", first,
                                 survivor, code);
        return code ? code : ERROR_GEN_FAILURE;
    }
    // The kept session now holds the whole chain below it: it is full.
    DigestMap map;
    const std::wstring survivorMap = DigestMapPath(o.destination, o.source, survivor);
    DWORD rc = LoadDigestMap(survivorMap, &map);
    if (rc == 0 && map.parentSession != 0) {
        map.parentSession = 0;
        rc = SaveDigestMap(survivorMap, map);
    }
    if (rc) {
        *warning = plat::FormatA("updating the job state of session %u failed (code 0x%08lX)", survivor, rc);
        return rc;
    }
    for (DWORD s : sessions)
        if (s < survivor && !SessionIndexed(o.destination, s))
            (void)plat::Fs().Delete(DigestMapPath(o.destination, o.source, s));  // one left is dropped next time
    report.first = first;
    report.survivor = survivor;
    report.kept = static_cast<DWORD>(CompletedSessions(o.destination, o.source).size());
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ERROR_SUCCESS;
}

}  // namespace jobengine
