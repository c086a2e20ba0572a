/*
 * Paces transfers by making the calling thread sleep once the bytes counted in the current window
 * are ahead of the limit. A caller runs the idle check before a transfer and reports the bytes
 * afterwards, and both directions share the same three private routines, each working on its own
 * Side. One mutex covers the window arithmetic of both sides, while logging and sleeping happen
 * after it is released, so a sleeping thread does not hold up the others.
 */
#include "Throttle/BandwidthThrottle.h"

#include <chrono>
#include <string>
#include <thread>

#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"
#include "Log/GLLog.h"

namespace {

class SteadyClock : public IThrottleClock {
public:
    uint64_t NowMs() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    void SleepMs(uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

}  // namespace

IThrottleClock& SteadyThrottleClock() {
    // Built on first use and kept until the program ends, so throttles may hold its address.
    static SteadyClock clock;
    return clock;
}

CBandwidthThrottle::CBandwidthThrottle(IThrottleClock* clock) : m_clock(clock ? clock : &SteadyThrottleClock()) {}

bool CBandwidthThrottle::Init(CGLLog* log) {
    m_log = log;
    int upload = GetConfigInt(L"VTQ_CONFIG", L"UploadSpeed", 0);
    int download = GetConfigInt(L"VTQ_CONFIG", L"DownloadSpeed", 0);
    // Negative settings become 0, no limit. The window times stay 0, so the first idle check later
    // than 500 ms on the clock opens the window.
    m_upload.speed = upload > 0 ? static_cast<uint32_t>(upload) : 0;
    m_download.speed = download > 0 ? static_cast<uint32_t>(download) : 0;
    if (m_log) {
        m_log->LogDebug(L"UploadSpeed:" + std::to_wstring(upload));
        m_log->LogDebug(L"DownloadSpeed:" + std::to_wstring(download));
    }
    return true;
}

void CBandwidthThrottle::SetBandwidth(Side& side, int32_t kbPerSecond) {
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t now = m_clock->NowMs();
    // The window starts afresh so that bytes counted under the old limit are not charged at the
    // new one: 1,024,000 bytes are 1000 ms at 1000 KB/s but would be 100,000 ms at 10 KB/s.
    side.windowStartMs = side.nextMs = side.windowResetMs = now;
    side.inWindow = 0;
    side.speed = kbPerSecond > 0 ? static_cast<uint32_t>(kbPerSecond) : 0;
}

void CBandwidthThrottle::SetUploadReqBandwidth(int32_t kbPerSecond) {
    SetBandwidth(m_upload, kbPerSecond);
    if (m_log) m_log->LogDebug(L"SetUploadReqBandwidth:" + std::to_wstring(kbPerSecond));
}

void CBandwidthThrottle::SetDownloadReqBandwidth(int32_t kbPerSecond) {
    SetBandwidth(m_download, kbPerSecond);
    if (m_log) m_log->LogDebug(L"SetDownloadReqBandwidth:" + std::to_wstring(kbPerSecond));
}

void CBandwidthThrottle::ResetIfIdle(Side& side) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (side.speed == 0) return;
    const uint64_t now = m_clock->NowMs();
    // nextMs lies ahead while a thread sleeps; the first test keeps the unsigned difference from
    // wrapping. With nextMs 1000, a check at 1500 keeps the window and one at 1501 restarts it.
    if (now > side.nextMs && now - side.nextMs > kIdleGapMs) {
        side.windowStartMs = side.nextMs = now;
        side.inWindow = 0;
    }
}

void CBandwidthThrottle::ResetUploadWindowIfIdle() { ResetIfIdle(m_upload); }
void CBandwidthThrottle::ResetDownloadWindowIfIdle() { ResetIfIdle(m_download); }

void CBandwidthThrottle::Throttle(Side& side, uint64_t bytes, bool upload) {
    uint64_t sleep = 0;
    uint64_t inWindow = 0;
    uint32_t speed = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        speed = side.speed;
        if (speed == 0) return;
        const uint64_t now = m_clock->NowMs();
        // A clock that went back (an injected one) starts a new window
        // rather than paying for the difference.
        if (now < side.windowStartMs) {
            side.windowStartMs = side.windowResetMs = now;
            side.inWindow = 0;
        }
        side.nextMs = now;
        side.inWindow += bytes;
        // 64-bit products: no limit can overflow them.
        const uint64_t due = side.inWindow * 1000 / (static_cast<uint64_t>(speed) * 1024) + side.windowStartMs;
        // At 100 KB/s, 51200 bytes are due 500 ms after the window start; at 200 ms the thread
        // sleeps 300 ms.
        if (due > now) {
            sleep = due - now;
            side.nextMs = now + sleep;
        } else if (now - side.windowResetMs > kWindowRestartMs) {
            // Drops unused allowance, which could otherwise build up over a slow stretch and be
            // spent in one unthrottled burst.
            side.windowStartMs = side.windowResetMs = now;
            side.inWindow = 0;
        }
        inWindow = side.inWindow;
    }
    if (sleep == 0) return;
    if (upload && m_log)
        m_log->LogDebug(L"Throttle SleepTime: " + std::to_wstring(sleep) + L" uploadDataSize: " +
                        std::to_wstring(inWindow) + L" reqUploadBandwidth:" + std::to_wstring(speed));
    // Clamped because a plain cast would keep the low 32 bits and turn a huge wait into a short
    // one.
    m_clock->SleepMs(static_cast<uint32_t>(sleep > 0xFFFFFFFFull ? 0xFFFFFFFFull : sleep));
}

void CBandwidthThrottle::ThrottleUpload(uint64_t bytes) { Throttle(m_upload, bytes, true); }
void CBandwidthThrottle::ThrottleDownload(uint64_t bytes) { Throttle(m_download, bytes, false); }
