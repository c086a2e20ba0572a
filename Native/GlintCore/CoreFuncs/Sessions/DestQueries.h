// Destination queries: the folders of a destination's chain (a flat list, or
// connection records with the user's help for an unreachable network folder),
// the shares under a network destination, the volumes of the chain's local
// folders, whether a folder holds sessions, a folder's destination GUID, and
// whether the compression level asked for differs from the latest backup's.
// (The disk file lookup QxGetVhdPath is declared in Destinations/DestChain.h.)
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsSessions.h"
#include "NetConnInfo.h"
#include "WinTypes.h"
