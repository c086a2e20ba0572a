#include "DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Text.h"

#pragma GCC visibility pop

namespace plat {

bool IsDebugOutputListened() {
    static const bool listened = [] {
        const char* v = std::getenv("NOX_DEBUG_OUTPUT");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return listened;
}

void OutputDebugString(const std::wstring& text) noexcept {
    if (!IsDebugOutputListened()) return;
    try {
        const std::string line = ToUtf8(text) + "\n";
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        // A line that cannot be made is a line the debugger does not see.
    }
}

}  // namespace plat
