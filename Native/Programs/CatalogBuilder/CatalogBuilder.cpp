// CatalogBuilder "<destination>" <job id> <session number> <sub-session number>
//
// Holds the catalog mutex of its destination and numbers while it runs, reads
// the destination's account from the credential pipe named after its own
// process id (one 1,024-byte message: "<user>\n<password>" in UTF-16LE),
// reaches the destination with it, and writes a catalog for each volume of
// the session (every volume when the sub-session number is 0): the files
// "<root>\Catalog\<session folder>\<sub-session>.cat" (the volume's name and
// mount points, UTF-16LE lines), ".abd" and ".abf", and the volume's
// CatalogFile in the session's BackupInfo.XML. It reports its end in the job
// monitor of its job id.
//
// Exit codes: 0 done (reported as finished); 87 bad command line; 183 another
// catalog program works on the same session (nothing reported); else the
// error of the step that failed when it is below 256 and not 183, or 1
// (reported as failed).
//
// Tests: when NOX_CATALOGBUILDER_PAUSE_FILE names a file, the program waits
// (at most a minute) for that file to exist after it took its credentials,
// so that a test can look at the running process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CatalogFiles.h"
#include "CoreApiCatalogJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreFuncsDestinations.h"
#include "Errors.h"
#include "JobMonitorOwner.h"
#include "JobMonitorValues.h"
#include "KernelObjects.h"
#include "NetConnInfo.h"
#include "Pipes.h"
#include "Secret.h"
#include "Text.h"

namespace {

constexpr DWORD kPipeWaitMs = 30000;

struct Credentials {
    plat::SecretString user;
    plat::SecretString password;
};

// Reads the one message of the credential pipe; false when none came (the
// job then runs without an account: the destination needs none).
bool ReadCredentials(Credentials* out) {
    const std::wstring name = CatalogCredentialPipeName(static_cast<DWORD>(::getpid()));
    std::unique_ptr<plat::PipeClient> pipe;
    // The engine opens the pipe right after starting us: wait for it a while.
    for (int tries = 0; plat::PipeClient::Open(name, &pipe) != 0; ++tries) {
        if (tries * 50 >= static_cast<int>(kPipeWaitMs)) return false;
        ::usleep(50 * 1000);
    }
    std::string block;
    if (pipe->Read(&block, kPipeWaitMs) != 0) return false;
    struct Wipe {
        std::string& b;
        ~Wipe() { plat::WipeSecret(b); }
    } wipe{block};
    if (block.size() != kCredentialBlockBytes) return false;
    size_t units = 0;
    while (units < kCredentialTextUnits && (block[2 * units] || block[2 * units + 1])) ++units;
    std::wstring text = plat::FromUtf16LeBytes(block.data(), units * 2);
    const size_t lf = text.find(L'\n');
    if (lf != std::wstring::npos) {
        out->user.Assign(text.substr(0, lf).c_str());
        out->password.Assign(text.substr(lf + 1).c_str());
    } else {
        out->user.Assign(text.c_str());
    }
    plat::WipeSecret(text);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: CatalogBuilder <destination> <job id> <session> <sub-session>\n");
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring destination = plat::FromUtf8(argv[1]);
    const DWORD jobId = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const DWORD session = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    const int32_t subSession = static_cast<int32_t>(std::strtol(argv[4], nullptr, 10));

    std::unique_ptr<plat::NamedMutex> running;
    bool existed = false;
    if (plat::NamedMutex::Create(CatalogJobMutexName(destination.c_str(), session, subSession), true, &running,
                                 &existed) != 0)
        return ERROR_INVALID_HANDLE;
    if (existed) return ERROR_ALREADY_EXISTS;

    Credentials account;
    const bool haveAccount = ReadCredentials(&account);
    if (const char* pause = std::getenv("NOX_CATALOGBUILDER_PAUSE_FILE"))
        for (int i = 0; i < 1200 && ::access(pause, F_OK) != 0; ++i) ::usleep(50 * 1000);
    jobengine::JobMonitorOwner monitor(jobId);
    NET_CONN_INFO conn{};
    SetNetConnField(conn.szDestPath, destination);
    if (haveAccount) {
        SetNetConnField(conn.szUserName, account.user.c_str());
        SetNetConnField(conn.szPassword, account.password.c_str());
    }
    DWORD rc = QxCheckDestAccess(&conn, 0);
    if (!rc) {
        rc = BuildSessionCatalogs(destination, session, static_cast<DWORD>(subSession));
        (void)QxFinishAccessDest(&conn);
    }
    plat::WipeSecret(&conn, sizeof conn);
    _QXJOBMONITOR end{};
    end.ulUpdateMask = kJmUpdateStatus;
    end.ulJobStatus = rc ? jobengine::kStatusFailed : jobengine::kStatusFinished;
    monitor.Update(end);
    running->Release();
    if (rc == 0) return 0;
    return rc < 256 && rc != ERROR_ALREADY_EXISTS ? static_cast<int>(rc) : 1;
}
