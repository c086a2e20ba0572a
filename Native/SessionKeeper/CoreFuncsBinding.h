// The services of the engine core functions (libCoreFuncs.so) that the lock
// manager uses: session lookups (IQxSess), destination chains (IQorGlintDev),
// the session format version and the database catalog records; and owners
// that release the objects they hand out.
#pragma once

#include <memory>

#include "CoreFuncsDestinations.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"

namespace sesskeeper {

struct SessDeleter {
    void operator()(IQxSess* s) const { s->Release(); }
};
using SessPtr = std::unique_ptr<IQxSess, SessDeleter>;

struct DevDeleter {
    void operator()(IQorGlintDev* d) const { d->Release(); }
};
using DevPtr = std::unique_ptr<IQorGlintDev, DevDeleter>;

// A new session object logging to log. 0, or the code with failLine (whose
// "%s" is fn) logged.
inline DWORD NewSess(CModuleLog& log, const wchar_t* fn, const wchar_t* failLine, SessPtr& sess) {
    IQxSess* raw = nullptr;
    DWORD rc = QxCreateIQxSess(&log, &raw);
    if (rc == ERROR_SUCCESS && !raw) rc = ERROR_NOT_ENOUGH_MEMORY;
    if (rc) {
        log.Log(kLogError, rc, failLine, fn);
        return rc;
    }
    sess.reset(raw);
    return ERROR_SUCCESS;
}

// A new destination device object, the same way.
inline DWORD NewDev(CModuleLog& log, const wchar_t* fn, const wchar_t* failLine, DevPtr& dev) {
    IQorGlintDev* raw = nullptr;
    DWORD rc = CreateIQorGlintDev(&raw);
    if (rc == ERROR_SUCCESS && !raw) rc = ERROR_NOT_ENOUGH_MEMORY;
    if (rc) {
        log.Log(kLogError, rc, failLine, fn);
        return rc;
    }
    dev.reset(raw);
    return ERROR_SUCCESS;
}

}  // namespace sesskeeper
