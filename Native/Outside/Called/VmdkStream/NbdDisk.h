// The NBD transport: an open disk served by the NBD server program on a
// private local socket and written through the NBD client library.
#pragma once

#include <memory>
#include <string>

#include "VmdkDisk.h"

namespace vmdk {

// Serves the disk file at path with the server program (an absolute path)
// and connects to it. kVmdkFileAccess when the server does not come up
// (another writer holds the disk, the program is missing).
uint32_t OpenNbdDisk(const std::string& serverProgram, const std::string& path, std::unique_ptr<Disk>* out);

}  // namespace vmdk
