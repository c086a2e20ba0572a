// A session disk and its parent (differencing VHD on a VHD, native image on a
// native image): input = u32 length, the parent's bytes, the child's bytes.
// The child names its parent by the paths in its header, which are part of
// the input too: the reader must find the parent only inside the chain.
#include "DiskReading.h"
#include "FuzzSupport.h"

using nox_fuzz::DiskName;
using nox_fuzz::ReadFirstBlocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const auto parts = nox_fuzz::SplitInput(data, size, 2);
    nox_fuzz::PlaceFile("dest/VStore/S0000000001/" + DiskName(parts[0]),
                        reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size());
    const std::string child =
        nox_fuzz::PlaceFile("dest/VStore/S0000000002/" + DiskName(parts[1]),
                            reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
    ReadFirstBlocks(child);
    return 0;
}
