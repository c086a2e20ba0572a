// The blocker interface of a condition tree: read from its element, then
// checked (non-zero: the condition part holds).
#pragma once

#include <libxml/tree.h>

#include <memory>

#include "WinTypes.h"

class CBlocker {
public:
    virtual DWORD Read(xmlNode* element) = 0;
    virtual int Check() = 0;
    virtual ~CBlocker() = default;
};

using BlockerPtr = std::unique_ptr<CBlocker>;
