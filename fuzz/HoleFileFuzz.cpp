// The hole file of a native image ("<image>.holes"): its heads read at open,
// then nodes popped off every stack.
#include "FuzzSupport.h"
#include "Image/HoleStackFile.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::string path = nox_fuzz::PlaceFile("S0000000001/disk0000000001.Nox.holes", data, size);
    CHoleStackFile holes;
    if (!holes.Create(plat::FromUtf8(path), 129, 0)) return 0;
    int budget = 4096;
    for (DWORD stack = 0; stack < holes.StackCount() && budget > 0; ++stack) {
        _Hole hole{};
        while (budget-- > 0 && holes.Pop(stack, &hole)) {
        }
    }
    (void)holes.Close();
    return 0;
}
