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

// Takes into owner the object create(&raw) made. 0, or the code
// (ERROR_NOT_ENOUGH_MEMORY when it made none) with failLine (whose "%s" is fn)
// logged.
template <typename Owner, typename Create>
DWORD TakeNew(CModuleLog& log, const wchar_t* fn, const wchar_t* failLine, Owner& owner, Create create) {
    typename Owner::pointer raw = nullptr;
    DWORD rc = create(&raw);
    if (rc == ERROR_SUCCESS && !raw) rc = ERROR_NOT_ENOUGH_MEMORY;
    if (rc) {
        log.Log(kLogError, rc, failLine, fn);
        return rc;
    }
    owner.reset(raw);
    return ERROR_SUCCESS;
}

// A new session object logging to log.
inline DWORD NewSess(CModuleLog& log, const wchar_t* fn, const wchar_t* failLine, SessPtr& sess) {
    return TakeNew(log, fn, failLine, sess, [&](IQxSess** raw) { return QxCreateIQxSess(&log, raw); });
}

// A new destination device object.
inline DWORD NewDev(CModuleLog& log, const wchar_t* fn, const wchar_t* failLine, DevPtr& dev) {
    return TakeNew(log, fn, failLine, dev, [](IQorGlintDev** raw) { return CreateIQorGlintDev(raw); });
}

}  // namespace sesskeeper
