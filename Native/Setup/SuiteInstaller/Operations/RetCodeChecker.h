// Which exit codes of a command-line operation mean success, and which ask
// for a reboot.
#pragma once

#include <libxml/tree.h>

#include <vector>

#include "WinTypes.h"

class CRetCodeChecker {
public:
    virtual ~CRetCodeChecker() = default;
    DWORD Read(xmlNode* element);
    int IsSuccess(int code) const;
    int IsReboot(int code) const;

    std::vector<int> successCodes;
    std::vector<int> rebootCodes;
};
