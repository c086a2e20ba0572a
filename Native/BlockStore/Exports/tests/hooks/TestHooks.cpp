// A stand-in of the outside hook library for the entry-point tests, built
// twice: with its hook "QxDebug" (NOX_WITH_HOOK) and without it. The hook
// keeps the numbers it was called with.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) uint32_t g_hookCalls = 0;
__attribute__((visibility("default"))) uint32_t g_lastHookPoint = 0;
#ifdef NOX_WITH_HOOK
__attribute__((visibility("default"))) void QxDebug(uint32_t point) {
    ++g_hookCalls;
    g_lastHookPoint = point;
}
#else
__attribute__((visibility("default"))) void DebugHook(uint32_t point) { g_lastHookPoint = point; }
#endif
}
