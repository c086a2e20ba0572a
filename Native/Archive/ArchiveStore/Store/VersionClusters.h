// The check of the data clusters one version of an archived file names.
//
// A version file carries no check value over its cluster lists, so what can
// be checked is what the store's own rules make true of every version:
//   - a cluster lies in a chunk of the master's bitmap after chunk 0 and is
//     marked used there (a version's clusters stay marked while it is kept);
//   - no cluster is named twice, within a stream or across the streams;
//   - a cluster that another kept version names too sits in the same stream
//     at the same block index there (a block the next version does not
//     rewrite keeps its cluster; a rewritten block gets one that no kept
//     version names, and a cluster is freed only with the last version
//     that names it).
// A cluster changed into another one that breaks none of them (the one
// another kept version names for the same block) cannot be seen.
#pragma once

#include <cstdint>

#include "Store/ChunkBitmap.h"
#include "Store/FileInfo.h"

namespace archive {

// Reads `version` of the file and the kept versions (from
// `file.StartingVersion` to `newest`) on either side of it, as far as their
// local copies reach without a gap; false, logged, at the first cluster that
// breaks a rule above or when the version itself cannot be read. Another
// version that cannot be read or has another block size is left out.
bool CheckVersionClusters(const CFileInfo& file, uint32_t version, uint32_t newest, const CBlockAllocMgr& bitmap);

}  // namespace archive
