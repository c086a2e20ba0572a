#include "Operations/RollBackRecorder.h"

#include <mutex>

namespace {

std::mutex g_sourceLock;
RollBackSource g_source;

}  // namespace

void SetRollBackSource(const RollBackSource& source) {
    std::lock_guard<std::mutex> g(g_sourceLock);
    g_source = source;
}

IRollBackRecorder* RollBackHold::Acquire() {
    if (recorder_) return recorder_;
    RollBackSource source;
    {
        std::lock_guard<std::mutex> g(g_sourceLock);
        source = g_source;
    }
    if (!source.acquire) return nullptr;
    recorder_ = source.acquire();
    if (recorder_) release_ = source.release;
    return recorder_;
}

void RollBackHold::Release() {
    if (!recorder_) return;
    recorder_ = nullptr;
    if (release_) release_();
    release_ = nullptr;
}
