// Catalog jobs: the catalog program run for one request, its credentials
// handed over a pipe (never on its command line), and the test whether a
// catalog job of a destination runs. The catalog manager's generator, started
// and watched in the background, and the catalog manager's queue of
// on-demand catalog jobs.
#pragma once

#include <cstdint>
#include <string>

#include "NetConnInfo.h"
#include "Text.h"
#include "WinTypes.h"

struct CatalogJobRequest {
    uint32_t ulJobId;             // names the job monitor; goes on the command line
    uint32_t ulArg1;              // second number on the command line
    uint32_t ulArg2;              // third number on the command line
    const wchar_t* pwszArgPath;   // the program's first argument
    const wchar_t* pwszUserName;  // sent over the credential pipe
    const wchar_t* pwszPassword;  // sent over the credential pipe
};

// QxCatalogJob's results.
constexpr DWORD kCatalogJobRan = 0;  // whatever the program's exit code
constexpr DWORD kCatalogJobNotStarted = 1;

// What CoreApi and the catalog program share besides the command line
// ("<program>" "<arg path>" <job id> <arg1> <arg2>):

// The credential pipe of the catalog program with the process id.
inline std::wstring CatalogCredentialPipeName(DWORD pid) {
    return plat::Format(L"\\\\.\\pipe\\CATALOGBUILDER%08X", pid);
}
// Its one message: "<user>\n<password>" in UTF-16LE, at most 512 units, no
// terminator of its own, the rest of the block zero.
constexpr size_t kCredentialBlockBytes = 1024;
constexpr size_t kCredentialTextUnits = kCredentialBlockBytes / 2;

// The mutex a running catalog program holds: "GENCAT_<destination>_<first>_<second>"
// with the destination's first 228 characters, one trailing "\" dropped and
// every "\" as "_" (no "Global\" prefix).
inline std::wstring CatalogJobMutexName(const wchar_t* destination, uint32_t first, int32_t second) {
    std::wstring dest = destination ? destination : L"";
    if (dest.size() > 228) dest.resize(228);
    if (!dest.empty() && dest.back() == L'\\') dest.pop_back();
    for (wchar_t& c : dest)
        if (c == L'\\') c = L'_';
    return plat::Format(L"GENCAT_%s_%d_%d", dest.c_str(), static_cast<int>(first), second);
}

#pragma GCC visibility push(default)
extern "C" {

// Runs CatalogBuilder beside CoreApi for the request and waits for its end.
DWORD QxCatalogJob(const CatalogJobRequest* request);
// TRUE while a catalog program holds the mutex of the destination and numbers.
BOOL QxIsCatalogJobRunning(const wchar_t* destination, uint32_t first, int32_t second);

// Has the catalog manager start its generator for the queued jobs of the kind
// (0 every kind, 1 granular, 3 file system) on the destination (null: every
// destination), and watches it: job monitor of the job id (status 0, job type
// 11), job folder, and at its end phase 191, with status 7 and the crash entry
// when it ended with a code other than 0 while still shown running.
// credentials: domain, user name, password and the destination they reach
// (the four fields of NET_CONN_INFO), or null. 0 (also when the generator
// runs unwatched because its monitor could not be made), or the catalog
// manager's code. *pid (pid may be null) gets the generator's process id.
DWORD QxStartCatalogGenerator(uint32_t param, uint32_t jobId, uint32_t* pid, uint32_t kind, const wchar_t* destination,
                              uintptr_t reserved, const wchar_t (*credentials)[260]);
// Queue on-demand catalog jobs with the catalog manager (the connection's
// account reaches the destination; it is not kept). The catalog manager's code.
DWORD QxSaveJobScriptForExchGRT(const NET_CONN_INFO* connection, uint32_t session, uint32_t subSession,
                                uintptr_t reserved, const wchar_t* vmId);
DWORD QxSaveJobScriptForExchGRT2(const NET_CONN_INFO* connection, uint32_t session, uint32_t subSession,
                                 uintptr_t reserved, const wchar_t* vmId, uintptr_t reserved2);
DWORD QxSaveJS4FSOndemand(const NET_CONN_INFO* connection, uint32_t session, const wchar_t* vmId, uint32_t subSession,
                          uintptr_t reserved);
// True when the file-system catalogs (kind 3) of the session's volumes
// (subSession 0: all of them) are made.
bool QxIsCatalogAvailable(uint32_t kind, const wchar_t* destination, uint32_t session, uint32_t subSession);
// True when a catalog job of the kind (0: any) for the destination, session
// and sub-session waits in the catalog manager's queue.
bool QxIsCatalogJobInQueue(uint32_t kind, const wchar_t* destination, uint32_t session, uint32_t subSession);

}  // extern "C"
#pragma GCC visibility pop
