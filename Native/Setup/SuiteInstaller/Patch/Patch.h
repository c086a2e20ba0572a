// A patch as its description reads: the precheck conditions in document
// order, the operations in ascending sequence, the Information texts and, in
// test mode, the test settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Conditions/Conditions.h"
#include "Operations/Operation.h"
#include "Operations/PatchCommonInfo.h"

class CTestInfo {
public:
    virtual ~CTestInfo() = default;
    // The sequence numbers to run, in document order, repeats kept.
    std::vector<int> sequences;
    bool ignorePreCheck = true;
    bool ignoreDetailCondition = true;
};

// The application's fields a run reads and writes.
struct CInstallState {
    bool testMode = false;
    DWORD exitCode = 0;
    int failureReason = 0;
    bool rebootPending = false;
};

class CPatch {
public:
    virtual ~CPatch() = default;
    // 0 when every precheck condition holds, else the error code of the first
    // that does not (its reason kept in preCheckReason).
    DWORD ValidatePreCheck();
    // Runs the operations in ascending sequence under the run rules: 0, 3010
    // when a restart was asked for, or the failing operation's result.
    DWORD ExecuteOperation(CInstallState* state);

    OperationList operations;
    ConditionList preChecks;
    std::unique_ptr<CPatchCommonInfo> commonInfo;
    std::unique_ptr<CTestInfo> testInfo;
    // The localized-text id of the failed precheck.
    int preCheckReason = 0;
};

// What a wizard's install page is told while a run goes on; a silent run
// has none.
class IInstallProgress {
public:
    virtual ~IInstallProgress() = default;
    // The text of a string of the resource library, empty when it has none.
    virtual std::wstring LoadString(int id) = 0;
    virtual void Status(const std::wstring& text) = 0;
    virtual void Ended() = 0;
};

// The install thread's work: prechecks (unless test mode skips them), then
// the operations; the outcome goes into state.
DWORD InstallThreadProc(CPatch* patch, CInstallState* state, IInstallProgress* progress);
