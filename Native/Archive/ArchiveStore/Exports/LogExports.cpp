#include <cstdarg>

#include "ArchiveStoreExports.h"
#include "Log/ArchiveLog.h"

extern "C" int32_t InitQxARCHLog(const wchar_t* prefix, int32_t number) {
    return plat::GuardExport(archive::kArchiveExports, 1, [&]() -> int32_t {
        archive::ArchLogInit(prefix ? prefix : L"", number);
        return 1;
    });
}

extern "C" void SetQxARCHLogParameters(uint32_t level, uint32_t maxLines) {
    plat::GuardVoid(archive::kArchiveExports, [&] { archive::ArchLogSetParameters(level, maxLines); });
}

extern "C" void QxARCHLog(uint32_t level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    plat::GuardVoid(archive::kArchiveExports, [&] { archive::ArchLogV(level, format, args); });
    va_end(args);
}

extern "C" void DeInitQxARCHLog() {
    plat::GuardVoid(archive::kArchiveExports, [&] { archive::ArchLogDeInit(); });
}
