// The update road the worker thread runs: the web-server service stopped,
// the update manager started again, the download server tested, every
// product checked (and downloaded) through the update manager, the
// downloaded patches installed one by one, then the update manager ended
// and the service started again. It reports to the progress dialog through
// a sink; in continuous mode only the installation runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ManagerClient.h"
#include "PatchStatus.h"
#include "UpdateSettings.h"
#include "WinTypes.h"

namespace patchsetup {

// The kinds of WM_UPDATE_PROGRESS (the value goes in wParam).
enum ProgressKind : int {
    kProgressInstalling = 1,  // progress 50, text 139
    kProgressFinished = 2,    // value: a patch asked for a restart
    kProgressFailed = 3,      // value: the id of the failure text
    kProgressValue = 4,       // value: 0 to 100
    kProgressNotice = 5,      // a text shown before the road goes on (sent, not posted)
};

// Text ids of the resource library.
enum TextId : UINT {
    kTextProxyName = 132,
    kTextProxyPort = 133,
    kTextProxyUser = 134,
    kTextStagingName = 135,
    kTextStagingPort = 136,
    kTextExchangeFailed = 137,
    kTextDownloading = 138,
    kTextInstalling = 139,
    kTextUpdateDone = 140,
    kTextInstallFailed = 142,
    kTextFinalBox = 144,
    kTextRestartQuestion = 145,
    kTextMakerServer = 147,
    kTextCaption = 153,
    kTextServiceStop = 157,
    kTextStagingServer = 158,
    kTextManagerStart = 159,
};

class IProgressSink {
public:
    virtual ~IProgressSink() = default;
    // Posts one progress message; returns at once.
    virtual void Post(int kind, uintptr_t value) = 0;
    // Shows the text (kind 5) and returns when the user has closed it.
    virtual void Send(const std::wstring& text) = 0;
};

// What the road works on; tests give their own names.
struct RoadNames {
    std::wstring serviceName = L"ZQQorAppSvc";
    // The update manager's program name under <home>Update Manager\QorApp\.
    std::wstring managerImage = L"UpdateService";
    ManagerNames manager = UpdateManagerNames();
    DWORD readTimeoutMs = kPipeReadTimeoutMs;
};
RoadNames& Road();

// 0 when the server answers, 2 when it does not, 1 when the update core
// library cannot be used.
int TestDownloadServer(const UpdateSettings& settings);

std::vector<int> BuildDownloadList();
std::vector<int> BuildInstallList();

// The package's command line through <home>bin\PatchPackageRunner; empty
// without the installation folder.
std::wstring PatchCommandLine(const std::wstring& package, bool continuous);
// 0 when the patch ran to its end (or was installed already), else a code.
// The package starts only when its signature is the maker's; `started`
// (when given) hears the started runner's id before the wait.
int InstallPatch(const updt::PatchStatusRecord& record, bool continuous,
                 const std::function<void(DWORD)>& started = {});

// The whole road of one update run; returns when its end phase is done.
int UpdateThreadProc(const UpdateSettings& settings, bool continuous, IProgressSink& sink);

}  // namespace patchsetup
