#include <cstdio>
#include <cwchar>
#include <string>

#include "CoreApiArchiveHost.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "SystemInfo.h"

extern "C" DWORD QxArchiveGetDNSHostName(wchar_t* buffer) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        try {
            if (buffer) buffer[0] = 0;
            const std::wstring name = plat::GetComputerName(false);
            if (name.empty() || name.size() >= 256) {
                std::printf("\tGetComputerNameEx failed (%d)\n",
                            static_cast<int>(name.empty() ? ERROR_NOT_FOUND : ERROR_MORE_DATA));
                return 0;
            }
            // A caller without a buffer only learns that the name can be read.
            if (buffer) std::wmemcpy(buffer, name.c_str(), name.size() + 1);
            return 1;
        } catch (...) {
            return 0;
        }
    });
}
