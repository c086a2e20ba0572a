// The destination exports for jobs: a job process prepares a destination (and
// its chain) before it writes, checks that it can be written, refreshes the
// node information kept in it, and drops the chain's connections when done.
// Each export makes a CQorGlintDev for the call only; a network connection
// opened by CQorGlintDev::TryToAccess belongs to the process and outlives the
// call until QxFinishAccessDest or QxDoneInitBackupDestForBackend drops it.
#pragma once

#include <string>

#include "CoreFuncsDestinations.h"
#include "Destinations/QorGlintDev.h"
#include "NetConnInfo.h"
#include "WinTypes.h"
