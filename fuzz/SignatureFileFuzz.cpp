// A destination's signature file "BackupDev.sig": its header and both entries.
#include "Destinations/QorGlintDev.h"
#include "FuzzSupport.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::wstring path = plat::FromUtf8(nox_fuzz::PlaceFile("dest/BackupDev.sig", data, size));
    CQorGlintDev dev;
    QORGLINT_DEV_HEADER header{};
    (void)dev.ReadHeaderOfFile(path, &header);
    for (const BOOL prev : {TRUE, FALSE}) {
        DevEntryPtr entry;
        (void)dev.ReadFileEntryEx(path, &entry, prev);
    }
    return 0;
}
