// The files ConfigPatcher patches, each named below the product's home and
// reached from it with no link followed at any component (plat::BeneathRoot):
// a link planted anywhere below the home (a TOMCAT or conf folder that leads
// to another installation, a server.xml that is a link) gives
// ERROR_ACCESS_DENIED, and nothing is read or written through it.
#pragma once

#include <cstdint>
#include <string>

#include "BeneathRoot.h"
#include "WinTypes.h"

namespace config_patcher {

// The whole file, at most maxSize bytes (ERROR_FILE_TOO_LARGE beyond).
[[nodiscard]] DWORD ReadBeneath(const plat::BeneathRoot& home, const std::wstring& relative, uint64_t maxSize,
                                std::string* bytes);

// Replaces the file whole: a temporary file beside it (below the home too),
// written, given the old file's permission bits, owner and group, flushed,
// renamed over it, the folder flushed; readers see the old or the new
// content. A read-only file (no owner write permission) is refused with
// ERROR_ACCESS_DENIED and left as it is.
[[nodiscard]] DWORD ReplaceBeneath(const plat::BeneathRoot& home, const std::wstring& relative,
                                   const std::string& bytes);

}  // namespace config_patcher
