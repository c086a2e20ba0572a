// Patch packages: a compound file whose summary information the installer
// reads for the patch code. The bytes come in as a whole package (structured
// storage, its class id, the summary stream) and, directly, as the summary
// property set the bounded reader parses.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Text.h"
#include "Utility/Localization.h"
#include "WindowsInstaller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::wstring path = plat::FromUtf8(nox_fuzz::PlaceFile("patch.msp", data, size));
    wchar_t code[MAX_PATH];
    (void)GetMspPatchCode(path, code);
    std::vector<std::pair<unsigned, plat::msi::SummaryProperty>> properties;
    (void)plat::msi::ParseSummaryStream(std::string(reinterpret_cast<const char*>(data), size), 64, &properties);
    return 0;
}
