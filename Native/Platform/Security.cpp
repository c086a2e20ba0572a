#include "Security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

mode_t OwnerBits(DWORD mask) {
    mode_t m = 0;
    if (mask & 0x0001 /* FILE_READ_DATA */) m |= S_IRUSR;
    if (mask & (0x0002 /* FILE_WRITE_DATA */ | 0x0004 /* APPEND */ | 0x10000 /* DELETE */)) m |= S_IWUSR;
    if (mask & 0x0020 /* FILE_EXECUTE / traverse */) m |= S_IXUSR;
    return m;
}

}  // namespace

bool IsEngineAccount(const std::wstring& sidOrName) {
    for (const wchar_t* n : {L"S-1-5-19", L"S-1-5-18", L"S-1-5-20", L"Local Service", L"LocalService",
                             L"NT AUTHORITY\\LOCAL SERVICE", L"Local System", L"LocalSystem", L"SYSTEM",
                             L"NT AUTHORITY\\SYSTEM", L"Network Service", L"NT AUTHORITY\\NETWORK SERVICE"}) {
        if (EqualsNoCase(sidOrName, n)) return true;
    }
    return false;
}

std::wstring EngineAccountSid() { return L"S-1-5-19"; }

unsigned EngineUid() { return static_cast<unsigned>(::geteuid()); }

DWORD GrantOwnerAccess(const std::wstring& path, DWORD accessMask) {
    std::string host;
    DWORD rc = MapPath(path, &host);
    if (rc) return rc;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return LastHostError();
    if (st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    const mode_t want = (st.st_mode & 07777) | OwnerBits(accessMask);
    if (want != (st.st_mode & 07777) && ::chmod(host.c_str(), want) != 0) return LastHostError();
    return ERROR_SUCCESS;
}

bool OwnerHasAccess(const std::wstring& path, DWORD accessMask) {
    std::string host;
    if (MapPath(path, &host) != ERROR_SUCCESS) return false;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return false;
    const mode_t need = OwnerBits(accessMask);
    if (st.st_uid == ::geteuid()) return (st.st_mode & need) == need;
    // Another account's object (the service's own folders, reached by a job
    // that runs as the service account): the rights the engine's account
    // has there already, by its privileges, are granted.
    const int want = (need & S_IRUSR ? R_OK : 0) | (need & S_IWUSR ? W_OK : 0) | (need & S_IXUSR ? X_OK : 0);
    return ::faccessat(AT_FDCWD, host.c_str(), want ? want : F_OK, AT_EACCESS) == 0;
}

}  // namespace plat
