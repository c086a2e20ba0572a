#include <cwchar>
#include <string>

#include "CoreApiArchiveHost.h"
#include "SystemInfo.h"

extern "C" DWORD QxArchiveGetDNSHostName(wchar_t* buffer) {
    if (buffer == nullptr) return 0;
    try {
        buffer[0] = 0;
        std::wstring name = plat::GetComputerName(false);
        if (name.empty() || name.size() >= 256) return 0;
        std::wmemcpy(buffer, name.c_str(), name.size() + 1);
        return 1;
    } catch (...) {
        return 0;
    }
}
