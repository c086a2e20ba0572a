// The library's host name source: the job interface's export, imported from
// libCoreApi.so at link time.
#include "CoreApiArchiveHost.h"
#include "Paths/ArchivePaths.h"

namespace archive {

std::wstring JobInterfaceHostName() {
    wchar_t buffer[260] = {};
    if (QxArchiveGetDNSHostName(buffer) == 1 && buffer[0] != 0) return buffer;
    return std::wstring();
}

}  // namespace archive
