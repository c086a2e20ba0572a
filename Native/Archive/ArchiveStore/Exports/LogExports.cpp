#include <cstdarg>

#include "ArchiveStoreExports.h"
#include "Log/ArchiveLog.h"

extern "C" int32_t InitQxARCHLog(const wchar_t* prefix, int32_t number) {
    try {
        archive::ArchLogInit(prefix ? prefix : L"", number);
    } catch (...) {
    }
    return 1;
}

extern "C" void SetQxARCHLogParameters(uint32_t level, uint32_t maxLines) {
    try {
        archive::ArchLogSetParameters(level, maxLines);
    } catch (...) {
    }
}

extern "C" void QxARCHLog(uint32_t level, const wchar_t* format, ...) {
    try {
        va_list args;
        va_start(args, format);
        archive::ArchLogV(level, format, args);
        va_end(args);
    } catch (...) {
    }
}

extern "C" void DeInitQxARCHLog() {
    try {
        archive::ArchLogDeInit();
    } catch (...) {
    }
}
