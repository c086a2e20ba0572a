// The UpdateHistory operation: records the update a patch package names in
// the product's update history file, once per patch code.
#pragma once

#include <string>

#include "Operations/Operation.h"

class CUpdateHistoryOperation : public COperation {
public:
    explicit CUpdateHistoryOperation(const CPatchCommonInfo* common) : common_(common) {}
    int Run() override;
    DWORD Read(xmlNode* element) override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;

    std::wstring historyFile;
    std::wstring patchPackage;

private:
    const CPatchCommonInfo* common_;
};
