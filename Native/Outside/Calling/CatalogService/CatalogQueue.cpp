#include "CatalogQueue.h"

#include <memory>
#include <sstream>

#include "CoreApiCatalogManager.h"
#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "ScopedNamedMutex.h"
#include "Text.h"

namespace catsvc {
namespace {

constexpr DWORD kLockWaitMs = 10000;

std::wstring QueueFile() { return plat::FromUtf8(plat::DataRootFolder("CatalogService") + "/CatalogQueue.txt"); }

// One line: kind, session, sub-session, session GUID, VM id, destination,
// tab-separated, UTF-8. The texts hold no control characters (the saves
// refuse them), so a tab or line end never comes from a text.
std::string FormatLine(const QueueJob& j) {
    return std::to_string(j.Kind) + "\t" + std::to_string(j.Session) + "\t" + std::to_string(j.SubSession) + "\t" +
           plat::ToUtf8(j.SessionGuid) + "\t" + plat::ToUtf8(j.VmId) + "\t" + plat::ToUtf8(j.Destination) + "\n";
}

bool ParseNumber(const std::string& text, DWORD* out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

bool ParseLine(const std::string& line, QueueJob* j) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() != 6 || f[5].empty()) return false;
    if (!ParseNumber(f[0], &j->Kind) || !ParseNumber(f[1], &j->Session) || !ParseNumber(f[2], &j->SubSession))
        return false;
    j->SessionGuid = plat::FromUtf8(f[3]);
    j->VmId = plat::FromUtf8(f[4]);
    j->Destination = plat::FromUtf8(f[5]);
    return true;
}

// Reads the file without the lock. A line that does not parse is left out.
DWORD ReadFileJobs(std::vector<QueueJob>* jobs) {
    jobs->clear();
    std::string bytes;
    if (DWORD rc = plat::ReadWholeFile(QueueFile(), &bytes))
        return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? 0 : rc;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        QueueJob j;
        if (ParseLine(line, &j)) jobs->push_back(std::move(j));
    }
    return 0;
}

class QueueLock {
public:
    DWORD Take() {
        if (DWORD rc = mutex_.Open(kCatalogQueueMutex)) return rc;
        const DWORD w = mutex_.Wait(kLockWaitMs);
        if (mutex_.Held()) return 0;
        return w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_LOCK_FAILED;
    }

private:
    plat::ScopedNamedMutex mutex_;
};

}  // namespace

std::wstring QueueDestination(const std::wstring& destination) {
    std::wstring d = destination;
    while (d.size() > 1 && (d.back() == L'\\' || d.back() == L'/')) d.pop_back();
    return d;
}

bool SameDestination(const std::wstring& a, const std::wstring& b) {
    return plat::EqualsNoCase(QueueDestination(a), QueueDestination(b));
}

bool JobMatches(const QueueJob& job, DWORD kind, const std::wstring& destination) {
    return (kind == kCatalogQueueAll || job.Kind == kind) &&
           (destination.empty() || SameDestination(job.Destination, destination));
}

bool SameJob(const QueueJob& a, const QueueJob& b) {
    return a.Kind == b.Kind && a.Session == b.Session && a.SubSession == b.SubSession &&
           SameDestination(a.Destination, b.Destination);
}

DWORD ReadQueue(std::vector<QueueJob>* jobs) {
    QueueLock lock;
    if (DWORD rc = lock.Take()) return rc;
    return ReadFileJobs(jobs);
}

DWORD ChangeQueue(const std::function<bool(std::vector<QueueJob>& jobs)>& change) {
    QueueLock lock;
    if (DWORD rc = lock.Take()) return rc;
    std::vector<QueueJob> jobs;
    if (DWORD rc = ReadFileJobs(&jobs)) return rc;
    if (!change(jobs)) return 0;
    std::string bytes;
    for (const QueueJob& j : jobs) bytes += FormatLine(j);
    return plat::WriteFileAtomic(QueueFile(), bytes, 0600);
}

}  // namespace catsvc
