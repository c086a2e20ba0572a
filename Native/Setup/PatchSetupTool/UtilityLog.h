// The utility's log is the update tools' log (UpdateToolsBase.h): its levels
// and its writer, named in the utility's own namespace.
#pragma once

#include "UpdateToolsBase.h"

namespace patchsetup {

using updt::kLogError;
using updt::kLogInfo;
using updt::kLogWait;
using updt::WriteLog;

}  // namespace patchsetup
