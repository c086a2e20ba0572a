// The one host folder that holds what Windows keeps in the system: the
// registry database, the default folders of drive letters, the path table
// and the machine-wide named objects. NOX_DATA_ROOT names it; without it,
// $HOME/.nox is used. It is created owner-only on first use.
#pragma once

#include <string>

namespace plat {

// The data root as a host path without a trailing slash; created (0700) when missing.
const std::string& DataRoot();
// A sub-folder of the data root, created (0700) when missing.
std::string DataRootFolder(const std::string& name);

}  // namespace plat
