// A merge module that has only some of its functions: each records the
// arguments it was called with, for the bridge tests to read back.
#include <cstdint>
#include <string>

#include "CoreApiMergeJobs.h"

namespace {
struct LastCall {
    std::string name;
    uintptr_t args[6] = {};
    std::wstring quad[4];
} g_last;
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT const LastCall* TestMergeLastCall() { return &g_last; }

EXPORT uintptr_t QxJMCreateJobMon(uintptr_t a, uintptr_t b, uintptr_t c) {
    g_last = {"CreateJobMon", {a, b, c}};
    return 0x51;
}
EXPORT uintptr_t QxJMStopJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
    g_last = {"StopJob", {a, b, c, d}};
    return 0x52;
}
EXPORT uintptr_t QxJMStartJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uint32_t f) {
    g_last = {"StartJob", {a, b, c, d, e, f}};
    return 0x53;
}
EXPORT uintptr_t QxJMIsJobAvailable(const StringQuad* q, uint32_t n, uintptr_t v) {
    g_last = {"IsJobAvailable", {n, v}, {q->first, q->second, q->third, q->fourth}};
    return (uintptr_t{0xABCD} << 32) | 0x54;
}
