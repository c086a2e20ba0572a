// The purge job's work: versions past the number to keep dropped from every
// file of this machine's local catalog of the open session's destination,
// locally and in the cloud (FilePurge.cpp tells the order of its steps).
#pragma once

#include <cstdint>

#include "WinTypes.h"

namespace archive {

// TRUE when every file was purged as far as it should be; the counts (when
// given) receive the files that lost versions and the versions dropped.
BOOL PurgeCatalog(uint32_t* purgedFiles, uint32_t* droppedVersions);

}  // namespace archive
