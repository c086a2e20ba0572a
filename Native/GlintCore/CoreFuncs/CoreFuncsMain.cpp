#include "CoreFuncsMain.h"

CModuleLog& CfLog() {
    static CModuleLog* log = new CModuleLog(L"CoreFuncs", nullptr, TRUE);
    return *log;
}
