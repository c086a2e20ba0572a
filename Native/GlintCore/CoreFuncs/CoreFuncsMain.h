// CoreFuncs' process-wide module log, named "CoreFuncs". Exports that log a
// lot keep a CModuleLog(L"CoreFuncs") of their own for the call instead.
#pragma once

#include "ModuleLog.h"

CModuleLog& CfLog();
