// The conversion status record: the job process's shared memory of one job,
// through which it asks a conversion to cancel and the conversion reports its
// two error codes. The conversion only maps views of the mapping it was given
// and touches four fields; a view whose tag or size does not match is never
// written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KernelObjects.h"

namespace conv {

// Layout (little-endian), as the job process makes it.
constexpr size_t kStatusViewBytes = 18278;  // the view the conversion maps
constexpr size_t kStatusUsedBytes = 18244;  // what it reads or writes of it
constexpr uint32_t kStatusTag = 8001;
constexpr uint32_t kStatusPayloadBytes = 18232;
constexpr size_t kStatusTagAt = 0, kStatusSizeAt = 4, kStatusPayloadAt = 12;
constexpr size_t kStatusCommandAt = kStatusPayloadAt + 16156;  // 4 = cancel requested
constexpr size_t kStatusStateAt = kStatusPayloadAt + 16160;    // 2 once a cancel was taken
constexpr size_t kStatusVddkCodeAt = kStatusPayloadAt + 16168;
constexpr size_t kStatusNoxCodeAt = kStatusPayloadAt + 16176;
static_assert(kStatusCommandAt == 16168 && kStatusStateAt == 16172 && kStatusVddkCodeAt == 16180 &&
              kStatusNoxCodeAt == 16188);
static_assert(kStatusPayloadAt + kStatusPayloadBytes == kStatusUsedBytes && kStatusNoxCodeAt + 8 <= kStatusUsedBytes);
constexpr uint32_t kCommandCancel = 4;
constexpr uint32_t kStateCancelTaken = 2;

}  // namespace conv

// Waits for a cancel request in the record: polls every 5,000 ms; ends when a
// cancel was taken (the job state then reads 2), at once when the record
// cannot be used (no mapping, no view, wrong tag or size), or when stop is
// signalled (the entry ends it).
void WatchdogThread(plat::FileMapping* mapping, plat::NamedEvent* stop);
// Whether the watchdog could use the record; when it could not, the line it
// would log is logged and the job stops as cancelled before it copies a block
// (not after, by whichever of its threads happened to end first).
bool StatusRecordUsable(plat::FileMapping* mapping);
// Writes the two codes into the record (no change when it cannot be used).
void setShrdMem(plat::FileMapping* mapping, uint64_t vddkErrorCode, uint64_t noxErrorCode);
