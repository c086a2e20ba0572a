#include "UpdateRoad.h"

#include <libxml/tree.h>

#include <memory>

#include "Files.h"
#include "InstallClaim.h"
#include "KernelObjects.h"
#include "Module.h"
#include "ProductService.h"
#include "ServiceControl.h"
#include "Text.h"
#include "UpdateToolsBase.h"
#include "UtilityLog.h"
#include "WinTrust.h"
#include "XmlDom.h"

namespace patchsetup {
namespace {

using ServerTestFn = int (*)(const wchar_t* pathOnSource, DWORD serverType, const wchar_t* serverName,
                             const wchar_t* serverPort, const wchar_t* proxyServer, const wchar_t* proxyPort,
                             const wchar_t* proxyUser, const wchar_t* proxyPassword);

constexpr const wchar_t* kClientProduct = L"/client/product[@Name='ZQ Lumeno Vantor Common']/downloadinfo/Protocol/";
// What a stop of a service that has stopped already may answer.
constexpr DWORD kStoppedAlready = 109;
// How long the end phase waits for the update manager it started to have
// started its copy (it starts it and ends at once).
constexpr DWORD kManagerLaunchWaitMs = 10000;

std::wstring Home() {
    std::wstring home;
    return updt::GetHomeFolder(&home) ? home : std::wstring();
}

std::wstring ClientValue(xmlDoc* doc, const wchar_t* name) {
    xmlNode* node =
        doc ? updt::SelectNode(reinterpret_cast<xmlNode*>(doc), std::wstring(kClientProduct) + name) : nullptr;
    std::wstring text;
    if (node && !updt::ReadNodeText(node, 128, &text)) text.clear();
    return text;
}

// The platform's package check: the embedded signature verifies to a trust
// anchor and its one certificate entry is the maker's.
bool PackageSignatureValid(const std::wstring& path) {
    std::wstring why;
    if (plat::VerifyPackageSignature(path, &why) == plat::PackageSignature::kTrusted) return true;
    WriteLog(kLogError, L"The package %s is refused: %s.", path.c_str(), why.c_str());
    return false;
}

// The service's state: true when it runs or is starting, false for any other
// state, true when the state cannot be read.
bool ServiceRunning(const std::wstring& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return true;
    bool running = true;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    if (service && QueryServiceStatus(service, &status))
        running = status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return running;
}

void RestoreRestartFlag(int bit, bool saved) {
    bool previous = false;
    (void)updt::SwapRestartFlag(bit, saved, &previous);
}

class UpdateRun {
public:
    UpdateRun(const UpdateSettings& settings, bool continuous, IProgressSink& sink)
        : settings_(settings), continuous_(continuous), sink_(sink), names_(patchsetup::Road()) {}

    void Run() {
        WriteLog(kLogInfo, L"begin update thread");
        serviceWasRunning_ = ServiceRunning(names_.serviceName);
        if (continuous_) {
            WriteLog(kLogInfo, L"Continuous mode, install patches without downloading them first.");
            if (serviceWasRunning_) {
                WriteLog(kLogInfo, L"Stop VANTOR service before update.");
                const DWORD rc = updt::StopProductService(names_.serviceName);
                if (rc != 0 && rc != kStoppedAlready)
                    WriteLog(kLogError, L"Fail to stop VANTOR service before update, ec=%d", static_cast<int>(rc));
            }
            std::unique_ptr<plat::ProcessWatch> running;
            if (updt::FindProcessByName(names_.managerImage, &running) == 0) {
                running.reset();
                WriteLog(kLogInfo, L"Kill UpdateService.exe before update to avoid system reboot after update.");
                const DWORD rc = updt::KillProcessByName(names_.managerImage);
                if (rc != 0) {
                    WriteLog(kLogError, L"fail to kill UpdateService.exe, ec=%d", static_cast<int>(rc));
                } else {
                    WriteLog(kLogInfo, L"UpdateService.exe is killed.");
                }
            }
        } else {
            if (serviceWasRunning_) {
                const DWORD rc = updt::StopProductService(names_.serviceName);
                if (rc != 0 && rc != kStoppedAlready) {
                    WriteLog(kLogError, L"Fail to stop VANTOR service before update, ec=%d", static_cast<int>(rc));
                    sink_.Post(kProgressFailed, kTextServiceStop);
                    return;  // nothing was changed yet: no end phase
                }
                WriteLog(kLogInfo, L"stop vantor service before update");
            }
            if (!Download()) {
                EndPhase();
                return;
            }
        }
        Install();
        EndPhase();
    }

private:
    bool Fail(UINT text) {
        sink_.Post(kProgressFailed, text);
        return false;
    }

