#include "RestoreMarks.h"

#include <string>

#include "DataRoot.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

std::wstring MarkPath(const char* name) { return plat::FromUtf8(plat::DataRootFolder("RecoveryCore") + "/" + name); }

}  // namespace

extern "C" {

DWORD IsRestoredByBmr() {
    return plat::GuardExport(plat::kSilentExports, 0,
                             [&]() -> DWORD { return plat::PathExists(MarkPath("RestoredByBmr")) ? 1 : 0; });
}

DWORD IsRestoredByV2p() {
    return plat::GuardExport(plat::kSilentExports, 0,
                             [&]() -> DWORD { return plat::PathExists(MarkPath("RestoredByV2p")) ? 1 : 0; });
}

DWORD ClearV2pRestoredMark() {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const DWORD rc = plat::Fs().Delete(MarkPath("RestoredByV2p"));
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    });
}

}  // extern "C"
