// CloudJobInfo: one finished job reported to the maker's cloud service; the
// values pass unchanged. The record crosses both CloudGate's exported
// functions (CloudAddJobInfo) and the provider plug-ins' interface, so it has
// this one home below both.
#pragma once

#include <cstdint>

struct CloudJobInfo {
    int64_t jobNumber = 0;
    int64_t jobType = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t sizeUploadInByte = 0;
    int64_t jobStatus = 0;
};
static_assert(sizeof(CloudJobInfo) == 48);