    bool Download() {
        std::unique_ptr<plat::ProcessWatch> running;
        if (updt::FindProcessByName(names_.managerImage, &running) == 0) {
            running.reset();
            WriteLog(kLogWait, L"UpdateService.exe is still running after Vantor service is terminated, kill it");
            (void)updt::KillProcessByName(names_.managerImage);
        }
        const std::wstring home = Home();
        const std::wstring program = home + L"Update Manager\\QorApp\\" + names_.managerImage;
        std::unique_ptr<plat::ProcessWatch> manager;
        // Without the installation folder nothing is started from a relative path.
        const DWORD started = home.empty() ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                                           : updt::RunHiddenProcess(L"\"" + program + L"\"", home + L"bin", &manager);
        if (started != 0) {
            WriteLog(kLogError, L"Fail to launch %s, %d", program.c_str(), static_cast<int>(started));
            return Fail(kTextManagerStart);
        }
        // Kept for the end phase: the program started starts its copy and ends.
        launched_ = std::move(manager);
        WriteLog(kLogInfo, L"launch UpdateService.exe before update");
        if (const int rc = TestDownloadServer(settings_)) {
            WriteLog(kLogError, L"Fail to connect to download server, ec=%d", rc);
            return Fail(settings_.serverType == 1 ? kTextStagingServer : kTextMakerServer);
        }
        plat::WaitClock().Sleep(5000);
        WriteLog(kLogInfo, L"start downloading patch.");
        const std::vector<int> bits = BuildDownloadList();
        const size_t n = bits.size();
        for (size_t j = 1; j <= n; ++j) {
            const int bit = bits[j - 1];
            if (WaitForUpdateManager(names_.manager) == 2) {
                WriteLog(kLogError, L"Back end is busy or not running.");
                return Fail(kTextExchangeFailed);
            }
            std::unique_ptr<plat::PipeClient> pipe = OpenManagerPipe(names_.manager.pipe, Peer::kUpdateManager);
            const std::wstring id = MakeRequestId();
            std::wstring request;
            if (BuildUpdateRequest(id, kCommandCheck, bit, &request) != 0) {
                WriteLog(kLogError, L"fail to create request xml, ec=%d", 1);
                // The road cannot go on: the dialog is told, not left at its progress.
                return Fail(kTextExchangeFailed);
            }
            std::wstring returnMessage;
            if (ExchangeRequest(pipe.get(), id, request, &returnMessage, names_.readTimeoutMs) != kExchangeFound)
                return Fail(kTextExchangeFailed);
            if (!returnMessage.empty()) {
                WriteLog(kLogInfo, L"Fail to download patch for product %d, %s", bit, returnMessage.c_str());
                failures_.push_back(returnMessage);
            }
            sink_.Post(kProgressValue, j * 100 / (2 * n));
            pipe.reset();
            plat::WaitClock().Sleep(1000);
            if (bit == updt::kProductDov) UpdateAgent();
        }
        return true;
    }

