// The merge engine's trace lines: "[Merge] " + operation + ": " + text.
// MERGE_TRACE is a progress line (level 2, the text alone); MERGE_FAIL a
// failure line (level 0, followed by the function and source line).
#pragma once

#include "Log/LogStream.h"

#define MERGE_TRACE(op) CLogStream(op, __LINE__, 0, kLogInfo) << "[Merge] " << op << ": "
#define MERGE_FAIL(op, code) CLogStream(op, __LINE__, (code), kLogError) << "[Merge] " << op << ": "
