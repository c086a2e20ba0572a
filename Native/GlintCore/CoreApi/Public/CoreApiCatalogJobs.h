// Catalog jobs: the catalog program run for one request, its credentials
// handed over a pipe (never on its command line), and the test whether a
// catalog job of a destination runs.
#pragma once

#include <cstdint>
#include <string>

#include "Text.h"
#include "WinTypes.h"

struct CatalogJobRequest {
    uint32_t ulJobId;            // names the job monitor; goes on the command line
    uint32_t ulArg1;             // second number on the command line
    uint32_t ulArg2;             // third number on the command line
    const wchar_t* pwszArgPath;  // the program's first argument
    const wchar_t* pwszUserName; // sent over the credential pipe
    const wchar_t* pwszPassword; // sent over the credential pipe
};

// QxCatalogJob's results.
constexpr DWORD kCatalogJobRan = 0;         // whatever the program's exit code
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

}  // extern "C"
#pragma GCC visibility pop
