// The host name source of the programs built on the archive code without the
// job interface: none, so HostNodeName() gives the computer name.
#include "Paths/ArchivePaths.h"

namespace archive {

std::wstring JobInterfaceHostName() { return std::wstring(); }

}  // namespace archive
