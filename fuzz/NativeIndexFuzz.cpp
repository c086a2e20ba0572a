// A native image with its working index file beside it: input = u32 length,
// the image's bytes, the index file's bytes.
#include "DiskReading.h"
#include "FuzzSupport.h"

using nox_fuzz::DiskName;
using nox_fuzz::ReadFirstBlocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const auto parts = nox_fuzz::SplitInput(data, size, 2);
    const std::string image = nox_fuzz::PlaceFile("dest/VStore/S0000000001/disk0000000001.Nox",
                                                  reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size());
    nox_fuzz::PlaceFile("dest/VStore/S0000000001/disk0000000001.Nox.idx",
                        reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
    ReadFirstBlocks(image);
    return 0;
}
