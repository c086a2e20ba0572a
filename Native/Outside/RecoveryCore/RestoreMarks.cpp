#include "RestoreMarks.h"

#include <string>

#include "DataRoot.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

std::wstring MarkPath(const char* name) {
    return plat::FromUtf8(plat::DataRootFolder("RecoveryCore") + "/" + name);
}

}  // namespace

extern "C" {

DWORD IsRestoredByBmr() {
    try {
        return plat::PathExists(MarkPath("RestoredByBmr")) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

DWORD IsRestoredByV2p() {
    try {
        return plat::PathExists(MarkPath("RestoredByV2p")) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

DWORD ClearV2pRestoredMark() {
    try {
        const DWORD rc = plat::Fs().Delete(MarkPath("RestoredByV2p"));
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // extern "C"
