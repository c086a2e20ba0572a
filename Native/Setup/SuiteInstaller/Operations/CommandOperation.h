// The Command and BuildUpgradeCommand operations: one command line started by
// argument vector (never a shell), waited for up to the operation's time-out
// and judged by its success and reboot lists.
#pragma once

#include <string>
#include <vector>

#include "Operations/Operation.h"
#include "Operations/RetCodeChecker.h"

class CmdLineOperation : public COperation {
public:
    explicit CmdLineOperation(const CPatchCommonInfo* common) : common_(common) { reasonNumber = 4; }
    int Run() override;
    DWORD Read(xmlNode* element) override;
    bool IsCommandLine() const override { return true; }
    // A reboot code is a success that asks for a restart.
    bool NeedReboot() const override;
    bool IsSucceeded() const override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;

    std::wstring commandLine;
    std::wstring workDir;
    bool consoleMode = false;
    std::wstring rollbackCommandLine;
    std::wstring rollbackWorkDir;
    bool rollbackConsoleMode = false;
    CRetCodeChecker checker;
    DWORD exitCode = 0;

protected:
    const CPatchCommonInfo* common_;
};

class CBuildUpgradeOperation : public CmdLineOperation {
public:
    using CmdLineOperation::CmdLineOperation;
    DWORD Read(xmlNode* element) override;
    static bool IsComponentInstalled(const std::wstring& key);
    // The codes of the installed components, in the table's order.
    static std::vector<std::wstring> GetInstalledComponents();
};
