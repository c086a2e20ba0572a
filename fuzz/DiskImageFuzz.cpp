// One disk file of a session opened as the readers open it (the native image
// or a VHD, told apart by their first bytes), then its first blocks read.
#include "DiskReading.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    nox_fuzz::ReadFirstBlocks(nox_fuzz::PlaceFile("dest/VStore/S0000000001/" + nox_fuzz::DiskName(bytes), data, size));
    return 0;
}
