// CatalogMaker <job id> <kind> "<destination>"
//
// The catalog manager's generator: works the catalog job queue of the kind
// (0 every kind) and destination (empty: every destination) until no such
// job is left. Its standard input holds the account of one destination:
// four texts each ended by a NUL (destination, domain, user name, password,
// UTF-8), or nothing. The account is used for that destination only; every
// other destination is reached without one.
//
// For each job: the catalog mutex of the job's session (as a catalog job
// holds it), the destination reached, the catalogs written (file-system
// jobs) and the job taken off the queue. A session whose mutex another
// catalog program holds is left queued for later; a destination that cannot
// be reached keeps its jobs queued. A granular (Exchange) job cannot be done
// on this host: no Exchange database is ever backed up here; it is taken off
// the queue as failed (ERROR_NOT_SUPPORTED).
//
// Exit codes: 0 every job taken was made; 87 bad command line; else the
// error of the first failure when it is below 256, or 1.
//
// Tests: when NOX_CATALOGMAKER_PAUSE_FILE names a file, the program waits
// (at most a minute) for that file to exist before it takes the first job.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "CatalogFiles.h"
#include "CatalogQueue.h"
#include "CoreApiCatalogManager.h"
#include "CoreApiCatalogJobs.h"
#include "CoreFuncsDestinations.h"
#include "Errors.h"
#include "KernelObjects.h"
#include "NetConnInfo.h"
#include "Secret.h"
#include "Text.h"

namespace {

using catsvc::QueueJob;

struct Account {
    std::wstring destination;
    plat::SecretString domain, user, password;
};

// Reads the account from standard input (at most 4 KiB).
bool ReadAccount(Account* out) {
    plat::SecretBytes input;
    {
        std::string bytes;
        char buffer[512];
        for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, static_cast<size_t>(n));
            if (bytes.size() > 4096) break;
        }
        plat::WipeSecret(buffer, sizeof buffer);
        input = plat::SecretBytes(std::move(bytes));
    }
    const std::string& b = input.str();
    std::wstring texts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = b.find('\0', start);
        if (end == std::string::npos) return false;
        texts[i] = plat::FromUtf8(b.substr(start, end - start));
        start = end + 1;
    }
    out->destination = texts[0];
    out->domain.Assign(texts[1].c_str());
    out->user.Assign(texts[2].c_str());
    out->password.Assign(texts[3].c_str());
    for (std::wstring& t : texts) plat::WipeSecret(t);
    return !out->destination.empty();
}

// The first queued job of the selection that is not put aside.
bool NextJob(DWORD kind, const std::wstring& destination, const std::set<std::wstring>& unreachable,
             const std::vector<QueueJob>& busy, QueueJob* out) {
    std::vector<QueueJob> jobs;
    if (catsvc::ReadQueue(&jobs)) return false;
    for (const QueueJob& j : jobs) {
        if (!catsvc::JobMatches(j, kind, destination)) continue;
        if (unreachable.count(plat::ToUpper(catsvc::QueueDestination(j.Destination)))) continue;
        bool isBusy = false;
        for (const QueueJob& b : busy) isBusy = isBusy || catsvc::SameJob(b, j);
        if (isBusy) continue;
        *out = j;
        return true;
    }
    return false;
}

DWORD RemoveJob(const QueueJob& job) {
    return catsvc::ChangeQueue([&job](std::vector<QueueJob>& jobs) {
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (catsvc::SameJob(*it, job)) {
                jobs.erase(it);
                return true;
            }
        return false;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: CatalogMaker <job id> <kind> <destination>\n");
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD kind = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const std::wstring destination = plat::FromUtf8(argv[3]);
    Account account;
    const bool haveAccount = ReadAccount(&account);
    if (const char* pause = std::getenv("NOX_CATALOGMAKER_PAUSE_FILE"))
        for (int i = 0; i < 1200 && ::access(pause, F_OK) != 0; ++i) ::usleep(50 * 1000);

    DWORD firstFailure = 0;
    std::set<std::wstring> unreachable;
    std::vector<QueueJob> busy;
    for (QueueJob job; NextJob(kind, destination, unreachable, busy, &job);) {
        std::unique_ptr<plat::NamedMutex> running;
        bool existed = false;
        DWORD rc = plat::NamedMutex::Create(
            CatalogJobMutexName(job.Destination.c_str(), job.Session, static_cast<int32_t>(job.SubSession)), true,
            &running, &existed);
        if (rc == 0 && existed) {
            busy.push_back(job);
            continue;
        }
        NET_CONN_INFO conn{};
        SetNetConnField(conn.szDestPath, job.Destination);
        if (haveAccount && catsvc::SameDestination(account.destination, job.Destination)) {
            SetNetConnField(conn.szDomain, account.domain.c_str());
            SetNetConnField(conn.szUserName, account.user.c_str());
            SetNetConnField(conn.szPassword, account.password.c_str());
        }
        if (rc == 0) rc = QxCheckDestAccess(&conn, 0);
        if (rc) {
            unreachable.insert(plat::ToUpper(catsvc::QueueDestination(job.Destination)));
        } else {
            rc = job.Kind == kCatalogQueueFileSystem
                     ? BuildSessionCatalogs(job.Destination, job.Session, job.SubSession)
                     : ERROR_NOT_SUPPORTED;
            (void)QxFinishAccessDest(&conn);
            if (const DWORD removed = RemoveJob(job)) {
                // A queue that cannot be written would hand out the job again.
                if (!firstFailure) firstFailure = removed;
                plat::WipeSecret(&conn, sizeof conn);
                break;
            }
        }
        plat::WipeSecret(&conn, sizeof conn);
        if (running) running->Release();
        if (rc && !firstFailure) firstFailure = rc;
    }
    if (firstFailure == 0) return 0;
    return firstFailure < 256 ? static_cast<int>(firstFailure) : 1;
}
