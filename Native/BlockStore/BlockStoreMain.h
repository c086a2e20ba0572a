// BlockStore's module log: one instance for the process, named "BlockStore".
#pragma once

#include "ModuleLog.h"

CModuleLog& BsLog();
