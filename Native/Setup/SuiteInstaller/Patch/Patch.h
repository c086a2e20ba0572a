// A patch as its description reads: the precheck conditions in document
// order, the operations in ascending sequence, the Information texts and, in
// test mode, the test settings.
#pragma once

#include <memory>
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

class CPatch {
public:
    virtual ~CPatch() = default;
    OperationList operations;
    ConditionList preChecks;
    std::unique_ptr<CPatchCommonInfo> commonInfo;
    std::unique_ptr<CTestInfo> testInfo;
    // The localized-text id of the failed precheck.
    int preCheckReason = 0;
};
