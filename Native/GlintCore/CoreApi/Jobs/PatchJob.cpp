// The patch job: a caller's command line run to its end. The line is split
// into the program and its arguments by the rules of the system's command
// lines; the program is started by absolute path with the arguments as
// separate arguments, never through a shell or a search path.
#include "CommandLine.h"
#include "CoreApiMain.h"
#include "CoreApiMoreJobs.h"
#include "Errors.h"
#include "LogLevels.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"

extern "C" DWORD QxRunPatchJob(const wchar_t* commandLine) {
    return plat::GuardExport(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog& log = coreapi::ApiLog();
        const std::vector<std::wstring> words = plat::SplitCommandLine(commandLine ? commandLine : L"");
        DWORD rc = ERROR_INVALID_PARAMETER;
        DWORD pid = 0;
        if (!words.empty()) {
            plat::ProcessStart start;
            start.program = words[0];
            start.args.assign(words.begin() + 1, words.end());
            start.currentFolder = coreapi::ModuleFolder();
            rc = plat::StartProcess(start, &pid);
        }
        if (rc) {
            log.Log(kLogError, rc, L"[CP]failed to create process... Error");
            return rc;
        }
        DWORD exitCode = 0;
        if (plat::WaitProcess(pid, &exitCode)) exitCode = plat::kExitCodeUnknown;
        log.Log(kLogInfo, exitCode, L"[CP] patch job exited ....");
        return exitCode;
    });
}
