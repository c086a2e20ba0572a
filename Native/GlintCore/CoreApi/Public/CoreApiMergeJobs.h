// Merge jobs through the merge module: CoreApi binds the module's function
// table when it loads and passes eight calls on, rearranging some arguments.
// What the arguments and results mean is the merge module's.
#pragma once

#include <cstdint>
#include <string>

#include "CoreApiStringQuad.h"
#include "WinTypes.h"

// The result of a call whose function the module lacks.
constexpr DWORD kMergeFunctionMissing = 0x80070057;

#pragma GCC visibility push(default)
extern "C" {

uintptr_t QxICreateMergeJM(uintptr_t a, uintptr_t b);                           // QxJMCreateJobMon(a, b, 1); missing: 0
uintptr_t QxIReleaseMergeJM(uintptr_t a);                                       // QxJMReleaseJobMon(a); missing: 0
uintptr_t QxISaveMergeJS(uintptr_t a, uintptr_t b);                             // QxJMSaveJS(a, b)
uintptr_t QxIStopMergeJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);  // QxJMStopJob(a, 1, c, d)
uintptr_t QxIStartJob(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d,
                      uint32_t e);                       // QxJMStartJob(a, 0, b, c, d, e)
uintptr_t QxIRetrieveMergeJM(uintptr_t a, uintptr_t b);  // QxJMRetrieveActiveJob(a, b)
// QxJMIsJobAvailable / QxJMGetSessNumListForNextMerge with the quad {text, "",
// fourth or "", fifth or ""}, the number and the value; the low 32 bits of
// the result. A null text: kMergeFunctionMissing without a call.
DWORD QxIIsMergeJobAvailable(uint32_t number, const wchar_t* text, uintptr_t value, const wchar_t* fourth,
                             const wchar_t* fifth);
DWORD QxIGetSessNumListForNextMerge(uint32_t number, const wchar_t* text, uintptr_t value, const wchar_t* fourth,
                                    const wchar_t* fifth);

}  // extern "C"
#pragma GCC visibility pop