    void Install() {
        sink_.Post(kProgressInstalling, 0);
        WriteLog(kLogInfo, L"start installing patch.");
        const std::wstring home = Home();
        if (home.empty()) {
            // Without the installation folder no status file can be found:
            // not "nothing to install", a failure.
            WriteLog(kLogError, L"Fail to get Vantor home");
            sink_.Post(kProgressFailed, kTextInstallFailed);
            return;
        }
        const std::vector<int> bits = BuildInstallList();
        const size_t m = bits.size();
        bool restart = false;
        bool saved = true;
        for (size_t i = 0; i < m; ++i) {
            const int bit = bits[i];
            const std::wstring status = updt::ProductStatusFile(home, bit);
            if (!plat::PathExists(status)) continue;
            // The product's packages one after the other, lowest version
            // first; each raises the installed version past itself, so none
            // runs twice. The next one is decided under the update-install
            // mutex, which the patch installer holds while it installs, so
            // that the install commander (which the patch installer starts at
            // its end) and this run never start the same package.
            bool ran = false;
            for (;;) {
                updt::UpdateInstallLock lock;
                if (const DWORD rc = lock.Acquire())
                    WriteLog(kLogError, L"Fail to create mutex %s, ec=%d", updt::kUpdateInstallMutex,
                             static_cast<int>(rc));
                unsigned long installed = 0;
                if (updt::GetInstalledVersion(bit, &installed) != 0) installed = 0;
                updt::PatchStatusRecord record;
                if (updt::ReadNextPatchStatus(status, installed, &record) != 0) {
                    WriteLog(kLogError, L"fail to get pack info for packId %d", bit);
                    sink_.Post(kProgressFailed, kTextInstallFailed);
                    RestoreRestartFlag(bit, saved);
                    return;
                }
                const unsigned long patch = updt::PatchVersion(record);
                if (patch <= installed || record.downloadStatus != 1 || record.installStatus == 1) break;
                std::unique_ptr<plat::ProcessWatch> other;
                if (updt::PackageInFlight(bit, &other)) {
                    // Started by another run: its end is awaited, then the
                    // product is read again.
                    lock.Release();
                    WriteLog(kLogWait, L"the patch of packId %d is being installed by another run, wait for it", bit);
                    (void)other->Wait(INFINITE);
                    continue;
                }
                bool previous = false;
                if (updt::SwapRestartFlag(bit, false, &previous) == 0) saved = previous;
                // A result left by an earlier patch is no result of this one;
                // and it is not the result of a package the install commander
                // started, which the commander the patch installer starts at
                // its end would take for leave to go on with the next one.
                updt::MarkPackageStarting(bit);
                (void)updt::WriteProductValue(bit, updt::kStartedVersionValue, L"");
                const auto started = [&lock, bit](DWORD pid) {
                    updt::RecordStartedProcess(bit, pid);
                    lock.Release();
                };
                if (record.availableStatus != 1 || InstallPatch(record, continuous_, started) != 0) {
                    WriteLog(kLogError, L"fail to launch patch install for packId %d", bit);
                    sink_.Post(kProgressFailed, kTextInstallFailed);
                    RestoreRestartFlag(bit, saved);
                    return;
                }
                std::wstring exitCode;
                (void)updt::ReadProductValue(bit, L"UpdateExitCode", &exitCode);
                WriteLog(kLogInfo, L"Update exit code is %s", exitCode.c_str());
                if (plat::EqualsNoCase(exitCode, L"0xbc2")) {
                    restart = true;
                } else if (!plat::EqualsNoCase(exitCode, L"0x0")) {
                    WriteLog(kLogError, L"fail to install patch with error code %s", exitCode.c_str());
                    sink_.Post(kProgressFailed, kTextInstallFailed);
                    RestoreRestartFlag(bit, saved);
                    (void)updt::WriteProductValue(bit, L"UpdateExitCode", L"-1");
                    return;
                }
                RestoreRestartFlag(bit, saved);
                ran = true;
                unsigned long now = 0;
                // A patch that did not raise the version is not run again.
                if (updt::GetInstalledVersion(bit, &now) != 0 || now < patch) break;
            }
            if (ran) sink_.Post(kProgressValue, (m + i + 1) * 100 / (2 * m));
        }
        sink_.Post(kProgressValue, 100);
        if (!failures_.empty()) {
            std::wstring text;
            for (const std::wstring& f : failures_) text += f + L"\r\n\r\n";
            sink_.Send(text);
        }
        sink_.Post(kProgressFinished, restart ? 1 : 0);
    }

