// SetupShell's start-up and data files: the switches, the paths, the
// services and programs SetupShell.inf asks firewall exceptions for (and
// whether each already is one), and those SetupShellRemove.inf recorded for
// a removal run. Every step goes to the tool log (prefix "Zw_SetupShell").
// The firewall and service questions go to SetupService, loaded by name from
// the folder of the running program.
#pragma once

#include <string>
#include <vector>

#include "OsClassification.h"
#include "SetupServiceCalls.h"
#include "WinTypes.h"

struct _tagFirewallItem {
    std::wstring name;
    std::wstring file;
    int state = 0;  // 1: already a firewall exception (install list)
};

constexpr size_t kMaxFirewallItems = 100;

// SetupService's calls as SetupShell binds them.
struct SetupServiceCalls {
    PFN_IsWindowsFirewallStarted isWindowsFirewallStarted = nullptr;
    PFN_IsWFCOMPermission isWFCOMPermission = nullptr;
    PFN_WFCOMGetCurrentProfile wfcomGetCurrentProfile = nullptr;
    PFN_GetServiceFileName getServiceFileName = nullptr;
    // Asked with the profile types the adds use, so that an add is
    // recognised by the next run (SetupService's profile rule).
    PFN_IsWindowsFirewallAddedFor isWindowsFirewallAddedFor = nullptr;
    PFN_WindowsFirewallAdd windowsFirewallAdd = nullptr;
    PFN_WindowsFirewallRemove windowsFirewallRemove = nullptr;
    // Loads libSetupService.so from folder (kept loaded for the process);
    // false when it or one of its calls is missing.
    bool Load(const std::wstring& folder);
};

class CSetupShellApp {
public:
    // What the start-up decided.
    enum class Next {
        End,     // the run ends (a failure, or nothing to do); the log says which
        Wizard,  // show the page, then add (install run without Q)
        Work,    // add silently (Q) or remove (REMOVE)
    };

    explicit CSetupShellApp(const SetupServiceCalls& service) : m_service(service) {}

    // Steps 1 to 10 of the start-up: args are the arguments after the
    // program name, workPath the program's folder (its trailing backslash
    // added when missing).
    Next InitInstance(const std::vector<std::wstring>& args, const std::wstring& workPath);

    void ParseCommandLine(const std::vector<std::wstring>& args);
    bool GetInstallPath();
    bool InitSetupData();
    bool GetInstallData();
    void ParseStatus();
    bool GetRemoveData();

    std::wstring m_workPath;
    std::wstring m_languageId = L"1033";
    std::wstring m_sharedComponentsPath;
    std::wstring m_sharedComponents32Path;
    std::wstring m_installFile;
    std::wstring m_removeFile;
    std::wstring m_productName;
    std::wstring m_installPath;
    std::wstring m_windowsPath;
    bool m_force = false;
    bool m_silent = false;
    bool m_links = false;
    bool m_remove = false;
    bool m_install = true;
    bool m_allAdded = false;
    bool m_skip = false;
    bool m_advancedFirewall = false;
    LONG m_profileTypes = 0;
    std::vector<_tagFirewallItem> m_installList;
    std::vector<_tagFirewallItem> m_removeList;
    COsClassification m_os;

    // The adds of an installation run: every listed item that is not yet an
    // exception is added (a failure is logged and the next goes on), and
    // every item is recorded for a later removal.
    void SetupShell();
    // The removes of a removal run: each recorded exception whose file is
    // gone (or every one with F) is removed; the remove file stays as it is.
    void RemoveFW();
    // Records the items in the remove file whose files it does not hold
    // yet: the file is read once and written once, whole.
    void BackupServicesForRemove(const std::vector<_tagFirewallItem>& items);

private:
    bool Append(std::vector<_tagFirewallItem>* list, const std::wstring& name, const std::wstring& file);
    std::wstring ExpandFolderMacros(std::wstring folder) const;
    SetupServiceCalls m_service;
};
