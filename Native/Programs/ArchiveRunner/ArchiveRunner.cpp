// ArchiveRunner "<archive job script>"
//
// Reads the encrypted archive job script, holds the machine-wide mutex of its
// job type (archive, restore, purge or catalog synchronisation) while it
// runs, and reports its end in the job monitor of the script's job id.
//
// Exit codes: 0 the job ended and reported its end; 2 the script could not be
// read (nothing reported); 183 a job of the same type runs already (nothing
// reported); 87 a bad command line or job type.
//
// Tests: when NOX_ARCHIVERUNNER_PAUSE_FILE names a file, the program waits
// (at most a minute) for that file to exist before it reports its end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ArchiveJobScript.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "CoreApiJobScriptLayout.h"
#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Secret.h"
#include "Text.h"
#include "XmlKit.h"

namespace {

constexpr DWORD kLayoutId = 102;
constexpr DWORD kRuleId = 103;
constexpr uint64_t kMaxScriptSize = 16u << 20;
constexpr uint32_t kStatusFinished = 1;
constexpr int kExitNoScript = 2;

const wchar_t* LayoutResource(DWORD id) {
    static const std::wstring layout = coreapi_layout::LayoutText();
    if (id == kLayoutId) return layout.c_str();
    if (id == kRuleId) return coreapi_layout::kRules;
    return nullptr;
}

// The archive record read from its script; released with the object.
class ArchiveScript {
public:
    ArchiveScript() = default;
    ~ArchiveScript() {
        if (handle_) XmlKitReleaseStruct(handle_);
    }
    ArchiveScript(const ArchiveScript&) = delete;
    ArchiveScript& operator=(const ArchiveScript&) = delete;

    bool Read(const std::wstring& path) {
        uint64_t size = 0;
        std::string blob;
        if (plat::GetFileSize64(path, &size) || size > kMaxScriptSize || plat::ReadWholeFile(path, &blob)) return false;
        DWORD length = static_cast<DWORD>(blob.size());
        const bool decrypted = QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &length) == 0;
        const int rc = decrypted ? XmlKitXmlTextToStruct(LayoutResource, kLayoutId, kRuleId, L"_QXARCHIVEJOBSCRIPT",
                                                         reinterpret_cast<const BYTE*>(blob.data()), length, &handle_)
                                 : -1;
        plat::WipeSecret(blob.data(), blob.size());
        void* rec = nullptr;
        DWORD recSize = 0;
        if (rc != 0 || XmlKitGetStructBuffer(handle_, &rec, &recSize) != 0 || recSize != sizeof(_QXARCHIVEJOBSCRIPT))
            return false;
        record_ = static_cast<const _QXARCHIVEJOBSCRIPT*>(rec);
        return true;
    }
    const _QXARCHIVEJOBSCRIPT& Record() const { return *record_; }

private:
    void* handle_ = nullptr;
    const _QXARCHIVEJOBSCRIPT* record_ = nullptr;
};

const wchar_t* MutexOfType(uint32_t type) {
    switch (type) {
    case kJobTypeArchive: return kArchiveJobMutexName;
    case kJobTypeArchiveRestore: return kArchiveRestoreJobMutexName;
    case kJobTypeArchivePurge: return kArchivePurgeJobMutexName;
    case kJobTypeArchiveCatalogSync: return kArchiveCatalogSyncJobMutexName;
    default: return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ArchiveRunner <archive job script>\n");
        return ERROR_INVALID_PARAMETER;
    }
    ArchiveScript script;
    if (!script.Read(plat::FromUtf8(argv[1]))) {
        std::fprintf(stderr, "ArchiveRunner: the archive job script cannot be read\n");
        return kExitNoScript;
    }
    const _QXARCHIVEJOBSCRIPT& job = script.Record();
    const wchar_t* mutexName = MutexOfType(job.usJobType);
    if (!mutexName) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<plat::NamedMutex> running;
    bool existed = false;
    if (plat::NamedMutex::Create(mutexName, true, &running, &existed) != 0) return ERROR_INVALID_PARAMETER;
    if (existed) return ERROR_ALREADY_EXISTS;

    if (const char* pause = std::getenv("NOX_ARCHIVERUNNER_PAUSE_FILE"))
        for (int i = 0; i < 1200 && ::access(pause, F_OK) != 0; ++i) ::usleep(50 * 1000);

    IQxJobMonitor* monitor = nullptr;
    if (CreateIJobMonitor(job.ulShrMemID, &monitor) == 0 && monitor) {
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmUpdateStatus;
        u.ulJobStatus = kStatusFinished;
        monitor->Update(&u);
        monitor->Release();
    }
    running->Release();
    return 0;
}