    void EndPhase() {
        DWORD killed = updt::KillProcessByName(names_.managerImage);
        if (launched_) {
            // The update manager this road started may have started its copy
            // after that look at the processes; once the starter has ended,
            // a copy it started runs and is found.
            (void)launched_->Wait(kManagerLaunchWaitMs);
            launched_.reset();
            const DWORD again = updt::KillProcessByName(names_.managerImage);
            if (killed == 0) killed = again;
        }
        if (killed != 0) {
            WriteLog(kLogError, L"fail to kill UpdateService.exe, ec=%d", static_cast<int>(killed));
        } else {
            WriteLog(kLogInfo, L"UpdateService.exe is killed after update");
        }
        std::unique_ptr<plat::ProcessWatch> still;
        if (updt::FindProcessByName(names_.managerImage, &still) == 0) {
            still.reset();
            WriteLog(kLogError, L"UpdateService.exe is still running, however it is supposed to be killed");
        }
        if (!continuous_ && !serviceWasRunning_) return;
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        const DWORD rc = manager ? updt::StartProductService(manager, names_.serviceName) : GetLastError();
        if (rc == 0) {
            WriteLog(kLogInfo, L"start VANTOR service after patch install");
        } else {
            WriteLog(kLogError, L"fail to start VANTOR service after patch install, ec=%d", static_cast<int>(rc));
        }
    }

