#include "UpdateCommander.h"

#include <memory>

#include "Com.h"
#include "Files.h"
#include "KernelObjects.h"
#include "ProductService.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "Text.h"
#include "UpdateToolsBase.h"
#include "WinTrust.h"

namespace updt {
namespace {

constexpr int kProductOrder[] = {kProductCommon, kProductDov, kProductReporting, kProductPyx, kProductVSphere};
constexpr DWORD kToolKeyRights = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

bool FileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The platform's package check: the embedded signature verifies to a trust
// anchor and its one certificate entry is the maker's.
bool PackageSignatureValid(const std::wstring& path) {
    std::wstring why;
    if (plat::VerifyPackageSignature(path, &why) == plat::PackageSignature::kTrusted) return true;
    WriteLog(kLogError, L"The package %s is refused: %s.", path.c_str(), why.c_str());
    return false;
}

// Tells a waiting listener that the chain has finished, or starts the
// service when it does not run.
void FinishChain() {
    bool running = false;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) {
        SC_HANDLE service = OpenServiceW(manager, kVantorService, SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        if (service && QueryServiceStatus(service, &status))
            running = status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
        if (service) CloseServiceHandle(service);
    }
    if (running) {
        if (manager) CloseServiceHandle(manager);
        WriteLog(kLogInfo, L"vantor service is running.");
        std::unique_ptr<plat::NamedEvent> event;
        const DWORD rc = plat::NamedEvent::Create(kPatchFinishEvent, false, false, &event);
        if (rc != 0) {
            WriteLog(kLogError, L"Fail to create event for finishing patch install, ec=%d", static_cast<int>(rc));
            WriteLog(kLogError, L"Fail to set event for finishing patch install, ec=%d",
                     static_cast<int>(ERROR_INVALID_HANDLE));
        } else if (!event->Set()) {
            WriteLog(kLogError, L"Fail to set event for finishing patch install, ec=%d",
                     static_cast<int>(GetLastError()));
        }
        WriteLog(kLogInfo, L"fire patch install finish event");
        return;
    }
    WriteLog(kLogInfo, L"vantor service is not running.");
    const DWORD rc = manager ? StartProductService(manager, kVantorService) : GetLastError();
    if (rc != 0) {
        WriteLog(kLogError, L"Fail to start VANTOR service, ec=%d", static_cast<int>(rc));
    } else {
        WriteLog(kLogInfo, L"Start VANTOR service.");
    }
}

// kInFlight: the product's package is on its way under another run, whose
// patch installer starts the commander again at its end.
enum class Step { kNext, kInFlight, kSuccess, kFailure };

// True when the product's exit code is the success of a package started
// before, which is installed now (the installed version reached it): the
// code is no result of the package pending above it.
bool EarlierPackageInstalled(int bit, const std::wstring& exitCode, unsigned long installed) {
    if (!plat::EqualsNoCase(exitCode, L"0x0") && !plat::EqualsNoCase(exitCode, L"0xbc2")) return false;
    std::wstring started;
    if (ReadProductValue(bit, kStartedVersionValue, &started) != 0 || started.empty()) return false;
    for (wchar_t c : started)
        if (c < L'0' || c > L'9') return false;
    return installed >= static_cast<unsigned long>(LeadingNumber(started, false));
}

Step TryProduct(int bit, const std::wstring& home) {
    if (!IsProductInstalled(bit)) return Step::kNext;
    const std::wstring status = ProductStatusFile(home, bit);
    if (!FileExists(status)) {
        WriteLog(kLogInfo, L"Status.xml does not exist, skip product %d", bit);
        return Step::kNext;
    }
    unsigned long installed = 0;
    const int versionRc = GetInstalledVersion(bit, &installed);
    if (versionRc != 0) installed = 0;
    // The packages of a release go one per run, the lowest version first.
    PatchStatusRecord record;
    if (const int rc = GetPatchStatusForProduct(bit, &record, installed)) {
        WriteLog(kLogError, L"Fail to obtain patch info for product %d, ec=%d", bit, rc);
        return Step::kFailure;
    }
    if (versionRc != 0) WriteLog(kLogInfo, L"No patch version for product %d, ec=%d", bit, versionRc);
    const unsigned long patch = PatchVersion(record);
    if (installed >= patch) {
        WriteLog(kLogInfo, L"patch version is not higher than current version, skip product %d", bit);
        return Step::kNext;
    }
    std::wstring exitCode;
    (void)ReadProductValue(bit, L"UpdateExitCode", &exitCode);
    // "-1" is a failure seen, or the mark of a package another run started:
    // that one is not started twice.
    if (PackageInFlight(bit)) {
        WriteLog(kLogInfo, L"skip product %d, since its patch is being installed by another run", bit);
        return Step::kInFlight;
    }
    if (!exitCode.empty() && !plat::EqualsNoCase(exitCode, L"-1") &&
        !EarlierPackageInstalled(bit, exitCode, installed)) {
        WriteLog(kLogInfo, L"skip product %d, since it has been patched with error code %s", bit, exitCode.c_str());
        return Step::kNext;
    }
    if (record.availableStatus != 1 || record.downloadStatus != 1 || record.installStatus != -1) {
        WriteLog(kLogInfo, L"skip product %i, since its patch is not available in local disk", bit);
        return Step::kNext;
    }
    WriteLog(kLogInfo, L"Find app %d to update", bit);
    bool previous = false;
    (void)SwapRestartFlag(bit, false, &previous);
    // Downloaded code runs only once its signature is the maker's.
    if (!PackageSignatureValid(record.downloadedLocation)) {
        WriteLog(kLogError, L"The patch installer %s has no valid signature; it is not started.",
                 record.downloadedLocation.c_str());
        return Step::kFailure;
    }
    // The result the patch installer writes is this package's: "-1" until
    // then, and the package's version says whose result it is.
    MarkPackageStarting(bit);
    (void)WriteProductValue(bit, kStartedVersionValue, std::to_wstring(patch));
    const std::wstring patchLine = L"\"" + record.downloadedLocation + L"\" /s /v\"/s /m\"";
    const std::wstring commandLine = L"\"" + home + L"bin\\" + kPackageRunnerName + L"\" " + patchLine;
    WriteLog(kLogInfo, L"launch the patch installer, %s", patchLine.c_str());
    std::unique_ptr<plat::ProcessWatch> process;
    const DWORD rc = RunHiddenProcess(commandLine, L"", &process);
    if (rc != 0) {
        WriteLog(kLogError, L"Failed to launch patch installer ec=%d, %s", static_cast<int>(rc), patchLine.c_str());
        return Step::kFailure;
    }
    // Still under the mutex: no other run looks before the runner is named.
    RecordStartedProcess(bit, process->Pid());
    return Step::kSuccess;
}

}  // namespace

int GetUpdateManagerFolder(std::wstring* folder) {
    folder->clear();
    std::wstring home;
    if (!GetHomeFolder(&home)) {
        WriteLog(kLogError, L"Fail to get Vantor home");
        return 2;
    }
    *folder = home + L"Update Manager\\QorApp\\";
    return 0;
}

int RegisterUpdateCommand() {
    std::wstring folder;
    // Without the installation folder no bare name is registered: the patch
    // installer would start whatever that name finds.
    if (GetUpdateManagerFolder(&folder) != 0) return 2;
    // The patch installer starts the value as a command line: quoted, the
    // blank in "Update Manager" does not end the program's path.
    const std::wstring command = L"\"" + folder + L"UpdateInstaller.exe\"";
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kUpdateManagerKey, kToolKeyRights) != 0 ||
        plat::RegSetString(key.get(), L"UpdateCmd", command, REG_SZ) != 0) {
        WriteLog(kLogError, L"fail to save value for key %s", L"UpdateCmd");
        return 3;
    }
    return 0;
}

