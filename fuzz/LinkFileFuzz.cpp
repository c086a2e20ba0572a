// The link file of a session disk, "disk%010u.nox.mta".
#include "FuzzSupport.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::string path = nox_fuzz::PlaceFile("dest/VStore/S0000000002/disk0000000001.nox.mta", data, size);
    CVHDMetaFile link;
    (void)link.Open2(plat::FromUtf8(path));
    return 0;
}
