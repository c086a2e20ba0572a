// A block file of a session, "block%010u.ctf", read to its end.
#include <vector>

#include "FuzzSupport.h"
#include "Store/MetaDataFile.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::string path = nox_fuzz::PlaceFile("S0000000001/block0000000001.ctf", data, size);
    CMetaDataBlock block;
    if (block.OpenPath(plat::FromUtf8(path)) != 0) return 0;
    std::vector<char> buffer(65536);
    // Caps the work per input at 64 reads of 64 KiB, 4 MiB in all; an error or a read that yields
    // 0 bytes ends the loop sooner.
    for (int i = 0; i < 64; ++i) {
        DWORD got = 0;
        if (block.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &got) != 0 || got == 0) break;
    }
    block.Close();
    return 0;
}
