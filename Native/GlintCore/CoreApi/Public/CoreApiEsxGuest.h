// What runs inside a guest of an ESX host, learnt through the two probe
// programs that CoreApi starts and waits for: the guest's operating system
// and applications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "WinTypes.h"

// QxGetESXVMInfo's answer (260 bytes).
struct EsxVmInfo {
    char16_t osName[128];  // zero-terminated, cut to 127 characters
    uint8_t hasSqlWriter;
    uint8_t hasExchange;
    uint8_t hasDynamicDisk;
    uint8_t hasStorageSpaces;  // an extent of a guest volume lies on a Storage Spaces disk (bus type 16)
};
static_assert(sizeof(EsxVmInfo) == 260);
static_assert(offsetof(EsxVmInfo, hasSqlWriter) == 256);

// One application writer of a guest (1,024 bytes).
struct EsxAppDetails {
    char16_t writerName[128];
    char16_t writerId[128];
    char16_t instanceName[128];
    char16_t instanceId[128];
};
static_assert(sizeof(EsxAppDetails) == 1024);

#pragma GCC visibility push(default)
extern "C" {

// The seven texts go to the probe unchanged. 0, or 0xFFFFFFFF on any failure.
DWORD QxGetESXVMInfo(EsxVmInfo* info, const wchar_t* text1, const wchar_t* text2, const wchar_t* text3,
                     const wchar_t* text4, const wchar_t* text5, const wchar_t* text6, const wchar_t* text7);

// Appends the guest's Exchange writer (name, class id, instance name and id)
// to *list, learnt by the application probe after the volume probe told the
// guest's architecture. 0 also when the guest has no Exchange writer (the
// list is left as it was); 0xFFFFFFFF when a probe cannot run or its answer
// cannot be read.
DWORD QxGetApplicationDetailsInESXVM(std::vector<EsxAppDetails>* list, const wchar_t* text1, const wchar_t* text2,
                                     const wchar_t* text3, const wchar_t* text4, const wchar_t* text5,
                                     const wchar_t* text6, const wchar_t* text7);

}  // extern "C"
#pragma GCC visibility pop
