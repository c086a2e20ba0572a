// CQorGlintDev::TrackAllBackupDestinations: follows the Prev links from the
// oldest folder known so far back to the start of the chain, takes folders
// that are not where their links say from the caller's candidates (matched by
// destination GUID), and records the chain found in the registry list.
#include <list>
#include <set>
#include <string>

#include "Destinations/QorGlintDev.h"
#include "Errors.h"

namespace {

const wchar_t* const kTrackName = L"CQorGlintDev::TrackAllBackupDestinations";

struct Candidate {
    GUID destGuid;
    NET_CONN_INFO record;
};

// Zeroes a record that held credentials before it goes out of scope.
struct WipedRecord {
    NET_CONN_INFO r;
    WipedRecord() { ZeroNetConnInfo(r); }
    ~WipedRecord() { ZeroNetConnInfo(r); }
    WipedRecord(const WipedRecord&) = delete;
    WipedRecord& operator=(const WipedRecord&) = delete;
};

std::string GuidKey(const GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

}  // namespace

DWORD CQorGlintDev::TrackAllBackupDestinations(const NET_CONN_INFO* current,
                                               const std::vector<NET_CONN_INFO>& candidates,
                                               std::vector<NET_CONN_INFO>& chain, NET_CONN_INFO* unreachable,
                                               DWORD* driveType) {
    const wchar_t* fn = kTrackName;
    if (!unreachable || !driveType || (chain.empty() && !current)) {
        Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is invalid", fn);
        return ERROR_INVALID_PARAMETER;
    }
    ZeroNetConnInfo(*unreachable);
    *driveType = 0;

    WipedRecord cur;
    if (chain.empty()) {
        CopyGivenNetConnFields(*current, cur.r);
        chain.push_back(cur.r);
    } else {
        CopyGivenNetConnFields(chain.front(), cur.r);
    }

    std::list<Candidate> found;
    for (const NET_CONN_INFO& given : candidates) {
        DWORD rc = TryToAccess(&given);
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, given.szDestPath);
            continue;
        }
        QORGLINT_DEV_HEADER header{};
        rc = GetBackupDestHeader(&given, &header);
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Fail to GetBackupDestHeader[%s]", fn, given.szDestPath);
            continue;
        }
        found.push_back(Candidate{header.destGuid, given});
    }
    struct Wiper {
        std::list<Candidate>& l;
        ~Wiper() {
            for (Candidate& c : l) ZeroNetConnInfo(c.record);
        }
    } wipeCandidates{found};

    DWORD rc = TryToAccess(&cur.r);
    if (rc) {
        Log().Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, cur.r.szDestPath);
        return rc;
    }
    QORGLINT_DEV_HEADER header{};
    rc = GetBackupDestHeader(&cur.r, &header);
    if (rc) {
        Log().Log(kLogError, rc, L"%s: Fail to GetBackupDestHeader[%s]", fn, cur.r.szDestPath);
        return rc;
    }
    std::set<std::string> seen{GuidKey(header.destGuid)};

    while (header.prevEntrySize != 0) {
        DevEntryPtr entry;
        const std::wstring curFolder = NetConnField(cur.r.szDestPath);
        rc = ReadFileEntryEx(DevSigPathOf(curFolder), &entry, TRUE);
        if (rc == ERROR_SUCCESS && !entry) rc = ERROR_NO_MORE_ITEMS;
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Cannot get prev entry from %s", fn, curFolder.c_str());
            return rc;
        }
        WipedRecord prev;
        rc = GetNetConnFromDestEntry(entry.get(), &prev.r);
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Fail to GetNetConnFromDestEntry line[%d]", fn, __LINE__);
            *driveType = entry->driveType;
            return rc;
        }
        QORGLINT_DEV_HEADER prevHeader{};
        if (GetBackupDestHeader(&prev.r, &prevHeader) == ERROR_SUCCESS &&
            prevHeader.destGuid == entry->linkedDestGuid) {
            if (!seen.insert(GuidKey(prevHeader.destGuid)).second) {
                Log().Log(kLogError, ERROR_INVALID_DATA, L"%s: The link to [%s] closes a loop", fn, prev.r.szDestPath);
                break;
            }
            Log().Log(kLogInfo, 0, L"%s: Find backup destination[%s]", fn, prev.r.szDestPath);
            chain.insert(chain.begin(), prev.r);
            cur.r = prev.r;
            header = prevHeader;
            continue;
        }
        if (CheckDestContainFullBackupEx(curFolder)) {
            Log().Log(kLogInfo, 0,
                      L"%s: Current folder[%s] already contains full backup, need not to get prev destinaiton", fn,
                      curFolder.c_str());
            break;
        }
        Log().Log(kLogInfo, 0, L"%s: Current folder[%s] doesn't contains any full backup, need to get prev destination",
                  fn, curFolder.c_str());
        Log().Log(kLogInfo, 0,
                  L"%s: Cannot find [%s] in original backup destination, need to search in given destinations", fn,
                  prev.r.szDestPath);
        auto match = found.begin();
        while (match != found.end() && match->destGuid != entry->linkedDestGuid) ++match;
        if (match == found.end()) {
            *driveType = entry->driveType;
            *unreachable = prev.r;
            Log().Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find [%s] in given destinations", fn, prev.r.szDestPath);
            return ERROR_NOT_FOUND;
        }
        WipedRecord taken;
        CopyGivenNetConnFields(match->record, taken.r);
        ZeroNetConnInfo(match->record);
        found.erase(match);
        Log().Log(kLogInfo, 0, L"%s: Find backup destination[%s]", fn, taken.r.szDestPath);
        chain.insert(chain.begin(), taken.r);
        rc = GetBackupDestHeader(&taken.r, &header);
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Fail to GetBackupDestHeader[%s]", fn, taken.r.szDestPath);
            *driveType = entry->driveType;
            return rc;
        }
        if (!seen.insert(GuidKey(header.destGuid)).second) {
            Log().Log(kLogError, ERROR_INVALID_DATA, L"%s: The link to [%s] closes a loop", fn, taken.r.szDestPath);
            break;
        }
        cur.r = taken.r;
    }
    SetDestIntoReg(chain);
    return ERROR_SUCCESS;
}
