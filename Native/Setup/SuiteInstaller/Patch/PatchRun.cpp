#include <algorithm>

#include "Patch/Patch.h"
#include "Text.h"
#include "Utility/Localization.h"
#include "Utility/SetupLog.h"

DWORD CPatch::ValidatePreCheck() {
    for (const std::unique_ptr<CCondition>& c : preChecks) {
        if (c->root && !c->Check()) {
            preCheckReason = c->reason;
            return c->errorCode;
        }
    }
    return 0;
}

DWORD CPatch::ExecuteOperation(CInstallState* state) {
    DWORD result = 0;
    LogText(kSetupLogInfo, L"Executing operations....");
    if (operations.empty()) {
        LogText(kSetupLogWarning, L"No valid operations are defined.");
        return 0;
    }
    for (const OperationPtr& op : operations) {
        bool checkConditions = true;
        if (state->testMode) {
            const bool listed = testInfo && std::find(testInfo->sequences.begin(), testInfo->sequences.end(),
                                                      op->sequence) != testInfo->sequences.end();
            if (!listed) {
                LogMessage(kSetupLogInfo, L"Ignoring operation %d...", op->sequence);
                continue;
            }
            if (testInfo->ignoreDetailCondition) {
                LogText(kSetupLogInfo, L"Ignoring this operation condition check...");
                checkConditions = false;
            }
        }
        if (checkConditions &&
            std::any_of(op->conditions.begin(), op->conditions.end(),
                        [](const std::unique_ptr<CCondition>& c) { return c->root && !c->Check(); })) {
            LogMessage(kSetupLogInfo, L"Operation %d is skipped since its condition check is not passed.",
                       op->sequence);
            continue;
        }
        if (op->rebootSkip && state->rebootPending) {
            LogMessage(kSetupLogWarning, L"Reboot is needed, so skip the operation %d.", op->sequence);
            continue;
        }
        LogMessage(kSetupLogInfo, L"Executing operation %d...", op->sequence);
        op->result = op->Run();
        bool stop = false;
        const bool reboot = op->NeedReboot();
        if (reboot) {
            result = 3010;
            state->rebootPending = true;
            if (plat::EqualsNoCase(op->rebootMode, L"Suppress")) {
                LogMessage(kSetupLogWarning, L"Operation %d need to reboot the system.", op->sequence);
                stop = true;
            } else if (plat::EqualsNoCase(op->rebootMode, L"Force")) {
                LogMessage(kSetupLogWarning, L"Operation %d need to reboot the system now.", op->sequence);
                stop = true;
            } else if (plat::EqualsNoCase(op->rebootMode, L"ReallySuppress")) {
                LogMessage(kSetupLogWarning, L"Operation %d need to reboot the system .", op->sequence);
            }
        }
        if (op->IsSucceeded()) {
            LogText(kSetupLogInfo, op->GetSuccessText());
        } else {
            LogText(kSetupLogWarning, op->GetFailureText());
            if (!op->errorContinue) {
                if (!reboot) result = static_cast<DWORD>(op->result);
                state->failureReason = op->reasonNumber;
                LogMessage(kSetupLogError, L"Fail to run operation %d, operation fail code = 0x%x. Stop the update.",
                           op->sequence, static_cast<unsigned>(op->result));
                break;
            }
            LogMessage(kSetupLogWarning,
                       L"Fail to run operation %d, operation fail code = 0x%x. Continue to next operation.",
                       op->sequence, static_cast<unsigned>(op->result));
        }
        if (stop) break;
    }
    LogText(kSetupLogInfo, L"Finished  to run operations.");
    return result;
}

DWORD InstallThreadProc(CPatch* patch, CInstallState* state, IInstallProgress* progress) {
    std::wstring status;
    auto show = [&](int id) {
        if (!progress) return;
        const std::wstring text = progress->LoadString(id);
        if (!text.empty()) status = text;
        progress->Status(status);
    };
    bool runOperations = true;
    if (state->testMode && patch->testInfo && patch->testInfo->ignorePreCheck) {
        LogText(kSetupLogInfo, L"Ignoring precheck...");
    } else {
        show(363);
        if (const DWORD rc = patch->ValidatePreCheck()) {
            state->failureReason = patch->preCheckReason;
            state->exitCode = rc;
            LogText(kSetupLogInfo, L"PreCheck condition validate fails. Setup will not call ExecuteOperation.");
            std::wstring reason;
            if (GetLocalizedString(state->failureReason, &reason) == 0 && !reason.empty())
                LogText(kSetupLogError, reason);
            runOperations = false;
        }
    }
    if (runOperations) {
        show(364);
        state->exitCode = patch->ExecuteOperation(state);
        if (progress && state->failureReason != 0) {
            std::wstring reason;
            GetLocalizedString(state->failureReason, &reason);
            progress->Status(reason);
        }
    }
    if (progress) {
        show(365);
        progress->Ended();
    }
    return 0;
}
