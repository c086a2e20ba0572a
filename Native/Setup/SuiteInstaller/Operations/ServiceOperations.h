// The Service operations (start, stop or restart a service and wait for it)
// and the Process operations (end every running instance of a program, or
// check that one runs).
#pragma once

#include <string>

#include "Operations/Operation.h"

class CServiceOperation : public COperation {
public:
    CServiceOperation() { reasonNumber = 5; }
    int Run() override;
    DWORD Read(xmlNode* element) override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;

    std::wstring serviceName;
    std::wstring action;
    std::wstring parameter;
};

class CProcessOperation : public COperation {
public:
    CProcessOperation() { reasonNumber = 6; }
    int Run() override;
    DWORD Read(xmlNode* element) override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;

    std::wstring action;
    std::wstring programName;
    std::wstring programPath;
};
