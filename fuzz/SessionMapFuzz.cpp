// The session map "SessionMap.dsc" of a session folder.
#include "FuzzSupport.h"
#include "Store/DescFile.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    nox_fuzz::PlaceFile("S0000000001/SessionMap.dsc", data, size);
    const std::wstring folder = plat::FromUtf8(nox_fuzz::WorkFolder() + "/S0000000001");
    {
        CDescFile map;
        (void)map.Open(folder);
    }
    CDescFile names;
    (void)names.Open2(folder);
    return 0;
}
