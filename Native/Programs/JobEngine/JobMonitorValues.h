// What the job program writes into its job monitor record, beside the values
// the engine's job interface itself writes (CoreApiJobMonitor.h). Shared by
// the job program and the programs that show its progress.
//
// Progress (update kind 16): ullValue1 bytes done, ullValue2 bytes in all,
// ullValue3 the session number, ullValue4 milliseconds since the job began,
// ulValue6 percent done, wszText what is being done.
#pragma once

#include <cstdint>

namespace jobengine {

// Phases (update kind 2).
constexpr uint32_t kPhasePreparing = 1;
constexpr uint32_t kPhaseTransfer = 2;
constexpr uint32_t kPhaseRecording = 3;
constexpr uint32_t kPhaseRetention = 4;
constexpr uint32_t kPhaseReadBack = 5;

// The end the job program reports (update kind 32).
constexpr uint32_t kStatusFinished = 1;
constexpr uint32_t kStatusFailed = 3;
constexpr uint32_t kStatusCanceled = 4;

// The exit codes of a job run from a job script.
constexpr int kExitDone = 0;      // the job ended and reported its end (finished, failed or canceled)
constexpr int kExitNoScript = 2;  // the script could not be read: nothing was reported

// A short name of a phase, as the engine's and the job program's values mean it.
inline const char* PhaseName(uint32_t phase) {
    switch (phase) {
        case 0:
            return "starting";
        case kPhasePreparing:
            return "preparing";
        case kPhaseTransfer:
            return "transferring";
        case kPhaseRecording:
            return "recording";
        case kPhaseRetention:
            return "retention";
        case kPhaseReadBack:
            return "reading back";
        case 6:
            return "cancel requested";
        case 14:
        case 32:
            return "ended";
        default:
            return "working";
    }
}

inline const char* StatusName(uint32_t status) {
    switch (status) {
        case 0:
            return "running";
        case kStatusFinished:
        case 10:
            return "finished";
        case 2:
            return "cancel requested";
        case kStatusFailed:
            return "failed";
        case kStatusCanceled:
            return "canceled";
        case 7:
            return "crashed";
        default:
            return "unknown";
    }
}

}  // namespace jobengine
