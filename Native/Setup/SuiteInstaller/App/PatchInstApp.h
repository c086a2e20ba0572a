// The installer program's application object: start-up (switches, files,
// language and resource library, rights, single instance, the patch), the run
// on its install thread, and the shutdown that hands the result to the update
// tools. One instance per process; InitInstance then ExitInstance, whose
// result is the exit code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "App/Instance.h"
#include "App/StartUp.h"
#include "KernelObjects.h"
#include "Patch/Patch.h"
#include "ResourceModule.h"
#include "WinTypes.h"

class CPatchInstApp {
public:
    CPatchInstApp();
    virtual ~CPatchInstApp();
    CPatchInstApp(const CPatchInstApp&) = delete;
    CPatchInstApp& operator=(const CPatchInstApp&) = delete;

    // Runs the start-up and, when it gets that far, the patch; FALSE in every
    // case (the program then ends through ExitInstance). args: the arguments
    // after the program name.
    BOOL InitInstance(const std::vector<std::wstring>& args);
    // Shuts down: the result to the update tools when they started the run,
    // the mutex released, the next step of the chain started, the restart when
    // one is due. Returns m_dwExitCode.
    DWORD ExitInstance();

    // Start-up steps, each 0 or the code to stop with.
    DWORD InitLogFolder();
    DWORD InitDataMember();
    DWORD InitResourceDll();
    void BuildTitle();
    // TRUE when it replaced and restarted the update utility (nothing is then
    // installed).
    BOOL RefreshUpdateUtility();
    void RestartComputer();
    // The run of a wizard (its pages: Pages/WizardPages.cpp); without a
    // display it logs why and ends with ERROR_NOT_SUPPORTED.
    void RunWizard();

    int GetProductId() const;
    std::wstring GetProductCode() const;
    std::wstring GetProductDisplayName() const;

    std::wstring m_strXmlPath;
    std::unique_ptr<CPatch> m_pPatch;
    bool m_bSilent = false;
    bool m_bTestMode = false;
    bool m_bRefreshUtility = true;
    std::unique_ptr<plat::NamedEvent> m_hRunningFlag;
    DWORD m_dwExitCode = 0;
    int m_nFailureReason = 0;
    plat::ResourceModule* m_hPrevResource = nullptr;
    std::unique_ptr<plat::ResourceModule> m_resource;
    std::wstring m_strLangId;
    std::wstring m_strWorkDir;
    std::wstring m_strInfPath;
    std::wstring m_strTitle;
    bool m_bRebootPending = false;
    bool m_bRebootAgreed = false;
    bool m_bAutoReboot = false;
    bool m_bRunByUpdateTools = false;
    CUpdateInstallMutex m_hUpdateInstallMutex;

private:
    // Logs text at Error and shows it unless the run is silent.
    void Refuse(const std::wstring& text);
    void RunSilently();
};

// The time-stamped name of a run's log folder ("ZQ_%Y%m%d_%H%M%S", local time).
std::wstring MakeTimeStampName(long long unixSeconds);
// Creates a new folder for a run's log under parent: name, or name with the
// first free suffix ("_1", "_2", ...) when a folder of that name exists, so
// that no run writes into another's. 0 and the folder, or the error.
DWORD CreateRunFolder(const std::wstring& parent, const std::wstring& name, std::wstring* folder);
// The user is an administrator: the process token is in Administrators.
bool IsUserAdministrator();