    const UpdateSettings& settings_;
    const bool continuous_;
    IProgressSink& sink_;
    const RoadNames names_;
    bool serviceWasRunning_ = true;
    std::vector<std::wstring> failures_;
    std::unique_ptr<plat::ProcessWatch> launched_;
};

}  // namespace

RoadNames& Road() {
    static RoadNames names;
    return names;
}

int TestDownloadServer(const UpdateSettings& settings) {
    const std::wstring home = Home();
    const std::wstring folder = home + L"Update Manager\\QorApp\\";
    std::wstring pathOnSource, makerServer;
    if (!home.empty()) {
        plat::xml::DocPtr client = updt::LoadXmlFile(folder + L"PMClient.xml");
        pathOnSource = ClientValue(client.get(), L"pathonsource");
        makerServer = ClientValue(client.get(), L"ServerName");
    }
    std::wstring server = makerServer, port = L"80";
    if (settings.serverType == 1) {
        server = settings.stagingServers.empty() ? std::wstring() : settings.stagingServers[0].serverName;
        port = settings.stagingServers.empty() ? L"0" : std::to_wstring(settings.stagingServers[0].serverPort);
    }
    std::wstring proxyServer, proxyPort, proxyUser;
    plat::SecretString proxyPassword;
    if (settings.useProxy) {
        proxyServer = settings.proxyServer;
        proxyPort = std::to_wstring(settings.proxyPort);
        if (settings.proxyRequireAuth) {
            proxyUser = settings.proxyUserName;
            proxyPassword.Assign(settings.proxyPassword.c_str());
        }
    }
    WriteLog(kLogInfo,
             L"Begin to test connection: server type:%d, server name:%s, server port:%s, proxy server:%s, proxy "
             L"port:%s, proxy user:%s",
             settings.serverType, server.c_str(), port.c_str(), proxyServer.c_str(), proxyPort.c_str(),
             proxyUser.c_str());
    const std::wstring library = folder + L"libPatchCommands.so";
    void* module = nullptr;
    const DWORD rc =
        home.empty() ? static_cast<DWORD>(ERROR_MOD_NOT_FOUND) : plat::LoadLibraryForProcess(library, &module);
    if (rc != 0) {
        WriteLog(kLogError, L"Fail to load library %s, ec=%d", library.c_str(), static_cast<int>(rc));
        WriteLog(kLogError, L"Failed to call IS_SERVER_AVBL2 in %s. ec=%d", library.c_str(), static_cast<int>(rc));
        return 1;
    }
    auto test = reinterpret_cast<ServerTestFn>(plat::GetLibraryProc(module, "IS_SERVER_AVBL2"));
    if (!test) {
        WriteLog(kLogError, L"Failed to call IS_SERVER_AVBL2 in %s. ec=%d", library.c_str(),
                 static_cast<int>(ERROR_PROC_NOT_FOUND));
        return 1;
    }
    return test(pathOnSource.c_str(), static_cast<DWORD>(settings.serverType), server.c_str(), port.c_str(),
                proxyServer.c_str(), proxyPort.c_str(), proxyUser.c_str(), proxyPassword.c_str()) != 0
               ? 2
               : 0;
}

std::vector<int> BuildDownloadList() {
    if (updt::IsProductInstalled(updt::kProductDov))
        return {updt::kProductDov, updt::kProductPyx, updt::kProductVSphere, updt::kProductReporting};
    std::vector<int> bits;
    for (int bit : {updt::kProductPyx, updt::kProductVSphere, updt::kProductReporting})
        if (updt::IsProductInstalled(bit)) bits.push_back(bit);
    return bits;
}

std::vector<int> BuildInstallList() {
    std::vector<int> bits;
    for (int bit : {updt::kProductDov, updt::kProductPyx, updt::kProductVSphere, updt::kProductReporting})
        if (updt::IsProductInstalled(bit)) bits.push_back(bit);
    return bits;
}

std::wstring PatchCommandLine(const std::wstring& package, bool continuous) {
    const std::wstring home = Home();
    if (home.empty()) return std::wstring();
    return L"\"" + home + L"bin\\" + updt::kPackageRunnerName + L"\" \"" + package + L"\" /s /v" +
           (continuous ? L"\"/s /m /c\"" : L"\"/s /m\"");
}

int InstallPatch(const updt::PatchStatusRecord& record, bool continuous, const std::function<void(DWORD)>& started) {
    if (record.downloadStatus != 1) return 1;
    if (record.installStatus == 1) return 0;
    const std::wstring commandLine = PatchCommandLine(record.downloadedLocation, continuous);
    WriteLog(kLogInfo, L"install patch : %s", commandLine.c_str());
    if (commandLine.empty()) {
        WriteLog(kLogError, L"Fail to launch patch exe %s, %d", record.downloadedLocation.c_str(),
                 static_cast<int>(ERROR_PATH_NOT_FOUND));
        return ERROR_PATH_NOT_FOUND;
    }
    // Downloaded code runs only once its signature is the maker's.
    if (!PackageSignatureValid(record.downloadedLocation)) {
        WriteLog(kLogError, L"The patch installer %s has no valid signature; it is not started.",
                 record.downloadedLocation.c_str());
        return ERROR_INVALID_DATA;
    }
    std::unique_ptr<plat::ProcessWatch> process;
    const DWORD rc = updt::RunHiddenProcess(commandLine, L"", &process);
    if (rc != 0) {
        WriteLog(kLogError, L"Fail to launch patch exe %s, %d", commandLine.c_str(), static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    if (started) started(process->Pid());
    if (process->Wait(INFINITE) != WAIT_OBJECT_0) {
        WriteLog(kLogError, L"Fail to wait for the install finish");
        return 1;
    }
    return 0;
}

int UpdateThreadProc(const UpdateSettings& settings, bool continuous, IProgressSink& sink) {
    UpdateRun run(settings, continuous, sink);
    run.Run();
    return 0;
}

}  // namespace patchsetup
