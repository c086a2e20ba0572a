// The cloud accounts' store ("ProviderInformation.xml" in the library's
// configuration folder), read the way every account call reads it: its
// count, each account's counted token and fixed record, then the three
// credentials of each decrypted.
#include "CloudFuzzHome.h"
#include "Files.h"
#include "Providers/ProviderStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::FreshCloudHome();
    const std::wstring path = GetProviderStorePath();
    std::string host;
    if (plat::MapPath(path, &host) != 0) return 0;
    nox_fuzz::PlaceFile(host.substr(nox_fuzz::WorkFolder().size() + 1), data, size);
    ProviderList list;
    if (DeSerializeProviders(nullptr, &list) == 0)
        for (const ProviderListEntry& entry : list)
            if (!entry.record) __builtin_trap();
    return 0;
}