int GetPatchStatusForProduct(int bit, PatchStatusRecord* record, unsigned long installed) {
    *record = PatchStatusRecord{};
    std::wstring home;
    if (!GetHomeFolder(&home)) {
        WriteLog(kLogError, L"Fail to obtain vantor root dir.");
        return 2;
    }
    const std::wstring path = ProductStatusFile(home, bit);
    const int rc = ReadNextPatchStatus(path, installed, record);
    if (rc != 0) WriteLog(kLogError, L"Fail to get pack info from %s, ec=%d", path.c_str(), rc);
    return rc;
}

void MarkServicesForRestart() {
    for (int bit : kProductOrder) {
        if (!IsProductInstalled(bit)) continue;
        std::wstring path;
        if (!GetProductKeyPath(bit, &path)) continue;
        plat::RegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, path, kToolKeyRights) != 0) continue;
        (void)plat::RegSetString(key.get(), L"RestartServiceAfterUpdate", L"True", REG_SZ);
    }
}

void WriteCommanderExitCode(int value) {
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kUpdateManagerKey, kToolKeyRights) != 0) return;
    (void)plat::RegSetString(key.get(), L"UpdateCommanderExitCode", plat::Format(L"%d", value), REG_SZ);
}

int RunUpdateCommander() {
    std::wstring home;
    // Without the installation folder the log would be a relative path: no log.
    SetLogPath(GetHomeFolder(&home) ? home + L"Logs\\UpdateInstaller.log" : L"");
    WriteLog(kLogInfo, L"********************************UpdateInstaller begins*********************************");
    int result = -1;
    int bit = kProductCommon;
    std::unique_ptr<plat::NamedMutex> mutex;
    bool held = false;
    const HRESULT com = CoInitialize(nullptr);
    if (RegisterUpdateCommand() == 0) {
        const DWORD rc = plat::NamedMutex::Create(kUpdateInstallMutex, false, &mutex);
        if (rc != 0) {
            WriteLog(kLogError, L"Fail to create mutex %s, ec=%d", kUpdateInstallMutex, static_cast<int>(rc));
        } else {
            const DWORD wait = mutex->Wait(INFINITE);
            // An abandoned mutex is owned all the same: released before the run fails.
            held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
            if (wait == WAIT_ABANDONED) {
                WriteLog(kLogError, L"The update-install mutex was abandoned by its last owner.");
                mutex->Release();
                held = false;
            }
        }
        if (held) {
            WriteLog(kLogInfo, L"Find the app to update...");
            Step step = Step::kNext;
            bool inFlight = false;
            for (int b : kProductOrder) {
                bit = b;
                step = TryProduct(b, home);
                inFlight = inFlight || step == Step::kInFlight;
                if (step != Step::kNext && step != Step::kInFlight) break;
            }
            if (step == Step::kInFlight) step = Step::kNext;
            if (step == Step::kNext && inFlight) {
                // Not the chain's end: the patch installer of that run starts
                // the commander again, which finishes it.
                WriteLog(kLogInfo, L"Another run installs a patch; the chain goes on after it.");
                result = 0;
            } else if (step == Step::kNext) {
                WriteLog(kLogInfo, L"All patches are installed.");
                MarkServicesForRestart();
                FinishChain();
                result = 0;
            } else {
                result = step == Step::kSuccess ? 0 : -1;
            }
        }
    }
    WriteCommanderExitCode(result);
    if (result != 0) {
        bool previous = false;
        (void)SwapRestartFlag(bit, true, &previous);
    }
    if (held) mutex->Release();
    mutex.reset();
    if (SUCCEEDED(com)) CoUninitialize();
    WriteLog(kLogInfo, L"UpdateInstaller end with %d", result);
    return result;
}

}  // namespace updt
