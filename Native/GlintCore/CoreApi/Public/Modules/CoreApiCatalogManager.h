// CatalogService: the catalog manager library. It keeps the machine's queue of
// on-demand catalog jobs and starts the catalog generator, the program
// CatalogMaker beside the library, which works that queue.
//
// The queue: one file in the data root ("CatalogService/CatalogQueue.txt"),
// one job per line, changed by any process under the machine-wide mutex
// kCatalogQueueMutex. A job names its kind, destination, session and
// sub-session (0: every volume of the session), the session's GUID (read
// from the session's BackupInfo.XML when the job is queued) and the virtual
// machine it belongs to. It never holds an account: the destination's
// account reaches the generator only when it is started, through its
// standard input.
//
// The generator takes the queue's jobs of its kind and destination one at a
// time, holds the catalog mutex of each job's session while it makes the
// catalog (the name CatalogJobMutexName gives), and removes the job when it
// is done or cannot be done; a job whose destination it cannot reach stays
// queued. It ends when no job of its kind and destination is left: exit 0
// when every job it took was made, else the error of the first failure (1
// when that does not fit an exit code). It leaves its job monitor's status
// alone: its end is seen by its watcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreApiStringQuad.h"
#include "Handle.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// Queue kinds. kCatalogQueueAll only selects (the generator's kind argument).
constexpr DWORD kCatalogQueueAll = 0;
constexpr DWORD kCatalogQueueExchangeGrt = 1;  // granular catalogs of an Exchange sub-session's databases
constexpr DWORD kCatalogQueueFileSystem = 3;   // file-system catalogs of a session's volumes

// The generator's run mode (QxOCStartCatalogGenerator's seventh argument):
// work the queue until no job of the selection is left.
constexpr DWORD kCatalogGeneratorRunQueue = 1;

// The machine-wide mutex that guards the queue file.
constexpr const wchar_t* kCatalogQueueMutex = L"Global\\CatalogServiceQueue";

#pragma GCC visibility push(default)

// The generator's process as the handle QxOCStartCatalogGenerator gives out:
// the caller's child, to be waited for (plat::WaitProcess) and then closed
// with CloseHandle.
class CatalogGeneratorProcess : public plat::HandleObject {
public:
    explicit CatalogGeneratorProcess(DWORD pid) : pid_(pid) {}
    DWORD Pid() const { return pid_; }

private:
    DWORD pid_;
};

extern "C" {

// Fills guids (emptied first) with the session GUID texts of the queued
// catalog jobs of the kind, of the virtual machine instance when
// vmInstanceUuid is given. 0, 87 for a null list, or the queue's read error.
DWORD QxOCGetSessGUIDInJobQueue(std::vector<std::wstring>* guids, DWORD kind, const wchar_t* vmInstanceUuid);

// Starts the generator for the queue's jobs of the kind (kCatalogQueueAll:
// every kind) on the destination (null or empty: every destination).
// account: first the destination the account reaches, second its domain,
// third its user name, fourth its password; null when the destinations need
// none. The job id names the generator's job monitor; param and reserved are
// not read. 0 with the process id in *pid and its handle in *process (each
// may be null; a handle not asked for is not made); 87 for a run mode other
// than kCatalogGeneratorRunQueue or a kind it does not know; the start's
// error when CatalogMaker cannot be started.
DWORD QxOCStartCatalogGenerator(DWORD param, DWORD jobId, DWORD* pid, HANDLE* process, DWORD kind,
                                const wchar_t* destination, DWORD runMode, uintptr_t reserved,
                                const StringQuad* account);

// Queue a granular (Exchange) catalog job for the session's sub-session of
// the destination that connection reaches (its account is used for the
// session's GUID and is not kept). reserved is not read. 0 (also when the
// job is queued already); 87 for a null connection, an empty destination,
// session or sub-session 0, or a text holding a control character; the
// destination's or the session's error.
DWORD QxOCSaveJS4GRTOndemand(const NET_CONN_INFO* connection, DWORD session, DWORD subSession, uintptr_t reserved,
                             const wchar_t* vmId);
// The same, with one more argument that is not read.
DWORD QxOCSaveJS4GRTOndemand2(const NET_CONN_INFO* connection, DWORD session, DWORD subSession, uintptr_t reserved,
                              const wchar_t* vmId, uintptr_t reserved2);
// Queue a file-system catalog job for the session's volumes (subSession 0:
// every volume). As QxOCSaveJS4GRTOndemand, but a sub-session 0 is allowed.
DWORD QxOCSaveJS4FSOndemand(const NET_CONN_INFO* connection, DWORD session, const wchar_t* vmId, DWORD subSession,
                            uintptr_t reserved);

// Nonzero when the file-system catalogs of the session's volumes (subSession
// 0: of all its volumes) are made: each volume's catalog file is recorded in
// the session's BackupInfo.XML and is there. 0 otherwise, also for a kind
// other than kCatalogQueueFileSystem, a null destination or a session that
// cannot be read.
DWORD QxOCIsCatalogAvailable(DWORD kind, const wchar_t* destination, DWORD session, DWORD subSession);
// Nonzero when a job of the kind (kCatalogQueueAll: any) for the destination,
// session and sub-session is queued.
DWORD QxOCIsCatalogJobInQueue(DWORD kind, const wchar_t* destination, DWORD session, DWORD subSession);

}  // extern "C"
#pragma GCC visibility pop

using PFN_QxOCGetSessGUIDInJobQueue = decltype(&QxOCGetSessGUIDInJobQueue);
using PFN_QxOCStartCatalogGenerator = decltype(&QxOCStartCatalogGenerator);
using PFN_QxOCSaveJS4GRTOndemand = decltype(&QxOCSaveJS4GRTOndemand);
using PFN_QxOCSaveJS4GRTOndemand2 = decltype(&QxOCSaveJS4GRTOndemand2);
using PFN_QxOCSaveJS4FSOndemand = decltype(&QxOCSaveJS4FSOndemand);
using PFN_QxOCIsCatalogAvailable = decltype(&QxOCIsCatalogAvailable);
using PFN_QxOCIsCatalogJobInQueue = decltype(&QxOCIsCatalogJobInQueue);
